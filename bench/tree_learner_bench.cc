// Histogram passes and whole trees on synthetic N x 28 tables with 255 bins.
// "ns_per_cell" is wall time per histogram cell update (rows x features);
// "ms_per_tree" the time of one TreeLearner::Grow; "ns_per_threshold" the
// split search of one leaf per threshold. Two code distributions:
// spread (codes uniform over 1..255) and skewed (90% of each column in one bin,
// so consecutive rows keep hitting the same cell).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/rng.h"
#include "orvane/engine/trees/histogram.h"
#include "orvane/engine/trees/row_partition.h"
#include "orvane/engine/trees/split_sweep.h"
#include "orvane/engine/trees/tree_learner.h"

namespace orvane {
namespace {

constexpr int kFeatures = 28;

struct BenchData {
  BenchData(int64_t n, bool skewed) : cols(kFeatures, std::vector<uint8_t>(static_cast<size_t>(n))) {
    Rng rng(skewed ? 99 : 17);
    for (int f = 0; f < kFeatures; ++f) {
      const uint8_t hot = static_cast<uint8_t>(1 + f % 4);
      for (auto& c : cols[static_cast<size_t>(f)]) {
        c = skewed && rng.Uniform() < 0.9 ? hot : static_cast<uint8_t>(1 + rng.Next() % 255);
      }
    }
    // A target of steps, one smooth term and noise; squared loss at score 0.
    for (int64_t r = 0; r < n; ++r) {
      double y = 0.0;
      for (int j = 0; j < 8; ++j) y += (j % 2 ? 1.0 : -0.7) * (cols[static_cast<size_t>(j)][r] > 60 + 20 * j ? 1 : -1);
      y += (cols[8][r] - 128.0) / 64.0 + 0.5 * (rng.Uniform() - 0.5);
      grad.push_back(-y);
      hess.push_back(1.0);
    }
    rows_all.resize(static_cast<size_t>(n));
    for (int32_t r = 0; r < n; ++r) {
      rows_all[static_cast<size_t>(r)] = r;
      if (rng.Uniform() < 0.5) rows_half.push_back(r);
    }
    for (int32_t f = 0; f < kFeatures; ++f) features.push_back(f);
    row_bins = RowMajorBins(cols, n, kFeatures);
    InterleaveGradHess(grad.data(), hess.data(), n, grad_hess);
    learner = std::make_unique<TreeLearner>(cfg, cols, static_cast<int>(n), kFeatures);
    offsets.push_back(0);
    for (int32_t f : features) offsets.push_back(offsets.back() + learner->num_bins[static_cast<size_t>(f)]);
  }

  Config cfg;
  std::vector<std::vector<uint8_t>> cols;
  std::vector<double> grad, hess;
  std::vector<GradHess> grad_hess;
  std::vector<int32_t> rows_all, rows_half, features, offsets;
  RowMajorBins row_bins;
  std::unique_ptr<TreeLearner> learner;
};

const BenchData& Data(int64_t n, bool skewed) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<BenchData>> cache;
  auto& d = cache[{n, skewed}];
  if (!d) d = std::make_unique<BenchData>(n, skewed);
  return *d;
}

using Clock = std::chrono::steady_clock;

// The plain row-major loop, as a yardstick: all features of a row, straight
// into the 24-byte cells.
void PlainRowMajor(const BenchData& d, const std::vector<int32_t>& rows, HistEntry* hist) {
  for (const int32_t r : rows) {
    const uint8_t* c = d.row_bins.Row(r);
    const GradHess gh = d.grad_hess[static_cast<size_t>(r)];
    for (size_t i = 0; i < d.features.size(); ++i) {
      HistEntry& e = hist[d.offsets[i] + c[i]];
      e.sum_grad += gh.grad;
      e.sum_hess += gh.hess;
      e.count += 1;
    }
  }
}

// Args: N, skewed, row list (0 = every row, 1 = a random half), kernel (0 =
// fast, 1 = reference feature by feature, 2 = plain row-major loop, 3 = fast
// with the rows' counts per cell given, as the learner's root pass has them:
// half cells; 4 and 5 = the learner's own passes into a LeafCell histogram,
// without and with the counts given: its child and its root passes).
void BM_HistogramPass(benchmark::State& state) {
  const BenchData& d = Data(state.range(0), state.range(1) != 0);
  const std::vector<int32_t>& rows = state.range(2) ? d.rows_half : d.rows_all;
  const int64_t kernel = state.range(3);
  std::vector<HistEntry> hist(static_cast<size_t>(d.offsets.back()));
  HistogramBuilder builder;
  // Kernel 3: the rows' counts per cell, from one pass of the fast kernel.
  std::vector<const int64_t*> counts;
  std::vector<int64_t> count_cells;
  std::vector<GradHess> out(d.grad_hess.size());
  std::vector<LeafCell> leaf(static_cast<size_t>(LeafCellCount(d.offsets)));
  PassInputs inputs;
  inputs.grad = d.grad.data();
  inputs.hess = d.hess.data();
  if (kernel == 3 || kernel == 5) {
    builder.Build(d.row_bins, d.features, d.offsets, rows, d.grad_hess.data(), hist.data());
    for (const HistEntry& e : hist) count_cells.push_back(e.count);
    for (size_t i = 0; i < d.features.size(); ++i) counts.push_back(count_cells.data() + d.offsets[i]);
  }
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (kernel == 1) {
      std::fill(hist.begin(), hist.end(), HistEntry{});
      BuildHistogramReference(d.cols, d.features, d.offsets, rows, d.grad.data(), d.hess.data(), hist.data());
    } else if (kernel == 2) {
      std::fill(hist.begin(), hist.end(), HistEntry{});
      PlainRowMajor(d, rows, hist.data());
    } else if (kernel == 3) {
      builder.BuildAndInterleave(d.row_bins, d.features, d.offsets, rows, d.grad.data(), d.hess.data(), out.data(),
                                 hist.data(), counts.data());
    } else if (kernel >= 4) {
      builder.BuildLeaf(d.row_bins, d.features, d.offsets, rows, inputs, leaf.data(),
                        kernel == 5 ? counts.data() : nullptr);
    } else {
      builder.Build(d.row_bins, d.features, d.offsets, rows, d.grad_hess.data(), hist.data());
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(hist.data());
    benchmark::DoNotOptimize(leaf.data());
  }
  const double cells = static_cast<double>(rows.size()) * kFeatures * static_cast<double>(state.iterations());
  state.counters["ns_per_cell"] = seconds * 1e9 / cells;
}

// The split search of one leaf over its 28 features: the root histogram swept
// by SweepFourFeatures four features at a time (kernel 0; kernel 2 over the
// learner's LeafCell histogram) or by SweepFeature one at a time (kernel 1).
// Args: N, skewed, kernel.
void BM_Sweep(benchmark::State& state) {
  const BenchData& d = Data(state.range(0), state.range(1) != 0);
  const int64_t kernel = state.range(2);
  std::vector<HistEntry> hist(static_cast<size_t>(d.offsets.back()));
  HistogramBuilder builder;
  const auto sums = builder.Build(d.row_bins, d.features, d.offsets, d.rows_all, d.grad_hess.data(), hist.data());
  std::vector<LeafCell> leaf(static_cast<size_t>(LeafCellCount(d.offsets)));
  PassInputs inputs;
  inputs.kind = PassInputs::Kind::kPairs;
  inputs.pairs = d.grad_hess.data();
  builder.BuildLeaf(d.row_bins, d.features, d.offsets, d.rows_all, inputs, leaf.data());
  const TreeLearner& learner = *d.learner;
  SweepSettings s;
  s.G = sums.grad;
  s.H = sums.hess;
  s.count = static_cast<int64_t>(d.rows_all.size());
  s.parent_score = learner.LeafScore(s.G, s.H);
  s.min_hess = std::max(d.cfg.h_min, d.cfg.min_sum_hessian_in_leaf);
  s.min_data = d.cfg.min_data_in_leaf;
  s.lambda_l1 = d.cfg.lambda_l1;
  s.lambda_v = d.cfg.lambda_v;
  s.min_gain_to_split = d.cfg.min_gain_to_split;
  double seconds = 0.0, best = 0.0;
  int64_t thresholds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < d.features.size(); i += 4) {
      if (kernel != 1) {
        const HistEntry* cells[4];
        const LeafCell* leaf_cells[4];
        int32_t nb[4];
        for (size_t j = 0; j < 4; ++j) {
          const size_t f = std::min(i + j, d.features.size() - 1);
          cells[j] = hist.data() + d.offsets[f];
          leaf_cells[j] = leaf.data() + LeafCellStart(d.offsets, f);
          nb[j] = d.offsets[f + 1] - d.offsets[f];
        }
        LaneSplit out[4];
        if (kernel == 2) {
          SweepFourFeatures(s, leaf_cells, nb, out);
        } else {
          SweepFourFeatures(s, cells, nb, out);
        }
        best += out[0].gain;
      } else {
        for (size_t f = i; f < std::min(i + 4, d.features.size()); ++f) {
          best += learner
                      .SweepFeature(0, d.features[f], hist.data() + d.offsets[f], d.offsets[f + 1] - d.offsets[f], s.G,
                                    s.H, s.count, s.parent_score, s.min_hess)
                      .gain;
        }
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    thresholds += d.offsets.back() - 2 * static_cast<int64_t>(d.features.size());
  }
  benchmark::DoNotOptimize(best);
  state.counters["ns_per_threshold"] = seconds * 1e9 / static_cast<double>(thresholds);
}

// The stable partition of a random half of the rows, or of every row, by one
// split (a median threshold of feature 0), per row: the move alone by
// PartitionRows (kernel 0) or PartitionRowsReference (kernel 1), or with the
// side lookup first (as the learner's Partition: every row, a run, takes
// SidesOfCodes with kernel 0, SidesOfCodesReference with kernel 1). Args: N,
// kernel, with the lookup, every row.
void BM_Partition(benchmark::State& state) {
  const BenchData& d = Data(state.range(0), false);
  const bool fast = state.range(1) == 0, lookup = state.range(2) != 0;
  const bool run = state.range(3) != 0;
  const std::vector<int32_t>& rows = run ? d.rows_all : d.rows_half;
  const uint8_t* col = d.cols[0].data();
  const int64_t n = static_cast<int64_t>(rows.size());
  std::vector<uint8_t> side(rows.size());
  int64_t num_left = 0;
  for (size_t i = 0; i < rows.size(); ++i) num_left += side[i] = col[rows[i]] <= 128 ? 1 : 0;
  std::vector<int32_t> out(rows.size());
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (lookup && run) {
      if (fast) {
        SidesOfCodes(col, n, 128, false, side.data());
      } else {
        SidesOfCodesReference(col, n, 128, false, side.data());
      }
    } else if (lookup) {
      for (int64_t i = 0; i < n; ++i) side[static_cast<size_t>(i)] = col[rows[static_cast<size_t>(i)]] <= 128 ? 1 : 0;
    }
    if (fast) {
      PartitionRows(rows.data(), side.data(), n, num_left, out.data());
    } else {
      PartitionRowsReference(rows.data(), side.data(), n, num_left, out.data());
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_row"] = seconds * 1e9 / (static_cast<double>(n) * static_cast<double>(state.iterations()));
}

// Args: N, skewed, num_leaves.
void BM_GrowTree(benchmark::State& state) {
  const BenchData& d = Data(state.range(0), state.range(1) != 0);
  const int leaves = static_cast<int>(state.range(2));
  double seconds = 0.0;
  int32_t grown = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Tree t = d.learner->Grow(d.grad, d.hess, d.features, leaves, {});
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    grown = t.num_leaves;
    benchmark::DoNotOptimize(grown);
  }
  state.counters["ms_per_tree"] = seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["leaves"] = grown;
}

void Register() {
  const bool smoke = std::getenv("ORVANE_BENCH_SMOKE") != nullptr;
  const int64_t n = smoke ? 20000 : 1000000;
  auto* pass = benchmark::RegisterBenchmark("BM_HistogramPass", BM_HistogramPass)->Unit(benchmark::kMillisecond);
  pass->ArgNames({"N", "skewed", "half", "kernel"});
  for (int skewed : {0, 1}) {
    for (int half : {0, 1}) {
      for (int kernel : {0, 1, 2, 3, 4, 5}) pass->Args({n, skewed, half, kernel});
    }
  }
  auto* sweep = benchmark::RegisterBenchmark("BM_Sweep", BM_Sweep)->Unit(benchmark::kMicrosecond);
  sweep->ArgNames({"N", "skewed", "kernel"});
  for (int kernel : {0, 1, 2}) sweep->Args({n, 0, kernel});
  auto* part = benchmark::RegisterBenchmark("BM_Partition", BM_Partition)->Unit(benchmark::kMicrosecond);
  part->ArgNames({"N", "kernel", "lookup", "all"});
  for (int kernel : {0, 1}) part->Args({n, kernel, 0, 0});
  for (int kernel : {0, 1}) part->Args({n, kernel, 1, 1});
  auto* grow = benchmark::RegisterBenchmark("BM_GrowTree", BM_GrowTree)->Unit(benchmark::kMillisecond);
  grow->ArgNames({"N", "skewed", "leaves"});
  for (int skewed : {0, 1}) {
    for (int leaves : {31, 63}) grow->Args({n, skewed, leaves});
  }
}

const int kRegistered = (Register(), 0);

}  // namespace
}  // namespace orvane
