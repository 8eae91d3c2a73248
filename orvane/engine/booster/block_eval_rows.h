// Block evaluation of one row from its leaves (Booster::ComputeCarrier's
// body) and the fill of the per-block score tables (BuildBlockLUT's loops):
// the readout and self-attention scores' dot products, the fused step of the
// readout table and the softmax's expf (the library's own form) take the
// level's instructions instead of a libm call per step at the baseline
// (bench/booster_predict_bench.cc, tier 2 with self-attention). Kernels of
// the table (orvane/dispatch/kernel_table.h); Booster's members size the
// tables, choose which to build and call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/core/isa.h"
#include "orvane/engine/blocks/attentive_block.h"

namespace orvane {

// A view of Booster::BlockLUT's tables; null where one is not built (the
// layouts are BlockLUT's).
struct BlockEvalTables {
  const float* readout_logits = nullptr;
  const float* self_attn_logits = nullptr;
  const float* self_attn_weights = nullptr;
  int32_t max_leaves = 1;
};

// The per-row buffers of evaluation (the self-attended token values, T x K
// floats, and the block output, K doubles) live on the stack up to this many
// values; larger ones (many outputs) are per-thread buffers that grow and
// never shrink.
constexpr int64_t kStackValues = 256;

template <typename V>
V* RowBuffer(V* stack, int64_t n) {
  if (n <= kStackValues) return stack;
  thread_local std::vector<V> heap;
  if (heap.size() < static_cast<size_t>(n)) heap.resize(static_cast<size_t>(n));
  return heap.data();
}

// Self-attention (tier 2 and above) with parameters.
inline bool HasSelfAttention(const AttentiveBlock& block) { return block.tier > 1 && !block.sa_queries.empty(); }

inline namespace ORVANE_ISA {

// The block output of one row (K doubles into out) and, with token_weights,
// its token weights added there (T floats). tables may be null (every score
// from the parameters); eta: the self-attention mix.
void BlockCarrier(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf,
                  const BlockEvalTables* tables, double eta, double* out, float* token_weights);

// The tables of one block, max_leaves = Lmax: readout_logits (T*H*G*Lmax
// floats, zero on entry, left zero past a token's leaf count) always;
// self_attn_weights (H*T*T) and self_attn_logits (H*T*T*Lmax*Lmax, zero on
// entry) where not null.
void FillBlockTables(const AttentiveBlock& block, int32_t max_leaves, float* readout_logits, float* self_attn_weights,
                     float* self_attn_logits);

}  // inline namespace ORVANE_ISA
}  // namespace orvane
