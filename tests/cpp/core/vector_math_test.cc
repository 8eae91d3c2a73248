#include "orvane/core/vector_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvane/core/rng.h"

namespace orvane::vmath {
namespace {

uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }
float FromBits(uint32_t u) { return std::bit_cast<float>(u); }

float LibmExp(float x) { return std::exp(x); }
float LibmLog(float x) { return std::log(x); }
float LibmTanh(float x) { return std::tanh(x); }

struct Function {
  const char* name;
  F8 (*lanes)(F8);
  float (*scalar)(float);
  float (*libm)(float);
  void (*array)(const float*, float*, int64_t);
};
constexpr Function kExp = {"exp", Exp8, Exp, LibmExp, ExpArray};
constexpr Function kLog = {"log", Log8, Log, LibmLog, LogArray};
constexpr Function kTanh = {"tanh", Tanh8, Tanh, LibmTanh, TanhArray};

// Every float, in shards small enough that `ctest -j` spreads the 2^32
// inputs of each function over the cores: about half a second per shard,
// mostly libm's own calls; some 35 s of CPU per function in all (tanhf about
// twice that: libm's tanhf costs 12-20 ns a call where it goes through
// expm1f, and the scalar form half of that).
constexpr uint64_t kShards = 64;
constexpr uint64_t kShardSize = (uint64_t{1} << 32) / kShards;

// ORVANE_VMATH_SAMPLE=N (N > 1) compares one block of 1024 inputs in N, the
// blocks taken at a different offset in each shard, for runs where every
// input costs too much (under an emulator: tests/arm/run). Unset, every input.
uint64_t SampleEvery() {
  const char* v = std::getenv("ORVANE_VMATH_SAMPLE");
  if (v == nullptr) return 1;
  const unsigned long long n = std::strtoull(v, nullptr, 10);
  return n > 1 ? n : 1;
}

// Compares the lane, array and scalar forms with libm on the float bit
// patterns [begin, end) (a multiple of kBlock long); empty when all agree,
// else the count and the first disagreement. The lane form is compiled here
// (as in a caller's loop), the array form in the library, where it may take
// wider registers.
template <const Function& f>
std::string CompareWithLibm(uint64_t begin, uint64_t end) {
  constexpr int kBlock = 1024;
  float x[kBlock], array[kBlock], lanes[kBlock];
  uint64_t bad = 0;
  char first[200] = "";
  const uint64_t every = SampleEvery();
  for (uint64_t u = begin; u < end; u += kBlock) {
    if ((u / kBlock + begin / kShardSize) % every != 0) continue;
    for (int j = 0; j < kBlock; ++j) x[j] = FromBits(static_cast<uint32_t>(u + j));
    f.array(x, array, kBlock);
    for (int j = 0; j < kBlock; j += 8) StoreF8(lanes + j, f.lanes(LoadF8(x + j)));
    for (int j = 0; j < kBlock; ++j) {
      const uint32_t want = Bits(f.libm(x[j]));
      const uint32_t scalar = Bits(f.scalar(x[j]));
      if (Bits(lanes[j]) == want && Bits(array[j]) == want && scalar == want) continue;
      if (bad++ == 0)
        std::snprintf(first, sizeof(first),
                      "first at input 0x%08x: libm 0x%08x, lanes 0x%08x, array 0x%08x, scalar 0x%08x", Bits(x[j]),
                      want, Bits(lanes[j]), Bits(array[j]), scalar);
    }
  }
  return bad == 0 ? std::string() : std::to_string(bad) + " inputs differ, " + first;
}

class ExpAllInputs : public ::testing::TestWithParam<uint64_t> {};
class LogAllInputs : public ::testing::TestWithParam<uint64_t> {};
class TanhAllInputs : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ExpAllInputs, LanesArrayAndScalarGiveLibmBits) {
  const uint64_t shard = GetParam();
  EXPECT_EQ(CompareWithLibm<kExp>(shard * kShardSize, (shard + 1) * kShardSize), "");
}

TEST_P(LogAllInputs, LanesArrayAndScalarGiveLibmBits) {
  const uint64_t shard = GetParam();
  EXPECT_EQ(CompareWithLibm<kLog>(shard * kShardSize, (shard + 1) * kShardSize), "");
}

TEST_P(TanhAllInputs, LanesArrayAndScalarGiveLibmBits) {
  const uint64_t shard = GetParam();
  EXPECT_EQ(CompareWithLibm<kTanh>(shard * kShardSize, (shard + 1) * kShardSize), "");
}

INSTANTIATE_TEST_SUITE_P(Shards, ExpAllInputs, ::testing::Range<uint64_t>(0, kShards));
INSTANTIATE_TEST_SUITE_P(Shards, LogAllInputs, ::testing::Range<uint64_t>(0, kShards));
INSTANTIATE_TEST_SUITE_P(Shards, TanhAllInputs, ::testing::Range<uint64_t>(0, kShards));

// The NaN an invalid operation gives (0/0): negative on x86, positive on Arm.
#if defined(__aarch64__) || defined(__arm__)
constexpr uint32_t kDefaultNaN = 0x7fc00000u;
#else
constexpr uint32_t kDefaultNaN = 0xffc00000u;
#endif

// The documented results at the edges, in bits: NaNs keep sign and payload
// (quieted), logf of a negative number is the platform's default NaN, the last
// finite expf and the first infinite one, the pole and the smallest input,
// tanhf at the ends of its ranges and where it reaches 1.
TEST(VectorMathTest, EdgeInputsGiveTheDocumentedBits) {
  struct Case {
    const Function* f;
    uint32_t x, want;
  };
  const Case cases[] = {
      {&kExp, 0x7f800001u, 0x7fc00001u},  // signalling NaN, quieted
      {&kExp, 0xffa12345u, 0xffe12345u},  // negative signalling NaN
      {&kExp, 0x7fc00000u, 0x7fc00000u},  {&kExp, 0xff800000u, 0x00000000u},  // -inf -> +0
      {&kExp, 0x7f800000u, 0x7f800000u},  {&kExp, 0x80000000u, 0x3f800000u},  // -0 -> 1
      {&kExp, 0x42b17217u, 0x7f7fff84u},  // 0x1.62e42ep6: the largest finite result
      {&kExp, 0x42b17218u, 0x7f800000u},  // next float: overflow
      {&kExp, 0xc2cff1b4u, 0x00000001u},  // -0x1.9fe368p6: rounds up to the smallest subnormal
      {&kExp, 0xc2cff1b5u, 0x00000000u},  // next float: underflow
      {&kLog, 0x7f800001u, 0x7fc00001u},  {&kLog, 0xffa12345u, 0xffe12345u},
      {&kLog, 0xbf800000u, kDefaultNaN},  // log(-1): default NaN
      {&kLog, 0xff800000u, kDefaultNaN},  // log(-inf)
      {&kLog, 0x80000001u, kDefaultNaN},  // negative subnormal
      {&kLog, 0x00000000u, 0xff800000u},  {&kLog, 0x80000000u, 0xff800000u},  // +-0 -> -inf
      {&kLog, 0x7f800000u, 0x7f800000u},  {&kLog, 0x3f800000u, 0x00000000u},  // log(1) = +0
      {&kLog, 0x00000001u, 0xc2ce8ed0u},  // smallest subnormal: -103.27893
      {&kLog, 0x7f7fffffu, 0x42b17218u},  // largest float: 88.72284
      {&kTanh, 0x7f800001u, 0x7fc00001u}, {&kTanh, 0xffa12345u, 0xffe12345u},
      {&kTanh, 0x7f800000u, 0x3f800000u}, {&kTanh, 0xff800000u, 0xbf800000u},  // +-inf -> +-1
      {&kTanh, 0x00000000u, 0x00000000u}, {&kTanh, 0x80000000u, 0x80000000u},  // zeros keep their sign
      {&kTanh, 0x00000001u, 0x00000001u},  // below 2^-55: x itself
      {&kTanh, 0x3f7fffffu, 0x3f42f7d5u},  // the last input below 1 (expm1 of -2|x|)
      {&kTanh, 0x3f800000u, 0x3f42f7d6u},  {&kTanh, 0xbf800000u, 0xbf42f7d6u},  // +-1: 0.76159418
      {&kTanh, 0x41102cb3u, 0x3f7fffffu},  // 9.0109129: the last input below 1 in the result
      {&kTanh, 0x41102cb4u, 0x3f800000u},  // next float: 1
      {&kTanh, 0x41b00000u, 0x3f800000u},  // 22: 1 without expm1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.f->name) + " of " + std::to_string(c.x));
    const float x = FromBits(c.x);
    EXPECT_EQ(Bits(c.f->libm(x)), c.want);
    EXPECT_EQ(Bits(c.f->scalar(x)), c.want);
    EXPECT_EQ(Bits(c.f->lanes(SplatF8(x))[5]), c.want);
  }
}

// Inputs of every class the callers can meet, in a seeded order: the caller
// ranges (expf on [-88, 0] and moderate positives, logf on (0, 1] and beyond,
// tanhf on both signs) mixed with zeros, subnormals, negatives, infinities
// and NaNs, so that tails and Log8's lane-by-lane path both occur.
std::vector<float> MixedInputs(size_t n) {
  Rng rng(17);
  const float specials[] = {0.0f, -0.0f, FromBits(1), FromBits(0x807fffffu), -1.0f, __builtin_inff(),
                            -__builtin_inff(), FromBits(0x7fc00123u), FromBits(0xff800001u), 100.0f, -104.0f};
  std::vector<float> x(n);
  for (float& v : x) {
    const double u = rng.Uniform();
    switch (rng.Next() % 4) {
      case 0: v = static_cast<float>(-88.0 * u); break;
      case 1: v = static_cast<float>(20.0 * u); break;
      case 2: v = static_cast<float>(1.0 - u); break;
      default: v = specials[rng.Next() % (sizeof(specials) / sizeof(specials[0]))]; break;
    }
  }
  return x;
}

// Against the lane form: array lengths 0..40 (no, partial and several
// vectors; TanhArray takes two vectors a step), misaligned input and output,
// in place; nothing written past n.
TEST(VectorMathTest, ArrayFormsEqualLanesOnTailsAndMisalignedPointers) {
  const std::vector<float> pool = MixedInputs(96);
  constexpr uint32_t kSentinel = 0x7fbadbadu;
  for (const Function* f : {&kExp, &kLog, &kTanh}) {
    for (int64_t n = 0; n <= 40; ++n) {
      for (int64_t in_off = 0; in_off < 3; ++in_off) {
        for (int64_t out_off = 0; out_off < 3; ++out_off) {
          SCOPED_TRACE(std::string(f->name) + " n=" + std::to_string(n) + " in+" + std::to_string(in_off) +
                       " out+" + std::to_string(out_off));
          const float* x = pool.data() + in_off + n;  // a different window per length
          std::vector<float> want(static_cast<size_t>(n));
          for (int64_t i = 0; i < n; i += 8) {
            F8 v = SplatF8(1.0f);
            for (int64_t j = 0; j < 8 && i + j < n; ++j) v[j] = x[i + j];
            const F8 y = f->lanes(v);
            for (int64_t j = 0; j < 8 && i + j < n; ++j) want[static_cast<size_t>(i + j)] = y[j];
          }
          std::vector<float> out(static_cast<size_t>(n + 8), FromBits(kSentinel));
          f->array(x, out.data() + out_off, n);
          for (int64_t i = 0; i < n + 8 - out_off; ++i) {
            const uint32_t got = Bits(out[static_cast<size_t>(out_off + i)]);
            ASSERT_EQ(got, i < n ? Bits(want[static_cast<size_t>(i)]) : kSentinel) << "at " << i;
          }
          for (int64_t i = 0; i < out_off; ++i) ASSERT_EQ(Bits(out[static_cast<size_t>(i)]), kSentinel);
          std::vector<float> in_place(x, x + n);
          f->array(in_place.data(), in_place.data(), n);
          for (int64_t i = 0; i < n; ++i)
            ASSERT_EQ(Bits(in_place[static_cast<size_t>(i)]), Bits(want[static_cast<size_t>(i)])) << "at " << i;
        }
      }
    }
  }
}

// The forms' bits on a fixed sample, pinned: per function a 64-bit FNV-1a
// hash (over whole 32-bit results) of every 4093rd float bit pattern's
// result, about a million inputs of every class, each NaN result taken as one
// NaN (its bits are the edge test's: the default NaN is the platform's). The
// forms use IEEE operations and std::fma alone, so the hashes are one figure
// on every platform and instruction set, and on x86-64 they are libm's bits
// too (the all-inputs tests). Where a platform's libm rounds otherwise
// (aarch64 glibc's tanhf, tests/arm/libm_bits.cc), this holds the forms to
// x86-64's bits.
TEST(VectorMathTest, FormsGiveThePinnedBitsOnASample) {
  constexpr uint64_t kStride = 4093;
  std::vector<float> x;
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += kStride) x.push_back(FromBits(static_cast<uint32_t>(u)));
  const int64_t n = static_cast<int64_t>(x.size());
  struct Pin {
    const Function* f;
    uint64_t hash;
  };
  const Pin pins[] = {{&kExp, 0x7B28336E90E035E0ULL}, {&kLog, 0xEB6E7EAB347D73E5ULL}, {&kTanh, 0x69BB24C91D0E6D6DULL}};
  for (const Pin& pin : pins) {
    SCOPED_TRACE(pin.f->name);
    std::vector<float> array(x.size()), lanes(x.size() + 8);
    pin.f->array(x.data(), array.data(), n);
    for (int64_t i = 0; i < n; i += 8) {
      F8 v = SplatF8(1.0f);
      for (int64_t j = 0; j < 8 && i + j < n; ++j) v[j] = x[static_cast<size_t>(i + j)];
      StoreF8(lanes.data() + i, pin.f->lanes(v));
    }
    uint64_t hash = 0xCBF29CE484222325ULL, differ = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const uint32_t y = Bits(pin.f->scalar(x[i]));
      differ += Bits(array[i]) != y || Bits(lanes[i]) != y;
      hash = (hash ^ ((y & 0x7fffffffu) > 0x7f800000u ? 0x7fc00000u : y)) * 0x100000001B3ULL;
    }
    EXPECT_EQ(differ, 0u) << "lane or array form differs from the scalar form";
    EXPECT_EQ(hash, pin.hash) << std::hex << "0x" << hash;
  }
}

}  // namespace
}  // namespace orvane::vmath
