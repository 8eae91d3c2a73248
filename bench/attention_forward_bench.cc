// Cost of one attention forward pass over the training rows: the figure
// "per_row" is seconds per row per pass. Readout attention costs H*T expf per
// row. Self-attention (tier 2) costs H*T*T more, unless its queries and keys
// are zero, as training keeps them: then every row shares one set of maps
// (arg "sa" 0) and the N x H x T x T work arrays dominate; arg "sa" 1 gives
// random self-attention vectors and a softmax per row.
//
// BM_TrialPass: the pass the block trainer makes most often, a line-search
// trial (readout and self-attention recomputed, Q's row terms summed, keep
// as given: 0 in an inner step before the last, 10 = mix and outputs in the
// last), on work arrays set up as the trainer's exact shortcuts set them
// (maps shared while the self-attention vectors are zero, token weights by
// token, no per-row self-attention derivatives), at the trainer's sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/blocks/random_block.h"
#include "orvane/core/rng.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/bias_sums.h"

namespace orvane {
namespace {

constexpr int kLeaves = 31;  // token_num_leaves and gate_num_leaves defaults

struct BenchBlock : block_fixture::BlockState {
  BenchBlock(int rows, int T, int H, int K, int tier, bool random_sa, bool trainer_layout = false) {
    if (trainer_layout) {
      work.share_maps = true;
      cfg.tier = tier;
      cfg.d_attn = 4;
      params.Init(T, H, K, cfg.d_attn, "qk_leaf", kLeaves, std::vector<int32_t>(static_cast<size_t>(T), kLeaves), tier);
      N = rows;
      work.Resize(rows, T, H, K, tier, false, false);
      work.token_weight_by_token = true;
    } else {
      Init(tier, T, H, K, cfg.d_attn, "qk_leaf", kLeaves, std::vector<int32_t>(static_cast<size_t>(T), kLeaves), rows);
    }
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

// Args: N, tier, keep (ForwardOpts::keep).
void BM_TrialPass(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  const int tier = static_cast<int>(state.range(1));
  BenchBlock b(N, 8, 2, 1, tier, false, true);
  const AttentionEngine engine(b.cfg, N, b.plan);
  // The state a trial follows: every array formed once.
  engine.Forward(b.params, b.readout, b.self_attention, b.grad, b.hess, b.work, false, ForwardOpts::All());
  ForwardOpts opts;
  opts.readout = true;
  opts.self_attn = true;
  opts.keep = static_cast<uint8_t>(state.range(2));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        engine.ForwardRowObjective(b.params, b.readout, b.self_attention, b.grad, b.hess, b.work, false, opts));
    benchmark::ClobberMemory();
  }
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void TrialSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "tier", "keep"});
  const bool smoke = std::getenv("ORVANE_BENCH_SMOKE") != nullptr;
  for (int tier : {1, 2}) {
    for (int keep : {0, 10}) b->Args({smoke ? 256 : 100000, tier, keep});
  }
}

BENCHMARK(BM_TrialPass)->Apply(TrialSizes)->Unit(benchmark::kMicrosecond);

// The two closing passes of the refits that only tier 2 and above have, on
// the trainer's work arrays: arg "pass" 0 is the readout refit's (readout
// recomputed, every self-attention derivative fed to the pair-bias sums), 1
// the self-attention refit's (maps and token outputs recomputed, the head
// refit's sums formed, readout and self-attention heads).
void BM_SelfAttnClosingPass(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  BenchBlock b(N, 8, 2, 1, 2, false, true);
  b.cfg.lambda_div = 0.001;
  const AttentionEngine engine(b.cfg, N, b.plan);
  ForwardOpts all = ForwardOpts::All();
  engine.Forward(b.params, b.readout, b.self_attention, b.grad, b.hess, b.work, false, all);
  engine.Forward(b.params, b.readout, b.self_attention, b.grad, b.hess, b.work, false, all);
  const size_t htt = 2 * 8 * 8;
  HeadSums heads;
  heads.self_attention = true;
  for (auto _ : state) {
    ForwardOpts opts;
    opts.keep = 0;
    std::unique_ptr<BiasSums> sums;
    if (state.range(1) == 0) {
      opts.readout = true;
      opts.grad_self_attn = true;
      sums = std::make_unique<BiasSums>(N, htt, b.cfg.eps_damping);
      opts.sa_sums = sums.get();
    } else {
      opts.self_attn = true;
      opts.head_sums = &heads;
    }
    engine.Forward(b.params, b.readout, b.self_attention, b.grad, b.hess, b.work, false, opts);
    benchmark::DoNotOptimize(sums.get());
    benchmark::ClobberMemory();
  }
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

BENCHMARK(BM_SelfAttnClosingPass)
    ->ArgNames({"N", "pass"})
    ->Args({std::getenv("ORVANE_BENCH_SMOKE") != nullptr ? 256 : 100000, 0})
    ->Args({std::getenv("ORVANE_BENCH_SMOKE") != nullptr ? 256 : 100000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane
