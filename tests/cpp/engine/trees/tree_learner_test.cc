#include "orvane/engine/trees/tree_learner.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/rng.h"

namespace orvane {
namespace {

using Columns = std::vector<std::vector<uint8_t>>;
using Split = TreeLearner::SplitCandidate;

// A learner over a small visible table; config and columns outlive it.
struct Table {
  Config cfg;
  Columns cols;
  explicit Table(Columns c, int min_data = 1) : cols(std::move(c)) { cfg.min_data_in_leaf = min_data; }
  int N() const { return cols.empty() ? 0 : static_cast<int>(cols[0].size()); }
  TreeLearner Learner() const { return TreeLearner(cfg, cols, N(), static_cast<int>(cols.size())); }
  Tree Grow(const std::vector<double>& g, const std::vector<int32_t>& features, int leaves,
            const std::vector<bool>& bag = {}) const {
    TreeLearner l = Learner();
    return l.Grow(g, std::vector<double>(g.size(), 1.0), features, leaves, bag);
  }
};

const Columns kOneCell = {std::vector<uint8_t>{0}};

void ExpectSameTree(const Tree& a, const Tree& b) {
  EXPECT_EQ(a.num_leaves, b.num_leaves);
  EXPECT_EQ(a.split_feature, b.split_feature);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
  EXPECT_EQ(a.default_left, b.default_left);
  EXPECT_EQ(a.left_child, b.left_child);
  EXPECT_EQ(a.right_child, b.right_child);
  EXPECT_EQ(a.is_categorical, b.is_categorical);
  EXPECT_EQ(a.category_mask, b.category_mask);
}

std::vector<int32_t> LeavesOf(const Tree& t, const Columns& cols) {
  std::vector<const uint8_t*> ptrs;
  for (const auto& c : cols) ptrs.push_back(c.data());
  std::vector<int32_t> out;
  for (int64_t r = 0; r < static_cast<int64_t>(cols[0].size()); ++r) out.push_back(t.FindLeaf(ptrs.data(), r));
  return out;
}

TEST(TreeLearnerTest, NumBinsScan) {
  const Table t({{0, 1, 0}, {0, 0, 0}, {5, 2, 0}, {255, 3, 1}});
  EXPECT_EQ(t.Learner().num_bins, (std::vector<int32_t>{2, 2, 6, 256}));
}

TEST(TreeLearnerTest, SingleLeafCases) {
  const std::vector<double> g = {-3, -3, -1, 4, 5, 6};
  const Columns cols = {{1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 0, 1}};
  struct Case {
    const char* name;
    int num_leaves;
    int min_data;
    std::vector<int32_t> features;
    std::vector<bool> bag;
    std::vector<double> grad;
  };
  const Case cases[] = {
      {"one leaf asked", 1, 1, {0}, {}, g},
      {"rows below 2 x min_data", 8, 4, {0}, {}, g},
      {"bag selecting no row", 8, 1, {0}, std::vector<bool>(6, false), g},
      {"no feature", 8, 1, {}, {}, g},
      {"codes 0 and 1 only: 2 bins", 8, 1, {1}, {}, g},
      {"every gain 0", 8, 1, {0, 1}, {}, std::vector<double>(6, 0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Table t(cols, c.min_data);
    const Tree tree = t.Grow(c.grad, c.features, c.num_leaves, c.bag);
    EXPECT_EQ(tree.num_leaves, 1);
    EXPECT_TRUE(tree.split_feature.empty());
  }
  // The same inputs with an empty bag do split.
  EXPECT_GT(Table(cols).Grow(g, {0}, 8).num_leaves, 1);
}

TEST(TreeLearnerTest, SweepFeatureThresholdAndMissingSide) {
  struct Case {
    const char* name;
    std::vector<HistEntry> cells;  // cell 0 = missing
    int min_data;
    double min_hess;
    int32_t feature;  // expected; -1 = no split
    int32_t threshold;
    int32_t default_left;
    double gain;
  };
  const Case cases[] = {
      // HL = HR = 1: the tie sends missing left. Sides (-3, 2) and (3, 1).
      {"tie goes left", {{-2, 1, 1}, {-1, 1, 1}, {3, 1, 1}}, 1, 1e-3, 7, 1, 1, 0.5 * (3.0 + 4.5)},
      // HL = 2 > HR = 1: missing joins the right side: (-1, 2) and (1, 2).
      {"smaller hessian side", {{-2, 1, 1}, {-1, 2, 1}, {3, 1, 1}}, 1, 1e-3, 7, 1, 0, 0.5 * (2.0 / 3.0)},
      // Thresholds 1 and 2 give the same sides: the smaller one wins.
      {"equal gains", {{0, 0, 0}, {-1, 1, 1}, {0, 0, 0}, {1, 1, 1}}, 1, 1e-3, 7, 1, 1, 0.5},
      {"two bins", {{-2, 1, 1}, {-1, 1, 1}}, 1, 1e-3, -1, 0, 0, -1e18},
      {"left hessian below min", {{-2, 1, 1}, {-1, 1, 1}, {3, 1, 1}}, 1, 1.5, -1, 0, 0, -1e18},
      {"right count below min", {{-2, 1, 1}, {-1, 1, 1}, {3, 1, 1}}, 2, 1e-3, -1, 0, 0, -1e18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t(kOneCell);
    t.cfg.min_data_in_leaf = c.min_data;
    const TreeLearner l = t.Learner();
    double G = 0, H = 0;
    int64_t count = 0;
    for (const HistEntry& e : c.cells) G += e.sum_grad, H += e.sum_hess, count += e.count;
    const Split s = l.SweepFeature(3, 7, c.cells.data(), static_cast<int>(c.cells.size()), G, H,
                                   count, l.LeafScore(G, H), c.min_hess);
    EXPECT_EQ(s.leaf, 3);
    EXPECT_EQ(s.feature, c.feature);
    EXPECT_EQ(s.gain, c.gain);
    if (c.feature >= 0) {
      EXPECT_EQ(s.threshold_bin, c.threshold);
      EXPECT_EQ(s.default_left, c.default_left);
    }
  }
}

TEST(TreeLearnerTest, MissingBinIsAddedThenSubtracted) {
  // Threshold 1 sends missing left (HL 3 <= HR 4); restoring the running sum
  // as (0.1 + 7) - 7 leaves 0.09999999999999964, which threshold 2 (the best,
  // missing right) carries. Exact sums would give ...982 in the last digits.
  const std::vector<HistEntry> cells = {{7.0, 3.0, 1}, {0.1, 3.0, 1}, {2.0, 1.0, 1}, {4.0, 3.0, 1}};
  const Table t(kOneCell);
  const TreeLearner l = t.Learner();
  const double G = 13.1, H = 10.0;
  const Split s = l.SweepFeature(0, 0, cells.data(), 4, G, H, 4, l.LeafScore(G, H), 1e-3);
  EXPECT_EQ(s.threshold_bin, 2);
  EXPECT_EQ(s.default_left, 0);
  EXPECT_EQ(s.gain, 1.2834025974025964);
}

TEST(TreeLearnerTest, LeafScoreSoftThreshold) {
  struct Case {
    double l1, lv, G, H, score;
  };
  const Case cases[] = {
      {0, 1, 3, 1, 4.5},   {5, 1, 3, 1, 0},     {5, 1, -4.5, 1, 0}, {5, 1, 7, 1, 2},
      {5, 1, -7, 1, 2},    {-1, 1, 3, 1, 4.5},  {0, 1, 3, -1, 0},   {0, 0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    Table t(kOneCell);
    t.cfg.lambda_l1 = c.l1;
    t.cfg.lambda_v = c.lv;
    EXPECT_EQ(t.Learner().LeafScore(c.G, c.H), c.score) << "l1 " << c.l1 << " G " << c.G << " H " << c.H;
  }
}

TEST(TreeLearnerTest, GainOfExactlyZeroIsNotSplit) {
  // One threshold, sides (-1, 1) and (1, 1) under a parent of score 0: the
  // raw gain is 0.5 x (0.5 + 0.5) = 0.5 exactly.
  Table t({{1, 2}});
  t.cfg.min_gain_to_split = 0.5;
  EXPECT_EQ(t.Grow({-1, 1}, {0}, 4).num_leaves, 1);
  t.cfg.min_gain_to_split = 0.4999;
  const Tree tree = t.Grow({-1, 1}, {0}, 4);
  EXPECT_EQ(tree.num_leaves, 2);
  EXPECT_EQ(tree.default_left, std::vector<uint8_t>{1});  // HL = HR with no missing row
}

TEST(TreeLearnerTest, ThresholdsReachBin254Of256) {
  // Codes 1..255, the last row pulls the other way: the split isolates it at
  // the largest threshold a 256-bin feature allows.
  std::vector<uint8_t> col;
  std::vector<double> g;
  for (int r = 0; r < 255; ++r) {
    col.push_back(static_cast<uint8_t>(r + 1));
    g.push_back(r == 254 ? 100.0 : -0.1);
  }
  const Tree tree = Table({col}).Grow(g, {0}, 2);
  ASSERT_EQ(tree.num_leaves, 2);
  EXPECT_EQ(tree.threshold_bin[0], 254);
}

TEST(TreeLearnerTest, MaxDepth) {
  std::vector<uint8_t> col;
  std::vector<double> g;
  for (int r = 0; r < 64; ++r) {
    col.push_back(static_cast<uint8_t>(r + 1));
    g.push_back(r - 31.5);  // with lambda_v 0 every split of a ramp gains
  }
  struct Case {
    int max_depth;
    int leaves;
  };
  for (const Case c : {Case{1, 2}, Case{2, 4}, Case{-1, 16}}) {
    Table t({col});
    t.cfg.lambda_v = 0.0;
    t.cfg.max_depth = c.max_depth;
    EXPECT_EQ(t.Grow(g, {0}, 16).num_leaves, c.leaves) << "max_depth " << c.max_depth;
  }
}

TEST(TreeLearnerTest, BagSelectsRows) {
  Rng rng(7);
  Columns cols(3), sub(3);
  std::vector<double> g, gsub;
  std::vector<bool> bag;
  for (int r = 0; r < 300; ++r) {
    const bool in = rng.Uniform() < 0.6;
    bag.push_back(in);
    const double gr = rng.Uniform() - 0.5 + (r % 3 == 0 ? 0.7 : 0.0);
    g.push_back(gr);
    if (in) gsub.push_back(gr);
    for (size_t f = 0; f < 3; ++f) {
      const auto c = static_cast<uint8_t>(rng.Next() % (f == 0 ? 9 : 60));
      cols[f].push_back(c);
      if (in) sub[f].push_back(c);
    }
  }
  // A bag grows the tree of the selected rows alone (features whose bins the
  // subset still reaches keep their bin counts: checked by the sizes below).
  const Table full(cols, 5), part(sub, 5);
  ASSERT_EQ(full.Learner().num_bins, part.Learner().num_bins);
  ExpectSameTree(full.Grow(g, {0, 1, 2}, 12, bag), part.Grow(gsub, {0, 1, 2}, 12));
  ExpectSameTree(full.Grow(g, {0, 1, 2}, 12), full.Grow(g, {0, 1, 2}, 12, std::vector<bool>(300, true)));
}

// Rows 0-3 and 4-7 separate on feature 0 first; each half then has one split
// of the same gain (0.5 x (12 + 4/3 - 64/5)), on the features given.
struct TieCase {
  const char* name;
  Columns cols;
  std::vector<int32_t> features;
  int32_t second_feature;
  int32_t second_leaf;  // the leaf split by node 1
  std::vector<int32_t> leaves;
};

TEST(TreeLearnerTest, TieBreaks) {
  const std::vector<double> g = {-3, -3, -1, -1, 3, 3, 1, 1};
  const std::vector<uint8_t> f0 = {1, 1, 1, 1, 2, 2, 2, 2};
  const std::vector<uint8_t> right_half = {1, 1, 1, 1, 1, 1, 2, 2};
  const std::vector<uint8_t> left_half = {1, 1, 2, 2, 1, 1, 1, 1};
  const TieCase cases[] = {
      {"smaller feature first (right leaf)", {f0, right_half, left_half}, {0, 1, 2}, 1, 1,
       {0, 0, 0, 0, 1, 1, 2, 2}},
      {"smaller feature first (left leaf)", {f0, left_half, right_half}, {0, 1, 2}, 1, 0,
       {0, 0, 2, 2, 1, 1, 1, 1}},
      {"list order does not change the heap", {f0, right_half, left_half}, {2, 1, 0}, 1, 1,
       {0, 0, 0, 0, 1, 1, 2, 2}},
      {"same feature: smaller threshold first", {f0, {1, 1, 2, 2, 2, 2, 3, 3}}, {0, 1}, 1, 0,
       {0, 0, 2, 2, 1, 1, 1, 1}},
      // Two identical columns: the one listed first is split.
      {"earlier listed feature", {f0, f0}, {1, 0}, -1, -1, {0, 0, 0, 0, 1, 1, 1, 1}},
  };
  for (const TieCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Table t(c.cols);
    const Tree tree = t.Grow(g, c.features, c.second_feature < 0 ? 2 : 3);
    if (c.second_feature < 0) {
      EXPECT_EQ(tree.split_feature, std::vector<int32_t>{c.features[0]});
    } else {
      ASSERT_EQ(tree.num_leaves, 3);
      EXPECT_EQ(tree.split_feature[0], 0);
      EXPECT_EQ(tree.split_feature[1], c.second_feature);
      const int32_t link = c.second_leaf == 0 ? tree.left_child[0] : tree.right_child[0];
      EXPECT_EQ(link, 1);
    }
    EXPECT_EQ(tree.default_left[0], 1);  // no missing rows, HL = HR
    EXPECT_EQ(LeavesOf(tree, c.cols), c.leaves);
  }
}

TEST(TreeLearnerTest, RepeatedFeatureChangesNothing) {
  // A repeat can never beat its first listing strictly; splits find their
  // side counts through the first one.
  Rng rng(9);
  Columns cols(4);
  std::vector<double> g;
  for (int r = 0; r < 500; ++r) {
    for (auto& c : cols) c.push_back(static_cast<uint8_t>(rng.Next() % 40));
    g.push_back(rng.Uniform() - (cols[2].back() > 25 ? 0.2 : 0.6));
  }
  const Table t(cols, 10);
  const Tree once = t.Grow(g, {2, 0, 1}, 12);
  EXPECT_GT(once.num_leaves, 4);
  ExpectSameTree(t.Grow(g, {2, 0, 2, 1, 0}, 12), once);
}

TEST(TreeLearnerTest, MinRowsToSplitIn64Bits) {
  Config cfg;
  cfg.min_data_in_leaf = INT32_MAX;
  EXPECT_EQ(TreeLearner::MinRowsToSplit(cfg), 4294967294LL);
  cfg.min_data_in_leaf = 1 << 30;
  EXPECT_EQ(TreeLearner::MinRowsToSplit(cfg), int64_t{1} << 31);
  Table t({{1, 2, 3, 4}}, INT32_MAX);
  EXPECT_EQ(t.Grow({-1, -1, 1, 1}, {0}, 4).num_leaves, 1);
}

// Random codes with missing values, random gradients and hessians.
struct RandomData {
  Columns cols;
  std::vector<double> g, h;
  RandomData(int n, int F, uint64_t seed, int K = 1) : cols(static_cast<size_t>(F)) {
    Rng rng(seed);
    for (int f = 0; f < F; ++f) {
      const uint64_t span = f == 0 ? 2 : 4 + 50 * static_cast<uint64_t>(f);
      for (int r = 0; r < n; ++r) cols[static_cast<size_t>(f)].push_back(static_cast<uint8_t>(rng.Next() % span));
    }
    for (int64_t i = 0; i < int64_t{n} * K; ++i) {
      const int64_t r = i / K;
      g.push_back(rng.Uniform() - 0.5 + (cols[1][static_cast<size_t>(r)] > 20 ? 0.4 : 0.0));
      h.push_back(0.1 + rng.Uniform());
    }
  }
};

// The final partition holds, per leaf, exactly the rows of the tree's bag
// that the walk sends there, ascending (code 0 of feature 0 is missing).
TEST(TreeLearnerTest, LatestLeafRowsAreTheWalkedRowsOfTheBag) {
  const RandomData d(3000, 5, 21);
  Config cfg;
  cfg.min_data_in_leaf = 5;
  TreeLearner learner(cfg, d.cols, 3000, 5);
  std::vector<bool> half(3000);
  for (size_t r = 0; r < half.size(); ++r) half[r] = r % 3 != 1;
  for (const std::vector<bool>& bag : {std::vector<bool>{}, half}) {
    for (int leaves : {1, 2, 13}) {
      SCOPED_TRACE(testing::Message() << "bag " << bag.size() << " leaves " << leaves);
      const Tree tree = learner.Grow(d.g, d.h, {0, 1, 2, 3, 4}, leaves, bag);
      const std::vector<int32_t> walked = LeavesOf(tree, d.cols);
      for (int l = 0; l < tree.num_leaves; ++l) {
        std::vector<int32_t> expected;
        for (int32_t r = 0; r < 3000; ++r) {
          if (walked[static_cast<size_t>(r)] == l && (bag.empty() || bag[static_cast<size_t>(r)])) expected.push_back(r);
        }
        const std::span<const int32_t> rows = learner.LatestLeafRows(l);
        EXPECT_EQ(std::vector<int32_t>(rows.begin(), rows.end()), expected) << "leaf " << l;
      }
    }
  }
}

// A hessian offset formed by the learner grows the tree an array of the sums
// gives (the same pairs reach every pass).
TEST(TreeLearnerTest, HessianOffsetGrowsTheTreeOfTheSummedArray) {
  const RandomData d(2500, 5, 33);
  Config cfg;
  cfg.min_data_in_leaf = 5;
  cfg.min_sum_hessian_in_leaf = 40.0;  // the offset decides some splits
  TreeLearner learner(cfg, d.cols, 2500, 5);
  std::vector<bool> bag(2500);
  for (size_t r = 0; r < bag.size(); ++r) bag[r] = r % 4 != 2;
  for (const double add : {1e-6, 0.37}) {
    std::vector<double> summed(d.h.size());
    for (size_t i = 0; i < summed.size(); ++i) summed[i] = d.h[i] + add;
    for (const std::vector<bool>& b : {std::vector<bool>{}, bag}) {
      SCOPED_TRACE(testing::Message() << "add " << add << " bag " << b.size());
      ExpectSameTree(learner.Grow(d.g, d.h, add, {0, 1, 2, 3, 4}, 17, b),
                     learner.Grow(d.g, summed, {0, 1, 2, 3, 4}, 17, b));
    }
  }
}

// The learner's other forms of the same inputs grow the same tree with the
// same final partition: interleaved pairs, and an all-ones hessian given
// implicitly (with and without a bag, with a hessian limit that decides).
TEST(TreeLearnerTest, PairsAndUnitHessiansGrowTheTreeOfTheArrays) {
  const RandomData d(2500, 5, 71);
  Config cfg;
  cfg.min_data_in_leaf = 5;
  cfg.min_sum_hessian_in_leaf = 30.0;
  TreeLearner a(cfg, d.cols, 2500, 5), b(cfg, d.cols, 2500, 5);
  std::vector<bool> bag(2500);
  for (size_t r = 0; r < bag.size(); ++r) bag[r] = r % 3 != 1;
  std::vector<GradHess> pairs;
  InterleaveGradHess(d.g.data(), d.h.data(), 2500, pairs);
  const std::vector<double> ones(2500, 1.0);
  const std::vector<int32_t> features = {4, 0, 1, 2, 3};
  const auto expect_same = [&](const Tree& want, const Tree& got) {
    ExpectSameTree(want, got);
    for (int l = 0; l < want.num_leaves; ++l) {
      const auto x = a.LatestLeafRows(l), y = b.LatestLeafRows(l);
      EXPECT_EQ(std::vector<int32_t>(x.begin(), x.end()), std::vector<int32_t>(y.begin(), y.end())) << "leaf " << l;
    }
  };
  for (const std::vector<bool>& with : {std::vector<bool>{}, bag}) {
    SCOPED_TRACE(testing::Message() << "bag " << with.size());
    {
      const Tree want = a.Grow(d.g, d.h, features, 23, with);
      expect_same(want, b.Grow(pairs, features, 23, with));
    }
    {
      const Tree want = a.Grow(d.g, ones, features, 23, with);
      ASSERT_GT(want.num_leaves, 10);
      expect_same(want, b.GrowUnitHessian(d.g, features, 23, with));
    }
  }
}

// The root's candidate is the first node of the tree grown with two leaves or more.
void ExpectRootSplit(const Split& root, const Tree& tree) {
  ASSERT_GE(tree.num_leaves, 2);
  EXPECT_EQ(root.feature, tree.split_feature[0]);
  EXPECT_EQ(root.threshold_bin, tree.threshold_bin[0]);
  EXPECT_EQ(root.default_left, tree.default_left[0]);
}

// Node 1 of a three-leaf tree splits the child whose candidate tops the heap.
void ExpectSecondSplit(const Tree& three, const Split& best_left, const Split& best_right) {
  ASSERT_EQ(three.num_leaves, 3);
  const bool left_first = best_left.gain > best_right.gain ||
                          (best_left.gain == best_right.gain && best_left.feature <= best_right.feature);
  const Split& second = left_first ? best_left : best_right;
  EXPECT_EQ(three.split_feature[1], second.feature);
  EXPECT_EQ(three.threshold_bin[1], second.threshold_bin);
  EXPECT_EQ((left_first ? three.left_child : three.right_child)[0], 1);
}

TEST(TreeLearnerTest, SearchStepsReproduceGrow) {
  const RandomData d(300, 4, 21);
  Config cfg;
  cfg.min_data_in_leaf = 5;
  TreeLearner l(cfg, d.cols, 300, 4);
  const std::vector<int32_t> features = {3, 1, 2};
  std::vector<int32_t> offsets{0};
  for (const int32_t f : features) offsets.push_back(offsets.back() + l.num_bins[static_cast<size_t>(f)]);
  std::vector<int32_t> rows(300);
  double G = 0, H = 0;
  for (int32_t r = 0; r < 300; ++r) rows[static_cast<size_t>(r)] = r, G += d.g[static_cast<size_t>(r)], H += d.h[static_cast<size_t>(r)];

  std::vector<HistEntry> hist(static_cast<size_t>(offsets.back()));
  const Split root = l.BuildRootAndSearch(rows, G, H, features, offsets, d.g, d.h, hist);
  ExpectRootSplit(root, l.Grow(d.g, d.h, features, 2, {}));

  Tree stump;
  stump.SplitLeaf(0, root.feature, static_cast<uint8_t>(root.threshold_bin), root.default_left == 1);
  std::vector<int32_t> left, right;
  double GL = 0, HL = 0, GR = 0, HR = 0;
  for (const int32_t r : rows) {
    const size_t i = static_cast<size_t>(r);
    const bool goes_left = stump.FindLeaf([&](int32_t f) { return d.cols[static_cast<size_t>(f)][i]; }) == 0;
    (goes_left ? left : right).push_back(r);
    (goes_left ? GL : GR) += d.g[i];
    (goes_left ? HL : HR) += d.h[i];
  }
  const bool left_small = !(right.size() < left.size());
  const std::vector<int32_t>& small = left_small ? left : right;
  std::vector<HistEntry> small_hist(hist.size());
  // The larger side's sums are the parent's minus the smaller's, as in Grow.
  if (left_small) GR = G - GL, HR = H - HL; else GL = G - GR, HL = H - HR;
  Split best_left, best_right;
  l.EvalSplitChildren(small, left_small, 0, 1, GL, HL, GR, HR, static_cast<int64_t>(left.size()),
                      static_cast<int64_t>(right.size()), true, true, features, offsets, d.g, d.h, hist,
                      small_hist, best_left, best_right);
  ExpectSecondSplit(l.Grow(d.g, d.h, features, 3, {}), best_left, best_right);
}

TEST(TreeLearnerTest, MultiOutputSearchStepsReproduceGrow) {
  // The public root and child searches, fed with plainly summed leaf totals,
  // find the splits GrowMultiOutput makes with its own passes.
  constexpr int K = 3;
  const RandomData d(400, 5, 31, K);
  Config cfg;
  cfg.min_data_in_leaf = 6;
  TreeLearner l(cfg, d.cols, 400, 5);
  const std::vector<int32_t> features = {4, 1, 3, 2};
  std::vector<int32_t> offsets{0};
  for (const int32_t f : features) offsets.push_back(offsets.back() + l.num_bins[static_cast<size_t>(f)]);
  const size_t cells = static_cast<size_t>(offsets.back());
  const auto sums = [&](const std::vector<int32_t>& rows, std::vector<double>& g, std::vector<double>& h) {
    g.assign(K, 0.0), h.assign(K, 0.0);
    for (const int32_t r : rows) {
      for (size_t k = 0; k < K; ++k) {
        g[k] += d.g[static_cast<size_t>(r) * K + k];
        h[k] += d.h[static_cast<size_t>(r) * K + k];
      }
    }
  };
  std::vector<int32_t> rows(400);
  for (int32_t r = 0; r < 400; ++r) rows[static_cast<size_t>(r)] = r;
  std::vector<double> G, H;
  sums(rows, G, H);
  std::vector<double> hg(cells * K), hh(cells * K);
  std::vector<int64_t> hc(cells);
  const Split root = l.BuildRootAndSearchMO(rows, G, H, features, offsets, K, d.g, d.h, hg, hh, hc);
  const Tree three = l.GrowMultiOutput(d.g, d.h, K, features, 3, {});
  ExpectRootSplit(root, three);

  Tree stump;
  stump.SplitLeaf(0, root.feature, static_cast<uint8_t>(root.threshold_bin), root.default_left == 1);
  const std::vector<int32_t> side = LeavesOf(stump, d.cols);
  std::vector<int32_t> left, right;
  for (const int32_t r : rows) (side[static_cast<size_t>(r)] == 0 ? left : right).push_back(r);
  const bool left_small = !(right.size() < left.size());
  std::vector<double> GS, HS, GB(K), HB(K);
  sums(left_small ? left : right, GS, HS);
  for (size_t k = 0; k < K; ++k) GB[k] = G[k] - GS[k], HB[k] = H[k] - HS[k];
  std::vector<double> sg(cells * K, 0.0), sh(cells * K, 0.0);
  std::vector<int64_t> sc(cells, 0);
  Split best_left, best_right;
  l.EvalSplitChildrenMO(left_small ? left : right, left_small, 0, 1, left_small ? GS : GB,
                        left_small ? HS : HB, left_small ? GB : GS, left_small ? HB : HS,
                        static_cast<int64_t>(left.size()), static_cast<int64_t>(right.size()), true,
                        true, features, offsets, K, d.g, d.h, hg, hh, hc, sg, sh, sc, best_left,
                        best_right);
  ExpectSecondSplit(three, best_left, best_right);
}

TEST(TreeLearnerTest, MultiOutputWithOneOutputIsGrow) {
  const RandomData d(600, 6, 11);
  const std::vector<int32_t> features = {5, 1, 2, 0, 3};
  std::vector<bool> bag;
  Rng rng(3);
  for (int r = 0; r < 600; ++r) bag.push_back(rng.Uniform() < 0.7);

  struct Case {
    const char* name;
    double lambda_l1;
    int max_depth;
    double min_hess;
    bool bagged;
  };
  for (const Case& c : {Case{"defaults", 0, -1, 1e-3, false}, Case{"l1 and depth", 0.3, 4, 1e-3, false},
                        Case{"hessian limit and bag", 0, -1, 6.0, true}}) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.min_data_in_leaf = 8;
    cfg.lambda_l1 = c.lambda_l1;
    cfg.max_depth = c.max_depth;
    cfg.min_sum_hessian_in_leaf = c.min_hess;
    // Through a data set filled by hand: the learner reads its bin columns.
    Dataset data;
    data.num_data = 600;
    data.num_features = 6;
    data.bins = d.cols;
    data.mappers = std::make_shared<std::vector<BinMapper>>(6);
    TreeLearner l(cfg, data);
    const std::vector<bool> b = c.bagged ? bag : std::vector<bool>{};
    const Tree single = l.Grow(d.g, d.h, features, 20, b);
    EXPECT_GT(single.num_leaves, 5);
    ExpectSameTree(l.GrowMultiOutput(d.g, d.h, 1, features, 20, b), single);
  }
}

TEST(TreeLearnerTest, MultiOutputSumsOverOutputs) {
  const RandomData d(400, 4, 5);
  Config cfg;
  cfg.min_data_in_leaf = 4;
  TreeLearner l(cfg, d.cols, 400, 4);
  const std::vector<int32_t> features = {0, 1, 2, 3};

  // A second output with zero gradients scores 0 everywhere: the gains, and
  // so the tree, are those of the first output alone.
  std::vector<double> g2, h2;
  for (size_t r = 0; r < 400; ++r) {
    g2.insert(g2.end(), {d.g[r], 0.0});
    h2.insert(h2.end(), {d.h[r], 0.0});
  }
  ExpectSameTree(l.GrowMultiOutput(g2, h2, 2, features, 10, {}), l.Grow(d.g, d.h, features, 10, {}));

  // Opposite gradients in the same rows: each output's score adds, nothing cancels.
  std::vector<double> g3, h3;
  for (size_t r = 0; r < 400; ++r) {
    g3.insert(g3.end(), {d.g[r], -d.g[r]});
    h3.insert(h3.end(), {d.h[r], d.h[r]});
  }
  EXPECT_GT(l.GrowMultiOutput(g3, h3, 2, features, 10, {}).num_leaves, 1);
}

TEST(TreeLearnerTest, MultiOutputHessianLimitIsOnTheTotal) {
  // Hessian 1 per row and output against a limit of 1.5: a one-row side fails
  // on each output alone but passes on the total of 2. With codes {1, 2} the
  // sides tie and missing goes left; with {1, 1, 2} it goes right.
  for (const std::vector<uint8_t>& col : {std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{1, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << col.size() << " rows");
    Table t({col});
    t.cfg.min_sum_hessian_in_leaf = 1.5;
    TreeLearner l = t.Learner();
    const size_t n = col.size();
    std::vector<double> g(n, -1.0), g2;
    g.back() = 1.0;
    for (const double x : g) g2.insert(g2.end(), {x, x});
    EXPECT_EQ(l.Grow(g, std::vector<double>(n, 1.0), {0}, 2, {}).num_leaves, 1);
    EXPECT_EQ(l.GrowMultiOutput(g2, std::vector<double>(2 * n, 1.0), 2, {0}, 2, {}).num_leaves, 2);
  }
}

}  // namespace
}  // namespace orvane
