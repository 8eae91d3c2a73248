// ContextLeafIndex: the tier-3 context rows of a block grouped by the leaf
// they reach in each of its trees, so that a row's kernel mean visits only the
// context rows sharing at least one leaf with it instead of all of them.
// Training rebuilds it every block from the trainer's leaf ids; evaluation
// builds it once per block from the model's context rows.
//
// The leaves of all trees are numbered one after another (global leaf ids):
//
//   tree_offsets[t] .. tree_offsets[t+1]-1                 global ids of tree t's leaves
//   leaf_rows[leaf_offsets[id] .. leaf_offsets[id+1]-1]    context rows in leaf id, ascending
//
// Built by a counting sort, two passes per tree over the context rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

struct ContextLeafIndex {
  std::vector<int32_t> tree_offsets;  // trees + 1 running sums of the leaf counts
  std::vector<int32_t> leaf_offsets;  // global leaf -> start in leaf_rows, total last
  std::vector<int32_t> leaf_rows;     // context indices grouped by global leaf
  std::vector<int32_t> cursor;        // Build's placement scratch, kept for its buffer

  // leaf_ids is tree-major with `stride` entries per tree: context row c's
  // leaf in tree t is leaf_ids[t x stride + rows[c]], or leaf_ids[t x stride + c]
  // when rows is null. A leaf outside [0, leaf_counts[t]) puts the row in no
  // group of that tree.
  void Build(const std::vector<int32_t>& leaf_counts, const int16_t* leaf_ids, size_t stride, const int32_t* rows,
             int64_t num_context);

  // Adds 1 to counters[c] for every context row c in leaf `leaf` of tree
  // `tree` (nothing when the leaf lies outside the tree), appending c to
  // touched when its counter leaves 0. Called once per tree, it leaves in
  // counters the number of trees in which each touched context row shares the
  // row's leaf; the caller resets the touched counters.
  void CountMatches(int32_t tree, int32_t leaf, uint8_t* counters, std::vector<int32_t>& touched) const {
    const int32_t first = tree_offsets[static_cast<size_t>(tree)];
    if (leaf < 0 || leaf >= tree_offsets[static_cast<size_t>(tree) + 1] - first) return;
    const size_t id = static_cast<size_t>(first + leaf);
    const int32_t end = leaf_offsets[id + 1];
    for (int32_t p = leaf_offsets[id]; p < end; ++p) {
      const int32_t c = leaf_rows[static_cast<size_t>(p)];
      if (counters[static_cast<size_t>(c)]++ == 0) touched.push_back(c);
    }
  }
};

}  // namespace orvane
