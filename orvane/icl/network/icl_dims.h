// IclDims: the shape of one tier-5 network. The letters F, C, K, d, r, G, T,
// H, Q and m name its fields throughout orvane/icl. The field order is also
// the order in which a tier-5 model file stores them.
#pragma once

#include <cstdint>

#include "orvane/core/config.h"

namespace orvane::icl {

struct IclDims {
  int32_t n_features = 0;  // F
  int32_t n_classes = 2;   // C, the label embedding's class count; 0 for regression
  int32_t n_out = 1;       // K, score columns
  int32_t d_model = 64;    // d, cell width
  int32_t row_dim = 128;   // r, row-vector width
  int32_t grid_layers = 3;  // G
  int32_t icl_layers = 4;   // T
  int32_t heads = 4;        // H, shared by both layer kinds
  // Q and m sit in this order although the settings declare icl_ffn_mult first:
  // stored files keep cls_queries ninth and ffn_mult tenth.
  int32_t cls_queries = 4;  // Q, pooling queries of the row compression
  int32_t ffn_mult = 2;     // m, hidden-width multiplier of every feed-forward branch
  bool is_classification = true;

  bool operator==(const IclDims&) const = default;

  // The shape for a data set of n_features features. Every objective name that
  // is not a regression name, unknown names included, gives a classifier; a
  // binary task (num_class 1) has two class embeddings and one output.
  static IclDims FromConfig(const Config& config, int n_features);
};

}  // namespace orvane::icl
