/*
 * Turns bin codes into the network's float inputs and missing flags, for a whole stored data set
 * or for raw rows binned with supplied mappers; both paths go through NormalizedValue and
 * MissingFlag, so equal codes give equal values.
 */
#include "orvane/icl/engine/normalized_view.h"

#include <array>

#include "orvane/core/bin_codes.h"

namespace orvane::icl {

namespace {

int64_t UpperBounds(const BinMapper& mapper) { return static_cast<int64_t>(mapper.upper_bounds.size()); }

}  // namespace

void BuildNormalizedView(const Dataset& data, std::vector<float>& x, std::vector<uint8_t>& missing) {
  const int64_t N = data.NumData();
  const int64_t F = data.NumFeatures();
  x.assign(static_cast<size_t>(N * F), 0.0f);
  missing.assign(static_cast<size_t>(N * F), 0);
  // Rebuilt per feature because a code's value depends on that feature's upper-bound count; the
  // lookup then replaces a division per cell.
  std::array<float, kMaxBins> value{};
  for (int64_t f = 0; f < F; ++f) {
    const int64_t upper_bounds = UpperBounds(data.GetBinMapper(static_cast<int>(f)));
    for (int b = 0; b < kMaxBins; ++b) {
      value[static_cast<size_t>(b)] = NormalizedValue(static_cast<uint8_t>(b), upper_bounds);
    }
    const uint8_t* codes = data.FeatureBins(static_cast<int>(f));
    for (int64_t r = 0; r < N; ++r) {
      const uint8_t b = codes[r];
      x[static_cast<size_t>(r * F + f)] = value[b];
      missing[static_cast<size_t>(r * F + f)] = MissingFlag(b);
    }
  }
}

void NormalizeRawRows(const float* raw, int64_t count, int64_t F, const std::vector<BinMapper>& mappers, float* x,
                      uint8_t* missing) {
  for (int64_t r = 0; r < count; ++r) {
    for (int64_t f = 0; f < F; ++f) {
      const BinMapper& mapper = mappers[static_cast<size_t>(f)];
      const int64_t at = r * F + f;
      // Binned cell by cell with no table, so mappers needs at least F entries. Example: U=4, code
      // 2 gives 4/4-1 = 0.
      const uint8_t b = mapper.MapValue(raw[at]);
      x[at] = NormalizedValue(b, UpperBounds(mapper));
      missing[at] = MissingFlag(b);
    }
  }
}

}  // namespace orvane::icl
