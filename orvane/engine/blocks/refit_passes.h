// The passes over the rows behind the refits of Refitter (refitter.cc runs
// the steps in order, forms the forward passes between them and keeps what
// they share): the leaf-value sweeps, the head-logit sums and Q's row sum
// (refit_rows.cc), the query, key and score systems and the bias sums
// (refit_attention.cc).
//
// Both files are kernel sources, compiled once per instruction-set level
// (orvane/core/isa.h); the functions below are entry points of the kernel
// table (orvane/dispatch/kernel_table.h), chosen once per call. They take
// plain data and the classes every level shares, never a vector type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/isa.h"
#include "orvane/engine/blocks/block_params.h"
#include "orvane/engine/blocks/block_work.h"
#include "orvane/engine/blocks/leaf_csr.h"
#include "orvane/engine/blocks/objective_rows.h"

namespace orvane {

class BiasSums;

// One leaf-value refit (Refitter::RefitValues) outside one-token mode:
// Gauss-Seidel over the token trees' leaves, the exact Newton step of each
// leaf's K values with output and residual updated before the next leaf
// reads them.
struct LeafValueSweep {
  BlockParams* params = nullptr;  // leaf values, stepped in place
  BlockWork* work = nullptr;      // output and residual, updated in place
  const LeafCSR* csr = nullptr;   // leaf sizes: a leaf without rows keeps its values
  int64_t N = 0;                  // rows
  const double* grad = nullptr;   // N x K
  const double* hess = nullptr;
  double lambda_v = 0.0;
  double eps = 0.0;  // eps_damping, the least curvature of a step
  // Token-major token weights: token t's column at t x N x weight_stride,
  // weight_stride 0 when one weight serves every row, else 1
  // (Refitter::TokenWeightColumns).
  const float* weights = nullptr;
  size_t weight_stride = 1;
  // One-token mode keeps no residuals: each is formed where it is read, as
  // the pass that last changed its row's output formed it (BlockWork).
  bool formed_residual = false;
  // The last token's steps, from SweepLeafValues to ApplyLastLeafSteps.
  std::vector<float> step;
};

inline namespace ORVANE_ISA {

// T + 1 ascending passes over the rows: pass p applies token p - 1's steps
// and accumulates token p's leaf sums, which are then stepped. With
// last_pass false the last pass, which only applies token T - 1's steps, is
// left to ApplyLastLeafSteps.
void SweepLeafValues(LeafValueSweep& sweep, bool last_pass);

// That last pass in the chunk lanes of Q's row sum (each row finished just
// before its terms are read): returns the row part of Q of the state it
// leaves, SumObjectiveRows' bits. rows: the objective's view of the work
// arrays (attention current).
double ApplyLastLeafSteps(LeafValueSweep& sweep, const ObjectiveRows& rows);

// Per head a, the sums behind the head-logit steps of Refitter::RefitHeads
// over the work arrays, in the 64 chunks of BlockedSum (rows in order within
// a chunk, the chunk sums added in chunk order): NUM[a] and DEN[a] of the
// readout head logits (attention, token mix, token outputs, residuals) or
// of the self-attention head logits (with the maps and the raw leaf values;
// eta = eta_attn).
void SumReadoutHeadTerms(const BlockParams& params, const BlockWork& work, const std::vector<double>& hess,
                         int64_t N, std::vector<double>& num, std::vector<double>& den);
void SumSelfAttnHeadTerms(const BlockParams& params, const BlockWork& work, const std::vector<double>& hess,
                          double eta, int64_t N, std::vector<double>& num, std::vector<double>& den);

// The readout refit's pass over the rows (Refitter::RefitReadout): the
// score-tree scores, or the qk_leaf query and key systems and their steps,
// in params; every row's readout derivatives are also fed to biases.
void StepReadoutScores(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                       BiasSums& biases);

// The clipped self-attention pair-bias steps from the per-row derivatives
// (work.sa_grad and sa_hess), steps[(h*T + t)*T + m]; true when every
// derivative is finite.
bool SelfAttnBiasSteps(const Config& config, const BlockWork& work, std::vector<float>& steps);

// Whether the self-attention query (queries) or key systems must be filled
// from the rows: not when every vector their scores are linear in is zero
// and every score derivative is finite (scores_finite), as training keeps
// them; then each contribution adds +-0 and leaves the systems' bits.
bool SelfAttnSystemsFilled(const Config& config, const BlockParams& params, bool queries, bool scores_finite);

// The self-attention query or key systems, filled from the per-row
// derivatives when fill, and the step of every leaf that holds rows.
void StepSelfAttnVectors(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                         bool queries, bool fill);

}  // inline namespace ORVANE_ISA
}  // namespace orvane
