// The forward pass of one-token mode (BlockWork), tier 0's only pass.
#include "orvane/engine/blocks/one_token_pass.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

// One token, one head, no self-attention, in one-token mode (tier 0): the
// attention of a row comes from its gate and token leaves alone, so the
// general pass's per-row arithmetic is done once per leaf pair here. With
// finite readout scores every pair gives attention 1 and log 0, so the token
// mix and the output of token leaf l (0 + mix x V[l] in double, as the pass
// forms it) are the same for every gate leaf, and the entropy terms of Q are
// +-0, which leave its sums unchanged. The outputs are kept per leaf; only Q
// needs the rows (one_token_sums.h).
bool OneTokenForward(const AttentionEngine& engine, const BlockParams& params, const ReadoutLUT& readout,
                     const std::vector<double>& grad, const std::vector<double>& hess, BlockWork& work, bool frozen,
                     const ForwardOpts& opts, double* q_rows) {
  if (!work.one_token) return false;
  const size_t L = static_cast<size_t>(params.leaves_per_token[0]);
  const size_t nk = static_cast<size_t>(params.num_outputs);
  bool unit = std::isfinite(engine.config.lambda_ent);
  float a = 1.0f / static_cast<float>(params.num_tokens);
  unit = unit && a == 1.0f;
  if (!frozen && opts.readout) {
    const size_t Lmax = static_cast<size_t>(readout.max_leaves);
    for (size_t g = 0; g < static_cast<size_t>(readout.gate_leaves) && unit; ++g) {
      for (size_t l = 0; l < L && unit; ++l) {
        const float z = readout.table[g * Lmax + l];
        const float d = z - z;
        const float sp = (0.0f + std::exp(d)) + 1e-15f;
        a = std::exp(d) * (1.0f / sp);
        unit = a == 1.0f && (d - std::log(sp)) == 0.0f;
      }
    }
  }
  if (!unit) {
    work.EnsureAllArrays();
    return false;
  }
  const float mix = 0.0f + params.rho[0] * a;
  if (opts.token_weights) work.one_token_weight = mix;
  const float* values = params.leaf_values.data() + params.value_offsets[0];
  work.leaf_output.resize(L * nk);
  for (size_t i = 0; i < L * nk; ++i) work.leaf_output[i] = 0.0 + static_cast<double>(mix * values[i]);
  work.output_by_leaf = true;
  work.residual_fused = false;  // the residuals are now g + f h (BlockWork)
  if (q_rows != nullptr) *q_rows = OneTokenRowObjective(engine.config, params, grad, hess, work, false).q_rows;
  return true;
}

// A pass of its own forms the refit sums too: a leaf-value refit follows
// every pass of the state that does not form them ahead.
const OneTokenState& OneTokenRowObjective(const Config& config, const BlockParams& params,
                                          const std::vector<double>& grad, const std::vector<double>& hess,
                                          BlockWork& work, bool want_sums) {
  const double w = work.one_token_weight;
  OneTokenSums& cache = work.one_token_sums;
  if (const OneTokenState* known =
          cache.Find(work.leaf_output, work.residual_fused, want_sums, w, params.leaf_values)) {
    return *known;
  }
  OneTokenState& state = cache.Slots()[0];
  state.leaf_output = work.leaf_output;
  state.fused = work.residual_fused;
  state.sums = true;
  state.w = w;
  state.start = params.leaf_values;
  cache.Run(&state, 1, work.leaf_ids.data(), grad.data(), hess.data(), work.N, params.num_outputs,
            params.leaves_per_token[0], config.lambda_v);
  return state;
}

// The general pass after a failed one-token pass: the arrays it sized are
// computed afresh (at one token the readout from unchanged tables gives the
// bits an earlier pass would have left).
ForwardOpts AfterOneToken(ForwardOpts opts, bool was_one_token) {
  if (was_one_token) {
    opts.readout = true;
    opts.token_weights = true;
  }
  return opts;
}

}  // namespace orvane
