// AttentiveBlock: the unit one boosting iteration adds to a model. It owns its
// token trees and gate tree, the leaf values and attention parameters (in the
// layouts of BlockParams), the token masks and the tier-3 blend.
//
// Its shape stays inside the limits of core/block_limits.h (at most 16 tokens,
// 4 heads, 8 attention dimensions and 64 leaves a tree). Evaluation keeps a
// row's T + 1 leaves in fixed buffers sized by these limits, and the model
// reader refuses blocks that break them.
//
// A block whose training output came from warm-up passes alone (uniform
// readout attention, no self-attention) is stored that way: zero queries, keys
// and readout biases, no self-attention arrays and no token masks, so that
// evaluating it gives what training added to the scores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/core/block_limits.h"
#include "orvane/engine/trees/tree.h"

namespace orvane {

struct AttentiveBlock {
  std::vector<Tree> token_trees;
  Tree gate_tree;
  int32_t num_tokens = 0;
  int32_t num_heads = 0;
  int32_t num_outputs = 0;
  int32_t d_attn = 0;
  std::string attention_mode;
  int32_t tier = 0;
  std::vector<float> leaf_values;      // token t, leaf l, output k at value offset(t) + l*K + k
  std::vector<int32_t> leaves_per_token;
  std::vector<float> queries;          // G x H x Q: Q = D ("qk_leaf") or T ("score_tree")
  int32_t gate_leaves = 0;
  std::vector<float> keys;
  std::vector<float> sa_queries;       // empty unless self-attention was trained
  std::vector<float> sa_keys;
  std::vector<float> readout_bias;     // H x T, entry h*T + t
  std::vector<float> pair_bias;        // H x T x T, entry (h*T + t)*T + m
  float head_weights[kMaxBlockHeads] = {0, 0, 0, 0};     // softmax of the head logits
  float sa_head_weights[kMaxBlockHeads] = {0, 0, 0, 0};
  std::vector<uint32_t> token_masks;   // bit m of mask t: token t may attend m; empty = no mask
  float cross_mix = 0.0f;              // tier-3 blend weight in [0, 1]
  float row_tau = 1.0f;                // tier-3 kernel temperature
};

}  // namespace orvane
