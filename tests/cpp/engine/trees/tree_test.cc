#include "orvane/engine/trees/tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvane {
namespace {

// One numeric node on feature 0 with the given threshold and missing flag.
Tree Stump(uint8_t threshold, uint8_t default_left) {
  Tree t;
  t.SplitLeaf(0, 0, threshold, false);
  t.default_left[0] = default_left;
  return t;
}

TEST(TreeTest, SingleLeafReadsNoCode) {
  const Tree t;
  EXPECT_EQ(t.num_leaves, 1);
  EXPECT_EQ(t.NumNodes(), 0);
  int reads = 0;
  EXPECT_EQ(t.FindLeaf([&](int32_t) { ++reads; return uint8_t{7}; }), 0);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(t.FindLeaf(static_cast<const uint8_t*>(nullptr)), 0);
}

TEST(TreeTest, NumericThresholdAndMissingDirection) {
  struct Case {
    uint8_t code;
    uint8_t default_left;
    int32_t leaf;
  };
  const Case cases[] = {
      {1, 0, 0}, {5, 0, 0}, {6, 0, 1}, {255, 1, 1},  // bins 1..5 left, above right
      {0, 1, 0},                                      // missing left only when flag is 1
      {0, 0, 1}, {0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << int{c.code} << " default_left "
                                    << int{c.default_left});
    const Tree t = Stump(5, c.default_left);
    EXPECT_EQ(t.FindLeaf(&c.code), c.leaf);
  }
}

TEST(TreeTest, CategoricalNode) {
  struct Case {
    uint64_t mask;
    uint8_t default_left;
    uint8_t code;
    int32_t leaf;
  };
  const uint64_t all = ~uint64_t{0};
  const Case cases[] = {
      {all, 0, 64, 1},  {all, 0, 255, 1},  // beyond the mask: always right
      {all, 0, 63, 0},  {uint64_t{1} << 3, 0, 3, 0},
      {~(uint64_t{1} << 3), 0, 3, 1},
      {all, 0, 0, 1},   // bin 0 follows default_left, never mask bit 0
      {0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << int{c.code});
    Tree t = Stump(200, c.default_left);
    t.is_categorical[0] = 1;
    t.category_mask[0] = c.mask;
    EXPECT_EQ(t.FindLeaf(&c.code), c.leaf);
  }
}

TEST(TreeTest, LeafNumberingOfSplits) {
  Tree t;
  EXPECT_EQ(t.SplitLeaf(0, 0, 5, true), 0);
  EXPECT_EQ(t.left_child, std::vector<int32_t>{-1});
  EXPECT_EQ(t.right_child, std::vector<int32_t>{-2});

  // Splitting the right child (leaf 1) makes node 1; leaf 1 stays on its left
  // and the new leaf 2 on its right.
  EXPECT_EQ(t.SplitLeaf(1, 1, 3, false), 1);
  EXPECT_EQ(t.num_leaves, 3);
  EXPECT_EQ(t.left_child, (std::vector<int32_t>{-1, -2}));
  EXPECT_EQ(t.right_child, (std::vector<int32_t>{1, -3}));
  EXPECT_EQ(t.split_feature, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(t.default_left, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(t.is_categorical, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(t.category_mask, (std::vector<uint64_t>{0, 0}));

  // Row-major and column-major codes walk the same way, through const and
  // non-const pointers alike.
  uint8_t col0[] = {4, 9, 9, 0};
  uint8_t col1[] = {0, 2, 7, 0};
  const uint8_t* columns[] = {col0, col1};
  uint8_t* mutable_columns[] = {col0, col1};
  const int32_t expected[] = {0, 1, 2, 0};
  for (int64_t r = 0; r < 4; ++r) {
    uint8_t row[] = {col0[r], col1[r]};
    const uint8_t* const_row = row;
    EXPECT_EQ(t.FindLeaf(const_row), expected[r]) << "row " << r;
    EXPECT_EQ(t.FindLeaf(row), expected[r]) << "row " << r;
    EXPECT_EQ(t.FindLeaf(columns, r), expected[r]) << "row " << r;
    EXPECT_EQ(t.FindLeaf(mutable_columns, r), expected[r]) << "row " << r;
  }
}

}  // namespace
}  // namespace orvane
