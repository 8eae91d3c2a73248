// The entries of the two score tables (attention_lut.h). A kernel source,
// compiled once per instruction-set level (orvane/core/isa.h): the tables are
// rebuilt at every refit and line-search trial, H x T x G x Lmax and
// H x T x T x Lmax x Lmax dot products of D fused steps each, which the
// baseline would take through a libm call per step.
#include "orvane/engine/blocks/attention_lut.h"

#include <algorithm>
#include <cmath>

namespace orvane {
inline namespace ORVANE_ISA {

void FillReadoutTable(const BlockParams& params, ReadoutLUT& lut) {
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int G = params.gate_leaves;
  const int D = params.d_attn;
  const size_t lmax = static_cast<size_t>(lut.max_leaves);
  const bool score_tree = params.attention_mode == "score_tree";
  const size_t Q = static_cast<size_t>(params.query_width);
  const float scale = AttnScale(D);
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      const int32_t L = params.leaves_per_token[static_cast<size_t>(t)];
      const float bias = params.readout_bias[static_cast<size_t>(h)][static_cast<size_t>(t)];
      const float* keys = params.keys.data() + params.key_offsets[static_cast<size_t>(t)];
      for (int g = 0; g < G; ++g) {
        const float* q = params.queries.data() + (static_cast<size_t>(g) * H + h) * Q;
        float* row = lut.table.data() + ((static_cast<size_t>(h) * T + t) * G + g) * lmax;
        if (score_tree) {
          // The score of a token does not depend on the token's own leaf.
          std::fill(row, row + L, q[t] + bias);
          continue;
        }
        for (int l = 0; l < L; ++l) {
          const float* k = keys + (static_cast<size_t>(l) * H + h) * D;
          row[l] = std::fma(AttnDot(q, k, D), scale, bias);
        }
      }
    }
  }
}

void FillSelfAttnTable(const BlockParams& params, SelfAttnLUT& lut) {
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int D = params.d_attn;
  const size_t lmax = static_cast<size_t>(lut.max_leaves);
  const float scale = AttnScale(D);
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      const int32_t Lt = params.leaves_per_token[static_cast<size_t>(t)];
      const float* sq = params.sa_queries.data() + params.key_offsets[static_cast<size_t>(t)];
      for (int m = 0; m < T; ++m) {
        const int32_t Lm = params.leaves_per_token[static_cast<size_t>(m)];
        const float* sk = params.sa_keys.data() + params.key_offsets[static_cast<size_t>(m)];
        const float bias = params.pair_bias[static_cast<size_t>(h)][static_cast<size_t>(t)][static_cast<size_t>(m)];
        float* block = lut.table.data() + ((static_cast<size_t>(h) * T + t) * T + m) * lmax * lmax;
        for (int l = 0; l < Lt; ++l) {
          const float* q = sq + (static_cast<size_t>(l) * H + h) * D;
          for (int lm = 0; lm < Lm; ++lm) {
            const float* k = sk + (static_cast<size_t>(lm) * H + h) * D;
            block[static_cast<size_t>(l) * lmax + lm] = std::fma(AttnDot(q, k, D), scale, bias);
          }
        }
      }
    }
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
