// Construction, initial parameters, the two score tables and the entry to the
// forward pass, whose rows run in the kernels of attention_forward.cc.
#include "orvane/engine/blocks/attention_engine.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "orvane/core/rng.h"
#include "orvane/engine/blocks/one_token_pass.h"

namespace orvane {

namespace {

// Returns the largest leaf count, or 0 when the vector is empty or every count is non-positive;
// table and scratch sizes use it as Lmax.
int32_t MaxLeaves(const std::vector<int32_t>& leaves) {
  int32_t m = 0;
  for (int32_t L : leaves) m = std::max(m, L);
  return m;
}

}  // namespace

// Keeps references to config and token_plan, so both must outlive the engine.
AttentionEngine::AttentionEngine(const Config& cfg, int N, const TokenPlan& token_plan)
    : config(cfg), num_rows(N), plan(token_plan) {}

void AttentionEngine::InitParams(BlockParams& params, const std::vector<double>& grad,
                                 const std::vector<double>& hess, const BlockWork& work) const {
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int K = params.num_outputs;
  const int D = params.d_attn;
  const size_t N = static_cast<size_t>(num_rows);
  const size_t nk = static_cast<size_t>(K);

  // Per-leaf sums, sized for the largest tree once: leaf l, output k at l*K + k.
  const size_t lmax = static_cast<size_t>(MaxLeaves(params.leaves_per_token));
  // Scratch buffers for per-leaf row counts and gradient and hessian sums, sized once for the
  // largest tree and cleared for each token.
  std::vector<int64_t> count(lmax);
  std::vector<double> sg(lmax * nk);
  std::vector<double> sh(lmax * nk);
  for (int t = 0; t < T; ++t) {
    const int32_t L = params.leaves_per_token[static_cast<size_t>(t)];
    std::fill(count.begin(), count.end(), 0);
    std::fill(sg.begin(), sg.end(), 0.0);
    std::fill(sh.begin(), sh.end(), 0.0);
    // Leaf ids are stored token-major, N per token, so token t's column starts at t*N.
    const int16_t* leaf = work.leaf_ids.data() + static_cast<size_t>(t) * N;
    // The tag argument fixes K1 at compile time, so the common single-output case runs a loop
    // whose stride is known to the compiler.
    auto sum_rows = [&](auto one_output) {
      const size_t K1 = one_output ? 1 : nk;
      const double* g = grad.data();
      const double* h = hess.data();
      for (size_t r = 0; r < N; ++r) {
        const int32_t l = leaf[r];
        // Rows with a negative leaf id, or an id beyond this token's count, add to no leaf.
        if (l < 0 || l >= L) continue;
        const size_t base = static_cast<size_t>(l) * K1;
        ++count[static_cast<size_t>(l)];
        for (size_t k = 0; k < K1; ++k) {
          sg[base + k] += g[r * K1 + k];
          sh[base + k] += h[r * K1 + k];
        }
      }
    };
    if (nk == 1) {
      sum_rows(std::true_type{});
    } else {
      sum_rows(std::false_type{});
    }
    float* values = params.leaf_values.data() + params.value_offsets[static_cast<size_t>(t)];
    // Only the first L leaves of token t are written.
    for (size_t l = 0; l < static_cast<size_t>(L); ++l) {
      // A leaf that received no rows keeps whatever value it held before.
      if (count[l] == 0) continue;
      for (size_t k = 0; k < nk; ++k) {
        // Newton step -G/(lambda_v + H). For example, G = -4, H = 3 and lambda_v = 1 give a leaf
        // value of 1.
        const double den = config.lambda_v + sh[l * nk + k];
        // A leaf whose rows all have hessian 0 (weight-0 rows, ranking groups
        // without a relevant document) with lambda_v = 0 would give 0/0.
        values[l * nk + k] = den == 0.0 ? 0.0f : static_cast<float>(-sg[l * nk + k] / den);
      }
    }
  }

  // Only "qk_leaf" mode draws random queries and keys; every other mode keeps them as they are.
  if (params.attention_mode != "qk_leaf") return;
  // Every block starts from the same stream: the draws do not depend on the
  // iteration.
  Rng rng(config.seed + 1);
  // Centers each draw on zero and scales it by 0.02, giving small random weights.
  auto draw = [&rng] { return static_cast<float>((rng.Uniform() - 0.5) * 0.02); };
  const size_t Q = static_cast<size_t>(params.query_width);
  // Queries are laid out gate leaf by head with stride query_width. Only the first D floats of
  // each query are drawn. Queries are drawn before keys, so changing this order changes every
  // value drawn.
  for (size_t g = 0; g < static_cast<size_t>(params.gate_leaves); ++g) {
    for (size_t h = 0; h < static_cast<size_t>(H); ++h) {
      float* q = params.queries.data() + (g * static_cast<size_t>(H) + h) * Q;
      for (int d = 0; d < D; ++d) q[d] = draw();
    }
  }
  for (int t = 0; t < T; ++t) {
    float* keys = params.keys.data() + params.key_offsets[static_cast<size_t>(t)];
    // Token t holds L*H*D keys. The product is formed in int64 so that large trees do not overflow
    // int.
    const int64_t count_t = static_cast<int64_t>(params.leaves_per_token[static_cast<size_t>(t)]) * H * D;
    for (int64_t i = 0; i < count_t; ++i) keys[i] = draw();
  }
}

void AttentionEngine::BuildReadoutLUT(const BlockParams& params, ReadoutLUT& lut) const {
  lut.num_heads = params.num_heads;
  lut.num_tokens = params.num_tokens;
  lut.gate_leaves = params.gate_leaves;
  lut.leaves_per_token = params.leaves_per_token;
  lut.max_leaves = MaxLeaves(params.leaves_per_token);
  // The table has H*T*G*Lmax entries and is zero-filled, so padding slots past a token's own leaf
  // count read 0.
  lut.table.assign(static_cast<size_t>(params.num_heads) * static_cast<size_t>(params.num_tokens) *
                       static_cast<size_t>(params.gate_leaves) * static_cast<size_t>(lut.max_leaves),
                   0.0f);
  FillReadoutTable(params, lut);
}

void AttentionEngine::BuildSelfAttnLUT(const BlockParams& params, SelfAttnLUT& lut) const {
  lut.num_heads = params.num_heads;
  lut.num_tokens = params.num_tokens;
  lut.leaves_per_token = params.leaves_per_token;
  lut.max_leaves = MaxLeaves(params.leaves_per_token);
  const size_t lmax = static_cast<size_t>(lut.max_leaves);
  // The table has H*T*T*Lmax*Lmax entries, one Lmax x Lmax block for each head and token pair,
  // zero-filled for the same reason.
  lut.table.assign(static_cast<size_t>(params.num_heads) * static_cast<size_t>(params.num_tokens) *
                       static_cast<size_t>(params.num_tokens) * lmax * lmax,
                   0.0f);
  FillSelfAttnTable(params, lut);
}

// One-token mode works per leaf pair; every other pass goes over the rows in
// the level the kernel table chose.
void AttentionEngine::Forward(const BlockParams& params, const ReadoutLUT& readout,
                              const SelfAttnLUT& self_attention, const std::vector<double>& grad,
                              const std::vector<double>& hess, BlockWork& work, bool frozen,
                              const ForwardOpts& opts) const {
  // The flag is read before OneTokenForward, which receives work and may change it. AfterOneToken
  // is given the value from before the call.
  const bool was_one_token = work.one_token;
  // When one-token mode handles the call, the function returns here and forward_passes is not
  // incremented, so that counter tallies only row passes.
  if (OneTokenForward(*this, params, readout, grad, hess, work, frozen, opts, nullptr)) return;
  ++work.forward_passes;
  forward::RunPass(*this, params, readout, self_attention, grad, hess, work, frozen,
                   AfterOneToken(opts, was_one_token), false);
}

double AttentionEngine::ForwardRowObjective(const BlockParams& params, const ReadoutLUT& readout,
                                            const SelfAttnLUT& self_attention, const std::vector<double>& grad,
                                            const std::vector<double>& hess, BlockWork& work, bool frozen,
                                            const ForwardOpts& opts) const {
  double rows = 0.0;
  const bool was_one_token = work.one_token;
  // Here OneTokenForward writes the row objective through the pointer when it takes the call.
  if (OneTokenForward(*this, params, readout, grad, hess, work, frozen, opts, &rows)) return rows;
  ++work.forward_passes;
  // The final true asks RunPass to sum the row part of Q; Forward passes false and gets 0 back.
  return forward::RunPass(*this, params, readout, self_attention, grad, hess, work, frozen,
                          AfterOneToken(opts, was_one_token), true);
}

}  // namespace orvane
