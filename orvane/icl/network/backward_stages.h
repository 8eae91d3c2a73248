// The stages of the tier-5 backward pass on raw buffers, shared by the grid
// and the in-context layers: the masked copy of a residual gradient, an
// attention branch's output and input sides (the attention kernels run in
// between), the feed-forward branch, and the two grid attentions' kernels.
// Buffers are laid out as in the forward pass (network_stages.h). Compiled
// with the passes, once per instruction-set level (orvane/core/isa.h).
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/isa.h"
#include "orvane/icl/network/network_stages.h"

namespace orvane::icl {

// The gradient slices of one attention group and one feed-forward group, at
// the weights' offsets in the gradient vector (GradsOf below).
struct AttentionGrads {
  float* ln_g;
  float* ln_b;
  float* Wq;
  float* Wk;
  float* Wv;
  float* Wo;
};
struct FfnGrads {
  float* ln_g;
  float* ln_b;
  float* W1;
  float* b1;
  float* W2;
  float* b2;
};
// What Forward kept of an attention branch, and the branch's gradient buffers.
struct AttentionCacheView {
  const float* xhat;
  const float* rstd;
  const float* q;
  const float* k;
  const float* v;
  const float* ctx;
};
struct AttentionGradBuffers {
  float* d_stream;  // the residual gradient: read, and receives the layer norm's
  float* d_branch;
  float* d_ctx;
  float* d_q;
  float* d_k;
  float* d_v;
  float* d_norm;
  float* norm;  // scratch for the recomputed layer-norm output
};

// What Forward kept of a feed-forward branch, and its gradient buffers.
struct FfnCacheView {
  const float* xhat;
  const float* rstd;
  const float* pre;
};
struct FfnGradBuffers {
  float* d_stream;
  float* d_branch;
  float* d_hidden;
  float* d_norm;
  float* norm;  // scratch: recomputed layer-norm output
  float* act;   // scratch: recomputed activations
};

// The stages. MaskedCopy, ColumnAttentionBackward and FeatureAttentionBackward
// are also kernels of the table (orvane/dispatch/kernel_table.h), for the
// benchmarks.
inline namespace ORVANE_ISA {

AttentionGrads GradsOf(const IclModel& model, const AttentionWeights& w, std::vector<float>& grad);
FfnGrads GradsOf(const IclModel& model, const FfnWeights& w, std::vector<float>& grad);

// d_branch = d_stream with the branch's dropout mask and factor applied, as
// Forward drew them (the copy unchanged when p is not positive).
void MaskedCopy(const float* d_stream, int64_t n, const DropoutParams& drop, float* d_branch);

// Masked copy, the output projection's gradients (Wo, d_ctx = d_branch · Woᵀ)
// and zeroed d_q, d_k, d_v, for count vectors of width w.
void OpenAttentionBranch(const AttentionWeights& wt, const AttentionGrads& gr, const AttentionCacheView& c,
                         const AttentionGradBuffers& b, int64_t count, int64_t w, const DropoutParams& drop);
// d_norm = d_q · Wqᵀ + d_k · Wkᵀ + d_v · Wvᵀ (each product a head dot from 0,
// added in that order), the projections' gradients from the recomputed
// layer-norm output, and the layer norm's backward into d_stream.
void CloseAttentionBranch(const AttentionWeights& wt, const AttentionGrads& gr, const AttentionCacheView& c,
                          const AttentionGradBuffers& b, int64_t count, int64_t w);

// The attention kernels' gradients for ColumnAttention over the branch's own
// keys (context rows 0 .. first_own-1; loop order column, head, row, slot)
// and for FeatureAttention (row, head, query cell, key cell).
void ColumnAttentionBackward(const AttentionCacheView& c, const AttentionGradBuffers& b, int64_t rows,
                             int64_t first_own, int64_t F, int64_t d, int64_t H, std::vector<float>& scratch);
void FeatureAttentionBackward(const AttentionCacheView& c, const AttentionGradBuffers& b, int64_t rows, int64_t F,
                              int64_t d, int64_t H, std::vector<float>& scratch);

// The feed-forward branch of width w and hidden width h over count vectors.
void FeedForwardBackward(const FfnWeights& wt, const FfnGrads& gr, const FfnCacheView& c, const FfnGradBuffers& b,
                         int64_t count, int64_t w, int64_t h, const DropoutParams& drop);

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
