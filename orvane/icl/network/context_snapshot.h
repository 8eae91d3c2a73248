// ContextSnapshot: the fixed training rows a trained tier-5 network attends to
// when it predicts. It outlives training in the saved state and in model files.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::icl {

struct ContextSnapshot {
  int32_t n_rows = 0;
  int32_t n_features = 0;       // the network's n_features
  std::vector<float> x;         // n_rows x n_features normalised values, row-major; 0 where missing
  std::vector<uint8_t> missing;  // same shape, 1 = missing
  std::vector<float> y;         // raw training label of each row, never standardised
  std::vector<int32_t> row_ids;  // index of each row in the training data set
};

}  // namespace orvane::icl
