// Block evaluation of a batch of rows whose block output is the readout
// attention alone (no self-attention, no tier-3 mixing), eight rows at a
// time: what Booster::ApplyBlock gives each row, bit for bit, with the
// exponentials of the softmax in vector form (libm's bits, vector_math.h)
// and the per-row arithmetic in lanes (bench/booster_predict_bench.cc, tier 1).
#pragma once

#include <cstdint>

#include "orvane/core/isa.h"
#include "orvane/engine/blocks/attentive_block.h"

namespace orvane {

struct ReadoutRows {
  const AttentiveBlock* block = nullptr;
  const float* readout_logits = nullptr;  // Booster::BlockLUT, ((h*T + t)*G + g)*Lmax + l
  int32_t max_leaves = 1;
  // leaves[t * stride + r]: row r's leaf in token tree t; gate[r] its gate leaf.
  const int16_t* leaves = nullptr;
  const int16_t* gate = nullptr;
  int64_t stride = 0;
  double learning_rate = 0.0;
};

// Rows 0..n-1: scores[r x K + k] += learning_rate x f[k] (f the block
// output); with token_weights (n x T), each row's token weights are added to
// its row. A kernel of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {
void ApplyReadoutRows(const ReadoutRows& rows, int32_t n, double* scores, float* token_weights);
}  // inline namespace ORVANE_ISA

}  // namespace orvane
