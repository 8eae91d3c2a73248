// The two ends of a block's attention fit: the gate target, computed once the
// token trees' leaves are known (its pass over the rows in trainer_rows.cc),
// and the packing of the fitted block into the AttentiveBlock the model keeps.
#include <algorithm>
#include <cmath>

#include "orvane/engine/blocks/block_trainer.h"
#include "orvane/engine/blocks/trainer_rows.h"

namespace orvane {

std::vector<double> BlockTrainer::MakeGateGH(const std::vector<Tree>& token_trees) const {
  std::vector<int32_t> leaves(token_trees.size());
  for (size_t t = 0; t < token_trees.size(); ++t) leaves[t] = token_trees[t].num_leaves;
  return GateTarget(grad.data(), hess.data(), work.leaf_ids.data(), static_cast<size_t>(num_rows),
                    static_cast<size_t>(num_outputs), leaves.data(), leaves.size(), config.lambda_v);
}

AttentiveBlock BlockTrainer::PackBlock(const std::vector<Tree>& token_trees, const Tree& gate,
                                       const BlockParams& p) const {
  AttentiveBlock b;
  b.token_trees = token_trees;
  b.gate_tree = gate;
  b.num_tokens = p.num_tokens;
  b.num_heads = p.num_heads;
  b.num_outputs = p.num_outputs;
  b.d_attn = p.d_attn;
  b.attention_mode = p.attention_mode;
  b.tier = config.tier;
  b.gate_leaves = p.gate_leaves;
  b.leaves_per_token = p.leaves_per_token;
  b.cross_mix = cross_mix;
  b.row_tau = row_tau;
  b.leaf_values = p.leaf_values;

  // A block whose output came from frozen passes alone was fitted with uniform
  // readout attention and no self-attention: zero scores and no self-attention
  // arrays make evaluation reproduce exactly that, where its random initial
  // queries and keys would not.
  const bool uniform = frozen_output;
  const size_t T = static_cast<size_t>(std::max(p.num_tokens, 0));
  if (uniform) {
    b.queries.assign(p.queries.size(), 0.0f);
    b.keys.assign(p.keys.size(), 0.0f);
    b.readout_bias.assign(p.readout_bias.size() * T, 0.0f);
  } else {
    b.queries = p.queries;
    b.keys = p.keys;
    b.readout_bias.reserve(p.readout_bias.size() * T);
    for (const std::vector<float>& head : p.readout_bias) {
      b.readout_bias.insert(b.readout_bias.end(), head.begin(), head.end());
    }
  }

  // The block keeps four head weights; the settings checks keep H <= 4.
  const size_t heads = static_cast<size_t>(std::clamp(p.num_heads, 0, kMaxBlockHeads));
  for (size_t h = 0; h < heads && h < p.rho.size(); ++h) b.head_weights[h] = p.rho[h];
  for (size_t h = 0; h < heads && h < p.rhoA.size(); ++h) b.sa_head_weights[h] = p.rhoA[h];

  if (!uniform && config.tier > 1 && !p.sa_queries.empty()) {
    b.sa_queries = p.sa_queries;
    b.sa_keys = p.sa_keys;
    b.pair_bias.reserve(p.pair_bias.size() * T * T);
    for (const auto& head : p.pair_bias) {
      for (const std::vector<float>& row : head) b.pair_bias.insert(b.pair_bias.end(), row.begin(), row.end());
    }
    const TokenPlan& plan = dataset.GetTokenPlan();
    if (config.attn_mask != "full" && plan.token_masks.size() == T) b.token_masks = plan.token_masks;
  }
  return b;
}

}  // namespace orvane
