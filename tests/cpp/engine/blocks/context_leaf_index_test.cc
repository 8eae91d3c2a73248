// ContextLeafIndex on hand-set leaves: the groups of every global leaf, rows
// ascending by context index (not by row number), leaves outside their tree
// in no group, an empty context, and the match counts a row gathers.
#include "orvane/engine/blocks/context_leaf_index.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane {
namespace {

struct Case {
  const char* name;
  std::vector<int32_t> leaf_counts;
  std::vector<int16_t> leaf_ids;  // tree-major, `stride` per tree
  size_t stride;
  std::vector<int32_t> rows;  // empty: context row c is slot c
  int64_t num_context;
  std::vector<int32_t> tree_offsets;
  std::vector<int32_t> leaf_offsets;
  std::vector<int32_t> leaf_rows;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Five context rows, three trees of 2, 3 and 1 leaves; row 3 has no
      // leaf in tree 0 (-1) and row 4 a leaf past tree 1's last (3).
      {"slots are context rows, leaves out of range",
       {2, 3, 1},
       {1, 0, 1, -1, 1, /**/ 2, 2, 0, 1, 3, /**/ 0, 0, 0, 0, 0},
       5,
       {},
       5,
       {0, 2, 5, 6},
       {0, 1, 4, 5, 6, 8, 13},
       {1, 0, 2, 4, 2, 3, 0, 1, 0, 1, 2, 3, 4}},
      // Six training rows, context rows 4, 1, 3 in that order: groups list
      // context indices in their order whatever the row numbers.
      {"context rows picked out of the training rows",
       {2, 2},
       {0, 1, 0, 1, 1, 0, /**/ 1, 0, 1, 1, 0, 1},
       6,
       {4, 1, 3},
       3,
       {0, 2, 4},
       {0, 0, 3, 5, 6},
       {0, 1, 2, 0, 1, 2}},
      {"empty context", {2, 3}, {}, 0, {}, 0, {0, 2, 5}, {0, 0, 0, 0, 0, 0}, {}},
  };
  return cases;
}

TEST(ContextLeafIndexTest, GroupsContextRowsByGlobalLeafInContextOrder) {
  ContextLeafIndex reused;  // built for every case in turn: no stale buffers
  for (const Case& k : Cases()) {
    SCOPED_TRACE(k.name);
    ContextLeafIndex fresh;
    for (ContextLeafIndex* index : {&fresh, &reused}) {
      index->Build(k.leaf_counts, k.leaf_ids.empty() ? nullptr : k.leaf_ids.data(), k.stride,
                   k.rows.empty() ? nullptr : k.rows.data(), k.num_context);
      EXPECT_EQ(index->tree_offsets, k.tree_offsets);
      EXPECT_EQ(index->leaf_offsets, k.leaf_offsets);
      EXPECT_EQ(index->leaf_rows, k.leaf_rows);
    }
  }
}

TEST(ContextLeafIndexTest, CountMatchesCountsSharedLeavesPerContextRow) {
  const Case& k = Cases()[0];
  ContextLeafIndex index;
  index.Build(k.leaf_counts, k.leaf_ids.data(), k.stride, nullptr, k.num_context);
  std::vector<uint8_t> counters(5, 0);
  std::vector<int32_t> touched;

  // A row in leaf 1 of tree 0, leaf 2 of tree 1 and the one leaf of tree 2.
  index.CountMatches(0, 1, counters.data(), touched);
  index.CountMatches(1, 2, counters.data(), touched);
  index.CountMatches(2, 0, counters.data(), touched);
  EXPECT_EQ(counters, (std::vector<uint8_t>{3, 2, 2, 1, 2}));
  EXPECT_EQ(touched, (std::vector<int32_t>{0, 2, 4, 1, 3}));  // in order of first match

  // Leaves outside their tree match nothing, also those whose global id would
  // land in the next tree.
  for (const auto& [tree, leaf] : {std::pair{0, -1}, std::pair{0, 2}, std::pair{1, 3}, std::pair{2, 1}}) {
    SCOPED_TRACE(testing::Message() << "tree " << tree << " leaf " << leaf);
    std::vector<uint8_t> none(5, 0);
    std::vector<int32_t> untouched;
    index.CountMatches(tree, leaf, none.data(), untouched);
    EXPECT_EQ(none, std::vector<uint8_t>(5, 0));
    EXPECT_TRUE(untouched.empty());
  }
}

}  // namespace
}  // namespace orvane
