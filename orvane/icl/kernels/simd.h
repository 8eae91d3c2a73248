// The float vector of the tier-5 kernels: the widest the translation unit is
// compiled for (16 lanes with AVX-512, 8 with AVX2, else 4), as a GCC/Clang
// vector extension. Lanes are independent outputs (rows, queries, columns);
// each lane repeats the scalar operations in the scalar order, so every width
// gives the same bits as the plain loops of the reference.
//
// Only the kernel sources include this header; CMake compiles them once per
// instruction-set level, and the type differs between levels, so it never
// crosses their interfaces, which take plain pointers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "orvane/core/isa.h"
#include "orvane/core/lanes.h"
#include "orvane/core/vector_abi.h"
#include "orvane/core/vector_math.h"

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif

namespace orvane::icl::simd {
// One copy per instruction-set level (orvane/core/isa.h): the width, the
// types and every function are the level's.
inline namespace ORVANE_ISA {

#if defined(__AVX512F__) && defined(__FMA__)
inline constexpr int kWidth = 16;
#elif defined(__AVX2__) && defined(__FMA__)
inline constexpr int kWidth = 8;
#else
inline constexpr int kWidth = 4;
#endif

typedef float VF __attribute__((vector_size(kWidth * 4)));
typedef float VFU __attribute__((vector_size(kWidth * 4), aligned(4)));
typedef int32_t VI __attribute__((vector_size(kWidth * 4)));

inline VF Load(const float* p) { return *reinterpret_cast<const VFU*>(p); }
inline void Store(float* p, VF v) { *reinterpret_cast<VFU*>(p) = v; }
inline VF Splat(float x) {
  VF v;
  for (int i = 0; i < kWidth; ++i) v[i] = x;
  return v;
}
inline VF Zero() { return Splat(0.0f); }

// a * b + c rounded once per lane, as std::fma.
inline VF Fma(VF a, VF b, VF c) {
#if defined(__AVX512F__) && defined(__FMA__)
  return _mm512_fmadd_ps(a, b, c);
#else
  return lanes::Fma(a, b, c);
#endif
}

// The lanes' doubles: kPieces registers of kDoubleLanes (four doubles with
// AVX2, eight with AVX-512).
inline constexpr int kDoubleLanes = kWidth >= 8 ? kWidth / 2 : kWidth;
inline constexpr int kPieces = kWidth / kDoubleLanes;
typedef double VD __attribute__((vector_size(kDoubleLanes * 8)));

// Lanes [h kDoubleLanes, (h + 1) kDoubleLanes) of v, widened (exactly).
[[gnu::always_inline]] inline VD PieceToDouble(VF v, int h) {
#if defined(__AVX512F__) && defined(__FMA__)
  return vmath::ToDouble(h == 0 ? __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7)
                                : __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15));
#elif defined(__AVX2__) && defined(__FMA__)
  return vmath::ToDouble(h == 0 ? __builtin_shufflevector(v, v, 0, 1, 2, 3) : __builtin_shufflevector(v, v, 4, 5, 6, 7));
#else
  (void)h;
  return vmath::ToDouble(v);
#endif
}

// expf with libm's bits in every lane: the lane form of orvane/core/vector_math.h
// inline, eight lanes at a time.
[[gnu::always_inline]] inline VF Exp(VF x) {
#if defined(__AVX512F__) && defined(__FMA__)
  const lanes::F8 lo = vmath::Exp8(__builtin_shufflevector(x, x, 0, 1, 2, 3, 4, 5, 6, 7));
  const lanes::F8 hi = vmath::Exp8(__builtin_shufflevector(x, x, 8, 9, 10, 11, 12, 13, 14, 15));
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#elif defined(__AVX2__) && defined(__FMA__)
  return vmath::Exp8(x);
#else
  const lanes::F8 y = vmath::Exp8(__builtin_shufflevector(x, x, 0, 1, 2, 3, 0, 1, 2, 3));
  return __builtin_shufflevector(y, y, 0, 1, 2, 3);
#endif
}

// Rows r[0..7] of an 8 x 8 block become its columns (r[i][j] goes to
// r[j][i]): unpacks, in-lane shuffles and lane swaps, 24 moves for 64 floats.
// Every loop is unrolled before registers are given out (a rolled one keeps
// the block in memory). The permutation of lanes::Transpose8 written as
// generic shuffles: GCC 12 schedules these kernels around this form and the
// training forward pass around the intrinsics of that one (swapping either
// changes the code generated for both), so each keeps its own.
[[gnu::always_inline]] inline void Transpose8(lanes::F8* r) {
  using lanes::F8;
  F8 t[8], u[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 8; i += 4) {
    u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Makes the compiler materialise v in a register here, so that its later
// uses read the register instead of each folding a load of its own.
inline void InRegister(VF& v) {
#if defined(__GNUC__) && (defined(__AVX2__) || defined(__AVX512F__))
  asm("" : "+x"(v));
#else
  (void)v;
#endif
}

// Lane-wise (b > a ? b : a): the running maximum of a scan that starts at the
// first score and lets a later score win only when strictly larger.
inline VF MaxScan(VF a, VF b) { return b > a ? b : a; }

// Any lane zero (a -0 counts as zero).
inline bool AnyZero(VF v) {
  const VI z = v == Zero();
  for (int i = 0; i < kWidth; ++i) {
    if (z[i] != 0) return true;
  }
  return false;
}

// Any of x[0 .. n) zero.
inline bool AnyZeroIn(const float* x, int64_t n) {
  int64_t i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    if (AnyZero(Load(x + i))) return true;
  }
  for (; i < n; ++i) {
    if (x[i] == 0.0f) return true;
  }
  return false;
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl::simd
