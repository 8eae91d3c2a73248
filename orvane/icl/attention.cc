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
//           keys taken kKeyBlock at a time so each query vector is loaded once;
//   pass 2  expf per lane and the double sum in slot order;
//   pass 3  probabilities, then the output in chunks of kOutChunk elements
//           held in registers while the keys stream past.
// The score vectors of one group take slots x kWidth floats (24 KB for 384
// keys with 16 lanes), kept in L1 across the three passes.
#include "orvane/icl/attention.h"

#include <algorithm>
#include <vector>

#include "orvane/icl/simd.h"

namespace orvane::icl {

namespace {

using simd::Fma;
using simd::Splat;
using simd::VF;
using simd::Zero;
constexpr int kW = simd::kWidth;
constexpr int kKeyBlock = kW == 16 ? 4 : 2;
constexpr int kOutChunk = 8;
constexpr int64_t kNarrow = 4;

typedef double VD __attribute__((vector_size(kW * 8)));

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

// kKeyBlock keys at once, dh >= 4: the same lane sums, each query element
// loaded once for all keys of the block.
inline void LaneDotBlock(const VF* qt, const float* const* k, int64_t dh, VF* out) {
  VF s[kKeyBlock][4];
  for (int b = 0; b < kKeyBlock; ++b) s[b][0] = s[b][1] = s[b][2] = s[b][3] = Zero();
  const int64_t full = dh - dh % 4;
  for (int64_t e = 0; e < full; e += 4) {
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) {
      const VF qe = qt[e + l];
#pragma GCC unroll 4
      for (int b = 0; b < kKeyBlock; ++b) s[b][l] = Fma(qe, Splat(k[b][e + l]), s[b][l]);
    }
  }
  for (int b = 0; b < kKeyBlock; ++b) {
    VF acc = (s[b][0] + s[b][1]) + (s[b][2] + s[b][3]);
    for (int64_t e = full; e < dh; ++e) acc = Fma(qt[e], Splat(k[b][e]), acc);
    out[b] = acc;
  }
}

// Output elements [e0, e0 + C) of every lane: a chain over the slots in order.
template <int C>
void OutputChunk(const VF* p, const SharedKeys& keys, const VF* vt, int64_t e0, VF* o) {
  VF acc[C];
  for (int c = 0; c < C; ++c) acc[c] = Zero();
  const float* v = keys.v + e0;
  for (int64_t j = 0; j < keys.count; ++j, v += keys.stride) {
    const VF pj = p[j];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[c] = Fma(pj, Splat(v[c]), acc[c]);
  }
  if (vt != nullptr) {
    const VF pj = p[keys.count];
    for (int c = 0; c < C; ++c) acc[c] = Fma(pj, vt[e0 + c], acc[c]);
  }
  for (int c = 0; c < C; ++c) o[c] = acc[c];
}

void OutputTail(int64_t c, const VF* p, const SharedKeys& keys, const VF* vt, int64_t e0, VF* o) {
  switch (c) {
    case 1: return OutputChunk<1>(p, keys, vt, e0, o);
    case 2: return OutputChunk<2>(p, keys, vt, e0, o);
    case 3: return OutputChunk<3>(p, keys, vt, e0, o);
    case 4: return OutputChunk<4>(p, keys, vt, e0, o);
    case 5: return OutputChunk<5>(p, keys, vt, e0, o);
    case 6: return OutputChunk<6>(p, keys, vt, e0, o);
    case 7: return OutputChunk<7>(p, keys, vt, e0, o);
    default: return OutputChunk<8>(p, keys, vt, e0, o);
  }
}
static_assert(kOutChunk == 8);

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
  for (int64_t i = 0; i < n; ++i) p[i] = std::exp(s[i] - mx);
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
  for (int64_t j = 0; j < nk; ++j) probs[j] = scale * HeadDot(q, keys + j * stride, dh);
  if (own_k != nullptr) probs[nk] = scale * HeadDot(q, own_k, dh);
  Softmax(probs, slots, probs);
  for (int64_t j = 0; j < nk; ++j) {
    const float* v = values + j * stride;
    for (int64_t e = 0; e < dh; ++e) out[e] = std::fma(probs[j], v[e], out[e]);
  }
  if (own_k != nullptr) {
    for (int64_t e = 0; e < dh; ++e) out[e] = std::fma(probs[nk], own_v[e], out[e]);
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
    int64_t j = 0;
    if (dh >= 4) {
      const float* kb[kKeyBlock];
      for (; j + kKeyBlock <= nk; j += kKeyBlock) {
        for (int b = 0; b < kKeyBlock; ++b) kb[b] = keys.k + (j + b) * keys.stride;
        LaneDotBlock(qt, kb, dh, sc + j);
        for (int b = 0; b < kKeyBlock; ++b) sc[j + b] = vscale * sc[j + b];
      }
    }
    for (; j < nk; ++j) sc[j] = vscale * LaneDot(qt, keys.k + j * keys.stride, dh);
    if (own) sc[nk] = vscale * LaneDotOwn(qt, kt, dh);
    VF mx = sc[0];
    for (int64_t s = 1; s < slots; ++s) mx = simd::MaxScan(mx, sc[s]);

    // Pass 2: exponentials (the live lanes only, as one flat run of plain
    // expf calls) and their double sum in slot order.
    for (int64_t s = 0; s < slots; ++s) sc[s] = sc[s] - mx;
    float* flat = reinterpret_cast<float*>(sc);
    if (n == kW) {
      for (int64_t i = 0; i < slots * kW; ++i) flat[i] = std::exp(flat[i]);
    } else {
      for (int64_t s = 0; s < slots; ++s)
        for (int64_t l = 0; l < n; ++l) flat[s * kW + l] = std::exp(flat[s * kW + l]);
    }
    VD sum = __builtin_convertvector(Zero(), VD);
    for (int64_t s = 0; s < slots; ++s) sum = sum + __builtin_convertvector(sc[s], VD);
    const VD one = __builtin_convertvector(Splat(1.0f), VD);
    const VF inv = __builtin_convertvector(one / (sum + 1e-30), VF);

    // Pass 3: probabilities, then the outputs.
    for (int64_t s = 0; s < slots; ++s) sc[s] = sc[s] * inv;
    if (probs != nullptr) {
      for (int64_t l = 0; l < n; ++l) {
        float* pr = probs + (g0 + l) * slots;
        for (int64_t s = 0; s < slots; ++s) pr[s] = sc[s][l];
      }
    }
    VF o[kOutChunk];
    for (int64_t e0 = 0; e0 < dh; e0 += kOutChunk) {
      const int64_t c = std::min<int64_t>(kOutChunk, dh - e0);
      if (c == kOutChunk) {
        OutputChunk<kOutChunk>(sc, keys, own ? vt : nullptr, e0, o);
      } else {
        OutputTail(c, sc, keys, own ? vt : nullptr, e0, o);
      }
      for (int64_t l = 0; l < n; ++l) {
        float* dst = out + (g0 + l) * row_stride + e0;
        for (int64_t cc = 0; cc < c; ++cc) dst[cc] = o[cc][l];
      }
    }
  }
}

}  // namespace orvane::icl
