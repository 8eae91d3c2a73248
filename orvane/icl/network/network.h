// The tier-5 network's passes. IclNetwork holds only the shape; weights come
// from an IclModel, activations go to a Workspace (batch passes) or to a
// RowScratch (prediction against a ContextCache).
//
// Arithmetic: 32-bit activations and weights; layer-norm statistics, softmax
// normalisers and the loss in double; fused multiply-adds in a fixed order
// (kernels in linear_map.h, layer_norm.h, attention.h, gelu.h, dropout.h).
// Given the same model, batch, rate, seed and step a pass gives the same bits,
// and a query row's activations depend only on the context rows and on itself.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/icl/network/context_cache.h"
#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/workspace.h"

namespace orvane::icl {

struct ContextSnapshot;

class IclNetwork {
 public:
  // Working memory of prediction for up to `rows` rows at a time, each row's
  // part laid out like one row of the batch buffers (cells [feature][d]).
  struct RowScratch {
    // Sizes every buffer for rows rows against n_ctx context rows (probs only
    // when the neighbour weights are asked for, else to nothing); a scratch
    // that already has these sizes is left untouched.
    void Ensure(const IclDims& dims, int n_ctx, int rows = 1, bool neighbours = true);

    int32_t rows = 0;
    // Per row: F x d each.
    std::vector<float> cell, cell_norm, cell_q, cell_k, cell_v, cell_ctx, cell_branch;
    // Per row: F x d x m each.
    std::vector<float> cell_pre, cell_act;
    // Per row: H x (n_ctx + 1), the last layer's probabilities for the neighbour weights.
    std::vector<float> probs;
    // Per row: Q x d.
    std::vector<float> pooled;
    // Per row: r each.
    std::vector<float> row_z, row, row_norm, row_q, row_k, row_v, row_ctx, row_branch;
    // Per row: r x m each.
    std::vector<float> row_pre, row_act;
  };

  // Rows a prediction call takes through the network together, and rows the
  // engine's context-cache builds take through a layer together: each
  // attention over the cached keys and values of one column and head then
  // serves that many queries, so what it does once per call (reading the
  // keys into cache, laying them out for the lanes) is shared by them
  // (bench/icl_engine_bench.cc: BM_Predict, BM_FirstCacheBuild).
  static constexpr int kGroupRows = 256;
  static constexpr int kCacheChunkRows = 256;

  // Forward-only buffers of the chunked context-cache build. Across every
  // context row: the cell and row streams, and the current layer's queries of
  // sample or in-context attention (its keys and values go straight into the
  // cache). Per chunk of rows: a layer norm's output, the feature-attention
  // projections, an attention output, a branch output and the feed-forward
  // activations, reused by every layer. Nothing only a backward pass reads,
  // and nothing of the head.
  struct CacheScratch {
    // Sizes every buffer for n_ctx context rows taken chunk_rows at a time.
    void Ensure(const IclDims& dims, int n_ctx, int chunk_rows);

    int32_t n_ctx = 0;
    int32_t chunk_rows = 0;
    // Every context row: n_ctx x F x d, n_ctx x r.
    std::vector<float> cell, cell_q, row, row_q;
    // One chunk: chunk_rows x max(F x d, r) each.
    std::vector<float> norm, q, k, v, ctx, branch;
    // One chunk: chunk_rows x max(F x d, r) x m each.
    std::vector<float> pre, act;
    // One chunk: chunk_rows x Q x d and chunk_rows x r.
    std::vector<float> pooled, row_z;
  };

  IclNetwork() = default;
  explicit IclNetwork(const IclDims& d) : dims(d) {}

  // Outputs of every row into ws.logits (rows x K); dropout at rate p_dropout
  // with the hash of (seed, step) when p_dropout > 0.
  void Forward(const IclModel& model, const Batch& batch, Workspace& ws, float p_dropout, uint64_t seed,
               uint64_t step) const;

  // Weighted mean loss of the query rows from ws.logits; grad (rows x K, may
  // be null) receives its derivative, zero on context rows.
  double Loss(const IclModel& model, const Batch& batch, const Workspace& ws, float* grad) const;

  // The gradient of Loss with respect to every weight, added into grad (one
  // float per element of model.params, same layout), after Forward and Loss
  // ran on this batch and ws with the same p, seed and step: dlogits is what
  // Loss wrote (rows x K). Walks head, in-context layers T-1..0, label
  // embedding, row compression, grid layers G-1..0 and cell embedding; writes
  // the workspace's gradient buffers and the scratch row_norm, cell_norm and
  // hidden_act, nothing else. Called twice, it adds the gradient twice.
  void Backward(const IclModel& model, const Batch& batch, Workspace& ws, const float* dlogits,
                std::vector<float>& grad, float p, uint64_t seed, uint64_t step) const;

  // Keys and values of every layer for the snapshot's rows, from a
  // dropout-free Forward over them (which overwrites ws).
  void BuildContextCache(const IclModel& model, const ContextSnapshot& snapshot, Workspace& ws,
                         ContextCache& cache) const;

  // The same cache, bit for bit, built layer by layer over chunks of
  // chunk_rows rows through the forward-only scratch: memory beyond the cache
  // is two cell streams of the context and one chunk's activations, where the
  // batch pass holds every cache and gradient buffer of every row.
  void BuildContextCache(const IclModel& model, const ContextSnapshot& snapshot, int chunk_rows,
                         CacheScratch& scratch, ContextCache& cache) const;
  // The bytes that build allocates for n_ctx context rows into an empty
  // cache and scratch: the cache itself and the scratch.
  static uint64_t CacheBuildBytes(const IclDims& dims, int n_ctx, int chunk_rows);

  // One query row (F normalised values and missing flags) against the cached
  // context: out receives K doubles (the label scale for regression, raw
  // scores otherwise); attn, when not null, the n_ctx neighbour weights.
  void PredictRow(const IclModel& model, const ContextCache& cache, const float* x, const uint8_t* missing,
                  RowScratch& scratch, double* out, float* attn) const;

  // The same for `rows` rows (x, missing rows x F; out rows x K; attn rows x
  // n_ctx), each with the bits PredictRow gives it; rows go through in groups
  // that share each cached block while it is in cache.
  void PredictRows(const IclModel& model, const ContextCache& cache, const float* x, const uint8_t* missing,
                   int64_t rows, RowScratch& scratch, double* out, float* attn) const;

  IclDims dims;
};

}  // namespace orvane::icl
