// IclNetwork's passes at the library's baseline: each member sizes what the
// pass needs and calls the pass of the instruction-set level chosen at run
// time (network_passes.h; the loss, a few operations per query row, runs here
// in loss.cc).
#include "orvane/icl/network/network.h"

#include <algorithm>

#include "orvane/icl/network/network_passes.h"

namespace orvane::icl {

namespace {

void Resize(std::vector<float>& v, int64_t n) { v.resize(static_cast<size_t>(n)); }

}  // namespace

void IclNetwork::Forward(const IclModel& model, const Batch& batch, Workspace& ws, float p_dropout, uint64_t seed,
                         uint64_t step) const {
  ws.Ensure(dims, batch.rows);
  ForwardPass(dims, model, batch, ws, p_dropout, seed, step);
}

void IclNetwork::Backward(const IclModel& model, const Batch& batch, Workspace& ws, const float* dlogits,
                          std::vector<float>& grad, float p, uint64_t seed, uint64_t step) const {
  BackwardPass(dims, model, batch, ws, dlogits, grad, p, seed, step);
}

// predict_row.cc gives the sizes.
void IclNetwork::RowScratch::Ensure(const IclDims& dims, int n_ctx, int rows_wanted, bool neighbours) {
  const int64_t R = rows_wanted, F = dims.n_features, d = dims.d_model, m = dims.ffn_mult, r = dims.row_dim;
  const int64_t c = R * F * d;
  for (auto* v : {&cell, &cell_norm, &cell_q, &cell_k, &cell_v, &cell_ctx, &cell_branch}) Resize(*v, c);
  Resize(cell_pre, c * m);
  Resize(cell_act, c * m);
  Resize(probs, neighbours ? R * dims.heads * (static_cast<int64_t>(n_ctx) + 1) : 0);
  Resize(pooled, R * dims.cls_queries * d);
  for (auto* v : {&row_z, &row, &row_norm, &row_q, &row_k, &row_v, &row_ctx, &row_branch}) Resize(*v, R * r);
  Resize(row_pre, R * r * m);
  Resize(row_act, R * r * m);
  rows = rows_wanted;
}

void IclNetwork::PredictRow(const IclModel& model, const ContextCache& cache, const float* x, const uint8_t* missing,
                            RowScratch& scratch, double* out, float* attn) const {
  PredictRows(model, cache, x, missing, 1, scratch, out, attn);
}

void IclNetwork::PredictRows(const IclModel& model, const ContextCache& cache, const float* x, const uint8_t* missing,
                             int64_t rows, RowScratch& s, double* out, float* attn) const {
  if (rows <= 0) return;
  s.Ensure(dims, cache.n_ctx, static_cast<int>(std::min<int64_t>(rows, kGroupRows)), attn != nullptr);
  PredictRowGroups(dims, model, cache, x, missing, rows, s, out, attn);
}

}  // namespace orvane::icl
