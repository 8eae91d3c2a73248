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

#include "orvane/icl/context_cache.h"
#include "orvane/icl/icl_model.h"
#include "orvane/icl/workspace.h"

namespace orvane::icl {

struct ContextSnapshot;

class IclNetwork {
 public:
  // Working memory of prediction for up to `rows` rows at a time, each row's
  // part laid out like one row of the batch buffers (cells [feature][d]).
  struct RowScratch {
    // Sizes every buffer for rows rows against n_ctx context rows; a scratch
    // that already has these sizes is left untouched.
    void Ensure(const IclDims& dims, int n_ctx, int rows = 1);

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
