// The lane helpers of the training forward pass (forward_pass.h): groups of
// rows, moving a group's values between lanes and the row-major work arrays
// (eight at a time through an 8 x 8 transpose), the softmax of a lane vector
// set and the small sums that several parts of the pass share. Internal to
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

using lanes8::Fma;
using lanes8::Gather;
using lanes8::I8;
using lanes8::Lane;
using lanes8::LoadF8;
using lanes8::LoadI8;
using lanes8::SetLane;
using lanes8::SplatD8;
using lanes8::SplatF8;
using lanes8::SplatI8;
using lanes8::StoreF8;
using lanes8::ToD8;
using lanes8::ToF8;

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
      lanes8::Transpose8(r);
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
    lanes8::Transpose8(r);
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
  if (g.consecutive && stride == 1) return lanes8::LoadD8(src + g.row[0] + c);
  if (stride == 1) return lanes8::GatherD8(src + c, g.rows);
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
