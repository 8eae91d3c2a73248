// Cost of one attention forward pass over the training rows: the figure
// "per_row" is seconds per row per pass. Readout attention costs H*T expf per
// row. Self-attention (tier 2) costs H*T*T more, unless its queries and keys
// are zero, as training keeps them: then every row shares one set of maps
// (arg "sa" 0) and the N x H x T x T work arrays dominate; arg "sa" 1 gives
// random self-attention vectors and a softmax per row.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "engine/blocks/random_block.h"
#include "orvane/core/rng.h"
#include "orvane/engine/blocks/attention_engine.h"

namespace orvane {
namespace {

constexpr int kLeaves = 31;  // token_num_leaves and gate_num_leaves defaults

struct BenchBlock : block_fixture::BlockState {
  BenchBlock(int rows, int T, int H, int K, int tier, bool random_sa) {
    Init(tier, T, H, K, cfg.d_attn, "qk_leaf", kLeaves, std::vector<int32_t>(static_cast<size_t>(T), kLeaves), rows);
    Rng rng(7);
    DrawLeafIds(rng, block_fixture::LeafReach::kEvery);
    DrawParams(rng, {.leaf_values = 0.5, .queries = 0.5, .keys = 0.5, .sa = random_sa ? 0.5 : 0.0, .pair_bias = 0.5});
    DrawGradients(rng, 0.5);
    hess.assign(grad.size(), 1.0);
    const AttentionEngine engine(cfg, N, plan);
    engine.InitParams(params, grad, hess, work);
    BuildTables(engine);
  }
};

// Args: N, T, H, tier, all options (1) or the line search's attention-only
// pass (0), random self-attention vectors (1) or zero ones (0).
void BM_Forward(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  BenchBlock b(N, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)), 1,
               static_cast<int>(state.range(3)), state.range(5) != 0);
  b.cfg.lambda_div = 0.001;
  ForwardOpts opts;
  opts.readout = true;
  opts.self_attn = true;
  if (state.range(4) != 0) opts = ForwardOpts::All();
  const AttentionEngine engine(b.cfg, N, b.plan);
  for (auto _ : state) {
    engine.Forward(b.params, b.readout, b.self_attention, b.grad, b.hess, b.work, false, opts);
    benchmark::DoNotOptimize(b.work.output.data());
    benchmark::ClobberMemory();
  }
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "T", "H", "tier", "all", "sa"});
  if (std::getenv("ORVANE_BENCH_SMOKE") != nullptr) {
    b->Args({256, 8, 2, 2, 1, 0});
    b->Args({256, 8, 2, 2, 1, 1});
    return;
  }
  for (int all : {1, 0}) {
    for (int T : {8, 16}) {
      const int H = T == 8 ? 2 : 4;
      b->Args({16384, T, H, 1, all, 0});
      b->Args({16384, T, H, 2, all, 0});
      b->Args({16384, T, H, 2, all, 1});
    }
  }
}

BENCHMARK(BM_Forward)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane
