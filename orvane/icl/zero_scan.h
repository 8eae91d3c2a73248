// Whether a run of floats holds a zero: the question the linear maps ask of
// every tile's inputs before they take the tile without the per-input zero
// test. One compare and one OR a vector and a single horizontal test at the
// end; a test of every lane of every vector (a branch each) cost the
// forward map a quarter of its time.
#pragma once

#include <cstdint>

#include "orvane/icl/simd.h"

namespace orvane::icl {

// Any of x[0 .. n) zero (a -0 counts as zero).
inline bool AnyZeroIn(const float* x, int64_t n) {
  using simd::VI;
  constexpr int64_t kW = simd::kWidth;
  VI any = VI{};
  int64_t i = 0;
  for (; i + kW <= n; i += kW) any |= simd::Load(x + i) == simd::Zero();
  bool found = false;
#if defined(__AVX512F__) && defined(__FMA__)
  found = _mm512_test_epi32_mask(reinterpret_cast<__m512i>(any), reinterpret_cast<__m512i>(any)) != 0;
#elif defined(__AVX2__) && defined(__FMA__)
  found = _mm256_testz_si256(reinterpret_cast<__m256i>(any), reinterpret_cast<__m256i>(any)) == 0;
#else
  for (int l = 0; l < kW; ++l) found = found || any[l] != 0;
#endif
  for (; i < n; ++i) found = found || x[i] == 0.0f;
  return found;
}

}  // namespace orvane::icl
