// Model: what training produces, prediction reads and a model file stores.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/core/binning.h"
#include "orvane/core/config.h"
#include "orvane/engine/blocks/attentive_block.h"

namespace orvane {

struct IclSaved;  // the trained tier-5 state, owned by the in-context engine

// Invariants that block evaluation relies on without checking: every block has
// num_outputs == this model's, at most 16 tokens and 4 heads; context_bins
// holds context_rows x F codes, row by row.
struct Model {
  int32_t num_outputs = 1;
  std::vector<double> init_score;       // K values, the start of every prediction
  std::vector<AttentiveBlock> blocks;   // one per boosting iteration, in order
  Config config;                        // settings trained with, or read from a file
  std::vector<BinMapper> bin_mappers;   // one per feature; empty = use the training set's
  std::shared_ptr<IclSaved> icl_saved;  // tier-5 models only
  std::vector<uint8_t> context_bins;    // tier-3 context rows x F codes
  int32_t context_rows = 0;
};

}  // namespace orvane
