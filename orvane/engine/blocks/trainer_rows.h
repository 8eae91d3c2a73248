// The block trainer's passes over the rows outside the forward pass and the
// refits (BlockTrainer): the gate tree's target and the score update. Kernels
// of the table (orvane/dispatch/kernel_table.h), compiled once per
// instruction-set level in trainer_rows.cc; they take plain arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/core/isa.h"

namespace orvane {
inline namespace ORVANE_ISA {

// Per row, the population standard deviation over the T tokens of
// grad . (token t's Newton leaf value, lambda_v only): BlockTrainer::MakeGateGH.
// leaf_ids: T columns of N ids; leaves[t]: token t's leaf count; a row whose
// id lies outside it takes 0 for that token.
std::vector<double> GateTarget(const double* grad, const double* hess, const int16_t* leaf_ids, size_t N, size_t K,
                               const int32_t* leaves, size_t T, double lambda_v);

// scores[i] = fma(learning_rate, output[i], scores[i]) over N x K scores,
// the outputs row by row (output, N x K) or, with leaf_output (L x K, one
// token), those of each row's leaf (leaf_ids, N). True when every new score
// is finite.
bool AddBlockToScores(const double* output, const double* leaf_output, const int16_t* leaf_ids, size_t N, size_t K,
                      double learning_rate, double* scores);

}  // inline namespace ORVANE_ISA
}  // namespace orvane
