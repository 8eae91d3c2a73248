// LeafCSR: which training rows fall into each leaf of each tree of a block, in
// compressed sparse row form. Built once per block by a counting sort over the
// leaf ids (two linear passes per tree); the refit steps then visit a leaf's
// rows contiguously instead of scanning all N rows per leaf.
//
//   tree t = 0..T-1 token trees, T the gate tree
//   rows[t][offsets[t][l] .. offsets[t][l+1]-1]   rows of leaf l, ascending
//   rows[t][offsets[t][leaf_counts[t]] .. N-1]    rows in no leaf: 0, never read
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/engine/block_work.h"

namespace orvane {

struct LeafCSR {
  int32_t num_tokens = 0;
  std::vector<int32_t> leaf_counts;               // L_0 .. L_(T-1), then G
  std::vector<std::vector<int32_t>> offsets;      // per tree, leaf_counts[t] + 1 entries
  std::vector<std::vector<int32_t>> rows;         // per tree, N slots

  // A row whose leaf id lies outside [0, leaf count) belongs to no leaf.
  void Build(const BlockWork& work, int T, int G, const std::vector<int32_t>& leaves_per_token, int N);

  // Tree by tree, keeping the buffers of an earlier block (offsets and rows
  // sized for T + 1 trees first): each tree of L leaves from its leaf ids, as
  // Build does, or from leaf row lists that together hold every row
  // (rows_of(l): leaf l's rows, ascending, as the tree learner's final
  // partition holds them); then SetCounts.
  void BuildTree(int t, int L, const int16_t* ids, int N);
  void SetSingleLeaf(int t, int N);
  template <typename RowsOf>
  void SetTree(int t, int L, int N, RowsOf&& rows_of) {
    std::vector<int32_t>& off = offsets[static_cast<size_t>(t)];
    std::vector<int32_t>& slots = rows[static_cast<size_t>(t)];
    off.assign(static_cast<size_t>(L) + 1, 0);
    slots.resize(static_cast<size_t>(N));
    for (int32_t l = 0; l < L; ++l) {
      const std::span<const int32_t> leaf = rows_of(l);
      std::copy(leaf.begin(), leaf.end(), slots.begin() + off[static_cast<size_t>(l)]);
      off[static_cast<size_t>(l) + 1] = off[static_cast<size_t>(l)] + static_cast<int32_t>(leaf.size());
    }
  }
  void SetCounts(int T, int G, const std::vector<int32_t>& leaves_per_token);

  std::span<const int32_t> LeafRows(int tree, int leaf) const {
    const std::vector<int32_t>& off = offsets[tree];
    return {rows[tree].data() + off[leaf], static_cast<size_t>(off[leaf + 1] - off[leaf])};
  }
};

}  // namespace orvane
