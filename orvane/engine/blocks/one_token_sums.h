// The row passes of one-token mode (BlockWork). With one token and one head the
// output of a row is a function of its token leaf alone, so the mode keeps it
// per leaf (BlockWork::leaf_output) and a pass over the rows is needed only
// for the two sums the rows decide:
//   - the row part of the block objective, sum of g f + f (f h / 2), in the
//     chunked order of BlockedSum;
//   - the leaf-value refit's sums per leaf and output, rows ascending:
//       num = fma(w, residual, num) from lambda_v V,  den = fma(w^2, h, den)
//     from lambda_v, the residual g + f h (or fma(h, f, g), as the pass that
//     last changed the output formed it).
// One pass forms both for up to two output states at once. The refit loop
// knows the next states in advance: after a leaf-value refit the step is
// either accepted (the refit's own outputs, its residual rule) or the line
// search's trial recomputes the outputs from the new leaf values; the pass
// after a refit forms both, and the next request for either is answered from
// the cache without a pass (bench/block_trainer_bench.cc, tier 0).
//
// A state is identified by its exact bits (leaf outputs, residual rule, token
// weight, the leaf values the refit sums start from); the cache holds the
// results of the latest pass only and belongs to one iteration's gradients and
// leaf ids: the trainer clears it when they change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/core/isa.h"

namespace orvane {

// One output state of one-token mode and what a pass found for it.
struct OneTokenState {
  std::vector<double> leaf_output;  // L x K
  bool fused = false;               // residuals as fma(h, f, g), else g + f h
  bool sums = true;                 // the refit sums are wanted (else Q only)
  double w = 0.0;                   // the token weight of the refit sums
  std::vector<float> start;         // L x K leaf values the sums start from (x lambda_v)
  // Results.
  double q_rows = 0.0;
  std::vector<double> num, den;  // L x K
};

class OneTokenSums {
 public:
  // Forgets every result (new gradients or leaf ids).
  void Clear() {
    count_ = 0;
    den_known_ = false;
  }

  // The cached result for this state (with its refit sums when want_sums),
  // or null.
  const OneTokenState* Find(const std::vector<double>& leaf_output, bool fused, bool want_sums, double w,
                            const std::vector<float>& start) const;

  // One pass over the rows for `count` (1 or 2) states, each filled in with
  // its results; they replace the cache. Either every state wants the refit
  // sums or none does. ids: the rows' token leaves (N), grad and hess N x K;
  // lambda_v scales the start of the sums. The curvature sums depend on the
  // weight and lambda_v alone and are formed once for them (until Clear).
  void Run(OneTokenState* states, int count, const int16_t* ids, const double* grad, const double* hess,
           int64_t N, int K, int L, double lambda_v);

  // The two cache slots a caller fills before Run (so that their buffers are
  // reused from pass to pass).
  OneTokenState* Slots() { return slots_; }

 private:
  OneTokenState slots_[2];
  int count_ = 0;
  bool den_known_ = false;
  double den_w_ = 0.0, den_lambda_ = 0.0;
  std::vector<double> den_;
};

inline namespace ORVANE_ISA {

// OneTokenSums::Run's pass over the rows (one_token_rows.cc) for count (1 or
// 2) states: each state's q_rows, and with sums its num (started by the
// caller at lambda_v x start); with form_den also den (L x K, started at
// lambda_v), the curvature sums of the first state's weight. A kernel of the
// table (orvane/dispatch/kernel_table.h).
void OneTokenRowPass(OneTokenState* states, int count, bool sums, bool form_den, const int16_t* ids,
                     const double* grad, const double* hess, int64_t N, size_t K, double* den);

}  // inline namespace ORVANE_ISA
}  // namespace orvane
