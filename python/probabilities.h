// Probabilities of predict_proba from raw scores, whatever the objective:
// the logistic function for one output (two columns, 1 - p and p), a softmax
// per row otherwise (the largest score subtracted first, so that scores such
// as (1000, 0, 0) give (1, 0, 0) without overflow).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvane::python {

// scores: n x k; out: n x 2 when k is 1, else n x k; both row-major.
inline void ScoresToProbabilities(const double* scores, int64_t n, int64_t k, double* out) {
  for (int64_t r = 0; r < n; ++r) {
    if (k == 1) {
      const double p = 1.0 / (std::exp(-scores[r]) + 1.0);
      out[2 * r] = 1.0 - p;
      out[2 * r + 1] = p;
      continue;
    }
    const double* s = scores + r * k;
    double* p = out + r * k;
    double m = s[0];
    for (int64_t j = 1; j < k; ++j) m = std::max(m, s[j]);
    double sum = 0.0;
    for (int64_t j = 0; j < k; ++j) {
      p[j] = std::exp(s[j] - m);
      sum += p[j];
    }
    for (int64_t j = 0; j < k; ++j) p[j] /= sum;
  }
}

}  // namespace orvane::python
