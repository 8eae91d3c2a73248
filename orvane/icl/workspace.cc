#include "orvane/icl/workspace.h"

#include <algorithm>
#include <cstddef>

namespace orvane::icl {
namespace {

// Buffer lengths for n rows, in 64 bits.
struct BufferSizes {
  size_t n = 0;
  size_t cells = 0;     // n*F*d
  size_t cell_ids = 0;  // n*F, one per cell
  size_t rows = 0;      // n*r
  size_t cell_hidden = 0;  // n*F*d*m
  size_t row_hidden = 0;   // n*r*m
  size_t pool_scores = 0;  // n*Q*F
  size_t pooled = 0;       // n*Q*d
  size_t outputs = 0;      // n*K
};

BufferSizes SizesFor(const IclDims& dims, int rows) {
  const size_t F = static_cast<size_t>(dims.n_features);
  const size_t d = static_cast<size_t>(dims.d_model);
  const size_t r = static_cast<size_t>(dims.row_dim);
  const size_t Q = static_cast<size_t>(dims.cls_queries);
  const size_t m = static_cast<size_t>(dims.ffn_mult);
  BufferSizes s;
  s.n = static_cast<size_t>(rows);
  s.cells = s.n * F * d;
  s.cell_ids = s.n * F;
  s.rows = s.n * r;
  s.cell_hidden = s.cells * m;
  s.row_hidden = s.rows * m;
  s.pool_scores = s.n * Q * F;
  s.pooled = s.n * Q * d;
  s.outputs = s.n * static_cast<size_t>(dims.n_out);
  return s;
}

void SizeGridCache(Workspace::GridLayerCache& g, const BufferSizes& s) {
  for (std::vector<float>* v : {&g.fa_xhat, &g.fa_q, &g.fa_k, &g.fa_v, &g.fa_ctx, &g.sa_xhat, &g.sa_q, &g.sa_k,
                                &g.sa_v, &g.sa_ctx, &g.ff_xhat}) {
    v->resize(s.cells);
  }
  g.ff_pre.resize(s.cell_hidden);
  g.fa_rstd.resize(s.cell_ids);
  g.sa_rstd.resize(s.cell_ids);
  g.ff_rstd.resize(s.cell_ids);
}

void SizeIclCache(Workspace::IclLayerCache& c, const BufferSizes& s) {
  for (std::vector<float>* v : {&c.at_xhat, &c.at_q, &c.at_k, &c.at_v, &c.at_ctx, &c.ff_xhat}) v->resize(s.rows);
  c.ff_pre.resize(s.row_hidden);
  c.at_rstd.resize(s.n);
  c.ff_rstd.resize(s.n);
}

// The forward pass's shared buffers: cell stream, row compression, row
// stream, head.
void SizeForwardBuffers(Workspace& ws, const BufferSizes& s) {
  ws.cell.resize(s.cells);
  ws.cell_norm.resize(s.cells);
  ws.cell_branch.resize(s.cells);
  ws.hidden_act.resize(std::max(s.row_hidden, s.cell_hidden));
  ws.rc_xhat.resize(s.cells);
  ws.rc_rstd.resize(s.cell_ids);
  ws.rc_value.resize(s.cells);
  ws.rc_attn.resize(s.pool_scores);
  ws.rc_dscore.resize(s.pool_scores);
  ws.rc_pooled.resize(s.pooled);
  ws.row_z.resize(s.rows);
  ws.row.resize(s.rows);
  ws.row_norm.resize(s.rows);
  ws.row_branch.resize(s.rows);
  ws.head_xhat.resize(s.rows);
  ws.head_rstd.resize(s.n);
  ws.logits.resize(s.outputs);
}

// The caches are rebuilt rather than resized: the old records are freed
// before the new ones are allocated, and every cache starts at zero.
void RebuildLayerCaches(Workspace& ws, const IclDims& dims, const BufferSizes& s) {
  ws.grid_cache.clear();
  ws.grid_cache.resize(static_cast<size_t>(dims.grid_layers));
  for (Workspace::GridLayerCache& g : ws.grid_cache) SizeGridCache(g, s);
  ws.icl_cache.clear();
  ws.icl_cache.resize(static_cast<size_t>(dims.icl_layers));
  for (Workspace::IclLayerCache& c : ws.icl_cache) SizeIclCache(c, s);
}

// The backward pass's gradient buffers, cell side then row side.
void SizeGradientBuffers(Workspace& ws, const BufferSizes& s) {
  for (std::vector<float>* v : {&ws.d_cell, &ws.d_cell_norm, &ws.d_cell_q, &ws.d_cell_k, &ws.d_cell_v,
                                &ws.d_cell_ctx, &ws.d_cell_branch, &ws.d_rc_value}) {
    v->resize(s.cells);
  }
  ws.d_cell_hidden.resize(s.cell_hidden);
  for (std::vector<float>* v : {&ws.d_row, &ws.d_row_norm, &ws.d_row_q, &ws.d_row_k, &ws.d_row_v, &ws.d_row_ctx,
                                &ws.d_row_branch, &ws.d_row_in}) {
    v->resize(s.rows);
  }
  ws.d_row_hidden.resize(s.row_hidden);
  ws.d_rc_pooled.resize(s.pooled);
}

}  // namespace

void Workspace::Ensure(const IclDims& dims, int rows) {
  // The shape is compared as well as the rows and layer counts: buffers sized
  // for a narrower F, d, r, Q, m or K would otherwise be written past their end.
  const bool fits = capacity_rows >= rows && grid_cache.size() == static_cast<size_t>(dims.grid_layers) &&
                    icl_cache.size() == static_cast<size_t>(dims.icl_layers) && capacity_dims == dims;
  if (fits) return;
  capacity_rows = rows;
  capacity_dims = dims;
  const BufferSizes s = SizesFor(dims, rows);
  SizeForwardBuffers(*this, s);
  RebuildLayerCaches(*this, dims, s);
  SizeGradientBuffers(*this, s);
}

}  // namespace orvane::icl
