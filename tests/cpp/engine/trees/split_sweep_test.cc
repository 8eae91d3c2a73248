#include "orvane/engine/trees/split_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/rng.h"
#include "orvane/engine/trees/tree_learner.h"

namespace orvane {
namespace {

// Cells of one feature: spread sums of mixed sign and magnitude, runs of
// equal cells (equal gains at neighbouring thresholds), empty cells, and a
// missing bin that is empty, light or heavy.
std::vector<HistEntry> MakeCells(Rng& rng, int num_bins, int kind) {
  std::vector<HistEntry> cells(static_cast<size_t>(num_bins));
  for (int b = 0; b < num_bins; ++b) {
    HistEntry& e = cells[static_cast<size_t>(b)];
    if (b > 1 && kind == 1 && rng.Uniform() < 0.5) {
      e = cells[static_cast<size_t>(b - 1)];
      continue;
    }
    if (rng.Uniform() < 0.15) continue;
    e.count = static_cast<int64_t>(rng.Next() % 60);
    e.sum_hess = e.count * (0.05 + 0.2 * rng.Uniform());
    e.sum_grad = (rng.Uniform() - 0.45) * e.sum_hess * (kind == 2 ? 1e6 : 3.0);
  }
  if (kind == 3) cells[0] = HistEntry{};
  if (kind == 2) {
    cells[0].count = 500;
    cells[0].sum_hess = 90.0;
    cells[0].sum_grad = -40.0;
  }
  return cells;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// The settings SearchLeaf hands the sweep for a leaf with these totals.
SweepSettings SettingsOf(const TreeLearner& learner, double G, double H, int64_t count) {
  const Config& cfg = learner.config;
  SweepSettings s;
  s.G = G;
  s.H = H;
  s.count = count;
  s.parent_score = learner.LeafScore(G, H);
  s.min_hess = std::max(cfg.h_min, cfg.min_sum_hessian_in_leaf);
  s.min_data = cfg.min_data_in_leaf;
  s.lambda_l1 = cfg.lambda_l1;
  s.lambda_v = cfg.lambda_v;
  s.min_gain_to_split = cfg.min_gain_to_split;
  return s;
}

std::vector<LeafCell> AsLeafCells(const std::vector<HistEntry>& cells) {
  std::vector<LeafCell> out;
  for (const HistEntry& e : cells) out.push_back({e.sum_grad, e.sum_hess, static_cast<double>(e.count), 0.0});
  return out;
}

// Sweeps the four lanes in both histogram layouts (HistEntry, the learner's
// LeafCell) and checks every lane against SweepFeature.
void ExpectLanesAreTheScalarSweep(const TreeLearner& learner, const SweepSettings& s,
                                  const std::vector<HistEntry> (&cells)[4], const int32_t nb[4]) {
  const HistEntry* ptrs[4] = {cells[0].data(), cells[1].data(), cells[2].data(), cells[3].data()};
  std::vector<LeafCell> wide[4];
  for (int j = 0; j < 4; ++j) wide[j] = AsLeafCells(cells[j]);
  const LeafCell* wide_ptrs[4] = {wide[0].data(), wide[1].data(), wide[2].data(), wide[3].data()};
  LaneSplit out[2][4];
  SweepFourFeatures(s, ptrs, nb, out[0]);
  SweepFourFeatures(s, wide_ptrs, nb, out[1]);
  for (int layout = 0; layout < 2; ++layout) {
    for (int j = 0; j < 4; ++j) {
      SCOPED_TRACE(testing::Message() << (layout == 0 ? "HistEntry" : "LeafCell") << " lane " << j);
      const TreeLearner::SplitCandidate want =
          learner.SweepFeature(0, j, ptrs[j], nb[j], s.G, s.H, s.count, s.parent_score, s.min_hess);
      const LaneSplit& got = out[layout][j];
      EXPECT_EQ(got.found, want.feature >= 0);
      EXPECT_TRUE(SameBits(got.gain, want.gain)) << got.gain << " vs " << want.gain;
      if (want.feature >= 0) {
        EXPECT_EQ(got.threshold, want.threshold_bin);
        EXPECT_EQ(got.default_left, want.default_left);
      }
    }
  }
}

struct Case {
  const char* name;
  int32_t min_data;
  double min_hess;  // h_min and min_sum_hessian_in_leaf
  double lambda_l1;
  double lambda_v;
  double min_gain;
};

// Every lane gives SweepFeature's candidate, in either histogram layout, for
// sweeps whose lanes have the same or different bin counts (down to 3) and
// any mix of the cases above.
TEST(SplitSweepTest, EveryLaneIsTheScalarSweep) {
  const Case cases[] = {
      {"defaults", 20, 1e-3, 0.0, 1.0, 0.0},
      {"one row a side, no hessian limit", 1, 0.0, 0.0, 0.0, 0.0},
      {"soft threshold", 5, 1e-3, 0.7, 0.5, 0.0},
      {"heavy hessian limit", 3, 40.0, 0.0, 1.0, 0.0},
      {"negative lambda_v", 2, 0.0, 0.0, -2.0, 0.0},
      {"negative and large minimum gain", 4, 1e-3, 0.1, 1.0, -5.0},
      {"minimum gain above every gain", 4, 1e-3, 0.0, 1.0, 1e30},
  };
  const int32_t bin_sets[][4] = {{256, 256, 256, 256}, {3, 3, 3, 3}, {256, 3, 17, 255}, {4, 5, 200, 3}};
  Rng rng(11);
  for (const Case& c : cases) {
    Config cfg;
    cfg.min_data_in_leaf = c.min_data;
    cfg.h_min = c.min_hess;
    cfg.min_sum_hessian_in_leaf = c.min_hess;
    cfg.lambda_l1 = c.lambda_l1;
    cfg.lambda_v = c.lambda_v;
    cfg.min_gain_to_split = c.min_gain;
    const std::vector<std::vector<uint8_t>> bins(1, std::vector<uint8_t>(4, 1));
    const TreeLearner learner(cfg, bins, 4, 1);
    for (const auto& nb : bin_sets) {
      for (int rep = 0; rep < 6; ++rep) {
        SCOPED_TRACE(std::string(c.name) + ", bins " + std::to_string(nb[0]) + "/" + std::to_string(nb[1]) + "/" +
                     std::to_string(nb[2]) + "/" + std::to_string(nb[3]) + ", repetition " + std::to_string(rep));
        std::vector<HistEntry> cells[4];
        double G = 0.0, H = 0.0;
        int64_t count = 0;
        for (int j = 0; j < 4; ++j) cells[j] = MakeCells(rng, nb[j], (rep + j) % 4);
        // The leaf totals: those of lane 0's cells; the other lanes' sums
        // differ from them, as a histogram's features never do, which the
        // sweep does not assume.
        for (const HistEntry& e : cells[0]) {
          G += e.sum_grad;
          H += e.sum_hess;
          count += e.count;
        }
        const SweepSettings s = SettingsOf(learner, G, H, count);
        ExpectLanesAreTheScalarSweep(learner, s, cells, nb);
      }
    }
  }
}

// A NaN sum in one lane ends with what the scalar sweep makes of it and
// leaves the other lanes alone.
TEST(SplitSweepTest, NonFiniteSumsStayInTheirLane) {
  Config cfg;
  const std::vector<std::vector<uint8_t>> bins(1, std::vector<uint8_t>(4, 1));
  const TreeLearner learner(cfg, bins, 4, 1);
  Rng rng(5);
  std::vector<HistEntry> cells[4];
  for (int j = 0; j < 4; ++j) cells[j] = MakeCells(rng, 40, j % 4);
  cells[1][7].sum_grad = std::numeric_limits<double>::quiet_NaN();
  cells[2][9].sum_hess = std::numeric_limits<double>::infinity();
  const double G = 3.0, H = 400.0;
  const int64_t count = 1200;
  const SweepSettings s = SettingsOf(learner, G, H, count);
  const int32_t nb[4] = {40, 40, 40, 40};
  ExpectLanesAreTheScalarSweep(learner, s, cells, nb);
}

}  // namespace
}  // namespace orvane
