// BinMapper: binning whole columns (MapArray against the one-value reference
// MapValue), reported as values per second, and fitting one column (Fit
// against a full std::sort of the same values, the cost Fit avoids).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvane/core/binning.h"
#include "orvane/core/rng.h"

namespace {

// The seed alone fixes the column, so a column can be rebuilt identically; each draw is
// Uniform()*2-1.
std::vector<float> RandomColumn(int64_t n, uint64_t seed) {
  orvane::Rng rng(seed);
  std::vector<float> x(static_cast<size_t>(n));
  for (auto& v : x) v = static_cast<float>(rng.Uniform() * 2.0 - 1.0);
  return x;
}

// F column-major columns of N values with their fitted binners (255 bounds).
struct Columns {
  std::vector<std::vector<float>> values;
  std::vector<orvane::BinMapper> mappers;
  // Each column gets its own seed, 100+j, so the columns differ.
  Columns(int64_t n, int f) : values(f), mappers(f) {
    for (int j = 0; j < f; ++j) {
      values[j] = RandomColumn(n, 100 + j);
      mappers[j].Fit(values[j].data(), static_cast<int>(n), 255, orvane::FeatureType::Numerical);
    }
  }
};

// kReference is a compile-time choice between the per-value MapValue loop and one MapArray call
// over the column.
template <bool kReference>
void BM_MapColumns(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int f = static_cast<int>(state.range(1));
  const Columns cols(n, f);
  // One code buffer is reused for every column and iteration.
  std::vector<uint8_t> codes(static_cast<size_t>(n));
  for (auto _ : state) {
    for (int j = 0; j < f; ++j) {
      if (kReference) {
        for (int64_t i = 0; i < n; ++i) codes[i] = cols.mappers[j].MapValue(cols.values[j][i]);
      } else {
        cols.mappers[j].MapArray(cols.values[j].data(), codes.data(), static_cast<int>(n));
      }
      // Marking the codes used after each column keeps any column's binning from being skipped.
      benchmark::DoNotOptimize(codes.data());
      benchmark::ClobberMemory();
    }
  }
  // Each iteration bins n values in each of f columns, e.g. 1,000,000 x 28 = 28 million items.
  state.SetItemsProcessed(state.iterations() * n * f);
}

void BM_Fit(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<float> x = RandomColumn(n, 7);
  for (auto _ : state) {
    // A fresh mapper per iteration means every Fit starts from an empty state.
    orvane::BinMapper b;
    b.Fit(x.data(), static_cast<int>(n), 255, orvane::FeatureType::Numerical);
    benchmark::DoNotOptimize(b.upper_bounds.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_FullSortBaseline(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<float> x = RandomColumn(n, 7);
  std::vector<float> s;
  for (auto _ : state) {
    // Copying x inside the loop gives every sort unsorted input; the copy's cost is part of the
    // timing.
    s = x;
    std::sort(s.begin(), s.end());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Registration happens at run time because row counts depend on ORVANE_BENCH_SMOKE.
void Register() {
  const bool smoke = std::getenv("ORVANE_BENCH_SMOKE") != nullptr;
  const int64_t map_rows = smoke ? 10000 : 1000000;
  benchmark::RegisterBenchmark("BM_MapArray", BM_MapColumns<false>)->Args({map_rows, 28})->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_MapValueLoop", BM_MapColumns<true>)->Args({map_rows, 28})->Unit(benchmark::kMillisecond);
  auto* fit = benchmark::RegisterBenchmark("BM_Fit", BM_Fit)->Unit(benchmark::kMillisecond);
  auto* sort = benchmark::RegisterBenchmark("BM_FullSortBaseline", BM_FullSortBaseline)->Unit(benchmark::kMillisecond);
  // BM_Fit and BM_FullSortBaseline get the same row counts, so the two can be compared size for
  // size.
  for (int64_t n : smoke ? std::vector<int64_t>{10000} : std::vector<int64_t>{10000, 1000000}) {
    fit->Arg(n);
    sort->Arg(n);
  }
}

// The comma expression runs Register during static initialisation, before the benchmarks are
// listed.
const int kRegistered = (Register(), 0);

}  // namespace
