// The optimiser touches every parameter once a step (7e5 at the defaults):
// the norm's chunk chains run four chunks to a register, the update four
// parameters to a register, each lane the scalar operations.
#include "orvane/icl/engine/adamw.h"

#include <algorithm>
#include <cmath>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/lanes.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {

// Each pass of the outer loop runs four chunks side by side, one per lane of a D4, over the length
// they all share. Each lane's leftover elements then continue that same chain with std::fma, so
// every chunk sum is one fused chain in index order, as a scalar loop would give. With chunk
// lengths 11, 11, 11 and 10, the vector part covers 10 elements and three lanes then add one more
// each.
double GradientNorm(const float* grad, int64_t n) {
  double partial[kSumChunks];
  static_assert(kSumChunks % 4 == 0);
  for (int c0 = 0; c0 < kSumChunks; c0 += 4) {
    int64_t begin[4], length[4];
    for (int l = 0; l < 4; ++l) {
      begin[l] = ChunkBegin(n, c0 + l);
      length[l] = ChunkBegin(n, c0 + l + 1) - begin[l];
    }
    const int64_t common = std::min(std::min(length[0], length[1]), std::min(length[2], length[3]));
    lanes::D4 s = lanes::SplatD4(0.0);
    for (int64_t i = 0; i < common; ++i) {
      const lanes::D4 g{static_cast<double>(grad[begin[0] + i]), static_cast<double>(grad[begin[1] + i]),
                        static_cast<double>(grad[begin[2] + i]), static_cast<double>(grad[begin[3] + i])};
      s = lanes::Fma(g, g, s);
    }
    for (int l = 0; l < 4; ++l) {
      double p = s[l];
      for (int64_t i = common; i < length[l]; ++i) {
        const double g = static_cast<double>(grad[begin[l] + i]);
        p = std::fma(g, g, p);
      }
      partial[c0 + l] = p;
    }
  }
  double total = 0.0;
  // The chunk sums are added in chunk order before the root is taken.
  for (int c = 0; c < kSumChunks; ++c) total += partial[c];
  return std::sqrt(total);
}

void AdamWStep(IclModel& model, const std::vector<float>& grad, AdamWMoments& moments,
               const AdamWStepSettings& step) {
  constexpr double kBeta1 = 0.9;
  constexpr double kBeta2 = 0.95;
  constexpr double kOneMinusBeta1 = 1.0 - kBeta1;  // 0.09999999999999998
  constexpr double kOneMinusBeta2 = 1.0 - kBeta2;  // 0.050000000000000044
  const double t = static_cast<double>(step.t);
  // Bias corrections for a 1-based t: at t = 1, b1 is 1 - 0.9 and b2 is 1 - 0.95.
  const double b1 = 1.0 - std::pow(kBeta1, t);
  const double b2 = 1.0 - std::pow(kBeta2, t);
  // s carries the minus sign, so the update below is p + s (u + decay p), a step against the
  // gradient scaled by the schedule.
  const double s = step.schedule * -step.lr;
  const double clip = static_cast<double>(step.clip_factor);
  float* params = model.params.data();
  double* m = moments.m.data();
  double* v = moments.v.data();
  for (const IclModel::TensorInfo& tensor : model.tensors) {
    const double decay = tensor.decay ? step.weight_decay : 0.0;
    const size_t end = tensor.offset + tensor.size;
    size_t j = tensor.offset;
    const lanes::D4 vclip = lanes::SplatD4(clip), vb1 = lanes::SplatD4(b1), vb2 = lanes::SplatD4(b2);
    const lanes::D4 vs = lanes::SplatD4(s), vdecay = lanes::SplatD4(decay), eps = lanes::SplatD4(1e-8);
    const lanes::D4 beta1 = lanes::SplatD4(kBeta1), beta2 = lanes::SplatD4(kBeta2);
    // Four parameters per pass. Each lane performs exactly the operations of the scalar tail, so
    // the result does not depend on where a tensor's last group of four ends.
    for (; j + 4 <= end; j += 4) {
      const lanes::D4 g = vclip * lanes::ToD4(lanes::LoadF4(grad.data() + j));
      const lanes::D4 mj = lanes::Fma(lanes::LoadD4(m + j), beta1, g * kOneMinusBeta1);
      const lanes::D4 vj = lanes::Fma(lanes::LoadD4(v + j), beta2, g * (kOneMinusBeta2 * g));
      lanes::StoreD4(m + j, mj);
      lanes::StoreD4(v + j, vj);
      const lanes::D4 u = (mj / vb1) / (lanes::Sqrt(vj / vb2) + eps);
      const lanes::D4 p = lanes::ToD4(lanes::LoadF4(params + j));
      lanes::StoreF4(params + j, lanes::ToF4(lanes::Fma(vs, lanes::Fma(vdecay, p, u), p)));
    }
    // Handles the one to three parameters left when a tensor's size is not a multiple of four.
    for (; j < end; ++j) {
      const double g = clip * static_cast<double>(grad[j]);
      m[j] = std::fma(m[j], kBeta1, g * kOneMinusBeta1);
      v[j] = std::fma(v[j], kBeta2, g * (kOneMinusBeta2 * g));
      const double u = (m[j] / b1) / (std::sqrt(v[j] / b2) + 1e-8);
      const double p = static_cast<double>(params[j]);
      params[j] = static_cast<float>(std::fma(s, std::fma(decay, p, u), p));
    }
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
