// Four-lane float and double vectors (GCC/Clang vector extensions) for loops
// whose lanes are independent outputs: tokens of one row, chunks of one sum.
// Each lane performs exactly the scalar operations, in the scalar order, so a
// lane's result has the same bits as the plain loop (no reassociation, no
// contraction: the build has -ffp-contract=off). The compiler lowers them to
// the target's vector unit (SSE/AVX on x86, NEON on Arm) or to scalar code.
#pragma once

#include <cmath>
#include <cstddef>

#if defined(__AVX__) || defined(__FMA__)
#include <immintrin.h>
#endif
#if !defined(__FMA__) && defined(__ARM_FEATURE_FMA) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "orvane/core/vector_abi.h"

namespace orvane::lanes {

typedef float F4 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));

// Unaligned access through a vector type of the element type: it aliases
// floats (doubles) only, so the compiler keeps other values in registers
// across it (memcpy would alias everything).
typedef float F4U __attribute__((vector_size(16), aligned(4)));
typedef double D4U __attribute__((vector_size(32), aligned(8)));

inline F4 LoadF4(const float* p) { return *reinterpret_cast<const F4U*>(p); }
inline void StoreF4(float* p, F4 v) { *reinterpret_cast<F4U*>(p) = v; }
inline D4 LoadD4(const double* p) { return *reinterpret_cast<const D4U*>(p); }
inline void StoreD4(double* p, D4 v) { *reinterpret_cast<D4U*>(p) = v; }

// A scalar in every lane (never 0 + x, which turns -0 into +0).
inline F4 SplatF4(float x) { return F4{x, x, x, x}; }
inline D4 SplatD4(double x) { return D4{x, x, x, x}; }

inline D4 ToD4(F4 v) {
#if defined(__AVX__)
  return _mm256_cvtps_pd(v);
#else
  return __builtin_convertvector(v, D4);
#endif
}
inline F4 ToF4(D4 v) {
#if defined(__AVX__)
  return _mm256_cvtpd_ps(v);
#else
  return __builtin_convertvector(v, F4);
#endif
}

// Rows a..d of a 4 x 4 block become its columns.
inline void Transpose4(F4& a, F4& b, F4& c, F4& d) {
  const F4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const F4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const F4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const F4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// a * b + c rounded once in every lane, as std::fma.
inline F4 Fma(F4 a, F4 b, F4 c) {
#if defined(__FMA__)
  return _mm_fmadd_ps(a, b, c);
#elif defined(__ARM_FEATURE_FMA) && defined(__ARM_NEON)
  return vfmaq_f32(c, a, b);
#else
  return F4{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1]), std::fma(a[2], b[2], c[2]),
            std::fma(a[3], b[3], c[3])};
#endif
}

inline D4 Fma(D4 a, D4 b, D4 c) {
#if defined(__FMA__)
  return _mm256_fmadd_pd(a, b, c);
#else
  return D4{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1]), std::fma(a[2], b[2], c[2]),
            std::fma(a[3], b[3], c[3])};
#endif
}

// Correctly rounded square root in every lane, as std::sqrt.
inline D4 Sqrt(D4 v) {
#if defined(__AVX__)
  return _mm256_sqrt_pd(v);
#else
  return D4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// cols[c] = {rows[0][c], rows[1][c], rows[2][c], rows[3][c]} for c < count:
// four rows of a row-major array turned into per-column vectors.
inline void LoadColumns(const float* const* rows, F4* cols, size_t count) {
  size_t c = 0;
  for (; c + 4 <= count; c += 4) {
    F4 r0 = LoadF4(rows[0] + c), r1 = LoadF4(rows[1] + c), r2 = LoadF4(rows[2] + c), r3 = LoadF4(rows[3] + c);
    Transpose4(r0, r1, r2, r3);
    cols[c] = r0;
    cols[c + 1] = r1;
    cols[c + 2] = r2;
    cols[c + 3] = r3;
  }
  for (; c < count; ++c) cols[c] = F4{rows[0][c], rows[1][c], rows[2][c], rows[3][c]};
}

inline D4 GatherD4(const double* const* rows, size_t c) { return D4{rows[0][c], rows[1][c], rows[2][c], rows[3][c]}; }

}  // namespace orvane::lanes
