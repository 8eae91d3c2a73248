// Softmax cross-entropy over K = num_class raw scores per row (row i's scores
// at i * K + k); the label is a class index 0..K-1 stored as a float.
#pragma once

#include <cstdint>
#include <memory>

#include "orvane/core/objectives/objective.h"

namespace orvane {

class MulticlassSoftmax : public Objective {
 public:
  MulticlassSoftmax(int32_t num_class, double h_min) : num_class_(num_class), h_min_(h_min) {}
  void Init(const Dataset&) override {}
  std::vector<double> InitScores(const Dataset& data) const override;
  // Z carries an extra 1e-15, so p_k is a hair below the exact softmax. A row
  // whose label is no class (see ClassOfLabel) takes 1 from no entry.
  void GetGradients(const double* score, int n, const float* label, const float* weight_or_null, double* grad,
                    double* hess) const override;
  // Mean of -log softmax of the row's class (exact Z); a row whose label is no
  // class costs +infinity rather than reading a score that does not exist.
  double EvalMetric(const double* score, int n, const float* label, const std::vector<int32_t>*) const override;
  std::string MetricName() const override { return "multi_logloss"; }
  int32_t NumOutputs() const override { return num_class_; }

 private:
  int32_t num_class_;
  double h_min_;
};

std::unique_ptr<Objective> MakeMulticlass(int num_class, double h_min);

// The class of a label: its truncation toward zero when that lies in
// 0..num_class-1, else -1 (also NaN). The range test runs on the float
// itself, so -0.5 is class 0 and 1e10 is refused without an overflowing cast.
inline int32_t ClassOfLabel(float label, int32_t num_class) {
  const double y = static_cast<double>(label);
  return (num_class > 0 && y > -1.0 && y < static_cast<double>(num_class)) ? static_cast<int32_t>(y) : -1;
}

// DataError naming the first row of `label` that is no class of 0..K-1: a
// label that is not a whole number (2.5, -0.5), or whose class is outside the
// range. Truncation would read 2.5 as class 2 while the tier-5 network rounds
// it to 3, so such a label has no one meaning and is refused.
void CheckMulticlassLabels(const float* label, int64_t n, int32_t num_class, const char* set_name);

}  // namespace orvane
