// The whole-vector operations that the vector expf, logf and tanhf need
// (orvane/core/vector_math.h), on the lane types of orvane/core/lanes.h.
// Their double-precision middle runs per double register: eight doubles at
// once in a file that opts into AVX-512 (table lookups as register permutes),
// two halves of four otherwise (AVX2 gathers; GCC 12 handles 8-double generic
// vectors on AVX2 through memory, several times slower). Every operation acts
// on each lane alone, so the bits never depend on the branch the build takes;
// ORVANE_PORTABLE builds test the plain vector-extension path.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#if defined(__AVX__) || defined(__FMA__)
#include <immintrin.h>
#endif

#include "orvane/core/isa.h"
#include "orvane/core/lanes.h"
#include "orvane/core/vector_abi.h"

namespace orvane::vmath {

using lanes::D4;
using lanes::F4;
using lanes::F8;
using lanes::I4;
using lanes::I8;
using lanes::Q4;
using lanes::Q8;
using lanes::U8;

// The number of lanes of a vector type.
template <class V>
inline constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(std::declval<V>()[0]));

// The bits of a double vector as unsigned integers.
template <class D>
using BitsOf = std::conditional_t<sizeof(D) == sizeof(Q4), Q4, Q8>;

// The functions below (and the inline ones of vector_math.h) compile to
// different instructions per instruction-set level: they live in the level's
// namespace (orvane/core/isa.h), so the linker never merges a level's copy
// with one that needs instructions its caller was not built for.
inline namespace ORVANE_ISA {

using lanes::AnyLane;
using lanes::Fma;
using lanes::LoadF8;
using lanes::StoreF8;
#if defined(__AVX512F__)
using lanes::D8;
#endif

// A scalar in every lane (never 0 + x, which turns -0 into +0).
template <class V>
V Splat(std::remove_cvref_t<decltype(std::declval<V>()[0])> x) {
  V v;
  for (int j = 0; j < kLanes<V>; ++j) v[j] = x;
  return v;
}
// The vector math's own eight-lane splat, the loop form: GCC 12 allocates
// the registers of its loops differently around lanes::SplatF8's braces.
inline F8 SplatF8(float x) { return Splat<F8>(x); }

// Lane-wise mask ? b : c for a mask of all-ones / all-zeros lanes (a comparison).
inline F8 Select(I8 mask, F8 b, F8 c) { return mask ? b : c; }

// Lane-wise lo if x < lo, hi if x > hi, else x, a NaN x kept: AVX's max and
// min, which give their second operand when either is a NaN (GCC does not
// turn the selections into them).
inline F8 Clamp(F8 x, float lo, float hi) {
#if defined(__AVX__)
  return _mm256_min_ps(SplatF8(hi), _mm256_max_ps(SplatF8(lo), x));
#else
  return Select(x < lo, SplatF8(lo), Select(x > hi, SplatF8(hi), x));
#endif
}

// The same for integer lanes.
inline U8 Select(I8 mask, U8 b, U8 c) { return mask ? b : c; }
inline I8 Select(I8 mask, I8 b, I8 c) { return mask ? b : c; }

// Float to int32 rounded toward zero, as a (int32_t) cast, for lanes in the
// int32 range; int32 to float rounded to nearest, as a (float) cast.
inline I8 TruncToInt(F8 v) {
#if defined(__AVX__)
  return reinterpret_cast<I8>(_mm256_cvttps_epi32(v));
#else
  return __builtin_convertvector(v, I8);
#endif
}
inline F8 ToFloat(I8 v) {
#if defined(__AVX__)
  return _mm256_cvtepi32_ps(reinterpret_cast<__m256i>(v));
#else
  return __builtin_convertvector(v, F8);
#endif
}

// f applied to eight-lane arguments, one double register at a time: f maps
// floats/ints of n lanes to n floats, for n = 8 under AVX-512, else 4.
template <class Fn, class... V>
[[gnu::always_inline]] inline F8 PerDoubleRegister(Fn f, V... v) {
#if defined(__AVX512F__)
  return f(v...);
#elif defined(__AVX__)
  // One insert joins the halves (the generic shuffle of two four-lane
  // values adds a move that clears the upper half first).
  const F4 lo = f(__builtin_shufflevector(v, v, 0, 1, 2, 3)...);
  const F4 hi = f(__builtin_shufflevector(v, v, 4, 5, 6, 7)...);
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
#else
  return __builtin_shufflevector(f(__builtin_shufflevector(v, v, 0, 1, 2, 3)...),
                                 f(__builtin_shufflevector(v, v, 4, 5, 6, 7)...), 0, 1, 2, 3, 4, 5, 6, 7);
#endif
}

// Four lanes. Exact widening; narrowing rounds to nearest as a (float) cast
// does (GCC 12 splits the generic conversions into two-lane pieces).
inline D4 ToDouble(F4 v) { return lanes::ToD4(v); }

inline D4 ToDouble(I4 v) {
#if defined(__AVX__)
  return _mm256_cvtepi32_pd(reinterpret_cast<__m128i>(v));
#else
  return __builtin_convertvector(v, D4);
#endif
}

inline F4 ToFloat(D4 v) { return lanes::ToF4(v); }

// table[index[j] mod N] in lane j, for N = 16 (32-bit indices) and 32 (64-bit
// ones). (The masked gathers, all lanes on, avoid GCC 12's false
// -Wuninitialized in the plain ones.)
template <int N, class Index>
  requires(kLanes<Index> == 4)
D4 Lookup(const double* table, Index index) {
  static_assert((N == 16 && sizeof(Index) == sizeof(I4)) || (N == 32 && sizeof(Index) == sizeof(Q4)));
  const Index i = index & (N - 1);
#if defined(__AVX2__)
  if constexpr (N == 16) {
    return _mm256_mask_i32gather_pd(Splat<D4>(0.0), table, reinterpret_cast<__m128i>(i), Splat<D4>(-0.0), 8);
  } else {
    return _mm256_mask_i64gather_pd(Splat<D4>(0.0), table, reinterpret_cast<__m256i>(i), Splat<D4>(-0.0), 8);
  }
#else
  return D4{table[i[0]], table[i[1]], table[i[2]], table[i[3]]};
#endif
}

#if defined(__AVX512F__)
// Eight lanes in one register: the same operations. (The zero-masked forms,
// all lanes on, avoid GCC 12's false -Wmaybe-uninitialized in the plain
// intrinsics; GCC 12 splits the generic conversions in halves.)
inline D8 ToDouble(F8 v) { return lanes::ToD8(v); }
inline D8 ToDouble(I8 v) { return _mm512_maskz_cvtepi32_pd(0xff, reinterpret_cast<__m256i>(v)); }
inline F8 ToFloat(D8 v) { return lanes::ToF8(v); }

// table[i[j] mod 16] by one two-register permute (it reads the low four bits).
inline __m512d Permute16(const double* table, __m512i i) {
  return _mm512_permutex2var_pd(_mm512_loadu_pd(table), i, _mm512_loadu_pd(table + 8));
}

template <int N, class Index>
  requires(kLanes<Index> == 8)
D8 Lookup(const double* table, Index index) {
  static_assert((N == 16 && sizeof(Index) == sizeof(I8)) || (N == 32 && sizeof(Index) == sizeof(Q8)));
  if constexpr (N == 16) {
    return Permute16(table, _mm512_maskz_cvtepu32_epi64(0xff, reinterpret_cast<__m256i>(index)));
  } else {
    const __m512i i = reinterpret_cast<__m512i>(index);
    const __mmask8 high = _mm512_test_epi64_mask(i, _mm512_set1_epi64(16));
    return _mm512_mask_blend_pd(high, Permute16(table, i), Permute16(table + 16, i));
  }
}
#endif

}  // inline namespace ORVANE_ISA
}  // namespace orvane::vmath
