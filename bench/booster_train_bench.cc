// Booster::Train with default settings (8 tokens, 2 heads, 31-leaf trees) at
// tiers 1 and 2 on a synthetic binary table of 100 000 x 28 rows, 100
// iterations, with a validation set of 20 000 rows: "s_per_iter" is seconds
// per boosting iteration of the whole loop (trainer, metrics, validation
// scoring). The smoke run uses 2 000 rows and 3 iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/rng.h"
#include "orvane/engine/booster/booster.h"

namespace orvane {
namespace {

constexpr int kFeatures = 28;

struct Table {
  Table(int n, uint64_t seed) : x(static_cast<size_t>(n) * kFeatures), y(static_cast<size_t>(n)) {
    Rng rng(seed);
    for (float& v : x) v = static_cast<float>(rng.Uniform() * 4.0 - 2.0);
    for (int r = 0; r < n; ++r) {
      const float* row = &x[static_cast<size_t>(r) * kFeatures];
      double t = std::sin(row[0]) + row[1] * row[2] - 0.5 * row[3] + 0.25 * (row[4] > 0.5 ? 1.0 : -1.0);
      t += 0.5 * (rng.Uniform() - 0.5);
      y[static_cast<size_t>(r)] = t > 0.0 ? 1.0f : 0.0f;
    }
  }
  std::vector<float> x, y;
};

// Args: tier, rows, iterations.
void BM_Train(benchmark::State& state) {
  const int tier = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const int iterations = static_cast<int>(state.range(2));
  const int nv = n / 5;
  const Table train_rows(n, 1), valid_rows(nv, 2);
  const Config cfg = Config::FromMap({{"objective", "binary"},
                                      {"tier", std::to_string(tier)},
                                      {"num_iterations", std::to_string(iterations)}});
  std::shared_ptr<Dataset> train =
      Dataset::Build(train_rows.x.data(), n, kFeatures, train_rows.y.data(), nullptr, nullptr, 0, cfg);
  std::shared_ptr<Dataset> valid =
      Dataset::BuildLike(*train, valid_rows.x.data(), nv, valid_rows.y.data(), nullptr, nullptr, 0);
  double seconds = 0.0;
  for (auto _ : state) {
    Booster booster(cfg, train);
    booster.AddValidData(valid);
    const auto start = std::chrono::steady_clock::now();
    booster.Train();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["s_per_iter"] = seconds / static_cast<double>(state.iterations()) / iterations;
}

void Register() {
  const bool smoke = std::getenv("ORVANE_BENCH_SMOKE") != nullptr;
  for (int tier : {1, 2}) {
    benchmark::RegisterBenchmark("BM_Train", BM_Train)
        ->ArgNames({"tier", "rows", "boosting_iters"})
        ->Args({tier, smoke ? 2000 : 100000, smoke ? 3 : 100})
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
}

const int registered = (Register(), 0);

}  // namespace
}  // namespace orvane
