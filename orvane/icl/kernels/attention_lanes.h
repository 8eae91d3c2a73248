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
#include <cstring>
#include <utility>

#include "orvane/core/lanes.h"
#include "orvane/core/vector_math.h"
#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/simd.h"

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
constexpr int kDP = simd::kDoubleLanes;
typedef simd::VD VDP;
typedef float VFP __attribute__((vector_size(kDP * 4), aligned(4)));
constexpr int kPieces = simd::kPieces;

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
[[gnu::always_inline]] inline void LaneDotBlock(const VF* qt, const float* const* k, int64_t dh_rt, VF* out) {
  const int64_t dh = DH > 0 ? DH : dh_rt;
  VF s[KB][4];
#pragma GCC unroll 4
  for (int b = 0; b < KB; ++b) s[b][0] = s[b][1] = s[b][2] = s[b][3] = Zero();
  const int64_t full = dh - dh % 4;
#pragma GCC unroll 8
  for (int64_t e = 0; e < full; e += 4) {
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) {
      VF qe = qt[e + l];
      // One load of the element for all KB keys: left to itself GCC folds
      // it into every fused multiply-add as a memory operand, two loads per
      // multiply-add with the key's broadcast, which the load ports cannot
      // issue at the multiply-adds' rate.
      if constexpr (KB > 1) simd::InRegister(qe);
#pragma GCC unroll 4
      for (int b = 0; b < KB; ++b) s[b][l] = Fma(qe, Splat(k[b][e + l]), s[b][l]);
    }
  }
#pragma GCC unroll 4
  for (int b = 0; b < KB; ++b) {
    VF acc = (s[b][0] + s[b][1]) + (s[b][2] + s[b][3]);
    for (int64_t e = full; e < dh; ++e) acc = Fma(qt[e], Splat(k[b][e]), acc);
    out[b] = acc;
  }
}

// How the score pass tiles: whether the query is held in registers across
// the keys, and how many keys share each load of a query element. Each key
// of the block takes four lane sums; with AVX-512's 32 registers a query of
// up to 16 elements stays in registers beside two keys' sums, wider ones come
// from L1 beside four keys'. AVX2 has 16: a query of up to 8 elements is held
// beside one key's sums, a wider one is read from L1 once per element for two
// keys (8 sums, the element and two broadcasts: 11 registers; 1.5 loads per
// fused multiply-add, within the three a cycle the core issues; three keys
// spill).
template <int DH>
struct ScoreTiling {
  static constexpr bool kHeld = kW == 16 ? DH > 0 && DH <= 16 : DH > 0 && DH <= 8;
  static constexpr int kKeys = kW == 16 ? (kHeld ? 2 : kKeyBlock) : (kHeld ? 1 : 2);
};

// The softmax of one group of lanes taken slot by slot, in slot order: Step(s)
// turns sc[s] into expf(sc[s] - mx) (libm's bits; spare lanes hold finite
// copies of a live lane's values) and adds it to the lanes' double sums;
// Inverse() is then (float)(1 / (sum + 1e-30)) per lane, and the
// probabilities are sc[s] * Inverse(). The lane form of expf runs inline and
// each vector's sums are taken as it comes out, so the chains of double adds
// (three cycles a slot) overlap the next slots' exponentials.
struct LaneSoftmaxRun {
  VF* sc = nullptr;
  VF mx;
  VDP sum[kPieces];

  void Start(VF* scores, VF max) {
    sc = scores;
    mx = max;
    for (int h = 0; h < kPieces; ++h) sum[h] = VDP{} + 0.0;
  }
  [[gnu::always_inline]] void Step(int64_t s) {
    const VF e = simd::Exp(sc[s] - mx);
    sc[s] = e;
#pragma GCC unroll 2
    for (int h = 0; h < kPieces; ++h) sum[h] = sum[h] + simd::PieceToDouble(e, h);
  }
  VF Inverse() const {
    float inv_lanes[kW];
    for (int h = 0; h < kPieces; ++h) {
      const VDP r = 1.0 / (sum[h] + 1e-30);
      for (int i = 0; i < kDP; ++i) inv_lanes[h * kDP + i] = static_cast<float>(r[i]);
    }
    return simd::Load(inv_lanes);
  }
};

// The running maximum of a scan from slot 0 (a later score wins only when
// strictly larger) kept while the scores come out: it starts at -inf, which
// every score but a NaN replaces at slot 0 as the scan's start would; a NaN
// at slot 0, which the scan keeps to the end, is put back by FinishMax.
inline VF StartMax() { return Splat(-__builtin_inff()); }
inline VF FinishMax(VF mx, VF first) { return first != first ? first : mx; }

// The lane dot products of the group's queries (qt) with the shared keys in
// key order: each(j, dot) receives key j's (the scores' pass keeps scale *
// dot and the running maximum, the backward's dP pass its centring sum).
template <int DH, class Each>
void SharedDots(const VF* qt_mem, const float* keys, int64_t stride, int64_t count, int64_t dh_rt, Each& each) {
  const int64_t dh = DH > 0 ? DH : dh_rt;
  constexpr bool kHold = ScoreTiling<DH>::kHeld;
  constexpr int kHeld = kHold ? DH : 1;
  VF held[kHeld];
  const VF* qt = qt_mem;
  if constexpr (kHold) {
#pragma GCC unroll 16
    for (int e = 0; e < DH; ++e) held[e] = qt_mem[e];
    qt = held;
  }
  constexpr int KB = ScoreTiling<DH>::kKeys;
  int64_t j = 0;
  if (dh >= 4) {
    const float* kb[KB];
    for (; j + KB <= count; j += KB) {
#pragma GCC unroll 4
      for (int b = 0; b < KB; ++b) kb[b] = keys + (j + b) * stride;
      VF dots[KB];
      LaneDotBlock<DH, KB>(qt, kb, dh, dots);
#pragma GCC unroll 4
      for (int b = 0; b < KB; ++b) each(j + b, dots[b]);
    }
  }
  for (; j < count; ++j) each(j, LaneDot(qt, keys + j * stride, dh));
}

// The dispatch on the head width of SharedDots.
template <class Each>
void SharedDotsAnyWidth(const VF* qt, const float* keys, int64_t stride, int64_t count, int64_t dh, Each& each) {
  switch (dh) {
    case 8: return SharedDots<8>(qt, keys, stride, count, dh, each);
    case 16: return SharedDots<16>(qt, keys, stride, count, dh, each);
    case 32: return SharedDots<32>(qt, keys, stride, count, dh, each);
    default: return SharedDots<0>(qt, keys, stride, count, dh, each);
  }
}

// The scores sc[j] = scale * dot(q, k_j) and their running maximum (see
// StartMax).
struct Scores {
  VF* sc;
  VF scale;
  VF mx = StartMax();
  [[gnu::always_inline]] void operator()(int64_t j, VF dot) {
    const VF v = scale * dot;
    sc[j] = v;
    mx = simd::MaxScan(mx, v);
  }
};

// The row of each lane for the group of n (1 to kW) queries from row g0:
// spare lanes repeat the group's last query, and nothing of theirs is stored.
inline void GroupLaneRows(int64_t g0, int64_t n, int64_t* rows) {
  for (int l = 0; l < kW; ++l) rows[l] = g0 + std::min<int64_t>(l, n - 1);
}

// Lane l of dst[e] = src[row_l * stride + e] for e < dh: with eight lanes,
// blocks of eight rows by eight elements transposed in registers (a vector
// built lane by lane goes through memory, eight stores that one load cannot
// take by forwarding), the last dh mod 8 elements lane by lane.
inline void GatherLanes(const float* src, int64_t stride, const int64_t* rows, int64_t dh, VF* dst) {
  int64_t e0 = 0;
  if constexpr (kW == 8) {
    for (; e0 + 8 <= dh; e0 += 8) {
      lanes::F8 r[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) r[i] = lanes::LoadF8(src + rows[i] * stride + e0);
      simd::Transpose8(r);
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) std::memcpy(dst + e0 + i, r + i, sizeof(VF));
    }
  }
  for (int64_t e = e0; e < dh; ++e) {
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
// while the rows stream past: every loop over the chunk is unrolled before
// they are given registers (one left rolled kept the array in memory, its
// chains running through store-to-load forwarding), and the chunk is a
// function of its own, so that none of the caller's values compete for them.
template <int C, class Coef>
[[gnu::noinline]] void LaneChunk(const Coef& coef, const float* rows, int64_t stride, int64_t count, const VF* own_t,
                                 int64_t e0, VF* o) {
  VF acc[C];
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) acc[c] = Zero();
  const float* v = rows + e0;
  for (int64_t j = 0; j < count; ++j, v += stride) {
    const VF pj = coef(j);
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) acc[c] = Fma(pj, Splat(v[c]), acc[c]);
  }
  if (own_t != nullptr) {
    const VF pj = coef(count);
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) acc[c] = Fma(pj, own_t[e0 + c], acc[c]);
  }
#pragma GCC unroll 16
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

// The same weighted sums with the elements across the lanes instead of the
// queries, for head widths that are a multiple of kW: query (lane) l's
// element e is
//   out_l[e] = chain from 0 over j < count of fma(coef[j][l], rows_j[e]),
//   then fma(coef[count][l], own_l[e]) when own is not null,
// with rows_j = rows + j * stride, coef[j][l] the float coef + j * kW + l
// (lane l of the slot's vector in memory) and own_l = own + lane_rows[l] *
// row_stride; it goes straight to out + (g0 + l) * row_stride for l < n. A
// tile of Q queries by C chunks of kW elements keeps Q x C accumulators in
// registers while the rows stream past: per slot C loads shared by the Q
// queries and Q broadcasts, fewer instructions per multiply-add than the
// lane form's broadcast of every element (bench/icl_kernels_bench.cc).
template <int Q, int C>
[[gnu::noinline]] void RowsTile(const float* coef, int l0, const float* rows, int64_t stride, int64_t count,
                                const float* own, const int64_t* lane_rows, int64_t row_stride, int64_t e0, int64_t g0,
                                int64_t n, float* out) {
  VF acc[Q][C];
#pragma GCC unroll 8
  for (int q = 0; q < Q; ++q) {
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[q][c] = Zero();
  }
  const float* v = rows + e0;
  const float* cf = coef + l0;
  for (int64_t j = 0; j < count; ++j, v += stride, cf += kW) {
    VF vc[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) vc[c] = simd::Load(v + c * kW);
#pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) {
      const VF cq = Splat(cf[q]);
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) acc[q][c] = Fma(cq, vc[c], acc[q][c]);
    }
  }
  if (own != nullptr) {
#pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) {
      const VF cq = Splat(cf[q]);
      const float* o = own + lane_rows[l0 + q] * row_stride + e0;
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) acc[q][c] = Fma(cq, simd::Load(o + c * kW), acc[q][c]);
    }
  }
#pragma GCC unroll 8
  for (int q = 0; q < Q; ++q) {
    if (l0 + q >= n) break;
    float* o = out + (g0 + l0 + q) * row_stride + e0;
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) simd::Store(o + c * kW, acc[q][c]);
  }
}

// RowsTile over the whole group (eight lanes, RowsForm) and head: the head's
// chunks four at a time (tiles of 3, 3 and 2 queries, 12 accumulators), then
// two (4 and 4), then one (all 8 queries).
inline void RowsWeightedSum(const float* coef, const float* rows, int64_t stride, int64_t count, const float* own,
                            const int64_t* lane_rows, int64_t row_stride, int64_t dh, int64_t g0, int64_t n,
                            float* out) {
  int64_t e0 = 0;
  for (; e0 + 4 * kW <= dh; e0 += 4 * kW) {
    RowsTile<3, 4>(coef, 0, rows, stride, count, own, lane_rows, row_stride, e0, g0, n, out);
    RowsTile<3, 4>(coef, 3, rows, stride, count, own, lane_rows, row_stride, e0, g0, n, out);
    RowsTile<2, 4>(coef, 6, rows, stride, count, own, lane_rows, row_stride, e0, g0, n, out);
  }
  for (; e0 + 2 * kW <= dh; e0 += 2 * kW) {
    RowsTile<4, 2>(coef, 0, rows, stride, count, own, lane_rows, row_stride, e0, g0, n, out);
    RowsTile<4, 2>(coef, 4, rows, stride, count, own, lane_rows, row_stride, e0, g0, n, out);
  }
  for (; e0 < dh; e0 += kW) RowsTile<8, 1>(coef, 0, rows, stride, count, own, lane_rows, row_stride, e0, g0, n, out);
}

// Whether RowsWeightedSum serves a head of dh elements.
inline bool RowsForm(int64_t dh) { return kW == 8 && dh % kW == 0; }

// dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows, c < cols:
// blocks of eight by eight through register transposes, the edges element by
// element (a plain copy strides one side across a cache line per float).
inline void TransposeCopy(const float* src, int64_t src_stride, int64_t rows, int64_t cols, float* dst,
                          int64_t dst_stride) {
  int64_t r0 = 0;
  for (; r0 + 8 <= rows; r0 += 8) {
    int64_t c0 = 0;
    for (; c0 + 8 <= cols; c0 += 8) {
      lanes::F8 v[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) v[i] = lanes::LoadF8(src + (r0 + i) * src_stride + c0);
      simd::Transpose8(v);
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) lanes::StoreF8(dst + (c0 + i) * dst_stride + r0, v[i]);
    }
    for (int64_t r = r0; r < r0 + 8; ++r) {
      for (int64_t c = c0; c < cols; ++c) dst[c * dst_stride + r] = src[r * src_stride + c];
    }
  }
  for (int64_t r = r0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) dst[c * dst_stride + r] = src[r * src_stride + c];
  }
}

// The fewest shared keys for which a call packs them (PackRows) and, in the
// backward, keeps their gradients transposed: feature attention's ten keys a
// call cost more to copy than they save.
constexpr int64_t kPackedKeys = 64;

// Rows j < count of dh floats, row j at src + j * stride, copied to dst + j *
// dh. The kernels read shared keys and values this way once per call: a head
// is a slice of a wider row (16 of a cell's 640 floats in sample attention),
// and the strided rows cost an L1 TLB miss and a cache line each per visit
// (bench/icl_kernels_bench.cc, BM_AttendShared).
// Rows of a head's width are a few vectors: copied inline, a library call
// per row cost as much as the copy.
inline void CopyHeadRow(const float* src, int64_t dh, float* dst) {
  int64_t e = 0;
  for (; e + 8 <= dh; e += 8) lanes::StoreF8(dst + e, lanes::LoadF8(src + e));
  for (; e < dh; ++e) dst[e] = src[e];
}
inline void PackRows(const float* src, int64_t stride, int64_t count, int64_t dh, float* dst) {
  for (int64_t j = 0; j < count; ++j) CopyHeadRow(src + j * stride, dh, dst + j * dh);
}

// The reverse of PackRows.
inline void UnpackRows(const float* src, int64_t count, int64_t dh, float* dst, int64_t stride) {
  for (int64_t j = 0; j < count; ++j) CopyHeadRow(src + j * dh, dh, dst + j * stride);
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
