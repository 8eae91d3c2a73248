// The two ends of a block's attention fit: the gate target, computed once the
// token trees' leaves are known, and the packing of the fitted block into the
// AttentiveBlock the model keeps.
#include <algorithm>
#include <cmath>

#include "orvane/core/lanes.h"
#include "orvane/engine/blocks/block_trainer.h"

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
  size_t r = 0;
#if defined(__AVX2__)
  // One output: four rows side by side, each lane the scalar loop's steps
  // (groups with a leaf id outside its tree go through the scalar loop).
  if (K == 1 && T <= kMaxBlockTokens) {
    using lanes::D4;
    const D4 tokens = lanes::SplatD4(static_cast<double>(T));
    D4 mt[kMaxBlockTokens];
    for (; r + 4 <= N; r += 4) {
      const D4 g = lanes::LoadD4(grad.data() + r);
      D4 sum = lanes::SplatD4(0.0);
      bool inside = true;
      for (size_t t = 0; t < T && inside; ++t) {
        const int16_t* ids = work.leaf_ids.data() + t * N + r;
        const __m128i l = _mm_setr_epi32(ids[0], ids[1], ids[2], ids[3]);
        const int32_t L = token_trees[t].num_leaves;
        inside = _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi32(l, _mm_setzero_si128()),
                                                _mm_cmpgt_epi32(l, _mm_set1_epi32(L - 1)))) == 0;
        const D4 v = _mm256_mask_i32gather_pd(lanes::SplatD4(0.0), values[t].data(), l,
                                              _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
        mt[t] = lanes::SplatD4(0.0) + g * v;
        sum = sum + mt[t];
      }
      if (!inside) break;
      const D4 mean = sum / tokens;
      D4 ss = lanes::SplatD4(0.0);
      for (size_t t = 0; t < T; ++t) {
        const D4 d = mt[t] - mean;
        ss = ss + d * d;
      }
      lanes::StoreD4(target.data() + r, _mm256_sqrt_pd(ss / tokens));
    }
  }
#endif
  for (; r < N; ++r) {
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
