// The tier-5 network reads bin codes, not raw values: code b of a feature whose
// binner has U upper bounds becomes (b + b) / max(U, 1) - 1 in single
// precision, so a numeric feature's codes 1..U land in (-1, 1] with the top bin
// at 1. Code 0 (missing or unknown) becomes 0 with a missing flag. Training
// rows, validation rows and prediction rows all go through NormalizedCode, so
// a raw row gets exactly the values a training row with its codes has.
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

// The N x F row-major view of a data set's codes: values and missing flags.
// Built column by column, one pass over each feature's codes through a table
// of its 256 possible values.
void BuildNormalizedView(const Dataset& data, std::vector<float>& x, std::vector<uint8_t>& missing);

}  // namespace orvane::icl
