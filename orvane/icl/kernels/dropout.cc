// The mask is a hash per element, about 7e6 of them in a training forward pass
// and the same again in the backward pass, so it runs four hashes to a
// register where AVX2 has the 64-bit lanes. The keep test is exact in
// integers: (z >> 11) * 2^-53 >= p is (z >> 11) >= ceil(p * 2^53), the
// scaling by a power of two being exact, so no double conversion is needed
// and every element keeps DropoutKeep's answer.
#include "orvane/icl/kernels/dropout.h"

#include <cmath>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace orvane::icl {
inline namespace ORVANE_ISA {
namespace {

// The smallest z >> 11 that survives rate p > 0; 2^53 (above every z >> 11)
// when none does.
uint64_t KeepThreshold(double p) {
  const double t = std::ceil(p * 0x1.0p53);
  return t >= 0x1.0p53 ? uint64_t{1} << 53 : static_cast<uint64_t>(t);
}

struct Mask {
  uint64_t base;       // the key without the element index
  uint64_t threshold;  // KeepThreshold(p)
  float scale;
  bool Keep(uint64_t idx) const { return (Mix64((base ^ idx) + kGolden64) >> 11) >= threshold; }
  float Apply(float v, uint64_t idx) const { return Keep(idx) ? v * scale : 0.0f; }
};

#if defined(__AVX2__)
// x * c modulo 2^64 in each 64-bit lane, from 32 x 32 -> 64-bit products.
inline __m256i Mul64(__m256i x, uint64_t c) {
  const __m256i lo = _mm256_set1_epi64x(static_cast<int64_t>(c & 0xFFFFFFFFULL));
  const __m256i hi = _mm256_set1_epi64x(static_cast<int64_t>(c >> 32));
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), lo), _mm256_mul_epu32(x, hi));
  return _mm256_add_epi64(_mm256_mul_epu32(x, lo), _mm256_slli_epi64(cross, 32));
}

// Mix64 in four lanes.
inline __m256i Mix64x4(__m256i z) {
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 30));
  z = Mul64(z, 0xBF58476D1CE4E5B9ULL);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 27));
  z = Mul64(z, 0x94D049BB133111EBULL);
  return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// All ones in the 64-bit lanes whose element survives.
inline __m256i Keep4(const Mask& m, __m256i idx) {
  const __m256i key = _mm256_add_epi64(_mm256_xor_si256(_mm256_set1_epi64x(static_cast<int64_t>(m.base)), idx),
                                       _mm256_set1_epi64x(static_cast<int64_t>(kGolden64)));
  // z >> 11 and threshold - 1 are both below 2^53, so the signed compare is exact.
  return _mm256_cmpgt_epi64(_mm256_srli_epi64(Mix64x4(key), 11),
                            _mm256_set1_epi64x(static_cast<int64_t>(m.threshold - 1)));
}
#endif

// dst[i] = src[i] kept and scaled, or 0 (dst may equal src); with kAdd also
// stream[i] = dst[i] + stream[i], in the same pass.
template <bool kAdd>
void Masked(const float* src, float* dst, float* stream, int64_t n, const Mask& m) {
  int64_t i = 0;
#if defined(__AVX2__)
  // The two hash vectors take elements {0, 1, 4, 5} and {2, 3, 6, 7} of each
  // group of eight, so that one shuffle of their low halves lines the eight
  // masks up in element order.
  __m256i idx_a = _mm256_setr_epi64x(0, 1, 4, 5), idx_b = _mm256_setr_epi64x(2, 3, 6, 7);
  const __m256i eight = _mm256_set1_epi64x(8);
  const __m256 scale = _mm256_set1_ps(m.scale);
  for (; i + 8 <= n; i += 8) {
    const __m256 ka = _mm256_castsi256_ps(Keep4(m, idx_a)), kb = _mm256_castsi256_ps(Keep4(m, idx_b));
    const __m256 keep = _mm256_shuffle_ps(ka, kb, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 out = _mm256_and_ps(keep, _mm256_mul_ps(_mm256_loadu_ps(src + i), scale));
    _mm256_storeu_ps(dst + i, out);
    if constexpr (kAdd) _mm256_storeu_ps(stream + i, _mm256_add_ps(out, _mm256_loadu_ps(stream + i)));
    idx_a = _mm256_add_epi64(idx_a, eight);
    idx_b = _mm256_add_epi64(idx_b, eight);
  }
#endif
  for (; i < n; ++i) {
    dst[i] = m.Apply(src[i], static_cast<uint64_t>(i));
    if constexpr (kAdd) stream[i] = dst[i] + stream[i];
  }
}

Mask MakeMask(float p, uint64_t seed, uint64_t step, uint64_t site) {
  return {(step * 0x100000001B3ULL) ^ site ^ seed, KeepThreshold(static_cast<double>(p)), 1.0f / (1.0f - p)};
}

}  // namespace

void ApplyDropout(float* b, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  if (!(p > 0.0f)) return;
  Masked<false>(b, b, nullptr, n, MakeMask(p, seed, step, site));
}

void CopyWithDropout(const float* src, float* dst, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  if (!(p > 0.0f)) {
    for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
    return;
  }
  Masked<false>(src, dst, nullptr, n, MakeMask(p, seed, step, site));
}

void DropoutAndAdd(float* branch, float* stream, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  if (!(p > 0.0f)) {
    for (int64_t i = 0; i < n; ++i) stream[i] = branch[i] + stream[i];
    return;
  }
  Masked<true>(branch, branch, stream, n, MakeMask(p, seed, step, site));
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
