#include "orvane/core/objectives/binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/objectives/tiny_dataset.h"
#include "orvane/core/blocked_sum.h"

namespace orvane {
namespace {

using testing_objectives::TinyDataset;
using testing_objectives::WeightsOrNull;

TEST(BinaryLoglossTest, InitScoresAreTheClampedLogitOfTheWeightedMean) {
  struct Case {
    const char* what;
    Dataset data;
    double expected;
  };
  const Case cases[] = {
      {"balanced", TinyDataset({1, 1, 0, 0}), 0.0},
      // p = 0.9999999 in double; 1 - p is not exactly 1e-7.
      {"all ones clamp at 0.9999999", TinyDataset({1, 1, 1}), 16.11809555148467},
      {"all zeros clamp at 1e-7", TinyDataset({0, 0}), std::log(1e-7 / (1 - 1e-7))},
      {"zero weight sum gives p = 0.5", TinyDataset({1, 0, 1}, {0, 0, 0}), 0.0},
      {"weighted mean 0.75", TinyDataset({1, 0}, {3, 1}), std::log(3.0)},
  };
  const BinaryLogloss objective(1e-6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> init = objective.InitScores(c.data);
    ASSERT_EQ(init.size(), c.data.labels.size());
    for (double v : init) EXPECT_DOUBLE_EQ(v, c.expected);
  }
}

TEST(BinaryLoglossTest, GradientsAndHessianFloor) {
  const BinaryLogloss objective(1e-3);
  const std::vector<double> score = {0, 0, 40, std::log(3.0)};
  const Dataset data = TinyDataset({1, 0, 1, 0}, {1, 2, 1, 4});
  std::vector<double> grad(4), hess(4);
  objective.GetGradients(score.data(), 4, data.labels.data(), nullptr, grad.data(), hess.data());
  EXPECT_EQ(grad[0], -0.5);
  EXPECT_EQ(hess[0], 0.25);
  EXPECT_EQ(grad[1], 0.5);
  EXPECT_EQ(hess[2], 1e-3);  // p (1 - p) ~ 4e-18 is floored
  EXPECT_DOUBLE_EQ(grad[3], 0.75);
  EXPECT_DOUBLE_EQ(hess[3], 0.1875);

  objective.GetGradients(score.data(), 4, data.labels.data(), WeightsOrNull(data), grad.data(), hess.data());
  EXPECT_EQ(grad[1], 1.0);
  EXPECT_EQ(hess[1], 0.5);
  EXPECT_EQ(hess[2], 1e-3);  // floor before the weight
  EXPECT_DOUBLE_EQ(grad[3], 3.0);
}

TEST(BinaryLoglossTest, MetricClampsProbabilities) {
  const BinaryLogloss objective(1e-6);
  struct Case {
    double score;
    float label;
    double expected;
  };
  const Case cases[] = {
      // Not infinite. The upper clamp 0.999999999999999 leaves 1 - p a little
      // below 1e-15 (9.992e-16 in double), so this is not quite -log(1e-15).
      {100, 0, 34.53957599234088},
      {-100, 1, -std::log(1e-15)},
      {0, 1, std::log(2.0)},
      {std::log(3.0), 0.5f, -0.5 * std::log(0.75) - 0.5 * std::log(0.25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    EXPECT_NEAR(objective.EvalMetric(&c.score, 1, &c.label, nullptr), c.expected, 1e-12);
  }
  const double score[] = {100, 0};
  const float label[] = {0, 1};
  EXPECT_NEAR(objective.EvalMetric(score, 2, label, nullptr), (34.53957599234088 + std::log(2.0)) / 2, 1e-12);
}

TEST(BinaryLoglossTest, MetricFusesTheFirstProduct) {
  // At y = 0.7, s = 0.3 the fused and the plain sum of the two terms differ.
  const BinaryLogloss objective(1e-6);
  const double s = 0.3;
  const float label = 0.7f;
  const double y = label;
  const double p = 1 / (std::exp(-s) + 1);
  const double fused = -std::fma(y, std::log(p), (1 - y) * std::log(1 - p));
  ASSERT_NE(fused, -(y * std::log(p) + (1 - y) * std::log(1 - p)));
  EXPECT_EQ(objective.EvalMetric(&s, 1, &label, nullptr), fused);
}

// Labels of exactly 0 and 1 take one log per row; the sum must keep the bits
// of the fused two-log term, clamps included, and other labels keep it.
TEST(BinaryLoglossTest, MetricWithZeroOneLabelsKeepsTheFusedBits) {
  const BinaryLogloss objective(1e-6);
  std::vector<double> scores;
  std::vector<float> labels;
  for (int i = 0; i < 4000; ++i) {
    scores.push_back(std::ldexp(std::sin(0.37 * i), i % 9) * (i % 2 == 0 ? 1.0 : -1.0));
    labels.push_back(i % 5 == 4 ? 0.25f : static_cast<float>((i / 3) % 2));
  }
  for (double s : {-100.0, -37.0, -36.0, 0.0, 33.0, 35.0, 100.0, 1e300}) {
    for (float y : {0.0f, -0.0f, 1.0f}) {
      scores.push_back(s);
      labels.push_back(y);
    }
  }
  const int n = static_cast<int>(scores.size());
  const double fused = BlockedSum(n, [&](int64_t i) {
    const double y = labels[static_cast<size_t>(i)];
    double p = 1 / (std::exp(-scores[static_cast<size_t>(i)]) + 1);
    p = std::max(std::min(p, 0.999999999999999), 1e-15);
    return -std::fma(y, std::log(p), (1 - y) * std::log(1 - p));
  });
  EXPECT_EQ(objective.EvalMetric(scores.data(), n, labels.data(), nullptr), fused / n);
}

// One sigmoid per row for the metric and the next gradients: the same bits as
// the two calls, with and without weights.
TEST(BinaryLoglossTest, MetricAndGradientsTogetherKeepTheBitsOfTheTwoCalls) {
  const BinaryLogloss objective(1e-3);
  const int n = 777;
  std::vector<double> scores(n);
  std::vector<float> labels(n), weights(n);
  for (int i = 0; i < n; ++i) {
    scores[static_cast<size_t>(i)] = 9.0 * std::sin(1.3 * i) + (i % 50 == 0 ? 60.0 : 0.0);
    labels[static_cast<size_t>(i)] = i % 7 == 3 ? 0.3f : static_cast<float>(i % 2);
    weights[static_cast<size_t>(i)] = 0.5f + static_cast<float>(i % 3);
  }
  for (const float* w : {static_cast<const float*>(nullptr), static_cast<const float*>(weights.data())}) {
    std::vector<double> g1(n), h1(n), g2(n), h2(n);
    const double m1 = objective.EvalMetric(scores.data(), n, labels.data(), nullptr);
    objective.GetGradients(scores.data(), n, labels.data(), w, g1.data(), h1.data());
    const double m2 = objective.EvalMetricAndGradients(scores.data(), n, labels.data(), w, nullptr, g2.data(), h2.data());
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(h1, h2);
  }
}

// Central differences of n x the metric (the summed log-loss) at moderate
// scores, where no clamp is active: step 1e-5, error ~1e-10, tolerance 1e-7.
// The hessian is checked the same way on the gradient.
TEST(BinaryLoglossTest, GradientsMatchFiniteDifferencesOfTheLoss) {
  const BinaryLogloss objective(0.0);
  const double h = 1e-5;
  for (double s : {-4.0, -0.3, 0.0, 1.2, 6.0}) {
    for (float y : {0.0f, 0.3f, 1.0f}) {
      SCOPED_TRACE(testing::Message() << "s=" << s << " y=" << y);
      double grad, hess;
      objective.GetGradients(&s, 1, &y, nullptr, &grad, &hess);
      const double up = s + h, down = s - h;
      EXPECT_NEAR(grad, (objective.EvalMetric(&up, 1, &y, nullptr) - objective.EvalMetric(&down, 1, &y, nullptr)) /
                            (2 * h),
                  1e-7);
      double grad_up, grad_down, unused;
      objective.GetGradients(&up, 1, &y, nullptr, &grad_up, &unused);
      objective.GetGradients(&down, 1, &y, nullptr, &grad_down, &unused);
      EXPECT_NEAR(hess, (grad_up - grad_down) / (2 * h), 1e-7);
    }
  }
}

}  // namespace
}  // namespace orvane
