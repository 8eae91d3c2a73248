/*
 * Converts a Tree into FlatTree's one-word-per-node layout, or returns a FlatTree with usable
 * false when the tree cannot fit it. Rejection happens when there is a categorical split, a
 * negative feature, more than 256 entries, an out-of-range child link, or a structure the root
 * walk visits more than n times. Internal nodes keep the Tree's numbering, and leaf l becomes
 * entry n + l with both links on itself. A walk from the root sets depth to the longest path. When
 * every entry's feature is below 128, packed also gets the 32-bit form.
 */
#include "orvane/engine/trees/flat_tree.h"

#include <algorithm>
#include <utility>

#include "orvane/core/bin_codes.h"

namespace orvane {

namespace {

uint64_t Pack(int32_t feature, uint8_t threshold, bool missing_right, uint8_t left, uint8_t right) {
  return static_cast<uint64_t>(static_cast<uint32_t>(feature)) | uint64_t{threshold} << 32 |
         uint64_t{missing_right ? 1u : 0u} << 40 | uint64_t{left} << 48 | uint64_t{right} << 56;
}

}  // namespace

FlatTree FlatTree::From(const Tree& tree) {
  FlatTree flat;
  const int32_t n = tree.NumNodes();
  // A tree with no internal node is one leaf. Depth stays 0, so a walk ends at entry 0, and 0 -
  // first_leaf 0 gives leaf 0.
  if (n <= 0) {
    flat.usable = true;  // one leaf: no step, leaf 0
    flat.entries.push_back(Pack(0, kMaxCode, false, 0, 0));
    return flat;
  }
  // Links are 8-bit, so entries must number at most 256. For example, 128 internal nodes and 129
  // leaves make 257 entries and are rejected.
  if (static_cast<int64_t>(n) + tree.num_leaves > 256) return flat;
  for (int32_t i = 0; i < n; ++i) {
    if (tree.is_categorical[static_cast<size_t>(i)] != 0 || tree.split_feature[static_cast<size_t>(i)] < 0) return flat;
  }
  flat.first_leaf = n;
  flat.entries.resize(static_cast<size_t>(n) + static_cast<size_t>(tree.num_leaves));
  // A negative child ~l is leaf l, which sits at entry n + l. For example, n 30 and child -1 map
  // to entry 30.
  const auto link = [n](int32_t child) { return static_cast<uint8_t>(child >= 0 ? child : n + ~child); };
  for (int32_t i = 0; i < n; ++i) {
    const size_t s = static_cast<size_t>(i);
    for (int32_t child : {tree.left_child[s], tree.right_child[s]}) {
      if (child >= n || ~child >= tree.num_leaves) return flat;
    }
    // Missing goes right unless default_left is exactly 1.
    flat.entries[s] = Pack(tree.split_feature[s], tree.threshold_bin[s], tree.default_left[s] != 1,
                           link(tree.left_child[s]), link(tree.right_child[s]));
  }
  for (int32_t l = 0; l < tree.num_leaves; ++l) {
    const auto self = static_cast<uint8_t>(n + l);
    // A threshold of kMaxCode with missing-right clear makes Step keep the entry for any code up
    // to kMaxCode, so early leaves stay put.
    flat.entries[static_cast<size_t>(n + l)] = Pack(0, kMaxCode, false, self, self);
  }
  // Longest root-to-leaf path, by a walk from the root: a tree read from a
  // file need not number a parent before its children.
  std::vector<std::pair<int32_t, int32_t>> stack = {{0, 0}};
  int32_t visited = 0;
  while (!stack.empty()) {
    const auto [node, d] = stack.back();
    stack.pop_back();
    // More than n visits means some node is reached twice. The fresh FlatTree returned has usable
    // false.
    if (++visited > n) return FlatTree();  // not a tree
    for (int32_t child : {tree.left_child[static_cast<size_t>(node)], tree.right_child[static_cast<size_t>(node)]}) {
      if (child >= 0) {
        stack.push_back({child, d + 1});
      } else {
        flat.depth = std::max(flat.depth, d + 1);
      }
    }
  }
  flat.usable = true;
  bool narrow = true;
  // The low 32 bits are the feature. Leaf entries use feature 0, so only split features decide.
  for (const uint64_t e : flat.entries) narrow = narrow && static_cast<uint32_t>(e) < 128;
  if (narrow) {
    flat.packed.reserve(flat.entries.size());
    for (const uint64_t e : flat.entries) {
      flat.packed.push_back(static_cast<uint32_t>(e) | static_cast<uint32_t>((e >> 40) & 1u) << 7 |
                            static_cast<uint32_t>((e >> 32) & 0xFFu) << 8 | static_cast<uint32_t>((e >> 48) & 0xFFu) << 16 |
                            static_cast<uint32_t>((e >> 56) & 0xFFu) << 24);
    }
  }
  return flat;
}

}  // namespace orvane
