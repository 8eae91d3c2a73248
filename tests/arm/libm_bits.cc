// Compares this platform's libm expf, logf and tanhf with the library's own
// scalar forms (orvane/core/vector_math.h) on float bit patterns, and prints
// per function: how many inputs differ (and of them, how many give a NaN on
// both sides, differing in the NaN's bits only), a hash of libm's results and one of
// the scalar forms' (FNV-1a over the result bits in input order), and the
// first differing inputs. The scalar forms use only IEEE operations and
// std::fma, so their hash is one figure on every platform; two platforms'
// libm agree on a range exactly when their hashes do.
//
//   libm_bits BEGIN END STRIDE [MAXLIST]
// takes the inputs BEGIN, BEGIN + STRIDE, ... below END (hexadecimal or
// decimal, END up to 0x100000000). tests/arm/libm_evidence runs it on x86-64
// (glibc's FMA variants), on x86-64 with FMA and AVX2 masked from glibc
// (its SSE2 variants) and under qemu-aarch64.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "orvane/core/vector_math.h"

namespace {

// Out of line and through volatile pointers: the compiler may neither fold
// libm's calls nor inline a builtin form of them.
float LibmExp(float x) { return expf(x); }
float LibmLog(float x) { return logf(x); }
float LibmTanh(float x) { return tanhf(x); }
float (*volatile kLibm[3])(float) = {LibmExp, LibmLog, LibmTanh};
float (*const kOwn[3])(float) = {orvane::vmath::Exp, orvane::vmath::Log, orvane::vmath::Tanh};
const char* const kName[3] = {"expf", "logf", "tanhf"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BEGIN END STRIDE [MAXLIST]\n", argv[0]);
    return 2;
  }
  const uint64_t begin = std::strtoull(argv[1], nullptr, 0);
  const uint64_t end = std::strtoull(argv[2], nullptr, 0);
  const uint64_t stride = std::strtoull(argv[3], nullptr, 0);
  const uint64_t max_list = argc > 4 ? std::strtoull(argv[4], nullptr, 0) : 20;
  if (stride == 0 || end > (uint64_t{1} << 32) || begin > end) return 2;
  for (int f = 0; f < 3; ++f) {
    uint64_t differ = 0, nan_bits = 0, count = 0;
    uint64_t libm_hash = 0xCBF29CE484222325ULL, own_hash = libm_hash, libm_num = libm_hash, own_num = libm_hash;
    for (uint64_t u = begin; u < end; u += stride, ++count) {
      const float x = std::bit_cast<float>(static_cast<uint32_t>(u));
      const uint32_t libm = std::bit_cast<uint32_t>(kLibm[f](x));
      const uint32_t own = std::bit_cast<uint32_t>(kOwn[f](x));
      libm_hash = (libm_hash ^ libm) * 0x100000001B3ULL;
      own_hash = (own_hash ^ own) * 0x100000001B3ULL;
      libm_num = (libm_num ^ ((libm & 0x7fffffffu) > 0x7f800000u ? 0x7fc00000u : libm)) * 0x100000001B3ULL;
      own_num = (own_num ^ ((own & 0x7fffffffu) > 0x7f800000u ? 0x7fc00000u : own)) * 0x100000001B3ULL;
      if (libm == own) continue;
      if ((libm & 0x7fffffffu) > 0x7f800000u && (own & 0x7fffffffu) > 0x7f800000u) {
        ++nan_bits;
        continue;
      }
      if (differ++ < max_list)
        std::printf("%s diff input 0x%08" PRIx64 " (%a): libm 0x%08x own 0x%08x\n", kName[f], u,
                    static_cast<double>(x), libm, own);
    }
    std::printf("%s inputs %" PRIu64 " differ %" PRIu64 " nan_bits_differ %" PRIu64 " libm_hash %016" PRIx64
                " own_hash %016" PRIx64 " libm_num_hash %016" PRIx64 " own_num_hash %016" PRIx64 "\n",
                kName[f], count, differ, nan_bits, libm_hash, own_hash, libm_num, own_num);
  }
  return 0;
}
