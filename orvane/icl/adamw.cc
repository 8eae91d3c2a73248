/*
 * Clips gradients and applies one AdamW update to a flat float parameter array. GradientNorm gives
 * the L2 norm and GradientClipFactor turns it into a scale of at most one. AdamWStep applies
 * step.clip_factor, updates double moments and writes the parameters tensor by tensor.
 */
#include "orvane/icl/adamw.h"

#include <cmath>

#include "orvane/core/blocked_sum.h"

namespace orvane::icl {

double GradientNorm(const float* grad, int64_t n) {
  double total = 0.0;
  // Squares are fused into a double partial for each ChunkBegin range, and the partials are then
  // added in chunk order.
  for (int c = 0; c < kSumChunks; ++c) {
    const int64_t end = ChunkBegin(n, c + 1);
    double partial = 0.0;
    for (int64_t i = ChunkBegin(n, c); i < end; ++i) {
      const double g = static_cast<double>(grad[i]);
      partial = std::fma(g, g, partial);
    }
    total += partial;
  }
  return std::sqrt(total);
}

float GradientClipFactor(double norm, double clip) {
  // A norm of 4 with clip 1 gives 0.25, and a norm at or below clip gives 1.
  return norm <= clip ? 1.0f : static_cast<float>(clip / norm);
}

void AdamWStep(IclModel& model, const std::vector<float>& grad, AdamWMoments& moments,
               const AdamWStepSettings& step) {
  constexpr double kBeta1 = 0.9;
  constexpr double kBeta2 = 0.95;
  constexpr double kOneMinusBeta1 = 1.0 - kBeta1;  // 0.09999999999999998
  constexpr double kOneMinusBeta2 = 1.0 - kBeta2;  // 0.050000000000000044
  const double t = static_cast<double>(step.t);
  // These are the bias corrections. At t = 1, b1 is 0.1 and b2 is 0.05.
  const double b1 = 1.0 - std::pow(kBeta1, t);
  const double b2 = 1.0 - std::pow(kBeta2, t);
  const double s = step.schedule * -step.lr;
  const double clip = static_cast<double>(step.clip_factor);
  float* params = model.params.data();
  double* m = moments.m.data();
  double* v = moments.v.data();
  for (const IclModel::TensorInfo& tensor : model.tensors) {
    const double decay = tensor.decay ? step.weight_decay : 0.0;
    const size_t end = tensor.offset + tensor.size;
    for (size_t j = tensor.offset; j < end; ++j) {
      const double g = clip * static_cast<double>(grad[j]);
      m[j] = std::fma(m[j], kBeta1, g * kOneMinusBeta1);
      v[j] = std::fma(v[j], kBeta2, g * (kOneMinusBeta2 * g));
      const double u = (m[j] / b1) / (std::sqrt(v[j] / b2) + 1e-8);
      const double p = static_cast<double>(params[j]);
      // Computes p + s * (decay * p + u), so weight decay is scaled by the same rate and schedule
      // as the update.
      params[j] = static_cast<float>(std::fma(s, std::fma(decay, p, u), p));
    }
  }
}

}  // namespace orvane::icl
