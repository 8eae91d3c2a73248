// A small attentive block for the refit and line-search tests: hand-drawn
// leaf ids (no tree learner), random gradients, the engine's own initial
// parameters and a first unfrozen forward pass with every option.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/blocks/random_block.h"
#include "orvane/core/config.h"
#include "orvane/core/rng.h"
#include "orvane/core/token_plan.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/line_search.h"
#include "orvane/engine/blocks/refitter.h"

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
struct RefitBlock : block_fixture::BlockState {
  RefitBlock(const Config& base, const Shape& s, uint64_t seed = 7) {
    cfg = base;
    Init(s.tier, s.T, s.H, s.K, s.D, s.mode, s.G, s.leaves, s.N);
    Rng rng(seed);
    // Leaf ids reach every leaf but the last of trees with 3 or more leaves,
    // so the empty-leaf paths are taken.
    DrawLeafIds(rng, block_fixture::LeafReach::kAllButLast);
    DrawGradients(rng, 1.0);
    DrawHessians(rng, 0.25);
    engine = std::make_unique<AttentionEngine>(cfg, N, plan);
    engine->InitParams(params, grad, hess, work);
    // Give the self-attention and head parameters something to move from.
    DrawParams(rng, {.sa = 0.5,
                     .pair_bias = 0.3,
                     .readout_bias = 0.3,
                     .rho_logits = 0.5,
                     .rhoA_logits = s.tier >= 2 ? 0.5 : 0.0});
    params.UpdateRho();
    params.UpdateRhoA();
    RebuildAndForward(ForwardOpts::All());
    refitter = std::make_unique<Refitter>(cfg, grad, hess, work, params, *engine, readout, self_attention);
    refitter->BuildCSR();
    search = std::make_unique<LineSearch>(cfg, *refitter, params, work, *engine, readout, self_attention, grad,
                                          hess);
  }
  RefitBlock(const RefitBlock&) = delete;
  RefitBlock& operator=(const RefitBlock&) = delete;

  void RebuildAndForward(const ForwardOpts& opts) {
    BuildTables(*engine);
    engine->Forward(params, readout, self_attention, grad, hess, work, false, opts);
  }

  // The attention refits of one inner step, as the trainer runs them outside
  // frozen iterations.
  void RefitAttention() {
    refitter->RefitReadout();
    if (cfg.tier > 1) refitter->RefitSelfAttn();
    refitter->RefitHeads();
  }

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
