// Line search over one inner refit step: acceptance, backtracking between
// snapshot and proposal, rollback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/blocks/refit_fixture.h"
#include "orvane/engine/blocks/line_search.h"

namespace orvane::refit_test {
namespace {

// The state after a rollback is the snapshot's, with tables and work arrays
// rebuilt from it: a second forward pass from the same parameters changes no bit.
void ExpectWorkMatchesParams(RefitBlock& b) {
  const std::vector<double> output = b.work.output;
  const std::vector<float> attn = b.work.attn, weight = b.work.token_weight, rgrad = b.work.readout_grad;
  const std::vector<float> table = b.readout.table;
  b.RebuildAndForward(ForwardOpts::All());
  EXPECT_EQ(b.readout.table, table);
  EXPECT_EQ(b.work.output, output);
  EXPECT_EQ(b.work.attn, attn);
  EXPECT_EQ(b.work.token_weight, weight);
  EXPECT_EQ(b.work.readout_grad, rgrad);
}

// Snapshot at the block's initial state (fresh forward pass), then a proposal
// that moves every leaf value by +3, which makes Q grow.
double SnapshotThenWorsen(RefitBlock& b) {
  b.search->SaveState();
  const double q_snap = b.refitter->EvaluateQ();
  for (float& v : b.params.leaf_values) v += 3.0f;
  for (auto& row : b.params.readout_bias)
    for (float& v : row) v += 0.5f;
  b.RebuildAndForward(ForwardOpts::All());
  return q_snap;
}

TEST(LineSearchTest, MaxBacktrackZeroRollsBackToTheSnapshot) {
  for (int tier : {1, 2}) {
    SCOPED_TRACE("tier " + std::to_string(tier));
    Config base;
    base.max_backtrack = 0;
    const Shape s{.tier = tier};
    RefitBlock b(base, s);
    b.refitter->RefitValues();
    b.search->SaveState();
    const BlockParams snapshot = b.params;
    b.RefitAttention();
    testing::internal::CaptureStderr();
    // Any Q above q0 + 1e-12 starts the backtracking.
    EXPECT_FALSE(b.search->Check(b.refitter->EvaluateQ() - 1.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // DEBUG is below the threshold
    ExpectSameParams(b.params, snapshot);
    ExpectSameParams(b.search->saved, snapshot);
    ExpectWorkMatchesParams(b);
  }
}

TEST(LineSearchTest, AcceptsUpToTheAbsoluteTolerance) {
  Config base;
  base.max_backtrack = 0;
  RefitBlock b(base, Shape{});
  b.refitter->RefitValues();
  b.search->SaveState();
  b.RefitAttention();
  const BlockParams proposal = b.params;
  const std::vector<double> output = b.work.output;
  const double q = b.refitter->EvaluateQ();
  double q0 = q - 1e-12;
  while (q0 + 1e-12 > q) q0 = std::nextafter(q0, -INFINITY);
  while (q0 + 1e-12 < q) q0 = std::nextafter(q0, INFINITY);
  ASSERT_EQ(q0 + 1e-12, q);
  EXPECT_TRUE(b.search->Check(q0));
  ExpectSameParams(b.params, proposal);
  EXPECT_EQ(b.work.output, output);

  const double below = std::nextafter(q0, -INFINITY);
  ASSERT_LT(below + 1e-12, q);
  EXPECT_FALSE(b.search->Check(below));
  ExpectSameParams(b.params, b.search->saved);
}

TEST(LineSearchTest, BetaOneRollsBackAndBetaZeroRestoresTheSnapshotAttention) {
  for (int tier : {1, 2}) {
    for (double beta : {1.0, 0.0}) {
      SCOPED_TRACE("tier " + std::to_string(tier) + " beta " + std::to_string(beta));
      Config base;
      base.beta_ls = beta;
      base.max_backtrack = 3;
      const Shape s{.tier = tier};
      RefitBlock b(base, s);
      const double q_snap = SnapshotThenWorsen(b);
      ASSERT_GT(b.refitter->EvaluateQ(), q_snap + 1.0);
      // beta 1: every trial is the proposal; beta 0: the first trial is the
      // snapshot itself, whose Q is q_snap bit for bit.
      EXPECT_EQ(b.search->Check(q_snap), beta == 0.0);
      ExpectSameParams(b.params, b.search->saved);
      EXPECT_EQ(b.refitter->EvaluateQ(), q_snap);
      ExpectWorkMatchesParams(b);
    }
  }
}

// Between the snapshot's Q and the proposal's, some trial weight beta^k is
// acceptable; the result is that mix of snapshot and proposal, element by element.
TEST(LineSearchTest, BacktrackingMixesSnapshotAndProposal) {
  for (int tier : {1, 2}) {
    SCOPED_TRACE("tier " + std::to_string(tier));
    Config base;
    base.beta_ls = 0.5;
    base.max_backtrack = 30;
    const Shape s{.tier = tier};
    RefitBlock b(base, s);
    const double q_snap = SnapshotThenWorsen(b);
    b.params.rho_logits[0] += 0.5f;
    b.params.UpdateRho();
    if (tier >= 2) b.params.pair_bias[1][0][1] -= 0.5f;
    b.RebuildAndForward(ForwardOpts::All());
    const BlockParams proposal = b.params;
    const double q0 = 0.5 * (q_snap + b.refitter->EvaluateQ());
    ASSERT_TRUE(b.search->Check(q0));
    EXPECT_LE(b.refitter->EvaluateQ(), q0 + 1e-12);

    const BlockParams& saved = b.search->saved;
    auto mix = [](float a, float p, double w) {
      return static_cast<float>(std::fma(static_cast<double>(a), 1.0 - w, w * static_cast<double>(p)));
    };
    int found = 0;
    for (int k = 1; k <= 30 && found == 0; ++k) {
      const double w = std::pow(0.5, k);
      if (b.params.leaf_values[0] == mix(saved.leaf_values[0], proposal.leaf_values[0], w)) found = k;
    }
    ASSERT_GT(found, 0);
    const double w = std::pow(0.5, found);
    for (size_t i = 0; i < proposal.leaf_values.size(); ++i) {
      EXPECT_EQ(b.params.leaf_values[i], mix(saved.leaf_values[i], proposal.leaf_values[i], w));
    }
    for (size_t t = 0; t < proposal.readout_bias[0].size(); ++t) {
      EXPECT_EQ(b.params.readout_bias[0][t], mix(saved.readout_bias[0][t], proposal.readout_bias[0][t], w));
    }
    EXPECT_EQ(b.params.rho_logits[0], mix(saved.rho_logits[0], proposal.rho_logits[0], w));
    BlockParams expect_rho = b.params;
    expect_rho.UpdateRho();
    EXPECT_EQ(b.params.rho, expect_rho.rho);
    if (tier >= 2) {
      EXPECT_EQ(b.params.pair_bias[1][0][1], mix(saved.pair_bias[1][0][1], proposal.pair_bias[1][0][1], w));
    }
    ExpectWorkMatchesParams(b);
  }
}

// Random small blocks through two inner refit steps outside frozen iterations:
// an accepted step never has Q above q0 + 1e-12, a rejected one leaves exactly
// the snapshot.
TEST(LineSearchTest, AcceptedStepsNeverIncreaseQAndRollbacksRestoreTheSnapshot) {
  Rng pick(2024);
  auto one_of = [&pick](auto... v) {
    const std::vector<std::common_type_t<decltype(v)...>> options = {v...};
    return options[pick.Next() % options.size()];
  };
  int accepted = 0, rolled_back = 0;
  for (int trial = 0; trial < 120; ++trial) {
    Config base;
    base.lambda_ent = one_of(0.0, 0.001, 0.3);
    base.lambda_q = one_of(0.1, 1e-3);
    base.lambda_k = one_of(0.1, 1e-3);
    base.lambda_z = one_of(0.1, 1e-3);
    base.eps_damping = one_of(1e-6, 1e-9);
    base.attn_step_clip = one_of(1.0, 0.0);
    base.max_backtrack = one_of(0, 2, 5);
    base.beta_ls = one_of(0.5, 0.25);
    base.eta_attn = one_of(0.5, 0.9);
    Shape s{.tier = one_of(1, 2, 3),
            .T = one_of(1, 2, 3, 4),
            .H = one_of(1, 2, 3),
            .K = one_of(1, 2),
            .D = one_of(1, 2, 4, 5),
            .leaves = {},
            .G = one_of(1, 2, 4),
            .N = one_of(5, 30, 90),
            .mode = one_of(std::string("qk_leaf"), std::string("score_tree"))};
    for (int t = 0; t < s.T; ++t) s.leaves.push_back(one_of(1, 2, 3, 5));
    SCOPED_TRACE("trial " + std::to_string(trial));
    RefitBlock b(base, s, pick.Next());
    for (int step = 0; step < 2; ++step) {
      const double q0 = b.refitter->EvaluateQ();
      b.refitter->RefitValues();
      b.search->SaveState();
      const BlockParams snapshot = b.params;
      b.RefitAttention();
      if (b.search->Check(q0)) {
        ++accepted;
        EXPECT_LE(b.refitter->EvaluateQ(), q0 + 1e-12);
      } else {
        ++rolled_back;
        ExpectSameParams(b.params, snapshot);
      }
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rolled_back, 0);
  std::printf("accepted %d, rolled back %d\n", accepted, rolled_back);
}

}  // namespace
}  // namespace orvane::refit_test
