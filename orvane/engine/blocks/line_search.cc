#include "orvane/engine/blocks/line_search.h"

#include <cmath>
#include <cstring>

#include "orvane/core/log.h"

namespace orvane {

namespace {

// dst[i] = saved[i] (1 - w) + w proposed[i] in double, the first product
// fused, rounded once to single precision.
void Mix(std::vector<float>& dst, const std::vector<float>& saved, const std::vector<float>& proposed,
         double w) {
  const double keep = 1.0 - w;
  for (size_t i = 0; i < proposed.size(); ++i) {
    dst[i] = static_cast<float>(
        std::fma(static_cast<double>(saved[i]), keep, w * static_cast<double>(proposed[i])));
  }
}

// True when every mixed array of the proposal holds the snapshot's finite
// values bit for bit. Then every trial, whatever its weight, rounds back to
// the snapshot (a double within half a float ulp of a float rounds to it), so
// all trials give the same Q: once one is refused, so is every later one.
bool Same(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a[i]) || std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

bool ProposalIsSnapshot(const BlockParams& saved, const BlockParams& proposed) {
  if (!Same(saved.leaf_values, proposed.leaf_values) || !Same(saved.queries, proposed.queries) ||
      !Same(saved.keys, proposed.keys) || !Same(saved.sa_queries, proposed.sa_queries) ||
      !Same(saved.sa_keys, proposed.sa_keys) || !Same(saved.rho_logits, proposed.rho_logits) ||
      !Same(saved.rhoA_logits, proposed.rhoA_logits) || saved.readout_bias.size() != proposed.readout_bias.size() ||
      saved.pair_bias.size() != proposed.pair_bias.size()) {
    return false;
  }
  for (size_t h = 0; h < proposed.readout_bias.size(); ++h) {
    if (!Same(saved.readout_bias[h], proposed.readout_bias[h])) return false;
  }
  for (size_t h = 0; h < proposed.pair_bias.size(); ++h) {
    if (saved.pair_bias[h].size() != proposed.pair_bias[h].size()) return false;
    for (size_t t = 0; t < proposed.pair_bias[h].size(); ++t) {
      if (!Same(saved.pair_bias[h][t], proposed.pair_bias[h][t])) return false;
    }
  }
  return true;
}

// Everything a later refit step or the trainer reads from the work arrays.
ForwardOpts RefreshAll(uint8_t keep) {
  ForwardOpts opts = ForwardOpts::All();
  opts.head_stats = false;
  opts.keep = keep;
  return opts;
}

}  // namespace

LineSearch::LineSearch(const Config& config_, Refitter& refitter_, BlockParams& params_, BlockWork& work_,
                       AttentionEngine& engine_, ReadoutLUT& readout_lut_, SelfAttnLUT& sa_lut_,
                       const std::vector<double>& grad_, const std::vector<double>& hess_)
    : config(config_),
      refitter(refitter_),
      params(params_),
      work(work_),
      engine(engine_),
      readout_lut(readout_lut_),
      sa_lut(sa_lut_),
      grad(grad_),
      hess(hess_) {}

void LineSearch::SaveState() { saved = params; }

void LineSearch::RebuildTables() {
  engine.BuildReadoutLUT(params, readout_lut);
  if (config.tier >= 2) engine.BuildSelfAttnLUT(params, sa_lut);
}

void LineSearch::MixTowardsSnapshot(const BlockParams& proposed, double w) {
  Mix(params.leaf_values, saved.leaf_values, proposed.leaf_values, w);
  Mix(params.queries, saved.queries, proposed.queries, w);
  Mix(params.keys, saved.keys, proposed.keys, w);
  Mix(params.sa_queries, saved.sa_queries, proposed.sa_queries, w);
  Mix(params.sa_keys, saved.sa_keys, proposed.sa_keys, w);
  for (size_t h = 0; h < proposed.readout_bias.size(); ++h) {
    Mix(params.readout_bias[h], saved.readout_bias[h], proposed.readout_bias[h], w);
  }
  Mix(params.rho_logits, saved.rho_logits, proposed.rho_logits, w);
  for (size_t h = 0; h < proposed.pair_bias.size(); ++h) {
    for (size_t t = 0; t < proposed.pair_bias[h].size(); ++t) {
      Mix(params.pair_bias[h][t], saved.pair_bias[h][t], proposed.pair_bias[h][t], w);
    }
  }
  Mix(params.rhoA_logits, saved.rhoA_logits, proposed.rhoA_logits, w);
}

bool LineSearch::Check(double q0, const double* q_now, bool last_step, bool refresh_on_accept) {
  double q = q_now != nullptr ? *q_now : refitter.EvaluateQ();
  const double tol = q0 + 1e-12;
  q_after_known = true;
  q_after = q;
  if (q <= tol) {
    if (refresh_on_accept && !last_step) {
      // The attention, maps and token outputs of the state are in place.
      ForwardOpts refresh;
      refresh.token_weights = true;
      refresh.grad_readout = true;
      refresh.keep = refresh_keep;
      engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, refresh);
    }
    return true;
  }
  Log(kDebug, "LineSearch: Q increased %.6g -> %.6g, backtracking", q0, q);

  const BlockParams proposed = params;
  // Frozen iterations refit nothing between SaveState and Check, so every
  // trial repeats one forward pass; a huge max_backtrack would spin on it.
  const bool identical_trials = ProposalIsSnapshot(saved, proposed);
  int k = 0;
  for (;;) {
    if (k >= config.max_backtrack || (identical_trials && k >= 1)) {
      Log(kDebug, "LineSearch: rollback to post-B1 state");
      // A refused trial that ran on the snapshot's very bits left the work
      // arrays as the rollback's pass would: tables from equal parameters
      // are equal, so only token weights and derivatives remain to refresh.
      const bool repeat = exact_shortcuts && k >= 1 && ProposalIsSnapshot(saved, params);
      params = saved;
      RebuildTables();
      if (repeat) {
        q_after_known = true;
        q_after = q;
        // One-token mode keeps its token weight (the same head weight gives
        // the same mix) and computes no derivatives.
        if (!last_step && !work.one_token) {
          ForwardOpts refresh = RefreshAll(refresh_keep);
          refresh.readout = false;
          refresh.self_attn = false;
          engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, refresh);
        }
        return false;
      }
      if (exact_shortcuts && last_step) {
        // Output and token mix are all that is read after the last step.
        ForwardOpts output;
        output.readout = true;
        output.self_attn = true;
        q_after_known = false;
        engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, output);
        return false;
      }
      q_after_known = &engine.config == &refitter.config;
      if (q_after_known) {
        q_after = refitter.ObjectiveFromRows(
            engine.ForwardRowObjective(params, readout_lut, sa_lut, grad, hess, work, false, RefreshAll(refresh_keep)));
      } else {
        engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, RefreshAll(refresh_keep));
      }
      return false;
    }
    ++k;
    const double w = std::pow(config.beta_ls, k);
    MixTowardsSnapshot(proposed, w);
    params.UpdateRho();
    params.UpdateRhoA();
    RebuildTables();
    ForwardOpts trial;
    trial.readout = true;
    trial.self_attn = true;
    // A trial is judged by Q alone; an accepted one is refreshed, or, in the
    // last step, ends the block with its outputs and mix.
    if (exact_shortcuts) trial.keep = last_step ? kKeepMix | kKeepOutput : 0;
    if (&engine.config == &refitter.config) {
      // The pass sums Q's row terms as it goes, as EvaluateQ would after it.
      q = refitter.ObjectiveFromRows(
          engine.ForwardRowObjective(params, readout_lut, sa_lut, grad, hess, work, false, trial));
    } else {
      engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, trial);
      q = refitter.EvaluateQ();
    }
    if (q <= tol) break;
  }
  Log(kDebug, "LineSearch: backtrack %d steps, Q=%.6g", k, q);
  // The refresh below leaves output, attention and parameters as they are.
  q_after = q;
  if (exact_shortcuts && last_step) return true;
  // The accepted trial's pass computed the attention and the self-attention
  // maps from these very tables: recomputing them would give the same bits,
  // so only the weights and gradients are refreshed.
  ForwardOpts refresh = RefreshAll(refresh_keep);
  refresh.readout = false;
  refresh.self_attn = false;
  engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, refresh);
  return true;
}

}  // namespace orvane
