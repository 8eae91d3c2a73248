// One boosting iteration: tier-0 leaf values, training progress, the draws of
// bagging and feature subsets, the heads warning, the gate target, and the
// agreement of every packed block with the output the trainer added.
#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/blocks/block_eval_reference.h"
#include "engine/blocks/trainer_fixture.h"
#include "orvane/engine/blocks/block_trainer.h"

namespace orvane::trainer_test {
namespace {

// Largest |evaluated - trained| over the training rows, relative to 1 + the
// largest |output|. A tier-3 block mixes each row with the kernel mean of the
// context rows' evaluated outputs; context rows themselves are skipped (training
// leaves them out of their own mean, evaluation cannot).
double EvaluationGap(const TrainerRun& run, const AttentiveBlock& block) {
  const Dataset& d = *run.data;
  std::vector<const uint8_t*> cols(static_cast<size_t>(d.num_features));
  for (int f = 0; f < d.num_features; ++f) cols[f] = d.bins[f].data();
  const int K = block.num_outputs, T = block.num_tokens, N = d.num_data;
  std::vector<std::vector<int>> leaves(static_cast<size_t>(N), std::vector<int>(static_cast<size_t>(T) + 1));
  std::vector<std::vector<double>> eval(static_cast<size_t>(N));
  for (int r = 0; r < N; ++r) {
    for (int t = 0; t < T; ++t) leaves[r][t] = block.token_trees[t].FindLeaf(cols.data(), r);
    leaves[r][T] = block.gate_tree.FindLeaf(cols.data(), r);
    eval[r] = eval_reference::BlockOutput(block, leaves[r].data(), leaves[r][T], run.cfg.eta_attn);
  }
  // The trainer's batched walks give FindLeaf's leaves.
  int64_t wrong_leaves = 0;
  for (int t = 0; t <= T; ++t)
    for (int r = 0; r < N; ++r) wrong_leaves += run.trainer->work.leaf_ids[static_cast<size_t>(t) * N + r] != leaves[r][t];
  EXPECT_EQ(wrong_leaves, 0);
  const std::vector<int32_t>& context = run.trainer->context_rows;
  const bool mixing = block.tier >= 3 && block.cross_mix != 0.0f && !context.empty();
  std::vector<bool> is_context(static_cast<size_t>(N), false);
  for (int32_t c : context) is_context[c] = true;
  double gap = 0.0, scale = 1.0;
  for (int r = 0; r < N; ++r) {
    if (mixing && is_context[r]) continue;
    std::vector<double> f = eval[r];
    if (mixing) {
      std::vector<int> match;
      int M = 0;
      for (int32_t c : context) {
        int m = 0;
        for (int t = 0; t <= T; ++t) m += leaves[r][t] == leaves[c][t];
        match.push_back(m);
        M = std::max(M, m);
      }
      for (int k = 0; k < K; ++k) {
        double num = 0.0, den = 0.0;
        for (size_t i = 0; i < context.size(); ++i) {
          const double w = std::exp(-(M - match[i]) / static_cast<double>(block.row_tau));
          num += w * eval[context[i]][k];
          den += w;
        }
        f[k] = (1.0 - block.cross_mix) * f[k] + block.cross_mix * num / den;
      }
    }
    for (int k = 0; k < K; ++k) {
      const double trained = run.trainer->work.Output(static_cast<size_t>(r) * K + k);
      gap = std::max(gap, std::fabs(f[k] - trained));
      scale = std::max(scale, 1.0 + std::fabs(trained));
    }
  }
  return gap / scale;
}

bool AllZero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

Config SmallConfig(int tier) {
  Config c;
  c.tier = tier;
  c.num_tokens = 4;
  c.num_iterations = 20;  // warm-up min(10, 20 / 5) = 4
  c.min_data_in_leaf = 5;
  c.token_num_leaves = 8;
  c.gate_num_leaves = 6;
  c.learning_rate = 0.3;
  return c;
}

// ---------------------------------------------------------------------------

TEST(BlockTrainerTest, TierZeroBlockIsTheNewtonLeafValuesOfItsTree) {
  TrainerRun run(SmallConfig(0), 300, 5);
  const std::vector<double> before = run.scores;
  const AttentiveBlock block = run.Step(1);
  ASSERT_EQ(block.num_tokens, 1);
  ASSERT_EQ(block.num_heads, 1);
  EXPECT_GT(block.token_trees[0].num_leaves, 1);
  EXPECT_EQ(block.gate_leaves, block.gate_tree.num_leaves);
  EXPECT_EQ(block.head_weights[0], 1.0f);
  EXPECT_FALSE(run.trainer->frozen_output);  // tier-0 blocks are stored as trained

  // Newton values of the objective's own gradients over every row of a leaf.
  const BlockTrainer& tr = *run.trainer;
  const Tree& tree = block.token_trees[0];
  const int N = run.data->num_data;
  std::vector<double> G(tree.num_leaves, 0.0), Hs(tree.num_leaves, 0.0);
  for (int r = 0; r < N; ++r) {
    G[tr.work.leaf_ids[r]] += tr.grad[r];
    Hs[tr.work.leaf_ids[r]] += tr.hess[r];
  }
  for (int r = 0; r < N; ++r) {
    const int l = tr.work.leaf_ids[r];
    const double newton = -G[l] / (run.cfg.lambda_v + Hs[l]);
    EXPECT_NEAR(tr.work.Output(r), newton, 2e-7 * (1.0 + std::fabs(newton))) << "row " << r;
    EXPECT_EQ(run.scores[r], std::fma(run.cfg.learning_rate, tr.work.Output(r), before[r]));
  }
}

// The leaf counts the trainer takes from the learner's partitions (and from
// the leaf ids where a bag leaves rows out) are the counting sort's; the
// refit reads no row lists, so none are kept.
TEST(BlockTrainerTest, LeafIndexFromThePartitionsIsTheCountingSort) {
  for (int tier : {0, 1}) {
    for (double bagging : {1.0, 0.6}) {
      SCOPED_TRACE(testing::Message() << "tier " << tier << " bagging " << bagging);
      Config c = SmallConfig(tier);
      c.bagging_fraction = bagging;
      c.num_iterations = 4;
      TrainerRun run(c, 500, 5);
      for (int it = 1; it <= 3; ++it) {
        const AttentiveBlock block = run.Step(it);
        const BlockTrainer& tr = *run.trainer;
        LeafCSR expected;
        expected.Build(tr.work, block.num_tokens, block.gate_tree.num_leaves, block.leaves_per_token, 500);
        EXPECT_EQ(tr.leaf_index.num_tokens, expected.num_tokens);
        EXPECT_EQ(tr.leaf_index.leaf_counts, expected.leaf_counts);
        EXPECT_EQ(tr.leaf_index.offsets, expected.offsets);
        for (const std::vector<int32_t>& rows : tr.leaf_index.rows) EXPECT_TRUE(rows.empty());
      }
    }
  }
}

// One-token mode keeps no residuals, only the rule that forms them; formed
// that way they are the general code's stored residuals, bit for bit, after
// every iteration, and the outputs agree too.
TEST(BlockTrainerTest, OneTokenResidualsFormedWhereReadAreTheStoredOnes) {
  for (int steps : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << "steps " << steps);
    Config c = SmallConfig(0);
    c.inner_refit_steps = steps;
    c.objective = "binary";
    TrainerRun fast(c, 3000, 5), general(c, 3000, 5);
    general.trainer = std::make_unique<BlockTrainer>(general.cfg, *general.data, *general.objective, false);
    ASSERT_TRUE(fast.trainer->work.one_token);
    ASSERT_TRUE(fast.trainer->work.residual.empty());
    for (int it = 1; it <= 4; ++it) {
      fast.Step(it);
      general.Step(it);
      const BlockWork& a = fast.trainer->work;
      const BlockWork& b = general.trainer->work;
      const std::vector<double>& g = general.trainer->grad;
      const std::vector<double>& h = general.trainer->hess;
      // One-token mode keeps its outputs by leaf and no array of them by row.
      ASSERT_TRUE(a.output_by_leaf);
      ASSERT_TRUE(a.output.empty());
      ASSERT_EQ(b.output.size(), size_t{3000});
      for (size_t i = 0; i < b.output.size(); ++i) {
        const double f = a.Output(i);
        const double formed = a.residual_fused ? std::fma(h[i], f, g[i]) : g[i] + f * h[i];
        ASSERT_EQ(std::memcmp(&f, &b.output[i], sizeof f), 0) << "iteration " << it << " row " << i;
        ASSERT_EQ(std::memcmp(&formed, &b.residual[i], sizeof formed), 0) << "iteration " << it << " row " << i;
      }
    }
  }
}

TEST(BlockTrainerTest, RepeatedIterationsLowerTheTrainingMetric) {
  for (int tier : {0, 1, 2}) {
    SCOPED_TRACE("tier " + std::to_string(tier));
    Config c = SmallConfig(tier);
    c.num_iterations = 8;  // warm-up 1: iterations 2.. refit the attention
    TrainerRun run(c, 400, 6);
    double previous = run.Metric();
    const double start = previous;
    for (int it = 1; it <= 8; ++it) {
      run.Step(it);
      const double m = run.Metric();
      EXPECT_LT(m, previous) << "iteration " << it;
      previous = m;
    }
    EXPECT_LT(previous, 0.5 * start);
  }
}

// ---------------------------------------------------------------------------
// Draws: Rng(seed x G64 + iter x 0x85EBCA6B + 1) gives the bag (N uniforms,
// when redrawn), then each token's feature subset, then the gate's.

uint64_t IterationSeed(uint64_t seed, int iter) {
  return seed * kGolden64 + static_cast<uint64_t>(static_cast<int64_t>(iter)) * 0x85EBCA6BULL + 1;
}

TEST(BlockTrainerTest, BagIsRedrawnEveryBaggingFreqIterations) {
  Config c = SmallConfig(1);
  c.bagging_fraction = 0.5;
  c.bagging_freq = 3;
  c.seed = 5;
  TrainerRun run(c, 200, 4);
  std::vector<bool> current;
  for (int it = 1; it <= 8; ++it) {
    run.Step(it);
    if (it == 1 || it == 4 || it == 7) {
      Rng rng(IterationSeed(c.seed, it));
      current.assign(200, false);
      for (int r = 0; r < 200; ++r) current[r] = rng.Uniform() < 0.5;
      const auto kept = std::count(current.begin(), current.end(), true);
      EXPECT_GT(kept, 60);
      EXPECT_LT(kept, 140);
    }
    EXPECT_EQ(run.trainer->bag, current) << "iteration " << it;
  }
}

TEST(BlockTrainerTest, BaggingFractionOutsideTheOpenRangeKeepsEveryRow) {
  struct Case {
    double fraction;
    bool empty;  // empty bag = every row without a draw; else a bag of all rows
  };
  for (const Case& k : {Case{1.0, true}, Case{0.9999999995, true}, Case{0.0, true}, Case{std::nan(""), false}}) {
    SCOPED_TRACE("fraction " + std::to_string(k.fraction));
    Config c = SmallConfig(1);
    c.bagging_fraction = k.fraction;
    TrainerRun run(c, 100, 4);
    run.Step(1);
    if (k.empty) {
      EXPECT_TRUE(run.trainer->bag.empty());
    } else {
      EXPECT_EQ(run.trainer->bag, std::vector<bool>(100, true));
    }
  }
}

TEST(BlockTrainerTest, SubsampleFeatures) {
  const std::vector<int32_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    std::vector<int32_t> list;
    double fraction;
    size_t kept;
    bool draws;
  };
  const std::vector<Case> cases = {
      {ten, 0.01, 1, true},                  // max(round(0.1), 1)
      {ten, 0.25, 3, true},                  // round(2.5) = 3: half away from zero
      {ten, 0.5, 5, true},
      {ten, 0.999999999, 10, false},         // unchanged, no draw
      {{7}, 0.1, 1, false},                  // one feature: unchanged, no draw
      {{3, 9, 4}, 0.5, 2, true},             // round(1.5) = 2
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("fraction " + std::to_string(k.fraction) + ", n " + std::to_string(k.list.size()));
    Rng rng(42), mirror(42);
    const std::vector<int32_t> got = BlockTrainer::SubsampleFeatures(rng, k.list, k.fraction);
    ASSERT_EQ(got.size(), k.kept);
    if (!k.draws) {
      EXPECT_EQ(got, k.list);
      EXPECT_EQ(rng.Next(), mirror.Next());  // no number consumed
      continue;
    }
    std::vector<int32_t> expect = k.list;
    mirror.Shuffle(expect);
    expect.resize(k.kept);
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(got, expect);
    EXPECT_EQ(rng.Next(), mirror.Next());
  }
}

TEST(BlockTrainerTest, FeatureFractionKeepsOneOfTenFeatures) {
  Config c = SmallConfig(0);  // one token of all ten features
  c.feature_fraction = 0.01;
  TrainerRun run(c, 200, 10);
  const AttentiveBlock block = run.Step(1);
  const auto& used = run.trainer->features_used;
  ASSERT_EQ(used.size(), 2u);
  ASSERT_EQ(used[0].size(), 1u);
  ASSERT_EQ(used[1].size(), 1u);
  for (int32_t f : block.token_trees[0].split_feature) EXPECT_EQ(f, used[0][0]);
  for (int32_t f : block.gate_tree.split_feature) EXPECT_EQ(f, used[1][0]);
}

TEST(BlockTrainerTest, SameSeedAndIterationGiveTheSameBagAndFeatures) {
  Config c = SmallConfig(1);
  c.bagging_fraction = 0.6;
  c.bagging_freq = 1;
  c.feature_fraction = 0.5;
  c.seed = 9;
  TrainerRun long_run(c, 150, 8), direct(c, 150, 8);
  for (int it = 1; it <= 3; ++it) long_run.Step(it);
  long_run.Step(4);
  direct.Step(4);
  EXPECT_EQ(long_run.trainer->bag, direct.trainer->bag);
  EXPECT_EQ(long_run.trainer->features_used, direct.trainer->features_used);

  // The documented order: bag, token subsets in token order, gate subset.
  Rng rng(IterationSeed(c.seed, 4));
  std::vector<bool> bag(150);
  for (int r = 0; r < 150; ++r) bag[r] = rng.Uniform() < 0.6;
  EXPECT_EQ(direct.trainer->bag, bag);
  const TokenPlan& plan = direct.data->GetTokenPlan();
  std::vector<int32_t> all(8);
  for (int f = 0; f < 8; ++f) all[f] = f;
  const auto& used = direct.trainer->features_used;
  ASSERT_EQ(used.size(), 5u);
  for (size_t j = 0; j < 4; ++j) {
    const std::vector<int32_t>& list = j < plan.token_features.size() ? plan.token_features[j] : all;
    EXPECT_EQ(used[j], BlockTrainer::SubsampleFeatures(rng, list, 0.5)) << "token " << j;
  }
  EXPECT_EQ(used[4], BlockTrainer::SubsampleFeatures(rng, all, 0.5));

  Config other = c;
  other.seed = 10;
  TrainerRun reseeded(other, 150, 8);
  reseeded.Step(4);
  EXPECT_NE(reseeded.trainer->bag, direct.trainer->bag);
}

TEST(BlockTrainerTest, TokensBeyondThePlansListsUseEveryFeature) {
  TrainerRun run(SmallConfig(1), 150, 6);
  std::vector<std::vector<int32_t>>& lists = run.data->token_plan.token_features;
  ASSERT_EQ(lists.size(), 4u);
  lists.resize(2);
  run.Step(1);
  const std::vector<int32_t> all = {0, 1, 2, 3, 4, 5};
  const auto& used = run.trainer->features_used;
  ASSERT_EQ(used.size(), 5u);
  EXPECT_EQ(used[0], lists[0]);
  EXPECT_EQ(used[1], lists[1]);
  for (size_t j = 2; j < 5; ++j) EXPECT_EQ(used[j], all) << "tree " << j;
}

TEST(BlockTrainerTest, WarmUpIsAFifthOfTheIterationsCappedByAttnWarmup) {
  struct Case {
    int attn_warmup;
    int iterations;
    int warmup;
  };
  for (const Case& k : {Case{10, 1000, 10}, Case{10, 20, 4}, Case{10, 10, 2}, Case{10, 9, 1}, Case{3, 1000, 3},
                        Case{0, 5, 0}}) {
    SCOPED_TRACE("attn_warmup " + std::to_string(k.attn_warmup) + ", iterations " + std::to_string(k.iterations));
    Config c = SmallConfig(1);
    c.attn_warmup = k.attn_warmup;
    c.num_iterations = k.iterations;
    TrainerRun run(c, 20, 2);
    EXPECT_EQ(run.trainer->warmup_iters, k.warmup);
  }
}

// After an iteration the token arrays hold the last token's gradients and
// hessians. Without the carrier one output takes (h + h_min) / T, several
// outputs h / T + h_min; past the warm-up both scale by the share w and w^2.
// The carrier of a frozen iteration is uniform, so iteration 6 is the first
// whose gradients differ from the uniform ones.
TEST(BlockTrainerTest, TokenGradientsTakeTheCarrierShareOnlyAfterTheWarmUp) {
  for (int K : {1, 3}) {
    SCOPED_TRACE("outputs " + std::to_string(K));
    Config c = SmallConfig(1);  // warm-up 4
    if (K > 1) {
      c.objective = "multiclass";
      c.num_class = K;
    }
    TrainerRun run(c, 200, 4);
    const BlockTrainer& tr = *run.trainer;
    const int T = tr.num_tokens, j = T - 1;
    const double beta = c.beta_uniform_mix, h_min = c.h_min, uniform = 1.0 / T;
    for (int it = 1; it <= 6; ++it) {
      SCOPED_TRACE("iteration " + std::to_string(it));
      const std::vector<float> carrier = run.carrier;  // empty at iteration 1
      run.Step(it);
      const bool share = it > 4;
      int64_t wrong = 0, moved = 0;
      for (size_t r = 0; r < 200; ++r) {
        const double w = share ? std::fma(1.0 - beta, static_cast<double>(carrier[r * T + j]), beta * uniform) : 0.0;
        for (int k = 0; k < K; ++k) {
          const size_t i = r * K + k;
          const double g = tr.grad[i], h = tr.hess[i];
          if (K == 1) {
            wrong += tr.TokenGradient(r) != (share ? w * g : uniform * g);
            wrong += tr.TokenHessian(r) != (share ? std::fma(w * w, h, h_min) : (h + h_min) / T);
          } else {
            wrong += tr.token_grad_mo[i] != (share ? w : uniform) * g;
            wrong += tr.token_hess_mo[i] != std::fma(share ? w * w : uniform, h, h_min);
          }
          moved += share && w != uniform;
        }
      }
      EXPECT_EQ(wrong, 0);
      if (it == 6) {
        EXPECT_GT(moved, 0);
      }
    }
  }
}

TEST(BlockTrainerTest, NearIdenticalHeadsWarnAtMostOnce) {
  // Feature-local masks make every head's uniform map differ from 1/T, and
  // heads that start alike stay alike: the first unfrozen iteration warns.
  for (int tier : {1, 2}) {
    SCOPED_TRACE("tier " + std::to_string(tier));
    Config c = SmallConfig(tier);
    c.num_iterations = 6;  // warm-up 1
    c.attn_mask = "feature_local";
    TrainerRun run(c, 200, 6);
    testing::internal::CaptureStderr();
    for (int it = 1; it <= 6; ++it) run.Step(it);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "[ORVANE WARN]  attention heads 0/1 are near-identical (cos>0.99) at iteration 2 — consider fewer heads "
        "or larger lambda_div (T6)\n";
    if (tier == 1) {
      EXPECT_EQ(err, "");  // no head maps below tier 2
      EXPECT_FALSE(run.trainer->heads_warned);
    } else {
      EXPECT_EQ(err, line);
      EXPECT_TRUE(run.trainer->heads_warned);
    }
  }
}

// ---------------------------------------------------------------------------
// Gate target.

TEST(BlockTrainerTest, GateTargetIsTheSpreadOfTheTokensFirstOrderChanges) {
  Config c = SmallConfig(1);
  c.num_tokens = 2;
  TrainerRun run(c, 4, 1);
  BlockTrainer& tr = *run.trainer;
  std::vector<Tree> trees(2);
  trees[0].num_leaves = trees[1].num_leaves = 2;
  // Token 0: leaves {0, 1} / {2, 3}; token 1: {0, 2} / {1, 3}.
  const std::vector<int16_t> leaves = {0, 0, 1, 1, /* token 1 */ 0, 1, 0, 1};
  std::copy(leaves.begin(), leaves.end(), tr.work.leaf_ids.begin());
  tr.grad = {1.0, 1.0, -1.0, 3.0};
  tr.hess = {1.0, 1.0, 1.0, 1.0};
  // lambda_v 1: token 0 leaf values -2/3, -2/3; token 1: 0, -4/3.
  const std::vector<double> target = tr.MakeGateGH(trees);
  const std::vector<double> expect = {1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0};
  for (int r = 0; r < 4; ++r) EXPECT_NEAR(target[r], expect[r], 1e-15) << "row " << r;

  // Hessian sum + lambda_v exactly 0: that leaf's value is 0, not 0/0 or inf.
  tr.grad = {1.0, 2.0, 0.0, 0.0};
  tr.hess = {0.0, 0.0, 0.0, 0.0};
  run.cfg.lambda_v = 0.0;
  const std::vector<double> mended = tr.MakeGateGH(trees);
  for (double v : mended) EXPECT_EQ(v, 0.0);
}

// The target row by row as defined, against the trainer's (which takes four
// rows at a time with one output), bit for bit on rows that leave a tail.
TEST(BlockTrainerTest, GateTargetMatchesItsRowByRowDefinition) {
  for (const int K : {1, 2}) {
    SCOPED_TRACE(K);
    Config c = SmallConfig(1);
    c.num_tokens = 3;
    if (K > 1) {
      c.objective = "multiclass";
      c.num_class = K;
    }
    TrainerRun run(c, 103, 2);
    BlockTrainer& tr = *run.trainer;
    const int N = 103, T = 3;
    std::vector<Tree> trees(T);
    Rng rng(3);
    for (int t = 0; t < T; ++t) {
      trees[static_cast<size_t>(t)].num_leaves = 2 + t;
      for (int r = 0; r < N; ++r) {
        tr.work.leaf_ids[static_cast<size_t>(t * N + r)] = static_cast<int16_t>(rng.Next() % static_cast<uint64_t>(2 + t));
      }
    }
    for (double& g : tr.grad) g = rng.Uniform() - 0.5;
    for (double& h : tr.hess) h = rng.Uniform();
    const std::vector<double> target = tr.MakeGateGH(trees);
    for (int r = 0; r < N; ++r) {
      double m[T], sum = 0.0;
      for (int t = 0; t < T; ++t) {
        const int l = tr.work.leaf_ids[static_cast<size_t>(t * N + r)];
        m[t] = 0.0;
        for (int k = 0; k < K; ++k) {
          double gs = 0.0, hs = 0.0;
          for (int q = 0; q < N; ++q) {
            if (tr.work.leaf_ids[static_cast<size_t>(t * N + q)] != l) continue;
            gs += tr.grad[static_cast<size_t>(q * K + k)];
            hs += tr.hess[static_cast<size_t>(q * K + k)];
          }
          m[t] += tr.grad[static_cast<size_t>(r * K + k)] * (-gs / (hs + run.cfg.lambda_v));
        }
        sum += m[t];
      }
      const double mean = sum / T;
      double ss = 0.0;
      for (int t = 0; t < T; ++t) ss += (m[t] - mean) * (m[t] - mean);
      const double expected = std::sqrt(ss / T);
      ASSERT_EQ(std::memcmp(&target[static_cast<size_t>(r)], &expected, sizeof expected), 0) << "row " << r;
    }
  }
}

// The trainer checks the scores as it updates them; the booster stops on its
// answer. It is the truth of the updated scores, for each way the scores are
// written (by leaf with one token and one output, row by row otherwise).
TEST(BlockTrainerTest, ScoresFiniteTellsWhetherEveryUpdatedScoreIsFinite) {
  for (const int tier : {0, 1}) {
    for (const int poisoned : {-1, 5, 202}) {
      SCOPED_TRACE(testing::Message() << "tier " << tier << " poisoned row " << poisoned);
      TrainerRun run(SmallConfig(tier), 203, 4);
      if (poisoned >= 0) run.scores[static_cast<size_t>(poisoned)] = std::numeric_limits<double>::infinity();
      run.Step(1);
      const bool all = std::all_of(run.scores.begin(), run.scores.end(), [](double v) { return std::isfinite(v); });
      EXPECT_EQ(run.trainer->scores_finite, all);
      EXPECT_EQ(all, poisoned < 0);
    }
  }
}

TEST(BlockTrainerTest, SingleTokenGateTargetIsZero) {
  TrainerRun run(SmallConfig(0), 120, 3);
  run.Step(1);
  std::vector<Tree> trees(1);
  trees[0].num_leaves = run.trainer->params.leaves_per_token[0];
  const std::vector<double> target = run.trainer->MakeGateGH(trees);
  EXPECT_EQ(target, std::vector<double>(120, 0.0));
}

// ---------------------------------------------------------------------------
// Packed blocks evaluate to what the trainer added: frozen blocks are stored
// with uniform attention and no self-attention, every other block as fitted.

TEST(BlockTrainerTest, PackedBlocksEvaluateToTheTrainedOutput) {
  struct Case {
    int tier;
    std::string mask;
    std::string mode;
  };
  const std::vector<Case> cases = {{0, "full", "qk_leaf"},          {1, "full", "qk_leaf"},
                                   {1, "full", "score_tree"},       {2, "full", "qk_leaf"},
                                   {2, "feature_local", "qk_leaf"}, {2, "feature_local", "score_tree"}};
  for (const Case& k : cases) {
    SCOPED_TRACE("tier " + std::to_string(k.tier) + " " + k.mask + " " + k.mode);
    Config c = SmallConfig(k.tier);
    c.attn_mask = k.mask;
    c.attention_mode = k.mode;
    c.num_heads = 2;
    TrainerRun run(c, 300, 6);
    run.trainer->heads_warned = true;  // the masked heads are alike; tested above
    for (int it = 1; it <= 6; ++it) {
      SCOPED_TRACE("iteration " + std::to_string(it));
      const AttentiveBlock block = run.Step(it);
      EXPECT_LT(EvaluationGap(run, block), 5e-7);
      const bool frozen = it <= run.trainer->warmup_iters && k.tier != 0;
      EXPECT_EQ(run.trainer->frozen_output, frozen);
      if (frozen) {
        EXPECT_TRUE(AllZero(block.queries) && AllZero(block.keys) && AllZero(block.readout_bias));
        EXPECT_TRUE(block.sa_queries.empty() && block.sa_keys.empty() && block.pair_bias.empty());
        EXPECT_TRUE(block.token_masks.empty());
      } else if (k.tier >= 2) {
        EXPECT_FALSE(block.sa_queries.empty());
        EXPECT_EQ(block.token_masks.empty(), k.mask == "full");
        // Training keeps the self-attention queries and keys at zero: every
        // row has the same maps, kept once, and no N x H x T x T array.
        EXPECT_TRUE(run.trainer->work.maps_shared);
      }
      if (k.tier >= 2) {
        EXPECT_TRUE(run.trainer->work.sa_attn.empty());
      }
      EXPECT_EQ(block.cross_mix, 0.0f);
      EXPECT_EQ(block.row_tau, static_cast<float>(c.row_tau));
    }
  }
}

// Tier 1 keeps no self-attention arrays but its self-attention head weights
// (1/H); tier 2 keeps the plan's masks only when the plan has one per token,
// as its training applied them only then.
TEST(BlockTrainerTest, PackedBlockKeepsSelfAttentionAndMasksOnlyWhereTheyApply) {
  struct Case {
    int tier;
    size_t masks;  // the plan's masks left for the T = 4 tokens
    bool self_attention;
    bool stored_masks;
  };
  for (const Case& k : {Case{1, 4, false, false}, Case{2, 4, true, true}, Case{2, 3, true, false}}) {
    SCOPED_TRACE("tier " + std::to_string(k.tier) + ", masks " + std::to_string(k.masks));
    Config c = SmallConfig(k.tier);
    c.num_iterations = 6;  // warm-up 1
    c.num_heads = 2;
    c.attn_mask = "feature_local";
    TrainerRun run(c, 300, 6);
    run.trainer->heads_warned = true;
    std::vector<uint32_t>& masks = run.data->token_plan.token_masks;
    ASSERT_EQ(masks.size(), 4u);
    masks.resize(k.masks);
    run.Step(1);
    const AttentiveBlock block = run.Step(2);
    const BlockParams& p = run.trainer->params;
    EXPECT_EQ(!block.sa_queries.empty(), k.self_attention);
    EXPECT_EQ(!block.sa_keys.empty(), k.self_attention);
    EXPECT_EQ(block.pair_bias.size(), k.self_attention ? 2u * 4u * 4u : 0u);
    EXPECT_EQ(block.token_masks, k.stored_masks ? masks : std::vector<uint32_t>());
    for (int h = 0; h < kMaxBlockHeads; ++h) {
      EXPECT_EQ(block.head_weights[h], h < 2 ? p.rho[h] : 0.0f) << "head " << h;
      EXPECT_EQ(block.sa_head_weights[h], h < 2 ? p.rhoA[h] : 0.0f) << "head " << h;
    }
    if (k.tier == 1) {
      EXPECT_EQ(block.sa_head_weights[0], 0.5f);  // 1/H
    }
    EXPECT_LT(EvaluationGap(run, block), 5e-7);
  }
}

// Tier 3: outside the context rows the stored blend reproduces the blended
// training output. Blending helps here at iteration 3 only.
TEST(BlockTrainerTest, BlendedBlocksEvaluateToTheTrainedOutputOutsideTheContext) {
  Config c = SmallConfig(3);
  c.num_iterations = 10;  // warm-up 2
  c.inner_refit_steps = 1;
  c.row_tau = 3.0;
  TrainerRun run(c, 300, 6);
  for (int32_t r = 0; r < 300; r += 5) run.trainer->context_rows.push_back(r);
  int mixed = 0;
  for (int it = 1; it <= 4; ++it) {
    SCOPED_TRACE("iteration " + std::to_string(it));
    const AttentiveBlock block = run.Step(it);
    EXPECT_LT(EvaluationGap(run, block), 5e-7);
    EXPECT_GE(block.cross_mix, 0.0f);
    EXPECT_LE(block.cross_mix, 1.0f);
    EXPECT_EQ(block.row_tau, 3.0f);
    if (it <= 2) {
      EXPECT_EQ(block.cross_mix, 0.0f);  // frozen: no blend
    }
    mixed += block.cross_mix > 0.0f;
  }
  EXPECT_GT(mixed, 0);
}

// A line search that backtracks inside a warm-up iteration runs unfrozen
// passes, so the output then comes from the block's initial attention: such a
// block keeps its queries, keys and self-attention arrays. Two tokens on the
// same features with lambda_v 0 converge in one Gauss-Seidel sweep, and large
// labels make the rounding noise of Q exceed the line search's 1e-12.
TEST(BlockTrainerTest, WarmUpBlockWithAnUnfrozenLineSearchKeepsItsAttention) {
  int unfrozen = 0;
  for (int tier : {1, 2}) {
    SCOPED_TRACE("tier " + std::to_string(tier));
    Config c = SmallConfig(tier);
    c.num_tokens = 2;
    c.lambda_v = 0.0;
    c.inner_refit_steps = 3;
    TrainerRun run(c, 300, 3, 11, 1e6);
    for (int it = 1; it <= run.trainer->warmup_iters; ++it) {
      SCOPED_TRACE("iteration " + std::to_string(it));
      const AttentiveBlock block = run.Step(it);
      EXPECT_LT(EvaluationGap(run, block), 5e-7);
      if (run.trainer->frozen_output) continue;
      ++unfrozen;
      EXPECT_EQ(block.queries, run.trainer->params.queries);
      EXPECT_FALSE(AllZero(block.queries));
      EXPECT_EQ(block.sa_queries.empty(), tier < 2);
    }
  }
  EXPECT_GT(unfrozen, 0);
}

// Frozen iterations refit nothing between the snapshot and the check, so every
// backtracking trial repeats the same pass: the line search rolls back after
// the first refused trial instead of spinning through max_backtrack of them,
// with the same result as a small max_backtrack.
TEST(BlockTrainerTest, FrozenLineSearchDoesNotRepeatIdenticalTrials) {
  Config c = SmallConfig(1);
  c.num_tokens = 2;
  c.lambda_v = 0.0;
  c.inner_refit_steps = 3;
  std::vector<double> scores[2];
  int k = 0;
  for (int32_t max_backtrack : {5, std::numeric_limits<int32_t>::max()}) {
    c.max_backtrack = max_backtrack;
    TrainerRun run(c, 300, 3, 11, 1e6);
    for (int it = 1; it <= run.trainer->warmup_iters; ++it) run.Step(it);
    scores[k++] = run.scores;
  }
  EXPECT_EQ(scores[0], scores[1]);
}

}  // namespace
}  // namespace orvane::trainer_test
