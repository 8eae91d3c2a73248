// The lane helpers of the training forward pass (forward_pass.h): the
// gathers, table lookups and transposes of leaf ids and values that only it
// uses, groups of rows, moving a group's values between lanes and the
// row-major work arrays (eight at a time through an 8 x 8 transpose), the
// softmax of a lane vector set and the small sums that several parts of the
// pass share. Internal to
// the forward pass's files, kernel sources compiled once per instruction-set
// level, each level with its own copy (orvane/core/isa.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "orvane/core/vector_math.h"
#include "orvane/engine/blocks/forward_pass.h"

namespace orvane::forward {
inline namespace ORVANE_ISA {

using lanes::Fma;
using lanes::Gather;
using lanes::I8;
using lanes::Lane;
using lanes::LoadF8;
using lanes::LoadI8;
using lanes::SetLane;
using lanes::SplatD8;
using lanes::SplatF8;
using lanes::SplatI8;
using lanes::StoreF8;
using lanes::ToD8;
using lanes::ToF8;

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
  const I8 out = reinterpret_cast<lanes::U8>(index) > 31u;
#if defined(__AVX2__)
  return _mm256_testz_si256(reinterpret_cast<__m256i>(out), reinterpret_cast<__m256i>(out)) != 0;
#else
  for (int j = 0; j < 8; ++j) {
    if (out[j] != 0) return false;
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
  lanes::D4 a[8], b[8];  // a[j]: values 0-3 of row j, b[j]: 4-7
  for (int j = 0; j < 8; ++j) {
    a[j] = lanes::LoadD4(rows[j]);
    b[j] = lanes::LoadD4(rows[j] + 4);
  }
  // 4 x 4 blocks: rows 4h .. 4h + 3 of values 4v .. 4v + 3.
  lanes::D4 out[2][2][4];  // [value half][row half][value within]
  for (int h = 0; h < 2; ++h) {
    for (int v = 0; v < 2; ++v) {
      const lanes::D4* m = v == 0 ? a + 4 * h : b + 4 * h;
      const lanes::D4 t0 = __builtin_shufflevector(m[0], m[1], 0, 4, 2, 6);
      const lanes::D4 t1 = __builtin_shufflevector(m[0], m[1], 1, 5, 3, 7);
      const lanes::D4 t2 = __builtin_shufflevector(m[2], m[3], 0, 4, 2, 6);
      const lanes::D4 t3 = __builtin_shufflevector(m[2], m[3], 1, 5, 3, 7);
      out[v][h][0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      out[v][h][1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      out[v][h][2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      out[v][h][3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
  }
  for (int i = 0; i < 8; ++i) cols[i] = lanes::FromHalves(out[i / 4][0][i % 4], out[i / 4][1][i % 4]);
}

// f(0) .. f(7), unrolled.
template <typename F>
inline void ForLanes(F&& f) {
  [&]<size_t... J>(std::index_sequence<J...>) { (f(J), ...); }(std::make_index_sequence<kLanes>{});
}

inline const I8 kLaneIndex = I8{0, 1, 2, 3, 4, 5, 6, 7};

// A group of rows first + lane (lanes from n on repeat the last).
inline Group ConsecutiveRows(size_t first, size_t n) {
  Group g;
  g.n = n;
  g.consecutive = n == kLanes;
  ForLanes([&](size_t j) { g.row[j] = first + std::min(j, n - 1); });
  const I8 last = SplatI8(static_cast<int32_t>(n - 1));
  const I8 lane = kLaneIndex < last ? kLaneIndex : last;
  g.rows = SplatI8(static_cast<int32_t>(first)) + lane;
  return g;
}

// One row of each of eight chunks (first[j] + n), or one row in every lane.
inline Group RowsOfChunks(const size_t* first, size_t n) {
  Group g;
  g.n = kLanes;
  g.consecutive = false;
  I8 rows;
  ForLanes([&](size_t j) {
    g.row[j] = first[j] + n;
    rows[j] = static_cast<int32_t>(g.row[j]);
  });
  g.rows = rows;
  return g;
}

inline Group OneRow(size_t row) {
  Group g;
  g.n = 1;
  g.consecutive = false;
  ForLanes([&](size_t j) { g.row[j] = row; });
  g.rows = SplatI8(static_cast<int32_t>(row));
  return g;
}

// Consecutive rows address row j at base + j x stride, others through a
// pointer each.
template <bool kConsecutive, typename T>
struct RowAddress {
  RowAddress(T* base, size_t stride, const Group& g) : stride_(stride) {
    if (kConsecutive) {
      p_[0] = base + g.row[0] * stride;
    } else {
      ForLanes([&](size_t j) { p_[j] = base + g.row[j] * stride; });
    }
  }
  T* operator[](size_t j) const { return kConsecutive ? p_[0] + j * stride_ : p_[j]; }

 private:
  T* p_[kLanes];
  size_t stride_;
};

template <bool kConsecutive>
inline void StoreRowsOf(float* dst, size_t stride, const Group& g, const F8* cols, size_t count) {
  const RowAddress<kConsecutive, float> p(dst, stride, g);
  size_t c = 0;
  if (g.n == kLanes) {
    for (; c + kLanes <= count; c += kLanes) {
      F8 r[kLanes];
      ForLanes([&](size_t i) { r[i] = cols[c + i]; });
      lanes::Transpose8(r);
      ForLanes([&](size_t j) { StoreF8(p[j] + c, r[j]); });
    }
    for (; c < count; ++c) ForLanes([&](size_t j) { p[j][c] = cols[c][j]; });
    return;
  }
  for (; c < count; ++c) {
    for (size_t j = 0; j < g.n; ++j) p[j][c] = cols[c][j];
  }
}

// Column c of cols (lane j = row j) is written to dst[row_j * stride + c]
// for the group's rows, c < count.
inline void StoreRows(float* dst, size_t stride, const Group& g, const F8* cols, size_t count) {
  if (g.consecutive) {
    StoreRowsOf<true>(dst, stride, g, cols, count);
  } else {
    StoreRowsOf<false>(dst, stride, g, cols, count);
  }
}

template <bool kConsecutive>
inline void LoadRowsOf(const float* src, size_t stride, const Group& g, F8* cols, size_t count) {
  const RowAddress<kConsecutive, const float> p(src, stride, g);
  size_t c = 0;
  for (; c + kLanes <= count; c += kLanes) {
    F8 r[kLanes];
    ForLanes([&](size_t j) { r[j] = LoadF8(p[j] + c); });
    lanes::Transpose8(r);
    ForLanes([&](size_t i) { cols[c + i] = r[i]; });
  }
  for (; c < count; ++c) ForLanes([&](size_t j) { cols[c][j] = p[j][c]; });
}

// The inverse: cols[c] = the group's values src[row_j * stride + c], c < count.
inline void LoadRows(const float* src, size_t stride, const Group& g, F8* cols, size_t count) {
  if (g.consecutive) {
    LoadRowsOf<true>(src, stride, g, cols, count);
  } else {
    LoadRowsOf<false>(src, stride, g, cols, count);
  }
}

// Column c of cols to dst[c * column + row_j] (arrays laid out column by
// column), c < count.
inline void StoreColumns(float* dst, size_t column, const Group& g, const F8* cols, size_t count) {
  for (size_t c = 0; c < count; ++c) {
    float* col = dst + c * column;
    if (g.consecutive) {
      StoreF8(col + g.row[0], cols[c]);
    } else {
      for (size_t j = 0; j < g.n; ++j) col[g.row[j]] = cols[c][j];
    }
  }
}

inline D8 LoadRowsD(const double* src, size_t stride, const Group& g, size_t c) {
  if (g.consecutive && stride == 1) return lanes::LoadD8(src + g.row[0] + c);
  if (stride == 1) return lanes::GatherD8(src + c, g.rows);
  D8 v;
  ForLanes([&](size_t j) { SetLane(v, j, src[g.row[j] * stride + c]); });
  return v;
}

inline void StoreRowsD(double* dst, size_t stride, const Group& g, size_t c, D8 v) {
  for (size_t j = 0; j < g.n; ++j) dst[g.row[j] * stride + c] = Lane(v, j);
}

// expf of every lane of n vectors in place, with libm's bits (the lane form
// of vector_math.h, inline: in this file's instruction set).
inline void ExpLanes(F8* v, size_t n) {
  for (size_t i = 0; i < n; ++i) v[i] = vmath::Exp8(v[i]);
}

// The softmax of n score vectors in place (lane by lane as TrainingSoftmax).
inline void LaneSoftmax(F8* z, size_t n) {
  F8 m = z[0];
  for (size_t i = 1; i < n; ++i) m = z[i] > m ? z[i] : m;
  for (size_t i = 0; i < n; ++i) z[i] = z[i] - m;
  ExpLanes(z, n);
  F8 s = SplatF8(0.0f);
  for (size_t i = 0; i < n; ++i) s = s + z[i];
  const F8 inv = SplatF8(1.0f) / (s + SplatF8(1e-15f));
  for (size_t i = 0; i < n; ++i) z[i] = z[i] * inv;
}

// out[k] = the double sum over t of the float products w[t] x[k][t] (x by
// output, then token), tokens in order.
inline void WeightedSums(const F8* w, const F8* x, size_t nt, size_t nk, D8* out) {
  for (size_t k = 0; k < nk; ++k) {
    D8 acc = SplatD8(0.0);
    for (size_t t = 0; t < nt; ++t) acc = acc + ToD8(w[t] * x[k * nt + t]);
    out[k] = acc;
  }
}

// One output's terms of a score's gradient and curvature, d the output's
// derivative in the score: each term rounded to single precision before it
// is added.
inline void AddDerivative(F8& gs, F8& cs, D8 d, D8 residual, D8 hess) {
  gs = gs + ToF8(d * residual);
  cs = cs + ToF8((d * d) * hess);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::forward
