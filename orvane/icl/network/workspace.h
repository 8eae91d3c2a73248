// Batch, the rows of one network pass, and Workspace, the activation buffers
// that the forward pass fills and the backward pass reads and adds its
// gradients to.
//
// Buffer layouts (n rows, F features, cell width d, row width r, Q pooling
// queries, hidden multiplier m, K outputs):
//   cell buffers   [row][feature][d]   cell (i, j) starts at (i*F + j)*d
//   row buffers    [row][r]
//   rc_attn, rc_dscore   [row][query][feature]
//   rc_pooled            [row][query][d]   row i is the flattened input of rc.Wz
//   logits               [row][output]
// The buffers are sized once for the largest batch and shared by every layer
// (the layer caches excepted); a smaller batch uses the leading rows.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/icl/network/icl_dims.h"

namespace orvane::icl {

// One batch, borrowed from the caller for the duration of a pass. Rows
// [0, n_context) are context rows, whose labels the network sees; the rest are
// query rows.
struct Batch {
  int32_t rows = 0;
  int32_t n_context = 0;
  const float* x = nullptr;          // rows x F normalised values, row-major
  const uint8_t* missing = nullptr;  // rows x F, 1 = missing
  const float* y = nullptr;          // rows raw labels
  const float* w = nullptr;          // rows weights; null = all 1
};

struct Workspace {
  // What one grid layer keeps for the backward pass. The ctx vectors hold the
  // attention output of all heads side by side, before the output projection.
  struct GridLayerCache {
    std::vector<float> fa_xhat;  // n*F*d each, up to ff_xhat
    std::vector<float> fa_q;
    std::vector<float> fa_k;
    std::vector<float> fa_v;
    std::vector<float> fa_ctx;
    std::vector<float> sa_xhat;
    std::vector<float> sa_q;
    std::vector<float> sa_k;
    std::vector<float> sa_v;
    std::vector<float> sa_ctx;
    std::vector<float> ff_xhat;
    std::vector<float> ff_pre;   // n*F*d*m: layer-norm output times W1, plus b1
    std::vector<float> fa_rstd;  // n*F each: one reciprocal deviation per cell
    std::vector<float> sa_rstd;
    std::vector<float> ff_rstd;
  };

  // What one in-context layer keeps for the backward pass.
  struct IclLayerCache {
    std::vector<float> at_xhat;  // n*r each, up to ff_xhat
    std::vector<float> at_q;
    std::vector<float> at_k;
    std::vector<float> at_v;
    std::vector<float> at_ctx;
    std::vector<float> ff_xhat;
    std::vector<float> ff_pre;   // n*r*m
    std::vector<float> at_rstd;  // n each: one reciprocal deviation per row
    std::vector<float> ff_rstd;
  };

  // Forward: residual streams, scratch shared by the layers, caches.
  std::vector<float> cell;         // cells; after the pass, after the last grid layer
  std::vector<float> cell_norm;    // current cell-wide layer-norm output
  std::vector<float> cell_branch;  // current grid branch output, after dropout
  std::vector<float> hidden_act;   // GELU of the current feed-forward branch, either kind
  std::vector<GridLayerCache> grid_cache;  // one per grid layer
  std::vector<float> rc_xhat;
  std::vector<float> rc_rstd;
  std::vector<float> rc_value;   // layer-norm output times rc.Wc
  std::vector<float> rc_attn;    // pooling probabilities
  std::vector<float> rc_pooled;
  std::vector<float> rc_dscore;  // backward: gradient of the pooling scores
  std::vector<float> row_z;      // row vectors out of the row compression
  std::vector<float> row;        // rows; after the pass, after the last in-context layer
  std::vector<float> row_norm;   // current row-wide layer-norm output
  std::vector<float> row_branch;  // current in-context branch output, after dropout
  std::vector<IclLayerCache> icl_cache;  // one per in-context layer
  std::vector<float> head_xhat;
  std::vector<float> head_rstd;
  std::vector<float> logits;
  // Backward: gradients.
  std::vector<float> d_cell;
  std::vector<float> d_cell_norm;
  std::vector<float> d_cell_q;
  std::vector<float> d_cell_k;
  std::vector<float> d_cell_v;
  std::vector<float> d_cell_ctx;
  std::vector<float> d_cell_branch;
  std::vector<float> d_cell_hidden;
  std::vector<float> d_row;
  std::vector<float> d_row_norm;
  std::vector<float> d_row_q;
  std::vector<float> d_row_k;
  std::vector<float> d_row_v;
  std::vector<float> d_row_ctx;
  std::vector<float> d_row_branch;
  std::vector<float> d_row_hidden;
  std::vector<float> d_row_in;
  std::vector<float> d_rc_pooled;
  std::vector<float> d_rc_value;
  // The row count and shape the buffers were last sized for.
  int32_t capacity_rows = 0;
  IclDims capacity_dims;

  // Makes every buffer fit `rows` rows of `dims`. Nothing changes when the
  // buffers already fit (they may be larger). Otherwise, for n = rows: the
  // layer caches are rebuilt, all zero, and every other buffer is resized,
  // keeping its leading contents. A shape change always resizes, to the new
  // row count even when it is smaller.
  void Ensure(const IclDims& dims, int rows);
  // The bytes of the buffers Ensure(dims, rows) sizes on an empty workspace,
  // counted by the same sizing steps without allocating: what a caller
  // checks before asking for them.
  static uint64_t BytesFor(const IclDims& dims, int rows);
};

}  // namespace orvane::icl
