// IclNetwork::Backward (BackwardPass, network_passes.h): the exact derivative of Forward followed by Loss,
// stage by stage in reverse: head, in-context layers T-1..0 (feed-forward,
// then attention), label embedding, row compression, grid layers G-1..0
// (feed-forward, sample attention, feature attention), cell embedding.
//
// Every weight gradient is one fused multiply-add chain per element over the
// rows (or cells) in ascending order, straight into grad; every bias, gain
// and layer-norm bias a double sum added once; every product with a
// transposed weight a head dot product (linear_map.h, layer_norm.h). What
// Forward did not keep is recomputed with Forward's bits: the attention
// probabilities (attention.h), the layer-norm outputs, the GELU activations
// and the dropout masks. The pooling probabilities are the one softmax read
// back from the workspace.
//
// Cost at the default shapes (F 10, 768 context and 256 query rows): 2.8e10
// FLOP, of which the sample attention 1.5e10; see bench/icl_backward_bench.cc.
#include <algorithm>
#include <string>
#include <vector>

#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/backward_stages.h"
#include "orvane/icl/network/label_class.h"
#include "orvane/icl/network/network_passes.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {
namespace {

struct BackPass {
  const IclModel& model;
  const IclDims& dims;
  const Batch& batch;
  Workspace& ws;
  std::vector<float>& grad;
  int64_t n;
  int64_t nc;
  float p;
  uint64_t seed;
  uint64_t step;
  // The per-query vectors of the attention kernels: one buffer for the whole
  // pass, grown to the largest key list.
  std::vector<float>& scratch;

  DropoutParams Drop(int layer, int k) const { return {p, seed, step, DropoutSite(layer, k)}; }
  const float* W(const std::string& name) const { return model.Tensor(name); }
  float* G(const std::string& name) const { return grad.data() + model.Off(name); }
};

// A feed-forward branch of count vectors of width w, from what Forward kept
// in the layer's cache (grid and in-context caches name these alike).
template <class LayerCache>
void FeedForwardBranch(const BackPass& s, const FfnWeights& wt, const LayerCache& c, const FfnGradBuffers& b,
                       int64_t count, int64_t w, int layer, int site) {
  const FfnCacheView fc{c.ff_xhat.data(), c.ff_rstd.data(), c.ff_pre.data()};
  FeedForwardBackward(wt, GradsOf(s.model, wt, s.grad), fc, b, count, w, w * s.dims.ffn_mult, s.Drop(layer, site));
}

// An attention branch: its output side, the attention kernel's gradients
// (kernel(view, b)), its input side.
template <class Kernel>
void AttentionBranch(const BackPass& s, const AttentionWeights& wt, const AttentionCacheView& view,
                     const AttentionGradBuffers& b, int64_t count, int64_t w, int layer, int site, Kernel kernel) {
  const AttentionGrads g = GradsOf(s.model, wt, s.grad);
  OpenAttentionBranch(wt, g, view, b, count, w, s.Drop(layer, site));
  kernel(view, b);
  CloseAttentionBranch(wt, g, view, b, count, w);
}

void Head(const BackPass& s, const float* dlogits) {
  const int64_t r = s.dims.row_dim, K = s.dims.n_out, n = s.n;
  Workspace& ws = s.ws;
  const HeadWeights hd = FindHead(s.model);
  InputGradient(dlogits, n, K, hd.W, r, ws.d_row_norm.data(), Into::kStore);
  LayerNormOutput(ws.head_xhat.data(), n, r, hd.ln_g, hd.ln_b, ws.row_norm.data());
  WeightGradient(ws.row_norm.data(), n, r, dlogits, K, s.G("hd.W"));
  BiasGradient(dlogits, n, K, s.G("hd.b"));
  std::fill(ws.d_row.begin(), ws.d_row.begin() + n * r, 0.0f);
  LayerNormBackward(ws.d_row_norm.data(), ws.head_xhat.data(), ws.head_rstd.data(), n, r, hd.ln_g, ws.d_row.data(),
                    s.G("hd.ln_g"), s.G("hd.ln_b"));
}

void RowLayer(const BackPass& s, int L) {
  const int64_t r = s.dims.row_dim, H = s.dims.heads, n = s.n;
  Workspace& ws = s.ws;
  const auto& c = ws.icl_cache[static_cast<size_t>(L)];
  const RowLayerWeights wt = FindRowLayer(s.model, L);

  FeedForwardBranch(s, wt.ff, c,
                    FfnGradBuffers{ws.d_row.data(), ws.d_row_branch.data(), ws.d_row_hidden.data(),
                                   ws.d_row_norm.data(), ws.row_norm.data(), ws.hidden_act.data()},
                    n, r, L, kSiteRowFfn);

  const AttentionCacheView view{c.at_xhat.data(), c.at_rstd.data(), c.at_q.data(),
                                c.at_k.data(),    c.at_v.data(),    c.at_ctx.data()};
  const AttentionGradBuffers b{ws.d_row.data(), ws.d_row_branch.data(), ws.d_row_ctx.data(),  ws.d_row_q.data(),
                               ws.d_row_k.data(), ws.d_row_v.data(),    ws.d_row_norm.data(), ws.row_norm.data()};
  AttentionBranch(s, wt.at, view, b, n, r, L, kSiteRowAttention,
                  [&](const AttentionCacheView& v, const AttentionGradBuffers& g) {
                    ColumnAttentionBackward(v, g, n, s.nc, 1, r, H, s.scratch);
                  });
}

// A classifier's context rows: one float addition per row into its class's
// row of "lb.Wy".
void ClassEmbeddingGrad(const BackPass& s, const float* g0) {
  const int64_t r = s.dims.row_dim;
  float* gWy = s.G("lb.Wy");
  for (int64_t j = 0; j < s.nc; ++j) {
    float* row = gWy + static_cast<int64_t>(LabelClass(s.batch.y[j], s.dims.n_classes)) * r;
    for (int64_t k = 0; k < r; ++k) row[k] = row[k] + g0[j * r + k];
  }
}

// A regressor's context rows: the standardised label in double here (Forward
// rounds it to float), double sums over the rows for "lb.wy" and "lb.by".
void ValueEmbeddingGrad(const BackPass& s, const float* g0) {
  const int64_t r = s.dims.row_dim;
  std::vector<double> sum(static_cast<size_t>(r), 0.0), sum_b(static_cast<size_t>(r), 0.0);
  for (int64_t j = 0; j < s.nc; ++j) {
    const double yn = s.model.StandardizedLabel(s.batch.y[j]);
    for (int64_t k = 0; k < r; ++k) {
      const double g = static_cast<double>(g0[j * r + k]);
      sum[static_cast<size_t>(k)] = std::fma(yn, g, sum[static_cast<size_t>(k)]);
      sum_b[static_cast<size_t>(k)] += g;
    }
  }
  float* gwy = s.G("lb.wy");
  float* gby = s.G("lb.by");
  for (int64_t k = 0; k < r; ++k) {
    gwy[k] += static_cast<float>(sum[static_cast<size_t>(k)]);
    gby[k] += static_cast<float>(sum_b[static_cast<size_t>(k)]);
  }
}

// The query rows: a double sum over them for the unknown-label vector.
void UnknownLabelGrad(const BackPass& s, const float* g0) {
  const int64_t r = s.dims.row_dim;
  std::vector<double> sum(static_cast<size_t>(r), 0.0);
  for (int64_t i = s.nc; i < s.n; ++i) {
    for (int64_t k = 0; k < r; ++k) sum[static_cast<size_t>(k)] += static_cast<double>(g0[i * r + k]);
  }
  float* gu = s.G("lb.u_null");
  for (int64_t k = 0; k < r; ++k) gu[k] += static_cast<float>(sum[static_cast<size_t>(k)]);
}

// g0 = d_row_in: context rows pass it to their label's embedding, query rows
// to the unknown-label vector. The labels themselves receive nothing.
void Labels(const BackPass& s) {
  const float* g0 = s.ws.d_row_in.data();
  if (s.dims.is_classification) {
    ClassEmbeddingGrad(s, g0);
  } else {
    ValueEmbeddingGrad(s, g0);
  }
  UnknownLabelGrad(s, g0);
}

// Pooling of row i with query q: dO = d_rc_pooled[i][q], A = rc_attn[i][q];
// rc_u is the "rc.u" tensor.
void PoolingRow(const BackPass& s, const float* rc_u, int64_t i, int64_t q, float scale, std::vector<float>& dA) {
  const IclDims& dm = s.dims;
  const int64_t F = dm.n_features, d = dm.d_model, Q = dm.cls_queries;
  Workspace& ws = s.ws;
  const float* dO = ws.d_rc_pooled.data() + (i * Q + q) * d;
  const float* A = ws.rc_attn.data() + (i * Q + q) * F;
  const float* u = rc_u + q * d;
  for (int64_t f = 0; f < F; ++f) {
    float* dv = ws.d_rc_value.data() + (i * F + f) * d;
    for (int64_t e = 0; e < d; ++e) dv[e] = std::fma(A[f], dO[e], dv[e]);
    dA[static_cast<size_t>(f)] = HeadDot(dO, ws.rc_value.data() + (i * F + f) * d, d);
  }
  double centre = 0.0;
  for (int64_t f = 0; f < F; ++f) centre += static_cast<double>(dA[static_cast<size_t>(f)]) * static_cast<double>(A[f]);
  const float cbar = static_cast<float>(centre);
  float* ds = ws.rc_dscore.data() + (i * Q + q) * F;
  for (int64_t f = 0; f < F; ++f) ds[f] = A[f] * (dA[static_cast<size_t>(f)] - cbar);
  for (int64_t f = 0; f < F; ++f) {
    const float coef = scale * ds[f];
    float* dz = ws.d_cell_norm.data() + (i * F + f) * d;
    for (int64_t e = 0; e < d; ++e) dz[e] = std::fma(coef, u[e], dz[e]);
  }
}

// "rc.u" once every row is done: each query's row is updated over all rows
// and cells in succession.
void LearnedQueryGrad(const BackPass& s, float scale) {
  const IclDims& dm = s.dims;
  const int64_t F = dm.n_features, d = dm.d_model, Q = dm.cls_queries, n = s.n;
  const Workspace& ws = s.ws;
  float* gu = s.G("rc.u");
  for (int64_t q = 0; q < Q; ++q) {
    float* gq = gu + q * d;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t f = 0; f < F; ++f) {
        const float coef = scale * ws.rc_dscore[static_cast<size_t>((i * Q + q) * F + f)];
        const float* z = ws.cell_norm.data() + (i * F + f) * d;
        for (int64_t e = 0; e < d; ++e) gq[e] = std::fma(coef, z[e], gq[e]);
      }
    }
  }
}

// The Q learned queries score the normalised cells directly, so the scores'
// gradient reaches both "rc.u" and the cells; the values reach "rc.Wc" and
// the cells.
void RowCompression(const BackPass& s) {
  const IclDims& dm = s.dims;
  const int64_t F = dm.n_features, d = dm.d_model, Q = dm.cls_queries, r = dm.row_dim, n = s.n, cells = n * F;
  Workspace& ws = s.ws;
  BiasGradient(ws.d_row_in.data(), n, r, s.G("rc.bz"));
  WeightGradient(ws.rc_pooled.data(), n, Q * d, ws.d_row_in.data(), r, s.G("rc.Wz"));
  InputGradient(ws.d_row_in.data(), n, r, s.W("rc.Wz"), Q * d, ws.d_rc_pooled.data(), Into::kStore);
  const float* ln_g = s.W("rc.ln_g");
  LayerNormOutput(ws.rc_xhat.data(), cells, d, ln_g, s.W("rc.ln_b"), ws.cell_norm.data());
  std::fill(ws.d_rc_value.begin(), ws.d_rc_value.begin() + cells * d, 0.0f);
  std::fill(ws.d_cell_norm.begin(), ws.d_cell_norm.begin() + cells * d, 0.0f);
  const float scale = AttentionScale(d);
  const float* rc_u = s.W("rc.u");
  std::vector<float> dA(static_cast<size_t>(F));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t q = 0; q < Q; ++q) PoolingRow(s, rc_u, i, q, scale, dA);
  }
  LearnedQueryGrad(s, scale);
  WeightGradient(ws.cell_norm.data(), cells, d, ws.d_rc_value.data(), d, s.G("rc.Wc"));
  InputGradient(ws.d_rc_value.data(), cells, d, s.W("rc.Wc"), d, ws.d_cell_norm.data(), Into::kAdd);
  std::fill(ws.d_cell.begin(), ws.d_cell.begin() + cells * d, 0.0f);
  LayerNormBackward(ws.d_cell_norm.data(), ws.rc_xhat.data(), ws.rc_rstd.data(), cells, d, ln_g, ws.d_cell.data(),
                    s.G("rc.ln_g"), s.G("rc.ln_b"));
}

void GridLayer(const BackPass& s, int L) {
  const IclDims& dm = s.dims;
  const int64_t F = dm.n_features, d = dm.d_model, H = dm.heads, n = s.n, cells = n * F;
  Workspace& ws = s.ws;
  const auto& c = ws.grid_cache[static_cast<size_t>(L)];
  const GridLayerWeights wt = FindGridLayer(s.model, L);

  FeedForwardBranch(s, wt.ff, c,
                    FfnGradBuffers{ws.d_cell.data(), ws.d_cell_branch.data(), ws.d_cell_hidden.data(),
                                   ws.d_cell_norm.data(), ws.cell_norm.data(), ws.hidden_act.data()},
                    cells, d, L, kSiteGridFfn);

  const AttentionGradBuffers b{ws.d_cell.data(),   ws.d_cell_branch.data(), ws.d_cell_ctx.data(),  ws.d_cell_q.data(),
                               ws.d_cell_k.data(), ws.d_cell_v.data(),      ws.d_cell_norm.data(), ws.cell_norm.data()};
  const AttentionCacheView sv{c.sa_xhat.data(), c.sa_rstd.data(), c.sa_q.data(),
                              c.sa_k.data(),    c.sa_v.data(),    c.sa_ctx.data()};
  AttentionBranch(s, wt.sa, sv, b, cells, d, L, kSiteSampleAttention,
                  [&](const AttentionCacheView& v, const AttentionGradBuffers& g) {
                    ColumnAttentionBackward(v, g, n, s.nc, F, d, H, s.scratch);
                  });

  const AttentionCacheView fv{c.fa_xhat.data(), c.fa_rstd.data(), c.fa_q.data(),
                              c.fa_k.data(),    c.fa_v.data(),    c.fa_ctx.data()};
  AttentionBranch(s, wt.fa, fv, b, cells, d, L, kSiteFeatureAttention,
                  [&](const AttentionCacheView& v, const AttentionGradBuffers& g) {
                    FeatureAttentionBackward(v, g, n, F, d, H, s.scratch);
                  });
}

// A cell is fmaf(x, w_col, b_col) (+ u_miss): single-precision chains over
// the rows for the two column tensors, a double sum for the missing vector.
void CellEmbedding(const BackPass& s) {
  const int64_t F = s.dims.n_features, d = s.dims.d_model, n = s.n;
  const float* g = s.ws.d_cell.data();
  float* gw = s.G("emb.w_col");
  float* gb = s.G("emb.b_col");
  for (int64_t f = 0; f < F; ++f) {
    for (int64_t i = 0; i < n; ++i) {
      const float x = s.batch.x[i * F + f];
      const float* gc = g + (i * F + f) * d;
      for (int64_t k = 0; k < d; ++k) {
        gw[f * d + k] = std::fma(x, gc[k], gw[f * d + k]);
        gb[f * d + k] = gb[f * d + k] + gc[k];
      }
    }
  }
  std::vector<double> sum(static_cast<size_t>(d), 0.0);
  for (int64_t cell = 0; cell < n * F; ++cell) {
    if (s.batch.missing[cell] == 0) continue;
    for (int64_t k = 0; k < d; ++k) sum[static_cast<size_t>(k)] += static_cast<double>(g[cell * d + k]);
  }
  float* gu = s.G("emb.u_miss");
  for (int64_t k = 0; k < d; ++k) gu[k] += static_cast<float>(sum[static_cast<size_t>(k)]);
}

}  // namespace

void BackwardPass(const IclDims& dims, const IclModel& model, const Batch& batch, Workspace& ws, const float* dlogits,
                  std::vector<float>& grad, float p, uint64_t seed, uint64_t step) {
  std::vector<float> scratch;
  const BackPass s{model, dims, batch, ws, grad, batch.rows, batch.n_context, p, seed, step, scratch};
  Head(s, dlogits);
  for (int L = dims.icl_layers - 1; L >= 0; --L) RowLayer(s, L);
  std::copy(ws.d_row.begin(), ws.d_row.begin() + s.n * dims.row_dim, ws.d_row_in.begin());
  Labels(s);
  RowCompression(s);
  for (int L = dims.grid_layers - 1; L >= 0; --L) GridLayer(s, L);
  CellEmbedding(s);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
