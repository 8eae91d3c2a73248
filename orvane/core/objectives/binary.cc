#include "orvane/core/objectives/binary.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/errors.h"
#include "orvane/core/number_text.h"

namespace orvane {

namespace {

inline double Sigmoid(double s) { return 1.0 / (std::exp(-s) + 1.0); }

}  // namespace

std::vector<double> BinaryLogloss::InitScores(const Dataset& data) const {
  const WeightedLabelSums sums = SumWeightedLabels(data);
  double p = sums.weight > 0.0 ? sums.weighted_label / sums.weight : 0.5;
  p = std::min(p, 0.9999999);
  p = std::max(p, 1e-7);
  return std::vector<double>(static_cast<size_t>(data.NumData()), std::log(p / (1.0 - p)));
}

void BinaryLogloss::GetGradients(const double* score, int n, const float* label, const float* weight,
                                 double* grad, double* hess) const {
  for (int i = 0; i < n; ++i) RowGradients(Sigmoid(score[i]), label[i], RowWeight(weight, i), grad[i], hess[i]);
}

void BinaryLogloss::RowGradients(double p, float label, double w, double& grad, double& hess) const {
  grad = (p - static_cast<double>(label)) * w;
  hess = std::max(p * (1.0 - p), h_min_) * w;
}

// With the clamps both logs are finite and below 0, so for a label of exactly
// 1 or 0 one of the two products is a zero that the fused add leaves out: one
// log per row gives the same bits.
double BinaryLogloss::RowLoss(double p, float label) {
  const double y = static_cast<double>(label);
  p = std::min(p, 0.999999999999999);
  p = std::max(p, 1e-15);
  if (y == 1.0) return -std::log(p);
  if (y == 0.0) return -std::log(1.0 - p);
  return -std::fma(y, std::log(p), (1.0 - y) * std::log(1.0 - p));
}

double BinaryLogloss::EvalMetric(const double* score, int n, const float* label,
                                 const std::vector<int32_t>*) const {
  const double sum = BlockedSum(n, [&](int64_t i) { return RowLoss(Sigmoid(score[i]), label[i]); });
  return sum / static_cast<double>(n);
}

double BinaryLogloss::EvalMetricAndGradients(const double* score, int n, const float* label, const float* weight,
                                             const std::vector<int32_t>*, double* grad, double* hess) const {
  const double sum = BlockedSum(n, [&](int64_t i) {
    const double p = Sigmoid(score[i]);
    RowGradients(p, label[i], RowWeight(weight, i), grad[i], hess[i]);
    return RowLoss(p, label[i]);
  });
  return sum / static_cast<double>(n);
}

std::unique_ptr<Objective> MakeBinary(double h_min) { return std::make_unique<BinaryLogloss>(h_min); }

// Outside [0, 1] the loss has no minimum in the score (a label of 2 pulls
// every score up for ever), so such labels train nonsense in silence.
void CheckBinaryLabels(const float* label, int64_t n, const char* set_name) {
  for (int64_t i = 0; i < n; ++i) {
    if (label[i] >= 0.0f && label[i] <= 1.0f) continue;
    throw DataError("Binary label " + FormatG(label[i], 9) + " at row " + std::to_string(i) + " of the " +
                    set_name + " set is outside [0, 1]");
  }
}

}  // namespace orvane
