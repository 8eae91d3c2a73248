// Attention kernels of the tier-5 network, shared by the forward pass, the
// one-row prediction and the backward pass so that all of them form every
// score and probability with the same operations:
//   score  s_j = scale * HeadDot(q, k_j), scale = 1.0f / sqrtf((float)dh);
//   softmax mx = scan maximum from slot 0, e_j = expf(s_j - mx),
//          S = sum of e_j in double in slot order, p_j = e_j * (float)(1 / (S + 1e-30));
//   output out = fma chain from 0 of p_j * v_j over the slots in order.
// The key list of a query is an ordered run of keys, optionally followed by
// the query's own key as the last slot (a query row sees the context rows,
// then itself).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane/core/head_dot.h"
#include "orvane/core/isa.h"

namespace orvane::icl {

// A key list shared by many queries: count keys, key j at k + j * stride and
// its value at v + j * stride.
struct SharedKeys {
  const float* k;
  const float* v;
  int64_t stride;
  int64_t count;
};

// The kernels compile once per instruction-set level (each level's passes call
// their own); code outside the kernel sources reaches the active level's
// through the kernel table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {

// The head dot product, the block engine's: four lane sums over the complete
// groups of four (lane l takes the indices l mod 4), combined as
// (s0 + s1) + (s2 + s3), then the remaining products by fused multiply-add in
// order; below four terms a plain fma chain from 0.
inline float HeadDot(const float* a, const float* b, int64_t L) { return AttnDot(a, b, static_cast<int>(L)); }

inline float AttentionScale(int64_t dh) { return 1.0f / std::sqrt(static_cast<float>(dh)); }

// The softmax above over n >= 1 scores; p may equal s.
void Softmax(const float* s, int64_t n, float* p);

// One query over nk keys k_j = keys + j * stride with values v_j = values +
// j * stride (dh floats each), then, when own_k is not null, over its own key
// own_k with value own_v. probs receives the nk (+ 1) probabilities.
void AttendOne(const float* q, const float* keys, const float* values, int64_t stride, int64_t nk, const float* own_k,
               const float* own_v, int64_t dh, float scale, float* out, float* probs);

// Queries i = 0 .. nq-1 at q + i * row_stride, each over the shared keys and,
// when own is true, then over its own key and value at the same row offset of
// own_k and own_v; the output of query i goes to out + i * row_stride. Same
// bits as AttendOne for every query. probs, when not null, receives query i's
// probabilities at probs + i * (keys.count + own).
void AttendShared(const float* q, const float* own_k, const float* own_v, float* out, int64_t row_stride, int64_t nq,
                  bool own, const SharedKeys& keys, int64_t dh, float scale, float* probs);

// The backward of AttendShared, for the same queries and keys. With d_out the
// gradient of the outputs (the layout of out), every query i in order:
//   scores and probabilities p_j recomputed with the forward pass's bits;
//   dP_j = HeadDot(dO_i, v_j); c = (float) sum of (double)dP_j * (double)p_j
//   in slot order; dS_j = p_j * (dP_j - c);
//   per slot j: dq_i += (scale * dS_j) * k_j, dk_j += (scale * dS_j) * q_i,
//   dv_j += p_j * dO_i, single-precision fused multiply-adds.
// d_q and, with own, d_own_k and d_own_v are written: each of their rows
// holds the chain of its one query, from 0, so they equal fma chains into a
// zeroed buffer. The shared keys' gradients are added to: key j's chain runs
// over the queries in ascending order, continuing what the buffer holds, so
// two calls (context rows, then query rows) give one chain over all rows.
}  // inline namespace ORVANE_ISA

struct AttentionRowsBackward {
  const float* q;
  const float* d_out;
  float* d_q;
  const float* own_k;  // with own: the queries' own keys, values and their gradients
  const float* own_v;
  float* d_own_k;
  float* d_own_v;
  int64_t row_stride;  // between consecutive queries, in every array above
};
struct SharedKeyGrads {
  float* dk;  // key j's gradient at dk + j * keys.stride
  float* dv;
};
inline namespace ORVANE_ISA {
// scratch is resized as needed; one vector serves every call of a stage.
void AttendSharedBackward(const AttentionRowsBackward& rows, int64_t nq, bool own, const SharedKeys& keys,
                          const SharedKeyGrads& dkeys, int64_t dh, float scale, std::vector<float>& scratch);
}  // inline namespace ORVANE_ISA

}  // namespace orvane::icl
