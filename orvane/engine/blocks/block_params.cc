/*
 * Lays out a new block's parameter arrays from its shape, with token tree t's keys and leaf values
 * placed by prefix-sum offsets, and recomputes the head weights rho and rhoA as softmaxes of their
 * logits.
 */
#include "orvane/engine/blocks/block_params.h"

#include "orvane/engine/blocks/softmax.h"

namespace orvane {

void BlockParams::Init(int T, int H, int K, int D, const std::string& mode, int G,
                       const std::vector<int32_t>& leaves, int tier) {
  num_tokens = T;
  num_heads = H;
  num_outputs = K;
  d_attn = D;
  attention_mode = mode;
  gate_leaves = G;
  leaves_per_token = leaves;
  // Any mode other than "qk_leaf" gets one query entry per token, so the query width is T.
  query_width = attention_mode == "qk_leaf" ? D : T;

  const size_t nt = static_cast<size_t>(T);
  key_offsets.assign(nt + 1, 0);
  value_offsets.assign(nt + 1, 0);
  // Offsets are running sums over tokens: with H=2, D=4, K=1 and leaves {3, 5}, key_offsets = {0,
  // 24, 64} and value_offsets = {0, 3, 8}, whose last entries size the arrays below.
  for (size_t t = 0; t < nt; ++t) {
    const int64_t L = leaves_per_token[t];
    key_offsets[t + 1] = key_offsets[t] + static_cast<int64_t>(H) * L * D;
    value_offsets[t + 1] = value_offsets[t] + L * K;
  }

  leaf_values.assign(static_cast<size_t>(value_offsets[nt]), 0.0f);
  queries.assign(static_cast<size_t>(G) * static_cast<size_t>(H) * static_cast<size_t>(query_width), 0.0f);
  keys.assign(static_cast<size_t>(key_offsets[nt]), 0.0f);

  const size_t nh = static_cast<size_t>(H);
  if (tier >= 2) {
    sa_queries.assign(static_cast<size_t>(key_offsets[nt]), 0.0f);
    sa_keys.assign(static_cast<size_t>(key_offsets[nt]), 0.0f);
    pair_bias.assign(nh, std::vector<std::vector<float>>(nt, std::vector<float>(nt, 0.0f)));
  }
  readout_bias.assign(nh, std::vector<float>(nt, 0.0f));

  // With H=0 the head vectors are empty, and the guard avoids dividing by zero.
  const float uniform = H > 0 ? 1.0f / static_cast<float>(H) : 0.0f;
  rho.assign(nh, uniform);
  rhoA.assign(nh, uniform);
  rho_logits.assign(nh, 0.0f);
  rhoA_logits.assign(nh, 0.0f);
}

// Logits [1000, 0] give [1, 0]: the maximum is subtracted before expf.
void BlockParams::UpdateRho() {
  // Zero logits give 1/H per head, the same as Init's starting weights.
  rho.resize(rho_logits.size());
  TrainingSoftmax(rho_logits.data(), rho.data(), static_cast<int>(rho_logits.size()));
}

void BlockParams::UpdateRhoA() {
  rhoA.resize(rhoA_logits.size());
  TrainingSoftmax(rhoA_logits.data(), rhoA.data(), static_cast<int>(rhoA_logits.size()));
}

}  // namespace orvane
