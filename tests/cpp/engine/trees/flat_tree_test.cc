// FlatTree finds Tree::FindLeaf's leaf for every row, also for trees whose
// nodes are not numbered parent first, and refuses what it cannot walk.
#include "orvane/engine/trees/flat_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "orvane/core/rng.h"

namespace orvane {
namespace {

// Five code columns per table; RandomCodes and ExpectSameLeaves both keep feature f of row r at
// index f * kRows + r.
constexpr int kFeatures = 5;
// 203 rows are 50 groups of four plus 3 left over.
constexpr int kRows = 203;  // four-row groups and a remainder

// About one code in five is forced to 0, so bin 0 turns up far more often than any other value.
std::vector<uint8_t> RandomCodes(Rng& rng) {
  std::vector<uint8_t> codes(static_cast<size_t>(kFeatures) * kRows);
  for (uint8_t& c : codes) c = rng.Next() % 5 == 0 ? 0 : static_cast<uint8_t>(rng.Next() % 256);
  return codes;
}

// The stride given to FindLeaves is kRows, which matches RandomCodes' column layout; each row is
// then checked against Tree::FindLeaf, and the first mismatch stops the check.
void ExpectSameLeaves(const Tree& tree, const std::vector<uint8_t>& codes) {
  const FlatTree flat = FlatTree::From(tree);
  ASSERT_TRUE(flat.usable);
  std::vector<int16_t> leaves(kRows);
  flat.FindLeaves(codes.data(), kRows, kRows, leaves.data());
  for (int r = 0; r < kRows; ++r) {
    const int32_t expected = tree.FindLeaf([&](int32_t f) { return codes[static_cast<size_t>(f) * kRows + r]; });
    ASSERT_EQ(leaves[static_cast<size_t>(r)], expected) << "row " << r;
  }
}

TEST(FlatTreeTest, FindsTheLeafOfTreeFindLeaf) {
  Rng rng(13);
  for (int trial = 0; trial < 50; ++trial) {
    Tree tree;
    // A tree of 1 to 64 leaves; with 1 leaf, no split is made and every row must land in leaf 0.
    const int leaves = 1 + static_cast<int>(rng.Next() % 64);
    while (tree.num_leaves < leaves) {
      // The leaf to split is drawn from the existing leaves 0 to num_leaves - 1, so each split's
      // shape is random.
      const auto leaf = static_cast<int32_t>(rng.Next() % static_cast<uint64_t>(tree.num_leaves));
      const auto threshold = static_cast<uint8_t>(rng.Next() % 256);
      tree.SplitLeaf(leaf, static_cast<int32_t>(rng.Next() % kFeatures), threshold, rng.Next() % 2 == 0);
    }
    SCOPED_TRACE(leaves);
    ExpectSameLeaves(tree, RandomCodes(rng));
  }
}

// The vector walk (trees whose features are below 128, strides that are
// multiples of four) finds the plain walk's leaves, for every count of rows
// the lanes may leave over; other trees and strides take the plain walk.
TEST(FlatTreeTest, WideWalkFindsThePlainWalksLeaves) {
  struct Layout {
    int64_t stride;
    int32_t rows;
  };
  Rng rng(29);
  // With 40 features, every split feature is below 128; with 130, some splits may use features 128
  // and above, and the check at the end ties that to an empty packed table.
  for (const int features : {40, 130}) {
    for (int trial = 0; trial < 20; ++trial) {
      Tree tree;
      const int leaves = 1 + static_cast<int>(rng.Next() % 64);
      while (tree.num_leaves < leaves) {
        const auto leaf = static_cast<int32_t>(rng.Next() % static_cast<uint64_t>(tree.num_leaves));
        tree.SplitLeaf(leaf, static_cast<int32_t>(rng.Next() % static_cast<uint64_t>(features)),
                       static_cast<uint8_t>(rng.Next() % 256), rng.Next() % 2 == 0);
      }
      const FlatTree flat = FlatTree::From(tree);
      ASSERT_TRUE(flat.usable);
      // The strides 128 and 256 are multiples of four and 203 is not; 77 rows are 19 groups of
      // four plus 1, and 1 row has no full group at all.
      for (const Layout layout : {Layout{128, 128}, Layout{128, 77}, Layout{256, 203}, Layout{256, 1}, Layout{203, 150}}) {
        SCOPED_TRACE(testing::Message() << "features " << features << " leaves " << leaves << " stride "
                                        << layout.stride << " rows " << layout.rows);
        // Exactly the codes the walk may read: nothing after the last column.
        std::vector<uint8_t> codes(static_cast<size_t>(features) * static_cast<size_t>(layout.stride));
        for (uint8_t& c : codes) c = rng.Next() % 5 == 0 ? 0 : static_cast<uint8_t>(rng.Next() % 256);
        // The two outputs start at different sentinels, so a slot left unwritten by either walk
        // makes them differ.
        std::vector<int16_t> wide(static_cast<size_t>(layout.rows), -1), plain(wide.size(), -2);
        flat.FindLeaves(codes.data(), layout.stride, layout.rows, wide.data());
        flat.FindLeavesScalar(codes.data(), layout.stride, layout.rows, plain.data());
        EXPECT_EQ(wide, plain);
        for (int32_t r = 0; r < layout.rows; ++r) {
          const int32_t leaf = tree.FindLeaf([&](int32_t f) { return codes[static_cast<size_t>(f * layout.stride + r)]; });
          ASSERT_EQ(wide[static_cast<size_t>(r)], leaf) << "row " << r;
        }
      }
      // A one-leaf tree has no splits to test; otherwise packed must be empty exactly when some
      // split feature is 128 or above.
      if (leaves > 1) {
        EXPECT_EQ(flat.packed.empty(), std::any_of(tree.split_feature.begin(), tree.split_feature.end(),
                                                   [](int32_t f) { return f >= 128; }));
      }
    }
  }
}

TEST(FlatTreeTest, NodesNeedNotComeBeforeTheirChildren) {
  // Root 0 -> (node 2, leaf 0); node 2 -> (node 1, leaf 1); node 1 -> leaves 2, 3.
  Tree tree;
  tree.num_leaves = 4;
  tree.split_feature = {0, 1, 2};
  tree.threshold_bin = {100, 50, 200};
  tree.default_left = {1, 0, 1};
  // ~k marks leaf k and a non-negative value marks a node, so node 0's left child is node 2 and
  // node 2's right child is leaf 1.
  tree.left_child = {2, ~2, 1};
  tree.right_child = {~0, ~3, ~1};
  tree.is_categorical = {0, 0, 0};
  tree.category_mask = {0, 0, 0};
  Rng rng(2);
  ExpectSameLeaves(tree, RandomCodes(rng));
  // The deepest path, root, node 2, node 1, then a leaf, passes three splits.
  EXPECT_EQ(FlatTree::From(tree).depth, 3);
}

TEST(FlatTreeTest, CategoricalSplitsAndBrokenLinksAreLeftToTheTree) {
  Tree tree;
  // Splitting leaf 0 and then leaf 1 gives two nodes, so index 1 exists in every per-node array
  // below.
  tree.SplitLeaf(0, 1, 10, true);
  tree.SplitLeaf(1, 2, 10, true);
  EXPECT_TRUE(FlatTree::From(tree).usable);
  Tree categorical = tree;
  categorical.is_categorical[1] = 1;
  EXPECT_FALSE(FlatTree::From(categorical).usable);
  Tree cycle = tree;
  // Node 1 pointing back to the root makes the walk loop.
  cycle.left_child[1] = 0;
  EXPECT_FALSE(FlatTree::From(cycle).usable);
  Tree outside = tree;
  // Leaf 7 lies outside a tree of 3 leaves.
  outside.right_child[0] = ~7;
  EXPECT_FALSE(FlatTree::From(outside).usable);
}

}  // namespace
}  // namespace orvane
