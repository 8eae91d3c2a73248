// The per-row inputs of a token's tree: the objective's gradients and
// hessians scaled by the token's share of each row (BlockTrainer's
// MakeToken* members make one call each). A share is
//   w = (1 - beta) x carrier[r x T + token] + beta / T   (one rounding, fused)
// with a carrier, else the uniform 1 / T; the gradient becomes w x g and the
// hessian fma(w x w, h, h_min), or (h + h_min) / T with the uniform share
// and one output. Kernels compiled per instruction-set level: the fused
// multiply-adds are one instruction each where the level has FMA, a libm
// call at the baseline, with the same bits.
#pragma once

#include <cstdint>

#include "orvane/core/isa.h"
#include "orvane/engine/trees/histogram.h"

namespace orvane {

struct TokenShares {
  const float* carrier = nullptr;  // N x T, or null: the uniform share 1 / T
  int32_t num_tokens = 1;
  int32_t token = 0;
  double beta = 0.0;  // beta_uniform_mix
  double h_min = 0.0;
};

// Kernels of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {

// Rows 0..n-1 of one output: pairs[r] = {w x grad[r], token hessian}.
void MakeTokenPairRows(const TokenShares& shares, const double* grad, const double* hess, int64_t n,
                       GradHess* pairs);
// The same into separate arrays, the gradients and the hessians apart.
void MakeTokenGradientRows(const TokenShares& shares, const double* grad, int64_t n, double* token_grad);
void MakeTokenHessianRows(const TokenShares& shares, const double* hess, int64_t n, double* token_hess);
// K outputs, row-major N x K: w x g and fma(w x w, h, h_min) for every
// output, also with the uniform share (w = 1 / T).
void MakeTokenRowsMulti(const TokenShares& shares, const double* grad, const double* hess, int64_t n, int64_t K,
                        double* token_grad, double* token_hess);

}  // inline namespace ORVANE_ISA

}  // namespace orvane
