// IclNetwork::Forward (ForwardPass, network_passes.h): cell embedding, grid layers, row compression, label
// embedding, in-context layers, head, each stage on every row of the batch.
//
// Visibility is what makes a query row independent of the other query rows:
// in sample and in-context attention the context rows (0 .. nc-1) attend to
// the context rows, and each query row to the context rows and then to itself
// as the last key. Every other stage works row by row (or cell by cell), so a
// query row's logits do not change when other query rows are added, removed
// or reordered, and the context rows' keys and values can be cached.
//
// Cost at the default shapes (F 10, 768 context and 256 query rows): the
// sample attention's 6.0e9 of 1.2e10 FLOP and most of the 1.1e8 expf calls;
// see bench/icl_forward_bench.cc for the split.
#include <cmath>

#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/network_passes.h"
#include "orvane/icl/network/network_stages.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {
namespace {

struct Pass {
  const IclModel& model;
  const IclDims& dims;
  Workspace& ws;
  int64_t n;
  int64_t nc;
  float p;
  uint64_t seed;
  uint64_t step;

  DropoutParams Drop(int layer, int k) const { return {p, seed, step, DropoutSite(layer, k)}; }
};

void GridLayer(const Pass& s, int L) {
  const IclDims& dm = s.dims;
  const int64_t F = dm.n_features, d = dm.d_model, H = dm.heads, cells = s.n * F;
  Workspace& ws = s.ws;
  auto& c = ws.grid_cache[static_cast<size_t>(L)];
  const GridLayerWeights wt = FindGridLayer(s.model, L);

  const AttentionBuffers fb{ws.cell_norm.data(), c.fa_xhat.data(), c.fa_rstd.data(), c.fa_q.data(),
                            c.fa_k.data(),       c.fa_v.data(),    c.fa_ctx.data(),  ws.cell_branch.data()};
  ProjectQkv(ws.cell.data(), cells, d, wt.fa, fb);
  FeatureAttention(fb, s.n, F, d, H);
  CloseBranch(fb.ctx, cells, d, wt.fa.Wo, nullptr, d, s.Drop(L, kSiteFeatureAttention), fb.branch, ws.cell.data());

  const AttentionBuffers sb{ws.cell_norm.data(), c.sa_xhat.data(), c.sa_rstd.data(), c.sa_q.data(),
                            c.sa_k.data(),       c.sa_v.data(),    c.sa_ctx.data(),  ws.cell_branch.data()};
  ProjectQkv(ws.cell.data(), cells, d, wt.sa, sb);
  // Column f's context key j is cell (j, f): d apart between columns, F x d between rows.
  ColumnAttention(sb, s.n, s.nc, F, d, H, ContextKeys{sb.k, sb.v, d, F * d, s.nc}, nullptr);
  CloseBranch(sb.ctx, cells, d, wt.sa.Wo, nullptr, d, s.Drop(L, kSiteSampleAttention), sb.branch, ws.cell.data());

  const FfnBuffers fbuf{ws.cell_norm.data(), c.ff_xhat.data(), c.ff_rstd.data(),
                        c.ff_pre.data(),     ws.hidden_act.data(), ws.cell_branch.data()};
  FeedForward(ws.cell.data(), cells, d, d * dm.ffn_mult, wt.ff, fbuf, s.Drop(L, kSiteGridFfn));
}

// Context rows add their label's embedding, query rows the unknown-label vector.
void EmbedLabels(const Pass& s, const Batch& batch) {
  const int64_t r = s.dims.row_dim;
  const float* z = s.ws.row_z.data();
  float* row = s.ws.row.data();
  EmbedContextLabels(s.model, z, batch.y, s.nc, row);
  const float* u_null = s.model.Tensor("lb.u_null");
  for (int64_t i = s.nc; i < s.n; ++i) {
    for (int64_t k = 0; k < r; ++k) row[i * r + k] = z[i * r + k] + u_null[k];
  }
}

void RowLayer(const Pass& s, int L) {
  const IclDims& dm = s.dims;
  const int64_t r = dm.row_dim, H = dm.heads;
  Workspace& ws = s.ws;
  auto& c = ws.icl_cache[static_cast<size_t>(L)];
  const RowLayerWeights wt = FindRowLayer(s.model, L);

  const AttentionBuffers ab{ws.row_norm.data(), c.at_xhat.data(), c.at_rstd.data(), c.at_q.data(),
                            c.at_k.data(),      c.at_v.data(),    c.at_ctx.data(),  ws.row_branch.data()};
  ProjectQkv(ws.row.data(), s.n, r, wt.at, ab);
  ColumnAttention(ab, s.n, s.nc, 1, r, H, ContextKeys{ab.k, ab.v, 0, r, s.nc}, nullptr);
  CloseBranch(ab.ctx, s.n, r, wt.at.Wo, nullptr, r, s.Drop(L, kSiteRowAttention), ab.branch, ws.row.data());

  const FfnBuffers fbuf{ws.row_norm.data(), c.ff_xhat.data(), c.ff_rstd.data(),
                        c.ff_pre.data(),    ws.hidden_act.data(), ws.row_branch.data()};
  FeedForward(ws.row.data(), s.n, r, r * dm.ffn_mult, wt.ff, fbuf, s.Drop(L, kSiteRowFfn));
}

void Head(const Pass& s) {
  const int64_t r = s.dims.row_dim, K = s.dims.n_out;
  Workspace& ws = s.ws;
  const HeadWeights hd = FindHead(s.model);
  LayerNorm(ws.row.data(), s.n, r, hd.ln_g, hd.ln_b, ws.row_norm.data(), ws.head_xhat.data(), ws.head_rstd.data());
  LinearMap(ws.row_norm.data(), s.n, r, hd.W, K, hd.b, ws.logits.data());
}

}  // namespace

void ForwardPass(const IclDims& dims, const IclModel& model, const Batch& batch, Workspace& ws, float p_dropout,
                 uint64_t seed, uint64_t step) {
  const Pass s{model, dims, ws, batch.rows, batch.n_context, p_dropout, seed, step};
  EmbedCells(model, batch.x, batch.missing, s.n, ws.cell.data());
  for (int L = 0; L < dims.grid_layers; ++L) GridLayer(s, L);
  CompressRows(model, ws.cell.data(), s.n,
               PoolingBuffers{ws.cell_norm.data(), ws.rc_xhat.data(), ws.rc_rstd.data(), ws.rc_value.data(),
                              ws.rc_attn.data(), ws.rc_pooled.data(), ws.row_z.data()});
  EmbedLabels(s, batch);
  for (int L = 0; L < dims.icl_layers; ++L) RowLayer(s, L);
  Head(s);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
