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

double BinaryLogloss::EvalMetric(const double* score, int n, const float* label,
                                 const std::vector<int32_t>*) const {
  const double sum = BlockedSum(n, [&](int64_t i) { return RowLoss(Sigmoid(score[i]), label[i]); });
  return sum / static_cast<double>(n);
}

// Rows go through in blocks: their exponentials first, then the sigmoids,
// gradients and the logs' arguments, then the logs, then the losses into the
// chunk's running sum in row order. Every row's values are the row loop's;
// the libm calls no longer interleave with the rest (each call would push
// the running sum and the loop's state out of registers).
double BinaryLogloss::EvalMetricAndGradients(const double* score, int n, const float* label, const float* weight,
                                             const std::vector<int32_t>*, double* grad, double* hess) const {
  constexpr int64_t kBlock = 16;
  double e[kBlock], q[kBlock];
  double total = 0.0;
  for (int c = 0; c < kSumChunks; ++c) {
    const int64_t end = ChunkBegin(n, c + 1);
    double partial = 0.0;
    for (int64_t i0 = ChunkBegin(n, c); i0 < end; i0 += kBlock) {
      const int64_t m = std::min(kBlock, end - i0);
      for (int64_t j = 0; j < m; ++j) e[j] = std::exp(-score[i0 + j]);
      bool plain = true;  // every label 0 or 1
      for (int64_t j = 0; j < m; ++j) {
        const int64_t i = i0 + j;
        const double p = 1.0 / (e[j] + 1.0);
        RowGradients(p, label[i], RowWeight(weight, i), grad[i], hess[i]);
        const double y = static_cast<double>(label[i]);
        const double clamped = std::max(std::min(p, 0.999999999999999), 1e-15);
        q[j] = y == 1.0 ? clamped : 1.0 - clamped;
        plain = plain && (y == 1.0 || y == 0.0);
        e[j] = p;
      }
      if (plain) {
        for (int64_t j = 0; j < m; ++j) q[j] = std::log(q[j]);
        for (int64_t j = 0; j < m; ++j) partial += -q[j];
      } else {
        for (int64_t j = 0; j < m; ++j) partial += RowLoss(e[j], label[i0 + j]);
      }
    }
    total += partial;
  }
  return total / static_cast<double>(n);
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

void CheckBinaryClassLabels(const float* label, int64_t n, const char* set_name) {
  for (int64_t i = 0; i < n; ++i) {
    if (label[i] == 0.0f || label[i] == 1.0f) continue;
    throw DataError("Binary label " + FormatG(label[i], 9) + " at row " + std::to_string(i) + " of the " +
                    set_name + " set is not 0 or 1 (tier 5 trains on classes)");
  }
}

}  // namespace orvane
