// Attention kernels. AttendShared carries almost all of the network's
// attention work (sample attention over a feature column, in-context attention
// over the rows): queries go through kWidth at a time, one per vector lane,
// and every per-query value (score, maximum, exponential, double sum,
// probability, output element) is a vector whose lane repeats AttendOne's
// scalar arithmetic in AttendOne's order. The keys are shared by the lanes, so
// each key element is broadcast and read once per group of queries.
//
// Work per group, slots = keys + own key:
//   pass 1  scores: per key dh fused multiply-adds into the four lane sums,
//           a few keys at a time so each query vector is loaded once (held in
//           registers when dh is 8 or 16);
//   pass 2  expf (vmath::ExpArray, libm's bits), then the double sums in
//           slot order;
//   pass 3  the output in chunks of kOutChunk elements held in registers
//           while the keys stream past, each probability e_j * inv formed
//           where it is used.
// The score vectors of one group take slots x kWidth floats (48 KB for 768
// keys with 16 lanes, about L1), reread by the three passes
// (bench/icl_kernels_bench.cc, BM_AttendShared).
#include "orvane/icl/attention.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "orvane/core/vector_math.h"
#include "orvane/icl/simd.h"

namespace orvane::icl {

namespace {

using simd::Fma;
using simd::Splat;
using simd::VF;
using simd::Zero;
constexpr int kW = simd::kWidth;
constexpr int kKeyBlock = kW == 16 ? 4 : 2;
constexpr int kOutChunk = kW == 16 ? 16 : 8;
constexpr int64_t kNarrow = 4;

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

// Pass 1 over the shared keys: sc[j] = scale * dot(q, k_j) in every lane.
template <int DH>
void SharedScores(const VF* qt_mem, const SharedKeys& keys, int64_t dh_rt, VF vscale, VF* sc) {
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
    for (; j + KB <= keys.count; j += KB) {
      for (int b = 0; b < KB; ++b) kb[b] = keys.k + (j + b) * keys.stride;
      LaneDotBlock<DH, KB>(qt, kb, dh, sc + j);
      for (int b = 0; b < KB; ++b) sc[j + b] = vscale * sc[j + b];
    }
  }
  for (; j < keys.count; ++j) sc[j] = vscale * LaneDot(qt, keys.k + j * keys.stride, dh);
}

// Output elements [e0, e0 + C) of every lane: a chain over the slots in
// order, each probability formed as e_j * inv where it is used.
template <int C>
void OutputChunk(const VF* e, VF inv, const SharedKeys& keys, const VF* vt, int64_t e0, VF* o) {
  VF acc[C];
  for (int c = 0; c < C; ++c) acc[c] = Zero();
  const float* v = keys.v + e0;
  for (int64_t j = 0; j < keys.count; ++j, v += keys.stride) {
    const VF pj = e[j] * inv;
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) acc[c] = Fma(pj, Splat(v[c]), acc[c]);
  }
  if (vt != nullptr) {
    const VF pj = e[keys.count] * inv;
    for (int c = 0; c < C; ++c) acc[c] = Fma(pj, vt[e0 + c], acc[c]);
  }
  for (int c = 0; c < C; ++c) o[c] = acc[c];
}

template <size_t... C>
void OutputTailImpl(int64_t c, const VF* e, VF inv, const SharedKeys& keys, const VF* vt, int64_t e0, VF* o,
                    std::index_sequence<C...>) {
  ((c == static_cast<int64_t>(C) + 1 ? OutputChunk<C + 1>(e, inv, keys, vt, e0, o) : void()), ...);
}

// A last chunk of c < kOutChunk elements.
void OutputTail(int64_t c, const VF* e, VF inv, const SharedKeys& keys, const VF* vt, int64_t e0, VF* o) {
  OutputTailImpl(c, e, inv, keys, vt, e0, o, std::make_index_sequence<kOutChunk - 1>{});
}

// HeadDot with its four lane sums in one 4-wide vector.
inline float FourLaneDot(const float* a, const float* b, int64_t L) {
  if (L < 4) return HeadDot(a, b, L);
  lanes::F4 s = lanes::SplatF4(0.0f);
  const int64_t full = L - L % 4;
  for (int64_t i = 0; i < full; i += 4) s = lanes::Fma(lanes::LoadF4(a + i), lanes::LoadF4(b + i), s);
  float acc = (s[0] + s[1]) + (s[2] + s[3]);
  for (int64_t i = full; i < L; ++i) acc = std::fma(a[i], b[i], acc);
  return acc;
}

// Lane l of dst[e] = src[row_l * stride + e] for e < dh.
void GatherLanes(const float* src, int64_t stride, const int64_t* rows, int64_t dh, VF* dst) {
  for (int64_t e = 0; e < dh; ++e) {
    VF v;
    for (int l = 0; l < kW; ++l) v[l] = src[rows[l] * stride + e];
    dst[e] = v;
  }
}

}  // namespace

void Softmax(const float* s, int64_t n, float* p) {
  float mx = s[0];
  for (int64_t i = 1; i < n; ++i) {
    if (s[i] > mx) mx = s[i];
  }
  for (int64_t i = 0; i < n; ++i) p[i] = s[i] - mx;
  vmath::ExpArray(p, p, n);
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
  for (int64_t j = 0; j < nk; ++j) probs[j] = scale * FourLaneDot(q, keys + j * stride, dh);
  if (own_k != nullptr) probs[nk] = scale * FourLaneDot(q, own_k, dh);
  Softmax(probs, slots, probs);
  // The output kWidth elements at a time, each chunk in a register over the
  // slots; the ragged end element by element.
  const int64_t vec = dh - dh % kW;
  for (int64_t e0 = 0; e0 < vec; e0 += kW) {
    VF acc = Zero();
    for (int64_t j = 0; j < nk; ++j) acc = Fma(Splat(probs[j]), simd::Load(values + j * stride + e0), acc);
    if (own_k != nullptr) acc = Fma(Splat(probs[nk]), simd::Load(own_v + e0), acc);
    simd::Store(out + e0, acc);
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
    // over its own elements.
    std::vector<float> scratch(probs != nullptr ? 0 : static_cast<size_t>(slots));
    for (int64_t i = 0; i < nq; ++i) {
      const int64_t at = i * row_stride;
      AttendOne(q + at, keys.k, keys.v, keys.stride, nk, own ? own_k + at : nullptr, own ? own_v + at : nullptr, dh,
                scale, out + at, probs != nullptr ? probs + i * slots : scratch.data());
    }
    return;
  }
  // One allocation per call: scores, then the transposed query, own key and
  // own value of the current group.
  std::vector<VF> buf(static_cast<size_t>(slots + 3 * dh));
  VF* sc = buf.data();
  VF* qt = sc + slots;
  VF* kt = qt + dh;
  VF* vt = kt + dh;
  const VF vscale = Splat(scale);
  int64_t rows[kW];
  for (int64_t g0 = 0; g0 < nq; g0 += kW) {
    const int64_t n = std::min<int64_t>(kW, nq - g0);
    // Spare lanes repeat the group's last query and are never stored.
    for (int l = 0; l < kW; ++l) rows[l] = g0 + std::min<int64_t>(l, n - 1);
    GatherLanes(q, row_stride, rows, dh, qt);
    if (own) {
      GatherLanes(own_k, row_stride, rows, dh, kt);
      GatherLanes(own_v, row_stride, rows, dh, vt);
    }

    // Pass 1: scores and their running maximum.
    switch (dh) {
      case 8: SharedScores<8>(qt, keys, dh, vscale, sc); break;
      case 16: SharedScores<16>(qt, keys, dh, vscale, sc); break;
      case 32: SharedScores<32>(qt, keys, dh, vscale, sc); break;
      default: SharedScores<0>(qt, keys, dh, vscale, sc); break;
    }
    if (own) sc[nk] = vscale * LaneDotOwn(qt, kt, dh);
    VF mx = sc[0];
    for (int64_t s = 1; s < slots; ++s) mx = simd::MaxScan(mx, sc[s]);

    // Pass 2: exponentials (the live lanes only, as one flat run of plain
    // expf calls) and their double sum in slot order.
    for (int64_t s = 0; s < slots; ++s) sc[s] = sc[s] - mx;
    // expf with libm's bits, eight or sixteen lanes at a time (the spare
    // lanes hold the last query's finite values).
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
    const VF inv = simd::Load(inv_lanes);

    // Pass 3: the outputs (and the probabilities when asked for).
    if (probs != nullptr) {
      for (int64_t s = 0; s < slots; ++s) {
        const VF p = sc[s] * inv;
        for (int64_t l = 0; l < n; ++l) probs[(g0 + l) * slots + s] = p[l];
      }
    }
    VF o[kOutChunk];
    for (int64_t e0 = 0; e0 < dh; e0 += kOutChunk) {
      const int64_t c = std::min<int64_t>(kOutChunk, dh - e0);
      if (c == kOutChunk) {
        OutputChunk<kOutChunk>(sc, inv, keys, own ? vt : nullptr, e0, o);
      } else {
        OutputTail(c, sc, inv, keys, own ? vt : nullptr, e0, o);
      }
      for (int64_t l = 0; l < n; ++l) {
        float* dst = out + (g0 + l) * row_stride + e0;
        for (int64_t cc = 0; cc < c; ++cc) dst[cc] = o[cc][l];
      }
    }
  }
}

}  // namespace orvane::icl
