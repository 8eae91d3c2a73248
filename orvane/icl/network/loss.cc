// IclNetwork::Loss: the weighted mean loss of the query rows, whose kind
// follows the network shape: squared error on the standardised label
// (regression), logistic loss on one logit, softmax cross-entropy on several.
// Context rows are input only: no loss and a zero gradient.
#include <algorithm>
#include <cmath>

#include "orvane/icl/network/label_class.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {

namespace {

// The query rows' total weight: their count when the batch has no weights.
double QueryWeight(const Batch& batch) {
  if (batch.w == nullptr) return static_cast<double>(batch.rows - batch.n_context);
  double S = 0.0;
  for (int64_t i = batch.n_context; i < batch.rows; ++i) S += static_cast<double>(batch.w[i]);
  return S;
}

// One query row's term, weighted by a, added to loss; g (the row's K
// outputs, may be null) receives its derivative.
double SquaredError(double loss, double a, float o, double t, float* g) {
  const double e = static_cast<double>(o) - t;
  if (g != nullptr) g[0] = static_cast<float>(a * e);
  return std::fma((a * 0.5) * e, e, loss);
}

double Logistic(double loss, double a, float logit, float label, float* g) {
  const double o = static_cast<double>(logit);
  const double y = label > 0.5f ? 1.0 : 0.0;
  const double L = std::log1p(std::exp(-std::fabs(o)));
  if (g != nullptr) g[0] = static_cast<float>(a * (1.0 / (std::exp(-o) + 1.0) - y));
  return loss + a * (L + (std::max(o, 0.0) - o * y));
}

double CrossEntropy(double loss, double a, const float* o, int64_t K, int c, float* g) {
  double mx = static_cast<double>(o[0]);
  for (int64_t k = 1; k < K; ++k) mx = std::max(mx, static_cast<double>(o[k]));
  double sum = 0.0;
  for (int64_t k = 0; k < K; ++k) sum += std::exp(static_cast<double>(o[k]) - mx);
  const double lse = mx + std::log(sum);
  if (g != nullptr) {
    for (int64_t k = 0; k < K; ++k) {
      const double target = k == c ? 1.0 : 0.0;
      g[k] = static_cast<float>(a * (std::exp(static_cast<double>(o[k]) - lse) - target));
    }
  }
  return loss + a * (lse - static_cast<double>(o[c]));
}

}  // namespace

double IclNetwork::Loss(const IclModel& model, const Batch& batch, const Workspace& ws, float* grad) const {
  const int64_t n = batch.rows, nc = batch.n_context, K = dims.n_out;
  if (grad != nullptr) std::fill(grad, grad + n * K, 0.0f);
  if (nc >= n) return 0.0;
  const double S = QueryWeight(batch);
  if (!(S > 0.0)) return 0.0;
  const double inv = 1.0 / S;
  const float* logits = ws.logits.data();
  double loss = 0.0;
  for (int64_t i = nc; i < n; ++i) {
    const double a = inv * (batch.w == nullptr ? 1.0 : static_cast<double>(batch.w[i]));
    const float* o = logits + i * K;
    float* g = grad != nullptr ? grad + i * K : nullptr;
    if (!dims.is_classification) {
      loss = SquaredError(loss, a, o[0], model.StandardizedLabel(batch.y[i]), g);
    } else if (K == 1) {
      loss = Logistic(loss, a, o[0], batch.y[i], g);
    } else {
      // The class indexes this row's K outputs: a shape with more class
      // embeddings than outputs (the settings never make one) takes the
      // nearest output instead of reading past the row.
      const int c = LabelClass(batch.y[i], std::min(dims.n_classes, static_cast<int32_t>(K)));
      loss = CrossEntropy(loss, a, o, K, c, g);
    }
  }
  return loss;
}

}  // namespace orvane::icl
