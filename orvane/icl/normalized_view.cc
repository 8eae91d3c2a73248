/*
 * Fills a row-major N by F array of normalized bin codes and a matching array of missing flags,
 * one feature column at a time, through a per-feature table of all 256 code values.
 */
#include "orvane/icl/normalized_view.h"

#include <array>

namespace orvane::icl {

void BuildNormalizedView(const Dataset& data, std::vector<float>& x, std::vector<uint8_t>& missing) {
  const int64_t N = data.NumData();
  const int64_t F = data.NumFeatures();
  x.assign(static_cast<size_t>(N * F), 0.0f);
  missing.assign(static_cast<size_t>(N * F), 0);
  std::array<float, 256> value{};
  for (int64_t f = 0; f < F; ++f) {
    const int64_t upper_bounds = data.NumBins(static_cast<int>(f)) - 1;
    value[0] = 0.0f;
    // Example: with 4 bins, U is 3, so code 3 gives 6/3 - 1 = 1 and code 1 gives 2/3 - 1, about
    // -0.333.
    for (int b = 1; b < 256; ++b) value[static_cast<size_t>(b)] = NormalizedCode(static_cast<uint8_t>(b), upper_bounds);
    const uint8_t* codes = data.FeatureBins(static_cast<int>(f));
    for (int64_t r = 0; r < N; ++r) {
      const uint8_t b = codes[r];
      x[static_cast<size_t>(r * F + f)] = value[b];
      missing[static_cast<size_t>(r * F + f)] = b == 0 ? 1 : 0;
    }
  }
}

}  // namespace orvane::icl
