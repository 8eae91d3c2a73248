// The range of a bin code. Every binned column is one uint8_t per row (a
// quarter of the bytes of float values, and the histogram and partition
// passes index 256-entry tables by it), so a feature has at most 256 codes:
// code 0 for missing, the numeric bins 1..255 with 255 upper bounds between
// and above them, or the categories' codes 1..255. The settings checks, the
// binner, the tree learner and the model reader all bound themselves by these.
#pragma once

#include <cstdint>
#include <limits>

namespace orvane {

// Codes a feature can take, the missing one included: the largest max_bin.
inline constexpr int kMaxBins = 256;
// The largest code.
inline constexpr int kMaxCode = kMaxBins - 1;
// Numeric upper bounds at most: one per bin but the missing one.
inline constexpr int kMaxUpperBounds = kMaxBins - 1;

static_assert(kMaxCode == std::numeric_limits<uint8_t>::max(), "bin codes are stored as uint8_t");

}  // namespace orvane
