// Whole Dataset::Build (binner fits, binning, token planning) on random
// uniform floats, reported as rows per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/rng.h"

namespace {

std::vector<float> RandomMatrix(int64_t n, int f) {
  orvane::Rng rng(2024);
  std::vector<float> x(static_cast<size_t>(n * f));
  for (auto& v : x) v = static_cast<float>(rng.Uniform());
  return x;
}

void BM_DatasetBuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int f = static_cast<int>(state.range(1));
  const std::vector<float> x = RandomMatrix(n, f);
  const std::vector<float> y(static_cast<size_t>(n), 0.0f);
  const orvane::Config cfg;
  // The INFO line of every build would flood the report: point fd 2 at
  // /dev/null while timing, then put it back.
  std::fflush(stderr);
  const int saved = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, 2);
  for (auto _ : state) {
    auto ds = orvane::Dataset::Build(x.data(), n, f, y.data(), nullptr, nullptr, 0, cfg);
    benchmark::DoNotOptimize(ds.get());
  }
  std::fflush(stderr);
  if (saved >= 0) dup2(saved, 2);
  if (null_fd >= 0) close(null_fd);
  if (saved >= 0) close(saved);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void Register() {
  auto* b = benchmark::RegisterBenchmark("BM_DatasetBuild", BM_DatasetBuild)->Unit(benchmark::kMillisecond);
  if (std::getenv("ORVANE_BENCH_SMOKE") != nullptr) {
    b->Args({10000, 28});
  } else {
    b->Args({100000, 28})->Args({1000000, 28});
  }
}

const int kRegistered = (Register(), 0);

}  // namespace
