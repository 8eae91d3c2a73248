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

}  // namespace orvane::icl
