// Attention kernels. AttendShared carries almost all of the network's
// attention work (sample attention over a feature column, in-context attention
// over the rows): queries go through kWidth at a time, one per vector lane,
// and every per-query value (score, maximum, exponential, double sum,
// probability, output element) is a vector whose lane repeats AttendOne's
// scalar arithmetic in AttendOne's order. The keys are shared by the lanes, so
// each key element is broadcast and read once per group of queries; a call
// with kPackedKeys or more shared keys first packs its head's keys and values
// into contiguous rows (PackRows), which every group then streams.
//
// Work per group, slots = keys + own key:
//   pass 1  scores: per key dh fused multiply-adds into the four lane sums,
//           a few keys at a time so each query vector is loaded once
//           (ScoreTiling), and the running maximum;
//   pass 2  expf (the lane form inline, libm's bits) and the double sums in
//           slot order, one slot at a time;
//   pass 3  the output. With eight lanes and a head of a multiple of eight
//           elements (AVX2: 16 and 32 in the network) the elements go across
//           the lanes instead (RowsWeightedSum): a tile of queries by chunks
//           of eight elements in registers, each slot's value chunks loaded
//           once for the tile's queries and each query's probability
//           broadcast; otherwise chunks of kOutChunk elements of the lanes'
//           outputs held in registers while the keys stream past. Either
//           way each probability is e_j * inv, formed where it is used.
// The score vectors of one group take slots x kWidth floats (24 KB for 768
// keys with 8 lanes, 48 KB with 16), reread by the three passes. On AVX2 the
// exponentials take about half of the kernel's time, two gathers of four
// doubles for each eight of them (bench/icl_kernels_bench.cc,
// BM_AttendShared; bench/README.md).
#include "orvane/icl/kernels/attention.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "orvane/core/lanes.h"
#include "orvane/core/vector_math.h"
#include "orvane/icl/kernels/attention_lanes.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {

namespace {

constexpr int64_t kNarrow = 4;

// HeadDot of a with KB rows b[0..KB) (L >= 4), each with its four lane sums
// in one 4-wide vector; the KB chains side by side cover the multiply-add's
// latency.
template <int KB>
[[gnu::always_inline]] inline void FourLaneDots(const float* a, const float* const* b, int64_t L, float* out) {
  lanes::F4 s[KB];
#pragma GCC unroll 4
  for (int k = 0; k < KB; ++k) s[k] = lanes::SplatF4(0.0f);
  const int64_t full = L - L % 4;
  for (int64_t i = 0; i < full; i += 4) {
    const lanes::F4 x = lanes::LoadF4(a + i);
#pragma GCC unroll 4
    for (int k = 0; k < KB; ++k) s[k] = lanes::Fma(x, lanes::LoadF4(b[k] + i), s[k]);
  }
#pragma GCC unroll 4
  for (int k = 0; k < KB; ++k) {
    float acc = (s[k][0] + s[k][1]) + (s[k][2] + s[k][3]);
    for (int64_t i = full; i < L; ++i) acc = std::fma(a[i], b[k][i], acc);
    out[k] = acc;
  }
}

// HeadDot with its four lane sums in one 4-wide vector.
inline float FourLaneDot(const float* a, const float* b, int64_t L) {
  if (L < 4) return HeadDot(a, b, L);
  float acc;
  FourLaneDots<1>(a, &b, L, &acc);
  return acc;
}

// out[e] for e in [e0, e0 + C kW): the chain over the slots of fma(probs[j],
// values_j[e]) (the own slot last), C chunks of kW elements side by side.
template <int C>
[[gnu::always_inline]] inline void OutputChunks(const float* probs, const float* values, int64_t stride, int64_t nk,
                                                const float* own_v, int64_t e0, float* out) {
  VF acc[C];
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) acc[c] = Zero();
  for (int64_t j = 0; j < nk; ++j) {
    const VF p = Splat(probs[j]);
    const float* v = values + j * stride + e0;
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[c] = Fma(p, simd::Load(v + c * kW), acc[c]);
  }
  if (own_v != nullptr) {
    const VF p = Splat(probs[nk]);
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[c] = Fma(p, simd::Load(own_v + e0 + c * kW), acc[c]);
  }
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) simd::Store(out + e0 + c * kW, acc[c]);
}

// Row l < n of the group's probabilities (slots each, from probs) is lane l
// of sc[s] * inv: the values pass 3 uses.
void StoreProbabilities(const VF* sc, VF inv, int64_t slots, int64_t n, float* probs) {
  for (int64_t s = 0; s < slots; ++s) {
    const VF p = sc[s] * inv;
    for (int64_t l = 0; l < n; ++l) probs[l * slots + s] = p[l];
  }
}

}  // namespace

void Softmax(const float* s, int64_t n, float* p) {
  float mx = s[0];
  for (int64_t i = 1; i < n; ++i) {
    if (s[i] > mx) mx = s[i];
  }
  // expf(s_i - mx) eight at a time with the lane form inline (the scores of
  // feature attention and the pooling are ten or so: a call to the array
  // form cost more than they do), the tail padded with slot 0's.
  const lanes::F8 vmx = vmath::SplatF8(mx);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) lanes::StoreF8(p + i, vmath::Exp8(lanes::LoadF8(s + i) - vmx));
  if (i < n) {
    float tail[8];
    for (int64_t j = 0; j < 8; ++j) tail[j] = i + j < n ? s[i + j] : s[0];
    lanes::StoreF8(tail, vmath::Exp8(lanes::LoadF8(tail) - vmx));
    std::copy(tail, tail + (n - i), p + i);
  }
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(p[i]);
  const float inv = static_cast<float>(1.0 / (sum + 1e-30));
  for (int64_t i = 0; i < n; ++i) p[i] *= inv;
}

void AttendOne(const float* q, const float* keys, const float* values, int64_t stride, int64_t nk, const float* own_k,
               const float* own_v, int64_t dh, float scale, float* out, float* probs) {
  const int64_t slots = nk + (own_k != nullptr ? 1 : 0);
  for (int64_t e = 0; e < dh; ++e) out[e] = 0.0f;
  if (slots == 0) return;
  int64_t j = 0;
  if (dh >= 4) {
    // Four keys at a time (cached-context prediction of one row: thousands).
    for (; j + 4 <= nk; j += 4) {
      const float* k4[4] = {keys + j * stride, keys + (j + 1) * stride, keys + (j + 2) * stride,
                            keys + (j + 3) * stride};
      float dots[4];
      FourLaneDots<4>(q, k4, dh, dots);
      for (int b = 0; b < 4; ++b) probs[j + b] = scale * dots[b];
    }
  }
  for (; j < nk; ++j) probs[j] = scale * FourLaneDot(q, keys + j * stride, dh);
  if (own_k != nullptr) probs[nk] = scale * FourLaneDot(q, own_k, dh);
  Softmax(probs, slots, probs);
  // The output kWidth elements at a time, up to four chunks in registers
  // over the slots (each slot's probability broadcast once for them); the
  // ragged end element by element.
  const int64_t vec = dh - dh % kW;
  const float* ov = own_k != nullptr ? own_v : nullptr;
  int64_t e0 = 0;
  for (; e0 + 4 * kW <= vec; e0 += 4 * kW) OutputChunks<4>(probs, values, stride, nk, ov, e0, out);
  switch ((vec - e0) / kW) {
    case 3: OutputChunks<3>(probs, values, stride, nk, ov, e0, out); break;
    case 2: OutputChunks<2>(probs, values, stride, nk, ov, e0, out); break;
    case 1: OutputChunks<1>(probs, values, stride, nk, ov, e0, out); break;
    default: break;
  }
  for (int64_t e = vec; e < dh; ++e) {
    float acc = 0.0f;
    for (int64_t j = 0; j < nk; ++j) acc = std::fma(probs[j], values[j * stride + e], acc);
    if (own_k != nullptr) acc = std::fma(probs[nk], own_v[e], acc);
    out[e] = acc;
  }
}

void AttendShared(const float* q, const float* own_k, const float* own_v, float* out, int64_t row_stride, int64_t nq,
                  bool own, const SharedKeys& keys, int64_t dh, float scale, float* probs) {
  if (nq <= 0 || dh <= 0) return;
  const int64_t nk = keys.count;
  const int64_t slots = nk + (own ? 1 : 0);
  if (slots == 0) {
    for (int64_t i = 0; i < nq; ++i) std::fill(out + i * row_stride, out + i * row_stride + dh, 0.0f);
    return;
  }
  if (nq < kNarrow) {
    // Too few queries to fill the lanes: one query at a time, each vectorised
    // over its own elements (the scores in the calling thread's scratch,
    // grown as needed and kept, when the caller keeps no probabilities).
    thread_local std::vector<float> scratch;
    if (probs == nullptr && scratch.size() < static_cast<size_t>(slots)) scratch.resize(static_cast<size_t>(slots));
    for (int64_t i = 0; i < nq; ++i) {
      const int64_t at = i * row_stride;
      AttendOne(q + at, keys.k, keys.v, keys.stride, nk, own ? own_k + at : nullptr, own ? own_v + at : nullptr, dh,
                scale, out + at, probs != nullptr ? probs + i * slots : scratch.data());
    }
    return;
  }
  // The calling thread's scratch, grown as needed and kept: the group's
  // scores, its transposed query, own key, own value and output, then the
  // shared keys and values packed (when their rows are strided).
  const bool pack = keys.stride != dh && nk >= kPackedKeys;
  const int64_t packed = pack ? (2 * nk * dh + kW - 1) / kW : 0;
  const size_t need = static_cast<size_t>(slots + 4 * dh + packed);
  thread_local std::vector<VF> buf;
  if (buf.size() < need) buf.resize(need);
  VF* sc = buf.data();
  VF* qt = sc + slots;
  VF* kt = qt + dh;
  VF* vt = kt + dh;
  VF* ot = vt + dh;
  const float* kp = keys.k;
  const float* vp = keys.v;
  int64_t kstride = keys.stride;
  if (pack) {
    float* kd = reinterpret_cast<float*>(ot + dh);
    float* vd = kd + nk * dh;
    PackRows(keys.k, keys.stride, nk, dh, kd);
    PackRows(keys.v, keys.stride, nk, dh, vd);
    kp = kd;
    vp = vd;
    kstride = dh;
  }
  const VF vscale = Splat(scale);
  int64_t rows[kW];
  for (int64_t g0 = 0; g0 < nq; g0 += kW) {
    const int64_t n = std::min<int64_t>(kW, nq - g0);
    GroupLaneRows(g0, n, rows);
    GatherLanes(q, row_stride, rows, dh, qt);
    if (own) {
      GatherLanes(own_k, row_stride, rows, dh, kt);
      if (!RowsForm(dh)) GatherLanes(own_v, row_stride, rows, dh, vt);
    }

    // Pass 1: scores and their running maximum.
    Scores scores{sc, vscale};
    SharedDotsAnyWidth(qt, kp, kstride, nk, dh, scores);
    if (own) scores(nk, LaneDotOwn(qt, kt, dh));

    // Pass 2: exponentials and their double sums in slot order.
    LaneSoftmaxRun run;
    run.Start(sc, FinishMax(scores.mx, sc[0]));
    for (int64_t s = 0; s < slots; ++s) run.Step(s);
    const VF inv = run.Inverse();

    // Pass 3: the outputs (and the probabilities when asked for).
    if (probs != nullptr) StoreProbabilities(sc, inv, slots, n, probs + g0 * slots);
    if (RowsForm(dh)) {
      for (int64_t s = 0; s < slots; ++s) sc[s] = sc[s] * inv;
      RowsWeightedSum(reinterpret_cast<const float*>(sc), vp, kstride, nk, own ? own_v : nullptr, rows, row_stride,
                      dh, g0, n, out);
    } else {
      const auto coef = [sc, inv](int64_t s) { return sc[s] * inv; };
      LaneWeightedSum(coef, vp, kstride, nk, own ? vt : nullptr, dh, ot);
      ScatterLanes(ot, dh, n, out + g0 * row_stride, row_stride);
    }
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
