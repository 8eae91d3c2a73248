// Tree: the structure of one decision tree over 8-bit bin codes (code 0 =
// missing, 1..255 ordered bins). It holds the internal nodes and the leaf
// count only; leaf values live with whoever owns the tree.
//
// Node i is the i-th split made. A child link >= 0 is a node index; a negative
// link is ~leaf (= -leaf - 1). Leaves are numbered by the growth rule: the
// tree starts as leaf 0; splitting leaf p keeps p on the left child and gives
// the right child the leaf count before the split.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

struct Tree {
  int32_t num_leaves = 1;
  std::vector<int32_t> split_feature;
  std::vector<uint8_t> threshold_bin;   // numeric: bins 1..threshold go left
  std::vector<uint8_t> default_left;    // 1 = bin 0 goes left, else right
  std::vector<int32_t> left_child;
  std::vector<int32_t> right_child;
  std::vector<uint8_t> is_categorical;  // 0 = numeric
  std::vector<uint64_t> category_mask;  // categorical: bit b set = bin b left

  int32_t NumNodes() const { return num_leaves - 1; }

  // Splits leaf `leaf` at a numeric threshold and returns the new node's
  // index; the right child becomes leaf num_leaves (before the split).
  int32_t SplitLeaf(int32_t leaf, int32_t feature, uint8_t threshold,
                    bool missing_left);

  // True when a row with bin code b at node `node` goes to the right child.
  bool GoesRight(int32_t node, uint8_t b) const {
    const size_t n = static_cast<size_t>(node);
    if (b == 0) return default_left[n] != 1;
    if (is_categorical[n] == 0) return threshold_bin[n] < b;
    return b > 63 || ((category_mask[n] >> b) & 1u) == 0;
  }

  // Walks the tree for one row. `code_of(feature)` returns the row's bin code
  // of that feature; only the features tested on the path are asked for, so
  // callers may read column-major codes or map a raw row lazily. The
  // constraint keeps a plain code pointer (const or not) on the row-major
  // overload below.
  template <typename CodeOf>
    requires std::invocable<CodeOf&, int32_t>
  int32_t FindLeaf(CodeOf&& code_of) const {
    if (num_leaves == 1) return 0;
    int32_t pos = 0;
    while (pos >= 0) {
      const size_t n = static_cast<size_t>(pos);
      const uint8_t b = static_cast<uint8_t>(code_of(split_feature[n]));
      pos = GoesRight(pos, b) ? right_child[n] : left_child[n];
    }
    return ~pos;
  }

  // Row-major form: row_codes[f] is the row's code of feature f.
  int32_t FindLeaf(const uint8_t* row_codes) const {
    return FindLeaf([row_codes](int32_t f) {
      return row_codes[static_cast<size_t>(f)];
    });
  }

  // Column-major form: columns[f][row] is the code of feature f for the row.
  int32_t FindLeaf(const uint8_t* const* columns, int64_t row) const {
    return FindLeaf([columns, row](int32_t f) {
      return columns[static_cast<size_t>(f)][row];
    });
  }
};

}  // namespace orvane
