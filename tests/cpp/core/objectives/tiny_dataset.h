// Hand-written data sets for the objective tests: only the fields objectives
// read (row count, labels, weights, query boundaries), no bins.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/dataset.h"

namespace orvane::testing_objectives {

inline Dataset TinyDataset(std::vector<float> labels, std::vector<float> weights = {},
                           std::vector<int32_t> query_boundaries = {}) {
  Dataset data;
  data.num_data = static_cast<int32_t>(labels.size());
  data.labels = std::move(labels);
  data.weights = std::move(weights);
  data.query_boundaries = std::move(query_boundaries);
  return data;
}

inline const float* WeightsOrNull(const Dataset& data) {
  return data.weights.empty() ? nullptr : data.weights.data();
}

}  // namespace orvane::testing_objectives
