/*
 * Checks the regression objectives built through Objective::Create: their starting scores, their
 * gradients and hessians, the metric each reports, and the free helpers for order statistics, the
 * adaptive MAD scale and the blocked mean absolute error. Each test is table driven: a Case holds
 * an objective from Make, hand-written rows from TinyDataset and the expected numbers, and a loop
 * runs every case under SCOPED_TRACE so a failure names its case. Most expectations are exact and
 * worked by hand from the residual r = score - label. The last test instead compares gradients
 * with central differences of each loss.
 */
#include "orvane/core/objectives/regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/objectives/tiny_dataset.h"

namespace orvane {
namespace {

using testing_objectives::TinyDataset;
using testing_objectives::WeightsOrNull;

// Used as a score to check which branch the quantile gradient takes on a NaN residual.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tweak runs after the objective name is set and before Create, so it can adjust any other
// setting; the default empty function is skipped.
std::unique_ptr<Objective> Make(const std::string& name, const std::function<void(Config&)>& tweak = {}) {
  Config cfg;
  cfg.objective = name;
  if (tweak) tweak(cfg);
  return Objective::Create(cfg);
}

TEST(RegressionInitScoresTest, StartingScores) {
  struct Case {
    const char* what;
    std::unique_ptr<Objective> objective;
    Dataset data;
    double expected;
  };
  // Weighted mean (1 + 2 + 6 * 2) / 4 = 3.75. A zero weight sum gives 0 rather than dividing by
  // zero. The quantile case expects sorted index 8 of 1..10. mae ignores quantile_alpha and takes
  // the lower median, 2 of {1, 2, 3, 4}. The huber case puts weight 100 on 4 and still expects 2.
  // The cauchy case sorts to -1, 3, 3, 5.
  Case cases[] = {
      {"l2 weighted mean", Make("l2"), TinyDataset({1, 2, 6}, {1, 1, 2}), 3.75},
      {"l2 unweighted mean", Make("l2"), TinyDataset({1, 2, 6}), 3.0},
      {"l2 zero weight sum", Make("l2"), TinyDataset({1, 2, 6}, {0, 0, 0}), 0.0},
      {"quantile 0.9 of 1..10", Make("quantile", [](Config& c) { c.quantile_alpha = 0.9; }),
       TinyDataset({10, 3, 1, 7, 9, 2, 8, 4, 6, 5}), 9.0},
      {"mae is the lower median", Make("mae", [](Config& c) { c.quantile_alpha = 0.9; }),
       TinyDataset({4, 2, 3, 1}), 2.0},
      {"median ignores weights", Make("huber"), TinyDataset({4, 2, 3, 1}, {100, 0, 0, 0}), 2.0},
      {"fair median", Make("fair"), TinyDataset({5, -1, 3}), 3.0},
      {"cauchy median", Make("cauchy"), TinyDataset({5, -1, 3, 3}), 3.0},
      {"student_t median", Make("student_t"), TinyDataset({1, 2, 3, 4}), 2.0},
      {"log_cosh median", Make("log_cosh"), TinyDataset({2}), 2.0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row receives the same starting score, so each element is compared with the single
    // expected value.
    const std::vector<double> init = c.objective->InitScores(c.data);
    ASSERT_EQ(init.size(), c.data.labels.size());
    for (double v : init) EXPECT_EQ(v, c.expected);
  }
  // An empty data set yields an empty vector rather than a median of nothing.
  EXPECT_TRUE(Make("huber")->InitScores(Dataset{}).empty());
}

TEST(RegressionHelpersTest, OrderStatisticsAreTotalAndLibraryIndependent) {
  // -0 sorts before +0, whatever the input order, so the lower median of
  // {0, -0} is -0 on every standard library.
  for (const std::vector<float>& labels : {std::vector<float>{0.0f, -0.0f}, std::vector<float>{-0.0f, 0.0f}}) {
    const double median = MedianInitScores(TinyDataset(labels))[0];
    EXPECT_EQ(median, 0.0);
    EXPECT_TRUE(std::signbit(median));
  }
  // NaN sorts after every number instead of corrupting the selection.
  EXPECT_EQ(MedianInitScores(TinyDataset({std::nanf(""), 1, 2}))[0], 2.0);

  const double score[] = {0, 0, 0, 0};
  const float zeros[] = {0, 0, 0, 0};
  const float spread[] = {-1, 3, -2, 5};
  // All residuals are zero, so the MAD is 0 and the scale is floored at 1e-10; n = 0 hits the same
  // floor.
  EXPECT_EQ(AdaptiveMadScale(score, zeros, 4), 1e-10);
  EXPECT_EQ(AdaptiveMadScale(score, zeros, 0), 1e-10);
  // The residual is score minus label; sorted |r| is 1, 2, 3, 5, the lower median 2 times the
  // normal-consistency factor 1.4826.
  EXPECT_EQ(AdaptiveMadScale(score, spread, 4), 2.0 * 1.4826);  // |r| = 1, 3, 2, 5
  EXPECT_EQ(MeanAbsoluteErrorBlocked(score, 4, spread), 11.0 / 4.0);
  // The mean of zero rows is NaN, not 0.
  EXPECT_TRUE(std::isnan(MeanAbsoluteErrorBlocked(score, 0, spread)));
}

// Holds the expected gradient and hessian per row, compared with EXPECT_DOUBLE_EQ.
struct GradientCase {
  const char* what;
  std::unique_ptr<Objective> objective;
  std::vector<double> score;
  Dataset data;
  std::vector<double> grad;
  std::vector<double> hess;
};

TEST(RegressionGradientsTest, EdgeValues) {
  // For quantile, r = 0 takes 1 - alpha, while a negative or NaN residual takes -alpha; each is
  // scaled by the row weight. The weighted huber case clips r = -10 at delta 3 and then multiplies
  // by weight 100, giving -300.
  GradientCase cases[] = {
      {"l2", Make("l2"), {1, 0}, TinyDataset({3, -2}), {-2, 2}, {1, 1}},
      {"l2 weighted", Make("l2"), {1, 0}, TinyDataset({3, -2}, {0.5f, 2}), {-1, 4}, {0.5, 2}},
      {"quantile 0.9, NaN score takes -alpha",
       Make("quantile", [](Config& c) { c.quantile_alpha = 0.9; }),
       {1, 1, 0, kNaN},
       TinyDataset({1, 0, 2, 0}, {1, 2, 1, 1}),
       {1 - 0.9, (1 - 0.9) * 2, -0.9, -0.9},
       {1, 2, 1, 1}},
      // |r| = 1..10: delta is the element at index 8, 9.
      {"huber r = 10", Make("huber"),
       std::vector<double>(10, 0.0),
       TinyDataset({-1, -2, -3, -4, -5, -6, -7, -8, -9, -10}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 9},
       std::vector<double>(10, 1.0)},
      {"huber r = -10", Make("huber"),
       std::vector<double>(10, 0.0),
       TinyDataset({-1, -2, -3, -4, -5, -6, -7, -8, -9, 10}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, -9},
       std::vector<double>(10, 1.0)},
      {"huber zero residuals floor delta at 1e-10", Make("huber"), {0, 0, 1}, TinyDataset({0, 0, 0}),
       {0, 0, 1e-10}, {1, 1, 1}},
      // Weights scale the gradient only: delta is the rank-2 |r| of 1, 2, 3, 4, 10.
      {"huber weighted, delta unweighted", Make("huber", [](Config& c) { c.huber_alpha = 0.5; }),
       std::vector<double>(5, 0.0), TinyDataset({-1, -2, -3, -4, 10}, {1, 1, 1, 1, 100}),
       {1, 2, 3, 3, -300}, {1, 1, 1, 1, 100}},
      {"fair c = 1, r = 3", Make("fair", [](Config& c) { c.fair_c = 1; }), {3, 3}, TinyDataset({0, 0}, {1, 2}),
       {0.75, 1.5}, {1.0 / 16, 2.0 / 16}},
      {"fair hessian floor before weight",
       Make("fair", [](Config& c) { c.fair_c = 1; c.h_min = 0.1; }), {3}, TinyDataset({0}, {2}), {1.5}, {0.2}},
      {"fair adaptive scale of zero residuals", Make("fair"), {0, 0}, TinyDataset({0, 0}), {0, 0}, {1, 1}},
      {"cauchy c = 2, r = 2", Make("cauchy", [](Config& c) { c.cauchy_c = 2; }), {2, -2}, TinyDataset({0, 0}, {1, 3}),
       {1, -3}, {1, 3}},
      // |r| = 1, 1, 3: adaptive c = 1.4826 (median |r| 1 times 1.4826).
      {"cauchy adaptive", Make("cauchy"), {1, -1, 3}, TinyDataset({0, 0, 0}),
       {1.4826 * 1.4826 / (1 + 1.4826 * 1.4826), -1.4826 * 1.4826 / (1 + 1.4826 * 1.4826),
        1.4826 * 1.4826 * 3 / (9 + 1.4826 * 1.4826)},
       {1, 1, 1}},
      {"student_t df 4 scale 1 r = 1",
       Make("student_t", [](Config& c) { c.student_t_scale = 1; }), {1, 0}, TinyDataset({0, 0}, {1, 2}),
       {1, 0}, {1.25, 2.5}},
      // |r| = 1, 1, 3: adaptive s0 = 1.4826, df = 4; df s0^2 = s0 (s0 df).
      {"student_t adaptive", Make("student_t"), {1, -1, 3}, TinyDataset({0, 0, 0}),
       {5 / (1 + 4 * 1.4826 * 1.4826), -5 / (1 + 4 * 1.4826 * 1.4826), 15 / (9 + 4 * 1.4826 * 1.4826)},
       std::vector<double>(3, 5 / (4 * 1.4826 * 1.4826))},
      {"log_cosh", Make("log_cosh"), {1, 0.5}, TinyDataset({0, 1}, {1, 3}), {std::tanh(1.0), 3 * std::tanh(-0.5)},
       {1, 3}},
  };
  for (GradientCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.data.NumData();
    // Prefilled with -7 so any row the objective leaves unwritten fails the comparison.
    std::vector<double> grad(n, -7.0), hess(n, -7.0);
    // Unweighted cases pass a null weight pointer rather than an empty array.
    c.objective->GetGradients(c.score.data(), n, c.data.labels.data(), WeightsOrNull(c.data), grad.data(),
                              hess.data());
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_DOUBLE_EQ(grad[i], c.grad[i]);
      EXPECT_DOUBLE_EQ(hess[i], c.hess[i]);
    }
  }
}

// The Cauchy and Student-t denominators fuse r^2 into the addition; at these
// residuals the fused and the plain denominator give different quotients.
TEST(RegressionGradientsTest, CauchyAndStudentTFuseTheSquare) {
  struct Case {
    const char* what;
    std::unique_ptr<Objective> objective;
    double r;
    double numerator;  // c^2 r, or r (df + 1)
    double constant;   // c^2, or df s0^2 as s0 (s0 df)
  };
  Case cases[] = {
      {"cauchy", Make("cauchy", [](Config& c) { c.cauchy_c = 1.5; }), 1.1, 1.5 * 1.5 * 1.1, 1.5 * 1.5},
      {"student_t", Make("student_t", [](Config& c) { c.student_t_scale = 0.8; }), 2.8, 2.8 * 5.0,
       0.8 * (0.8 * 4.0)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const float label = 0.0f;
    double grad = 0.0, hess = 0.0;
    c.objective->GetGradients(&c.r, 1, &label, nullptr, &grad, &hess);
    // The guard below proves these residuals tell the two forms apart, so exact equality with the
    // fused quotient is meaningful.
    const double fused = c.numerator / std::fma(c.r, c.r, c.constant);
    ASSERT_NE(fused, c.numerator / (c.r * c.r + c.constant));
    EXPECT_EQ(grad, fused);
  }
}

TEST(RegressionMetricTest, EdgeValues) {
  struct Case {
    const char* what;
    std::unique_ptr<Objective> objective;
    std::vector<double> score;
    std::vector<float> label;
    double expected;
  };
  // rmse is sqrt((9 + 16) / 2). Pinball at 0.9 charges 0.9 for the label above the score and 0.1
  // for the label below, averaging 0.5. huber and the other robust losses report plain mean
  // absolute error, (2 + 4) / 2 = 3 in the huber case.
  Case cases[] = {
      {"rmse", Make("l2"), {0, 0}, {3, 4}, std::sqrt(12.5)},
      {"mae objective is half the mean absolute error", Make("mae"), {0, 0}, {2, 4}, 1.5},
      {"pinball 0.9", Make("quantile", [](Config& c) { c.quantile_alpha = 0.9; }), {0, 0}, {1, -1}, 0.5},
      {"huber reports mae", Make("huber"), {0, 0}, {2, -4}, 3.0},
      {"fair reports mae", Make("fair"), {1, 0}, {0, 0}, 0.5},
      {"cauchy reports mae", Make("cauchy"), {1}, {-1}, 2.0},
      {"student_t reports mae", Make("student_t"), {0, 0, 0}, {3, 3, 3}, 3.0},
      {"log_cosh reports mae", Make("log_cosh"), {0.5}, {0}, 0.5},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.label.size());
    EXPECT_DOUBLE_EQ(c.objective->EvalMetric(c.score.data(), n, c.label.data(), nullptr), c.expected);
    // With zero rows every metric is NaN.
    EXPECT_TRUE(std::isnan(c.objective->EvalMetric(c.score.data(), 0, c.label.data(), nullptr)));
  }
}

// The gradient of each smooth loss is the derivative of that loss in the score.
// Central differences with step 1e-5 on O(1) values carry a truncation error
// near 1e-10 and a rounding error near 1e-11, so 1e-7 leaves a wide margin
// while still catching a wrong factor or sign.
TEST(RegressionGradientsTest, MatchFiniteDifferencesOfTheLoss) {
  struct Case {
    const char* what;
    std::unique_ptr<Objective> objective;
    std::function<double(double)> loss;  // of r = score - label
  };
  // Captured by reference in both the Config tweaks and the reference losses, so each objective
  // and its formula share the same parameters.
  const double c = 1.5, df = 4, s0 = 0.8;
  Case cases[] = {
      {"l2", Make("l2"), [](double r) { return 0.5 * r * r; }},
      {"fair", Make("fair", [&](Config& cfg) { cfg.fair_c = c; }),
       [&](double r) { return c * c * (std::fabs(r) / c - std::log1p(std::fabs(r) / c)); }},
      {"cauchy", Make("cauchy", [&](Config& cfg) { cfg.cauchy_c = c; }),
       [&](double r) { return 0.5 * c * c * std::log1p(r * r / (c * c)); }},
      {"student_t",
       Make("student_t", [&](Config& cfg) { cfg.student_t_df = df; cfg.student_t_scale = s0; }),
       [&](double r) { return 0.5 * (df + 1) * std::log1p(r * r / (df * s0 * s0)); }},
      {"log_cosh", Make("log_cosh"), [](double r) { return std::log(std::cosh(r)); }},
      {"huber", Make("huber", [](Config& cfg) { cfg.huber_alpha = 1.0; }),  // delta = max |r|: quadratic part
       [](double r) { return 0.5 * r * r; }},
  };
  const std::vector<double> score = {-2.0, -0.7, 0.3, 1.1, 2.5};
  const std::vector<float> label = {0.5f, 0.25f, -1.0f, 0.0f, 3.0f};
  const int n = static_cast<int>(score.size());
  const double h = 1e-5;
  for (Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    std::vector<double> grad(n), hess(n);
    cs.objective->GetGradients(score.data(), n, label.data(), nullptr, grad.data(), hess.data());
    for (int i = 0; i < n; ++i) {
      const double r = score[i] - label[i];
      const double numeric = (cs.loss(r + h) - cs.loss(r - h)) / (2 * h);
      EXPECT_NEAR(grad[i], numeric, 1e-7) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace orvane
