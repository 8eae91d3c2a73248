/*
 * Runs the backward pass of the attention and feed-forward branches on raw buffers, writing weight
 * gradients into slices of one gradient vector that sit at the same offsets as the weights in the
 * model's parameters. An attention branch goes backward in three steps, in this order:
 * OpenAttentionBranch, then ColumnAttentionBackward or FeatureAttentionBackward, then
 * CloseAttentionBranch. Open zeroes d_q, d_k and d_v before the kernels' backward writes them, and
 * Close reads them. FeedForwardBackward covers its branch in one call. The buffers in the structs
 * are shared between the steps.
 */
#include "orvane/icl/network/backward_stages.h"

#include <algorithm>

#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/icl_model.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {
namespace {

float* Slice(const IclModel& model, const float* w, std::vector<float>& grad) {
  // w must point into model.params, and grad must be at least as long. For example, a weight at
  // params.data() + 100 maps to grad.data() + 100.
  return grad.data() + (w - model.params.data());
}

}  // namespace

AttentionGrads GradsOf(const IclModel& model, const AttentionWeights& w, std::vector<float>& grad) {
  return {Slice(model, w.ln_g, grad), Slice(model, w.ln_b, grad), Slice(model, w.Wq, grad),
          Slice(model, w.Wk, grad),   Slice(model, w.Wv, grad),   Slice(model, w.Wo, grad)};
}

FfnGrads GradsOf(const IclModel& model, const FfnWeights& w, std::vector<float>& grad) {
  return {Slice(model, w.ln_g, grad), Slice(model, w.ln_b, grad), Slice(model, w.W1, grad),
          Slice(model, w.b1, grad),   Slice(model, w.W2, grad),   Slice(model, w.b2, grad)};
}

void MaskedCopy(const float* d_stream, int64_t n, const DropoutParams& drop, float* d_branch) {
  CopyWithDropout(d_stream, d_branch, n, drop.p, drop.seed, drop.step, drop.site);
}

void OpenAttentionBranch(const AttentionWeights& wt, const AttentionGrads& gr, const AttentionCacheView& c,
                         const AttentionGradBuffers& b, int64_t count, int64_t w, const DropoutParams& drop) {
  const int64_t n = count * w;
  MaskedCopy(b.d_stream, n, drop, b.d_branch);
  // Wo's gradient needs the cached context and d_branch, so it runs before d_ctx is produced.
  WeightGradient(c.ctx, count, w, b.d_branch, w, gr.Wo);
  InputGradient(b.d_branch, count, w, wt.Wo, w, b.d_ctx, Into::kStore);
  // These must start at zero before the attention kernels' backward runs between Open and Close.
  std::fill(b.d_q, b.d_q + n, 0.0f);
  std::fill(b.d_k, b.d_k + n, 0.0f);
  std::fill(b.d_v, b.d_v + n, 0.0f);
}

void CloseAttentionBranch(const AttentionWeights& wt, const AttentionGrads& gr, const AttentionCacheView& c,
                          const AttentionGradBuffers& b, int64_t count, int64_t w) {
  // The first product stores into d_norm and the next two add to it, so whatever d_norm held
  // before is overwritten.
  InputGradient(b.d_q, count, w, wt.Wq, w, b.d_norm, Into::kStore);
  InputGradient(b.d_k, count, w, wt.Wk, w, b.d_norm, Into::kAdd);
  InputGradient(b.d_v, count, w, wt.Wv, w, b.d_norm, Into::kAdd);
  // The layer-norm output is recomputed from the cached xhat, gain and bias rather than kept from
  // Forward.
  LayerNormOutput(c.xhat, count, w, wt.ln_g, wt.ln_b, b.norm);
  WeightGradient(b.norm, count, w, b.d_q, w, gr.Wq);
  WeightGradient(b.norm, count, w, b.d_k, w, gr.Wk);
  WeightGradient(b.norm, count, w, b.d_v, w, gr.Wv);
  // Runs last, after every read of d_norm and after the projections' gradients.
  LayerNormBackward(b.d_norm, c.xhat, c.rstd, count, w, wt.ln_g, b.d_stream, gr.ln_g, gr.ln_b);
}

void ColumnAttentionBackward(const AttentionCacheView& c, const AttentionGradBuffers& b, int64_t rows,
                             int64_t first_own, int64_t F, int64_t d, int64_t H, std::vector<float>& scratch) {
  // For example, with d 64 and H 4, dh is 16, and column f 2 with head h 1 starts at col 2·64 + 16
  // = 144.
  const int64_t dh = d / H;
  const float scale = AttentionScale(dh);
  // Cells of one column are F·d apart from row to row.
  const int64_t stride = F * d;
  const int64_t own0 = first_own * stride;
  for (int64_t f = 0; f < F; ++f) {
    for (int64_t h = 0; h < H; ++h) {
      const int64_t col = f * d + h * dh;
      // Column f's key j is cell (j, f), and its gradient sits at the same place.
      const SharedKeys keys{c.k + col, c.v + col, stride, first_own};
      const SharedKeyGrads dkeys{b.d_k + col, b.d_v + col};
      // The first call covers the context rows 0 .. first_own-1 and passes no key, value or
      // gradient slots of their own.
      const AttentionRowsBackward context{c.q + col, b.d_ctx + col, b.d_q + col, nullptr, nullptr,
                                          nullptr,     nullptr,       stride};
      AttendSharedBackward(context, first_own, false, keys, dkeys, dh, scale, scratch);
      // The second call covers rows first_own .. rows-1 and passes each row's own key, value and
      // gradient slots.
      const AttentionRowsBackward queries{c.q + own0 + col,   b.d_ctx + own0 + col, b.d_q + own0 + col,
                                          c.k + own0 + col,   c.v + own0 + col,     b.d_k + own0 + col,
                                          b.d_v + own0 + col, stride};
      AttendSharedBackward(queries, rows - first_own, true, keys, dkeys, dh, scale, scratch);
    }
  }
}

void FeatureAttentionBackward(const AttentionCacheView& c, const AttentionGradBuffers& b, int64_t rows, int64_t F,
                              int64_t d, int64_t H, std::vector<float>& scratch) {
  const int64_t dh = d / H;
  const float scale = AttentionScale(dh);
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t h = 0; h < H; ++h) {
      const int64_t at = i * F * d + h * dh;
      // Within one row, the F cells' keys are d apart.
      const SharedKeys keys{c.k + at, c.v + at, d, F};
      const SharedKeyGrads dkeys{b.d_k + at, b.d_v + at};
      const AttentionRowsBackward cells{c.q + at, b.d_ctx + at, b.d_q + at, nullptr, nullptr, nullptr, nullptr, d};
      AttendSharedBackward(cells, F, false, keys, dkeys, dh, scale, scratch);
    }
  }
}

void FeedForwardBackward(const FfnWeights& wt, const FfnGrads& gr, const FfnCacheView& c, const FfnGradBuffers& b,
                         int64_t count, int64_t w, int64_t h, const DropoutParams& drop) {
  MaskedCopy(b.d_stream, count * w, drop, b.d_branch);
  // b2's gradient is read straight from the masked copy.
  BiasGradient(b.d_branch, count, w, gr.b2);
  // The activations for W2's gradient, and GELU'(u) parked in d_hidden until
  // the product with W2ᵀ multiplies into it.
  GeluBackward(c.pre, b.act, b.d_hidden, count * h);
  // W2's gradient uses the activations before d_hidden is turned into the hidden gradient.
  WeightGradient(b.act, count, h, b.d_branch, w, gr.W2);
  InputGradient(b.d_branch, count, w, wt.W2, h, b.d_hidden, Into::kMultiply);
  // b1's gradient runs only once d_hidden holds the full hidden gradient.
  BiasGradient(b.d_hidden, count, h, gr.b1);
  LayerNormOutput(c.xhat, count, w, wt.ln_g, wt.ln_b, b.norm);
  // W1's gradient needs the recomputed normalised input from the line above.
  WeightGradient(b.norm, count, w, b.d_hidden, h, gr.W1);
  InputGradient(b.d_hidden, count, h, wt.W1, w, b.d_norm, Into::kStore);
  LayerNormBackward(b.d_norm, c.xhat, c.rstd, count, w, wt.ln_g, b.d_stream, gr.ln_g, gr.ln_b);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
