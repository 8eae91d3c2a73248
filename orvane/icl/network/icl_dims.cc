/*
 * Builds a network shape from the training settings: sizes are copied as set, and the objective
 * alone chooses between one regression output and a class count.
 */
#include "orvane/icl/network/icl_dims.h"

#include <algorithm>

#include "orvane/core/objectives/objective.h"

namespace orvane::icl {

IclDims IclDims::FromConfig(const Config& config, int n_features) {
  IclDims dims;
  dims.n_features = n_features;
  dims.d_model = config.icl_d_model;
  dims.row_dim = config.icl_row_dim;
  dims.grid_layers = config.icl_grid_layers;
  dims.icl_layers = config.icl_icl_layers;
  dims.heads = config.icl_heads;
  dims.cls_queries = config.icl_cls_queries;
  dims.ffn_mult = config.icl_ffn_mult;
  if (IsRegressionObjective(config.objective)) {
    dims.n_classes = 0;
    dims.n_out = 1;
    dims.is_classification = false;
  } else {
    // num_class 0 or below still gives C = 2 and K = 1, through these max floors.
    dims.n_classes = std::max(config.num_class, 2);
    dims.n_out = std::max(config.num_class, 1);
    dims.is_classification = true;
  }
  return dims;
}

}  // namespace orvane::icl
