/*
 * Forward stages of the tier-5 network, compiled once per instruction-set level. Feature values
 * become d-wide cells. Attention groups normalise and project a stream, then attend across one
 * row's features or down one column against context keys. Feed-forward branches add into the
 * stream, pooling queries compress each row's cells to an r-wide vector, and context rows get
 * their label embedding added. ProjectQkv fills q, k and v before either attention reads them;
 * stages taking the whole model look weights up by name.
 */
#include "orvane/icl/network/network_stages.h"

#include <cmath>
#include <vector>

#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/label_class.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {

// A cell is x times the column's weight plus its bias, plus u_miss when flagged; the stored x
// enters even for a missing cell. For example, with d 2, w (1, 2), b (0, 1) and x 3, a present
// cell is (3, 7).
void EmbedCells(const IclModel& model, const float* x, const uint8_t* missing, int64_t rows, float* cell) {
  const int64_t F = model.dims.n_features, d = model.dims.d_model;
  const float* w_col = model.Tensor("emb.w_col");
  const float* b_col = model.Tensor("emb.b_col");
  const float* u_miss = model.Tensor("emb.u_miss");
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < F; ++j) {
      const float xv = x[i * F + j];
      const bool miss = missing[i * F + j] != 0;
      float* c = cell + (i * F + j) * d;
      const float* w = w_col + j * d;
      const float* b = b_col + j * d;
      // A present cell adds +0, which turns a -0 embedding into +0.
      for (int64_t k = 0; k < d; ++k) c[k] = std::fma(xv, w[k], b[k]) + (miss ? u_miss[k] : 0.0f);
    }
  }
}

// Layer-normalises count vectors of width w, keeping xhat and rstd in the buffers, then maps them
// through three w x w matrices without bias.
void ProjectQkv(const float* stream, int64_t count, int64_t w, const AttentionWeights& wt, const AttentionBuffers& b) {
  LayerNorm(stream, count, w, wt.ln_g, wt.ln_b, b.norm, b.xhat, b.rstd);
  LinearMap(b.norm, count, w, wt.Wq, w, nullptr, b.q);
  LinearMap(b.norm, count, w, wt.Wk, w, nullptr, b.k);
  LinearMap(b.norm, count, w, wt.Wv, w, nullptr, b.v);
}

// Heads split d as dh = d / H: d 64 and H 4 give head h the columns 16h to 16h + 15 of each cell.
void FeatureAttention(const AttentionBuffers& b, int64_t rows, int64_t F, int64_t d, int64_t H) {
  const int64_t dh = d / H;
  const float scale = AttentionScale(dh);
  // A row's F cells, one head at a time, as the queries of one call over the
  // same cells as keys: the same bits as AttendOne query by query, with the
  // keys' loads and the softmax's lanes shared by the F queries.
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t row = i * F * d;
    for (int64_t h = 0; h < H; ++h) {
      const int64_t col = row + h * dh;
      AttendShared(b.q + col, nullptr, nullptr, b.ctx + col, d, F, false, SharedKeys{b.k + col, b.v + col, d, F}, dh,
                   scale, nullptr);
    }
  }
}

// Rows before first_own attend to the context keys only. Rows from first_own on also attend to
// their own key and value, and only they write probabilities, ctx.count + 1 per row.
void ColumnAttention(const AttentionBuffers& b, int64_t rows, int64_t first_own, int64_t F, int64_t d, int64_t H,
                     const ContextKeys& ctx, float* probs) {
  const int64_t dh = d / H;
  const float scale = AttentionScale(dh);
  const int64_t stride = F * d;
  const int64_t own_rows = rows - first_own;
  const int64_t own0 = first_own * stride;
  for (int64_t f = 0; f < F; ++f) {
    for (int64_t h = 0; h < H; ++h) {
      const int64_t col = f * d + h * dh;
      const int64_t key_col = f * ctx.column_stride + h * dh;
      // A context of no rows may have no key arrays at all: no offset is
      // formed from their null pointers (no key is read either way).
      const bool any = ctx.count > 0;
      const SharedKeys keys{any ? ctx.k + key_col : nullptr, any ? ctx.v + key_col : nullptr, ctx.key_stride,
                            ctx.count};
      if (first_own > 0) AttendShared(b.q + col, nullptr, nullptr, b.ctx + col, stride, first_own, false, keys, dh, scale, nullptr);
      if (own_rows > 0) {
        // probs is laid out [head][row][count + 1]: rows 4, first_own 1, count 10 and head 2 start
        // at (2 * 4 + 1) * 11 = 99.
        float* p = probs != nullptr ? probs + (h * rows + first_own) * (ctx.count + 1) : nullptr;
        AttendShared(b.q + own0 + col, b.k + own0 + col, b.v + own0 + col, b.ctx + own0 + col, stride, own_rows, true,
                     keys, dh, scale, p);
      }
    }
  }
}

void CloseBranch(const float* in, int64_t count, int64_t a, const float* W, const float* bias, int64_t w,
                 const DropoutParams& drop, float* branch, float* stream) {
  LinearMap(in, count, a, W, w, bias, branch);
  const int64_t n = count * w;
  DropoutAndAdd(branch, stream, n, drop.p, drop.seed, drop.step, drop.site);
}

// Normalise, widen to h with W1 and b1, apply GELU, then narrow back and add into the stream
// through CloseBranch.
void FeedForward(float* stream, int64_t count, int64_t w, int64_t h, const FfnWeights& wt, const FfnBuffers& b,
                 const DropoutParams& drop) {
  LayerNorm(stream, count, w, wt.ln_g, wt.ln_b, b.norm, b.xhat, b.rstd);
  LinearMap(b.norm, count, w, wt.W1, h, wt.b1, b.pre);
  GeluArray(b.pre, b.act, count * h);
  CloseBranch(b.act, count, h, wt.W2, wt.b2, w, drop, b.branch, stream);
}

// The normalised cells serve as keys and their rc.Wc maps as values. Each of the Q queries pools
// one row's F cells, and the Q x d pooled block maps through rc.Wz plus rc.bz to r floats.
void CompressRows(const IclModel& model, const float* cell, int64_t rows, const PoolingBuffers& b) {
  const IclDims& dm = model.dims;
  const int64_t F = dm.n_features, d = dm.d_model, Q = dm.cls_queries, r = dm.row_dim;
  LayerNorm(cell, rows * F, d, model.Tensor("rc.ln_g"), model.Tensor("rc.ln_b"), b.norm, b.xhat, b.rstd);
  LinearMap(b.norm, rows * F, d, model.Tensor("rc.Wc"), d, nullptr, b.value);
  // One head of width d whose keys are the normalised cells themselves.
  const float* u = model.Tensor("rc.u");
  const float scale = AttentionScale(d);
  // Without an attention buffer, each query's F weights land here and the next query overwrites
  // them.
  std::vector<float> scratch(static_cast<size_t>(F));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t q = 0; q < Q; ++q) {
      float* p = b.attn != nullptr ? b.attn + (i * Q + q) * F : scratch.data();
      AttendOne(u + q * d, b.norm + i * F * d, b.value + i * F * d, d, F, nullptr, nullptr, d, scale,
                b.pooled + (i * Q + q) * d, p);
    }
  }
  LinearMap(b.pooled, rows, Q * d, model.Tensor("rc.Wz"), r, model.Tensor("rc.bz"), b.row_z);
}

void EmbedContextLabels(const IclModel& model, const float* z, const float* y, int64_t rows, float* row) {
  const IclDims& dm = model.dims;
  const int64_t r = dm.row_dim;
  if (dm.is_classification) {
    const float* Wy = model.Tensor("lb.Wy");
    for (int64_t i = 0; i < rows; ++i) {
      // LabelClass picks the row of lb.Wy: y 1.6 with C 3 gives 2.1, which truncates to class 2.
      const float* e = Wy + static_cast<int64_t>(LabelClass(y[i], dm.n_classes)) * r;
      for (int64_t k = 0; k < r; ++k) row[i * r + k] = z[i * r + k] + e[k];
    }
    return;
  }
  const float* wy = model.Tensor("lb.wy");
  const float* by = model.Tensor("lb.by");
  for (int64_t i = 0; i < rows; ++i) {
    const float yn = static_cast<float>(model.StandardizedLabel(y[i]));
    // yn * wy and z are summed with one rounding before by is added; this order fixes the bits.
    for (int64_t k = 0; k < r; ++k) row[i * r + k] = std::fma(yn, wy[k], z[i * r + k]) + by[k];
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
