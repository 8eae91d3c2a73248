// expf, logf and tanhf over eight lanes (Exp8, Log8, Tanh8), over arrays
// (ExpArray, LogArray, TanhArray) and for one float (Exp, Log, Tanh), each
// with exactly the bits of this platform's libm (glibc 2.36 on x86-64, whose
// expf and logf take their FMA variants on a machine with FMA, and whose tanhf
// has none) for every one of the 2^32 inputs:
// tests/cpp/core/vector_math_test.cc compares all of them, NaNs included.
// Training and prediction may mix them with std::exp / std::log / std::tanh
// on floats and keep their results bit for bit.
//
// expf and logf evaluate in double the table-driven algorithms that glibc
// documents for them (written here from that description, with its
// constants):
//   expf: x*32/ln2 = k + r (k rounded to nearest through the 1.5*2^52 shift),
//         2^(k/32) from a 32-entry table of 2^(i/32) with floor(k/32) added to
//         its exponent, 2^(r/32) by a cubic; one rounding to float at the end.
//   logf: x = 2^k z with z in [0.69921875, 1.3984375), 1/c and log c from a
//         16-entry table chosen by z's top fraction bits, log1p(z/c - 1) by a
//         degree-4 polynomial, plus k ln2 and log c.
// The fused operations stand where glibc's FMA build has them (its compiler
// contracted them); without them expf differs from libm at 2 of the 2^32
// inputs (logf agrees either way).
// tanhf is the classic single-precision algorithm (fdlibm's, which glibc
// keeps), all in float and without a fused operation:
//   tanh x = sign(x) (1 - 2 / (expm1(2|x|) + 2))   for 1 <= |x| < 22,
//            sign(x) (-t / (t + 2)), t = expm1(-2|x|)  for 2^-55 <= |x| < 1,
//            sign(x) 1 from 22 on, x itself below 2^-55;
//   expm1 y: y = k ln2 + r with k = round(y / ln2) (0 for |y| <= ln2 / 2, +-1
//            up to 1.5 ln2), ln2 split in a head exact in k times it and a
//            tail, so that r = hi - lo with the rounding error c = (hi - r) - lo
//            carried along; r's part by a rational form whose even series
//            R1(r^2/2) is a degree-5 polynomial; the result put back together
//            by one of five formulas chosen by k, 2^k added to an exponent
//            field. |y| < 2^-25 gives y.
// On an expm1f with fused multiply-adds in its polynomial and corrections
// (what a compiler contracting them gives) tanhf differs from libm's at
// 150,744 inputs: this glibc has no FMA build of expm1f, the plain one holds.
//
// What is guaranteed (round-to-nearest, the default environment):
//   - Finite, infinite and zero inputs: the bits of libm's expf / logf / tanhf.
//   - NaNs: also libm's bits. A NaN input returns that NaN quieted, sign and
//     payload kept (x + x). logf of a negative number, -inf included, is the
//     hardware's default NaN for 0/0 (0xffc00000 on x86), computed as
//     (x - x) / (x - x) as libm does.
//   - errno is never set and the floating-point exception flags are not
//     specified (libm sets errno on overflow, underflow, pole and domain).
// Cost: Exp8 and Tanh8 have no branch; Log8 hands a vector with a zero,
// negative, subnormal, infinite or NaN lane to the scalar form lane by lane
// (rare for the log of positive weights). The array forms of expf and logf
// are compiled once per instruction-set level, AVX-512 included (CMakeLists.txt).
// Figures, against libm: bench/vector_math_bench.cc and bench/README.md. The
// inline code relies on the build's -ffp-contract=off: a contracted a * b + c
// changes bits.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "orvane/core/vector_math_lanes.h"

namespace orvane::vmath {

// y[i] = Exp(x[i]) (Log(x[i])) for i < n, any n >= 0, any alignment; y may
// equal x (in place), other overlaps are not allowed.
// Kernels of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {
void ExpArray(const float* x, float* y, int64_t n);
void LogArray(const float* x, float* y, int64_t n);
void TanhArray(const float* x, float* y, int64_t n);
}  // inline namespace ORVANE_ISA

// The constants of the three algorithms, as glibc 2.36 holds them.
namespace consts {

// 2^(i/32) rounded to double.
alignas(64) inline constexpr double kExp2Table[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
    0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
    0x1.306fe0a31b715p+0, 0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
    0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
    0x1.8ace5422aa0dbp+0, 0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
    0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0};
// The same entries with i << 47 taken off their bits, so that one shift of
// k's bits adds both parts of 2^(k/32): k << 47 = ((k >> 5) << 52) + ((k & 31)
// << 47) modulo 2^64, and entry i plus k << 47 is entry i of kExp2Table plus
// (k >> 5) in its exponent field, bit for bit (one shift and one add per lane
// instead of two shifts and an add).
alignas(64) inline constexpr std::array<double, 32> kExp2TableLessIndex = [] {
  std::array<double, 32> t{};
  for (uint64_t i = 0; i < 32; ++i) t[i] = std::bit_cast<double>(std::bit_cast<uint64_t>(kExp2Table[i]) - (i << 47));
  return t;
}();
inline constexpr double kExpScale = 0x1.71547652b82fep+5;  // 32 / ln 2
inline constexpr double kExpShift = 0x1.8p52;              // rounds to an integer in the low bits
// 2^(r/32) ~ 1 + C2 r + C1 r^2 + C0 r^3.
inline constexpr double kExpC0 = 0x1.c6af84b912394p-20;
inline constexpr double kExpC1 = 0x1.ebfce50fac4f3p-13;
inline constexpr double kExpC2 = 0x1.62e42ff0c52d6p-6;
// Beyond these expf is +inf and +0 (log(0x1p128), log(0x1p-150)).
inline constexpr float kExpOverflow = 0x1.62e42ep6f;
inline constexpr float kExpUnderflow = -0x1.9fe368p6f;
// Within +-kExpClamp the middle's 2^(k/32) stays a normal double (2^+-217),
// far enough out that it rounds to +inf (+0) in float.
inline constexpr float kExpClamp = 150.0f;

// 1/c and log(c) for the 16 subintervals of z.
alignas(64) inline constexpr double kLogInvC[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1};
alignas(64) inline constexpr double kLogC[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c8100p-3, -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0x0.0p+0,              0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d224770p-3,  0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2};
inline constexpr double kLn2 = 0x1.62e42fefa39efp-1;
// log1p(r) ~ r + A2 r^2 + A1 r^3 + A0 r^4.
inline constexpr double kLogA0 = -0x1.00ea348b88334p-2;
inline constexpr double kLogA1 = 0x1.5575b0be00b6ap-2;
inline constexpr double kLogA2 = -0x1.ffffef20a4123p-2;
// Float bits of the lower end of z's range (about 0.7); x's bits minus these
// give the exponent k and the table index in the fields of a float.
inline constexpr uint32_t kLogOffset = 0x3f330000u;

// tanhf's ranges, as bits of |x|: 22 (from here on +-1), 1 (expm1 of 2|x|
// above, of -2|x| below), 2^-26 (below, expm1's argument is under 2^-25 and
// comes back unchanged) and 2^-55 (below, x).
inline constexpr uint32_t kTanhLarge = 0x41b00000u;
inline constexpr uint32_t kTanhOne = 0x3f800000u;
inline constexpr uint32_t kTanhLinear = 0x32800000u;
inline constexpr uint32_t kTanhTiny = 0x24000000u;
// expm1f: ln2 = kLn2Hi + kLn2Lo, the head with 17 significant bits so that
// k kLn2Hi is exact; 1/ln2; the limits of k = 0 (ln2 / 2) and k = +-1
// (1.5 ln2) as bits of |y|.
inline constexpr float kExpm1Ln2Hi = 6.9313812256e-01f;
inline constexpr float kExpm1Ln2Lo = 9.0580006145e-06f;
inline constexpr float kExpm1InvLn2 = 1.4426950216e+00f;
inline constexpr uint32_t kExpm1HalfLn2 = 0x3eb17218u;
inline constexpr uint32_t kExpm1ThreeHalvesLn2 = 0x3f851592u;
// R1(z) = 1 + z (Q1 + z (Q2 + z (Q3 + z (Q4 + z Q5)))).
inline constexpr float kExpm1Q1 = -3.3333335072e-02f;
inline constexpr float kExpm1Q2 = 1.5873016091e-03f;
inline constexpr float kExpm1Q3 = -7.9365076090e-05f;
inline constexpr float kExpm1Q4 = 4.0082177293e-06f;
inline constexpr float kExpm1Q5 = -2.0109921195e-07f;
static_assert(std::bit_cast<uint32_t>(kExpm1Ln2Hi) == 0x3f317180u &&
              std::bit_cast<uint32_t>(kExpm1Ln2Lo) == 0x3717f7d1u &&
              std::bit_cast<uint32_t>(kExpm1InvLn2) == 0x3fb8aa3bu);
static_assert(std::bit_cast<uint32_t>(kExpm1Q1) == 0xbd088889u && std::bit_cast<uint32_t>(kExpm1Q2) == 0x3ad00d01u &&
              std::bit_cast<uint32_t>(kExpm1Q3) == 0xb8a670cdu && std::bit_cast<uint32_t>(kExpm1Q4) == 0x36867e54u &&
              std::bit_cast<uint32_t>(kExpm1Q5) == 0xb457edbbu);

}  // namespace consts

inline namespace ORVANE_ISA {

// Scalar forms: the same algorithms in plain code, special inputs included
// (the lanes' twin, also tested against libm on every input).
inline float Exp(float x) {
  using namespace consts;
  if (x != x) return x + x;
  if (x > kExpOverflow) return __builtin_inff();
  if (x < kExpUnderflow) return 0.0f;
  const double xd = x;
  const double shifted = kExpScale * xd + kExpShift;
  const uint64_t k = std::bit_cast<uint64_t>(shifted);
  const double kd = shifted - kExpShift;
  const double r = std::fma(kExpScale, xd, -kd);
  const double scale = std::bit_cast<double>(std::bit_cast<uint64_t>(kExp2Table[k & 31]) + ((k >> 5) << 52));
  const double p = std::fma(std::fma(kExpC0, r, kExpC1), r * r, std::fma(kExpC2, r, 1.0));
  return static_cast<float>(p * scale);
}

inline float Log(float x) {
  using namespace consts;
  uint32_t ix = std::bit_cast<uint32_t>(x);
  if (ix - 0x00800000u >= 0x7f000000u) {
    if ((ix << 1) == 0) return -__builtin_inff();      // log(+-0), the pole
    if (ix == 0x7f800000u) return x;                   // log(+inf)
    if ((ix >> 31) != 0 || (ix << 1) >= 0xff000000u) {  // negative or NaN
      const float d = x - x;
      return d / d;
    }
    // Subnormal, x = ix 2^-149: the integer ix as a float (exact) with 149
    // taken off its exponent, which is x scaled by 2^23 and the scale taken
    // off again, without arithmetic on a subnormal (slow on x86).
    ix = std::bit_cast<uint32_t>(static_cast<float>(ix)) - (149u << 23);
  }
  const uint32_t t = ix - kLogOffset;
  const uint32_t index = (t >> 19) & 15u;
  const int32_t k = static_cast<int32_t>(t) >> 23;
  const double z = std::bit_cast<float>(ix - (t & 0xff800000u));
  const double r = std::fma(z, kLogInvC[index], -1.0);
  const double y0 = std::fma(static_cast<double>(k), kLn2, kLogC[index]);
  const double r2 = r * r;
  double y = std::fma(kLogA1, r, kLogA2);
  y = std::fma(kLogA0, r2, y);
  y = std::fma(y, r2, y0 + r);
  return static_cast<float>(y);
}

namespace middles {

// expm1f of tanhf's arguments, y in (-2, -2^-25] or [2, 44): k is then 0,
// -1, -2 or -3 below and 3 to 64 above, and none of expm1f's other edges
// (overflow, -1 below -27 ln2, k = +1) occurs.
inline float Expm1OfTanhArgument(float y) {
  using namespace consts;
  const uint32_t hy = std::bit_cast<uint32_t>(y) & 0x7fffffffu;
  int32_t k = 0;
  float x = y, c = 0.0f;
  if (hy > kExpm1HalfLn2) {
    float hi, lo;
    if (hy < kExpm1ThreeHalvesLn2) {  // k = -1 (y is negative here)
      hi = y + kExpm1Ln2Hi;
      lo = -kExpm1Ln2Lo;
      k = -1;
    } else {
      k = static_cast<int32_t>(kExpm1InvLn2 * y + (y < 0.0f ? -0.5f : 0.5f));
      const float t = static_cast<float>(k);
      hi = y - t * kExpm1Ln2Hi;  // t kExpm1Ln2Hi is exact
      lo = t * kExpm1Ln2Lo;
    }
    x = hi - lo;
    c = (hi - x) - lo;
  }
  // expm1(x) = x + x^2/2 + x^3 e with e from R1(x^2 / 2).
  const float hfx = 0.5f * x;
  const float hxs = x * hfx;
  const float r1 = 1.0f + hxs * (kExpm1Q1 + hxs * (kExpm1Q2 + hxs * (kExpm1Q3 + hxs * (kExpm1Q4 + hxs * kExpm1Q5))));
  const float t = 3.0f - r1 * hfx;
  float e = hxs * ((r1 - t) / (6.0f - x * t));
  if (k == 0) return x - (x * e - hxs);
  // 2^k (expm1(x) - c) + (2^k - 1), by k.
  e = (x * (e - c) - c);
  e -= hxs;
  if (k == -1) return 0.5f * (x - e) - 0.5f;
  if (k <= -2 || k > 56) {
    const float y1 = 1.0f - (e - x);
    return std::bit_cast<float>(std::bit_cast<uint32_t>(y1) + (static_cast<uint32_t>(k) << 23)) - 1.0f;
  }
  if (k < 23) {
    const float one_minus = std::bit_cast<float>(0x3f800000u - (0x1000000u >> k));  // 1 - 2^-k
    const float y1 = one_minus - (e - x);
    return std::bit_cast<float>(std::bit_cast<uint32_t>(y1) + (static_cast<uint32_t>(k) << 23));
  }
  const float two_minus_k = std::bit_cast<float>(static_cast<uint32_t>(0x7f - k) << 23);
  const float y1 = (x - (e + two_minus_k)) + 1.0f;
  return std::bit_cast<float>(std::bit_cast<uint32_t>(y1) + (static_cast<uint32_t>(k) << 23));
}

}  // namespace middles

inline float Tanh(float x) {
  using namespace consts;
  const uint32_t sign = std::bit_cast<uint32_t>(x) & 0x80000000u;
  const uint32_t ix = std::bit_cast<uint32_t>(x) ^ sign;
  if (ix >= 0x7f800000u) return ix == 0x7f800000u ? std::bit_cast<float>(kTanhOne | sign) : x + x;
  if (ix < kTanhTiny) return x;  // x (1 + x) rounds to x, zeros and subnormals included
  float z = 1.0f;                // 1 - 1e-30 from 22 on
  if (ix < kTanhLarge) {
    const float ax = std::bit_cast<float>(ix);
    if (ix >= kTanhOne) {
      z = 1.0f - 2.0f / (middles::Expm1OfTanhArgument(2.0f * ax) + 2.0f);
    } else {
      const float y = -2.0f * ax;
      const float t = ix < kTanhLinear ? y : middles::Expm1OfTanhArgument(y);
      z = -t / (t + 2.0f);
    }
  }
  return std::bit_cast<float>(std::bit_cast<uint32_t>(z) ^ sign);
}

namespace middles {

// The double-precision middles run on one double register of lanes (F is F4
// or F8, see PerDoubleRegister); forced inline, as GCC would otherwise call
// them out of line twice per vector.
//
// expf without its edges (NaN, overflow, underflow), which Exp8 selects
// afterwards.
struct Exp {
  template <class F>
  [[gnu::always_inline]] F operator()(F x) const {
    using namespace consts;
    const auto xd = ToDouble(x);
    using D = std::remove_const_t<decltype(xd)>;
    using Q = BitsOf<D>;
    const D shifted = xd * kExpScale + kExpShift;
    const D kd = shifted - kExpShift;
    const D r = Fma(Splat<D>(kExpScale), xd, -kd);
    // The low bits of `shifted` hold k: its low five bits pick 2^(i/32), the
    // rest (k >> 5, wrapping) lands in the exponent field.
    const Q k = std::bit_cast<Q>(shifted);
    const Q scale = std::bit_cast<Q>(Lookup<32>(kExp2TableLessIndex.data(), k)) + (k << 47);
    const D p = Fma(Fma(Splat<D>(kExpC0), r, Splat<D>(kExpC1)), r * r, Fma(Splat<D>(kExpC2), r, Splat<D>(1.0)));
    return ToFloat(p * std::bit_cast<D>(scale));
  }
};

// logf of positive normal lanes given as z, the table index (its low four
// bits) and the exponent k.
struct Log {
  template <class F, class I>
  [[gnu::always_inline]] F operator()(F z_float, I index, I k) const {
    using namespace consts;
    const auto z = ToDouble(z_float);
    using D = std::remove_const_t<decltype(z)>;
    const D r = Fma(z, Lookup<16>(kLogInvC, index), Splat<D>(-1.0));
    const D y0 = Fma(ToDouble(k), Splat<D>(kLn2), Lookup<16>(kLogC, index));
    const D r2 = r * r;
    D y = Fma(Splat<D>(kLogA1), r, Splat<D>(kLogA2));
    y = Fma(Splat<D>(kLogA0), r2, y);
    y = Fma(y, r2, y0 + r);
    return ToFloat(y);
  }
};

// expm1f of tanhf's arguments in eight float lanes (the scalar form above
// lane by lane, up to the last point below): the reduction with k chosen per
// lane, then the ways of putting the result together side by side and the
// one k asks for selected. k = 0 and k = -1 take the general reduction, which
// gives them the same r (y itself, or y + kLn2Hi) and tail.
[[gnu::always_inline]] inline F8 Expm1OfTanhArgument(F8 y) {
  using namespace consts;
  // |y|'s bits as signed integers (the sign cleared): one comparison each.
  const I8 hy = std::bit_cast<I8>(y) & 0x7fffffff;
  const I8 nearest = TruncToInt(kExpm1InvLn2 * y + Select(y < 0.0f, SplatF8(-0.5f), SplatF8(0.5f)));
  I8 k = Select(hy < static_cast<int32_t>(kExpm1ThreeHalvesLn2), Splat<I8>(-1), nearest);
  k = Select(hy > static_cast<int32_t>(kExpm1HalfLn2), k, Splat<I8>(0));
  const F8 tk = ToFloat(k);
  const F8 hi = y - tk * kExpm1Ln2Hi;
  const F8 lo = tk * kExpm1Ln2Lo;
  const F8 x = hi - lo;
  const F8 c = (hi - x) - lo;
  const F8 hfx = 0.5f * x;
  const F8 hxs = x * hfx;
  const F8 r1 = 1.0f + hxs * (kExpm1Q1 + hxs * (kExpm1Q2 + hxs * (kExpm1Q3 + hxs * (kExpm1Q4 + hxs * kExpm1Q5))));
  const F8 t = 3.0f - r1 * hfx;
  const F8 e = hxs * ((r1 - t) / (6.0f - x * t));
  const F8 at_zero = x - (x * e - hxs);
  const F8 ek = (x * (e - c) - c) - hxs;
  const F8 at_minus_one = 0.5f * (x - ek) - 0.5f;
  const I8 exponent = k << 23;
  // 1 - 2^-k, which is 1 for k = -2 and -3 (the shift by k mod 32 = 30 or
  // 29 leaves nothing): those lanes give the scalar form's 2^k (1 - (e - x))
  // of its "k <= -2 or k > 56" case, before its final - 1.
  const F8 one_minus = std::bit_cast<F8>(0x3f800000 - (Splat<I8>(0x1000000) >> (k & 31)));
  const F8 below_23 = std::bit_cast<F8>(std::bit_cast<I8>(one_minus - (ek - x)) + exponent);
  const F8 two_minus_k = std::bit_cast<F8>((0x7f - k) << 23);
  const F8 from_23 = std::bit_cast<F8>(std::bit_cast<I8>((x - (ek + two_minus_k)) + 1.0f) + exponent);
  // k above 56 (y > 39) takes the k >= 23 formula instead of the scalar
  // form's: both give more than 2^56, and tanhf rounds 1 - 2 / (t + 2) to 1
  // for every t above 2^26.
  F8 out = Select(k < 23, below_23, from_23);
  out = Select(k <= -2, below_23 - 1.0f, out);
  out = Select(k == -1, at_minus_one, out);
  return Select(k == 0, at_zero, out);
}

}  // namespace middles

// The lane forms: lane j is Exp(x[j]) (Log(x[j]), Tanh(x[j])), whatever the
// other lanes hold. Exp8 is forced inline where the lanes are native
// registers (else GCC calls it out of line from the callers' loops, its
// constants reloaded on every call); without AVX its double halves are
// emulated, and forcing it in would leave their 32-byte helpers out of line.
#if defined(__AVX__)
[[gnu::always_inline]]
#endif
inline F8 Exp8(F8 x) {
  using namespace consts;
  // Clamped to [-150, 150] (a NaN stays), where the double middle still
  // gives expf's +0 below its underflow point and +inf above its overflow
  // point: a max and a min instead of two comparisons and selections.
  const F8 y = PerDoubleRegister(middles::Exp{}, Clamp(x, -kExpClamp, kExpClamp));
  return Select(x != x, x + x, y);
}

namespace detail {

// Log of each lane through the scalar form: vectors with a lane outside the
// positive normal floats. Out of line, so Log8's fast path stays small; one
// copy per instruction-set level (it takes a vector by value, whose passing
// differs between levels).
[[gnu::noinline, gnu::cold]] inline F8 LogEachLane(F8 x) {
  F8 y;
  for (int j = 0; j < 8; ++j) y[j] = Log(x[j]);
  return y;
}

}  // namespace detail

inline F8 Log8(F8 x) {
  using namespace consts;
  const U8 ix = std::bit_cast<U8>(x);
  // Unsigned: zero, negatives, subnormals, inf and NaN all land at or above.
  if (__builtin_expect(AnyLane(ix - 0x00800000u >= 0x7f000000u), 0)) return detail::LogEachLane(x);
  const U8 t = ix - kLogOffset;
  const I8 index = std::bit_cast<I8>(t >> 19);
  const I8 k = std::bit_cast<I8>(t) >> 23;
  const F8 z = std::bit_cast<F8>(ix - (t & 0xff800000u));
  return PerDoubleRegister(middles::Log{}, z, index, k);
}

[[gnu::always_inline]] inline F8 Tanh8(F8 x) {
  using namespace consts;
  const I8 sign = std::bit_cast<I8>(x) & static_cast<int32_t>(0x80000000u);
  const I8 ix = std::bit_cast<I8>(x) ^ sign;  // |x|'s bits, compared as signed integers
  const I8 above_one = ix >= static_cast<int32_t>(kTanhOne);
  const I8 linear = ix < static_cast<int32_t>(kTanhLinear);
  // expm1's argument, 2|x| from 1 on and -2|x| below; lanes whose result is
  // selected away take |x| = 1 (and a linear lane's argument is not
  // evaluated), which keeps every operation of the middle in range and off
  // subnormals.
  const I8 middle = (ix >= static_cast<int32_t>(kTanhTiny)) & (ix < static_cast<int32_t>(kTanhLarge));
  const F8 ax = std::bit_cast<F8>(Select(middle, ix, Splat<I8>(static_cast<int32_t>(kTanhOne))));
  const F8 y = std::bit_cast<F8>(std::bit_cast<I8>(2.0f * ax) | (~above_one & static_cast<int32_t>(0x80000000u)));
  const F8 t = Select(linear, y, middles::Expm1OfTanhArgument(Select(linear, SplatF8(2.0f), y)));
  const F8 q = Select(above_one, SplatF8(2.0f), -t) / (t + 2.0f);
  const F8 z = Select(ix < static_cast<int32_t>(kTanhLarge), Select(above_one, 1.0f - q, q), SplatF8(1.0f));
  const F8 out = Select(ix < static_cast<int32_t>(kTanhTiny), x, std::bit_cast<F8>(std::bit_cast<I8>(z) ^ sign));
  return Select(x != x, x + x, out);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::vmath
