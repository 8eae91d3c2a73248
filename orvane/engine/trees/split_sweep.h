// The threshold sweep of four features of one leaf side by side, one feature
// per vector lane. Each lane runs the steps of TreeLearner::SweepFeature in
// their order (the running sums, the missing bin added and taken away again,
// the count and hessian limits, the strict comparison that keeps the smallest
// of equal thresholds), so its best threshold has that function's bits
// (tests/cpp/engine/trees/split_sweep_test.cc).
//
// Cost: a threshold's gain takes two divisions, which the scalar sweep issues
// one after another; here four features share each vector division and each
// step of the running sums. What bounds a step is its instruction count (the
// divisions take about 8 of its cycles here): the count limits are bounds on
// the running count set once per sweep, and the four lanes' cells are read
// at one index (bench/tree_learner_bench.cc, BM_Sweep).
#pragma once

#include <cstdint>

#include "orvane/engine/trees/histogram.h"

namespace orvane {

// What every lane shares: the leaf's totals and the settings the sweep reads.
struct SweepSettings {
  double G = 0.0;
  double H = 0.0;
  int64_t count = 0;
  double parent_score = 0.0;
  double min_hess = 0.0;
  int64_t min_data = 0;
  double lambda_l1 = 0.0;
  double lambda_v = 0.0;
  double min_gain_to_split = 0.0;
};

// One lane's result: found is false when no threshold qualified (gain then
// stays -1e18).
struct LaneSplit {
  double gain = -1e18;
  int32_t threshold = 0;
  int32_t default_left = 0;
  bool found = false;
};

// cells[j] holds num_bins[j] >= 3 cells of lane j's feature (cell 0 the
// missing bin); out[j] receives that feature's best threshold.
void SweepFourFeatures(const SweepSettings& s, const HistEntry* const cells[4], const int32_t num_bins[4],
                       LaneSplit out[4]);
// The same over a learner's LeafCell histogram, with the same results.
void SweepFourFeatures(const SweepSettings& s, const LeafCell* const cells[4], const int32_t num_bins[4],
                       LaneSplit out[4]);

}  // namespace orvane
