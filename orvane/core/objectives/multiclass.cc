/*
 * Computes softmax cross-entropy gradients and the mean log-loss for rows of num_class scores
 * each, and checks multiclass labels before training. The gradient and metric paths both subtract
 * the row's maximum score before exponentiating. The gradient path keeps the exponentials in one
 * buffer that is reused for every row: on the stack for up to 64 classes and on the heap above
 * that. Both paths map each float label to a class index through ClassOfLabel.
 */
#include "orvane/core/objectives/multiclass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/errors.h"
#include "orvane/core/number_text.h"

namespace orvane {

namespace {

// Above this many classes the exponentials of a row live on the heap.
constexpr int32_t kStackClasses = 64;

// First maximum on ties.
inline double RowMax(const double* s, int32_t k_count) {
  // Subtracting this maximum makes the largest term exp(0) = 1, so Z is at least 1 and no exp
  // overflows. For example, scores (1000, 999) give e = (1, e^-1) rather than two infinities.
  double m = s[0];
  for (int32_t k = 1; k < k_count; ++k) {
    if (s[k] > m) m = s[k];
  }
  return m;
}

}  // namespace

std::vector<double> MulticlassSoftmax::InitScores(const Dataset& data) const {
  return std::vector<double>(static_cast<size_t>(data.NumData()) * static_cast<size_t>(num_class_), 0.0);
}

void MulticlassSoftmax::GetGradients(const double* score, int n, const float* label, const float* weight,
                                     double* grad, double* hess) const {
  const int32_t k_count = num_class_;
  // A class count of zero or less writes nothing to grad or hess.
  if (k_count <= 0) return;
  double stack_buf[kStackClasses];
  std::vector<double> heap_buf;
  double* e = stack_buf;
  // The heap buffer is sized once per call, not once per row, and every row overwrites all k_count
  // entries.
  if (k_count > kStackClasses) {
    heap_buf.resize(static_cast<size_t>(k_count));
    e = heap_buf.data();
  }
  for (int i = 0; i < n; ++i) {
    const int64_t base = static_cast<int64_t>(i) * k_count;
    const double* s = score + base;
    const double w = RowWeight(weight, i);
    const double m = RowMax(s, k_count);
    double z = 0.0;
    for (int32_t k = 0; k < k_count; ++k) {
      e[k] = std::exp(s[k] - m);
      z += e[k];
    }
    z += 1e-15;
    const int32_t c = ClassOfLabel(label[i], k_count);
    for (int32_t k = 0; k < k_count; ++k) {
      const double p = e[k] / z;
      // This is the softmax gradient p_k minus 1 for the label's class. For example, p = (0.7,
      // 0.2, 0.1) with class 0 gives (-0.3, 0.2, 0.1), each times w.
      grad[base + k] = w * (k == c ? p - 1.0 : p);
      // The curvature p(1 - p) approaches 0 as p saturates toward 0 or 1, so it is floored at
      // h_min before weighting.
      hess[base + k] = w * std::max(p * (1.0 - p), h_min_);
    }
  }
}

double MulticlassSoftmax::EvalMetric(const double* score, int n, const float* label,
                                     const std::vector<int32_t>*) const {
  const int32_t k_count = num_class_;
  const double sum = BlockedSum(n, [&](int64_t i) {
    const int32_t c = ClassOfLabel(label[i], k_count);
    if (c < 0) return std::numeric_limits<double>::infinity();
    const double* s = score + i * k_count;
    const double m = RowMax(s, k_count);
    double z = 0.0;
    for (int32_t k = 0; k < k_count; ++k) z += std::exp(s[k] - m);
    // Log-softmax is s_c - m - log Z, with Z summed over the shifted scores, so exp(s_c) itself is
    // never formed.
    return -(s[c] - m - std::log(z));
  });
  return sum / static_cast<double>(n);
}

std::unique_ptr<Objective> MakeMulticlass(int num_class, double h_min) {
  return std::make_unique<MulticlassSoftmax>(num_class, h_min);
}

void CheckMulticlassLabels(const float* label, int64_t n, int32_t num_class, const char* set_name) {
  for (int64_t i = 0; i < n; ++i) {
    // ClassOfLabel truncates, so only the trunc test rejects 2.5 or -0.5, which it would map to
    // classes 2 and 0. NaN fails the first test.
    if (ClassOfLabel(label[i], num_class) >= 0 && std::trunc(label[i]) == label[i]) continue;
    ScopedCLocale c_locale;
    char msg[256];
    std::snprintf(msg, sizeof(msg), "Multiclass label %.9g at row %lld of the %s set is not a class in 0..%d",
                  static_cast<double>(label[i]), static_cast<long long>(i), set_name,
                  static_cast<int>(num_class) - 1);
    // The check throws at the first bad row, so the message names exactly one row.
    throw DataError(msg);
  }
}

}  // namespace orvane
