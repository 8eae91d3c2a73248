// Tier-3 cross-sample context at evaluation: a row's block output is blended
// with the kernel-weighted mean of the model's context rows' block outputs,
// weight exp(-(c - m_r) / tau) where m_r counts the block's trees in which
// context row r shares the row's leaf and c is the largest such count.
//
// Cost per row is the number of context rows sharing at least one leaf with
// it: untouched rows share one weight and enter through output_sum.
#include <algorithm>
#include <cmath>

#include "orvane/engine/booster/booster.h"

namespace orvane {

void Booster::BuildBlockContext(const AttentiveBlock& block, const BlockLUT& lut, BlockContext& ctx) const {
  ctx = BlockContext();
  const int64_t n = model.context_rows;
  if (block.tier < 3 || block.cross_mix == 0.0f || n == 0) return;
  const int32_t T = block.num_tokens;
  const int64_t K = block.num_outputs;
  const int32_t nt = T + 1;
  ctx.num_context = static_cast<int32_t>(n);
  ctx.num_trees = nt;
  ctx.context_outputs.assign(static_cast<size_t>(n * K), 0.0);
  const size_t stride = model.context_bins.size() / static_cast<size_t>(n);

  // Leaves of every context row in every tree, tree-major (tree T = gate).
  std::vector<int16_t> leaves(static_cast<size_t>(nt) * static_cast<size_t>(n));
  int16_t row_leaves[kMaxBlockTokens];
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* codes = &model.context_bins[static_cast<size_t>(i) * stride];
    for (int32_t t = 0; t < T; ++t) {
      row_leaves[t] = static_cast<int16_t>(block.token_trees[static_cast<size_t>(t)].FindLeaf(codes));
      leaves[static_cast<size_t>(t * n + i)] = row_leaves[t];
    }
    const auto gate = static_cast<int16_t>(block.gate_tree.FindLeaf(codes));
    leaves[static_cast<size_t>(T * n + i)] = gate;
    ComputeCarrier(block, row_leaves, gate, &ctx.context_outputs[static_cast<size_t>(i * K)], nullptr, &lut);
  }

  ctx.output_sum.assign(static_cast<size_t>(K), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < K; ++k) {
      ctx.output_sum[static_cast<size_t>(k)] += ctx.context_outputs[static_cast<size_t>(i * K + k)];
    }
  }

  std::vector<int32_t> leaf_counts(block.leaves_per_token.begin(), block.leaves_per_token.begin() + T);
  leaf_counts.push_back(block.gate_leaves);
  ctx.index.Build(leaf_counts, leaves.data(), static_cast<size_t>(n), nullptr, n);

  const double tau = block.row_tau > 0.0f ? static_cast<double>(block.row_tau) : 1.0;
  ctx.kernel.resize(static_cast<size_t>(T) + 2);
  for (int32_t d = 0; d <= T + 1; ++d) ctx.kernel[static_cast<size_t>(d)] = std::exp(-d / tau);
}

void Booster::MixWithContext(const BlockContext& ctx, const int16_t* token_leaves, int16_t gate_leaf, float gamma,
                             int32_t num_outputs, double* delta) const {
  thread_local std::vector<uint8_t> counters;
  thread_local std::vector<int32_t> touched;
  thread_local std::vector<double> mix;
  const size_t n = static_cast<size_t>(ctx.num_context);
  if (counters.size() < n) counters.resize(n, 0);
  if (mix.size() < static_cast<size_t>(num_outputs)) mix.resize(static_cast<size_t>(num_outputs));
  touched.clear();

  const int32_t T = ctx.num_trees - 1;
  for (int32_t j = 0; j <= T; ++j) {
    ctx.index.CountMatches(j, j < T ? token_leaves[j] : gate_leaf, counters.data(), touched);
  }
  int32_t c = 0;
  for (int32_t r : touched) c = std::max<int32_t>(c, counters[static_cast<size_t>(r)]);

  // The training mean (BlockTrainer::MixRowFromContext) differs on purpose:
  // it leaves a context row out of its own mean and rounds differently
  // (fused sums scaled by 1 / S). Here every context row counts, a scored row
  // being new data rather than one of them, and the plain sums and the
  // division are what saved models have always been scored with.
  const double kc = ctx.kernel[static_cast<size_t>(c)];
  for (int32_t k = 0; k < num_outputs; ++k) mix[static_cast<size_t>(k)] = kc * ctx.output_sum[static_cast<size_t>(k)];
  double z = kc * static_cast<double>(n);
  for (int32_t r : touched) {
    const double d = ctx.kernel[static_cast<size_t>(c - counters[static_cast<size_t>(r)])] - kc;
    const double* out = &ctx.context_outputs[static_cast<size_t>(r) * static_cast<size_t>(num_outputs)];
    for (int32_t k = 0; k < num_outputs; ++k) mix[static_cast<size_t>(k)] += d * out[k];
    z += d;
    counters[static_cast<size_t>(r)] = 0;
  }
  if (z > 1e-300) {
    const double g = gamma;
    for (int32_t k = 0; k < num_outputs; ++k) delta[k] = (1.0 - g) * delta[k] + g * mix[static_cast<size_t>(k)] / z;
  }
}

}  // namespace orvane
