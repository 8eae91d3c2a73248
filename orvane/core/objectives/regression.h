// Regression losses with one output per row: squared error and the robust
// family (quantile / absolute error, Huber, Fair, Cauchy, Student-t, log-cosh).
// r = score - label in double; w = the row weight, applied only when given.
//
// The robust losses other than quantile start from the lower median of the
// labels and report the unweighted mean absolute error ("mae"). Their scale
// parameters, when not positive, are the adaptive scale of the residuals of
// the scores passed to GetGradients, so each call costs one selection.
#pragma once

#include "orvane/core/objectives/objective.h"
#include "orvane/core/objectives/regression_helpers.h"

namespace orvane {

// Weighted mean start, gradient r, metric root mean squared error ("rmse").
class RegressionL2 : public Objective {
 public:
  void Init(const Dataset&) override {}
  std::vector<double> InitScores(const Dataset& data) const override;
  void GetGradients(const double* score, int n, const float* label, const float* weight_or_null, double* grad,
                    double* hess) const override;
  double EvalMetric(const double* score, int n, const float* label, const std::vector<int32_t>*) const override;
  std::string MetricName() const override { return "rmse"; }
};

// Pinball loss at level alpha ("mae" is alpha 0.5); starts from the labels'
// alpha-quantile; metric: mean pinball loss.
class RegressionQuantile : public Objective {
 public:
  explicit RegressionQuantile(double alpha) : alpha_(alpha) {}
  void Init(const Dataset&) override {}
  std::vector<double> InitScores(const Dataset& data) const override {
    return LabelQuantileInitScores(data, alpha_);
  }
  void GetGradients(const double* score, int n, const float* label, const float* weight_or_null, double* grad,
                    double* hess) const override;
  double EvalMetric(const double* score, int n, const float* label, const std::vector<int32_t>*) const override;
  std::string MetricName() const override { return "quantile"; }
  double alpha() const { return alpha_; }

 private:
  double alpha_;
};

// Gradient rules of the losses that start from the median and report the
// mean absolute error; each fills grad and hess for n rows.
//
// Huber: r clamped to +-delta, delta = the alpha-quantile of |r| (at least
// 1e-10); hessian w.
struct HuberGradients {
  double alpha;
  void operator()(const double* score, int n, const float* label, const float* weight, double* grad,
                  double* hess) const;
};
// Fair: c r / (c + |r|), hessian max(c^2 / (c + |r|)^2, h_min) w.
struct FairGradients {
  double c;
  double h_min;
  void operator()(const double* score, int n, const float* label, const float* weight, double* grad,
                  double* hess) const;
};
// Cauchy: c^2 r / (r^2 + c^2). The hessian is w, not the curvature, which
// turns negative for |r| > c.
struct CauchyGradients {
  double c;
  void operator()(const double* score, int n, const float* label, const float* weight, double* grad,
                  double* hess) const;
};
// Student-t: r (df + 1) / (r^2 + df s0^2); the hessian is its slope at r = 0,
// the same for every row.
struct StudentTGradients {
  double df;
  double scale;
  void operator()(const double* score, int n, const float* label, const float* weight, double* grad,
                  double* hess) const;
};
// Log-cosh: tanh(r); the hessian is w, not 1 - tanh(r)^2, which vanishes for
// large residuals.
struct LogCoshGradients {
  void operator()(const double* score, int n, const float* label, const float* weight, double* grad,
                  double* hess) const;
};

template <typename Gradients>
class MedianStartRegression : public Objective {
 public:
  explicit MedianStartRegression(Gradients gradients = {}) : gradients_(gradients) {}
  void Init(const Dataset&) override {}
  std::vector<double> InitScores(const Dataset& data) const override { return MedianInitScores(data); }
  void GetGradients(const double* score, int n, const float* label, const float* weight_or_null, double* grad,
                    double* hess) const override {
    gradients_(score, n, label, weight_or_null, grad, hess);
  }
  double EvalMetric(const double* score, int n, const float* label, const std::vector<int32_t>*) const override {
    return MeanAbsoluteErrorBlocked(score, n, label);
  }
  std::string MetricName() const override { return "mae"; }

 private:
  Gradients gradients_;
};

using RegressionHuber = MedianStartRegression<HuberGradients>;
using RegressionFair = MedianStartRegression<FairGradients>;
using RegressionCauchy = MedianStartRegression<CauchyGradients>;
using RegressionStudentT = MedianStartRegression<StudentTGradients>;
using RegressionLogCosh = MedianStartRegression<LogCoshGradients>;

}  // namespace orvane
