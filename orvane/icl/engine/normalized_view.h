// The tier-5 network reads bin codes, not raw values: code b of a feature whose
// binner has U upper bounds becomes (b + b) / max(U, 1) - 1 in single
// precision, so a numeric feature's codes 1..U land in (-1, 1] with the top bin
// at 1. Code 0 (missing or unknown) becomes 0 with a missing flag. Training
// rows, validation rows and prediction rows all go through NormalizedValue and
// MissingFlag, so a raw row gets exactly the values a training row with its
// codes has.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/binning.h"
#include "orvane/core/dataset.h"

namespace orvane::icl {

// The value of code b (> 0) for a binner with `upper_bounds` bounds; the
// operations are those of the formula above, in that order, in float.
inline float NormalizedCode(uint8_t b, int64_t upper_bounds) {
  const float code = static_cast<float>(b);
  const float divisor = static_cast<float>(upper_bounds > 1 ? upper_bounds : 1);
  return (code + code) / divisor - 1.0f;
}

// The value and the missing flag of any code b.
inline float NormalizedValue(uint8_t b, int64_t upper_bounds) { return b == 0 ? 0.0f : NormalizedCode(b, upper_bounds); }
inline uint8_t MissingFlag(uint8_t b) { return b == 0 ? 1 : 0; }

// The N x F row-major view of a data set's codes: values and missing flags.
// Built column by column, one pass over each feature's codes through a table
// of its kMaxBins possible values (orvane/core/bin_codes.h).
void BuildNormalizedView(const Dataset& data, std::vector<float>& x, std::vector<uint8_t>& missing);

// The same for `count` raw rows of F values (NaN = missing), row-major, binned
// with `mappers` (one per feature, at least F) into x and missing (count x F).
void NormalizeRawRows(const float* raw, int64_t count, int64_t F, const std::vector<BinMapper>& mappers, float* x,
                      uint8_t* missing);

}  // namespace orvane::icl
