// BlockParams: every fitted number of the attentive block being trained: the
// token trees' leaf values and the attention parameters (readout queries or
// scores, keys, biases, head weights and, from tier 2, the token
// self-attention queries, keys and pair biases). A plain value: the line
// search snapshots it by copy and restores it by assignment.
//
// Layouts (T tokens, H heads, K outputs, D = d_attn, G gate leaves, L_t leaves
// of token tree t, Q = query_width):
//   leaf_values [value_offsets[t] + l*K + k]          value_offsets[t+1] = value_offsets[t] + L_t*K
//   queries     [(g*H + h)*Q + j]                     qk_leaf: j < D; score_tree: j = token
//   keys        [key_offsets[t] + (l*H + h)*D + d]    key_offsets[t+1] = key_offsets[t] + H*L_t*D
//   sa_queries, sa_keys: the layout of keys (tier 2 and above, else empty)
//   readout_bias[h][t], pair_bias[h][t][m] (tier 2 and above, else empty)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

struct BlockParams {
  int32_t num_tokens = 0;
  int32_t num_heads = 0;
  int32_t num_outputs = 0;
  int32_t d_attn = 0;
  std::string attention_mode;
  int32_t gate_leaves = 0;
  int32_t query_width = 0;
  std::vector<int32_t> leaves_per_token;
  std::vector<int64_t> key_offsets;
  std::vector<float> leaf_values;
  std::vector<int64_t> value_offsets;
  std::vector<float> queries;
  std::vector<float> keys;
  std::vector<float> sa_queries;
  std::vector<float> sa_keys;
  std::vector<std::vector<float>> readout_bias;
  std::vector<std::vector<std::vector<float>>> pair_bias;
  std::vector<float> rho;          // softmax of rho_logits
  std::vector<float> rhoA;         // softmax of rhoA_logits
  std::vector<float> rho_logits;
  std::vector<float> rhoA_logits;

  // Sizes and zeroes every member for a new block; head weights start at 1/H.
  // Below tier 2 the self-attention members are left as they are.
  void Init(int T, int H, int K, int D, const std::string& attention_mode, int G,
            const std::vector<int32_t>& leaves_per_token, int tier);

  void UpdateRho();
  void UpdateRhoA();
};

}  // namespace orvane
