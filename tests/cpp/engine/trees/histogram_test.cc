/*
 * These tests check the fast histogram kernels in HistogramBuilder against
 * BuildHistogramReference, bit for bit. MakeTable builds column codes with runs, missing values
 * and badly scaled gradients. RowMajorBins lays those codes out row by row, and RowLists supplies
 * subsets of rows in several shapes. Every pass writes into output filled with stale values, so a
 * kernel that adds to its output instead of overwriting it fails. Other tests cover the
 * multi-output and LeafCell passes, parent-minus-child subtraction and the row padding of
 * RowMajorBins.
 */
#include "orvane/engine/trees/histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "orvane/core/rng.h"

namespace orvane {
namespace {

// Column-major codes, one vector per feature, plus one gradient and one hessian per row.
struct Table {
  std::vector<std::vector<uint8_t>> columns;
  std::vector<double> grad, hess;
};

// Codes mix spread bins, long runs of one bin and missing values; gradients
// include signed zeros and values of very different magnitude, so that any
// change in the order of additions shows in the bits.
Table MakeTable(int64_t n, int num_features, uint64_t seed) {
  Rng rng(seed);
  Table t;
  t.columns.assign(static_cast<size_t>(num_features), std::vector<uint8_t>(static_cast<size_t>(n)));
  for (int f = 0; f < num_features; ++f) {
    // The largest code depends on f % 3: 255, 3 or 40, so these features have 256, 4 or 41 bins.
    const int max_code = f % 3 == 0 ? 255 : (f % 3 == 1 ? 3 : 40);
    for (int64_t r = 0; r < n; ++r) {
      uint8_t c;
      // When f % 4 == 3, about nine rows in ten repeat the previous row's code, which makes long
      // runs of one bin.
      if (f % 4 == 3 && r > 0 && rng.Uniform() < 0.9) {
        c = t.columns[static_cast<size_t>(f)][static_cast<size_t>(r - 1)];  // runs
      } else {
        c = static_cast<uint8_t>(rng.Next() % static_cast<uint64_t>(max_code + 1));
      }
      t.columns[static_cast<size_t>(f)][static_cast<size_t>(r)] = c;
    }
  }
  for (int64_t r = 0; r < n; ++r) {
    const double u = rng.Uniform() - 0.5;
    // Every 17th row gets -0.0 and every 5th is scaled by 1e12; row 0 meets both conditions, and
    // the first one wins, giving -0.0.
    t.grad.push_back(r % 17 == 0 ? -0.0 : u * (r % 5 == 0 ? 1e12 : 1.0));
    // Every 13th hessian is 0.0, every 7th is near 1e9 and the rest are near 0.25; row 0 gets 0.0.
    t.hess.push_back(r % 13 == 0 ? 0.0 : rng.Uniform() * 1e-3 + (r % 7 == 0 ? 1e9 : 0.25));
  }
  return t;
}

// Every feature gets the same width, so there are features.size() + 1 offsets; {4, 5, 6} with
// width 256 gives {0, 256, 512, 768}.
std::vector<int32_t> Offsets(const std::vector<int32_t>& features, int num_bins_of_any) {
  std::vector<int32_t> off{0};
  for (size_t i = 0; i < features.size(); ++i) off.push_back(off.back() + num_bins_of_any);
  return off;
}

// memcmp tells -0.0 from 0.0, which == would treat as equal, so a changed order of additions
// cannot hide behind a zero of the other sign.
bool SameBits(const HistEntry& a, const HistEntry& b) {
  return std::memcmp(&a.sum_grad, &b.sum_grad, sizeof(double)) == 0 &&
         std::memcmp(&a.sum_hess, &b.sum_hess, sizeof(double)) == 0 && a.count == b.count;
}

// Every row; about 3 in 7, scattered, ascending; a few, the last included;
// a run of consecutive rows past the first chunk's start and over a chunk's
// end (read in place, as every row is); one row. n is above 4400.
struct RowLists {
  std::vector<int32_t> all, scattered, few, run, one{2500};
  explicit RowLists(int64_t n) : all(static_cast<size_t>(n)), few{3, 4, 900, static_cast<int32_t>(n - 1)} {
    for (int32_t r = 0; r < n; ++r) {
      all[static_cast<size_t>(r)] = r;
      // The product is taken in 64 bits, and about 3 residues in 7 keep a row, in ascending order.
      if ((static_cast<uint64_t>(r) * 2654435761u) % 7 < 3) scattered.push_back(r);
      // Rows 137 to 4379, which is 4243 consecutive rows.
      if (r >= 137 && r < 4380) run.push_back(r);
    }
  }
};

TEST(HistogramTest, FastKernelMatchesReferenceBitForBit) {
  const int64_t n = 5000;  // more than two chunks of rows
  const int F = 13;
  const Table t = MakeTable(n, F, 42);
  const RowMajorBins rm(t.columns, n, F);
  const RowLists row_lists(n);
  // These names are references into row_lists, so the lists are not copied.
  const auto& [all, scattered, few, run, one] = row_lists;
  const std::vector<std::vector<int32_t>> lists = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},  // identity
      {4, 5, 6},                                    // contiguous slice
      {12, 0, 7, 3, 3},                             // any order, repeats
      {12, 11, 10, 9, 8, 7, 6, 5},                  // most of a row, reversed
      {},
  };
  // Cells per feature: 256 covers every code; a histogram holds exactly the
  // learner's num_bins, which the scan makes at least the largest code + 1.
  HistogramBuilder builder;
  std::vector<GradHess> gh;
  // Build reads this interleaved copy of the gradients and hessians, and later checks use it as
  // the expected output of BuildAndInterleave.
  InterleaveGradHess(t.grad.data(), t.hess.data(), n, gh);
  for (const auto& features : lists) {
    for (const auto* rows : {&all, &scattered, &few, &run, &one}) {
      SCOPED_TRACE(testing::Message() << features.size() << " features, " << rows->size() << " rows");
      // Feature i's bin b is cell off[i] + b.
      const std::vector<int32_t> off = Offsets(features, 256);
      std::vector<HistEntry> ref(static_cast<size_t>(off.back()));
      BuildHistogramReference(t.columns, features, off, *rows, t.grad.data(), t.hess.data(), ref.data());
      // Stale content must not leak into the result.
      std::vector<HistEntry> fast(static_cast<size_t>(off.back()), HistEntry{1.0, 2.0, 3});
      const HistogramBuilder::Sums sums = builder.Build(rm, features, off, *rows, gh.data(), fast.data());
      double g = 0.0, h = 0.0;
      // The totals are summed in list order and compared with ==.
      for (const int32_t r : *rows) g += t.grad[static_cast<size_t>(r)], h += t.hess[static_cast<size_t>(r)];
      EXPECT_EQ(sums.grad, g);
      EXPECT_EQ(sums.hess, h);
      for (size_t c = 0; c < ref.size(); ++c) {
        ASSERT_TRUE(SameBits(ref[c], fast[c])) << "cell " << c << ": " << ref[c].sum_grad << " vs "
                                               << fast[c].sum_grad;
      }
      // From separate arrays, interleaving the listed rows on the way.
      std::vector<GradHess> out(static_cast<size_t>(n), GradHess{7.0, 7.0});
      const HistogramBuilder::Sums sums2 =
          builder.BuildAndInterleave(rm, features, off, *rows, t.grad.data(), t.hess.data(), out.data(), fast.data());
      EXPECT_EQ(sums2.grad, sums.grad);
      EXPECT_EQ(sums2.hess, sums.hess);
      for (size_t c = 0; c < ref.size(); ++c) ASSERT_TRUE(SameBits(ref[c], fast[c])) << "cell " << c;
      std::vector<bool> listed(static_cast<size_t>(n), false);
      for (const int32_t r : *rows) listed[static_cast<size_t>(r)] = true;
      for (int64_t r = 0; r < n; ++r) {
        const GradHess expect = listed[static_cast<size_t>(r)] ? gh[static_cast<size_t>(r)] : GradHess{7.0, 7.0};
        ASSERT_EQ(std::memcmp(&out[static_cast<size_t>(r)], &expect, sizeof(GradHess)), 0) << "row " << r;
      }
      // With the counts given, in half cells: the same sums, the given counts.
      std::vector<std::vector<int64_t>> counts(features.size());
      std::vector<const int64_t*> count_ptrs;
      for (size_t i = 0; i < features.size(); ++i) {
        // Every feature's counts are taken from the reference, so the passes given counts must
        // reproduce exactly those counts, which SameBits also compares.
        for (int b = 0; b < 256; ++b) counts[i].push_back(ref[static_cast<size_t>(off[i] + b)].count);
        count_ptrs.push_back(counts[i].data());
      }
      std::fill(fast.begin(), fast.end(), HistEntry{1.0, 2.0, 3});
      const HistogramBuilder::Sums sums3 = builder.BuildAndInterleave(
          rm, features, off, *rows, t.grad.data(), t.hess.data(), out.data(), fast.data(), count_ptrs.data());
      EXPECT_EQ(sums3.grad, sums.grad);
      EXPECT_EQ(sums3.hess, sums.hess);
      for (size_t c = 0; c < ref.size(); ++c) ASSERT_TRUE(SameBits(ref[c], fast[c])) << "half cells, cell " << c;
      // From pairs with the counts given.
      std::fill(fast.begin(), fast.end(), HistEntry{1.0, 2.0, 3});
      const HistogramBuilder::Sums sums4 = builder.Build(rm, features, off, *rows, gh.data(), fast.data(), count_ptrs.data());
      EXPECT_EQ(sums4.grad, sums.grad);
      EXPECT_EQ(sums4.hess, sums.hess);
      for (size_t c = 0; c < ref.size(); ++c) ASSERT_TRUE(SameBits(ref[c], fast[c])) << "pairs, half cells, cell " << c;
      // Every hessian 1, from the gradients alone.
      const std::vector<double> ones(static_cast<size_t>(n), 1.0);
      // ref is zeroed before the reference build with unit hessians reuses it.
      std::fill(ref.begin(), ref.end(), HistEntry{});
      BuildHistogramReference(t.columns, features, off, *rows, t.grad.data(), ones.data(), ref.data());
      std::fill(fast.begin(), fast.end(), HistEntry{1.0, 2.0, 3});
      // This pass gets no hessian array and must behave as if every hessian were 1.
      const HistogramBuilder::Sums unit = builder.BuildUnitHessian(rm, features, off, *rows, t.grad.data(), fast.data());
      EXPECT_EQ(unit.grad, sums.grad);
      // The hessian total equals the number of rows, for example 4.0 for the few list.
      EXPECT_EQ(unit.hess, static_cast<double>(rows->size()));
      for (size_t c = 0; c < ref.size(); ++c) ASSERT_TRUE(SameBits(ref[c], fast[c])) << "unit hessians, cell " << c;
    }
  }
}

TEST(HistogramTest, MultiOutputKernelMatchesReferenceBitForBit) {
  // 4500 rows keeps n above the 4400 that RowLists needs.
  const int64_t n = 4500;
  const int F = 9;
  const Table t = MakeTable(n, F, 77);
  const RowMajorBins rm(t.columns, n, F);
  const RowLists row_lists(n);
  const auto& [all, scattered, few, run, one] = row_lists;
  const std::vector<std::vector<int32_t>> lists = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8}, {8, 0, 4, 4}, {2}, {}};
  // Cells of 1, 2, 3, 4 and 6 vectors: every fixed width and the generic loop.
  HistogramBuilder builder;
  for (const int K : {1, 2, 3, 5, 7, 10}) {
    // Output k of row r takes row (r * 7 + k) mod n's values, so that the K
    // sums of a cell differ.
    std::vector<double> grad(static_cast<size_t>(n * K)), hess(grad.size());
    for (int64_t r = 0; r < n; ++r) {
      for (int k = 0; k < K; ++k) {
        // For example, r = 4499 and k = 3 read row (31493 + 3) mod 4500 = 4496.
        const size_t src = static_cast<size_t>((r * 7 + k) % n);
        // The K outputs of a row lie next to each other at r * K + k, in the same layout the
        // reference and BuildMulti read.
        grad[static_cast<size_t>(r * K + k)] = t.grad[src];
        hess[static_cast<size_t>(r * K + k)] = t.hess[src];
      }
    }
    for (const auto& features : lists) {
      for (const auto* rows : {&all, &scattered, &few, &run, &one}) {
        SCOPED_TRACE(testing::Message() << "K " << K << ", " << features.size() << " features, "
                                        << rows->size() << " rows");
        const std::vector<int32_t> off = Offsets(features, 256);
        const size_t cells = static_cast<size_t>(off.back());
        std::vector<double> rg(cells * static_cast<size_t>(K)), rh(rg.size());
        std::vector<int64_t> rc(cells);
        BuildHistogramReferenceMO(t.columns, features, off, *rows, K, grad.data(), hess.data(),
                                  rg.data(), rh.data(), rc.data());
        std::vector<double> fg(rg.size(), 1.0), fh(rg.size(), 2.0);  // stale content
        std::vector<int64_t> fc(cells, 3);
        // The 9.0 fill checks that BuildMulti overwrites the per-output sums instead of adding to
        // them.
        std::vector<double> sg(static_cast<size_t>(K), 9.0), sh(sg);
        builder.BuildMulti(rm, features, off, *rows, K, grad.data(), hess.data(), fg.data(),
                           fh.data(), fc.data(), sg.data(), sh.data());
        // With no features the vectors are empty and their data() may be null, so memcmp is
        // skipped rather than called.
        ASSERT_EQ((rg.empty() ? 0 : std::memcmp(rg.data(), fg.data(), rg.size() * sizeof(double))), 0);
        ASSERT_EQ((rh.empty() ? 0 : std::memcmp(rh.data(), fh.data(), rh.size() * sizeof(double))), 0);
        ASSERT_EQ(rc, fc);
        // The per-output sums, in row order.
        std::vector<double> eg(static_cast<size_t>(K), 0.0), eh(eg);
        // Each output is summed in list order, and the bitwise comparison below needs the
        // builder's sums to match that order.
        for (const int32_t r : *rows) {
          for (int k = 0; k < K; ++k) {
            eg[static_cast<size_t>(k)] += grad[static_cast<size_t>(r) * static_cast<size_t>(K) + static_cast<size_t>(k)];
            eh[static_cast<size_t>(k)] += hess[static_cast<size_t>(r) * static_cast<size_t>(K) + static_cast<size_t>(k)];
          }
        }
        ASSERT_EQ((eg.empty() ? 0 : std::memcmp(eg.data(), sg.data(), eg.size() * sizeof(double))), 0);
        ASSERT_EQ((eh.empty() ? 0 : std::memcmp(eh.data(), sh.data(), eh.size() * sizeof(double))), 0);
      }
    }
  }
  // The single-output pass after a multi-output one still gives its bits.
  const std::vector<int32_t> features = {0, 3, 5};
  const std::vector<int32_t> off = Offsets(features, 256);
  std::vector<HistEntry> ref(static_cast<size_t>(off.back())), fast(ref.size());
  BuildHistogramReference(t.columns, features, off, scattered, t.grad.data(), t.hess.data(), ref.data());
  builder.BuildAndInterleave(rm, features, off, scattered, t.grad.data(), t.hess.data(),
                             std::vector<GradHess>(static_cast<size_t>(n)).data(), fast.data());
  for (size_t c = 0; c < ref.size(); ++c) ASSERT_TRUE(SameBits(ref[c], fast[c])) << "cell " << c;
}

// The learner's passes into LeafCell histograms: every input kind, full and
// half cells, give the reference's cells (counts as doubles), zero spare
// cells between features and the rows' sums, whatever the histogram held.
TEST(HistogramTest, LeafCellPassesMatchReference) {
  const int64_t n = 5000;
  const int F = 11;
  const Table t = MakeTable(n, F, 7);
  const RowMajorBins rm(t.columns, n, F);
  const RowLists row_lists(n);
  const auto& [all, scattered, few, run, one] = row_lists;
  std::vector<GradHess> gh;
  InterleaveGradHess(t.grad.data(), t.hess.data(), n, gh);
  // hess_plus adds 0.375 to every hessian for the reference, while the pass gets the plain
  // hessians and hess_add, so it must add the amount itself.
  const double h_add = 0.375;
  std::vector<double> hess_plus(t.hess), ones(static_cast<size_t>(n), 1.0);
  for (double& h : hess_plus) h += h_add;
  HistogramBuilder builder;
  for (const std::vector<int32_t>& features : {std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                               std::vector<int32_t>{9, 2, 2}, std::vector<int32_t>{}}) {
    // Bin counts of the learner's kind: 256, 4 and 41 cells.
    std::vector<int32_t> off{0};
    // For {9, 2, 2} this gives off = {0, 256, 297, 338}.
    for (const int32_t f : features) off.push_back(off.back() + (f % 3 == 0 ? 256 : (f % 3 == 1 ? 4 : 41)));
    for (const auto* rows : {&all, &scattered, &few, &run, &one}) {
      for (const auto kind : {PassInputs::Kind::kArrays, PassInputs::Kind::kArraysPlus, PassInputs::Kind::kPairs,
                              PassInputs::Kind::kUnitHessian}) {
        for (const bool counts_given : {false, true}) {
          SCOPED_TRACE(testing::Message() << features.size() << " features, " << rows->size() << " rows, input kind "
                                          << static_cast<int>(kind) << (counts_given ? ", counts given" : ""));
          // The reference sees the hessians each kind stands for; kPairs reads gh, which holds the
          // plain hessians.
          const std::vector<double>& hess = kind == PassInputs::Kind::kArraysPlus   ? hess_plus
                                            : kind == PassInputs::Kind::kUnitHessian ? ones
                                                                                     : t.hess;
          std::vector<HistEntry> ref(static_cast<size_t>(off.back()));
          BuildHistogramReference(t.columns, features, off, *rows, t.grad.data(), hess.data(), ref.data());
          std::vector<std::vector<int64_t>> counts(features.size());
          std::vector<const int64_t*> count_ptrs;
          for (size_t i = 0; i < features.size(); ++i) {
            for (int32_t b = off[i]; b < off[i + 1]; ++b) counts[i].push_back(ref[static_cast<size_t>(b)].count);
            count_ptrs.push_back(counts[i].data());
          }
          // Every field is filled whatever the kind, so only the kind decides which inputs the
          // pass reads.
          PassInputs in;
          in.kind = kind;
          in.grad = t.grad.data();
          in.hess = t.hess.data();
          in.hess_add = h_add;
          in.pairs = gh.data();
          // LeafCellCount can exceed off.back(), which leaves spare cells; every cell starts stale
          // at {1, 2, 3, 4}.
          std::vector<LeafCell> cells(static_cast<size_t>(LeafCellCount(off)), LeafCell{1.0, 2.0, 3.0, 4.0});
          const HistogramBuilder::Sums sums = builder.BuildLeaf(rm, features, off, *rows, in, cells.data(),
                                                                counts_given ? count_ptrs.data() : nullptr);
          double g = 0.0, h = 0.0;
          for (const int32_t r : *rows) g += t.grad[static_cast<size_t>(r)], h += hess[static_cast<size_t>(r)];
          // The totals are compared bit for bit here, so -0.0 and 0.0 count as different.
          EXPECT_TRUE(std::memcmp(&sums.grad, &g, sizeof(double)) == 0 && std::memcmp(&sums.hess, &h, sizeof(double)) == 0);
          // next walks the cells in order; LeafCellStart gives feature i's first cell, and any
          // cell before it must have a zero count.
          size_t next = 0;  // the cells between features must be zero
          for (size_t i = 0; i < features.size(); ++i) {
            const size_t start = static_cast<size_t>(LeafCellStart(off, i));
            for (; next < start; ++next) ASSERT_EQ(cells[next].count, 0.0) << "spare cell " << next;
            for (int32_t b = 0; b < off[i + 1] - off[i]; ++b, ++next) {
              const HistEntry& e = ref[static_cast<size_t>(off[i] + b)];
              const LeafCell& c = cells[next];
              // The count is converted to an integer so that SameBits can be reused; it is also
              // compared as a double, and unused must be 0.0.
              const HistEntry got{c.sum_grad, c.sum_hess, static_cast<int64_t>(c.count)};
              ASSERT_TRUE(SameBits(e, got) && c.count == static_cast<double>(e.count) && c.unused == 0.0)
                  << "feature " << i << " bin " << b;
            }
          }
          // Cells after the last feature's bins must have a zero gradient sum.
          for (; next < cells.size(); ++next) ASSERT_EQ(cells[next].sum_grad, 0.0) << "spare cell " << next;
        }
      }
    }
  }
}

TEST(HistogramTest, SubtractLeavesTheOtherChild) {
  std::vector<HistEntry> parent = {{1.5, 4.0, 7}, {-2.0, 1.0, 3}};
  const std::vector<HistEntry> small = {{0.5, 1.0, 2}, {-2.0, 1.0, 3}};
  // The pass subtracts small from parent in place: 1.5 - 0.5 = 1.0, 4 - 1 = 3 and 7 - 2 = 5; the
  // equal second entries leave 0.
  SubtractHistogram(parent.data(), small.data(), 2);
  EXPECT_EQ(parent[0].sum_grad, 1.0);
  EXPECT_EQ(parent[0].sum_hess, 3.0);
  EXPECT_EQ(parent[0].count, 5);
  EXPECT_EQ(parent[1].sum_grad, 0.0);
  EXPECT_EQ(parent[1].count, 0);
  std::vector<LeafCell> wide = {{1.5, 4.0, 7.0, 0.0}, {-2.0, 1.0, 3.0, 0.0}, {0.1, 0.2, 1.0, 0.0}};
  const std::vector<LeafCell> wide_small = {{0.5, 1.0, 2.0, 0.0}, {-2.0, 1.0, 3.0, 0.0}, {0.3, 0.2, 1.0, 0.0}};
  SubtractLeafCells(wide.data(), wide_small.data(), 3);
  EXPECT_EQ(wide[0].sum_grad, 1.0);
  EXPECT_EQ(wide[0].count, 5.0);
  EXPECT_EQ(wide[1].sum_hess, 0.0);
  // The expected value is the same double subtraction, so the comparison is exact.
  EXPECT_EQ(wide[2].sum_grad, 0.1 - 0.3);
  EXPECT_EQ(wide[2].count, 0.0);
}

TEST(HistogramTest, RowMajorCopyPadsRows) {
  const std::vector<std::vector<uint8_t>> cols = {{1, 2, 3}, {4, 5, 6}};
  // Two features are padded to a stride of 16, and Row(r)[f] is feature f's code for row r.
  const RowMajorBins rm(cols, 3, 2);
  EXPECT_EQ(rm.stride(), 16);
  EXPECT_EQ(rm.Row(2)[0], 3);
  EXPECT_EQ(rm.Row(2)[1], 6);
  EXPECT_EQ(rm.Row(0)[1], 4);
  // A byte past the last feature is padding and reads 0.
  EXPECT_EQ(rm.Row(0)[2], 0);
  // A row never straddles two cache lines up to 64 features.
  for (const auto& [features, stride] : {std::pair{17, 32}, {28, 32}, {33, 64}, {64, 64}, {65, 128}, {130, 192}}) {
    // One row per feature is enough, since only the stride is checked.
    const std::vector<std::vector<uint8_t>> wide(static_cast<size_t>(features), std::vector<uint8_t>(1));
    EXPECT_EQ(RowMajorBins(wide, 1, features).stride(), stride) << features << " features";
  }
}

}  // namespace
}  // namespace orvane
