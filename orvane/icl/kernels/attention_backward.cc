// AttendSharedBackward: the attention rule's gradient with queries one per
// vector lane, as the forward kernel has them, so that scores, exponentials
// and probabilities come from the same lane code (attention_lanes.h) and
// every per-query chain (dP, the double centring sum, dq) is one lane
// repeating the scalar order.
//
// With kPackedKeys or more shared keys a call first packs its head's keys and
// values into contiguous rows (PackRows), and the gradients they continue
// too, with eight lanes transposed (element e of every key's dk in one row,
// TransposeCopy); the gradients go back to their strided rows at the end.
// Work per group of kWidth queries, slots = keys + own key:
//   pass 1  scores and exponentials, as the forward pass;
//   pass 2  dP_j = dO · v_j with the same lane dot products, p_j = e_j * inv
//           and the double sum of dP_j p_j per lane as they come out;
//   pass 3  scale * dS_j stored;
//   pass 4  dq: as the forward's output (RowsWeightedSum with eight lanes
//           and a head of a multiple of eight), else chunks in registers
//           while the keys stream past;
//   pass 5  each shared key's dk and dv: the chain over the group's queries
//           in lane order. With eight lanes and the gradients transposed,
//           the group's coefficients are transposed too (eight keys' p_j of
//           one query side by side) and a query's element, broadcast once,
//           advances twelve vectors of eight keys' chains (AddKeyGradsT);
//           otherwise eight keys at a time, one chunk of each.
// The per-slot vectors p and scale * dS take 2 x slots x kWidth floats (48 KB
// at 768 keys and 8 lanes), reread by passes 3 to 5.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/attention_lanes.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {

namespace {

constexpr int kKeyGradBlock = 8;

// dst_j[e] = chain over l < n of fma(coef[j][l], src_l[e], dst_j[e]) for the
// keys j < count (dst_j = dst + j * stride, src_l = src + l * row_stride).
// A block of eight keys keeps eight accumulators (one chunk of kW elements
// of each key) and takes each row's chunk once for all of them. With
// AVX-512 (32 registers) a full group's sixteen row chunks stay in registers
// across the keys as well (N = kWidth); with AVX2 they are read per block.
template <int N>
void KeyGrads(const VF* coef, const float* src, int64_t row_stride, int64_t n_rt, int64_t dh, float* dst,
              int64_t stride, int64_t count) {
  const int64_t n = N > 0 ? N : n_rt;
  const float* cf = reinterpret_cast<const float*>(coef);
  const int64_t vec = dh - dh % kW;
  constexpr bool kHold = N > 0 && kW == 16;
  for (int64_t e0 = 0; e0 < vec; e0 += kW) {
    constexpr int kHeld = kHold ? N : 1;
    VF held[kHeld];
    if constexpr (kHold) {
#pragma GCC unroll 8
      for (int l = 0; l < N; ++l) held[l] = simd::Load(src + l * row_stride + e0);
    }
    auto row = [&](int64_t l) {
      if constexpr (kHold) {
        return held[l];
      } else {
        VF r = simd::Load(src + l * row_stride + e0);
        simd::InRegister(r);
        return r;
      }
    };
    int64_t j = 0;
    for (; j + kKeyGradBlock <= count; j += kKeyGradBlock) {
      VF acc[kKeyGradBlock];
#pragma GCC unroll 8
      for (int b = 0; b < kKeyGradBlock; ++b) acc[b] = simd::Load(dst + (j + b) * stride + e0);
#pragma GCC unroll 8
      for (int64_t l = 0; l < n; ++l) {
        const VF r = row(l);
#pragma GCC unroll 8
        for (int b = 0; b < kKeyGradBlock; ++b) acc[b] = Fma(Splat(cf[(j + b) * kW + l]), r, acc[b]);
      }
#pragma GCC unroll 8
      for (int b = 0; b < kKeyGradBlock; ++b) simd::Store(dst + (j + b) * stride + e0, acc[b]);
    }
    for (; j < count; ++j) {
      VF acc = simd::Load(dst + j * stride + e0);
      for (int64_t l = 0; l < n; ++l) acc = Fma(Splat(cf[j * kW + l]), simd::Load(src + l * row_stride + e0), acc);
      simd::Store(dst + j * stride + e0, acc);
    }
  }
  for (int64_t j = 0; j < count; ++j) {
    for (int64_t e = vec; e < dh; ++e) {
      float acc = dst[j * stride + e];
      for (int64_t l = 0; l < n; ++l) acc = std::fma(cf[j * kW + l], src[l * row_stride + e], acc);
      dst[j * stride + e] = acc;
    }
  }
}

[[gnu::noinline]] void AddKeyGrads(const VF* coef, const float* src, int64_t row_stride, int64_t n, int64_t dh,
                                   float* dst, int64_t stride, int64_t count) {
  if (n == kW) {
    KeyGrads<kW>(coef, src, row_stride, n, dh, dst, stride, count);
  } else {
    KeyGrads<0>(coef, src, row_stride, n, dh, dst, stride, count);
  }
}

// With eight lanes (AVX2) the shared keys' gradients are kept transposed
// for the call: element e of key j at dst_t[e * count + j], so that a vector
// holds one element of eight consecutive keys. Key j's chain then takes, per
// query l, the broadcast q_l[e] (shared by every key of a block) times lane
// l's coefficients of eight keys, read straight from memory by the
// multiply-add: one instruction per multiply-add besides a broadcast for
// twelve of them, against one broadcast per multiply-add in KeyGrads, and
// twelve independent chains. The coefficients are transposed for it once per
// group (coef_t[l * count + j]).
void TransposeCoefficients(const VF* coef, int64_t count, float* coef_t) {
  int64_t j = 0;
  if constexpr (kW == 8) {
    for (; j + 8 <= count; j += 8) {
      lanes::F8 r[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) r[i] = lanes::LoadF8(reinterpret_cast<const float*>(coef + j + i));
      simd::Transpose8(r);
#pragma GCC unroll 8
      for (int l = 0; l < 8; ++l) lanes::StoreF8(coef_t + l * count + j, r[l]);
    }
  }
  for (; j < count; ++j) {
    for (int l = 0; l < kW; ++l) coef_t[l * count + j] = coef[j][l];
  }
}

// V vectors of eight keys from key j, element e: the chains over lanes l < n.
template <int V>
[[gnu::always_inline]] inline void KeyGradBlockT(const float* coef_t, const float* src, int64_t row_stride, int64_t n,
                                                 int64_t e, float* dst_t, int64_t count, int64_t j) {
  VF acc[V];
  float* d = dst_t + e * count + j;
#pragma GCC unroll 12
  for (int v = 0; v < V; ++v) acc[v] = simd::Load(d + v * kW);
  for (int64_t l = 0; l < n; ++l) {
    const VF x = Splat(src[l * row_stride + e]);
    const float* c = coef_t + l * count + j;
#pragma GCC unroll 12
    for (int v = 0; v < V; ++v) acc[v] = Fma(x, simd::Load(c + v * kW), acc[v]);
  }
#pragma GCC unroll 12
  for (int v = 0; v < V; ++v) simd::Store(d + v * kW, acc[v]);
}

[[gnu::noinline]] void AddKeyGradsT(const float* coef_t, const float* src, int64_t row_stride, int64_t n, int64_t dh,
                                    float* dst_t, int64_t count) {
  constexpr int kBlock = 12;
  for (int64_t e = 0; e < dh; ++e) {
    int64_t j = 0;
    for (; j + kBlock * kW <= count; j += kBlock * kW) KeyGradBlockT<kBlock>(coef_t, src, row_stride, n, e, dst_t, count, j);
    for (; j + kW <= count; j += kW) KeyGradBlockT<1>(coef_t, src, row_stride, n, e, dst_t, count, j);
    for (; j < count; ++j) {
      float acc = dst_t[e * count + j];
      for (int64_t l = 0; l < n; ++l) acc = std::fma(coef_t[l * count + j], src[l * row_stride + e], acc);
      dst_t[e * count + j] = acc;
    }
  }
}

// Rows j < count of dh floats (row j at src + j * stride) transposed into
// dst_t (element e of row j at dst_t[e * count + j]), and back.
void PackTransposed(const float* src, int64_t stride, int64_t count, int64_t dh, float* dst_t) {
  TransposeCopy(src, stride, count, dh, dst_t, count);
}
void UnpackTransposed(const float* src_t, int64_t count, int64_t dh, float* dst, int64_t stride) {
  TransposeCopy(src_t, count, dh, count, dst, stride);
}

// The lane vectors of a group and the packed shared rows, carved from the
// caller's scratch on a vector boundary.
struct GroupBuffers {
  GroupBuffers(std::vector<float>& scratch, int64_t slots, int64_t dh, int64_t packed_floats) {
    const int64_t vectors = 2 * slots + 6 * dh + (packed_floats + kW - 1) / kW + 1;
    scratch.resize(static_cast<size_t>((vectors + 1) * kW));
    auto base = reinterpret_cast<uintptr_t>(scratch.data());
    base = (base + sizeof(VF) - 1) / sizeof(VF) * sizeof(VF);
    VF* v = reinterpret_cast<VF*>(base);
    p = v;
    ds = p + slots;
    qt = ds + slots;
    dot = qt + dh;
    kt = dot + dh;
    vt = kt + dh;
    out = vt + dh;
    out2 = out + dh;
    packed = reinterpret_cast<float*>(out2 + dh);
  }
  VF* p;    // probabilities, then nothing else
  VF* ds;   // dP, then scale * dS
  VF* qt;   // the group's queries, transposed (element e of every lane)
  VF* dot;  // their output gradients
  VF* kt;   // own keys and values
  VF* vt;
  VF* out;  // gradients on their way out
  VF* out2;
  float* packed;  // the shared keys, values and their gradients, packed
};

// Pass 1: the forward pass's scores and exponentials; returns the lanes'
// inverse sums.
VF Exponentials(const GroupBuffers& b, const SharedKeys& keys, bool own, int64_t slots, int64_t dh, VF vscale) {
  const int64_t nk = keys.count;
  Scores scores{b.p, vscale};
  SharedDotsAnyWidth(b.qt, keys.k, keys.stride, nk, dh, scores);
  if (own) scores(nk, LaneDotOwn(b.qt, b.kt, dh));
  LaneSoftmaxRun run;
  run.Start(b.p, FinishMax(scores.mx, b.p[0]));
  for (int64_t s = 0; s < slots; ++s) run.Step(s);
  return run.Inverse();
}

// Pass 2 per slot: dP_j = dO · v_j (the score pass's lane dot products) into
// ds, p_j = e_j * inv into p, and the centring sum of dP_j p_j in double
// (the products of two floats are exact), in slot order.
struct ProbabilityGrads {
  VF* dp;
  VF* p;
  VF inv;
  VDP sum[kPieces];
  [[gnu::always_inline]] void operator()(int64_t j, VF dot) {
    dp[j] = dot;
    const VF pj = p[j] * inv;
    p[j] = pj;
#pragma GCC unroll 2
    for (int h = 0; h < kPieces; ++h) sum[h] = sum[h] + simd::PieceToDouble(dot, h) * simd::PieceToDouble(pj, h);
  }
};

// Passes 2 and 3: the probabilities and dP, then c = (float) sum and
// ds_j = scale * p_j * (dP_j - c).
void ScoreGrads(const GroupBuffers& b, const SharedKeys& keys, bool own, int64_t slots, int64_t dh, VF vscale,
                VF inv) {
  const int64_t nk = keys.count;
  ProbabilityGrads g{b.ds, b.p, inv, {}};
  for (int h = 0; h < kPieces; ++h) g.sum[h] = VDP{} + 0.0;
  SharedDotsAnyWidth(b.dot, keys.v, keys.stride, nk, dh, g);
  if (own) g(nk, LaneDotOwn(b.dot, b.vt, dh));
  float c_lanes[kW];
  for (int h = 0; h < kPieces; ++h) {
    for (int i = 0; i < kDP; ++i) c_lanes[h * kDP + i] = static_cast<float>(g.sum[h][i]);
  }
  const VF c = simd::Load(c_lanes);
  for (int64_t s = 0; s < slots; ++s) b.ds[s] = vscale * (b.p[s] * (b.ds[s] - c));
}

// Pass 4: dq, a chain over the slots per lane, and the own key's and
// value's gradients; stored for the group's n real queries from row g0.
void QueryGrads(const GroupBuffers& b, const AttentionRowsBackward& rows, const SharedKeys& keys, bool own,
                int64_t dh, const int64_t* lane_rows, int64_t g0, int64_t n) {
  const int64_t nk = keys.count, rs = rows.row_stride;
  const VF* ds = b.ds;
  if (RowsForm(dh)) {
    RowsWeightedSum(reinterpret_cast<const float*>(ds), keys.k, keys.stride, nk, own ? rows.own_k : nullptr, lane_rows,
                    rs, dh, g0, n, rows.d_q);
  } else {
    const auto ds_coef = [ds](int64_t s) { return ds[s]; };
    LaneWeightedSum(ds_coef, keys.k, keys.stride, nk, own ? b.kt : nullptr, dh, b.out);
    ScatterLanes(b.out, dh, n, rows.d_q + g0 * rs, rs);
  }
  if (own) {
    for (int64_t e = 0; e < dh; ++e) {
      b.out[e] = Fma(ds[nk], b.qt[e], Zero());
      b.out2[e] = Fma(b.p[nk], b.dot[e], Zero());
    }
    ScatterLanes(b.out, dh, n, rows.d_own_k + g0 * rs, rs);
    ScatterLanes(b.out2, dh, n, rows.d_own_v + g0 * rs, rs);
  }
}

}  // namespace

void AttendSharedBackward(const AttentionRowsBackward& rows, int64_t nq, bool own, const SharedKeys& keys,
                          const SharedKeyGrads& dkeys, int64_t dh, float scale, std::vector<float>& scratch) {
  if (nq <= 0 || dh <= 0) return;
  const int64_t nk = keys.count, rs = rows.row_stride;
  const int64_t slots = nk + (own ? 1 : 0);
  if (slots == 0) {
    for (int64_t i = 0; i < nq; ++i) std::fill(rows.d_q + i * rs, rows.d_q + i * rs + dh, 0.0f);
    return;
  }
  // The head's shared rows, contiguous: keys and values (when strided), and
  // the gradients whose chains this call continues, transposed with eight
  // lanes (AddKeyGradsT), else packed when strided; with eight lanes also the
  // group's coefficients transposed.
  // Below a few dozen keys (feature attention: a row's F cells) the copies
  // cost more than they save.
  const bool transposed = kW == 8 && nk >= kPackedKeys;
  const bool pack = keys.stride != dh && nk >= kPackedKeys;
  const int64_t packed_floats = (pack ? 2 * nk * dh : 0) + (transposed || pack ? 2 * nk * dh : 0) +
                                (transposed ? 2 * kW * nk : 0);
  GroupBuffers b(scratch, slots, dh, packed_floats);
  SharedKeys packed = keys;
  SharedKeyGrads dpacked = dkeys;
  float* at = b.packed;
  if (pack) {
    PackRows(keys.k, keys.stride, nk, dh, at);
    PackRows(keys.v, keys.stride, nk, dh, at + nk * dh);
    packed = SharedKeys{at, at + nk * dh, dh, nk};
    at += 2 * nk * dh;
  }
  if (transposed) {
    PackTransposed(dkeys.dk, keys.stride, nk, dh, at);
    PackTransposed(dkeys.dv, keys.stride, nk, dh, at + nk * dh);
    dpacked = SharedKeyGrads{at, at + nk * dh};
    at += 2 * nk * dh;
  } else if (pack) {
    PackRows(dkeys.dk, keys.stride, nk, dh, at);
    PackRows(dkeys.dv, keys.stride, nk, dh, at + nk * dh);
    dpacked = SharedKeyGrads{at, at + nk * dh};
    at += 2 * nk * dh;
  }
  float* ds_t = at;
  float* p_t = ds_t + kW * nk;
  const VF vscale = Splat(scale);
  int64_t lane_rows[kW];
  for (int64_t g0 = 0; g0 < nq; g0 += kW) {
    const int64_t n = std::min<int64_t>(kW, nq - g0);
    GroupLaneRows(g0, n, lane_rows);
    GatherLanes(rows.q, rs, lane_rows, dh, b.qt);
    GatherLanes(rows.d_out, rs, lane_rows, dh, b.dot);
    if (own) {
      GatherLanes(rows.own_k, rs, lane_rows, dh, b.kt);
      GatherLanes(rows.own_v, rs, lane_rows, dh, b.vt);
    }

    const VF inv = Exponentials(b, packed, own, slots, dh, vscale);
    ScoreGrads(b, packed, own, slots, dh, vscale, inv);
    QueryGrads(b, rows, packed, own, dh, lane_rows, g0, n);
    // Pass 5: the shared keys' dk and dv, continuing their chains.
    if (transposed) {
      TransposeCoefficients(b.ds, nk, ds_t);
      TransposeCoefficients(b.p, nk, p_t);
      AddKeyGradsT(ds_t, rows.q + g0 * rs, rs, n, dh, dpacked.dk, nk);
      AddKeyGradsT(p_t, rows.d_out + g0 * rs, rs, n, dh, dpacked.dv, nk);
    } else {
      AddKeyGrads(b.ds, rows.q + g0 * rs, rs, n, dh, dpacked.dk, packed.stride, nk);
      AddKeyGrads(b.p, rows.d_out + g0 * rs, rs, n, dh, dpacked.dv, packed.stride, nk);
    }
  }
  if (transposed) {
    UnpackTransposed(dpacked.dk, nk, dh, dkeys.dk, keys.stride);
    UnpackTransposed(dpacked.dv, nk, dh, dkeys.dv, keys.stride);
  } else if (pack) {
    UnpackRows(dpacked.dk, nk, dh, dkeys.dk, keys.stride);
    UnpackRows(dpacked.dv, nk, dh, dkeys.dv, keys.stride);
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
