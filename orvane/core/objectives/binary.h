// Binary log-loss on one raw score per row, the logit of the positive class;
// the label is the positive class's probability (normally 0 or 1).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "orvane/core/objectives/objective.h"

namespace orvane {

class BinaryLogloss : public Objective {
 public:
  explicit BinaryLogloss(double h_min) : h_min_(h_min) {}
  void Init(const Dataset&) override {}
  // The logit of the weighted label mean, the mean clamped to [1e-7, 1 - 1e-7].
  std::vector<double> InitScores(const Dataset& data) const override;
  void GetGradients(const double* score, int n, const float* label, const float* weight_or_null, double* grad,
                    double* hess) const override;
  // Mean log-loss with p clamped to [1e-15, 1 - 1e-15], so a confident wrong
  // score costs -log(1e-15), never infinity.
  double EvalMetric(const double* score, int n, const float* label, const std::vector<int32_t>*) const override;
  double EvalMetricAndGradients(const double* score, int n, const float* label, const float* weight_or_null,
                                const std::vector<int32_t>*, double* grad, double* hess) const override;
  std::string MetricName() const override { return "binary_logloss"; }

 private:
  void RowGradients(double p, float label, double w, double& grad, double& hess) const {
    grad = (p - static_cast<double>(label)) * w;
    hess = std::max(p * (1.0 - p), h_min_) * w;
  }

  // With the clamps both logs are finite and below 0, so for a label of
  // exactly 1 or 0 one of the two products is a zero that the fused add
  // leaves out: one log per row gives the same bits. Its argument is chosen
  // without a branch (labels alternate unpredictably); other labels take the
  // two logs.
  static double RowLoss(double p, float label) {
    const double y = static_cast<double>(label);
    p = std::min(p, 0.999999999999999);
    p = std::max(p, 1e-15);
    const bool positive = y == 1.0;
    if (!positive && y != 0.0) return -std::fma(y, std::log(p), (1.0 - y) * std::log(1.0 - p));
    return -std::log(positive ? p : 1.0 - p);
  }

  double h_min_;
};

std::unique_ptr<Objective> MakeBinary(double h_min);

// The label is a probability: DataError for the first of n labels outside
// [0, 1] (soft labels inside it are fine). `set_name` goes into the message.
void CheckBinaryLabels(const float* label, int64_t n, const char* set_name);

// The tier-5 network takes a binary label as a class, 0 or 1 (its loss and
// its label embedding would each harden a soft label their own way):
// DataError for the first of n labels that is neither.
void CheckBinaryClassLabels(const float* label, int64_t n, const char* set_name);

}  // namespace orvane
