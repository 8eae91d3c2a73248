// Whether a run of floats holds a zero, or only finite values: what the
// linear maps ask of a tile's inputs and of the operand they multiply them
// by before they choose how to honour the zero rule. One compare and one OR
// a vector and a single horizontal test at the end; a test of every lane of
// every vector (a branch each) cost the forward map a quarter of its time.
#pragma once

#include <cmath>
#include <cstdint>

#include "orvane/core/isa.h"
#include "orvane/icl/kernels/simd.h"

namespace orvane::icl {
// One copy per instruction-set level (orvane/core/isa.h): the vector width
// is the level's.
inline namespace ORVANE_ISA {

// Whether any lane of mask (a vector compare's result) is set.
inline bool AnyLane(simd::VI mask) {
#if defined(__AVX512F__) && defined(__FMA__)
  return _mm512_test_epi32_mask(reinterpret_cast<__m512i>(mask), reinterpret_cast<__m512i>(mask)) != 0;
#elif defined(__AVX2__) && defined(__FMA__)
  return _mm256_testz_si256(reinterpret_cast<__m256i>(mask), reinterpret_cast<__m256i>(mask)) == 0;
#else
  bool found = false;
  for (int l = 0; l < simd::kWidth; ++l) found = found || mask[l] != 0;
  return found;
#endif
}

// Whether every one of x[0 .. n) is finite (v - v is 0 exactly then, NaN for
// an infinity or a NaN).
inline bool AllFinite(const float* x, int64_t n) {
  constexpr int64_t kW = simd::kWidth;
  simd::VI bad = simd::VI{};
  int64_t i = 0;
  for (; i + kW <= n; i += kW) {
    const simd::VF v = simd::Load(x + i);
    bad |= (v - v) != simd::Zero();
  }
  bool finite = !AnyLane(bad);
  for (; i < n; ++i) finite = finite && std::isfinite(x[i]);
  return finite;
}

// Any of x[0 .. n) zero (a -0 counts as zero).
inline bool AnyZeroIn(const float* x, int64_t n) {
  using simd::VI;
  constexpr int64_t kW = simd::kWidth;
  VI any = VI{};
  int64_t i = 0;
  for (; i + kW <= n; i += kW) any |= simd::Load(x + i) == simd::Zero();
  bool found = AnyLane(any);
  for (; i < n; ++i) found = found || x[i] == 0.0f;
  return found;
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
