// Tree growth by one split; the walk is inline in the header.
#include "orvane/engine/trees/tree.h"

namespace orvane {

int32_t Tree::SplitLeaf(int32_t leaf, int32_t feature, uint8_t threshold,
                        bool missing_left) {
  const int32_t node = NumNodes();
  // The parent link of `leaf` is the one child link holding ~leaf; trees have
  // at most a few dozen nodes, so a scan is cheaper than keeping a parent map.
  if (node > 0) {
    for (size_t i = 0; i < static_cast<size_t>(node); ++i) {
      if (left_child[i] == ~leaf) { left_child[i] = node; break; }
      if (right_child[i] == ~leaf) { right_child[i] = node; break; }
    }
  }
  split_feature.push_back(feature);
  threshold_bin.push_back(threshold);
  default_left.push_back(missing_left ? 1 : 0);
  left_child.push_back(~leaf);
  right_child.push_back(~num_leaves);
  is_categorical.push_back(0);
  category_mask.push_back(0);
  ++num_leaves;
  return node;
}

}  // namespace orvane
