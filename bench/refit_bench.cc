// Cost of the refit passes of one block over the training rows: "per_row" is
// seconds per row per call. RefitReadout, RefitSelfAttn and RefitHeads each
// include the forward pass they end with; "step" is one whole inner refit
// step (every refit, the snapshot and the line-search check).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "engine/blocks/random_block.h"
#include "orvane/core/rng.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/line_search.h"
#include "orvane/engine/blocks/refitter.h"

namespace orvane {
namespace {

constexpr int kLeaves = 31;  // token_num_leaves and gate_num_leaves defaults

// The block's data, sized and drawn before the refitter takes references to it.
struct BlockData : block_fixture::BlockState {
  BlockData(int rows, int T, int H, int tier) {
    Init(tier, T, H, 1, cfg.d_attn, "qk_leaf", kLeaves, std::vector<int32_t>(static_cast<size_t>(T), kLeaves), rows);
    Rng rng(7);
    DrawLeafIds(rng, block_fixture::LeafReach::kEvery);
    DrawGradients(rng, 0.5);
    hess.assign(grad.size(), 1.0);
    DrawParams(rng, {.sa = 0.5});
  }
};

struct BenchBlock : BlockData {
  BenchBlock(int N, int T, int H, int tier)
      : BlockData(N, T, H, tier),
        engine(cfg, N, plan),
        refitter(cfg, grad, hess, work, params, engine, readout, self_attention),
        search(cfg, refitter, params, work, engine, readout, self_attention, grad, hess) {
    engine.InitParams(params, grad, hess, work);
    BuildTables(engine);
    engine.Forward(params, readout, self_attention, grad, hess, work, false, ForwardOpts::All());
    refitter.BuildCSR();
  }

  AttentionEngine engine;
  Refitter refitter;
  LineSearch search;
};

enum Pass { kValues, kReadout, kSelfAttn, kHeads, kStep };

// Args: N, T, H, tier, pass.
void BM_Refit(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  BenchBlock b(N, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
               static_cast<int>(state.range(3)));
  const auto pass = static_cast<Pass>(state.range(4));
  // Every call starts from the same parameters: repeated steps on one set of
  // gradients would drift into subnormal numbers, whose arithmetic is slow.
  const BlockParams initial = b.params;
  for (auto _ : state) {
    state.PauseTiming();
    b.params = initial;
    state.ResumeTiming();
    switch (pass) {
      case kValues: b.refitter.RefitValues(); break;
      case kReadout: b.refitter.RefitReadout(); break;
      case kSelfAttn: b.refitter.RefitSelfAttn(); break;
      case kHeads: b.refitter.RefitHeads(); break;
      case kStep: {
        const double q0 = b.refitter.EvaluateQ();
        b.refitter.RefitValues();
        b.search.SaveState();
        b.refitter.RefitReadout();
        b.refitter.RefitSelfAttn();
        b.refitter.RefitHeads();
        benchmark::DoNotOptimize(b.search.Check(q0));
        break;
      }
    }
    benchmark::DoNotOptimize(b.work.output.data());
    benchmark::ClobberMemory();
  }
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "T", "H", "tier", "pass"});
  if (std::getenv("ORVANE_BENCH_SMOKE") != nullptr) {
    b->Args({256, 4, 2, 2, kStep});
    return;
  }
  for (int pass : {kValues, kReadout, kSelfAttn, kHeads, kStep}) {
    if (pass != kSelfAttn) b->Args({100000, 8, 2, 1, pass});
    b->Args({16384, 8, 2, 2, pass});
    b->Args({16384, 16, 4, 2, pass});
  }
}

BENCHMARK(BM_Refit)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane
