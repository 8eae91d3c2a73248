/*
 * Tests for the softmax multiclass objective: how a float label becomes a class index, the per-row
 * gradients and Hessians of softmax cross-entropy, per-row weights, the mean log-loss metric and
 * the label check's error text. Hand-computed values cover equal, huge and dominant scores, and a
 * central-difference test ties the gradient to the metric, which doubles as the row's loss.
 */
#include "orvane/core/objectives/multiclass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/objectives/tiny_dataset.h"
#include "orvane/core/errors.h"

namespace orvane {
namespace {

using testing_objectives::TinyDataset;

// Labels inside [0, K) truncate toward zero, so -0.5 and -0.0 give class 0; 3, -1, huge values,
// infinity and NaN give -1 for K = 3.
TEST(MulticlassSoftmaxTest, ClassOfLabelTruncatesInsideTheRangeOnly) {
  struct Case {
    float label;
    int32_t expected;
  };
  const Case cases[] = {
      {0, 0},  {1.7f, 1},  {2.99f, 2}, {-0.5f, 0}, {-0.0f, 0},   {3, -1},
      {-1, -1}, {7, -1},   {1e10f, -1}, {-1e10f, -1}, {std::numeric_limits<float>::infinity(), -1},
      {std::nanf(""), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ClassOfLabel(c.label, 3), c.expected);
  }
  EXPECT_EQ(ClassOfLabel(-0.5f, 0), -1);  // no classes at all
}

TEST(MulticlassSoftmaxTest, GradientsAndHessians) {
  struct Case {
    const char* what;
    std::vector<double> score;
    float label;
    std::vector<double> grad;
    std::vector<double> hess;
  };
  const double third = 1.0 / 3.0;
  const double e = std::exp(-1000.0);  // underflows to 0
  // With scores {1000, 0, 0} the softmax is about {1, 0, 0}, so label 2 gives gradient {1, 0, -1};
  // every p(1 - p) is 0 and comes out as 1e-6, the second constructor argument. A label with no
  // class subtracts 1 from no entry, leaving the gradient equal to the probabilities.
  const Case cases[] = {
      {"equal scores, class 1", {0, 0, 0}, 1, {third, third - 1, third}, {2.0 / 9, 2.0 / 9, 2.0 / 9}},
      {"label 1.7 is class 1", {0, 0, 0}, 1.7f, {third, third - 1, third}, {2.0 / 9, 2.0 / 9, 2.0 / 9}},
      {"scores 1000 do not overflow", {1000, 1000, 1000}, 0, {third - 1, third, third}, {2.0 / 9, 2.0 / 9, 2.0 / 9}},
      {"one dominant score", {1000, 0, 0}, 2, {1, e, e - 1}, {1e-6, 1e-6, 1e-6}},
      {"no class: no entry takes 1", {0, 0, 0}, 5, {third, third, third}, {2.0 / 9, 2.0 / 9, 2.0 / 9}},
      {"huge label: no class", {0, 0, 0}, 1e10f, {third, third, third}, {2.0 / 9, 2.0 / 9, 2.0 / 9}},
  };
  const MulticlassSoftmax objective(3, 1e-6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double grad[3], hess[3];
    objective.GetGradients(c.score.data(), 1, &c.label, nullptr, grad, hess);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(grad[k], c.grad[k], 1e-14) << k;
      EXPECT_NEAR(hess[k], c.hess[k], 1e-14) << k;
    }
  }
  // The 1e-15 in Z keeps every probability a hair below the exact softmax.
  double grad[3], hess[3];
  const double zeros[3] = {0, 0, 0};
  const float label = 0;
  objective.GetGradients(zeros, 1, &label, nullptr, grad, hess);
  EXPECT_LT(grad[1], third);
  EXPECT_EQ(grad[1], 1.0 / (3.0 + 1e-15));
}

TEST(MulticlassSoftmaxTest, WeightsAndManyClasses) {
  // Two rows of 70 classes (past the stack buffer), the second weighted 2.
  const int k_count = 70;
  const MulticlassSoftmax objective(k_count, 1e-6);
  std::vector<double> score(2 * k_count, 0.0);
  // exp(log 2) = 2, so row 1 has mass 69 + 2 = 71: class 3 gets 2/71 and every other class 1/71,
  // and each gradient and Hessian of that row is scaled by its weight 2.
  score[k_count + 3] = std::log(2.0);  // row 1: class 3 has twice the mass
  const float label[] = {5, 3};
  const float weight[] = {1, 2};
  std::vector<double> grad(2 * k_count), hess(2 * k_count);
  objective.GetGradients(score.data(), 2, label, weight, grad.data(), hess.data());
  const double p = 1.0 / (70.0 + 1e-15);
  EXPECT_DOUBLE_EQ(grad[5], p - 1);
  EXPECT_DOUBLE_EQ(grad[0], p);
  const double q = 1.0 / 71.0;
  EXPECT_DOUBLE_EQ(grad[k_count + 3], 2 * (2 * q - 1));
  EXPECT_DOUBLE_EQ(grad[k_count + 0], 2 * q);
  EXPECT_DOUBLE_EQ(hess[k_count + 0], 2 * q * (1 - q));
  EXPECT_EQ(objective.NumOutputs(), 70);
  // InitScores gives one zero per class per row: 3 rows times 70 outputs.
  EXPECT_EQ(objective.InitScores(TinyDataset({0, 1, 2})), std::vector<double>(3 * 70, 0.0));
}

TEST(MulticlassSoftmaxTest, Metric) {
  const MulticlassSoftmax objective(3, 1e-6);
  struct Case {
    const char* what;
    std::vector<double> score;
    float label;
    double expected;
  };
  // The metric is -log of the label class's probability: equal scores give log 3 at any level, a
  // wrong class facing a score of 1000 costs about 1000, and a label with no class costs infinity.
  const Case cases[] = {
      {"equal scores", {0, 0, 0}, 2, std::log(3.0)},
      {"scores 1000", {1000, 1000, 1000}, 1, std::log(3.0)},
      {"dominant right class", {1000, 0, 0}, 0, 0.0},
      {"dominant wrong class", {1000, 0, 0}, 1, 1000.0},
      {"no class costs infinity", {0, 0, 0}, 3, std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(objective.EvalMetric(c.score.data(), 1, &c.label, nullptr), c.expected);
  }
  const double score[] = {0, 0, 0, 1000, 0, 0};
  const float label[] = {2, 1};
  // Two rows are averaged: the first costs log 3, the second 1000.
  EXPECT_DOUBLE_EQ(objective.EvalMetric(score, 2, label, nullptr), (std::log(3.0) + 1000.0) / 2);
}

// Central differences of the row's loss (the one-row metric) against the
// gradient: step 1e-5 on O(1) scores, error ~1e-10, tolerance 1e-7 (the 1e-15
// in the gradient's Z is far below it).
TEST(MulticlassSoftmaxTest, GradientsMatchFiniteDifferencesOfTheLoss) {
  // Label 3.5 truncates to class 3, the last of the four classes, so the test also covers a
  // non-whole label.
  const MulticlassSoftmax objective(4, 0.0);
  const std::vector<double> score = {0.3, -1.2, 2.0, 0.5};
  const double h = 1e-5;
  for (float label : {0.0f, 2.0f, 3.5f}) {
    SCOPED_TRACE(label);
    std::vector<double> grad(4), hess(4);
    objective.GetGradients(score.data(), 1, &label, nullptr, grad.data(), hess.data());
    for (int k = 0; k < 4; ++k) {
      std::vector<double> up = score, down = score;
      up[k] += h;
      down[k] -= h;
      // Each one-row EvalMetric is that row's loss, so this difference approximates the derivative
      // of the loss in score k.
      const double numeric =
          (objective.EvalMetric(up.data(), 1, &label, nullptr) - objective.EvalMetric(down.data(), 1, &label, nullptr)) /
          (2 * h);
      EXPECT_NEAR(grad[k], numeric, 1e-7) << k;
    }
  }
}

TEST(MulticlassSoftmaxTest, CheckMulticlassLabelsNamesTheRow) {
  const float label[] = {0, 1, -1.5f};
  // With a row count of 2 the bad label at row 2 is never read; at 3 rows the message names row 2
  // and the range 0..K-1.
  EXPECT_NO_THROW(CheckMulticlassLabels(label, 2, 2, "training"));
  try {
    CheckMulticlassLabels(label, 3, 2, "training");
    FAIL() << "no DataError";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Multiclass label -1.5 at row 2 of the training set is not a class in 0..1");
  }
}

}  // namespace
}  // namespace orvane
