// Forward pass of the attention block: attention, outputs, option semantics,
// head statistics and the derivatives of the block objective.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/blocks/random_block.h"
#include "orvane/core/blocked_sum.h"
#include "orvane/core/rng.h"
#include "orvane/engine/blocks/attention_engine.h"

namespace orvane {
namespace {

// A block with random parameters and hand-drawn leaf ids: no tree learner.
// The gate leaf of row r is r % G.
struct Block : block_fixture::BlockState {
  Block(int tier, int T, int H, int K, int D, const std::vector<int32_t>& leaves, int G, int rows,
        uint64_t seed = 1) {
    Init(tier, T, H, K, D, "qk_leaf", G, leaves, rows);
    // Both penalties start at zero so that Objective and the gradients hold only the quadratic
    // term; tests that need entropy or diversity set these weights again before BuildTables.
    cfg.lambda_ent = 0.0;
    cfg.lambda_div = 0.0;
    Rng rng(seed);
    // Leaf ids come for the token trees only; the gate leaves are set by hand on the next line.
    DrawLeafIds(rng, block_fixture::LeafReach::kEvery, /*with_gate=*/false);
    // Tree index T, one past the last token, holds the gate leaf: with G = 3 rows 0..5 get gate
    // leaves 0, 1, 2, 0, 1, 2.
    for (int r = 0; r < N; ++r) Leaf(T, r) = static_cast<int16_t>(r % G);
    DrawParams(rng, {.leaf_values = 1.0, .queries = 1.0, .keys = 1.0, .sa = 1.0});
    block_fixture::Fill(params.readout_bias, rng, 0.5);
    block_fixture::Fill(params.pair_bias, rng, 0.5);
    DrawParams(rng, {.rho_logits = 1.0, .rhoA_logits = 1.0});
    // Rho and rhoA are derived from their logits, so these updates must follow the draw of the
    // logits just above.
    params.UpdateRho();
    params.UpdateRhoA();
    // Gradients and Hessians are drawn per row and output; they feed Objective and the residual
    // the forward pass writes.
    DrawGradients(rng, 1.0);
    DrawHessians(rng, 0.5);
  }

  // The tables read by Forward come from params, cfg and plan as they are now, so every test calls
  // this again after changing any of them.
  void BuildTables() { BlockState::BuildTables(AttentionEngine(cfg, N, plan)); }

  // A fresh engine is built per call; everything that carries over between calls lives in work,
  // which is what lets later passes reuse stored attention.
  void Run(bool frozen, const ForwardOpts& opts) {
    AttentionEngine(cfg, N, plan).Forward(params, readout, self_attention, grad, hess, work, frozen, opts);
  }

  int T() const { return params.num_tokens; }
  int H() const { return params.num_heads; }
  int K() const { return params.num_outputs; }
  // Leaf values are one table per token, starting at value_offsets[t], with K floats per leaf of
  // that token's tree.
  float V(int r, int t, int k) const {
    return params.leaf_values[static_cast<size_t>(params.value_offsets[static_cast<size_t>(t)] +
                                                  Leaf(t, r) * K() + k)];
  }
  // attn is laid out as row, then head, then token.
  float Attn(int r, int h, int t) const { return work.attn[static_cast<size_t>((r * H() + h) * T() + t)]; }
  float SelfAttn(int r, int h, int t, int m) const {
    // sa_attn is laid out as row, head, query token t, then key token m, so each row owns H*T*T
    // entries.
    return work.sa_attn[static_cast<size_t>(((r * H() + h) * T() + t) * T() + m)];
  }
  // token_out is laid out as row, token, then output.
  float X(int r, int t, int k) const { return work.token_out[static_cast<size_t>((r * T() + t) * K() + k)]; }

  // The block objective: sum of g f + h f^2 / 2 plus the entropy term.
  double Objective() const {
    // Summed in double; the diversity penalty is not part of this objective, so the
    // finite-difference tests leave lambda_div at zero.
    double q = 0.0;
    for (size_t i = 0; i < grad.size(); ++i) {
      const double f = work.output[i];
      q += grad[i] * f + 0.5 * hess[i] * f * f;
    }
    for (size_t i = 0; i < work.attn.size(); ++i) {
      q += cfg.lambda_ent * static_cast<double>(work.attn[i]) * static_cast<double>(work.log_attn[i]);
    }
    return q;
  }
};

// Writes a sentinel into every work array, so a later pass that leaves an array alone can be
// detected by the sentinel still being there.
void Fill(BlockWork& w, float v) {
  for (auto* a : {&w.attn, &w.log_attn, &w.token_mix, &w.sa_attn, &w.token_weight, &w.token_out,
                  &w.readout_grad, &w.readout_hess, &w.sa_grad, &w.sa_hess}) {
    std::fill(a->begin(), a->end(), v);
  }
  std::fill(w.output.begin(), w.output.end(), v);
  std::fill(w.residual.begin(), w.residual.end(), v);
  std::fill(w.head_maps.begin(), w.head_maps.end(), v);
}

// With one token the softmax over tokens is exactly 1 and its log exactly 0, so the output is the
// head-weighted leaf value and the residual is g + f h, the derivative of the objective in f.
TEST(AttentionForwardTest, SingleTokenHasAttentionOne) {
  for (bool frozen : {true, false}) {
    for (int H : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "frozen " << frozen << " H " << H);
      // One token tree with 3 leaves, 2 gate leaves and 6 rows; tier 0 is used only for the
      // single-head case.
      Block b(/*tier=*/H == 1 ? 0 : 1, /*T=*/1, H, /*K=*/2, /*D=*/4, {3}, /*G=*/2, /*N=*/6);
      b.BuildTables();
      b.Run(frozen, ForwardOpts::All());
      float rho_sum = 0.0f;
      for (int h = 0; h < H; ++h) rho_sum += b.params.rho[static_cast<size_t>(h)];
      for (int r = 0; r < b.N; ++r) {
        for (int h = 0; h < H; ++h) {
          EXPECT_EQ(b.Attn(r, h, 0), 1.0f);
          EXPECT_EQ(b.work.log_attn[static_cast<size_t>(r * H + h)], 0.0f);
        }
        for (int k = 0; k < 2; ++k) {
          const double f = b.work.output[static_cast<size_t>(r * 2 + k)];
          EXPECT_EQ(f, static_cast<double>(rho_sum * b.V(r, 0, k)));
          // Equal to the line above only when the single head weight is exactly 1.
          if (H == 1) {
            EXPECT_EQ(f, b.V(r, 0, k));
          }
          EXPECT_EQ(b.work.residual[static_cast<size_t>(r * 2 + k)],
                    b.grad[static_cast<size_t>(r * 2 + k)] + f * b.hess[static_cast<size_t>(r * 2 + k)]);
        }
      }
    }
  }
}

// A frozen pass with T = 4 must give every attention 1/4 and log-attention -log 4, and pass leaf
// values through unmixed.
TEST(AttentionForwardTest, FrozenIsUniformWithoutSelfAttention) {
  Block b(2, 4, 2, 1, 4, {3, 2, 4, 1}, 3, 9);
  // Diversity is switched on so the test shows head maps stay off in a frozen pass even when they
  // would be wanted.
  b.cfg.lambda_div = 0.01;
  b.BuildTables();
  // The -7 sentinel marks arrays the frozen pass must not write.
  Fill(b.work, -7.0f);
  b.Run(/*frozen=*/true, ForwardOpts::All());
  for (float a : b.work.attn) EXPECT_EQ(a, 0.25f);
  for (float la : b.work.log_attn) EXPECT_EQ(la, -std::log(4.0f));
  for (int r = 0; r < b.N; ++r) {
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(b.X(r, t, 0), b.V(r, t, 0));
      EXPECT_EQ(b.work.token_weight[static_cast<size_t>(r * 4 + t)], b.work.token_mix[static_cast<size_t>(r * 4 + t)]);
    }
  }
  // Neither gradient, nor maps, nor head statistics in a frozen pass.
  for (const auto* a : {&b.work.readout_grad, &b.work.readout_hess, &b.work.sa_attn, &b.work.sa_grad, &b.work.sa_hess}) {
    for (float v : *a) EXPECT_EQ(v, -7.0f);
  }
  for (double v : b.work.head_maps) EXPECT_EQ(v, -7.0);
  EXPECT_FALSE(b.work.has_head_maps);
}

// Recomputes the readout softmax by hand; EXPECT_EQ is bitwise, so the max shift, the 1e-15 in the
// denominator and the order of float operations must match the engine exactly.
TEST(AttentionForwardTest, ReadoutSoftmaxOfTableScores) {
  Block b(1, 3, 2, 1, 3, {2, 3, 2}, 4, 8);
  b.BuildTables();
  b.Run(false, ForwardOpts::All());
  for (int r = 0; r < b.N; ++r) {
    for (int h = 0; h < 2; ++h) {
      float z[3], m = -1e38f, s = 0.0f;
      for (int t = 0; t < 3; ++t) {
        // The score depends on the head, the token, the row's gate leaf (tree T) and the row's
        // leaf in that token's tree.
        z[t] = b.readout.At(h, t, b.Leaf(3, r), b.Leaf(t, r));
        m = std::max(m, z[t]);
      }
      for (int t = 0; t < 3; ++t) s += std::exp(z[t] - m);
      for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(b.Attn(r, h, t), std::exp(z[t] - m) * (1.0f / (s + 1e-15f)));
        EXPECT_EQ(b.work.log_attn[static_cast<size_t>((r * 2 + h) * 3 + t)], (z[t] - m) - std::log(s + 1e-15f));
      }
    }
  }
}

struct MaskCase {
  const char* attn_mask;
  std::vector<uint32_t> masks;
  bool masked;
};

// Bit m of token t's mask lets t attend key m: token 0 with 0b011 may attend keys 0 and 1 but not
// 2, token 1 with 0 may attend nothing, token 2 with 0b111 attends all.
TEST(AttentionForwardTest, TokenMasks) {
  const MaskCase cases[] = {
      {"feature_local", {0b011, 0b000, 0b111}, true},
      {"feature_local", {0b011, 0b000}, false},  // mask count differs from T
      {"full", {0b011, 0b000, 0b111}, false},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attn_mask << " masks " << c.masks.size());
    Block b(2, 3, 2, 1, 2, {2, 3, 2}, 2, 10);
    b.cfg.attn_mask = c.attn_mask;
    // Setting the plan's token count to the mask count is what makes the second case disagree with
    // T = 3, and then no mask applies.
    b.plan.num_tokens = static_cast<int32_t>(c.masks.size());
    b.plan.token_masks = c.masks;
    b.BuildTables();
    b.Run(false, ForwardOpts::All());
    for (int r = 0; r < b.N; ++r) {
      for (int h = 0; h < 2; ++h) {
        if (c.masked) {
          EXPECT_EQ(b.SelfAttn(r, h, 0, 2), 0.0f);
          EXPECT_GT(b.SelfAttn(r, h, 0, 0), 0.0f);
          // A token that may attend nothing attends every token uniformly.
          for (int m = 0; m < 3; ++m) EXPECT_EQ(b.SelfAttn(r, h, 1, m), 1.0f / (3.0f + 1e-15f));
        } else {
          for (int t = 0; t < 3; ++t)
            for (int m = 0; m < 3; ++m) EXPECT_GT(b.SelfAttn(r, h, t, m), 0.0f);
          // Key 2 is where the row is masked in the masked case; unmasked, token 1's weights must
          // differ, not fall back to uniform.
          EXPECT_NE(b.SelfAttn(r, h, 1, 0), b.SelfAttn(r, h, 1, 1));
        }
        for (int m = 0; m < 3; ++m) EXPECT_GT(b.SelfAttn(r, h, 2, m), 0.0f);
      }
    }
  }
}

// Token outputs blend the raw leaf value with the head-weighted self-attention mix: X = (1 - eta)
// V_t + eta sum over h and m of rhoA_h A V_m.
TEST(AttentionForwardTest, EtaBlendsSelfAttentionOutput) {
  for (double eta : {0.0, 0.3, 1.0}) {
    SCOPED_TRACE(eta);
    Block b(2, 3, 2, 2, 4, {3, 2, 3}, 3, 7);
    b.cfg.eta_attn = eta;
    b.BuildTables();
    b.Run(false, ForwardOpts::All());
    for (int r = 0; r < b.N; ++r) {
      for (int t = 0; t < 3; ++t) {
        for (int k = 0; k < 2; ++k) {
          double acc = 0.0;
          for (int h = 0; h < 2; ++h)
            for (int m = 0; m < 3; ++m)
              acc += static_cast<double>(b.params.rhoA[static_cast<size_t>(h)] * b.SelfAttn(r, h, t, m) * b.V(r, m, k));
          if (eta == 0.0) {
            EXPECT_EQ(b.X(r, t, k), b.V(r, t, k));
          }
          if (eta == 1.0) {
            EXPECT_EQ(b.X(r, t, k), static_cast<float>(acc));
          }
          EXPECT_EQ(b.X(r, t, k), static_cast<float>((1.0 - eta) * b.V(r, t, k) + eta * acc));
        }
      }
      // The maps are computed whatever eta is.
      EXPECT_NE(b.SelfAttn(r, 0, 0, 0), b.SelfAttn(r, 0, 0, 1));
    }
  }
}

// Tier 1 and tier 2 are both checked, to a 1e-6 tolerance, since the weights are summed in a
// different order from the output.
TEST(AttentionForwardTest, TokenWeightsReproduceTheOutput) {
  // f = sum over t of w_t V_t: the output is linear in the leaf values with
  // the token weights as coefficients, with and without self-attention.
  for (int tier : {1, 2}) {
    SCOPED_TRACE(tier);
    Block b(tier, 4, 3, 2, 3, {3, 2, 4, 2}, 3, 11);
    b.cfg.eta_attn = 0.7;
    b.BuildTables();
    b.Run(false, ForwardOpts::All());
    for (int r = 0; r < b.N; ++r) {
      for (int k = 0; k < 2; ++k) {
        double f = 0.0;
        for (int t = 0; t < 4; ++t) f += b.work.token_weight[static_cast<size_t>(r * 4 + t)] * static_cast<double>(b.V(r, t, k));
        EXPECT_NEAR(f, b.work.output[static_cast<size_t>(r * 2 + k)], 1e-6);
      }
    }
  }
}

// Each option recomputes only its own arrays; a pass without an option reuses what an earlier pass
// left in work.
TEST(AttentionForwardTest, OptionsLeaveOtherArraysAlone) {
  Block b(2, 3, 2, 1, 2, {2, 3, 2}, 3, 8);
  b.cfg.lambda_ent = 0.01;
  b.BuildTables();
  b.Run(false, ForwardOpts::All());
  // A full snapshot of work, compared array by array below.
  const BlockWork before = b.work;

  // New readout scores and leaf values, then only the readout attention.
  for (auto& row : b.params.readout_bias)
    for (float& v : row) v += 0.5f * v + 0.25f;
  // Doubling the leaf values would change token_out if self-attention outputs were rebuilt, so an
  // unchanged token_out shows they were not.
  for (float& v : b.params.leaf_values) v *= 2.0f;
  b.BuildTables();
  ForwardOpts opts;
  opts.readout = true;
  // Gradient options are off here, so readout_grad, readout_hess, sa_grad and sa_hess must keep
  // their earlier values.
  b.Run(false, opts);
  EXPECT_NE(b.work.attn, before.attn);
  EXPECT_NE(b.work.token_mix, before.token_mix);
  EXPECT_NE(b.work.output, before.output);
  // Self-attention applies but is not recomputed: maps and token outputs
  // (computed from the old leaf values) stay.
  EXPECT_EQ(b.work.sa_attn, before.sa_attn);
  EXPECT_EQ(b.work.token_out, before.token_out);
  EXPECT_EQ(b.work.token_weight, before.token_weight);
  EXPECT_EQ(b.work.readout_grad, before.readout_grad);
  EXPECT_EQ(b.work.readout_hess, before.readout_hess);
  EXPECT_EQ(b.work.sa_grad, before.sa_grad);
  EXPECT_EQ(b.work.sa_hess, before.sa_hess);

  // No option at all: the stored attention is reused.
  const BlockWork mid = b.work;
  b.Run(false, ForwardOpts{});
  EXPECT_EQ(b.work.attn, mid.attn);
  EXPECT_EQ(b.work.output, mid.output);

  // Token weights of a call without self_attn use the stored maps.
  std::fill(b.work.sa_attn.begin(), b.work.sa_attn.end(), 0.0f);
  ForwardOpts tw;
  tw.token_weights = true;
  b.Run(false, tw);
  for (int r = 0; r < b.N; ++r) {
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(b.work.token_weight[static_cast<size_t>(r * 3 + t)],
                static_cast<float>(0.5 * b.work.token_mix[static_cast<size_t>(r * 3 + t)]));
    }
  }
}

// A map is kept only with more than one head, a positive lambda_div and self-attention recomputed;
// the cases cover each condition failing alone.
TEST(AttentionForwardTest, HeadMapsAreChunkedMeans) {
  struct Case {
    int H;
    double lambda_div;
    bool self_attn;
    bool expect_maps;
  };
  const Case cases[] = {{2, 0.01, true, true}, {3, 0.01, true, true}, {2, 0.0, true, false},
                        {1, 0.01, true, false}, {2, 0.01, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "H " << c.H << " lambda_div " << c.lambda_div << " self_attn " << c.self_attn);
    Block b(2, 3, c.H, 1, 2, {2, 3, 2}, 3, 150);
    b.cfg.lambda_div = c.lambda_div;
    b.BuildTables();
    // This first full pass leaves maps in sa_attn, so the self_attn = false case has stored maps
    // and still must not build head maps from them.
    b.Run(false, ForwardOpts::All());  // maps for the self_attn = false case
    b.work.has_head_maps = false;
    // The -1 sentinel shows whether the second pass wrote the head maps.
    std::fill(b.work.head_maps.begin(), b.work.head_maps.end(), -1.0);
    ForwardOpts opts = ForwardOpts::All();
    opts.self_attn = c.self_attn;
    b.Run(false, opts);
    EXPECT_EQ(b.work.has_head_maps, c.expect_maps);
    // H*T*T with T = 3, the size of one row's block of self-attention maps.
    const size_t htt = static_cast<size_t>(c.H) * 9u;
    for (size_t i = 0; i < htt; ++i) {
      if (!c.expect_maps) {
        EXPECT_EQ(b.work.head_maps[i], -1.0);
        continue;
      }
      // BlockedSum is used so the mean matches the engine's sum bit for bit; it averages entry i
      // over all 150 rows.
      const double sum = BlockedSum(b.N, [&](int64_t r) { return static_cast<double>(b.work.sa_attn[static_cast<size_t>(r) * htt + i]); });
      EXPECT_EQ(b.work.head_maps[i], (1.0 / b.N) * sum);
    }
  }
}

// lambda_div * sum over head pairs of cos^2 of their maps.
double DiversityPenalty(const std::vector<double>& maps, int H, size_t tt, double lambda_div) {
  double p = 0.0;
  for (int a = 0; a < H; ++a) {
    for (int b = a + 1; b < H; ++b) {
      double ab = 0, aa = 0, bb = 0;
      for (size_t i = 0; i < tt; ++i) {
        ab += maps[static_cast<size_t>(a) * tt + i] * maps[static_cast<size_t>(b) * tt + i];
        aa += maps[static_cast<size_t>(a) * tt + i] * maps[static_cast<size_t>(a) * tt + i];
        bb += maps[static_cast<size_t>(b) * tt + i] * maps[static_cast<size_t>(b) * tt + i];
      }
      p += lambda_div * ab * ab / (aa * bb);
    }
  }
  return p;
}

TEST(AttentionForwardTest, HeadDiversityGradient) {
  const int H = 3, T = 3;
  const size_t tt = 9;
  Block b(2, T, H, 1, 2, {2, 3, 2}, 3, 20);
  b.cfg.lambda_div = 0.5;
  b.BuildTables();
  b.Run(false, ForwardOpts::All());
  // Random maps stand in for the mean maps, so the gradient is checked at an arbitrary point
  // rather than at the maps the rows produce.
  std::vector<double> maps(H * tt);
  Rng rng(4);
  for (double& v : maps) v = rng.Uniform();

  ForwardOpts opts;
  opts.grad_self_attn = true;
  b.work.has_head_maps = false;
  // With has_head_maps off the pass gives the self-attention gradient without the penalty; the
  // difference of the two passes isolates the penalty's share.
  b.Run(false, opts);
  const std::vector<float> plain = b.work.sa_grad;
  b.work.head_maps = maps;
  b.work.has_head_maps = true;
  b.Run(false, opts);
  const std::vector<float> with = b.work.sa_grad;

  // The mean-map gradient by central differences of the penalty.
  std::vector<double> dmap(maps.size());
  for (size_t i = 0; i < maps.size(); ++i) {
    std::vector<double> up = maps, down = maps;
    up[i] += 1e-6;
    down[i] -= 1e-6;
    // Central difference with step 1e-6 on each mean-map entry, giving dPenalty/dmap.
    dmap[i] = (DiversityPenalty(up, H, tt, 0.5) - DiversityPenalty(down, H, tt, 0.5)) / 2e-6;
  }
  for (int r = 0; r < b.N; ++r) {
    for (int h = 0; h < H; ++h) {
      for (int t = 0; t < T; ++t) {
        double dv = 0.0;
        for (int m = 0; m < T; ++m) dv += b.SelfAttn(r, h, t, m) * dmap[static_cast<size_t>(h * 9 + t * 3 + m)];
        for (int m = 0; m < T; ++m) {
          const size_t i = static_cast<size_t>(((r * H + h) * T + t) * T + m);
          // The penalty gradient in a map entry pulled back through the softmax over keys (A times
          // dmap minus its A-weighted mean dv) and divided by N, since each map is a mean over N
          // rows.
          const double expect = b.SelfAttn(r, h, t, m) * (dmap[static_cast<size_t>(h * 9 + t * 3 + m)] - dv) / b.N;
          EXPECT_NEAR(with[i] - plain[i], expect, 1e-6);
        }
      }
    }
  }

  // A head whose map is zero takes no part; a single other head leaves no pair.
  for (size_t i = tt; i < maps.size(); ++i) b.work.head_maps[i] = 0.0;
  b.Run(false, opts);
  EXPECT_EQ(b.work.sa_grad, plain);
}

// Central differences of the block objective in one table score. Step 2^-6 on
// scores of order one: the truncation error (step^2/6 times the third
// derivative) is about 1e-5, and the objective, computed from float attention
// and float products, carries a relative rounding of about 1e-7, which the
// division by 2 x step magnifies to about 1e-5 here; the analytic gradient is
// accumulated in float. 1e-3 (absolute plus relative) leaves a wide margin yet
// catches a missing factor or term.
constexpr float kStep = 1.0f / 64.0f;

// The tolerance is absolute near zero and relative for large numeric values.
bool Near(double analytic, double numeric) {
  return std::fabs(analytic - numeric) <= 1e-3 * (1.0 + std::fabs(numeric));
}

TEST(AttentionForwardTest, ReadoutGradientsMatchFiniteDifferences) {
  for (int tier : {1, 2}) {
    SCOPED_TRACE(tier);
    // One gate leaf per row: every readout table entry belongs to one row.
    const int N = 12, T = 3, H = 2, K = 2;
    // G = N gives each row its own gate leaf r, so perturbing one readout entry moves only that
    // row's output.
    Block b(tier, T, H, K, 3, {2, 3, 2}, /*G=*/N, N, 11);
    b.cfg.lambda_ent = 0.05;
    b.cfg.eta_attn = 0.4;
    b.BuildTables();
    b.Run(false, ForwardOpts::All());
    const BlockWork base = b.work;
    ForwardOpts readout_only;
    readout_only.readout = true;
    for (int r = 0; r < N; ++r) {
      for (int h = 0; h < H; ++h) {
        for (int t = 0; t < T; ++t) {
          SCOPED_TRACE(::testing::Message() << "row " << r << " head " << h << " token " << t);
          // Readout table layout: head, token, gate leaf (here the row, out of N), then token leaf
          // with 3 slots, the largest leaf count in {2, 3, 2}.
          const size_t e = ((static_cast<size_t>(h) * T + t) * N + r) * 3 + static_cast<size_t>(b.Leaf(t, r));
          const float z = b.readout.table[e];
          b.readout.table[e] = z + kStep;
          b.Run(false, readout_only);
          const double q_up = b.Objective();
          // The up-perturbed outputs of row r are kept to form df with the down-perturbed outputs
          // after the next pass.
          const std::vector<double> f_up(b.work.output.begin() + r * K, b.work.output.begin() + (r + 1) * K);
          b.readout.table[e] = z - kStep;
          b.Run(false, readout_only);
          const double q_down = b.Objective();
          // Restoring the entry before the next iteration keeps each difference to one table
          // entry; work is left at the down pass, which the next readout-only pass overwrites.
          b.readout.table[e] = z;
          double curvature = 0.0;
          for (int k = 0; k < K; ++k) {
            const double df = (f_up[static_cast<size_t>(k)] - b.work.output[static_cast<size_t>(r * K + k)]) / (2.0 * kStep);
            // Gauss-Newton curvature: the sum over outputs of (df/dz)^2 h, which the analytic
            // Hessian must match once the damping eps_damping is taken off.
            curvature += df * df * b.hess[static_cast<size_t>(r * K + k)];
          }
          const size_t i = static_cast<size_t>((r * H + h) * T + t);
          EXPECT_PRED2(Near, base.readout_grad[i], (q_up - q_down) / (2.0 * kStep));
          EXPECT_PRED2(Near, base.readout_hess[i] - static_cast<float>(b.cfg.eps_damping), curvature);
        }
      }
    }
  }
}

TEST(AttentionForwardTest, SelfAttentionGradientsMatchFiniteDifferences) {
  const int N = 10, T = 3, H = 2, K = 2;
  const std::vector<int32_t> leaves = {2, 3, 2};
  // lambda_ent stays zero here, so the objective differenced is only g f + h f^2 / 2.
  Block b(2, T, H, K, 3, leaves, 3, N, 21);
  b.cfg.eta_attn = 0.6;
  b.BuildTables();
  b.Run(false, ForwardOpts::All());
  const BlockWork base = b.work;
  ForwardOpts sa_only;
  sa_only.self_attn = true;
  // Self-attention table layout: head, query token, key token, query leaf, key leaf, with
  // max_leaves slots for each leaf index.
  const size_t L = static_cast<size_t>(b.self_attention.max_leaves);
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      for (int m = 0; m < T; ++m) {
        for (int l = 0; l < leaves[static_cast<size_t>(t)]; ++l) {
          for (int lm = 0; lm < leaves[static_cast<size_t>(m)]; ++lm) {
            // On the diagonal t == m both leaves come from the same tree, so only l == lm can be
            // reached by a row.
            if (t == m && l != lm) continue;  // no row is in two leaves of one tree
            SCOPED_TRACE(::testing::Message() << h << " " << t << " " << m << " " << l << " " << lm);
            // The entry is shared by every row in these two leaves.
            double analytic = 0.0;
            for (int r = 0; r < N; ++r) {
              // A table entry feeds every row in leaf l of tree t and leaf lm of tree m, so its
              // gradient is the sum of those rows' per-row gradients.
              if (b.Leaf(t, r) == l && b.Leaf(m, r) == lm)
                analytic += base.sa_grad[static_cast<size_t>(((r * H + h) * T + t) * T + m)];
            }
            const size_t e = ((((static_cast<size_t>(h) * T + t) * T + m) * L + l) * L) + static_cast<size_t>(lm);
            const float s = b.self_attention.table[e];
            b.self_attention.table[e] = s + kStep;
            // Only self-attention is recomputed; the readout attention stays as stored, so the
            // difference measures this entry alone.
            b.Run(false, sa_only);
            const double q_up = b.Objective();
            b.self_attention.table[e] = s - kStep;
            b.Run(false, sa_only);
            const double q_down = b.Objective();
            b.self_attention.table[e] = s;
            EXPECT_PRED2(Near, analytic, (q_up - q_down) / (2.0 * kStep));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
