/*
 * Implements the starting scores, gradients, hessians and metrics of the regression losses,
 * reading score and label at the same row index. Squared error and pinball loss are objectives of
 * their own. The robust losses are gradient functors called by MedianStartRegression. Fair, Cauchy
 * and Student-t take their scale from the setting, or from the median absolute residual of the
 * given scores when the setting is not positive. Every metric sums through BlockedSum without row
 * weights and divides by n.
 */
#include "orvane/core/objectives/regression.h"

#include <algorithm>
#include <cmath>

#include "orvane/core/blocked_sum.h"

namespace orvane {

std::vector<double> RegressionL2::InitScores(const Dataset& data) const {
  const WeightedLabelSums sums = SumWeightedLabels(data);
  // A total weight of zero starts every row at 0 instead of computing 0/0. For example, labels 2
  // and 4 with weights 1 and 3 give (2 + 12) / 4 = 3.5.
  const double mean = sums.weight > 0.0 ? sums.weighted_label / sums.weight : 0.0;
  return std::vector<double>(static_cast<size_t>(data.NumData()), mean);
}

void RegressionL2::GetGradients(const double* score, int n, const float* label, const float* weight,
                                double* grad, double* hess) const {
  for (int i = 0; i < n; ++i) {
    const double w = RowWeight(weight, i);
    grad[i] = (score[i] - static_cast<double>(label[i])) * w;
    // The curvature of squared error is the constant 1, so the hessian is just the weight.
    hess[i] = w;
  }
}

double RegressionL2::EvalMetric(const double* score, int n, const float* label,
                                const std::vector<int32_t>*) const {
  const double sum = BlockedSum(n, [&](int64_t i) {
    const double r = score[i] - static_cast<double>(label[i]);
    return r * r;
  });
  // The square root turns the mean squared residual into RMSE, so the metric is in the labels'
  // units.
  return std::sqrt(sum / static_cast<double>(n));
}

void RegressionQuantile::GetGradients(const double* score, int n, const float* label, const float* weight,
                                      double* grad, double* hess) const {
  for (int i = 0; i < n; ++i) {
    const double w = RowWeight(weight, i);
    // A NaN score fails the comparison and takes the -alpha branch.
    grad[i] = (score[i] >= static_cast<double>(label[i]) ? 1.0 - alpha_ : -alpha_) * w;
    // Pinball loss is piecewise linear, so its hessian carries only the weight.
    hess[i] = w;
  }
}

double RegressionQuantile::EvalMetric(const double* score, int n, const float* label,
                                      const std::vector<int32_t>*) const {
  const double sum = BlockedSum(n, [&](int64_t i) {
    const double d = static_cast<double>(label[i]) - score[i];
    // For example, with alpha 0.9 and label 10, score 8 gives d = 2 and a loss of 1.8, while score
    // 12 gives d = -2 and a loss of 0.2.
    return d >= 0.0 ? d * alpha_ : d * (alpha_ - 1.0);
  });
  return sum / static_cast<double>(n);
}

namespace {

// A scale setting above 0, else the adaptive scale of the current residuals.
double ScaleOrAdaptive(double setting, const double* score, const float* label, int n) {
  return setting > 0.0 ? setting : AdaptiveMadScale(score, label, n);
}

}  // namespace

void HuberGradients::operator()(const double* score, int n, const float* label, const float* weight,
                                double* grad, double* hess) const {
  // With no rows, no quantile of an empty set is taken and grad and hess are left untouched.
  if (n <= 0) return;
  double delta = AbsResidualQuantile(score, label, n, alpha);
  // The negated test also replaces a NaN delta. For example, residuals -3, 1, 5 at alpha 0.5 give
  // delta 3 (the median |r|) and gradients -3, 1, 3.
  if (!(delta >= 1e-10)) delta = 1e-10;
  for (int i = 0; i < n; ++i) {
    const double w = RowWeight(weight, i);
    const double r = score[i] - static_cast<double>(label[i]);
    grad[i] = std::max(std::min(r, delta), -delta) * w;
    hess[i] = w;
  }
}

void FairGradients::operator()(const double* score, int n, const float* label, const float* weight,
                               double* grad, double* hess) const {
  const double scale = ScaleOrAdaptive(c, score, label, n);
  const double scale2 = scale * scale;
  for (int i = 0; i < n; ++i) {
    const double w = RowWeight(weight, i);
    const double r = score[i] - static_cast<double>(label[i]);
    const double t = scale + std::fabs(r);
    // For example, c = 1 and r = 2 give t = 3, a gradient of 2/3 and a hessian of max(1/9, h_min),
    // each times w.
    grad[i] = scale * (r * w) / t;
    hess[i] = std::max(scale2 / (t * t), h_min) * w;
  }
}

void CauchyGradients::operator()(const double* score, int n, const float* label, const float* weight,
                                 double* grad, double* hess) const {
  const double scale = ScaleOrAdaptive(c, score, label, n);
  const double scale2 = scale * scale;
  for (int i = 0; i < n; ++i) {
    const double w = RowWeight(weight, i);
    const double r = score[i] - static_cast<double>(label[i]);
    // fma forms r^2 + c^2 with a single rounding. For example, c = 1 gives a gradient of 0.5 at r
    // = 1 and about 0.099 at r = 10, so large residuals pull back less.
    grad[i] = scale2 * (r * w) / std::fma(r, r, scale2);
    hess[i] = w;
  }
}

void StudentTGradients::operator()(const double* score, int n, const float* label, const float* weight,
                                   double* grad, double* hess) const {
  const double s0 = ScaleOrAdaptive(scale, score, label, n);
  // For example, df = 4 and s0 = 1 give a gradient of 5r / (r^2 + 4) and a hessian of 1.25 w for
  // every row.
  const double df_s2 = s0 * (s0 * df);
  const double curvature = (df + 1.0) / df_s2;
  for (int i = 0; i < n; ++i) {
    const double w = RowWeight(weight, i);
    const double r = score[i] - static_cast<double>(label[i]);
    grad[i] = r * ((df + 1.0) * w) / std::fma(r, r, df_s2);
    hess[i] = curvature * w;
  }
}

void LogCoshGradients::operator()(const double* score, int n, const float* label, const float* weight,
                                  double* grad, double* hess) const {
  for (int i = 0; i < n; ++i) {
    const double w = RowWeight(weight, i);
    // tanh keeps the gradient strictly between -w and w, so a large residual contributes at most
    // its weight.
    grad[i] = std::tanh(score[i] - static_cast<double>(label[i])) * w;
    hess[i] = w;
  }
}

}  // namespace orvane
