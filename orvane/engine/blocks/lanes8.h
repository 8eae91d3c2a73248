// Eight-lane float and double vectors for loops whose lanes are independent
// rows (the training forward pass): lane j of every vector belongs to one
// row, and each lane performs exactly the scalar operations in the scalar
// order, so its result has the bits of the plain loop (no reassociation, no
// contraction: the build has -ffp-contract=off).
//
// F8 is one 256-bit register. D8 is one 512-bit register in a file compiled
// with AVX-512 (CMakeLists.txt), else two halves of four (GCC 12 lowers
// 8-double generic vectors on AVX2 through memory, several times slower).
// The functions are inline and compile to different instructions per
// instruction set, so they live in a namespace named after it (as
// vector_math.h does): the linker never merges copies built for different sets.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "orvane/core/lanes.h"
#include "orvane/core/lanes8.h"
#include "orvane/core/vector_abi.h"

namespace orvane::lanes8 {
inline namespace ORVANE_VMATH_ISA {

using lanes::D4;
using lanes::F4;
typedef float F8 __attribute__((vector_size(32)));
typedef float F8U __attribute__((vector_size(32), aligned(4)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef int32_t I8U __attribute__((vector_size(32), aligned(4)));

inline I8 LoadI8(const int32_t* p) { return *reinterpret_cast<const I8U*>(p); }
inline void StoreI8(int32_t* p, I8 v) { *reinterpret_cast<I8U*>(p) = v; }
inline I8 SplatI8(int32_t x) { return I8{x, x, x, x, x, x, x, x}; }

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

// The 16-bit ids[index[j]], sign-extended. Each lane loads four bytes: ids
// at index[j] and the one after (from_before: the one before instead, for
// the last ids of an array), which must exist.
inline I8 GatherInt16(const int16_t* ids, I8 index, bool from_before) {
#if defined(__AVX2__)
  const I8 pair = reinterpret_cast<I8>(_mm256_mask_i32gather_epi32(
      _mm256_setzero_si256(), reinterpret_cast<const int*>(from_before ? ids - 1 : ids),
      reinterpret_cast<__m256i>(index), _mm256_set1_epi32(-1), 2));
  return from_before ? pair >> 16 : (pair << 16) >> 16;
#else
  (void)from_before;
  I8 v;
  for (int j = 0; j < 8; ++j) v[j] = ids[index[j]];
  return v;
#endif
}

// table[index[j]] in lane j for indices 0..31 (a 32-entry table, read
// whole), in registers: four 8-entry permutes and a choice between them by
// bits 3 and 4 of the index, where an AVX2 gather of eight floats is slow
// (AMD Zen 3: the token values of the forward pass read this way make its
// trial pass 2-4% faster, bench/attention_forward_bench.cc BM_TrialPass).
// Indices outside 0..31 wrap; callers check them (InTable32).
inline F8 Lookup32(const float* table, I8 index) {
#if defined(__AVX2__)
  const __m256i i = reinterpret_cast<__m256i>(index);
  const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), i);
  const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 8), i);
  const __m256 c = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 16), i);
  const __m256 d = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 24), i);
  const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(i, 28));
  const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(i, 27));
  return _mm256_blendv_ps(_mm256_blendv_ps(a, b, bit3), _mm256_blendv_ps(c, d, bit3), bit4);
#else
  F8 v;
  for (int j = 0; j < 8; ++j) v[j] = table[index[j] & 31];
  return v;
#endif
}

// Every lane's index in 0..31.
inline bool InTable32(I8 index) {
  typedef uint32_t U8 __attribute__((vector_size(32)));
  const I8 out = reinterpret_cast<U8>(index) > 31u;
#if defined(__AVX2__)
  return _mm256_testz_si256(reinterpret_cast<__m256i>(out), reinterpret_cast<__m256i>(out)) != 0;
#else
  for (int j = 0; j < 8; ++j) {
    if (out[j] != 0) return false;
  }
  return true;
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

// Pairs of floats p[index[j]] (p viewed as pairs): the first of lane j's
// pair to lane j of first, the second to lane j of second. Plain loads of
// eight bytes each and two shuffles: on AMD Zen 3, alone, a third of the
// time of the two AVX2 gathers of eight floats they replace (random rows of
// a 60 KB table); the readout scores read this way make the trial pass
// about 5% faster (bench/attention_forward_bench.cc BM_TrialPass).
inline void LoadPairs(const float* pair_floats, const int32_t* index, F8& first, F8& second) {
#if defined(__AVX2__)
  typedef double PairBits __attribute__((may_alias));
  const PairBits* pairs = reinterpret_cast<const PairBits*>(pair_floats);
  // Lanes 0, 1, 4, 5 and 2, 3, 6, 7: the in-lane shuffles then put every
  // row in its place.
  const __m256 a = _mm256_castpd_ps(_mm256_set_pd(pairs[index[5]], pairs[index[4]], pairs[index[1]], pairs[index[0]]));
  const __m256 b = _mm256_castpd_ps(_mm256_set_pd(pairs[index[7]], pairs[index[6]], pairs[index[3]], pairs[index[2]]));
  first = _mm256_shuffle_ps(a, b, 0x88);
  second = _mm256_shuffle_ps(a, b, 0xdd);
#else
  const float* f = pair_floats;
  for (int j = 0; j < 8; ++j) {
    first[j] = f[2 * static_cast<int64_t>(index[j])];
    second[j] = f[2 * static_cast<int64_t>(index[j]) + 1];
  }
#endif
}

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

inline F8 LoadF8(const float* p) { return *reinterpret_cast<const F8U*>(p); }
inline void StoreF8(float* p, F8 v) { *reinterpret_cast<F8U*>(p) = v; }
inline F8 SplatF8(float x) { return F8{x, x, x, x, x, x, x, x}; }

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

inline D8 SplatD8(double x) { return {lanes::SplatD4(x), lanes::SplatD4(x)}; }
inline D8 ToD8(F8 v) {
  return {lanes::ToD4(__builtin_shufflevector(v, v, 0, 1, 2, 3)), lanes::ToD4(__builtin_shufflevector(v, v, 4, 5, 6, 7))};
}
inline F8 ToF8(D8 v) {
  const F4 lo = lanes::ToF4(v.lo), hi = lanes::ToF4(v.hi);
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
inline D8 Fma(D8 a, D8 b, D8 c) { return {lanes::Fma(a.lo, b.lo, c.lo), lanes::Fma(a.hi, b.hi, c.hi)}; }
inline D8 LoadD8(const double* p) { return {lanes::LoadD4(p), lanes::LoadD4(p + 4)}; }
inline void StoreD8(double* p, D8 v) {
  lanes::StoreD4(p, v.lo);
  lanes::StoreD4(p + 4, v.hi);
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

// Eight rows of 8 x 16-bit ids (r[j]: eight consecutive ids of row j)
// become eight columns (column i: id i of every row, sign-extended to 32
// bits): three rounds of unpacks, lane by lane.
inline void TransposeInt16(const int16_t* const* rows, I8* cols) {
  typedef int16_t S8 __attribute__((vector_size(16)));
  typedef int16_t S8U __attribute__((vector_size(16), aligned(2)));
  typedef int32_t W4 __attribute__((vector_size(16)));
  typedef int64_t L2 __attribute__((vector_size(16)));
  S8 r[8];
  for (int j = 0; j < 8; ++j) r[j] = *reinterpret_cast<const S8U*>(rows[j]);
  S8 t[8];
  for (int j = 0; j < 8; j += 2) {
    t[j] = __builtin_shufflevector(r[j], r[j + 1], 0, 8, 1, 9, 2, 10, 3, 11);
    t[j + 1] = __builtin_shufflevector(r[j], r[j + 1], 4, 12, 5, 13, 6, 14, 7, 15);
  }
  // u[q] (q < 4): ids 2q and 2q + 1 of rows 0-3, u[4 + q] those of rows 4-7.
  W4 u[8];
  for (int h = 0; h < 2; ++h) {
    const W4 a0 = reinterpret_cast<W4>(t[4 * h]), a1 = reinterpret_cast<W4>(t[4 * h + 1]);
    const W4 b0 = reinterpret_cast<W4>(t[4 * h + 2]), b1 = reinterpret_cast<W4>(t[4 * h + 3]);
    u[4 * h] = __builtin_shufflevector(a0, b0, 0, 4, 1, 5);
    u[4 * h + 1] = __builtin_shufflevector(a0, b0, 2, 6, 3, 7);
    u[4 * h + 2] = __builtin_shufflevector(a1, b1, 0, 4, 1, 5);
    u[4 * h + 3] = __builtin_shufflevector(a1, b1, 2, 6, 3, 7);
  }
  for (int q = 0; q < 4; ++q) {
    const L2 lo = reinterpret_cast<L2>(u[q]), hi = reinterpret_cast<L2>(u[4 + q]);
    const S8 c0 = reinterpret_cast<S8>(__builtin_shufflevector(lo, hi, 0, 2));
    const S8 c1 = reinterpret_cast<S8>(__builtin_shufflevector(lo, hi, 1, 3));
    cols[2 * q] = __builtin_convertvector(c0, I8);
    cols[2 * q + 1] = __builtin_convertvector(c1, I8);
  }
}

// Eight rows of eight doubles (rows[j]: eight consecutive values of row j)
// become eight columns (column i: value i of every row, lane j = row j).
inline void TransposeD8(const double* const* rows, D8* cols) {
  D4 a[8], b[8];  // a[j]: values 0-3 of row j, b[j]: 4-7
  for (int j = 0; j < 8; ++j) {
    a[j] = lanes::LoadD4(rows[j]);
    b[j] = lanes::LoadD4(rows[j] + 4);
  }
  // 4 x 4 blocks: rows 4h .. 4h + 3 of values 4v .. 4v + 3.
  D4 out[2][2][4];  // [value half][row half][value within]
  for (int h = 0; h < 2; ++h) {
    for (int v = 0; v < 2; ++v) {
      const D4* m = v == 0 ? a + 4 * h : b + 4 * h;
      const D4 t0 = __builtin_shufflevector(m[0], m[1], 0, 4, 2, 6);
      const D4 t1 = __builtin_shufflevector(m[0], m[1], 1, 5, 3, 7);
      const D4 t2 = __builtin_shufflevector(m[2], m[3], 0, 4, 2, 6);
      const D4 t3 = __builtin_shufflevector(m[2], m[3], 1, 5, 3, 7);
      out[v][h][0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      out[v][h][1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      out[v][h][2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      out[v][h][3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
  }
  for (int i = 0; i < 8; ++i) cols[i] = FromHalves(out[i / 4][0][i % 4], out[i / 4][1][i % 4]);
}

}  // inline namespace ORVANE_VMATH_ISA
}  // namespace orvane::lanes8
