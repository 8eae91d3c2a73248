// BinMapper's members, compiled at the baseline: fitting and MapArray's
// search are kernels of the table (binning.cc); MapValue, prediction's rule
// for one value, stays here.
#include "orvane/core/binning.h"

#include <cmath>

namespace orvane {

void BinMapper::Fit(const float* values, int n, int max_bin, FeatureType type) {
  FitBinMapper(*this, values, n, max_bin, type);
}

uint8_t BinMapper::MapValue(float x) const {
  if (std::isnan(x)) return 0;
  if (feature_type == FeatureType::Categorical) {
    const int32_t v = SaturatingInt32(x);
    if (v >= 0 && static_cast<size_t>(v) < category_bins.size()) return static_cast<uint8_t>(category_bins[v]);
    return 0;
  }
  const size_t n = upper_bounds.size();
  if (n < 2) return 1;
  // First i in [0, n-1) with upper_bounds[i] >= x, or n - 1 when none is.
  size_t lo = 0, hi = n - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (upper_bounds[mid] < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<uint8_t>(1 + lo);
}

void BinMapper::MapArray(const float* values, uint8_t* codes, int n) const {
  const size_t searched = upper_bounds.empty() ? 0 : upper_bounds.size() - 1;
  if (feature_type == FeatureType::Categorical || searched >= static_cast<size_t>(kMaxUpperBounds)) {
    for (int i = 0; i < n; ++i) codes[i] = MapValue(values[i]);
    return;
  }
  MapBelowBounds(upper_bounds.data(), static_cast<int64_t>(searched), values, codes, n);
}

}  // namespace orvane
