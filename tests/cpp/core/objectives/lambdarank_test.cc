#include "orvane/core/objectives/lambdarank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/objectives/tiny_dataset.h"
#include "orvane/core/errors.h"
#include "orvane/core/rng.h"

namespace orvane {
namespace {

using testing_objectives::TinyDataset;
using testing_objectives::WeightsOrNull;

Config RankConfig(int32_t truncation = 10, int32_t max_pairs = 0, uint64_t seed = 0, double h_min = 1e-6) {
  Config cfg;
  cfg.objective = "lambdarank";
  cfg.ndcg_truncation = truncation;
  cfg.max_pairs_per_group = max_pairs;
  cfg.seed = seed;
  cfg.h_min = h_min;
  return cfg;
}

struct Lambdas {
  std::vector<double> grad;
  std::vector<double> hess;
};

Lambdas Gradients(const LambdaRankObjective& objective, const std::vector<double>& score, const Dataset& data) {
  Lambdas out{std::vector<double>(score.size(), -7.0), std::vector<double>(score.size(), -7.0)};
  objective.GetGradients(score.data(), data.NumData(), data.labels.data(), WeightsOrNull(data), out.grad.data(),
                         out.hess.data());
  return out;
}

LambdaRankObjective Initialised(const Config& cfg, const Dataset& train) {
  LambdaRankObjective objective(cfg);
  objective.Init(train);
  return objective;
}

TEST(LambdaRankTest, ThreeDocumentGroupWithEqualScores) {
  // Labels 2, 1, 0 at equal scores: ranks follow row order, rho = 0.5 for
  // every pair, IDCG = 3 + 1 / log2(3).
  const Dataset data = TinyDataset({2, 1, 0});
  const auto objective = Initialised(RankConfig(10, 0, 0, 0.0), data);
  const Lambdas got = Gradients(objective, {0, 0, 0}, data);

  const double d1 = 1 / std::log2(3.0);
  const double idcg = 3 + d1;
  const double dn01 = std::fabs((3 - 1) * (1 - d1)) / idcg;
  const double dn02 = std::fabs(3 * (1 - 0.5)) / idcg;
  const double dn12 = std::fabs(1 * (d1 - 0.5)) / idcg;
  EXPECT_DOUBLE_EQ(got.grad[0], -0.5 * (dn01 + dn02));
  EXPECT_DOUBLE_EQ(got.grad[1], 0.5 * (dn01 - dn12));
  EXPECT_DOUBLE_EQ(got.grad[2], 0.5 * (dn02 + dn12));
  EXPECT_DOUBLE_EQ(got.hess[0], 0.25 * (dn01 + dn02));
  EXPECT_DOUBLE_EQ(got.hess[1], 0.25 * (dn01 + dn12));
  EXPECT_DOUBLE_EQ(got.hess[2], 0.25 * (dn02 + dn12));
  EXPECT_DOUBLE_EQ(objective.Discount(1), d1);
}

TEST(LambdaRankTest, SigmaScalesTheLogisticTheLambdaAndTheCurvature) {
  // One pair: row 0 relevant (gain 1) at score 0.3 ranks below row 1 at 0.5,
  // so dN = |1 x (1 / log2(3) - 1)| / IDCG with IDCG = 1. sigma enters rho
  // once, lambda once and h squared; each row's share takes its weight.
  Config cfg = RankConfig(10, 0, 0, 0.0);
  cfg.sigma_rank = 2.5;
  const Dataset data = TinyDataset({1, 0}, {2, 0.5f});
  const auto objective = Objective::Create(cfg);
  objective->Init(data);
  std::vector<double> grad(2), hess(2);
  const std::vector<double> score = {0.3, 0.5};
  objective->GetGradients(score.data(), 2, data.labels.data(), data.weights.data(), grad.data(), hess.data());

  const double sigma = 2.5;
  const double dn = 1 - 1 / std::log2(3.0);
  const double rho = 1 / (std::exp(sigma * (0.3 - 0.5)) + 1);
  const double lambda = rho * sigma * dn;
  const double h = (1 - rho) * rho * sigma * sigma * dn;
  EXPECT_DOUBLE_EQ(grad[0], -2 * lambda);
  EXPECT_DOUBLE_EQ(grad[1], 0.5 * lambda);
  EXPECT_DOUBLE_EQ(hess[0], 2 * h);
  EXPECT_DOUBLE_EQ(hess[1], 0.5 * h);
}

TEST(LambdaRankTest, IdealDcgBelowTheFloorGivesNoLambdasButCountsInTheMetric) {
  // gain(1e-15) = 2^1e-15 - 1 rounds to 3 ulps of 1, 6.7e-16: below the 1e-15
  // of the gradients, above the 0 of the metric. gain(2e-15) is 1.3e-15.
  const std::vector<double> score = {0, 1};
  const Dataset faint = TinyDataset({1e-15f, 0});
  const auto objective = Initialised(RankConfig(10, 0, 0, 0.5), faint);
  const Lambdas none = Gradients(objective, score, faint);
  EXPECT_EQ(none.grad, std::vector<double>(2, 0.0));
  EXPECT_EQ(none.hess, std::vector<double>(2, 0.0));  // not floored
  EXPECT_DOUBLE_EQ(objective.GroupNdcg(score.data(), faint.labels.data(), 0, 2), 1 / std::log2(3.0));

  const Dataset weak = TinyDataset({2e-15f, 0});
  const Lambdas some = Gradients(objective, score, weak);
  EXPECT_LT(some.grad[0], 0.0);
  EXPECT_EQ(some.hess, std::vector<double>(2, 0.5));
}

TEST(LambdaRankTest, GroupsThatStayUntouched) {
  // Groups: [0,1) one row, [1,3) all irrelevant, [3,5) with a relevant row.
  const Dataset data = TinyDataset({3, 0, 0, 1, 0}, {}, {0, 1, 3, 5});
  const auto objective = Initialised(RankConfig(10, 0, 0, 0.5), data);
  const Lambdas got = Gradients(objective, {1, 2, 3, 0, 0}, data);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(got.grad[row], 0.0) << row;
    EXPECT_EQ(got.hess[row], 0.0) << row;  // no floor outside groups that reach the ranks
  }
  EXPECT_LT(got.grad[3], 0.0);
  EXPECT_GT(got.grad[4], 0.0);
  EXPECT_EQ(got.hess[3], 0.5);  // floored: h = 0.25 * dN is below 0.5
  EXPECT_EQ(got.hess[4], 0.5);

  // Truncation 0: no pair and no floor anywhere; NDCG 0 for every group.
  const auto no_cut = Initialised(RankConfig(0, 0, 0, 0.5), data);
  const Lambdas none = Gradients(no_cut, {1, 2, 3, 0, 0}, data);
  EXPECT_EQ(none.grad, std::vector<double>(5, 0.0));
  EXPECT_EQ(none.hess, std::vector<double>(5, 0.0));
  const std::vector<double> score(5, 0.0);
  EXPECT_EQ(no_cut.EvalMetric(score.data(), 5, data.labels.data(), nullptr), 1.0);
}

TEST(LambdaRankTest, TruncationOneGivesDiscountToRankZeroOnly) {
  // Score order: row 0 (label 0), row 1 (label 2), row 2 (label 1). The pair
  // (1, 2) has ranks 1 and 2, both without discount: dN = 0.
  const Dataset data = TinyDataset({0, 2, 1});
  const auto objective = Initialised(RankConfig(1, 0, 0, 0.0), data);
  const Lambdas got = Gradients(objective, {3, 2, 1}, data);
  const double idcg = 3;  // gain(2) x discount 1
  const double rho10 = 1 / (std::exp(2.0 - 3.0) + 1), dn10 = 3 / idcg;
  const double rho20 = 1 / (std::exp(1.0 - 3.0) + 1), dn20 = 1 / idcg;
  EXPECT_DOUBLE_EQ(got.grad[1], -rho10 * dn10);
  EXPECT_DOUBLE_EQ(got.grad[2], -rho20 * dn20);
  EXPECT_DOUBLE_EQ(got.grad[0], rho10 * dn10 + rho20 * dn20);
  EXPECT_DOUBLE_EQ(got.hess[1], (1 - rho10) * rho10 * dn10);
}

TEST(LambdaRankTest, WeightsScaleEachRowsShare) {
  // One pair (row 0 relevant, row 1 not): each row's share takes its own weight.
  const Dataset pair = TinyDataset({1, 0});
  const auto objective = Initialised(RankConfig(), pair);
  const Lambdas a = Gradients(objective, {0.2, 0.9}, pair);
  const Lambdas b = Gradients(objective, {0.2, 0.9}, TinyDataset({1, 0}, {3, 0.5f}));
  EXPECT_DOUBLE_EQ(b.grad[0], 3 * a.grad[0]);
  EXPECT_DOUBLE_EQ(b.grad[1], 0.5 * a.grad[1]);
  EXPECT_DOUBLE_EQ(b.hess[0], 3 * a.hess[0]);
  EXPECT_DOUBLE_EQ(b.hess[1], 0.5 * a.hess[1]);

  // Unit weights give the unweighted bits.
  const Dataset three = TinyDataset({2, 0, 1});
  const std::vector<double> score = {0.1, 0.7, -0.4};
  const Lambdas c = Gradients(objective, score, three);
  const Lambdas d = Gradients(objective, score, TinyDataset({2, 0, 1}, {1, 1, 1}));
  EXPECT_EQ(c.grad, d.grad);
  EXPECT_EQ(c.hess, d.hess);
}

TEST(LambdaRankTest, ReservoirHoldsAsManyPairsAsSlots) {
  // Labels 2, 1, 0, 0: five eligible pairs, (0,1) (0,2) (0,3) (1,2) (1,3).
  const Dataset data = TinyDataset({2, 1, 0, 0});
  const std::vector<double> score = {0.3, -0.2, 0.9, 0.0};
  const Lambdas all = Gradients(Initialised(RankConfig(10, 0), data), score, data);
  // Slots >= pairs hold every pair in enumeration order: the same bits.
  for (int slots : {5, 6, 1000}) {
    const Lambdas sampled = Gradients(Initialised(RankConfig(10, slots, 99), data), score, data);
    EXPECT_EQ(sampled.grad, all.grad) << slots;
    EXPECT_EQ(sampled.hess, all.hess) << slots;
  }
  const Lambdas fewer = Gradients(Initialised(RankConfig(10, 4, 99), data), score, data);
  EXPECT_NE(fewer.grad, all.grad);
}

// The single slot ends up with the pair the draws pick: Rng(seed x G + begin
// + 1), pair c replacing it when floor(u x c) = 0.
std::pair<int, int> ExpectedSinglePair(uint64_t seed, int begin, const std::vector<std::pair<int, int>>& pairs) {
  Rng rng(seed * kGolden64 + static_cast<uint64_t>(begin) + 1);
  std::pair<int, int> held = pairs[0];
  for (size_t c = 2; c <= pairs.size(); ++c) {
    if (static_cast<int64_t>(rng.Uniform() * static_cast<double>(c)) == 0) held = pairs[c - 1];
  }
  return held;
}

TEST(LambdaRankTest, OneSlotKeepsExactlyOnePairPerGroup) {
  // Two groups with labels 2, 1, 0: pairs (0,1) (0,2) (1,2) in row order.
  const Dataset data = TinyDataset({2, 1, 0, 2, 1, 0}, {}, {0, 3, 6});
  const std::vector<double> score = {0.4, 0.1, -0.3, 0.2, 0.8, -0.5};
  int picked_later_pair = 0;
  for (uint64_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    const Lambdas got = Gradients(Initialised(RankConfig(10, 1, seed, 0.0), data), score, data);
    for (int begin : {0, 3}) {
      const auto [i, j] = ExpectedSinglePair(seed, begin, {{0, 1}, {0, 2}, {1, 2}});
      picked_later_pair += (i != 0 || j != 1);
      for (int row = 0; row < 3; ++row) {
        const bool in_pair = row == i || row == j;
        EXPECT_EQ(got.grad[begin + row] != 0.0, in_pair) << "group " << begin << " row " << row;
      }
      EXPECT_DOUBLE_EQ(got.grad[begin + i], -got.grad[begin + j]);
    }
  }
  EXPECT_GT(picked_later_pair, 0);  // the draws do replace the first pair
}

TEST(LambdaRankTest, WithoutBoundariesTheWholeSetIsOneGroup) {
  const Dataset flat = TinyDataset({1, 0, 2, 1});
  const auto objective = Initialised(RankConfig(), flat);
  const std::vector<double> score = {0.5, 0.1, -0.2, 0.3};
  const Lambdas got = Gradients(objective, score, flat);
  std::vector<double> grad(4, 0.0), hess(4, 0.0);
  objective.ComputeGroupLambdas(score.data(), flat.labels.data(), nullptr, 0, 4, grad.data(), hess.data());
  EXPECT_EQ(got.grad, grad);
  EXPECT_EQ(got.hess, hess);
  EXPECT_EQ(objective.EvalMetric(score.data(), 4, flat.labels.data(), nullptr),
            1 - objective.GroupNdcg(score.data(), flat.labels.data(), 0, 4));
}

TEST(LambdaRankTest, NdcgExampleValues) {
  const double d1 = 1 / std::log2(3.0);
  struct Case {
    const char* what;
    std::vector<double> score;
    std::vector<float> label;
    int32_t truncation;
    double expected;
  };
  const Case cases[] = {
      {"ideal order", {3, 2, 1}, {2, 1, 0}, 10, 1.0},
      {"reversed order", {1, 2, 3}, {2, 1, 0}, 10, (d1 + 3 * 0.5) / (3 + d1)},
      // Equal scores rank the lower row first: row 0 (label 0) takes rank 0.
      {"equal scores break by row", {0, 0}, {0, 1}, 10, d1},
      {"equal scores, relevant row first", {0, 0}, {1, 0}, 10, 1.0},
      {"truncation 1", {1, 2, 3}, {2, 1, 0}, 1, 0.0},
      {"no relevant document", {1, 2}, {0, 0}, 10, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Dataset data = TinyDataset(c.label);
    const auto objective = Initialised(RankConfig(c.truncation), data);
    const int n = static_cast<int>(c.label.size());
    EXPECT_DOUBLE_EQ(objective.GroupNdcg(c.score.data(), c.label.data(), 0, n), c.expected);
  }
}

TEST(LambdaRankTest, MetricAveragesGroupsAndChoosesBoundaries) {
  // Group 0 in ideal order (NDCG 1), group 1 reversed.
  const Dataset train = TinyDataset({2, 1, 0, 2, 1, 0}, {}, {0, 3, 6});
  const auto objective = Initialised(RankConfig(), train);
  const std::vector<double> score = {3, 2, 1, 1, 2, 3};
  const double d1 = 1 / std::log2(3.0);
  const double reversed = (d1 + 1.5) / (3 + d1);
  const double metric = objective.EvalMetric(score.data(), 6, train.labels.data(), &train.query_boundaries);
  EXPECT_DOUBLE_EQ(metric, 1 - (1 + reversed) / 2);
  // Null or single-entry boundaries fall back to the training copy.
  EXPECT_EQ(objective.EvalMetric(score.data(), 6, train.labels.data(), nullptr), metric);
  const std::vector<int32_t> single = {0};
  EXPECT_EQ(objective.EvalMetric(score.data(), 6, train.labels.data(), &single), metric);
  // Other boundaries of the same rows are used as given.
  const std::vector<int32_t> one_group = {0, 6};
  EXPECT_EQ(objective.EvalMetric(score.data(), 6, train.labels.data(), &one_group),
            1 - objective.GroupNdcg(score.data(), train.labels.data(), 0, 6));
}

TEST(LambdaRankTest, BoundariesThatDoNotCoverTheRowsAreRefused) {
  const Dataset train = TinyDataset({2, 1, 0, 1, 0, 1}, {}, {0, 3, 6});
  const auto objective = Initialised(RankConfig(), train);
  const std::vector<double> score(6, 0.0);
  const std::vector<int32_t> short_bounds = {0, 3, 5};
  const std::vector<int32_t> descending = {0, 4, 2, 6};
  for (const auto* bounds : {&short_bounds, &descending}) {
    try {
      objective.EvalMetric(score.data(), 6, train.labels.data(), bounds);
      FAIL() << "no DataError";
    } catch (const DataError& e) {
      EXPECT_STREQ(e.what(), "EvalMetric: group boundaries do not match the evaluated dataset size");
    }
  }
  // A validation set without groups takes the training boundaries: it must
  // have as many rows.
  EXPECT_THROW(objective.EvalMetric(score.data(), 5, train.labels.data(), nullptr), DataError);
  std::vector<double> grad(5), hess(5);
  EXPECT_THROW(objective.GetGradients(score.data(), 5, train.labels.data(), nullptr, grad.data(), hess.data()),
               DataError);
}

TEST(LambdaRankTest, TruncationIsRefusedBelowZeroAndHarmlessWhenHuge) {
  try {
    Objective::Create(RankConfig(-1));
    FAIL() << "no ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "ndcg_truncation must be >= 0, got -1");
  }
  EXPECT_THROW(LambdaRankObjective(RankConfig(std::numeric_limits<int32_t>::min())), ConfigError);

  // A huge cut-off sizes its table by the largest training group (here 3) and
  // behaves as a cut-off past every group.
  const Dataset train = TinyDataset({2, 1, 0, 1, 0, 3}, {}, {0, 3, 6});
  const std::vector<double> score = {0.2, 0.5, -1, 0.3, 0.3, 0.1};
  const auto huge = Initialised(RankConfig(std::numeric_limits<int32_t>::max()), train);
  const auto ten = Initialised(RankConfig(10), train);
  const Lambdas a = Gradients(huge, score, train);
  const Lambdas b = Gradients(ten, score, train);
  EXPECT_EQ(a.grad, b.grad);
  EXPECT_EQ(a.hess, b.hess);
  EXPECT_EQ(huge.EvalMetric(score.data(), 6, train.labels.data(), nullptr),
            ten.EvalMetric(score.data(), 6, train.labels.data(), nullptr));
}

TEST(LambdaRankTest, LargerValidationGroupsReadNoFurtherThanTheTable) {
  // Trained on groups of 2; evaluated on 40 rows scored as one group. The
  // discounts past the table are the same expression, so the metric equals
  // that of an objective whose table covers all 40 ranks.
  std::vector<float> train_labels, valid_labels;
  std::vector<int32_t> train_bounds = {0};
  for (int i = 0; i < 40; ++i) {
    train_labels.push_back(static_cast<float>(i % 2));
    if (i % 2 == 1) train_bounds.push_back(i + 1);
    valid_labels.push_back(static_cast<float>((i * 7) % 4));
  }
  const Dataset train = TinyDataset(train_labels, {}, train_bounds);
  const Dataset valid = TinyDataset(valid_labels);
  std::vector<double> score(40);
  for (int i = 0; i < 40; ++i) score[i] = std::sin(i * 1.3);
  const auto small_table = Initialised(RankConfig(1000), train);
  const auto full_table = Initialised(RankConfig(1000), valid);
  const std::vector<int32_t> one_group = {0, 40};
  const double metric = small_table.EvalMetric(score.data(), 40, valid.labels.data(), &one_group);
  EXPECT_EQ(metric, full_table.EvalMetric(score.data(), 40, valid.labels.data(), nullptr));
  EXPECT_GT(metric, 0.0);
  EXPECT_LT(metric, 1.0);
  EXPECT_EQ(small_table.Discount(39), LambdaRankObjective::DiscountAt(39));
}

}  // namespace
}  // namespace orvane
