// LineSearch: guards one inner refit step of a block. The snapshot is taken
// right after the leaf-value refit; after the attention refits the proposal is
// accepted when Q did not grow (up to an absolute 1e-12), else the attention
// parameters are mixed back towards the snapshot with weights beta_ls^k,
// k = 1..max_backtrack (each trial a fresh mix of snapshot and proposal), and
// when no trial is acceptable the snapshot is restored. The leaf values are
// equal in snapshot and proposal, so only attention changes are undone.
//
// Every forward pass here runs unfrozen, also within a frozen iteration.
#pragma once

#include <vector>

#include "orvane/core/config.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/attention_lut.h"
#include "orvane/engine/blocks/block_params.h"
#include "orvane/engine/blocks/block_work.h"
#include "orvane/engine/blocks/refitter.h"

namespace orvane {

class LineSearch {
 public:
  LineSearch(const Config& config, Refitter& refitter, BlockParams& params, BlockWork& work,
             AttentionEngine& engine, ReadoutLUT& readout_lut, SelfAttnLUT& sa_lut,
             const std::vector<double>& grad, const std::vector<double>& hess);

  void SaveState();

  // q0: Q before the inner refit step began. True when the parameters end as
  // the proposal or a backtracked mix, false after a rollback to the snapshot.
  // Needs a SaveState of the same block before it. A NaN Q never passes and
  // leads to the rollback. q_now: Q of the current state when the caller has
  // it (EvaluateQ's bits), else it is evaluated.
  // last_step: nothing refits after this check (the last inner step), so no
  // token weights or derivatives are refreshed for a next one.
  // refresh_on_accept: the state came from RefitHeads with q_after, which
  // left token weights and readout gradients behind; a step accepted at once
  // refreshes them unless it is the last.
  bool Check(double q0, const double* q_now = nullptr, bool last_step = false, bool refresh_on_accept = false);

  // Q of the state the latest Check left, when it is known without another
  // pass (every path but a rollback under an engine of other settings).
  bool q_after_known = false;
  double q_after = 0.0;
  // Passes whose result is already in the work arrays are skipped (set by
  // the block trainer; the general code runs every pass).
  bool exact_shortcuts = false;
  // What the passes that refresh a state before the next inner step keep
  // (ForwardOpts::keep; the trainer's exact shortcuts keep what that step
  // and the end of the block read).
  uint8_t refresh_keep = kKeepAll;

  const Config& config;
  Refitter& refitter;
  BlockParams& params;
  BlockWork& work;
  AttentionEngine& engine;
  ReadoutLUT& readout_lut;
  SelfAttnLUT& sa_lut;
  const std::vector<double>& grad;
  const std::vector<double>& hess;
  BlockParams saved;

 private:
  void RebuildTables();
  void MixTowardsSnapshot(const BlockParams& proposed, double w);
};

}  // namespace orvane
