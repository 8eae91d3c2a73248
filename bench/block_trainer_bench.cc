// Cost of one boosting iteration against one plain tree at the same size.
//
// BM_OneTree: one 31-leaf tree on all features (the unit of comparison).
// BM_Iteration: one default iteration after the warm-up (8 token trees, the
//   gate tree, 2 inner refit steps) at tier 1 or 2; counters give the phases
//   in milliseconds per iteration and "trees", the iteration's cost in units
//   of BM_OneTree measured on the same data; "passes", the forward passes
//   over the rows an iteration makes.
// BM_Forward: one forward pass with every option on the trainer's state (an
//   iteration runs 1 + 2 x 2 of them at tier 1 and 1 + 2 x 3 at tier 2, inside
//   the attention and refit phases).
// BM_RatioTree / BM_RatioIteration: registered only when ORVANE_RATIO_DATA
//   names a data file written by `bench/compare.py --ratio` (int64 rows,
//   int64 features, rows x features float32 row-major, rows float32 labels):
//   one 31-leaf tree on the binary gradients and one tier-0 (31 token / 2 gate
//   leaves), default tier-1 or default tier-2 iteration on the very rows the
//   peers train on, each binned with its own tier's token plan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "orvane/core/dataset.h"
#include "orvane/core/log.h"
#include "orvane/core/objectives/objective.h"
#include "orvane/core/rng.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/block_trainer.h"
#include "orvane/engine/trees/tree_learner.h"

namespace orvane {
namespace {

constexpr int kFeatures = 28;

bool Smoke() { return std::getenv("ORVANE_BENCH_SMOKE") != nullptr; }

// Data sets by (rows, tier): the tier decides the token plan.
const Dataset& Data(int n, int tier) {
  static std::map<std::pair<int, int>, std::unique_ptr<Dataset>> cache;
  auto& slot = cache[{n, tier}];
  if (slot == nullptr) {
    std::vector<float> x(static_cast<size_t>(n) * kFeatures), y(static_cast<size_t>(n));
    Rng rng(17);
    for (float& v : x) v = static_cast<float>(rng.Uniform() * 2.0 - 1.0);
    for (int r = 0; r < n; ++r) {
      const float* row = &x[static_cast<size_t>(r) * kFeatures];
      y[static_cast<size_t>(r)] = static_cast<float>(std::sin(3.0 * row[0]) + row[1] * row[2] + 0.5 * row[3] +
                                                     0.2 * (rng.Uniform() - 0.5));
    }
    Config cfg;
    cfg.tier = tier;
    const int saved = GlobalLogLevel();
    GlobalLogLevel() = kWarn;  // the data set's INFO line
    slot = Dataset::Build(x.data(), n, kFeatures, y.data(), nullptr, nullptr, 0, cfg);
    GlobalLogLevel() = saved;
  }
  return *slot;
}

Config DefaultConfig(int tier) {
  Config cfg;
  cfg.tier = tier;
  cfg.objective = "regression";
  return cfg;
}

// Gradients of the squared error at the initial scores.
struct Gradients {
  explicit Gradients(const Dataset& d) : grad(static_cast<size_t>(d.num_data)), hess(grad.size()) {
    const Config cfg = DefaultConfig(1);
    auto objective = Objective::Create(cfg);
    const std::vector<double> scores = objective->InitScores(d);
    objective->GetGradients(scores.data(), d.num_data, d.labels.data(), nullptr, grad.data(), hess.data());
  }
  std::vector<double> grad, hess;
};

std::vector<int32_t> AllFeatures() {
  std::vector<int32_t> f(kFeatures);
  for (int i = 0; i < kFeatures; ++i) f[static_cast<size_t>(i)] = i;
  return f;
}

// Seconds of one 31-leaf tree on all features, the best of a few runs.
double OneTreeSeconds(int n) {
  static std::map<int, double> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const Dataset& d = Data(n, 1);
  const Config cfg = DefaultConfig(1);
  const Gradients g(d);
  TreeLearner learner(cfg, d.bins, d.num_data, d.num_features);
  const std::vector<int32_t> features = AllFeatures();
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(learner.Grow(g.grad, g.hess, features, 31, {}));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  cache[n] = best;
  return best;
}

void BM_OneTree(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Dataset& d = Data(n, 1);
  const Config cfg = DefaultConfig(1);
  const Gradients g(d);
  TreeLearner learner(cfg, d.bins, d.num_data, d.num_features);
  const std::vector<int32_t> features = AllFeatures();
  for (auto _ : state) benchmark::DoNotOptimize(learner.Grow(g.grad, g.hess, features, 31, {}));
}

// A trainer past its warm-up, with the uniform token mix as carrier.
struct Training {
  Training(int n, int tier) : cfg(DefaultConfig(tier)), data(Data(n, tier)) {
    objective = Objective::Create(cfg);
    objective->Init(data);
    scores = objective->InitScores(data);
    trainer = std::make_unique<BlockTrainer>(cfg, data, *objective);
    iter = trainer->warmup_iters + 1;
    carrier.assign(static_cast<size_t>(n) * static_cast<size_t>(trainer->num_tokens),
                   1.0f / static_cast<float>(trainer->num_tokens));
  }
  Config cfg;
  const Dataset& data;
  std::unique_ptr<Objective> objective;
  std::unique_ptr<BlockTrainer> trainer;
  std::vector<double> scores;
  std::vector<float> carrier;
  int iter = 1;
  // What the booster passes: the trainer keeps no token mix in one-token mode.
  const std::vector<float>& Carrier() const { return trainer->work.token_mix.empty() ? none : carrier; }
  const std::vector<float> none;
};

// Runs the benchmark's iterations of trainer.TrainOneIter, sets the phase
// counters (milliseconds per iteration) and returns the total seconds.
double TimePhases(benchmark::State& state, BlockTrainer& trainer, int iter, std::vector<double>& scores,
                  const std::vector<float>& carrier) {
  BlockTrainer::PhaseTimes sum;
  double total = 0.0;
  const int64_t passes_before = trainer.work.forward_passes;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(trainer.TrainOneIter(iter, scores, carrier));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const BlockTrainer::PhaseTimes& p = trainer.times;
    sum.gradients += p.gradients;
    sum.trees += p.trees;
    sum.attention += p.attention;
    sum.refit += p.refit;
    sum.line_search += p.line_search;
    sum.finish += p.finish;
  }
  const double iters = static_cast<double>(state.iterations());
  auto ms = [iters](double s) { return 1e3 * s / iters; };
  state.counters["grad_ms"] = ms(sum.gradients);
  state.counters["trees_ms"] = ms(sum.trees);
  state.counters["attn_init_ms"] = ms(sum.attention);
  state.counters["refit_ms"] = ms(sum.refit);
  state.counters["search_ms"] = ms(sum.line_search);
  state.counters["pack_ms"] = ms(sum.finish);
  // Forward passes over the rows an iteration makes (BlockWork::forward_passes).
  state.counters["passes"] = static_cast<double>(trainer.work.forward_passes - passes_before) / iters;
  return total;
}

// Args: rows, tier.
void BM_Iteration(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Training t(n, static_cast<int>(state.range(1)));
  const double total = TimePhases(state, *t.trainer, t.iter, t.scores, t.Carrier());
  state.counters["trees"] = total / static_cast<double>(state.iterations()) / OneTreeSeconds(n);
}

// Args: rows, tier.
void BM_Forward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Training t(n, static_cast<int>(state.range(1)));
  BlockTrainer& tr = *t.trainer;
  tr.TrainOneIter(t.iter, t.scores, t.Carrier());
  const AttentionEngine engine(t.cfg, n, t.data.GetTokenPlan());
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    engine.Forward(tr.params, tr.readout_lut, tr.sa_lut, tr.grad, tr.hess, tr.work, false, ForwardOpts::All());
    benchmark::DoNotOptimize(tr.work.output.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["trees"] = total / static_cast<double>(state.iterations()) / OneTreeSeconds(n);
}

void Rows(benchmark::internal::Benchmark* b) {
  b->ArgName("N");
  b->Arg(Smoke() ? 2000 : 100000);
}

void RowsAndTiers(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "tier"});
  const int n = Smoke() ? 2000 : 100000;
  b->Args({n, 0});
  b->Args({n, 1});
  b->Args({n, 2});
  if (!Smoke()) b->Args({200000, 0});
}

// The --ratio rows, read once, binned per tier as a user's data set would be:
// the tier decides the token plan, so a tier-1 or tier-2 iteration's token
// trees see their planned feature lists, not every feature.
const Dataset& RatioData(int tier) {
  static std::vector<float> x, y;
  static size_t n = 0, nf = 0;
  if (x.empty()) {
    std::FILE* f = std::fopen(std::getenv("ORVANE_RATIO_DATA"), "rb");
    int64_t shape[2] = {0, 0};
    if (f == nullptr || std::fread(shape, sizeof(int64_t), 2, f) != 2) std::abort();
    n = static_cast<size_t>(shape[0]);
    nf = static_cast<size_t>(shape[1]);
    x.resize(n * nf);
    y.resize(n);
    if (std::fread(x.data(), sizeof(float), x.size(), f) != x.size() ||
        std::fread(y.data(), sizeof(float), y.size(), f) != y.size()) {
      std::abort();
    }
    std::fclose(f);
  }
  static std::map<int, std::unique_ptr<Dataset>> cache;
  auto& slot = cache[tier];
  if (slot == nullptr) {
    Config cfg;
    cfg.tier = tier;
    const int saved = GlobalLogLevel();
    GlobalLogLevel() = kWarn;
    slot = Dataset::Build(x.data(), static_cast<int>(n), static_cast<int>(nf), y.data(), nullptr, nullptr, 0, cfg);
    GlobalLogLevel() = saved;
  }
  return *slot;
}

// The settings compare.py gives every library, on the binary task.
Config RatioConfig(int tier) {
  Config cfg;
  cfg.tier = tier;
  cfg.objective = "binary";
  cfg.min_data_in_leaf = 20;
  cfg.min_sum_hessian_in_leaf = 1e-3;
  cfg.lambda_v = 1.0;
  if (tier == 0) {
    cfg.num_iterations = 50;
    cfg.token_num_leaves = 31;
    cfg.gate_num_leaves = 2;
  }
  return cfg;
}

void BM_RatioTree(benchmark::State& state) {
  const Dataset& d = RatioData(0);
  const Config cfg = RatioConfig(0);
  auto objective = Objective::Create(cfg);
  objective->Init(d);
  const std::vector<double> scores = objective->InitScores(d);
  std::vector<double> grad(static_cast<size_t>(d.num_data)), hess(grad.size());
  objective->GetGradients(scores.data(), d.num_data, d.labels.data(), nullptr, grad.data(), hess.data());
  TreeLearner learner(cfg, d.bins, d.num_data, d.num_features);
  std::vector<int32_t> features(static_cast<size_t>(d.num_features));
  for (int32_t i = 0; i < d.num_features; ++i) features[static_cast<size_t>(i)] = i;
  // min_ms: the fastest single tree, steadier than the mean on a shared
  // machine whose other jobs come and go.
  double fastest = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(learner.Grow(grad, hess, features, 31, {}));
    fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["min_ms"] = 1e3 * fastest;
}

void BM_RatioIteration(benchmark::State& state) {
  const int tier = static_cast<int>(state.range(0));
  const Dataset& d = RatioData(tier);
  const Config cfg = RatioConfig(tier);
  auto objective = Objective::Create(cfg);
  objective->Init(d);
  std::vector<double> scores = objective->InitScores(d);
  BlockTrainer trainer(cfg, d, *objective);
  const int iter = trainer.warmup_iters + 1;
  const std::vector<float> carrier(
      static_cast<size_t>(d.num_data) * static_cast<size_t>(trainer.num_tokens),
      1.0f / static_cast<float>(trainer.num_tokens));
  // The booster passes the token mix the trainer keeps (none in one-token mode).
  const std::vector<float> none;
  const std::vector<float>& passed = trainer.work.token_mix.empty() ? none : carrier;
  TimePhases(state, trainer, iter, scores, passed);
}

const bool kRatioRegistered = [] {
  if (std::getenv("ORVANE_RATIO_DATA") == nullptr) return false;
  benchmark::RegisterBenchmark("BM_RatioTree", BM_RatioTree)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RatioIteration", BM_RatioIteration)
      ->ArgName("tier")
      ->Arg(0)
      ->Arg(1)
      ->Arg(2)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

BENCHMARK(BM_OneTree)->Apply(Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iteration)->Apply(RowsAndTiers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward)->Apply(RowsAndTiers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
