// The per-lane pieces of the tier-5 attention kernels, shared by the forward
// kernel (attention.cc) and its backward (attention_backward.cc) so that both
// form every score, exponential and softmax normaliser with the same code.
// Queries go one per vector lane; each lane repeats the scalar arithmetic of
// the head dot product and the softmax in the scalar order.
//
// Only those two kernel sources include this header, and CMake compiles both
// with the same flags: the vector type differs between instruction sets, so
// everything here has internal linkage and never crosses an interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "orvane/core/vector_math.h"
#include "orvane/icl/attention.h"
#include "orvane/icl/simd.h"

namespace orvane::icl {
namespace {

using simd::Fma;
using simd::Splat;
using simd::VF;
using simd::Zero;
constexpr int kW = simd::kWidth;
constexpr int kKeyBlock = kW == 16 ? 4 : 2;

// The double sums of the softmax run in native double registers, kDP lanes
// of the float vector each.
constexpr int kDP = kW >= 8 ? kW / 2 : kW;
typedef double VDP __attribute__((vector_size(kDP * 8)));
typedef float VFP __attribute__((vector_size(kDP * 4), aligned(4)));
constexpr int kPieces = kW / kDP;

// The head dot product of every lane's query (qt[e] holds element e of the
// kW queries) with one broadcast key.
inline VF LaneDot(const VF* qt, const float* k, int64_t dh) {
  if (dh < 4) {
    VF acc = Zero();
    for (int64_t e = 0; e < dh; ++e) acc = Fma(qt[e], Splat(k[e]), acc);
    return acc;
  }
  VF s0 = Zero(), s1 = Zero(), s2 = Zero(), s3 = Zero();
  const int64_t full = dh - dh % 4;
  for (int64_t e = 0; e < full; e += 4) {
    s0 = Fma(qt[e], Splat(k[e]), s0);
    s1 = Fma(qt[e + 1], Splat(k[e + 1]), s1);
    s2 = Fma(qt[e + 2], Splat(k[e + 2]), s2);
    s3 = Fma(qt[e + 3], Splat(k[e + 3]), s3);
  }
  VF acc = (s0 + s1) + (s2 + s3);
  for (int64_t e = full; e < dh; ++e) acc = Fma(qt[e], Splat(k[e]), acc);
  return acc;
}

// The same against a per-lane key (kt[e] holds element e of each lane's key).
inline VF LaneDotOwn(const VF* qt, const VF* kt, int64_t dh) {
  if (dh < 4) {
    VF acc = Zero();
    for (int64_t e = 0; e < dh; ++e) acc = Fma(qt[e], kt[e], acc);
    return acc;
  }
  VF s0 = Zero(), s1 = Zero(), s2 = Zero(), s3 = Zero();
  const int64_t full = dh - dh % 4;
  for (int64_t e = 0; e < full; e += 4) {
    s0 = Fma(qt[e], kt[e], s0);
    s1 = Fma(qt[e + 1], kt[e + 1], s1);
    s2 = Fma(qt[e + 2], kt[e + 2], s2);
    s3 = Fma(qt[e + 3], kt[e + 3], s3);
  }
  VF acc = (s0 + s1) + (s2 + s3);
  for (int64_t e = full; e < dh; ++e) acc = Fma(qt[e], kt[e], acc);
  return acc;
}

// KB keys at once, dh >= 4: the same lane sums, each query element loaded
// once for all keys of the block. DH > 0 fixes the head width at compile
// time, so the loops unroll and a narrow query stays in registers.
template <int DH, int KB>
inline void LaneDotBlock(const VF* qt, const float* const* k, int64_t dh_rt, VF* out) {
  const int64_t dh = DH > 0 ? DH : dh_rt;
  VF s[KB][4];
  for (int b = 0; b < KB; ++b) s[b][0] = s[b][1] = s[b][2] = s[b][3] = Zero();
  const int64_t full = dh - dh % 4;
#pragma GCC unroll 8
  for (int64_t e = 0; e < full; e += 4) {
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) {
      const VF qe = qt[e + l];
#pragma GCC unroll 4
      for (int b = 0; b < KB; ++b) s[b][l] = Fma(qe, Splat(k[b][e + l]), s[b][l]);
    }
  }
  for (int b = 0; b < KB; ++b) {
    VF acc = (s[b][0] + s[b][1]) + (s[b][2] + s[b][3]);
    for (int64_t e = full; e < dh; ++e) acc = Fma(qt[e], Splat(k[b][e]), acc);
    out[b] = acc;
  }
}

// sc[j] = scale * dot(q, k_j) in every lane over the shared keys (or the bare
// dot products when kScale is false: the dP of the backward pass, dO · v_j).
template <int DH, bool kScale = true>
void SharedScores(const VF* qt_mem, const float* keys, int64_t stride, int64_t count, int64_t dh_rt, VF vscale,
                  VF* sc) {
  const int64_t dh = DH > 0 ? DH : dh_rt;
  // A query of 16 elements or fewer is held in registers across the keys.
  constexpr int kHeld = DH > 0 && DH <= 16 ? DH : 1;
  VF held[kHeld];
  const VF* qt = qt_mem;
  if constexpr (DH > 0 && DH <= 16) {
    for (int e = 0; e < DH; ++e) held[e] = qt_mem[e];
    qt = held;
  }
  constexpr int KB = DH > 0 && DH <= 16 ? 2 : kKeyBlock;
  int64_t j = 0;
  if (dh >= 4) {
    const float* kb[KB];
    for (; j + KB <= count; j += KB) {
      for (int b = 0; b < KB; ++b) kb[b] = keys + (j + b) * stride;
      LaneDotBlock<DH, KB>(qt, kb, dh, sc + j);
      if constexpr (kScale) {
        for (int b = 0; b < KB; ++b) sc[j + b] = vscale * sc[j + b];
      }
    }
  }
  for (; j < count; ++j) {
    const VF dot = LaneDot(qt, keys + j * stride, dh);
    sc[j] = kScale ? vscale * dot : dot;
  }
}

// The dispatch on the head width of SharedScores.
template <bool kScale = true>
void SharedScoresAnyWidth(const VF* qt, const float* keys, int64_t stride, int64_t count, int64_t dh, VF vscale,
                          VF* sc) {
  switch (dh) {
    case 8: return SharedScores<8, kScale>(qt, keys, stride, count, dh, vscale, sc);
    case 16: return SharedScores<16, kScale>(qt, keys, stride, count, dh, vscale, sc);
    case 32: return SharedScores<32, kScale>(qt, keys, stride, count, dh, vscale, sc);
    default: return SharedScores<0, kScale>(qt, keys, stride, count, dh, vscale, sc);
  }
}

// The softmax of every lane over `slots` scores: sc[s] becomes
// expf(sc[s] - max) (libm's bits, the maximum a scan from slot 0), and the
// result is inv = (float)(1 / (sum + 1e-30)) per lane, the sum taken in double
// in slot order; the probabilities are sc[s] * inv.
inline VF LaneSoftmax(VF* sc, int64_t slots) {
  VF mx = sc[0];
  for (int64_t s = 1; s < slots; ++s) mx = simd::MaxScan(mx, sc[s]);
  for (int64_t s = 0; s < slots; ++s) sc[s] = sc[s] - mx;
  // expf with libm's bits over the whole block as one flat run (spare lanes
  // hold finite copies of a live lane's values).
  float* flat = reinterpret_cast<float*>(sc);
  vmath::ExpArray(flat, flat, slots * kW);
  VDP sum[kPieces];
  for (int h = 0; h < kPieces; ++h) sum[h] = VDP{} + 0.0;
  for (int64_t s = 0; s < slots; ++s) {
#pragma GCC unroll 2
    for (int h = 0; h < kPieces; ++h) {
      sum[h] = sum[h] + __builtin_convertvector(*reinterpret_cast<const VFP*>(flat + s * kW + h * kDP), VDP);
    }
  }
  float inv_lanes[kW];
  for (int h = 0; h < kPieces; ++h) {
    const VDP r = 1.0 / (sum[h] + 1e-30);
    for (int i = 0; i < kDP; ++i) inv_lanes[h * kDP + i] = static_cast<float>(r[i]);
  }
  return simd::Load(inv_lanes);
}

// The row of each lane for the group of n (1 to kW) queries from row g0:
// spare lanes repeat the group's last query, and nothing of theirs is stored.
inline void GroupLaneRows(int64_t g0, int64_t n, int64_t* rows) {
  for (int l = 0; l < kW; ++l) rows[l] = g0 + std::min<int64_t>(l, n - 1);
}

// Lane l of dst[e] = src[row_l * stride + e] for e < dh.
inline void GatherLanes(const float* src, int64_t stride, const int64_t* rows, int64_t dh, VF* dst) {
  for (int64_t e = 0; e < dh; ++e) {
    VF v;
    for (int l = 0; l < kW; ++l) v[l] = src[rows[l] * stride + e];
    dst[e] = v;
  }
}

constexpr int kOutChunk = kW == 16 ? 16 : 8;

// Elements [e0, e0 + C) of every lane's weighted sum: a chain from 0 over the
// rows j = 0 .. count-1 (row j at rows + j * stride) of fma(coef(j), row_j[e]),
// then, when own_t is not null, fma(coef(count), own_t[e]), own_t holding one
// row per lane (element e in own_t[e]). The C accumulators stay in registers
// while the rows stream past.
template <int C, class Coef>
void LaneChunk(const Coef& coef, const float* rows, int64_t stride, int64_t count, const VF* own_t, int64_t e0,
               VF* o) {
  VF acc[C];
  for (int c = 0; c < C; ++c) acc[c] = Zero();
  const float* v = rows + e0;
  for (int64_t j = 0; j < count; ++j, v += stride) {
    const VF pj = coef(j);
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) acc[c] = Fma(pj, Splat(v[c]), acc[c]);
  }
  if (own_t != nullptr) {
    const VF pj = coef(count);
    for (int c = 0; c < C; ++c) acc[c] = Fma(pj, own_t[e0 + c], acc[c]);
  }
  for (int c = 0; c < C; ++c) o[c] = acc[c];
}

template <class Coef, size_t... C>
void LaneChunkTail(int64_t c, const Coef& coef, const float* rows, int64_t stride, int64_t count, const VF* own_t,
                   int64_t e0, VF* o, std::index_sequence<C...>) {
  ((c == static_cast<int64_t>(C) + 1 ? LaneChunk<C + 1>(coef, rows, stride, count, own_t, e0, o) : void()), ...);
}

// The whole weighted sum, dh elements, into out_t (element e in out_t[e]).
template <class Coef>
void LaneWeightedSum(const Coef& coef, const float* rows, int64_t stride, int64_t count, const VF* own_t, int64_t dh,
                     VF* out_t) {
  for (int64_t e0 = 0; e0 < dh; e0 += kOutChunk) {
    const int64_t c = std::min<int64_t>(kOutChunk, dh - e0);
    if (c == kOutChunk) {
      LaneChunk<kOutChunk>(coef, rows, stride, count, own_t, e0, out_t + e0);
    } else {
      LaneChunkTail(c, coef, rows, stride, count, own_t, e0, out_t + e0, std::make_index_sequence<kOutChunk - 1>{});
    }
  }
}

// Lanes 0 .. n-1 of src[e] (e < dh) to dst + l * stride + e.
inline void ScatterLanes(const VF* src, int64_t dh, int64_t n, float* dst, int64_t stride) {
  for (int64_t l = 0; l < n; ++l) {
    float* d = dst + l * stride;
    for (int64_t e = 0; e < dh; ++e) d[e] = src[e][l];
  }
}

}  // namespace
}  // namespace orvane::icl
