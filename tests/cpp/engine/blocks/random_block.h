// Random attention blocks for the tests and benchmarks. BlockState is one
// block in training, without trees (settings, parameters, work arrays, tables
// and gradients, with hand-drawn leaf ids), for the forward-pass, refit and
// line-search tests and benchmarks; the packed-block pieces below give a
// block as the booster evaluates it, for the evaluation tests and the
// prediction benchmark. Each caller keeps its own order of draws (a test's
// figures depend on it); the pieces here draw nothing beyond what they name.
// No GoogleTest here: the benchmarks include this header too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/rng.h"
#include "orvane/core/token_plan.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/attentive_block.h"

namespace orvane::block_fixture {

// a (2u - 1), uniform on [-a, a). 2u - 1 is exact (u is a multiple of 2^-53),
// so the product rounds once, to the bits of (u - 1/2) x 2a; for a power of
// two a it is also -a + 2a u, bit for bit.
inline float Symmetric(Rng& rng, double a) { return static_cast<float>(a * (2.0 * rng.Uniform() - 1.0)); }

inline void Fill(std::vector<float>& v, Rng& rng, double a) {
  for (float& x : v) x = Symmetric(rng, a);
}

inline void Fill(std::vector<std::vector<float>>& v, Rng& rng, double a) {
  for (std::vector<float>& row : v) Fill(row, rng, a);
}

inline void Fill(std::vector<std::vector<std::vector<float>>>& v, Rng& rng, double a) {
  for (std::vector<std::vector<float>>& head : v) Fill(head, rng, a);
}

// Half-widths of the random parameters, drawn in this member order; 0 leaves
// an array as BlockParams::Init made it and draws nothing for it.
struct ParamScales {
  double leaf_values = 0.0;
  double queries = 0.0;
  double keys = 0.0;
  double sa = 0.0;  // self-attention queries, then keys
  double pair_bias = 0.0;
  double readout_bias = 0.0;
  double rho_logits = 0.0;
  double rhoA_logits = 0.0;
};

// Which leaves the drawn leaf ids reach.
enum class LeafReach {
  kEvery,
  kAllButLast,  // trees of three or more leaves leave their last leaf empty
};

struct BlockState {
  void Init(int tier, int T, int H, int K, int D, const std::string& mode, int G,
            const std::vector<int32_t>& leaves, int rows) {
    cfg.tier = tier;
    cfg.d_attn = D;
    cfg.attention_mode = mode;
    N = rows;
    params.Init(T, H, K, D, mode, G, leaves, tier);
    work.Resize(rows, T, H, K, tier);
  }

  int16_t& Leaf(int t, int r) {
    return work.leaf_ids[static_cast<size_t>(t) * static_cast<size_t>(N) + static_cast<size_t>(r)];
  }
  int Leaf(int t, int r) const {
    return work.leaf_ids[static_cast<size_t>(t) * static_cast<size_t>(N) + static_cast<size_t>(r)];
  }

  // Token by token, row by row, then the gate (unless with_gate is false:
  // the gate's ids are then left to the caller).
  void DrawLeafIds(Rng& rng, LeafReach reach, bool with_gate = true) {
    const int T = params.num_tokens;
    for (int t = 0; t < (with_gate ? T + 1 : T); ++t) {
      const int L = t < T ? params.leaves_per_token[static_cast<size_t>(t)] : params.gate_leaves;
      const auto n = static_cast<uint64_t>(reach == LeafReach::kAllButLast && L >= 3 ? L - 1 : L);
      for (int r = 0; r < N; ++r) Leaf(t, r) = static_cast<int16_t>(rng.Next() % n);
    }
  }

  // grad: scale (2u - 1); the hessians are the caller's.
  void DrawGradients(Rng& rng, double scale) {
    const int K = params.num_outputs;
    grad.resize(static_cast<size_t>(N) * static_cast<size_t>(K));
    for (double& g : grad) g = scale * (2.0 * rng.Uniform() - 1.0);
  }

  // hess: low + u.
  void DrawHessians(Rng& rng, double low) {
    hess.resize(grad.size());
    for (double& h : hess) h = low + rng.Uniform();
  }

  // Draws the arrays whose scale is not 0; the head weights follow their
  // logits only when the caller updates them.
  void DrawParams(Rng& rng, const ParamScales& s) {
    const auto draw = [&rng](auto& v, double a) {
      if (a != 0.0) Fill(v, rng, a);
    };
    draw(params.leaf_values, s.leaf_values);
    draw(params.queries, s.queries);
    draw(params.keys, s.keys);
    draw(params.sa_queries, s.sa);
    draw(params.sa_keys, s.sa);
    draw(params.pair_bias, s.pair_bias);
    draw(params.readout_bias, s.readout_bias);
    draw(params.rho_logits, s.rho_logits);
    draw(params.rhoA_logits, s.rhoA_logits);
  }

  void BuildTables(const AttentionEngine& engine) {
    engine.BuildReadoutLUT(params, readout);
    if (cfg.tier >= 2) engine.BuildSelfAttnLUT(params, self_attention);
  }

  Config cfg;
  int N = 0;
  TokenPlan plan;
  BlockParams params;
  BlockWork work;
  ReadoutLUT readout;
  SelfAttnLUT self_attention;
  std::vector<double> grad, hess;
};

// Sizes every array evaluation reads from the packed block's shape, gate and
// token leaf counts, all 0; the self-attention arrays from tier 2 on.
inline void SizePackedArrays(AttentiveBlock& b) {
  const int T = b.num_tokens, H = b.num_heads, K = b.num_outputs, D = b.d_attn;
  size_t total = 0;
  for (int32_t L : b.leaves_per_token) total += static_cast<size_t>(L);
  const size_t per_leaf = total * static_cast<size_t>(H) * static_cast<size_t>(D);
  const int q = b.attention_mode == "score_tree" ? T : D;
  b.leaf_values.assign(total * static_cast<size_t>(K), 0.0f);
  b.queries.assign(static_cast<size_t>(b.gate_leaves) * static_cast<size_t>(H * q), 0.0f);
  b.keys.assign(per_leaf, 0.0f);
  b.readout_bias.assign(static_cast<size_t>(H * T), 0.0f);
  if (b.tier >= 2) {
    b.sa_queries.assign(per_leaf, 0.0f);
    b.sa_keys.assign(per_leaf, 0.0f);
    b.pair_bias.assign(static_cast<size_t>(H * T * T), 0.0f);
  }
}

// Half-widths of a packed block's random arrays, drawn in this member order;
// 0 draws nothing for an array. A head weight is head_weight_low + u when
// head_weight_low is above 0, else 1/H without a draw (readout heads first,
// then the self-attention heads after pair_bias, from tier 2 on).
struct PackedScales {
  double leaf_values = 0.0;
  double queries = 0.0;
  double keys = 0.0;
  double readout_bias = 0.0;
  double sa_queries = 0.0;
  double sa_keys = 0.0;
  double pair_bias = 0.0;
  float head_weight_low = 0.0f;
};

inline void DrawPackedParams(AttentiveBlock& b, Rng& rng, const PackedScales& s) {
  const auto draw = [&rng](std::vector<float>& v, double a) {
    if (a != 0.0) Fill(v, rng, a);
  };
  const auto heads = [&](auto& weights) {
    for (int h = 0; h < b.num_heads; ++h) {
      weights[h] = s.head_weight_low > 0.0f ? s.head_weight_low + static_cast<float>(rng.Uniform())
                                            : 1.0f / static_cast<float>(b.num_heads);
    }
  };
  draw(b.leaf_values, s.leaf_values);
  draw(b.queries, s.queries);
  draw(b.keys, s.keys);
  draw(b.readout_bias, s.readout_bias);
  heads(b.head_weights);
  if (b.tier < 2) return;
  draw(b.sa_queries, s.sa_queries);
  draw(b.sa_keys, s.sa_keys);
  draw(b.pair_bias, s.pair_bias);
  heads(b.sa_head_weights);
}

}  // namespace orvane::block_fixture
