// FlatTree: a numeric Tree in the compact layout that evaluation walks many
// rows through. It finds the same leaf as Tree::FindLeaf for every row.
//
// Layout: entries 0..n-1 are the internal nodes (in the Tree's order), entries
// n..n+L-1 the leaves, each a node whose two children are itself. One entry
// is one 64-bit word:
//
//   bits  0-31 feature | 32-39 threshold | 40 missing goes right |
//         48-55 left child entry | 56-63 right child entry
//
// A step goes right when code > threshold, or when the code is 0 (missing)
// and bit 40 is set; a leaf entry has threshold 255 and bit 40 clear. Every
// walk takes exactly `depth` steps (the longest root-to-leaf path), a row that
// reaches its leaf early staying there: with no data-dependent branch and
// eight rows walked side by side, the walks overlap in the pipeline (about
// 14 ns per 31-leaf tree and row). A tree whose features are all below 128
// also packs each entry into 32 bits, and FindLeaves then walks its rows in
// vector lanes, several vectors in flight so that the gathers' latency
// overlaps (flat_tree_walk.cc; about 9 ns per tree and row with AVX-512 in
// prediction's batches, bench/booster_predict_bench.cc).
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/isa.h"
#include "orvane/engine/trees/tree.h"

namespace orvane {

struct FlatTree {
  // False when the tree has a categorical split or too many leaves for 8-bit
  // links: walk it with Tree::FindLeaf instead.
  bool usable = false;
  int32_t depth = 0;
  int32_t first_leaf = 0;
  std::vector<uint64_t> entries;
  // Per entry: feature (bits 0-6) | missing goes right (bit 7) | threshold
  // << 8 | left child << 16 | right child << 24. Empty when a split feature
  // is 128 or more.
  std::vector<uint32_t> packed;

  static FlatTree From(const Tree& tree);

  static uint32_t Step(uint64_t e, uint8_t code) {
    const uint32_t threshold = static_cast<uint32_t>(e >> 32) & 0xFFu;
    const uint32_t missing_right = static_cast<uint32_t>(e >> 40) & 1u;
    const uint32_t right = static_cast<uint32_t>(code > threshold) | (static_cast<uint32_t>(code == 0) & missing_right);
    return static_cast<uint32_t>(e >> (48 + 8 * right)) & 0xFFu;
  }

  // Leaf of rows 0..n-1 into out; codes[f * stride + r] is row r's code of
  // feature f (n <= stride). One call of the kernel FindFlatTreeLeaves.
  void FindLeaves(const uint8_t* codes, int64_t stride, int32_t n, int16_t* out) const;

  // The plain walk, eight rows side by side.
  void FindLeavesScalar(const uint8_t* codes, int64_t stride, int32_t n, int16_t* out) const {
    const uint64_t* e = entries.data();
    const auto code = [codes, stride](uint64_t entry, int32_t r) {
      return codes[static_cast<int64_t>(static_cast<uint32_t>(entry)) * stride + r];
    };
    int32_t r = 0;
    for (; r + 8 <= n; r += 8) {
      uint32_t p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int32_t d = 0; d < depth; ++d) {
        for (int j = 0; j < 8; ++j) {
          const uint64_t ej = e[p[j]];
          p[j] = Step(ej, code(ej, r + j));
        }
      }
      for (int j = 0; j < 8; ++j) out[r + j] = static_cast<int16_t>(static_cast<int32_t>(p[j]) - first_leaf);
    }
    for (; r < n; ++r) {
      uint32_t p = 0;
      for (int32_t d = 0; d < depth; ++d) p = Step(e[p], code(e[p], r));
      out[r] = static_cast<int16_t>(static_cast<int32_t>(p) - first_leaf);
    }
  }
};

// A kernel of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {
// FlatTree::FindLeaves: the walk in vector lanes (flat_tree_walk.cc) where
// the tree has packed entries, the stride is a multiple of four and the
// level has vector gathers, else the plain walk (FindLeavesScalar).
void FindFlatTreeLeaves(const FlatTree& tree, const uint8_t* codes, int64_t stride, int32_t n, int16_t* out);
}  // inline namespace ORVANE_ISA

inline void FlatTree::FindLeaves(const uint8_t* codes, int64_t stride, int32_t n, int16_t* out) const {
  FindFlatTreeLeaves(*this, codes, stride, n, out);
}

}  // namespace orvane
