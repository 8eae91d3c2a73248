// The forward pass of one-token mode (BlockWork), tier 0's only pass.
#include "orvane/engine/one_token_pass.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/core/blocked_sum.h"
#include "orvane/engine/lanes.h"

namespace orvane {

using lanes::D4;

// One token, one head, no self-attention, in one-token mode (tier 0): the
// attention of a row comes from its gate and token leaves alone, so the
// general pass's per-row arithmetic is done once per leaf pair here. With
// finite readout scores every pair gives attention 1 and log 0, so the token
// mix and the output of token leaf l (0 + mix x V[l] in double, as the pass
// forms it) are the same for every gate leaf, and the entropy terms of Q are
// +-0, which leave its sums unchanged. A row then costs its leaf id and the
// store of its output (and its gradients when Q is summed).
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
  std::vector<double> out(L * nk);
  const float* values = params.leaf_values.data() + params.value_offsets[0];
  for (size_t i = 0; i < L * nk; ++i) out[i] = 0.0 + static_cast<double>(mix * values[i]);

  const int64_t N = engine.num_rows;
  const int16_t* ids = work.leaf_ids.data();
  const double* g = grad.data();
  const double* h = hess.data();
  double* output = work.output.data();
  work.residual_fused = false;  // the residuals are now g + f h (BlockWork)
  // Row r's output; its Q terms of output k through term(k, i, f).
  auto row = [&](size_t r, auto&& term) {
    const double* o = out.data() + static_cast<size_t>(ids[r]) * nk;
    for (size_t k = 0; k < nk; ++k) {
      const size_t i = r * nk + k;
      const double f = o[k];
      output[i] = f;
      term(k, i, f);
    }
  };
  if (q_rows == nullptr) {
    for (size_t r = 0; r < static_cast<size_t>(N); ++r) row(r, [](size_t, size_t, double) {});
    return true;
  }
  // With Q, one row from each of four chunks at a time: the chunk sums run
  // as independent lanes, each in its chunk's row order (a chunk's extra last
  // row follows alone).
  std::vector<D4> terms(nk);
  double total = 0.0;
  for (int c0 = 0; c0 < kSumChunks; c0 += 4) {
    const ChunkQuad quad = ChunkQuadAt(N, c0);
    const size_t* first = quad.first;
    const size_t* count = quad.count;
    const size_t common = quad.common;
    D4 partial = lanes::SplatD4(0.0);
    for (size_t n = 0; n < common; ++n) {
      for (size_t j = 0; j < 4; ++j) {
        row(first[j] + n, [&](size_t k, size_t i, double f) { terms[k][j] = g[i] * f + f * (f * (h[i] * 0.5)); });
      }
      for (size_t k = 0; k < nk; ++k) partial = partial + terms[k];
    }
    for (size_t j = 0; j < 4; ++j) {
      double sum = partial[j];
      for (size_t n = common; n < count[j]; ++n) {
        row(first[j] + n, [&](size_t, size_t i, double f) { sum += g[i] * f + f * (f * (h[i] * 0.5)); });
      }
      total += sum;
    }
  }
  *q_rows = total;
  return true;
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
