// Multi-output trees on a synthetic N x 28 table with codes spread over 255
// bins: "ns_per_row_feature" is wall time per (row, feature) update of a
// K-output histogram pass, "ms_per_tree" the time of one
// TreeLearner::GrowMultiOutput (K = 1 gives the single-output cost of the same
// structure; TreeLearner::Grow is in tree_learner_bench.cc).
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
#include "orvane/engine/trees/tree_learner.h"

namespace orvane {
namespace {

// Builds one synthetic table per (N, K) pair, with K gradient and hessian outputs per row, and
// times two things on it. The first is a K-output histogram pass, run either by
// HistogramBuilder::BuildMulti over row-major bins or by the reference kernel over the column
// bins. The second is one GrowMultiOutput call. The table is built in Data before the timed loop,
// and each iteration times only the kernel call with steady_clock.
constexpr int kFeatures = 28;

struct MultiData {
  MultiData(int64_t n, int k) : K(k), cols(kFeatures, std::vector<uint8_t>(static_cast<size_t>(n))) {
    Rng rng(23);
    for (auto& col : cols) {
      // Codes are drawn from 1..255, so no row takes the missing code 0.
      for (auto& c : col) c = static_cast<uint8_t>(1 + rng.Next() % 255);
    }
    // Output k: steps on features k..k+7, a smooth term and noise, as
    // residuals at score 0; hessians of a softmax's size.
    const auto code = [this](int64_t f, int64_t r) {
      // Feature indices past the last one wrap around: for example, k + 8 = 30 reads feature 2.
      return cols[static_cast<size_t>(f % kFeatures)][static_cast<size_t>(r)];
    };
    for (int64_t r = 0; r < n; ++r) {
      for (int k = 0; k < K; ++k) {
        double y = 0.0;
        for (int j = 0; j < 8; ++j) y += (j % 2 ? 1.0 : -0.7) * (code(k + j, r) > 60 + 20 * j ? 1 : -1);
        y += (code(k + 8, r) - 128.0) / 64.0 + 0.5 * (rng.Uniform() - 0.5);
        // Outputs are interleaved by row, so output k of row r sits at index r * K + k; row 1,
        // output 2 is at K + 2.
        grad.push_back(-y);
        hess.push_back(0.1 + 0.2 * rng.Uniform());
      }
    }
    rows_all.resize(static_cast<size_t>(n));
    for (int32_t r = 0; r < n; ++r) {
      rows_all[static_cast<size_t>(r)] = r;
      // The half is drawn after all the targets, keeping each row with probability 0.5, and stays
      // in ascending order.
      if (rng.Uniform() < 0.5) rows_half.push_back(r);
    }
    for (int32_t f = 0; f < kFeatures; ++f) features.push_back(f);
    row_bins = RowMajorBins(cols, n, kFeatures);
    // One learner per (N, K) is built here and reused by every GrowMultiOutput iteration.
    learner = std::make_unique<TreeLearner>(cfg, cols, static_cast<int>(n), kFeatures);
    // Offsets are prefix sums of bin counts, so offsets.back() is the total number of cells; with
    // 256 bins per feature it would be 28 * 256 = 7168.
    offsets.push_back(0);
    for (int32_t f : features) offsets.push_back(offsets.back() + learner->num_bins[static_cast<size_t>(f)]);
  }

  int K;
  Config cfg;
  std::vector<std::vector<uint8_t>> cols;
  std::vector<double> grad, hess;
  std::vector<int32_t> rows_all, rows_half, features, offsets;
  RowMajorBins row_bins;
  std::unique_ptr<TreeLearner> learner;
};

const MultiData& Data(int64_t n, int K) {
  // Each (N, K) table is built once and shared by both benchmarks, so the pass and the grow runs
  // see the same data.
  static std::map<std::pair<int64_t, int>, std::unique_ptr<MultiData>> cache;
  auto& d = cache[{n, K}];
  if (!d) d = std::make_unique<MultiData>(n, K);
  return *d;
}

using Clock = std::chrono::steady_clock;

// Args: N, K, row list (0 = every row, 1 = a random half), kernel (0 =
// HistogramBuilder::BuildMulti, 1 = BuildHistogramReferenceMO).
void BM_MultiHistogramPass(benchmark::State& state) {
  const int K = static_cast<int>(state.range(1));
  const MultiData& d = Data(state.range(0), K);
  const std::vector<int32_t>& rows = state.range(2) ? d.rows_half : d.rows_all;
  const size_t cells = static_cast<size_t>(d.offsets.back());
  // Per-cell sums hold K values each; the counts hold one per cell.
  std::vector<double> hg(cells * static_cast<size_t>(K)), hh(hg.size()), sg(static_cast<size_t>(K)), sh(sg);
  std::vector<int64_t> hc(cells);
  HistogramBuilder builder;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The reference kernel gets buffers zeroed on every iteration, and that zeroing falls inside
    // its timed span.
    if (state.range(3) == 1) {
      std::fill(hg.begin(), hg.end(), 0.0);
      std::fill(hh.begin(), hh.end(), 0.0);
      std::fill(hc.begin(), hc.end(), 0);
      BuildHistogramReferenceMO(d.cols, d.features, d.offsets, rows, K, d.grad.data(), d.hess.data(),
                                hg.data(), hh.data(), hc.data());
    } else {
      builder.BuildMulti(d.row_bins, d.features, d.offsets, rows, K, d.grad.data(), d.hess.data(),
                         hg.data(), hh.data(), hc.data(), sg.data(), sh.data());
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(hg.data());
  }
  // The update count leaves K out, so the counter is cost per (row, feature) whatever K is; for
  // example, 1,000,000 rows over 28 features over 10 iterations gives 2.8e8 updates.
  const double updates = static_cast<double>(rows.size()) * kFeatures * static_cast<double>(state.iterations());
  state.counters["ns_per_row_feature"] = seconds * 1e9 / updates;
}

// Args: N, K, num_leaves.
void BM_GrowMultiOutput(benchmark::State& state) {
  const int K = static_cast<int>(state.range(1));
  const MultiData& d = Data(state.range(0), K);
  const int leaves = static_cast<int>(state.range(2));
  double seconds = 0.0;
  int32_t grown = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Tree t = d.learner->GrowMultiOutput(d.grad, d.hess, K, d.features, leaves, {});
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    grown = t.num_leaves;
    benchmark::DoNotOptimize(grown);
  }
  state.counters["ms_per_tree"] = seconds * 1e3 / static_cast<double>(state.iterations());
  // This reports the last tree's leaf count, which can fall short of the requested limit.
  state.counters["leaves"] = grown;
}

void Register() {
  const bool smoke = std::getenv("ORVANE_BENCH_SMOKE") != nullptr;
  // With ORVANE_BENCH_SMOKE set, the smaller table keeps the runs short.
  const int64_t n = smoke ? 20000 : 1000000;
  auto* pass = benchmark::RegisterBenchmark("BM_MultiHistogramPass", BM_MultiHistogramPass)
                   ->Unit(benchmark::kMillisecond);
  pass->ArgNames({"N", "K", "half", "kernel"});
  for (int K : {3, 10}) {
    for (int half : {0, 1}) {
      for (int kernel : {0, 1}) pass->Args({n, K, half, kernel});
    }
  }
  auto* grow = benchmark::RegisterBenchmark("BM_GrowMultiOutput", BM_GrowMultiOutput)->Unit(benchmark::kMillisecond);
  grow->ArgNames({"N", "K", "leaves"});
  for (int K : {1, 3, 10}) grow->Args({n, K, 31});
}

// Runs Register during static initialisation, before the benchmark library's main runs.
const int kRegistered = (Register(), 0);

}  // namespace
}  // namespace orvane
