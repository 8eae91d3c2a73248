// Prediction against a cached context (PredictRowGroups, network_passes.h):
// the network of Forward for query rows whose context rows are the cached
// ones, with the same stage code (and so the same bits up to the head),
// without dropout and without the caches of the backward pass. The head is
// evaluated in double.
//
// Rows go through kGroupRows at a time: each cached block (a column's keys and
// values of one layer, 2 x 128 KB per head at 2,048 context rows) is then read
// from memory once per group instead of once per row, the whole cache being
// about 40 MB at the defaults. Every stage is row-independent, so a row gets
// the same bits in any group (bench/icl_forward_bench.cc: BM_PredictRows).
// The scratch (IclNetwork::RowScratch::Ensure, network.cc) holds
// (7 + 2m) F d + (8 + 2m) r + Q d floats a row (9 MB for a group of 256 rows
// at F 10, 72 MB at F 100), and the last layer's probabilities, H (n_ctx + 1)
// a row, only when neighbours are asked for.
#include <algorithm>
#include <cmath>

#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/network/network_passes.h"
#include "orvane/icl/network/network_stages.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {
namespace {

const DropoutParams kNoDropout{0.0f, 0, 0, 0};

// Neighbour weights of the group's rows from the last layer's probabilities:
// per head (in order) attn[j] += p_j / H over the context slots, then the
// weights rescaled to sum to 1.
void NeighbourWeights(const float* probs, int64_t rows, int64_t n, int64_t H, float* attn) {
  const float fH = static_cast<float>(H);
  for (int64_t i = 0; i < rows; ++i) {
    float* a = attn + i * n;
    std::fill(a, a + n, 0.0f);
    for (int64_t h = 0; h < H; ++h) {
      const float* p = probs + (h * rows + i) * (n + 1);
      for (int64_t j = 0; j < n; ++j) a[j] += p[j] / fH;
    }
    if (n < 1) continue;
    double s = 0.0;
    for (int64_t j = 0; j < n; ++j) s += static_cast<double>(a[j]);
    const float inv = static_cast<float>(1.0 / (s + 1e-30));
    for (int64_t j = 0; j < n; ++j) a[j] = a[j] * inv;
  }
}

// One group of nb rows on its way through the network: the scratch holds
// their activations, the cache the context rows' keys and values.
struct Group {
  const IclDims& dims;
  const IclModel& model;
  const ContextCache& cache;
  IclNetwork::RowScratch& s;
  int64_t nb;
};

// Embedding and grid layers: feature attention within each row, sample
// attention over the cached context cells of each column, feed-forward.
void GridLayers(const Group& g, const float* x, const uint8_t* missing) {
  const IclDims& dims = g.dims;
  const int64_t F = dims.n_features, d = dims.d_model, H = dims.heads, m = dims.ffn_mult;
  const int64_t n = g.cache.n_ctx, nb = g.nb, cells = nb * F;
  IclNetwork::RowScratch& s = g.s;
  EmbedCells(g.model, x, missing, nb, s.cell.data());
  const AttentionBuffers cb{s.cell_norm.data(), nullptr,         nullptr,          s.cell_q.data(),
                            s.cell_k.data(),    s.cell_v.data(), s.cell_ctx.data(), s.cell_branch.data()};
  for (int L = 0; L < dims.grid_layers; ++L) {
    const GridLayerWeights wt = FindGridLayer(g.model, L);
    ProjectQkv(s.cell.data(), cells, d, wt.fa, cb);
    FeatureAttention(cb, nb, F, d, H);
    CloseBranch(cb.ctx, cells, d, wt.fa.Wo, nullptr, d, kNoDropout, cb.branch, s.cell.data());

    ProjectQkv(s.cell.data(), cells, d, wt.sa, cb);
    const auto& gk = g.cache.grid_k[static_cast<size_t>(L)];
    const auto& gv = g.cache.grid_v[static_cast<size_t>(L)];
    ColumnAttention(cb, nb, 0, F, d, H, ContextKeys{gk.data(), gv.data(), n * d, d, n}, nullptr);
    CloseBranch(cb.ctx, cells, d, wt.sa.Wo, nullptr, d, kNoDropout, cb.branch, s.cell.data());

    const FfnBuffers fb{s.cell_norm.data(), nullptr, nullptr, s.cell_pre.data(), s.cell_act.data(),
                        s.cell_branch.data()};
    FeedForward(s.cell.data(), cells, d, d * m, wt.ff, fb, kNoDropout);
  }
}

// Row compression, then the unknown-label vector every query row adds.
void CompressAndEmbed(const Group& g, const float* u_null) {
  const int64_t r = g.dims.row_dim;
  IclNetwork::RowScratch& s = g.s;
  CompressRows(g.model, s.cell.data(), g.nb,
               PoolingBuffers{s.cell_norm.data(), nullptr, nullptr, s.cell_v.data(), nullptr, s.pooled.data(),
                              s.row_z.data()});
  for (int64_t k = 0; k < g.nb * r; ++k) s.row[static_cast<size_t>(k)] = s.row_z[static_cast<size_t>(k)] + u_null[k % r];
}

// The in-context layers over the cached context rows; attn (the group's
// part, nb x n_ctx), when not null, receives the last layer's neighbour
// weights.
void RowLayers(const Group& g, float* attn) {
  const IclDims& dims = g.dims;
  const int64_t r = dims.row_dim, H = dims.heads, m = dims.ffn_mult, n = g.cache.n_ctx, nb = g.nb;
  IclNetwork::RowScratch& s = g.s;
  const AttentionBuffers rb{s.row_norm.data(), nullptr,        nullptr,          s.row_q.data(),
                            s.row_k.data(),    s.row_v.data(), s.row_ctx.data(), s.row_branch.data()};
  for (int L = 0; L < dims.icl_layers; ++L) {
    const RowLayerWeights wt = FindRowLayer(g.model, L);
    ProjectQkv(s.row.data(), nb, r, wt.at, rb);
    const bool neighbours = attn != nullptr && L == dims.icl_layers - 1;
    const auto& ik = g.cache.icl_k[static_cast<size_t>(L)];
    const auto& iv = g.cache.icl_v[static_cast<size_t>(L)];
    ColumnAttention(rb, nb, 0, 1, r, H, ContextKeys{ik.data(), iv.data(), 0, r, n},
                    neighbours ? s.probs.data() : nullptr);
    if (neighbours) NeighbourWeights(s.probs.data(), nb, n, H, attn);
    CloseBranch(rb.ctx, nb, r, wt.at.Wo, nullptr, r, kNoDropout, rb.branch, s.row.data());

    const FfnBuffers fb{s.row_norm.data(), nullptr, nullptr, s.row_pre.data(), s.row_act.data(),
                        s.row_branch.data()};
    FeedForward(s.row.data(), nb, r, r * m, wt.ff, fb, kNoDropout);
  }
}

// The head in double: a fused chain from the bias over the normalised row;
// a regressor's output back on the label scale. out is the group's nb x K.
void HeadInDouble(const Group& g, const HeadWeights& hd, double* out) {
  const IclDims& dims = g.dims;
  const int64_t r = dims.row_dim, K = dims.n_out;
  IclNetwork::RowScratch& s = g.s;
  LayerNorm(s.row.data(), g.nb, r, hd.ln_g, hd.ln_b, s.row_norm.data(), nullptr, nullptr);
  for (int64_t i = 0; i < g.nb; ++i) {
    const float* a = s.row_norm.data() + i * r;
    double* o = out + i * K;
    for (int64_t k = 0; k < K; ++k) {
      double acc = static_cast<double>(hd.b[k]);
      for (int64_t e = 0; e < r; ++e) acc = std::fma(static_cast<double>(a[e]), static_cast<double>(hd.W[e * K + k]), acc);
      o[k] = acc;
    }
    if (!dims.is_classification) o[0] = std::fma(g.model.target_scale, o[0], g.model.target_mean);
  }
}

}  // namespace

void PredictRowGroups(const IclDims& dims, const IclModel& model, const ContextCache& cache, const float* x,
                      const uint8_t* missing, int64_t rows, IclNetwork::RowScratch& s, double* out, float* attn) {
  const int64_t F = dims.n_features, K = dims.n_out, n = cache.n_ctx;
  const int64_t group_rows = IclNetwork::kGroupRows;
  const float* u_null = model.Tensor("lb.u_null");
  const HeadWeights hd = FindHead(model);
  for (int64_t g0 = 0; g0 < rows; g0 += group_rows) {
    const Group group{dims, model, cache, s, std::min(group_rows, rows - g0)};
    GridLayers(group, x + g0 * F, missing + g0 * F);
    CompressAndEmbed(group, u_null);
    RowLayers(group, attn != nullptr ? attn + g0 * n : nullptr);
    HeadInDouble(group, hd, out + g0 * K);
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
