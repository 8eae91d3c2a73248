// Refitter: block-coordinate Newton steps on the block objective Q of one
// attentive block, and the evaluation of Q itself.
//
//   Q = sum over rows of [ sum_k (g f + h f^2 / 2) + lambda_ent * sum_{h,t} A log A ]
//       + lambda_v/2 |leaf_values|^2 + readout penalties + self-attention penalties
//
// One inner refit step runs RefitValues, then (outside frozen iterations)
// RefitReadout, RefitSelfAttn and RefitHeads; the line search judges the whole
// step by Q. Every step reads the derivatives that the preceding forward pass
// left in the BlockWork. Row terms are summed in the 64 chunks of BlockedSum,
// so Q and every step are reproducible bit for bit.
//
// The steps are written as -num / den with den raised to eps_damping (or
// including it). With eps_damping = 0 a parameter without gradient and
// curvature would get 0/0 = NaN; such a step is taken as 0 (NewtonStep).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/attention_lut.h"
#include "orvane/engine/blocks/block_params.h"
#include "orvane/engine/blocks/block_work.h"
#include "orvane/engine/blocks/leaf_csr.h"
#include "orvane/engine/blocks/objective_rows.h"

namespace orvane {

class Refitter {
 public:
  Refitter(const Config& config, const std::vector<double>& grad, const std::vector<double>& hess,
           BlockWork& work, BlockParams& params, AttentionEngine& engine, ReadoutLUT& readout_lut,
           SelfAttnLUT& sa_lut);

  // Once per block: the leaves of the rows do not change while it is refitted.
  void BuildCSR();

  // Q of the current params and work; meaningful after a forward pass has
  // brought output, attn and log_attn up to date. Allocates nothing.
  double EvaluateQ() const;

  // Q from the sum of its row terms (as AttentionEngine::ForwardRowObjective
  // returns it): the penalties added in EvaluateQ's order.
  double ObjectiveFromRows(double rows) const;

  // Gauss-Seidel over the token trees' leaves (tokens, then leaves, ascending):
  // the exact Newton step of each leaf's K values, with output and residual
  // updated before the next leaf reads them. token_weight and the readout
  // gradients are not recomputed. With q_after, its last pass also sums Q of
  // the state it leaves (EvaluateQ's bits). more_steps: false when no refit
  // follows in this block (a pass may then form less ahead).
  void RefitValues(double* q_after = nullptr, bool more_steps = true);

  // Score-tree scores, or the qk_leaf queries (a D x D system per head and gate
  // leaf) and keys (per head and token leaf, using the new queries); then the
  // clipped readout biases, the readout table and a forward pass.
  void RefitReadout();

  // Tier 2 and above only: self-attention queries, keys and pair biases, the
  // self-attention table and a forward pass of the self-attention alone.
  void RefitSelfAttn();

  // Head logits (readout; self-attention when active and eta_attn > 0), the
  // head weights, and a forward pass leaving token weights and readout
  // gradients current for the next step. With q_after the pass forms the
  // output and Q of the new weights only (token weights and readout
  // gradients are left to the caller: LineSearch::Check refreshes them when
  // a later step reads them). last_step false: another inner step follows,
  // so the block does not end with this state (the line search refreshes or
  // replaces it) and, with q_after, the pass keeps no rows.
  void RefitHeads(double* q_after = nullptr, bool last_step = true);

  const Config& config;
  const std::vector<double>& grad;
  const std::vector<double>& hess;
  BlockWork& work;
  BlockParams& params;
  AttentionEngine& engine;
  ReadoutLUT& readout_lut;
  SelfAttnLUT& sa_lut;
  LeafCSR csr;
  int32_t num_rows;
  // Without per-row self-attention derivatives in the BlockWork: their
  // pair-bias sums, from RefitReadout's closing pass to RefitSelfAttn.
  std::shared_ptr<BiasSums> sa_sums;
  // The closing passes keep only what a later step reads (ForwardOpts::keep;
  // set by the block trainer with its exact shortcuts).
  bool exact_shortcuts = false;
  // The closing pass before the head refit formed its sums (with the exact
  // shortcuts: RefitReadout's below tier 2, RefitSelfAttn's above);
  // RefitHeads takes them.
  bool heads_folded = false;
  HeadSums folded_heads;

 private:
  // Q's row terms over the work arrays.
  ObjectiveRows RowTerms() const;
  bool EntropyCounts() const;
  // Passes that read rows the latest pass did not keep compute them afresh
  // first (from unchanged parameters: the latest pass's bits).
  void EnsureAttentionRows() const;
  void EnsureAllRows();
  void RefitOneTokenValues(double* q_after, bool more_steps);
  // RefitValues' token weights, token-major (column t from t x stride x N);
  // weights is the scratch that holds them when the work arrays do not;
  // stride is 0 when one weight serves every row, else 1.
  const float* TokenWeightColumns(std::vector<float>& weights, size_t& stride) const;
  // RefitHeads' closing forward pass at the new head weights.
  void ForwardNewHeadWeights(double* q_after, bool sa_active, bool last_step);
};

// Solves A x = b for a symmetric positive-definite n x n matrix (row-major;
// only the lower triangle is read), n <= 8, in single precision with fused
// multiply-adds. False, with x untouched, on a non-positive pivot (or n > 8).
bool SolveCholesky(const float* A, const float* b, float* x, int n);

// -num / den, except that 0/0 (no gradient and no curvature, reachable with
// eps_damping = 0) is a step of 0. A non-zero numerator over 0 stays infinite.
inline double NewtonStep(double num, double den) {
  return (num == 0.0 && den == 0.0) ? 0.0 : -num / den;
}
inline float NewtonStep(float num, float den) {
  return (num == 0.0f && den == 0.0f) ? 0.0f : -num / den;
}

// Head-logit and bias steps are clamped to [-clip, clip]; clip <= 0 disables it.
inline double ClipStep(double step, double clip) {
  return clip > 0.0 ? std::clamp(step, -clip, clip) : step;
}

}  // namespace orvane
