// Token planning on random bin codes with correlated column pairs: the whole
// TokenPlanner::Build (distances over min(N, 100000) rows, then merging), and
// the distance matrix alone against its row-by-row reference on a smaller case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvane/core/code_distance.h"
#include "orvane/core/config.h"
#include "orvane/core/rng.h"
#include "orvane/core/token_plan.h"

namespace {

// Odd columns follow the previous column with a fifth of their codes redrawn.
std::vector<std::vector<uint8_t>> RandomCodes(int64_t n, int f) {
  orvane::Rng rng(31);
  std::vector<std::vector<uint8_t>> bins(f, std::vector<uint8_t>(static_cast<size_t>(n)));
  for (int j = 0; j < f; ++j) {
    for (int64_t i = 0; i < n; ++i) {
      const bool follow = (j % 2 == 1) && rng.Uniform() < 0.8;
      bins[j][i] = follow ? bins[j - 1][i] : static_cast<uint8_t>(1 + rng.Next() % 255);
    }
  }
  return bins;
}

void BM_TokenPlanBuild(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int f = static_cast<int>(state.range(1));
  const auto bins = RandomCodes(n, f);
  const std::vector<bool> categorical(f, false);
  const std::vector<double> missing(f, 0.0);
  const orvane::Config cfg;
  for (auto _ : state) {
    orvane::TokenPlan plan = orvane::TokenPlanner::Build(bins, static_cast<int>(n), f, cfg, categorical, missing);
    benchmark::DoNotOptimize(plan.token_features.data());
  }
}

template <bool kReference>
void BM_CodeDistance(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int f = static_cast<int>(state.range(1));
  const auto bins = RandomCodes(n, f);
  std::vector<const uint8_t*> columns;
  for (const auto& c : bins) columns.push_back(c.data());
  for (auto _ : state) {
    std::vector<double> d = kReference ? orvane::CodeDistanceMatrixReference(columns, n)
                                       : orvane::CodeDistanceMatrix(columns, n);
    benchmark::DoNotOptimize(d.data());
  }
  // Cells of the row-by-column products behind the pair sums.
  state.SetItemsProcessed(state.iterations() * n * f * (f - 1) / 2);
}

void Register() {
  const bool smoke = std::getenv("ORVANE_BENCH_SMOKE") != nullptr;
  auto* build = benchmark::RegisterBenchmark("BM_TokenPlanBuild", BM_TokenPlanBuild)->Unit(benchmark::kMillisecond);
  auto* fast = benchmark::RegisterBenchmark("BM_CodeDistance", BM_CodeDistance<false>)->Unit(benchmark::kMillisecond);
  auto* ref = benchmark::RegisterBenchmark("BM_CodeDistanceReference", BM_CodeDistance<true>)->Unit(benchmark::kMillisecond);
  if (smoke) {
    build->Args({2000, 32});
    fast->Args({2000, 16});
    ref->Args({2000, 16});
  } else {
    build->Args({100000, 512})->Iterations(3);
    fast->Args({100000, 64});
    ref->Args({100000, 64});
  }
}

const int kRegistered = (Register(), 0);

}  // namespace
