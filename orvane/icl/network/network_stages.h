// The stages of the tier-5 network on raw buffers, shared by the batch
// forward pass and the prediction against a cached context, so that both
// evaluate every activation with the same code. A stream of `count` vectors
// of width w is contiguous: cells [row][feature][d], rows [row][r].
//
// The stages are compiled once per instruction-set level with the passes that
// call them (orvane/core/isa.h); the weight lookups, string work done once a
// layer, at the library's baseline (network_weights.cc).
#pragma once

#include <cstdint>

#include "orvane/core/isa.h"
#include "orvane/icl/kernels/attention.h"

namespace orvane::icl {

struct IclModel;

// The tensors of one attention group and of one feed-forward group, looked up
// by name once per layer and pass (tensor_layout.h names them).
struct AttentionWeights {
  const float* ln_g;
  const float* ln_b;
  const float* Wq;
  const float* Wk;
  const float* Wv;
  const float* Wo;
};
struct FfnWeights {
  const float* ln_g;
  const float* ln_b;
  const float* W1;
  const float* b1;
  const float* W2;
  const float* b2;
};
struct GridLayerWeights {
  AttentionWeights fa;  // feature attention
  AttentionWeights sa;  // sample attention
  FfnWeights ff;
};
struct RowLayerWeights {
  AttentionWeights at;
  FfnWeights ff;
};
// The head: its layer norm, then the map to the K outputs.
struct HeadWeights {
  const float* ln_g;
  const float* ln_b;
  const float* W;
  const float* b;
};
GridLayerWeights FindGridLayer(const IclModel& model, int layer);
RowLayerWeights FindRowLayer(const IclModel& model, int layer);
HeadWeights FindHead(const IclModel& model);

// Dropout of a branch: rate, seed and step of the pass; site of the branch.
struct DropoutParams {
  float p;
  uint64_t seed;
  uint64_t step;
  uint64_t site;
};

// The buffers of one attention branch. xhat and rstd may be null (nothing
// keeps them in prediction).
struct AttentionBuffers {
  float* norm;
  float* xhat;
  float* rstd;
  float* q;
  float* k;
  float* v;
  float* ctx;
  float* branch;
};

// Keys and values of the visible context rows for an attention across rows:
// column f's key j at k + f * column_stride + j * key_stride.
struct ContextKeys {
  const float* k;
  const float* v;
  int64_t column_stride;
  int64_t key_stride;
  int64_t count;
};

// The buffers of a feed-forward branch (FeedForward below).
struct FfnBuffers {
  float* norm;
  float* xhat;
  float* rstd;
  float* pre;
  float* act;
  float* branch;
};

// The buffers of the row compression (CompressRows below).
struct PoolingBuffers {
  float* norm;
  float* xhat;
  float* rstd;
  float* value;
  float* attn;
  float* pooled;
  float* row_z;
};

// The stages. ColumnAttention and FeatureAttention are also kernels of the
// table (orvane/dispatch/kernel_table.h), for the benchmarks.
inline namespace ORVANE_ISA {

// Cell embedding of rows x F cells: fmaf(x, w_col, b_col) + (u_miss or 0).
void EmbedCells(const IclModel& model, const float* x, const uint8_t* missing, int64_t rows, float* cell);

// Layer norm of the stream into norm (xhat, rstd kept), then q, k, v.
void ProjectQkv(const float* stream, int64_t count, int64_t w, const AttentionWeights& wt, const AttentionBuffers& b);

// Feature attention: every cell of a row over the F cells of that row.
void FeatureAttention(const AttentionBuffers& b, int64_t rows, int64_t F, int64_t d, int64_t H);

// Attention across rows within each of F columns of width d (F = 1 and d = r
// for the in-context layers): rows [0, first_own) see the context keys,
// rows [first_own, rows) the context keys and then their own key. probs, when
// not null (F = 1 only), receives per head h the probabilities of row i at
// probs + (h * rows + i) * (ctx.count + 1), the own slot last.
void ColumnAttention(const AttentionBuffers& b, int64_t rows, int64_t first_own, int64_t F, int64_t d, int64_t H,
                     const ContextKeys& ctx, float* probs);

// branch = ctx · Wo (+ bias), dropout, stream += branch.
void CloseBranch(const float* in, int64_t count, int64_t a, const float* W, const float* bias, int64_t w,
                 const DropoutParams& drop, float* branch, float* stream);

// The feed-forward branch of width w and hidden width h, added to the stream.
void FeedForward(float* stream, int64_t count, int64_t w, int64_t h, const FfnWeights& wt, const FfnBuffers& b,
                 const DropoutParams& drop);

// Row compression of rows x F cells (cell stream in `cell`): layer norm into
// norm (xhat, rstd kept when not null), values, pooling over the cells with
// the Q learned queries (probabilities into attn, Q x F per row, when not
// null; else into a scratch of F floats), then row_z = pooled · Wz + bz.
void CompressRows(const IclModel& model, const float* cell, int64_t rows, const PoolingBuffers& b);

// Label embedding of rows context rows: row = z + lb.Wy[class of y] for a
// classifier, row = fmaf(standardised y, lb.wy, z) + lb.by for a regressor.
void EmbedContextLabels(const IclModel& model, const float* z, const float* y, int64_t rows, float* row);

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
