// ApplyReadoutRows: per row, as Booster::ComputeCarrier and ApplyBlock do
// it. For each head the scores come from the table, the largest is taken off,
// expf, the sum in token order plus 1e-15f divides each (the evaluation's
// softmax), and w_t accumulates head weight x attention over the heads in
// order; then f[k] = the double sum over tokens of w_t V_t[k], and
// scores += learning_rate x f. Lane j of every vector is one row.
#include "orvane/engine/booster/readout_rows.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "orvane/core/lanes.h"
#include "orvane/core/vector_math.h"

namespace orvane {
inline namespace ORVANE_ISA {
namespace {

using lanes::D8;
using lanes::F8;
using lanes::I8;

constexpr int32_t kLanes = 8;
constexpr int32_t kMaxTokens = 16;
typedef int16_t S8 __attribute__((vector_size(16)));

// Lanes j < n of 16-bit values at p (the rest repeat lane n - 1), widened.
I8 LoadIds(const int16_t* p, int32_t n) {
  if (n == kLanes) {
    S8 narrow;
    std::memcpy(&narrow, p, sizeof narrow);
    return __builtin_convertvector(narrow, I8);
  }
  I8 v;
  for (int32_t j = 0; j < kLanes; ++j) v[j] = p[std::min(j, n - 1)];
  return v;
}

// Rows r0 .. r0 + n - 1, n <= 8.
void Group(const ReadoutRows& rows, int32_t r0, int32_t n, double* scores, float* token_weights) {
  const AttentiveBlock& b = *rows.block;
  const int32_t T = b.num_tokens, H = b.num_heads, K = b.num_outputs;
  const int32_t G = b.gate_leaves, L = rows.max_leaves;
  I8 leaf[kMaxTokens];
  int32_t offset = 0;  // P_t: the leaves of the tokens before t
  I8 value_index[kMaxTokens];
  for (int32_t t = 0; t < T; ++t) {
    leaf[t] = LoadIds(rows.leaves + t * rows.stride + r0, n);
    value_index[t] = (lanes::SplatI8(offset) + leaf[t]) * lanes::SplatI8(K);
    offset += b.leaves_per_token[static_cast<size_t>(t)];
  }
  const I8 gate = LoadIds(rows.gate + r0, n) * lanes::SplatI8(L);

  F8 w[kMaxTokens];
  for (int32_t t = 0; t < T; ++t) w[t] = lanes::SplatF8(0.0f);
  F8 a[kMaxTokens];
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t t = 0; t < T; ++t) {
      const float* slice = rows.readout_logits + (static_cast<int64_t>(h) * T + t) * G * L;
      a[t] = lanes::Gather(slice, gate + leaf[t]);
    }
    F8 m = a[0];
    for (int32_t t = 1; t < T; ++t) m = a[t] > m ? a[t] : m;
    F8 sum = lanes::SplatF8(0.0f);
    for (int32_t t = 0; t < T; ++t) {
      a[t] = vmath::Exp8(a[t] - m);
      sum = sum + a[t];
    }
    const F8 denom = sum + lanes::SplatF8(1e-15f);
    const F8 weight = lanes::SplatF8(b.head_weights[h]);
    for (int32_t t = 0; t < T; ++t) w[t] = w[t] + weight * (a[t] / denom);
  }
  if (token_weights != nullptr) {
    for (int32_t j = 0; j < n; ++j) {
      float* row = token_weights + static_cast<int64_t>(r0 + j) * T;
      for (int32_t t = 0; t < T; ++t) row[t] += w[t][j];
    }
  }
  const D8 lr = lanes::SplatD8(rows.learning_rate);
  for (int32_t k = 0; k < K; ++k) {
    D8 f = lanes::SplatD8(0.0);
    for (int32_t t = 0; t < T; ++t) {
      const F8 v = lanes::Gather(b.leaf_values.data() + k, value_index[t]);
      f = f + lanes::ToD8(w[t]) * lanes::ToD8(v);
    }
    const D8 step = lr * f;
    for (int32_t j = 0; j < n; ++j) scores[static_cast<int64_t>(r0 + j) * K + k] += lanes::Lane(step, j);
  }
}

}  // namespace

void ApplyReadoutRows(const ReadoutRows& rows, int32_t n, double* scores, float* token_weights) {
  for (int32_t r0 = 0; r0 < n; r0 += kLanes) Group(rows, r0, std::min(kLanes, n - r0), scores, token_weights);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
