// AttentionEngine: one block's attention computed from its BlockParams:
// initial parameters, the two score tables and the forward pass over every
// training row with the gradients and curvatures of the block objective with
// respect to every attention score. Holds only references and N; every
// operation is const and changes only its output arguments.
//
// Training arithmetic (kept apart from block evaluation on purpose, which
// differs in the last bits): softmax multiplies by a rounded reciprocal,
// 1/sqrt(D) is taken in double, self-attention accumulates in double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/isa.h"
#include "orvane/core/token_plan.h"
#include "orvane/engine/blocks/attention_lut.h"
#include "orvane/engine/blocks/block_params.h"
#include "orvane/engine/blocks/block_work.h"

namespace orvane {

class BiasSums;

// The sums behind the head-logit steps (Refitter::RefitHeads) over the state
// a pass leaves: per head, NUM and DEN added in the chunked order of
// BlockedSum, rows in order within a chunk; with self_attention also those
// of the self-attention head logits (a pass with self-attention only). A pass
// that forms them spares the head refit its own passes over the rows.
struct HeadSums {
  std::vector<double> num, den;  // H each
  bool self_attention = false;
  std::vector<double> sa_num, sa_den;  // H each, with self_attention
};

// ForwardOpts::keep: the per-row results a pass writes back to the BlockWork.
inline constexpr uint8_t kKeepAttention = 1;  // attn, log_attn
inline constexpr uint8_t kKeepMix = 2;        // token_mix
inline constexpr uint8_t kKeepTokens = 4;     // sa_attn, token_out
inline constexpr uint8_t kKeepOutput = 8;     // output, residual
inline constexpr uint8_t kKeepAll = 15;

// What a forward pass recomputes. Arrays an option does not ask for keep the
// values of an earlier call, and later options read those values.
struct ForwardOpts {
  bool readout = false;         // readout attention from the readout table
  bool self_attn = false;       // self-attention maps and token outputs
  bool token_weights = false;   // effective weight of each token in the output
  bool grad_readout = false;    // gradients and curvatures of the readout scores
  bool grad_self_attn = false;  // the same for the self-attention scores (+ head diversity)
  bool head_stats = false;      // mean self-attention map of every head
  // The self-attention derivatives of grad_self_attn, fed row by row in
  // ascending order to these sums. Without them, and with no per-row arrays
  // to hold them (BlockWork), the derivatives are not formed.
  BiasSums* sa_sums = nullptr;
  // The trainer's exact shortcuts keep less where no later step reads a
  // result (the token weights and derivatives a pass forms are always
  // written). What a pass leaves out stays stale in the arrays, and
  // BlockWork::kept says so: a later pass that would read the attention or
  // the self-attention maps and token outputs computes them afresh from the
  // tables instead, which gives the bits the skipped pass would have stored.
  uint8_t keep = kKeepAll;
  // Filled with the head refit's sums over this pass's state (the pass just
  // before the head refit: the readout refit's below tier 2, the
  // self-attention refit's above).
  HeadSums* head_sums = nullptr;

  static ForwardOpts All() { return {true, true, true, true, true, true}; }
};

class AttentionEngine {
 public:
  AttentionEngine(const Config& config, int N, const TokenPlan& plan);

  // Newton leaf values of the block's own gradients (grad, hess: N x K
  // row-major) from the token leaves in work.leaf_ids; in mode "qk_leaf" also
  // the random readout queries and keys of the stream Rng(seed + 1).
  void InitParams(BlockParams& params, const std::vector<double>& grad,
                  const std::vector<double>& hess, const BlockWork& work) const;

  void BuildReadoutLUT(const BlockParams& params, ReadoutLUT& lut) const;
  void BuildSelfAttnLUT(const BlockParams& params, SelfAttnLUT& lut) const;

  // frozen: uniform readout attention 1/T and no self-attention in this call
  // (the first pass of a warm-up iteration, and tier 0).
  void Forward(const BlockParams& params, const ReadoutLUT& readout,
               const SelfAttnLUT& self_attention, const std::vector<double>& grad,
               const std::vector<double>& hess, BlockWork& work, bool frozen,
               const ForwardOpts& opts) const;

  // Forward, returning as well the row part of the block objective of the
  // state it leaves (the sum Refitter::EvaluateQ forms before its penalties,
  // same terms, same order, same bits, with this engine's lambda_ent): the
  // line search evaluates each trial without a second pass over the rows.
  double ForwardRowObjective(const BlockParams& params, const ReadoutLUT& readout,
                             const SelfAttnLUT& self_attention, const std::vector<double>& grad,
                             const std::vector<double>& hess, BlockWork& work, bool frozen,
                             const ForwardOpts& opts) const;

  const Config& config;
  int32_t num_rows;
  const TokenPlan& plan;
};

namespace forward {
inline namespace ORVANE_ISA {

// The pass over every training row behind Forward and ForwardRowObjective
// once one-token mode does not take it (attention_forward.cc sets it up,
// forward_rows.cc and forward_self_attention.cc run the rows): with_q, it
// returns the row part of Q, else 0. A kernel of the table
// (orvane/dispatch/kernel_table.h), chosen once per pass.
double RunPass(const AttentionEngine& engine, const BlockParams& params, const ReadoutLUT& readout,
               const SelfAttnLUT& self_attention, const std::vector<double>& grad, const std::vector<double>& hess,
               BlockWork& work, bool frozen, const ForwardOpts& opts, bool with_q);

}  // inline namespace ORVANE_ISA
}  // namespace forward

}  // namespace orvane
