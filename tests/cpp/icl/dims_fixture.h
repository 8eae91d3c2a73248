// Network shapes shared by the tier-5 tests.
#pragma once

#include <algorithm>
#include <cstdint>

#include "orvane/icl/icl_dims.h"

namespace orvane::icl::testing_dims {

// The default widths and depths with F features and the classes and outputs
// the settings' num_class gives.
inline IclDims DefaultDims(int32_t n_features, bool classification, int32_t num_class) {
  IclDims dims;
  dims.n_features = n_features;
  dims.is_classification = classification;
  dims.n_classes = classification ? std::max(num_class, 2) : 0;
  dims.n_out = classification ? std::max(num_class, 1) : 1;
  return dims;
}

// A network small enough to write out by hand: F 3, C 3, K 2, d 4, r 8,
// one layer of each kind, H 2, Q 2, m 2.
inline IclDims SmallDims() {
  IclDims dims;
  dims.n_features = 3;
  dims.n_classes = 3;
  dims.n_out = 2;
  dims.d_model = 4;
  dims.row_dim = 8;
  dims.grid_layers = 1;
  dims.icl_layers = 1;
  dims.heads = 2;
  dims.cls_queries = 2;
  dims.ffn_mult = 2;
  return dims;
}

}  // namespace orvane::icl::testing_dims
