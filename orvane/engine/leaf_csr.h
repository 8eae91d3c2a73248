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

#include "orvane/engine/block_work.h"

namespace orvane {

struct LeafCSR {
  int32_t num_tokens = 0;
  std::vector<int32_t> leaf_counts;               // L_0 .. L_(T-1), then G
  std::vector<std::vector<int32_t>> offsets;      // per tree, leaf_counts[t] + 1 entries
  std::vector<std::vector<int32_t>> rows;         // per tree, N slots

  // A row whose leaf id lies outside [0, leaf count) belongs to no leaf.
  void Build(const BlockWork& work, int T, int G, const std::vector<int32_t>& leaves_per_token, int N);

  std::span<const int32_t> LeafRows(int tree, int leaf) const {
    const std::vector<int32_t>& off = offsets[tree];
    return {rows[tree].data() + off[leaf], static_cast<size_t>(off[leaf + 1] - off[leaf])};
  }
};

}  // namespace orvane
