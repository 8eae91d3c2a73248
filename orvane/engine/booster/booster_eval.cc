// Block evaluation from leaf indices: the per-block score tables, the block
// output of one row, and validation scoring. The per-row arithmetic and the
// tables' loops are kernels (block_eval_rows.cc, one copy per instruction-set
// level); these members size the tables, choose the paths and call them.
#include <algorithm>
#include <cmath>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/engine/booster/block_eval_rows.h"
#include "orvane/engine/booster/booster.h"
#include "orvane/engine/booster/readout_rows.h"

namespace orvane {

namespace {

// With every self-attention query 0 and every key finite, each score is
// (+-0) * s + pair bias, whatever the leaves and whichever scale is used, and
// a signed zero changes no exponential: the weights are those of leaf 0.
bool SelfAttnIsLeafFree(const AttentiveBlock& block) {
  // An empty sa_queries would pass this test with no queries at all, but BuildBlockLUT asks only
  // after HasSelfAttention has required a non-empty query list.
  return std::all_of(block.sa_queries.begin(), block.sa_queries.end(), [](float q) { return q == 0.0f; }) &&
         std::all_of(block.sa_keys.begin(), block.sa_keys.end(), [](float k) { return std::isfinite(k); });
}

// Folds the tree's split features into the running maximum; a tree with no splits leaves acc as it
// was, so a start of -1 stays -1 when no tree splits anywhere.
int32_t MaxSplitFeature(const Tree& tree, int32_t acc) {
  for (int32_t f : tree.split_feature) acc = std::max(acc, f);
  return acc;
}

// Leaves of rows 0..n-1 for one tree; codes[f * kBatchRows + r] is row r's
// code of feature f.
void WalkRows(const Tree& tree, const FlatTree& flat, const uint8_t* codes, int32_t n, int16_t* out) {
  // The feature stride stays kBatchRows even in a final, shorter batch: feature 2 of row 5 is
  // codes[2 * 128 + 5] whatever n is.
  constexpr int64_t R = Booster::kBatchRows;
  // The flat layout walks all n rows in one call; otherwise each row walks the Tree through a
  // lambda that reads the same strided codes, and the leaf is narrowed to int16_t.
  if (flat.usable) {
    flat.FindLeaves(codes, R, n, out);
    return;
  }
  for (int32_t r = 0; r < n; ++r) {
    out[r] = static_cast<int16_t>(tree.FindLeaf([codes, r](int32_t f) { return codes[f * R + r]; }));
  }
}

}  // namespace

// Builds every table from scratch, so a reused lut keeps nothing from a former block. Lmax is the
// widest token tree, at least 1. Example: T=2, H=2, G=4, leaves {3,5} give Lmax=5 and 2*2*4*5 = 80
// readout floats, and token 0's slots l=3,4 stay zero. The fill kernel expects zeroed tables,
// hence assign rather than resize.
void Booster::BuildBlockLUT(const AttentiveBlock& block, BlockLUT& lut, bool with_self_attn) {
  const int64_t T = block.num_tokens, H = block.num_heads, G = block.gate_leaves;
  int32_t lmax = 1;
  for (int32_t l : block.leaves_per_token) lmax = std::max(lmax, l);
  lut.max_leaves = lmax;
  const int64_t L = lmax;
  lut.readout_logits.assign(static_cast<size_t>(T * H * G * L), 0.0f);
  lut.self_attn_logits.clear();
  lut.self_attn_weights.clear();
  if (HasSelfAttention(block)) {
    // Fixed weights are kept only when no leaf can change them; the pair logits are kept only when
    // the caller asks (validation passes true, prediction false).
    if (SelfAttnIsLeafFree(block)) lut.self_attn_weights.assign(static_cast<size_t>(H * T * T), 0.0f);
    if (with_self_attn) lut.self_attn_logits.assign(static_cast<size_t>(H * T * T * L * L), 0.0f);
  }
  FillBlockTables(block, lmax, lut.readout_logits.data(),
                  lut.self_attn_weights.empty() ? nullptr : lut.self_attn_weights.data(),
                  lut.self_attn_logits.empty() ? nullptr : lut.self_attn_logits.data());
}

// An empty table becomes a null pointer, so the kernel forms those scores from the block's
// parameters; a null lut sends every score there.
void Booster::ComputeCarrier(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf,
                             double* out, float* token_weights, const BlockLUT* lut) const {
  BlockEvalTables tables;
  if (lut != nullptr) {
    const auto view = [](const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); };
    tables = {view(lut->readout_logits), view(lut->self_attn_logits), view(lut->self_attn_weights), lut->max_leaves};
  }
  BlockCarrier(block, token_leaves, gate_leaf, lut != nullptr ? &tables : nullptr, config.eta_attn, out,
               token_weights);
}

// The block's step for one row: delta holds K doubles on the stack up to kStackValues, else in a
// per-thread buffer. Example: learning_rate 0.1 and delta 2.0 add 0.2 to that output's score.
void Booster::ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf, double* scores,
                         float* token_weights, const BlockLUT* lut, const BlockContext* ctx) const {
  const int32_t K = block.num_outputs;
  double stack_delta[kStackValues];
  double* delta = RowBuffer(stack_delta, K);
  ComputeCarrier(block, token_leaves, gate_leaf, delta, token_weights, lut);
  // Tier-3 mixing needs a nonzero cross_mix and at least one context row; without a context the
  // block output goes in unmixed.
  if (block.tier >= 3 && ctx != nullptr && block.cross_mix != 0.0f && ctx->num_context >= 1) {
    MixWithContext(*ctx, token_leaves, gate_leaf, block.cross_mix, K, delta);
  }
  const double lr = config.learning_rate;
  for (int32_t k = 0; k < K; ++k) scores[k] += lr * delta[k];
}

void Booster::BuildBlockWalk(const AttentiveBlock& block, const BlockLUT& lut, const BlockContext& ctx,
                             BlockWalk& walk) const {
  walk.token_trees.clear();
  for (const Tree& tree : block.token_trees) walk.token_trees.push_back(FlatTree::From(tree));
  walk.gate_tree = FlatTree::From(block.gate_tree);
  // One token: its readout attention is exp(0) / (1 + 1e-15f) = 1 for every
  // gate leaf as long as the score is finite; only tier-3 mixing reads the
  // gate leaf then.
  const bool gate_free = block.num_tokens == 1 && ctx.num_context == 0 && !lut.readout_logits.empty() &&
                         std::all_of(lut.readout_logits.begin(), lut.readout_logits.end(),
                                     [](float v) { return std::isfinite(v); });
  // leaf_outputs is cleared on both paths so a walk reused for another block never keeps another
  // block's outputs.
  walk.needs_gate = gate_free ? 0 : 1;
  walk.leaf_outputs.clear();
  if (!gate_free) return;
  const int64_t K = block.num_outputs;
  // With gate_free there is one token, so leaves_per_token[0] sizes the table: L=4, K=3 gives 12
  // doubles, each row computed with gate leaf 0.
  const int32_t L = block.leaves_per_token[0];
  walk.leaf_outputs.assign(static_cast<size_t>(L * K), 0.0);
  for (int32_t l = 0; l < L; ++l) {
    const auto leaf = static_cast<int16_t>(l);
    ComputeCarrier(block, &leaf, 0, &walk.leaf_outputs[static_cast<size_t>(l * K)], nullptr, &lut);
  }
}

void Booster::ApplyBlockToRows(const AttentiveBlock& block, const BlockWalk& walk, const BlockLUT& lut,
                               const BlockContext& ctx, const uint8_t* codes, int32_t n, double* scores,
                               float* token_weights) const {
  const int32_t T = block.num_tokens;
  const int64_t K = block.num_outputs;
  // Token t's leaves start at t * kBatchRows, and the gate leaves sit after kMaxBlockTokens slots
  // whatever T is.
  int16_t leaves[(kMaxBlockTokens + 1) * kBatchRows];
  int16_t* gate = leaves + int64_t{kMaxBlockTokens} * kBatchRows;
  for (int32_t t = 0; t < T; ++t) {
    WalkRows(block.token_trees[static_cast<size_t>(t)], walk.token_trees[static_cast<size_t>(t)], codes, n,
             leaves + int64_t{t} * kBatchRows);
  }
  // The leaf-output shortcut holds no token weights, so a caller that wants weights takes the
  // general path.
  if (walk.needs_gate == 0 && token_weights == nullptr) {
    const double lr = config.learning_rate;
    const double* out = walk.leaf_outputs.data();
    for (int32_t r = 0; r < n; ++r) {
      const double* f = out + leaves[r] * K;
      double* row = scores + r * K;
      for (int64_t k = 0; k < K; ++k) row[k] += lr * f[k];
    }
    return;
  }
  if (walk.needs_gate != 0) {
    WalkRows(block.gate_tree, walk.gate_tree, codes, n, gate);
  } else {
    // Leaf 0 is the gate leaf that leaf_outputs were computed with when the gate walk is skipped.
    std::fill(gate, gate + n, int16_t{0});
  }
  // Readout attention alone: eight rows at a time (readout_rows.h).
  const bool mixes = block.tier >= 3 && block.cross_mix != 0.0f && ctx.num_context >= 1;
  // The eight-row readout kernel applies only without self-attention and without context mixing;
  // everything else goes row by row through ApplyBlock.
  if (!HasSelfAttention(block) && !mixes && !lut.readout_logits.empty()) {
    const ReadoutRows rows{&block, lut.readout_logits.data(), lut.max_leaves, leaves, gate, kBatchRows,
                           config.learning_rate};
    ApplyReadoutRows(rows, n, scores, token_weights);
    return;
  }
  int16_t row_leaves[kMaxBlockTokens];
  for (int32_t r = 0; r < n; ++r) {
    // Gathers one row's leaves from the token-major batch into the contiguous array that
    // ApplyBlock reads.
    for (int32_t t = 0; t < T; ++t) row_leaves[t] = leaves[int64_t{t} * kBatchRows + r];
    float* row_weights = token_weights != nullptr ? token_weights + int64_t{r} * T : nullptr;
    ApplyBlock(block, row_leaves, gate[r], scores + r * K, row_weights, &lut, &ctx);
  }
}

void Booster::CheckBlockLimits() const {
  // Every block must match the first block's token count and the model's output count, and must
  // hold one tree and one leaf count per token; a model with no blocks passes.
  const int32_t first_tokens = model.blocks.empty() ? 0 : model.blocks[0].num_tokens;
  for (size_t i = 0; i < model.blocks.size(); ++i) {
    const AttentiveBlock& b = model.blocks[i];
    const bool ok = b.num_tokens >= 1 && b.num_tokens <= kMaxBlockTokens && b.num_heads >= 1 &&
                    b.num_heads <= kMaxBlockHeads && b.num_tokens == first_tokens &&
                    b.num_outputs == model.num_outputs && b.token_trees.size() == static_cast<size_t>(b.num_tokens) &&
                    b.leaves_per_token.size() == static_cast<size_t>(b.num_tokens);
    if (!ok) {
      throw DataError("block " + std::to_string(i) + " has " + std::to_string(b.num_tokens) + " tokens, " +
                      std::to_string(b.num_heads) + " heads and " + std::to_string(b.num_outputs) +
                      " outputs: blocks of this model need " + std::to_string(first_tokens) + " tokens (at most " +
                      std::to_string(kMaxBlockTokens) + "), 1 to " + std::to_string(kMaxBlockHeads) + " heads and " +
                      std::to_string(model.num_outputs) + " outputs");
    }
  }
}

void Booster::EnsurePredictCache() const {
  // The cache is kept only while its block count matches the model's, so appending or dropping
  // blocks rebuilds it; training and loading reset it outright.
  if (predict_cache != nullptr && predict_cache->luts.size() == model.blocks.size()) return;
  CheckBlockLimits();
  auto cache = std::make_unique<PredictCache>();
  const size_t B = model.blocks.size();
  cache->luts.resize(B);
  cache->contexts.resize(B);
  cache->walks.resize(B);
  for (size_t i = 0; i < B; ++i) BuildBlockLUT(model.blocks[i], cache->luts[i], false);
  // Without context rows each BlockContext stays default (num_context 0), which BuildBlockWalk and
  // ApplyBlockToRows read as no mixing.
  if (model.context_rows > 0) {
    for (size_t i = 0; i < B; ++i) BuildBlockContext(model.blocks[i], cache->luts[i], cache->contexts[i]);
  }
  for (size_t i = 0; i < B; ++i) {
    const AttentiveBlock& block = model.blocks[i];
    BuildBlockWalk(block, cache->luts[i], cache->contexts[i], cache->walks[i]);
    int32_t& max_feature = cache->max_split_feature;
    max_feature = MaxSplitFeature(block.gate_tree, max_feature);
    for (const Tree& tree : block.token_trees) max_feature = MaxSplitFeature(tree, max_feature);
  }
  // The cache is installed only after every block is built, so a DataError from CheckBlockLimits
  // leaves the former cache untouched.
  predict_cache = std::move(cache);
}

void Booster::UpdateValidScores(const AttentiveBlock& block) {
  if (valid_data == nullptr) return;
  const Dataset& valid = *valid_data;
  BlockLUT lut;
  // Validation builds the pair logits too (true), unlike the prediction cache.
  BuildBlockLUT(block, lut, true);
  BlockContext ctx;
  BuildBlockContext(block, lut, ctx);
  BlockWalk walk;
  BuildBlockWalk(block, lut, ctx, walk);
  const int64_t K = model.num_outputs;
  std::vector<uint8_t> codes(static_cast<size_t>(valid.NumFeatures()) * kBatchRows);
  // Rows go in batches of kBatchRows: 300 rows give batches of 128, 128 and 44, and only the first
  // n codes of each feature's slot are refreshed.
  for (int64_t r0 = 0; r0 < valid.NumData(); r0 += kBatchRows) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(kBatchRows, valid.NumData() - r0));
    for (int32_t f = 0; f < valid.NumFeatures(); ++f) {
      std::copy_n(valid.FeatureBins(f) + r0, n, codes.data() + int64_t{f} * kBatchRows);
    }
    // Row r0's scores start at r0 * K, as valid_scores holds rows by outputs.
    ApplyBlockToRows(block, walk, lut, ctx, codes.data(), n, &valid_scores[static_cast<size_t>(r0 * K)], nullptr);
  }
}

}  // namespace orvane
