#include "orvane/icl/network/workspace.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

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

// Each sizing step calls fit(buffer, length) for every buffer it sizes:
// Ensure resizes, BytesFor adds up the lengths, so the count follows the
// sizing wherever it changes.
template <class Fit>
void SizeGridCache(Workspace::GridLayerCache& g, const BufferSizes& s, Fit&& fit) {
  for (std::vector<float>* v : {&g.fa_xhat, &g.fa_q, &g.fa_k, &g.fa_v, &g.fa_ctx, &g.sa_xhat, &g.sa_q, &g.sa_k,
                                &g.sa_v, &g.sa_ctx, &g.ff_xhat}) {
    fit(*v, s.cells);
  }
  fit(g.ff_pre, s.cell_hidden);
  fit(g.fa_rstd, s.cell_ids);
  fit(g.sa_rstd, s.cell_ids);
  fit(g.ff_rstd, s.cell_ids);
}

template <class Fit>
void SizeIclCache(Workspace::IclLayerCache& c, const BufferSizes& s, Fit&& fit) {
  for (std::vector<float>* v : {&c.at_xhat, &c.at_q, &c.at_k, &c.at_v, &c.at_ctx, &c.ff_xhat}) fit(*v, s.rows);
  fit(c.ff_pre, s.row_hidden);
  fit(c.at_rstd, s.n);
  fit(c.ff_rstd, s.n);
}

// The forward pass's shared buffers: cell stream, row compression, row
// stream, head.
template <class Fit>
void SizeForwardBuffers(Workspace& ws, const BufferSizes& s, Fit&& fit) {
  fit(ws.cell, s.cells);
  fit(ws.cell_norm, s.cells);
  fit(ws.cell_branch, s.cells);
  fit(ws.hidden_act, std::max(s.row_hidden, s.cell_hidden));
  fit(ws.rc_xhat, s.cells);
  fit(ws.rc_rstd, s.cell_ids);
  fit(ws.rc_value, s.cells);
  fit(ws.rc_attn, s.pool_scores);
  fit(ws.rc_dscore, s.pool_scores);
  fit(ws.rc_pooled, s.pooled);
  fit(ws.row_z, s.rows);
  fit(ws.row, s.rows);
  fit(ws.row_norm, s.rows);
  fit(ws.row_branch, s.rows);
  fit(ws.head_xhat, s.rows);
  fit(ws.head_rstd, s.n);
  fit(ws.logits, s.outputs);
}

// The caches are rebuilt rather than resized: the old records are freed
// before the new ones are allocated, and every cache starts at zero.
template <class Fit>
void RebuildLayerCaches(Workspace& ws, const IclDims& dims, const BufferSizes& s, Fit&& fit) {
  ws.grid_cache.clear();
  ws.grid_cache.resize(static_cast<size_t>(dims.grid_layers));
  for (Workspace::GridLayerCache& g : ws.grid_cache) SizeGridCache(g, s, fit);
  ws.icl_cache.clear();
  ws.icl_cache.resize(static_cast<size_t>(dims.icl_layers));
  for (Workspace::IclLayerCache& c : ws.icl_cache) SizeIclCache(c, s, fit);
}

// The backward pass's gradient buffers, cell side then row side.
template <class Fit>
void SizeGradientBuffers(Workspace& ws, const BufferSizes& s, Fit&& fit) {
  for (std::vector<float>* v : {&ws.d_cell, &ws.d_cell_norm, &ws.d_cell_q, &ws.d_cell_k, &ws.d_cell_v,
                                &ws.d_cell_ctx, &ws.d_cell_branch, &ws.d_rc_value}) {
    fit(*v, s.cells);
  }
  fit(ws.d_cell_hidden, s.cell_hidden);
  for (std::vector<float>* v : {&ws.d_row, &ws.d_row_norm, &ws.d_row_q, &ws.d_row_k, &ws.d_row_v, &ws.d_row_ctx,
                                &ws.d_row_branch, &ws.d_row_in}) {
    fit(*v, s.rows);
  }
  fit(ws.d_row_hidden, s.row_hidden);
  fit(ws.d_rc_pooled, s.pooled);
}

template <class Fit>
void SizeAll(Workspace& ws, const IclDims& dims, int rows, Fit&& fit) {
  const BufferSizes s = SizesFor(dims, rows);
  SizeForwardBuffers(ws, s, fit);
  RebuildLayerCaches(ws, dims, s, fit);
  SizeGradientBuffers(ws, s, fit);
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
  SizeAll(*this, dims, rows, [](auto& buffer, size_t n) { buffer.resize(n); });
}

uint64_t Workspace::BytesFor(const IclDims& dims, int rows) {
  Workspace counted;  // gets its empty layer-cache records only
  uint64_t bytes = 0;
  SizeAll(counted, dims, rows, [&bytes](auto& buffer, size_t n) {
    bytes += static_cast<uint64_t>(n) * sizeof(typename std::remove_reference_t<decltype(buffer)>::value_type);
  });
  return bytes;
}

}  // namespace orvane::icl
