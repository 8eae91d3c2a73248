// The class a classification label selects in the tier-5 network, used by
// every place that turns a label into a class index (label embedding, its
// gradient, context sampling).
#pragma once

#include <cstdint>

namespace orvane::icl {

// Rounds y to the nearest class, halves up (y + 0.5 in float, then truncated
// toward zero), clamped to [0, n_classes - 1]. The comparisons run in double
// before any conversion, so labels beyond the int32 range saturate instead of
// overflowing the cast, and NaN gives class 0. n_classes is at least 1.
inline int32_t LabelClass(float y, int32_t n_classes) {
  const double s = static_cast<double>(y + 0.5f);
  if (s >= static_cast<double>(n_classes)) return n_classes - 1;
  return s >= 1.0 ? static_cast<int32_t>(s) : 0;
}

}  // namespace orvane::icl
