// The tier-5 optimiser: global gradient-norm clipping and an AdamW step with
// decoupled weight decay. Moments are kept in double, parameters and
// gradients in float; every operation below is in a fixed order, so a run is
// reproducible bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/isa.h"
#include "orvane/icl/network/icl_model.h"

namespace orvane::icl {

// First and second moments, one per parameter, zero at the start of a run.
struct AdamWMoments {
  std::vector<double> m;
  std::vector<double> v;
};

struct AdamWStepSettings {
  int64_t t = 0;             // 1-based step number (bias corrections)
  float clip_factor = 1.0f;  // GradientClipFactor of this step's gradient
  double schedule = 1.0;     // ScheduleFactor of this step
  double lr = 0.0;           // icl_lr
  double weight_decay = 0.0;  // icl_weight_decay, for the tensors whose decay flag is set
};

// 1 when norm <= clip, else clip / norm rounded to float.
inline float GradientClipFactor(double norm, double clip) {
  return norm <= clip ? 1.0f : static_cast<float>(clip / norm);
}

// Kernels of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {

// sqrt of the sum of squares of grad[0, n): 64 contiguous chunks, each a
// chain of fused multiply-adds in index order (squares of the float entries
// widened to double), the chunk sums added in chunk order.
double GradientNorm(const float* grad, int64_t n);

// One step over every parameter, tensor by tensor in registration order, in
// double: g = clip x grad; m = fma(m, 0.9, g (1 - 0.9)); v = fma(v, 0.95,
// g ((1 - 0.95) g)); u = (m / b1) / (sqrt(v / b2) + 1e-8) with b1 = 1 - 0.9^t,
// b2 = 1 - 0.95^t; param = fma(s, fma(decay, param, u), param) with
// s = schedule x (-lr). The factors 1 - 0.9 and 1 - 0.95 are the double
// differences, not the decimal 0.1 and 0.05.
void AdamWStep(IclModel& model, const std::vector<float>& grad, AdamWMoments& moments,
               const AdamWStepSettings& step);

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
