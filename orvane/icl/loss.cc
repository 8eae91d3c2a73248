// IclNetwork::Loss: the weighted mean loss of the query rows, whose kind
// follows the network shape: squared error on the standardised label
// (regression), logistic loss on one logit, softmax cross-entropy on several.
// Context rows are input only: no loss and a zero gradient.
#include <algorithm>
#include <cmath>

#include "orvane/icl/label_class.h"
#include "orvane/icl/network.h"

namespace orvane::icl {

double IclNetwork::Loss(const IclModel& model, const Batch& batch, const Workspace& ws, float* grad) const {
  const int64_t n = batch.rows, nc = batch.n_context, K = dims.n_out;
  if (grad != nullptr) std::fill(grad, grad + n * K, 0.0f);
  if (nc >= n) return 0.0;
  double S = 0.0;
  if (batch.w == nullptr) {
    S = static_cast<double>(n - nc);
  } else {
    for (int64_t i = nc; i < n; ++i) S += static_cast<double>(batch.w[i]);
  }
  if (!(S > 0.0)) return 0.0;
  const double inv = 1.0 / S;
  const float* logits = ws.logits.data();
  double loss = 0.0;
  for (int64_t i = nc; i < n; ++i) {
    const double a = inv * (batch.w == nullptr ? 1.0 : static_cast<double>(batch.w[i]));
    if (!dims.is_classification) {
      const double t = model.StandardizedLabel(batch.y[i]);
      const double e = static_cast<double>(logits[i * K]) - t;
      loss = std::fma((a * 0.5) * e, e, loss);
      if (grad != nullptr) grad[i * K] = static_cast<float>(a * e);
    } else if (K == 1) {
      const double o = static_cast<double>(logits[i * K]);
      const double y = batch.y[i] > 0.5f ? 1.0 : 0.0;
      const double L = std::log1p(std::exp(-std::fabs(o)));
      loss += a * (L + (std::max(o, 0.0) - o * y));
      if (grad != nullptr) grad[i * K] = static_cast<float>(a * (1.0 / (std::exp(-o) + 1.0) - y));
    } else {
      // The class indexes this row's K outputs: a shape with more class
      // embeddings than outputs (the settings never make one) takes the
      // nearest output instead of reading past the row.
      const int c = LabelClass(batch.y[i], std::min(dims.n_classes, static_cast<int32_t>(K)));
      const float* o = logits + i * K;
      double mx = static_cast<double>(o[0]);
      for (int64_t k = 1; k < K; ++k) mx = std::max(mx, static_cast<double>(o[k]));
      double sum = 0.0;
      for (int64_t k = 0; k < K; ++k) sum += std::exp(static_cast<double>(o[k]) - mx);
      const double lse = mx + std::log(sum);
      loss += a * (lse - static_cast<double>(o[c]));
      if (grad != nullptr) {
        for (int64_t k = 0; k < K; ++k) {
          const double target = k == c ? 1.0 : 0.0;
          grad[i * K + k] = static_cast<float>(a * (std::exp(static_cast<double>(o[k]) - lse) - target));
        }
      }
    }
  }
  return loss;
}

}  // namespace orvane::icl
