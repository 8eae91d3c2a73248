// The shape limits of an attentive block: how many tokens, heads, attention
// dimensions and tree leaves a block may have. They are checked in three
// places, each with its own message: the settings rules (setting_rules.h,
// applied by Config::Validate and to a model file's header), the booster's
// check at the start of every block run, and the model reader's check of every
// stored block. Past these checks evaluation and training rely on them
// without looking again; only the blocks of a model that code put in place
// itself are checked once more before their tables are built
// (Booster::CheckBlockLimits).
//
// num_tokens has two values that may differ: the one in the settings the data
// set was built with, which only plans its tokens (TokenPlanner bounds it to
// 1..kMaxPlannedTokens and nothing holds it to kMaxBlockTokens), and the
// booster's, which is held to these limits. The booster's wins: every block it
// trains has the booster's token count, token t grows on the plan's feature
// list t while the plan has one and on every feature past it, and the plan's
// attention masks are used only when the two counts agree.
#pragma once

#include <cstdint>

namespace orvane {

// Evaluation keeps one row's token leaves, leaf offsets and attention weights
// in stack arrays of this length, and a batch's leaves in
// (kMaxBlockTokens + 1) x Booster::kBatchRows int16 entries. The gate
// target's one-output pass (BlockTrainer::MakeGateGH) holds one four-double
// register per token.
inline constexpr int32_t kMaxBlockTokens = 16;

// A block stores its head weights (and self-attention head weights) in fixed
// arrays of this many floats, of which the model file holds the first H.
inline constexpr int32_t kMaxBlockHeads = 4;

// The attention refit solves d_attn x d_attn systems (for the queries, one per
// gate leaf and head) by a Cholesky factorisation in stack buffers of 8 x 8
// floats.
inline constexpr int32_t kMaxBlockDAttn = 8;

// The evaluation tables grow with the leaf counts: the readout table holds
// H x T x G x L floats and the self-attention table H x T x T x L x L per block
// (16 MiB at the limits). The model reader's tree walk keeps its visited marks
// in fixed arrays of this length.
inline constexpr int32_t kMaxTreeLeaves = 64;

// The settings token_num_leaves and gate_num_leaves are leaf budgets, and a
// budget below 2 would allow no split. A stored tree may still have a single
// leaf: the learner stops where no split gains.
inline constexpr int32_t kMinLeafBudget = 2;

}  // namespace orvane
