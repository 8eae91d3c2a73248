// The tier-5 engine at the default network (F 10, d 64, r 128, G 3, T 4, H 4,
// Q 4, m 2, binary) with a saved context of 2,048 rows.
//
// BM_Train/epochs:e/valid:v: one Train on a fresh engine over 4,096 training
// rows (E 1,024, Q 256, C 768, four episodes an epoch) with icl_epochs e and,
// when v is 1, a validation set of 1,024 rows (each epoch a context cache
// over 2,048 rows and every validation row). epochs:0 is the fixed cost
// (model, workspace, the saved context); an epoch costs epochs:1 minus it.
// BM_FirstCacheBuild: EnsureCache of a fresh engine (the 2,048 context rows
// through the forward-only stages chunk by chunk, keys and values straight
// into the cache). BM_CacheBuildBatchPass: the same cache from the batch pass
// over all of them (one dropout-free Forward, the workspace of every row),
// the form the chunked build is tested against.
// BM_Predict: Predict of 1,024 raw rows against the built cache, binning and
// normalisation included; rows_per_s.
// The weights are a freshly initialised network's: prediction costs the same
// whatever the values.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/binning.h"
#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/log.h"
#include "orvane/core/rng.h"
#include "orvane/icl/engine/icl_engine.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {
namespace {

bool Smoke() { return std::getenv("ORVANE_BENCH_SMOKE") != nullptr; }

int Features() { return Smoke() ? 3 : 10; }
int ContextRows() { return Smoke() ? 16 : 2048; }
int PredictRows() { return Smoke() ? 16 : 1024; }

IclDims BenchDims() {
  IclDims dims;  // the defaults: binary, d 64, r 128, G 3, T 4, H 4, Q 4, m 2
  dims.n_features = Features();
  if (Smoke()) {
    dims.d_model = 8;
    dims.row_dim = 8;
    dims.heads = 2;
    dims.grid_layers = 1;
    dims.icl_layers = 1;
  }
  return dims;
}

// Codes 1..32 of every feature, about 5% missing, labels 0 and 1.
std::shared_ptr<IclSaved> SavedState() {
  auto saved = std::make_shared<IclSaved>();
  saved->model.Build(BenchDims());
  saved->model.Init(1);
  saved->objective = "binary";
  ContextSnapshot& ctx = saved->context;
  ctx.n_rows = ContextRows();
  ctx.n_features = Features();
  Rng rng(2);
  for (int64_t i = 0; i < int64_t{ctx.n_rows} * ctx.n_features; ++i) {
    const bool missing = rng.Uniform() < 0.05;
    ctx.missing.push_back(missing ? 1 : 0);
    ctx.x.push_back(missing ? 0.0f : static_cast<float>(1 + rng.Next() % 32) / 16.0f - 1.0f);
  }
  for (int32_t r = 0; r < ctx.n_rows; ++r) {
    ctx.y.push_back(static_cast<float>(rng.Next() % 2));
    ctx.row_ids.push_back(r);
  }
  return saved;
}

std::vector<BinMapper> Binners() {
  BinMapper m;
  for (int b = 1; b <= 32; ++b) m.upper_bounds.push_back(static_cast<float>(b) / 8.0f - 2.0f);
  return std::vector<BinMapper>(static_cast<size_t>(Features()), m);
}

int TrainRows() { return Smoke() ? 64 : 4096; }
int ValidRows() { return Smoke() ? 16 : 1024; }

// Raw rows uniform in [-2, 2), a label from two features.
struct Table {
  Table(int n, uint64_t seed) : rows(n), x(static_cast<size_t>(n * Features())) {
    Rng rng(seed);
    for (float& v : x) v = static_cast<float>(rng.Uniform() * 4.0 - 2.0);
    for (int r = 0; r < n; ++r) y.push_back(x[static_cast<size_t>(r * Features())] + x[static_cast<size_t>(r * Features() + 1)] > 0);
  }
  int rows;
  std::vector<float> x;
  std::vector<float> y;
};

Config TrainSettings(int epochs) {
  std::map<std::string, std::string> p = {{"objective", "binary"}, {"tier", "5"}, {"seed", "1"},
                                          {"icl_epochs", std::to_string(epochs)}};
  if (Smoke()) {
    p.insert({{"icl_d_model", "8"}, {"icl_row_dim", "8"}, {"icl_heads", "2"}, {"icl_grid_layers", "1"},
              {"icl_icl_layers", "1"}, {"context_size", "16"}, {"icl_episode_rows", "32"}});
  }
  return Config::FromMap(p);
}

void BM_Train(benchmark::State& state) {
  GlobalLogLevel() = kWarn;  // no epoch lines
  const Table rows(TrainRows(), 4), valid_rows(ValidRows(), 5);
  const std::shared_ptr<Dataset> train =
      Dataset::Build(rows.x.data(), rows.rows, Features(), rows.y.data(), nullptr, nullptr, 0, Config());
  const std::shared_ptr<Dataset> valid =
      Dataset::BuildLike(*train, valid_rows.x.data(), valid_rows.rows, valid_rows.y.data(), nullptr, nullptr, 0);
  const Config cfg = TrainSettings(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    IclEngine engine(cfg, train.get());
    if (state.range(1) != 0) engine.valid = valid.get();
    engine.Train();
    benchmark::DoNotOptimize(engine.saved.get());
  }
}
BENCHMARK(BM_Train)
    ->ArgNames({"epochs", "valid"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_FirstCacheBuild(benchmark::State& state) {
  const auto saved = SavedState();
  for (auto _ : state) {
    const IclEngine engine(saved);
    engine.EnsureCache();
    benchmark::DoNotOptimize(engine.cache.get());
  }
  state.counters["context_rows"] = ContextRows();
}
BENCHMARK(BM_FirstCacheBuild)->Unit(benchmark::kMillisecond);

void BM_CacheBuildBatchPass(benchmark::State& state) {
  const auto saved = SavedState();
  const IclNetwork net(saved->model.dims);
  for (auto _ : state) {
    Workspace ws;
    ContextCache cache;
    net.BuildContextCache(saved->model, saved->context, ws, cache);
    benchmark::DoNotOptimize(cache.grid_k.data());
  }
  state.counters["context_rows"] = ContextRows();
}
BENCHMARK(BM_CacheBuildBatchPass)->Unit(benchmark::kMillisecond);

void BM_Predict(benchmark::State& state) {
  const IclEngine engine(SavedState());
  engine.EnsureCache();
  const std::vector<BinMapper> binners = Binners();
  std::vector<float> rows(static_cast<size_t>(PredictRows() * Features()));
  Rng rng(3);
  for (float& v : rows) v = static_cast<float>(rng.Uniform() * 4.0 - 2.0);
  for (auto _ : state) benchmark::DoNotOptimize(engine.Predict(rows.data(), PredictRows(), Features(), binners));
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(PredictRows()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Predict)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::icl
