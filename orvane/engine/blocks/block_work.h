// BlockWork: the per-row working arrays of the block being trained. Sized once
// per training run; filled by the attention forward pass and read by the block
// objective, the refits, the line search and the cross-sample step.
//
// All arrays are row-major in the order of their indices (N rows, T tokens,
// H heads, K outputs):
//   leaf_ids      int16  (T+1) x N     tree-major: token trees 0..T-1, gate tree T
//   attn, log_attn        N x H x T
//   token_mix             N x T        the carrier of the next iteration
//   sa_attn               N x H x T x T  [row][h][query t][key m]   (tier >= 2)
//   token_weight          N x T        (T x N with token_weight_by_token)
//   token_out             N x T x K
//   output, residual      N x K        double
//   readout_grad/_hess    N x H x T
//   sa_grad/_hess         N x H x T x T                             (tier >= 2)
//   head_maps     double  H x T x T                                 (tier >= 2)
//
// One-token mode (tier 0 with its exact shortcuts): with T = H = 1 the
// attention is 1, its log 0, and the token mix, token weight and readout
// derivatives are the same in every row, so attn, log_attn, token_mix,
// token_weight, token_out and the readout derivatives are not allocated;
// one_token_weight holds the token weight the latest pass that computed it
// left, and the outputs are kept per leaf (leaf_output) with the rows' output
// array left unsized. No residuals are kept either: a row's residual is
// g + f h after a forward pass and fma(h, f, g) after the leaf-value refit
// changed f (both change every row), as residual_fused tells.
// EnsureAllArrays leaves the mode when a pass cannot keep to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/engine/blocks/one_token_sums.h"

namespace orvane {

struct BlockWork {
  int32_t N = 0;
  int32_t T = 0;
  int32_t H = 0;
  int32_t K = 0;
  int32_t tier = 0;
  std::vector<int16_t> leaf_ids;
  std::vector<float> attn;
  std::vector<float> log_attn;
  std::vector<float> token_mix;
  std::vector<float> sa_attn;
  std::vector<float> token_weight;
  std::vector<float> token_out;
  std::vector<double> output;
  std::vector<double> residual;
  std::vector<float> readout_grad;
  std::vector<float> readout_hess;
  std::vector<float> sa_grad;
  std::vector<float> sa_hess;
  std::vector<double> head_maps;
  bool has_head_maps = false;
  bool one_token = false;
  float one_token_weight = 0.0f;
  bool residual_fused = false;
  std::vector<double> leaf_output;
  bool output_by_leaf = false;
  OneTokenSums one_token_sums;
  // Which results of the latest passes that formed them the arrays hold
  // (ForwardOpts::keep): the attention (uniform: it was 1/T), the
  // self-attention maps with the token outputs, the token mix, the outputs
  // with the residuals. All true unless a pass kept less.
  struct Kept {
    bool attention = true;
    bool uniform_attention = false;
    bool tokens = true;
    bool mix = true;
    bool output = true;
    bool All() const { return attention && tokens && mix && output; }
  };
  Kept kept;
  // token_weight laid out token by token (T x N, entry t x N + row) instead
  // of row by row: the one reader, the leaf-value refit, takes a token's
  // column per pass (set by the block trainer with its exact shortcuts).
  bool token_weight_by_token = false;
  // While the self-attention queries and keys are zero (as training keeps
  // them) every row has the same maps. With share_maps (set by the block
  // trainer with its exact shortcuts) a pass that keeps such maps writes
  // them once, to shared_maps (H x T x T), instead of into every row of
  // sa_attn, and sets maps_shared: the rows of sa_attn are then stale and
  // each row's maps are shared_maps.
  bool share_maps = false;
  bool maps_shared = false;
  std::vector<float> shared_maps;
  // Forward passes over the rows made on these arrays (one-token passes,
  // which work per leaf, not counted): a statistic for the benchmarks
  // (bench/block_trainer_bench.cc), read by nothing else.
  int64_t forward_passes = 0;

  // Row r's self-attention maps (H x T x T), however they are kept.
  const float* RowMaps(size_t r) const {
    if (maps_shared) return shared_maps.data();
    return sa_attn.data() + r * static_cast<size_t>(H) * static_cast<size_t>(T) * static_cast<size_t>(T);
  }

  // Entries already present are kept, new ones are zero. Only tier >= 2 sizes
  // the four self-attention arrays (and clears has_head_maps); with
  // share_maps set before, sa_attn waits for EnsureMapRows. one_token
  // (needs T = H = 1 below tier 2) leaves out the arrays that are constant.
  // sa_gradient_rows false leaves sa_grad and sa_hess unsized: the one refit
  // that reads them then takes their sums from the pass that forms them.
  void Resize(int N, int T, int H, int K, int tier, bool one_token = false, bool sa_gradient_rows = true);
  void EnsureSelfAttnGradientRows();
  // Sizes sa_attn (new entries zero); with share_maps it is sized only once
  // a pass writes or reads maps row by row.
  void EnsureMapRows();

  // Sizes the arrays one-token mode leaves out and ends that mode (writing
  // the outputs row by row first when they are kept by leaf).
  void EnsureAllArrays();

  // output[r] = leaf_output[leaf of r in token tree 0] for every row; clears
  // output_by_leaf.
  void WriteOutputByLeaf();

  // Entry i (row x K + output) of the block output, however it is kept.
  double Output(size_t i) const {
    if (!output_by_leaf) return output[i];
    const size_t k = static_cast<size_t>(K);
    return leaf_output[static_cast<size_t>(leaf_ids[i / k]) * k + i % k];
  }
};

}  // namespace orvane
