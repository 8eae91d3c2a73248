// The two ends of a block's attention fit: the gate target, computed once the
// token trees' leaves are known, and the packing of the fitted block into the
// AttentiveBlock the model keeps.
#include <algorithm>
#include <cmath>

#include "orvane/engine/block_trainer.h"

namespace orvane {

std::vector<double> BlockTrainer::MakeGateGH(const std::vector<Tree>& token_trees) const {
  const size_t N = static_cast<size_t>(num_rows);
  const size_t K = static_cast<size_t>(num_outputs);
  const size_t T = token_trees.size();

  // Newton value of every leaf of every token, lambda_v only (no L1, no
  // floor): values[t][l*K + k]. A leaf whose hessian sum and lambda_v add to
  // exactly 0 gets 0 instead of 0/0.
  std::vector<std::vector<double>> values(T);
  std::vector<double> hs;
  for (size_t t = 0; t < T; ++t) {
    const int64_t L = token_trees[t].num_leaves;
    std::vector<double>& gs = values[t];
    gs.assign(static_cast<size_t>(L) * K, 0.0);
    hs.assign(gs.size(), 0.0);
    const int16_t* leaf = work.leaf_ids.data() + t * N;
    for (size_t r = 0; r < N; ++r) {
      const int64_t l = leaf[r];
      if (l < 0 || l >= L) continue;
      const size_t base = static_cast<size_t>(l) * K;
      for (size_t k = 0; k < K; ++k) {
        gs[base + k] += grad[r * K + k];
        hs[base + k] += hess[r * K + k];
      }
    }
    for (size_t i = 0; i < gs.size(); ++i) {
      const double den = hs[i] + config.lambda_v;
      gs[i] = den == 0.0 ? 0.0 : -gs[i] / den;
    }
  }

  // Per row: m_t = grad . v_t(leaf), the first-order change of the row's loss
  // under token t alone; the target is the population standard deviation.
  std::vector<double> target(N, 0.0);
  std::vector<double> m(T);
  for (size_t r = 0; r < N; ++r) {
    const double* g = grad.data() + r * K;
    double sum = 0.0;
    for (size_t t = 0; t < T; ++t) {
      const int64_t l = work.leaf_ids[t * N + r];
      double mt = 0.0;
      if (l >= 0 && l < token_trees[t].num_leaves) {
        const double* v = values[t].data() + static_cast<size_t>(l) * K;
        for (size_t k = 0; k < K; ++k) mt += g[k] * v[k];
      }
      m[t] = mt;
      sum += mt;
    }
    const double mean = sum / static_cast<double>(T);
    double ss = 0.0;
    for (size_t t = 0; t < T; ++t) {
      const double d = m[t] - mean;
      ss += d * d;
    }
    target[r] = std::sqrt(ss / static_cast<double>(T));
  }
  return target;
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
