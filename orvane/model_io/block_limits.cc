/*
 * Validates a block model read from a file, throwing IOError with the "Invalid model file:" prefix
 * and naming the item. CheckLeafCount and CheckTokensAndHeads are called by the reader as soon as
 * those values arrive, and CheckTreeStructure is called for each tree it reads. Once the whole
 * file is read, CheckBlockModelLimits checks the model's own fields and calls CheckBlock on each
 * block. CheckBlock compares the block's shape with the first block and the model, sums the token
 * tree leaves, and from those sizes requires minimum array lengths. It checks that stored values
 * are finite last.
 */
#include "orvane/model_io/block_limits.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "orvane/core/errors.h"
#include "orvane/core/number_text.h"

namespace orvane::model_io {

namespace {

[[noreturn]] void Refuse(const std::string& what) { throw IOError("Invalid model file: " + what); }

std::string BlockName(size_t b) { return "block " + std::to_string(b); }

// " (allowed lo..hi)", assembled from the limits.
std::string Allowed(int32_t lo, int32_t hi) {
  return " (allowed " + std::to_string(lo) + ".." + std::to_string(hi) + ")";
}

// Sizes are products of small file values and K, which a file may set to
// 2^31 - 1: every product is taken in 64 bits.
void NeedArray(size_t have, int64_t need, size_t b, const char* name) {
  if (static_cast<int64_t>(have) < need) {
    Refuse(BlockName(b) + " " + name + " has " + std::to_string(have) + " values, needs " +
           std::to_string(need));
  }
}

// Called only for a value already found to be non-finite, so anything that is not NaN is an
// infinity of the value's sign.
std::string NonFinite(double v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

// Prediction multiplies and sums every stored value; one NaN or infinity
// makes every score it reaches NaN. Training stops at the first non-finite
// score, so it never writes one.
void NeedFinite(const float* values, size_t n, const std::string& name) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) {
      Refuse(name + "[" + std::to_string(i) + "] is not finite (" + NonFinite(values[i]) + ")");
    }
  }
}

void NeedFiniteValues(const AttentiveBlock& blk, size_t b) {
  const std::string name = BlockName(b) + " ";
  const std::pair<const std::vector<float>*, const char*> arrays[] = {
      {&blk.leaf_values, "leaf_values"}, {&blk.queries, "queries"}, {&blk.keys, "keys"},
      {&blk.readout_bias, "readout_bias"}, {&blk.sa_queries, "sa_queries"}, {&blk.sa_keys, "sa_keys"},
      {&blk.pair_bias, "pair_bias"}};
  for (const auto& [values, array] : arrays) NeedFinite(values->data(), values->size(), name + array);
  // num_heads was range-checked when the block was read, so h is at most kMaxBlockHeads.
  const size_t h = static_cast<size_t>(blk.num_heads);
  NeedFinite(blk.head_weights, h, name + "head_weights");
  NeedFinite(blk.sa_head_weights, h, name + "sa_head_weights");
  if (!std::isfinite(blk.cross_mix)) Refuse(name + "cross_mix is not finite (" + NonFinite(blk.cross_mix) + ")");
  // The tier-3 kernel is exp(-d / row_tau). Training keeps the temperature
  // positive but may round a huge one to +inf in float, a flat kernel that
  // evaluation handles; below tier 3 nothing reads it.
  if (blk.tier >= 3 && !(blk.row_tau > 0.0f)) {
    // The negated test also refuses NaN, because every comparison with NaN is false; +inf passes.
    Refuse(name + "row_tau=" + FormatG(blk.row_tau, 9) + " (must be above 0)");
  }
}

void CheckSplitFeatures(const Tree& tree, int64_t num_binners, size_t b) {
  // With no binners only the lower bound applies, and CheckTreeStructure already refuses negative
  // features.
  if (num_binners < 0) return;
  for (int32_t f : tree.split_feature) {
    if (f >= num_binners) {
      Refuse(BlockName(b) + " splits on feature " + std::to_string(f) + " but the model has " +
             std::to_string(num_binners) + " binners");
    }
  }
}

void CheckBlock(const AttentiveBlock& blk, size_t b, int32_t first_tokens, int32_t k,
                int64_t num_binners) {
  // Widened to 64 bits so that products with k, up to 2^31 - 1, do not overflow.
  const int64_t t = blk.num_tokens;
  const int64_t h = blk.num_heads;
  const int64_t d = blk.d_attn;
  // Block 0 is compared with itself, so the check only constrains later blocks.
  if (blk.num_tokens != first_tokens) {
    Refuse(BlockName(b) + " num_tokens=" + std::to_string(t) + " differs from the first block's " +
           std::to_string(first_tokens));
  }
  if (d < 1 || d > kMaxBlockDAttn) Refuse(BlockName(b) + " d_attn=" + std::to_string(d) + Allowed(1, kMaxBlockDAttn));
  if (blk.num_outputs != k) {
    Refuse(BlockName(b) + " num_outputs=" + std::to_string(blk.num_outputs) + " differs from the model's " +
           std::to_string(k));
  }
  // Unlike the writer's check, exactly one leaf count per tree is required here.
  if (blk.token_trees.size() != static_cast<size_t>(t) || blk.leaves_per_token.size() != static_cast<size_t>(t)) {
    Refuse(BlockName(b) + " does not hold one tree per token");
  }
  int64_t sum_leaves = 0;
  for (size_t j = 0; j < blk.token_trees.size(); ++j) {
    const Tree& tree = blk.token_trees[j];
    if (blk.leaves_per_token[j] != tree.num_leaves) {
      Refuse(BlockName(b) + " leaves_per_token[" + std::to_string(j) + "]=" +
             std::to_string(blk.leaves_per_token[j]) + " but token tree " + std::to_string(j) + " has " +
             std::to_string(tree.num_leaves) + " leaves");
    }
    CheckSplitFeatures(tree, num_binners, b);
    sum_leaves += tree.num_leaves;
  }
  if (blk.gate_leaves != blk.gate_tree.num_leaves) {
    Refuse(BlockName(b) + " gate_leaves=" + std::to_string(blk.gate_leaves) + " but the gate tree has " +
           std::to_string(blk.gate_tree.num_leaves) + " leaves");
  }
  CheckSplitFeatures(blk.gate_tree, num_binners, b);

  const int64_t g = blk.gate_leaves;
  const bool score_tree = blk.attention_mode == "score_tree";
  // Example: k = 3 and token trees of 4 and 8 leaves give sum_leaves = 12, so at least 36 leaf
  // values.
  NeedArray(blk.leaf_values.size(), k * sum_leaves, b, "leaf_values");
  // Score-tree attention needs g * h * t queries and no keys; otherwise g * h * d, e.g. 2 gate
  // leaves, 4 heads, d 8 gives 64.
  NeedArray(blk.queries.size(), g * h * (score_tree ? t : d), b, "queries");
  if (!score_tree) NeedArray(blk.keys.size(), h * d * sum_leaves, b, "keys");
  NeedArray(blk.readout_bias.size(), h * t, b, "readout_bias");
  // The self-attention arrays are sized only at tier 2 or above and only when sa_queries is
  // present; an empty sa_queries skips all three checks.
  if (blk.tier >= 2 && !blk.sa_queries.empty()) {
    NeedArray(blk.sa_queries.size(), h * d * sum_leaves, b, "sa_queries");
    NeedArray(blk.sa_keys.size(), h * d * sum_leaves, b, "sa_keys");
    NeedArray(blk.pair_bias.size(), h * t * t, b, "pair_bias");
  }
  // No masks is allowed; otherwise there must be exactly one mask per token.
  if (!blk.token_masks.empty() && blk.token_masks.size() != static_cast<size_t>(t)) {
    Refuse(BlockName(b) + " has " + std::to_string(blk.token_masks.size()) + " token masks for " +
           std::to_string(t) + " tokens");
  }
  // Runs after the size checks, so each array it scans is known to be at least its required
  // length.
  NeedFiniteValues(blk, b);
}

}  // namespace

void CheckLeafCount(int64_t num_leaves) {
  if (num_leaves < 1 || num_leaves > kMaxTreeLeaves) {
    Refuse("tree with " + std::to_string(num_leaves) + " leaves" + Allowed(1, kMaxTreeLeaves));
  }
}

void CheckTokensAndHeads(const AttentiveBlock& blk, size_t b) {
  if (blk.num_tokens < 1 || blk.num_tokens > kMaxBlockTokens) {
    Refuse(BlockName(b) + " num_tokens=" + std::to_string(blk.num_tokens) + Allowed(1, kMaxBlockTokens));
  }
  if (blk.num_heads < 1 || blk.num_heads > kMaxBlockHeads) {
    Refuse(BlockName(b) + " num_heads=" + std::to_string(blk.num_heads) + Allowed(1, kMaxBlockHeads));
  }
}

void CheckTreeStructure(const Tree& tree) {
  const int32_t leaves = tree.num_leaves;
  CheckLeafCount(leaves);
  // CheckLeafCount has made leaves at least 1, so nodes is 0 or more and at most 63.
  const size_t nodes = static_cast<size_t>(leaves - 1);
  if (tree.split_feature.size() != nodes || tree.threshold_bin.size() != nodes ||
      tree.default_left.size() != nodes || tree.left_child.size() != nodes ||
      tree.right_child.size() != nodes || tree.is_categorical.size() != nodes ||
      tree.category_mask.size() != nodes) {
    Refuse("tree node vectors do not hold num_leaves - 1 entries");
  }
  // A single-leaf tree has no links to walk.
  if (nodes == 0) return;
  // Walk from the root, refusing a node reached twice (a shared child or a
  // cycle) and a leaf number seen twice. Of the 2r links of the r nodes
  // reached, r - 1 lead to nodes, so r + 1 leaves are found: all leaves are
  // found exactly when every node is reached.
  bool node_seen[kMaxTreeLeaves] = {};
  // Leaf numbers are below leaves, which is at most 64. Because each node is pushed at most once,
  // the stack holds at most 63 entries.
  bool leaf_seen[kMaxTreeLeaves] = {};
  int32_t stack[kMaxTreeLeaves];
  int top = 0;
  stack[top++] = 0;
  node_seen[0] = true;
  int32_t leaves_found = 0;
  while (top > 0) {
    const size_t n = static_cast<size_t>(stack[--top]);
    // Checked only on reached nodes; an unreached node fails through the leaf count at the end.
    if (tree.split_feature[n] < 0) Refuse("tree node with negative split feature " + std::to_string(tree.split_feature[n]));
    for (int32_t child : {tree.left_child[n], tree.right_child[n]}) {
      if (child >= 0) {
        // A link past the node list, or one to a node already seen, means the links form a shared
        // child or a cycle, not a tree.
        if (static_cast<size_t>(child) >= nodes || node_seen[child]) Refuse("tree child links do not form a tree");
        node_seen[child] = true;
        stack[top++] = child;
      } else {
        // A leaf is stored as the bitwise complement of its number: -1 is leaf 0 and -3 is leaf 2.
        const int32_t leaf = ~child;
        if (leaf >= leaves || leaf_seen[leaf]) Refuse("tree leaf links do not number each leaf once");
        leaf_seen[leaf] = true;
        ++leaves_found;
      }
    }
  }
  // Fewer leaves than num_leaves means some nodes were never reached from the root.
  if (leaves_found != leaves) Refuse("tree child links do not form a tree");
}

void CheckBlockModelLimits(const Model& model, int64_t num_binners) {
  const int32_t k = model.num_outputs;
  // Checked before the blocks, since every block's num_outputs is compared with k.
  if (k < 1) Refuse("num_outputs=" + std::to_string(k) + " (must be at least 1)");
  for (size_t i = 0; i < model.init_score.size(); ++i) {
    if (!std::isfinite(model.init_score[i])) {
      Refuse("init_score[" + std::to_string(i) + "] is not finite (" + NonFinite(model.init_score[i]) + ")");
    }
  }
  for (size_t b = 0; b < model.blocks.size(); ++b) {
    // model.blocks[0] is read only inside the loop, so a model with no blocks never touches it.
    CheckBlock(model.blocks[b], b, model.blocks[0].num_tokens, k, num_binners);
  }
  if (model.context_rows < 0) Refuse("context_rows=" + std::to_string(model.context_rows));
  // Example: 100 context rows and 20 binners need exactly 2000 codes; the product is taken in 64
  // bits.
  if (model.context_rows > 0) {
    if (num_binners < 0) Refuse("context rows without binners");
    const int64_t need = static_cast<int64_t>(model.context_rows) * num_binners;
    if (static_cast<int64_t>(model.context_bins.size()) != need) {
      Refuse("context section holds " + std::to_string(model.context_bins.size()) + " codes, expected " +
             std::to_string(need));
    }
  }
}

}  // namespace orvane::model_io
