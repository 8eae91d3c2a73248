// LeafCSR: which training rows fall into each leaf of each tree of a block, in
// compressed sparse row form. Built once per block by a counting sort over the
// leaf ids (two linear passes per tree); the refit steps then visit a leaf's
// rows contiguously instead of scanning all N rows per leaf.
//
//   tree t = 0..T-1 token trees, T the gate tree
//   rows[t][offsets[t][l] .. offsets[t][l+1]-1]   rows of leaf l, ascending
//   rows[t][offsets[t][leaf_counts[t]] .. N-1]    rows in no leaf: 0, never read
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/engine/blocks/block_work.h"

namespace orvane {

struct LeafCSR {
  int32_t num_tokens = 0;
  std::vector<int32_t> leaf_counts;               // L_0 .. L_(T-1), then G
  std::vector<std::vector<int32_t>> offsets;      // per tree, leaf_counts[t] + 1 entries
  std::vector<std::vector<int32_t>> rows;         // per tree, N slots

  // A row whose leaf id lies outside [0, leaf count) belongs to no leaf.
  void Build(const BlockWork& work, int T, int G, const std::vector<int32_t>& leaves_per_token, int N);

  // Counts only, tree by tree, keeping the buffers of an earlier block
  // (offsets sized for T + 1 trees first): the refit reads how many rows a
  // leaf holds, never which, so the block trainer keeps the offsets and no row
  // lists (rows stay empty). A tree of L leaves from its leaf ids (the counts
  // Build gives), or from the leaf sizes of the learner's final partition
  // when it holds every row; then SetCounts.
  void CountTree(int t, int L, const int16_t* ids, int N);
  template <typename SizeOf>
  void SetTreeSizes(int t, int L, SizeOf&& size_of) {
    std::vector<int32_t>& off = offsets[static_cast<size_t>(t)];
    off.assign(static_cast<size_t>(L) + 1, 0);
    for (int32_t l = 0; l < L; ++l) {
      off[static_cast<size_t>(l) + 1] = off[static_cast<size_t>(l)] + static_cast<int32_t>(size_of(l));
    }
  }
  void SetCounts(int T, int G, const std::vector<int32_t>& leaves_per_token);

  int32_t LeafSize(int tree, int leaf) const {
    const std::vector<int32_t>& off = offsets[static_cast<size_t>(tree)];
    return off[static_cast<size_t>(leaf) + 1] - off[static_cast<size_t>(leaf)];
  }

  std::span<const int32_t> LeafRows(int tree, int leaf) const {
    const std::vector<int32_t>& off = offsets[tree];
    return {rows[tree].data() + off[leaf], static_cast<size_t>(off[leaf + 1] - off[leaf])};
  }
};

}  // namespace orvane
