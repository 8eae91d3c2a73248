/*
 * Keeps or zeroes each of the n elements by DropoutKeep on (seed, step, site, index), scaling kept
 * ones by 1 / (1 - p); a p that is not above zero, NaN included, leaves b untouched.
 */
#include "orvane/icl/dropout.h"

namespace orvane::icl {

void ApplyDropout(float* b, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  if (!(p > 0.0f)) return;
  const float keep_scale = 1.0f / (1.0f - p);
  const double pd = static_cast<double>(p);
  for (int64_t i = 0; i < n; ++i) {
    b[i] = DropoutKeep(seed, step, site, static_cast<uint64_t>(i), pd) ? b[i] * keep_scale : 0.0f;
  }
}

}  // namespace orvane::icl
