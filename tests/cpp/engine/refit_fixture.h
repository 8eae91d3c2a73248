// A small attentive block for the refit and line-search tests: hand-drawn
// leaf ids (no tree learner), random gradients, the engine's own initial
// parameters and a first unfrozen forward pass with every option.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/rng.h"
#include "orvane/core/token_plan.h"
#include "orvane/engine/attention_engine.h"
#include "orvane/engine/line_search.h"
#include "orvane/engine/refitter.h"

namespace orvane::refit_test {

struct Shape {
  int tier = 2;
  int T = 2;
  int H = 2;
  int K = 1;
  int D = 2;
  std::vector<int32_t> leaves = {3, 2};
  int G = 2;
  int N = 40;
  std::string mode = "qk_leaf";
};

// Not copyable or movable: the refitter and line search hold references into it.
struct RefitBlock {
  RefitBlock(const Config& base, const Shape& s, uint64_t seed = 7) : cfg(base) {
    cfg.tier = s.tier;
    cfg.d_attn = s.D;
    cfg.attention_mode = s.mode;
    N = s.N;
    work.Resize(s.N, s.T, s.H, s.K, s.tier);
    Rng rng(seed);
    // Leaf ids reach every leaf but the last of trees with 3 or more leaves,
    // so the empty-leaf paths are taken.
    for (int t = 0; t <= s.T; ++t) {
      const int L = t < s.T ? s.leaves[static_cast<size_t>(t)] : s.G;
      const uint64_t reach = static_cast<uint64_t>(L >= 3 ? L - 1 : L);
      for (int r = 0; r < s.N; ++r) Leaf(t, r) = static_cast<int16_t>(rng.Next() % reach);
    }
    grad.resize(static_cast<size_t>(s.N) * static_cast<size_t>(s.K));
    hess.resize(grad.size());
    for (double& g : grad) g = 2.0 * rng.Uniform() - 1.0;
    for (double& h : hess) h = 0.25 + rng.Uniform();
    params.Init(s.T, s.H, s.K, s.D, s.mode, s.G, s.leaves, s.tier);
    engine = std::make_unique<AttentionEngine>(cfg, N, plan);
    engine->InitParams(params, grad, hess, work);
    // Give the self-attention and head parameters something to move from.
    auto u = [&rng](double a) { return static_cast<float>(a * (2.0 * rng.Uniform() - 1.0)); };
    for (float& v : params.sa_queries) v = u(0.5);
    for (float& v : params.sa_keys) v = u(0.5);
    for (auto& head : params.pair_bias)
      for (auto& row : head)
        for (float& v : row) v = u(0.3);
    for (auto& row : params.readout_bias)
      for (float& v : row) v = u(0.3);
    for (float& v : params.rho_logits) v = u(0.5);
    if (s.tier >= 2)
      for (float& v : params.rhoA_logits) v = u(0.5);
    params.UpdateRho();
    params.UpdateRhoA();
    RebuildAndForward(ForwardOpts::All());
    refitter = std::make_unique<Refitter>(cfg, grad, hess, work, params, *engine, readout_lut, sa_lut);
    refitter->BuildCSR();
    search = std::make_unique<LineSearch>(cfg, *refitter, params, work, *engine, readout_lut, sa_lut, grad,
                                          hess);
  }
  RefitBlock(const RefitBlock&) = delete;
  RefitBlock& operator=(const RefitBlock&) = delete;

  int16_t& Leaf(int t, int r) {
    return work.leaf_ids[static_cast<size_t>(t) * static_cast<size_t>(N) + static_cast<size_t>(r)];
  }

  void RebuildAndForward(const ForwardOpts& opts) {
    engine->BuildReadoutLUT(params, readout_lut);
    if (cfg.tier >= 2) engine->BuildSelfAttnLUT(params, sa_lut);
    engine->Forward(params, readout_lut, sa_lut, grad, hess, work, false, opts);
  }

  // The attention refits of one inner step, as the trainer runs them outside
  // frozen iterations.
  void RefitAttention() {
    refitter->RefitReadout();
    if (cfg.tier > 1) refitter->RefitSelfAttn();
    refitter->RefitHeads();
  }

  Config cfg;
  int N = 0;
  TokenPlan plan;
  BlockWork work;
  BlockParams params;
  ReadoutLUT readout_lut;
  SelfAttnLUT sa_lut;
  std::vector<double> grad, hess;
  std::unique_ptr<AttentionEngine> engine;
  std::unique_ptr<Refitter> refitter;
  std::unique_ptr<LineSearch> search;
};

// Element-for-element equality of every member.
inline void ExpectSameParams(const BlockParams& a, const BlockParams& b) {
  EXPECT_EQ(a.num_tokens, b.num_tokens);
  EXPECT_EQ(a.num_heads, b.num_heads);
  EXPECT_EQ(a.num_outputs, b.num_outputs);
  EXPECT_EQ(a.d_attn, b.d_attn);
  EXPECT_EQ(a.attention_mode, b.attention_mode);
  EXPECT_EQ(a.gate_leaves, b.gate_leaves);
  EXPECT_EQ(a.query_width, b.query_width);
  EXPECT_EQ(a.leaves_per_token, b.leaves_per_token);
  EXPECT_EQ(a.key_offsets, b.key_offsets);
  EXPECT_EQ(a.value_offsets, b.value_offsets);
  EXPECT_EQ(a.leaf_values, b.leaf_values);
  EXPECT_EQ(a.queries, b.queries);
  EXPECT_EQ(a.keys, b.keys);
  EXPECT_EQ(a.sa_queries, b.sa_queries);
  EXPECT_EQ(a.sa_keys, b.sa_keys);
  EXPECT_EQ(a.readout_bias, b.readout_bias);
  EXPECT_EQ(a.pair_bias, b.pair_bias);
  EXPECT_EQ(a.rho, b.rho);
  EXPECT_EQ(a.rhoA, b.rhoA);
  EXPECT_EQ(a.rho_logits, b.rho_logits);
  EXPECT_EQ(a.rhoA_logits, b.rhoA_logits);
}

}  // namespace orvane::refit_test
