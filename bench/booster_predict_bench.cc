// Block-model prediction on random 31-leaf blocks over 28 features, 1000 rows
// per call. "ns_per_block_row" is the time of Booster::Predict minus that of
// the same call on a model without blocks, per block and row; that model-free
// time is "binning_ns_per_row" (binning the row's 28 values, initial scores).
// Tier 0 has T = 1, H = 1, tiers 1 and 2 T = 8, H = 2; tier 2 adds
// self-attention with zero queries, as training leaves them (its weights then
// do not depend on the leaves), and variant "sa_queries:1" with random ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/blocks/random_block.h"
#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/rng.h"
#include "orvane/engine/booster/booster.h"

namespace orvane {
namespace {

constexpr int kFeatures = 28;
constexpr int kLeaves = 31;
constexpr int kRows = 1000;

// Splits a random leaf until the tree has kLeaves leaves: paths of random
// length, as leaf-wise growth gives.
Tree RandomTree(Rng& rng) {
  Tree tree;
  while (tree.num_leaves < kLeaves) {
    const auto leaf = static_cast<int32_t>(rng.Next() % static_cast<uint64_t>(tree.num_leaves));
    tree.SplitLeaf(leaf, static_cast<int32_t>(rng.Next() % kFeatures), static_cast<uint8_t>(1 + rng.Next() % 254),
                   rng.Next() % 2 == 0);
  }
  return tree;
}

AttentiveBlock RandomBlock(Rng& rng, int tier, bool sa_queries) {
  const int T = tier == 0 ? 1 : 8, H = tier == 0 ? 1 : 2, D = 4;
  AttentiveBlock b;
  b.num_tokens = T;
  b.num_heads = H;
  b.num_outputs = 1;
  b.d_attn = D;
  b.attention_mode = "qk_leaf";
  b.tier = tier;
  b.gate_leaves = kLeaves;
  b.gate_tree = RandomTree(rng);
  for (int t = 0; t < T; ++t) {
    b.token_trees.push_back(RandomTree(rng));
    b.leaves_per_token.push_back(kLeaves);
  }
  block_fixture::SizePackedArrays(b);
  block_fixture::DrawPackedParams(b, rng,
                                  {.leaf_values = 0.1,
                                   .queries = 0.5,
                                   .keys = 0.5,
                                   .readout_bias = 0.05,
                                   .sa_queries = sa_queries ? 0.5 : 0.0,
                                   .sa_keys = 0.5,
                                   .pair_bias = 0.05});
  return b;
}

struct Fixture {
  Fixture() : rows(static_cast<size_t>(kRows) * kFeatures) {
    Rng rng(5);
    const int n = 2000;
    std::vector<float> x(static_cast<size_t>(n) * kFeatures), y(static_cast<size_t>(n), 0.0f);
    block_fixture::Fill(x, rng, 2.0);
    block_fixture::Fill(rows, rng, 2.0);
    Config cfg;
    cfg.objective = "regression";
    train = Dataset::Build(x.data(), n, kFeatures, y.data(), nullptr, nullptr, 0, cfg);
  }
  std::vector<float> rows;
  std::shared_ptr<Dataset> train;
};

Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

std::unique_ptr<Booster> MakeBooster(int tier, int blocks, bool sa_queries) {
  Config cfg;
  cfg.objective = "regression";
  cfg.tier = tier;
  auto booster = std::make_unique<Booster>(cfg, Data().train);
  booster->model.init_score = {0.0};
  Rng rng(static_cast<uint64_t>(tier) * 1000 + static_cast<uint64_t>(blocks));
  for (int i = 0; i < blocks; ++i) booster->model.blocks.push_back(RandomBlock(rng, tier, sa_queries));
  return booster;
}

double SecondsPerCall(const Booster& booster, int reps) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(booster.Predict(Data().rows.data(), kRows, kFeatures));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Args: tier, blocks, random self-attention queries.
void BM_Predict(benchmark::State& state) {
  const int tier = static_cast<int>(state.range(0));
  const int blocks = static_cast<int>(state.range(1));
  const std::unique_ptr<Booster> empty = MakeBooster(tier, 0, false);
  const double binning = SecondsPerCall(*empty, 20);
  const std::unique_ptr<Booster> booster = MakeBooster(tier, blocks, state.range(2) != 0);
  booster->Predict(Data().rows.data(), 1, kFeatures);  // builds the prediction cache
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(booster->Predict(Data().rows.data(), kRows, kFeatures));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_call = total / static_cast<double>(state.iterations());
  state.counters["ns_per_block_row"] = (per_call - binning) * 1e9 / (static_cast<double>(kRows) * blocks);
  state.counters["binning_ns_per_row"] = binning * 1e9 / kRows;
}

void Register() {
  const bool smoke = std::getenv("ORVANE_BENCH_SMOKE") != nullptr;
  for (int variant : {0, 1, 2, 3}) {
    const int tier = std::min(variant, 2);
    for (int blocks : {100, 1000}) {
      if (smoke && blocks > 100) continue;
      benchmark::RegisterBenchmark("BM_Predict", BM_Predict)
          ->ArgNames({"tier", "blocks", "sa_queries"})
          ->Args({tier, smoke ? 2 : blocks, variant == 3 ? 1 : 0})
          ->Unit(benchmark::kMillisecond);
    }
  }
}

const int registered = (Register(), 0);

}  // namespace
}  // namespace orvane
