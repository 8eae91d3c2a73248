// Network shapes shared by the tier-5 tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/icl/network/icl_dims.h"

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

// Every field, in the record's order.
inline IclDims Dims(int F, int C, int K, int d, int r, int G, int T, int H, int Q, int m, bool cls) {
  IclDims dims;
  dims.n_features = F;
  dims.n_classes = C;
  dims.n_out = K;
  dims.d_model = d;
  dims.row_dim = r;
  dims.grid_layers = G;
  dims.icl_layers = T;
  dims.heads = H;
  dims.cls_queries = Q;
  dims.ffn_mult = m;
  dims.is_classification = cls;
  return dims;
}

struct Shape {
  std::string name;
  IclDims dims;
};

// Shapes with tails in every kernel dimension, for the bit-for-bit tests of
// the batch passes against the plain reference.
inline std::vector<Shape> TailShapes() {
  return {
      {"small", SmallDims()},
      {"tails", Dims(5, 4, 4, 12, 20, 2, 2, 2, 3, 3, true)},        // head widths 6 and 10
      {"regression", Dims(4, 0, 1, 16, 32, 1, 2, 4, 2, 2, false)},  // head widths 4 and 8
      {"binary", Dims(6, 2, 1, 8, 64, 1, 1, 2, 1, 1, true)},        // in-context head width 32
      {"one_head", Dims(2, 0, 1, 5, 7, 1, 1, 1, 1, 2, false)},
      {"one_feature", Dims(1, 3, 3, 8, 24, 1, 1, 8, 1, 1, true)},  // head widths 1 and 3
  };
}

}  // namespace orvane::icl::testing_dims
