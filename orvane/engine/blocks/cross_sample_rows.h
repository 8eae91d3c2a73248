// The tier-3 context means of block training (BlockTrainer::ApplyCrossSample,
// cross_sample.cc): per row and temperature candidate, the kernel-weighted
// mean of the context rows' outputs. A kernel of the table
// (orvane/dispatch/kernel_table.h), compiled once per instruction-set level
// in cross_sample_rows.cc: each mean is a chain of fused steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvane/core/isa.h"
#include "orvane/engine/blocks/context_leaf_index.h"

namespace orvane {

// What every mean reads.
struct ContextMeanInputs {
  const int16_t* leaf_ids = nullptr;  // the block's trees, tree-major, N ids each
  size_t N = 0;
  int32_t num_trees = 0;
  size_t K = 0;
  int32_t candidates = 0;                  // P temperatures
  const double* kernels = nullptr;         // P x (num_trees + 1): entry d = exp(-d / tau)
  const double* output_sum = nullptr;      // K: the context rows' outputs summed in context order
  const double* context_outputs = nullptr; // C x K
  int64_t num_context = 0;                 // C
  const ContextLeafIndex* index = nullptr;
};

inline namespace ORVANE_ISA {

// The means (P x K each, valid flags P each) of the rows group_rows[0..groups)
// into group_mix and group_valid, then the leave-one-out means of the
// context rows (row context_rows[c], its own output left out) into
// context_mix and context_valid.
void ContextMeans(const ContextMeanInputs& in, const int32_t* group_rows, size_t groups, const int32_t* context_rows,
                  double* group_mix, uint8_t* group_valid, double* context_mix, uint8_t* context_valid);

}  // inline namespace ORVANE_ISA
}  // namespace orvane
