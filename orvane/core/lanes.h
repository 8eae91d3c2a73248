// The lane vectors of every kernel family: four and eight float, int and
// double lanes (GCC/Clang vector extensions) for loops whose lanes are
// independent outputs (tokens of one row, rows of a group, chunks of one
// sum), and the loads, stores, splats, conversions, fused multiply-adds,
// gathers and transposes that more than one family uses. Each lane performs
// exactly the scalar operations, in the scalar order, so a lane's result has
// the same bits as the plain loop (no reassociation, no contraction: the build
// has -ffp-contract=off). The compiler lowers them to the target's vector unit
// (SSE/AVX on x86, NEON on Arm) or to scalar code.
//
// D8 is one 512-bit register at the avx512 level (CMakeLists.txt), else two
// halves of four (GCC 12 lowers 8-double generic vectors on AVX2 through
// memory, several times slower). What one kernel alone needs stays beside it
// (orvane/core/vector_math_lanes.h, orvane/engine/blocks/forward_lanes.h,
// orvane/icl/kernels/simd.h, orvane/icl/kernels/attention_lanes.h).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__AVX__) || defined(__FMA__)
#include <immintrin.h>
#endif
#if !defined(__FMA__) && defined(__ARM_FEATURE_FMA) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "orvane/core/isa.h"
#include "orvane/core/vector_abi.h"

namespace orvane::lanes {

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));
typedef uint64_t Q4 __attribute__((vector_size(32)));
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef uint32_t U8 __attribute__((vector_size(32)));
typedef uint64_t Q8 __attribute__((vector_size(64)));

// Unaligned access through a vector type of the element type: it aliases
// floats (doubles, ints) only, so the compiler keeps other values in
// registers across it (memcpy would alias everything).
typedef float F4U __attribute__((vector_size(16), aligned(4)));
typedef double D4U __attribute__((vector_size(32), aligned(8)));
typedef float F8U __attribute__((vector_size(32), aligned(4)));
typedef int32_t I8U __attribute__((vector_size(32), aligned(4)));

// The functions (and D8, whose form is the level's) compile to different
// instructions per instruction-set level: they live in the level's namespace
// (orvane/core/isa.h), so the linker never merges a level's copy with one
// that needs instructions its caller lacks.
inline namespace ORVANE_ISA {

// Four lanes.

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

// Eight lanes.

inline F8 LoadF8(const float* p) { return *reinterpret_cast<const F8U*>(p); }
inline void StoreF8(float* p, F8 v) { *reinterpret_cast<F8U*>(p) = v; }
inline I8 LoadI8(const int32_t* p) { return *reinterpret_cast<const I8U*>(p); }
inline void StoreI8(int32_t* p, I8 v) { *reinterpret_cast<I8U*>(p) = v; }

// A scalar in every lane.
inline F8 SplatF8(float x) { return F8{x, x, x, x, x, x, x, x}; }
inline I8 SplatI8(int32_t x) { return I8{x, x, x, x, x, x, x, x}; }

// a * b + c rounded once in every lane, as std::fma.
inline F8 Fma(F8 a, F8 b, F8 c) {
#if defined(__FMA__)
  return _mm256_fmadd_ps(a, b, c);
#else
  F8 r;
  for (int j = 0; j < 8; ++j) r[j] = std::fma(a[j], b[j], c[j]);
  return r;
#endif
}

// base[index[j]] in lane j (the masked gathers, all lanes on, avoid GCC 12's
// false -Wuninitialized in the plain ones).
inline F8 Gather(const float* base, I8 index) {
#if defined(__AVX2__)
  return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, reinterpret_cast<__m256i>(index),
                                  _mm256_castsi256_ps(_mm256_set1_epi32(-1)), 4);
#else
  F8 v;
  for (int j = 0; j < 8; ++j) v[j] = base[index[j]];
  return v;
#endif
}

// True when any lane of a comparison mask is set.
inline bool AnyLane(I8 mask) {
#if defined(__AVX__)
  return !_mm256_testz_si256(reinterpret_cast<__m256i>(mask), reinterpret_cast<__m256i>(mask));
#else
  uint32_t any = 0;
  for (int j = 0; j < 8; ++j) any |= static_cast<uint32_t>(mask[j]);
  return any != 0;
#endif
}

// Every lane of a comparison's result set.
inline bool AllLanes(I8 mask) {
#if defined(__AVX2__)
  return _mm256_movemask_ps(_mm256_castsi256_ps(reinterpret_cast<__m256i>(mask))) == 0xff;
#else
  for (int j = 0; j < 8; ++j) {
    if (mask[j] == 0) return false;
  }
  return true;
#endif
}

// Rows a[0..7] of an 8 x 8 block become its columns (in registers: eight
// in-lane unpacks, eight in-lane shuffles, eight half swaps).
inline void Transpose8(F8* a) {
#if defined(__AVX__)
  const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]), t1 = _mm256_unpackhi_ps(a[0], a[1]);
  const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]), t3 = _mm256_unpackhi_ps(a[2], a[3]);
  const __m256 t4 = _mm256_unpacklo_ps(a[4], a[5]), t5 = _mm256_unpackhi_ps(a[4], a[5]);
  const __m256 t6 = _mm256_unpacklo_ps(a[6], a[7]), t7 = _mm256_unpackhi_ps(a[6], a[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xee);
  a[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  a[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  a[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  a[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  a[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  a[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  a[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  a[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
#else
  F8 t[8];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) t[i][j] = a[j][i];
  }
  for (int i = 0; i < 8; ++i) a[i] = t[i];
#endif
}

// Eight double lanes.

#if defined(__AVX512F__)
typedef double D8 __attribute__((vector_size(64)));
typedef double D8U __attribute__((vector_size(64), aligned(8)));

inline D8 SplatD8(double x) { return D8{x, x, x, x, x, x, x, x}; }
inline D8 ToD8(F8 v) { return _mm512_maskz_cvtps_pd(0xff, v); }
inline F8 ToF8(D8 v) { return _mm512_maskz_cvtpd_ps(0xff, v); }
inline D8 Fma(D8 a, D8 b, D8 c) { return _mm512_fmadd_pd(a, b, c); }
inline D8 LoadD8(const double* p) { return *reinterpret_cast<const D8U*>(p); }
inline void StoreD8(double* p, D8 v) { *reinterpret_cast<D8U*>(p) = v; }
inline D8 GatherD8(const double* base, I8 index) {
  return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xff, reinterpret_cast<__m256i>(index), base, 8);
}
inline double Lane(const D8& v, size_t j) { return v[j]; }
inline void SetLane(D8& v, size_t j, double x) { v[j] = x; }
inline D8 FromHalves(D4 lo, D4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); }
#else
// Two halves, lanes 0-3 and 4-7. Copied member by member: GCC 12 copies a
// plain two-vector struct (an element of an array of them, say) in 16-byte
// pieces, and the 32-byte loads of the halves that follow then wait for the
// store buffer instead of taking the stored values (a stall of the order of
// ten cycles per copy; bench/attention_forward_bench.cc).
struct D8 {
  D8() = default;
  D8(D4 l, D4 h) : lo(l), hi(h) {}
  D8(const D8& o) : lo(o.lo), hi(o.hi) {}
  D8& operator=(const D8& o) {
    lo = o.lo;
    hi = o.hi;
    return *this;
  }
  D4 lo, hi;
};
inline D8 operator+(D8 a, D8 b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline D8 operator-(D8 a, D8 b) { return {a.lo - b.lo, a.hi - b.hi}; }
inline D8 operator*(D8 a, D8 b) { return {a.lo * b.lo, a.hi * b.hi}; }
inline D8 operator/(D8 a, D8 b) { return {a.lo / b.lo, a.hi / b.hi}; }

inline D8 SplatD8(double x) { return {SplatD4(x), SplatD4(x)}; }
inline D8 ToD8(F8 v) {
  return {ToD4(__builtin_shufflevector(v, v, 0, 1, 2, 3)), ToD4(__builtin_shufflevector(v, v, 4, 5, 6, 7))};
}
inline F8 ToF8(D8 v) {
  const F4 lo = ToF4(v.lo), hi = ToF4(v.hi);
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
inline D8 Fma(D8 a, D8 b, D8 c) { return {Fma(a.lo, b.lo, c.lo), Fma(a.hi, b.hi, c.hi)}; }
inline D8 LoadD8(const double* p) { return {LoadD4(p), LoadD4(p + 4)}; }
inline void StoreD8(double* p, D8 v) {
  StoreD4(p, v.lo);
  StoreD4(p + 4, v.hi);
}
inline D8 GatherD8(const double* base, I8 index) {
#if defined(__AVX2__)
  const __m256i i = reinterpret_cast<__m256i>(index);
  const __m256d on = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  return {_mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, _mm256_castsi256_si128(i), on, 8),
          _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, _mm256_extracti128_si256(i, 1), on, 8)};
#else
  return {D4{base[index[0]], base[index[1]], base[index[2]], base[index[3]]},
          D4{base[index[4]], base[index[5]], base[index[6]], base[index[7]]}};
#endif
}
inline D8 FromHalves(D4 lo, D4 hi) { return {lo, hi}; }
inline double Lane(const D8& v, size_t j) { return j < 4 ? v.lo[j] : v.hi[j - 4]; }
inline void SetLane(D8& v, size_t j, double x) {
  if (j < 4) {
    v.lo[j] = x;
  } else {
    v.hi[j - 4] = x;
  }
}
#endif

}  // inline namespace ORVANE_ISA
}  // namespace orvane::lanes
