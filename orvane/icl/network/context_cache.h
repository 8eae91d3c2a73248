// Keys and values of a fixed set of context rows in every layer, computed once
// by IclNetwork::BuildContextCache so that a query row costs its own pass
// against them. In a batch pass context rows attend only to context rows, so
// these do not depend on any query row.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::icl {

struct ContextCache {
  int32_t n_ctx = 0;
  // Per grid layer, the sample-attention keys (values) laid out
  // [feature][row][d]: the n_ctx keys of one column are contiguous.
  std::vector<std::vector<float>> grid_k;
  std::vector<std::vector<float>> grid_v;
  // Per in-context layer, the attention keys (values) laid out [row][r].
  std::vector<std::vector<float>> icl_k;
  std::vector<std::vector<float>> icl_v;
};

// rows cells from src ([row][feature][d], row 0 being context row j0) into
// dst ([feature][row][d] over n context rows): the layout of grid_k and grid_v.
void FeatureMajor(const float* src, int64_t j0, int64_t rows, int64_t n, int64_t F, int64_t d, float* dst);

}  // namespace orvane::icl
