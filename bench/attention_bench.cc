// Cost of one attention forward pass over the training rows: the figure
// "per_row" is seconds per row per pass. Readout attention costs H*T expf per
// row, self-attention (tier 2) H*T*T more, which dominates at T = 16.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "orvane/core/rng.h"
#include "orvane/engine/attention_engine.h"

namespace orvane {
namespace {

constexpr int kLeaves = 31;  // token_num_leaves and gate_num_leaves defaults

// Builds one block's parameters, work arrays and lookup tables from the fixed seed 7, so every run
// times the same data; K is the number of outputs per row.
struct BenchBlock {
  BenchBlock(int N, int T, int H, int K, int tier) {
    cfg.tier = tier;
    // Every one of the T tokens gets kLeaves leaves.
    params.Init(T, H, K, cfg.d_attn, "qk_leaf", kLeaves, std::vector<int32_t>(static_cast<size_t>(T), kLeaves), tier);
    work.Resize(N, T, H, K, tier);
    Rng rng(7);
    // Leaf ids are reduced modulo kLeaves, so each falls in 0..30.
    for (int16_t& l : work.leaf_ids) l = static_cast<int16_t>(rng.Next() % kLeaves);
    for (float& v : params.leaf_values) v = static_cast<float>(rng.Uniform() - 0.5);
    for (float& v : params.queries) v = static_cast<float>(rng.Uniform() - 0.5);
    for (float& v : params.keys) v = static_cast<float>(rng.Uniform() - 0.5);
    for (float& v : params.sa_queries) v = static_cast<float>(rng.Uniform() - 0.5);
    for (float& v : params.sa_keys) v = static_cast<float>(rng.Uniform() - 0.5);
    // One gradient per row and output (N*K). The hessians are all 1.0 and are set before the
    // gradients are drawn, so the draw order and values stay fixed.
    grad.resize(static_cast<size_t>(N) * static_cast<size_t>(K));
    hess.assign(grad.size(), 1.0);
    for (double& g : grad) g = rng.Uniform() - 0.5;
    const AttentionEngine engine(cfg, N, plan);
    // The tables below are built from params after InitParams, so they match the parameters the
    // engine set up; the self-attention table exists only from tier 2.
    engine.InitParams(params, grad, hess, work);
    engine.BuildReadoutLUT(params, readout);
    if (tier >= 2) engine.BuildSelfAttnLUT(params, self_attention);
  }

  Config cfg;
  TokenPlan plan;
  BlockParams params;
  BlockWork work;
  ReadoutLUT readout;
  SelfAttnLUT self_attention;
  std::vector<double> grad, hess;
};

// Args: N, T, H, tier, all options (1) or the line search's attention-only pass (0).
void BM_Forward(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  BenchBlock b(N, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)), 1,
               static_cast<int>(state.range(3)));
  // The engine below reads b.cfg, so lambda_div must be set before it is constructed.
  b.cfg.lambda_div = 0.001;
  // Without "all", only readout and self-attention are recomputed; with it, ForwardOpts::All()
  // replaces these options.
  ForwardOpts opts;
  opts.readout = true;
  opts.self_attn = true;
  if (state.range(4) != 0) opts = ForwardOpts::All();
  const AttentionEngine engine(b.cfg, N, b.plan);
  for (auto _ : state) {
    engine.Forward(b.params, b.readout, b.self_attention, b.grad, b.hess, b.work, false, opts);
    // DoNotOptimize plus ClobberMemory keep the pass's writes to output from being dropped as
    // unused.
    benchmark::DoNotOptimize(b.work.output.data());
    benchmark::ClobberMemory();
  }
  // An iteration-invariant rate of N gives rows per second; kInvert turns it into seconds per row,
  // e.g. 16384 rows in 1.6 ms gives about 98 ns.
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "T", "H", "tier", "all"});
  // The smoke run times one small tier-2 case with all options.
  if (std::getenv("ORVANE_BENCH_SMOKE") != nullptr) {
    b->Args({256, 8, 2, 2, 1});
    return;
  }
  // Eight cases: both option sets, both tiers, and two sizes (T 8 with H 2, T 16 with H 4).
  for (int all : {1, 0}) {
    for (int tier : {1, 2}) {
      b->Args({16384, 8, 2, tier, all});
      b->Args({16384, 16, 4, tier, all});
    }
  }
}

BENCHMARK(BM_Forward)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane
