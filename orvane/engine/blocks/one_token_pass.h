// The forward pass of one-token mode (BlockWork): one token, one head and no
// self-attention, computed per leaf pair instead of per row. AttentionEngine
// takes it whenever the work arrays are in that mode.
#pragma once

#include <vector>

#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/attention_lut.h"
#include "orvane/engine/blocks/block_params.h"
#include "orvane/engine/blocks/block_work.h"

namespace orvane {

// The pass AttentionEngine::Forward (q_rows null) or ForwardRowObjective would
// make, with the same bits in output, Q and the token weight. Returns false,
// having left one-token mode, when a leaf pair's attention is not exactly 1
// (a non-finite readout score): the general pass must follow, with
// AfterOneToken's options.
bool OneTokenForward(const AttentionEngine& engine, const BlockParams& params, const ReadoutLUT& readout,
                     const std::vector<double>& grad, const std::vector<double>& hess, BlockWork& work, bool frozen,
                     const ForwardOpts& opts, double* q_rows);

ForwardOpts AfterOneToken(ForwardOpts opts, bool was_one_token);

// The row sums of the current one-token state (work.leaf_output, its residual
// rule, the token weight and params' leaf values as the refit's start): Q's
// rows and, when want_sums, the leaf-value refit's sums, from the latest pass
// when it formed them, else from a pass of its own.
const OneTokenState& OneTokenRowObjective(const Config& config, const BlockParams& params,
                                          const std::vector<double>& grad, const std::vector<double>& hess,
                                          BlockWork& work, bool want_sums);

}  // namespace orvane
