// The tier-5 kernels on the default network's shapes (F 10, d 64, r 128,
// m 2, H 4, 768 context rows and 256 query rows: 10,240 cells, 1,024 rows).
// BM_LinearMap reports GFLOP/s (a multiply-add is two); bench/icl_speed runs
// it beside NumPy's float32 matmul on the same shapes as a calibration, and
// BM_WeightGradient (grad_W += aᵀ·g) and BM_InputGradient (dx = g·Wᵀ) of the
// same maps beside NumPy's a.T @ g and g @ W.T.
// BM_AttendShared is one head of sample attention over a feature column
// (dh 16) or of in-context attention (dh 32), every row as a query:
// context rows over the context rows, query rows over them and themselves;
// BM_AttendSharedBackward its backward (GFLOPs count 10 dh a visible pair:
// score, dP, dq, dk, dv).
// BM_Gelu times GELU (and its backward) alone, or right after the linear map
// that feeds it in the feed-forward branch, so that a map that returns with
// the upper halves of the vector registers dirty shows here: libm's scalar
// tanhf, SSE code, took 160-180 ns an element after such a return instead of
// 22-25 (tests/cpp/icl/vector_state_test.cc checks the state itself).
// BM_MapWithZeros is LinearMap and WeightGradient on 10,240 x 128 -> 64
// (the second feed-forward map's shape) with a share of the inputs exactly
// zero, as GELU gives below about -5: the zero rule then applies in almost
// every tile.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "orvane/core/rng.h"
#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/linear_map.h"

namespace orvane::icl {
namespace {

std::vector<float> Random(int64_t n, uint64_t seed) {
  Rng rng(seed);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = static_cast<float>(rng.Uniform() * 2.0 - 1.0);
  return v;
}

bool Smoke() { return std::getenv("ORVANE_BENCH_SMOKE") != nullptr; }

// The default network's linear maps: rows, in, out.
void MapShapes(benchmark::internal::Benchmark* b) {
  if (Smoke()) {
    b->Args({60, 64, 64});
    return;
  }
  for (const auto& s : std::vector<std::vector<int64_t>>{
           {10240, 64, 64}, {10240, 64, 128}, {10240, 128, 64}, {1024, 128, 128}, {1024, 128, 256}, {1024, 256, 128}})
    b->Args(s);
}

// Args: rows, in, out.
void BM_LinearMap(benchmark::State& state) {
  const int64_t rows = state.range(0), a = state.range(1), o = state.range(2);
  const std::vector<float> x = Random(rows * a, 1), W = Random(a * o, 2), b = Random(o, 3);
  std::vector<float> y(static_cast<size_t>(rows * o));
  for (auto _ : state) {
    LinearMap(x.data(), rows, a, W.data(), o, b.data(), y.data());
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(rows * a * o) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LinearMap)->ArgNames({"rows", "in", "out"})->Apply(MapShapes);

// Args: inputs zero per 10,000; 0 LinearMap, 1 WeightGradient.
void BM_MapWithZeros(benchmark::State& state) {
  const int64_t rows = Smoke() ? 60 : 10240, a = 128, o = 64;
  std::vector<float> x = Random(rows * a, 1);
  const std::vector<float> W = Random(a * o, 2), g = Random(rows * o, 3);
  Rng rng(4);
  for (float& v : x) {
    if (rng.Uniform() * 1e4 < static_cast<double>(state.range(0))) v = 0.0f;
  }
  std::vector<float> y(static_cast<size_t>(rows * o)), grad(static_cast<size_t>(a * o));
  for (auto _ : state) {
    if (state.range(1) == 0) {
      LinearMap(x.data(), rows, a, W.data(), o, nullptr, y.data());
    } else {
      WeightGradient(x.data(), rows, a, g.data(), o, grad.data());
    }
    benchmark::ClobberMemory();
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(rows * a * o) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MapWithZeros)
    ->ArgNames({"zeros_per_10k", "weight_gradient"})
    ->ArgsProduct({{0, 10, 100, 1000}, {0, 1}});

// Args: rows, in, out of the forward map.
void BM_WeightGradient(benchmark::State& state) {
  const int64_t rows = state.range(0), a = state.range(1), o = state.range(2);
  const std::vector<float> x = Random(rows * a, 1), g = Random(rows * o, 2);
  std::vector<float> grad(static_cast<size_t>(a * o));
  for (auto _ : state) {
    WeightGradient(x.data(), rows, a, g.data(), o, grad.data());
    benchmark::DoNotOptimize(grad.data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(rows * a * o) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_InputGradient(benchmark::State& state) {
  const int64_t rows = state.range(0), a = state.range(1), o = state.range(2);
  const std::vector<float> g = Random(rows * o, 1), W = Random(a * o, 2);
  std::vector<float> dx(static_cast<size_t>(rows * a));
  for (auto _ : state) {
    InputGradient(g.data(), rows, o, W.data(), a, dx.data(), Into::kStore);
    benchmark::DoNotOptimize(dx.data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(rows * a * o) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_WeightGradient)->ArgNames({"rows", "in", "out"})->Apply(MapShapes);
BENCHMARK(BM_InputGradient)->ArgNames({"rows", "in", "out"})->Apply(MapShapes);

// Args: rows, in, out of the map before GELU (GELU runs on rows x out);
// after_map 0: GELU alone, 1: right after the map; backward 0: GeluArray,
// 1: GeluBackward (value and derivative). Only GELU is timed;
// "ns_per_elem" is its time per element.
void BM_Gelu(benchmark::State& state) {
  const int64_t rows = state.range(0), a = state.range(1), o = state.range(2);
  const bool after_map = state.range(3) != 0, backward = state.range(4) != 0;
  const int64_t n = rows * o;
  const std::vector<float> x = Random(rows * a, 1), W = Random(a * o, 2), b = Random(o, 3);
  // Inputs in the range of a trained network's pre-activations, [-4, 4].
  std::vector<float> pre = Random(n, 4), act(pre.size()), grad(pre.size());
  for (float& u : pre) u = u * 4.0f;
  double seconds = 0;
  for (auto _ : state) {
    if (after_map) {
      LinearMap(x.data(), rows, a, W.data(), o, b.data(), act.data());
      benchmark::DoNotOptimize(act.data());
    }
    const auto start = std::chrono::steady_clock::now();
    if (backward) GeluBackward(pre.data(), act.data(), grad.data(), n);
    else GeluArray(pre.data(), act.data(), n);
    benchmark::DoNotOptimize(act.data());
    benchmark::DoNotOptimize(grad.data());
    benchmark::ClobberMemory();
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(t);
    seconds += t;
  }
  state.counters["ns_per_elem"] = seconds * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(n));
}
BENCHMARK(BM_Gelu)
    ->ArgNames({"rows", "in", "out", "after_map", "backward"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      // The grid layers' feed-forward (10,240 cells, d 64 to d m 128), the
      // in-context layers' (1,024 rows, r 128 to r m 256) and one predicted
      // row's grid feed-forward (F 10 cells).
      const std::vector<std::vector<int64_t>> shapes =
          Smoke() ? std::vector<std::vector<int64_t>>{{60, 64, 128}}
                  : std::vector<std::vector<int64_t>>{{10240, 64, 128}, {1024, 128, 256}, {10, 64, 128}};
      for (const auto& s : shapes)
        for (int64_t after_map : {0, 1})
          for (int64_t backward : {0, 1}) b->Args({s[0], s[1], s[2], after_map, backward});
    })
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The visible pairs of one head (context rows over the context, query rows
// over it and themselves): GFLOPs at `flop` a pair, and ns a pair.
void PairCounters(benchmark::State& state, int64_t nc, int64_t nq, double flop) {
  const double pairs = static_cast<double>(nc * nc + nq * (nc + 1));
  state.counters["GFLOPs"] = benchmark::Counter(flop * pairs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ns_per_pair"] =
      benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Args: context rows, query rows, head width, row stride.
void BM_AttendShared(benchmark::State& state) {
  const int64_t nc = state.range(0), nq = state.range(1), dh = state.range(2), stride = state.range(3);
  const int64_t n = nc + nq;
  const std::vector<float> q = Random(n * stride, 4), k = Random(n * stride, 5), v = Random(n * stride, 6);
  std::vector<float> out(static_cast<size_t>(n * stride));
  const SharedKeys keys{k.data(), v.data(), stride, nc};
  for (auto _ : state) {
    AttendShared(q.data(), k.data(), v.data(), out.data(), stride, nc, false, keys, dh, AttentionScale(dh), nullptr);
    AttendShared(q.data() + nc * stride, k.data() + nc * stride, v.data() + nc * stride, out.data() + nc * stride,
                 stride, nq, true, keys, dh, AttentionScale(dh), nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  PairCounters(state, nc, nq, 4.0 * static_cast<double>(dh));
}
void AttentionShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"nc", "nq", "dh", "stride"});
  if (Smoke()) {
    b->Args({24, 8, 16, 640});
    return;
  }
  b->Args({768, 256, 16, 640});
  b->Args({768, 256, 32, 128});
  // The context-cache build's and prediction's 2,048 keys.
  b->Args({2048, 256, 16, 640});
}
BENCHMARK(BM_AttendShared)->Apply(AttentionShapes)->Unit(benchmark::kMillisecond);

// The backward of the same head, as the backward pass runs it: context rows
// (keys' gradients continued), then query rows with their own keys.
void BM_AttendSharedBackward(benchmark::State& state) {
  const int64_t nc = state.range(0), nq = state.range(1), dh = state.range(2), stride = state.range(3);
  const int64_t n = nc + nq;
  const std::vector<float> q = Random(n * stride, 4), k = Random(n * stride, 5), v = Random(n * stride, 6);
  const std::vector<float> d_out = Random(n * stride, 7);
  std::vector<float> dq(static_cast<size_t>(n * stride)), dk(dq.size()), dv(dq.size()), scratch;
  const SharedKeys keys{k.data(), v.data(), stride, nc};
  const SharedKeyGrads dkeys{dk.data(), dv.data()};
  const int64_t at = nc * stride;
  // The key gradients keep accumulating over the iterations (the pass zeroes
  // them once per layer, outside the kernel).
  for (auto _ : state) {
    const AttentionRowsBackward context{q.data(), d_out.data(), dq.data(), nullptr, nullptr, nullptr, nullptr, stride};
    AttendSharedBackward(context, nc, false, keys, dkeys, dh, AttentionScale(dh), scratch);
    const AttentionRowsBackward queries{q.data() + at,  d_out.data() + at, dq.data() + at, k.data() + at,
                                        v.data() + at,  dk.data() + at,    dv.data() + at, stride};
    AttendSharedBackward(queries, nq, true, keys, dkeys, dh, AttentionScale(dh), scratch);
    benchmark::DoNotOptimize(dq.data());
    benchmark::DoNotOptimize(dk.data());
    benchmark::ClobberMemory();
  }
  PairCounters(state, nc, nq, 10.0 * static_cast<double>(dh));
}
BENCHMARK(BM_AttendSharedBackward)->Apply(AttentionShapes)->Unit(benchmark::kMillisecond);

// Feature attention of one grid layer (1,024 rows of F 10 cells, d 64, H 4):
// every cell of a row over the row's cells, by AttendOne query by query
// (kind 0, as the forward pass runs it) or by AttendShared for the row's F
// queries at once (kind 1, the same bits).
void BM_FeatureAttention(benchmark::State& state) {
  const int64_t rows = Smoke() ? 4 : 1024, F = 10, d = 64, H = 4, dh = d / H;
  const bool shared = state.range(0) != 0;
  const int64_t n = rows * F * d;
  const std::vector<float> q = Random(n, 4), k = Random(n, 5), v = Random(n, 6);
  std::vector<float> out(static_cast<size_t>(n)), probs(static_cast<size_t>(F));
  const float scale = AttentionScale(dh);
  for (auto _ : state) {
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t h = 0; h < H; ++h) {
        const int64_t col = i * F * d + h * dh;
        if (shared) {
          AttendShared(q.data() + col, nullptr, nullptr, out.data() + col, d, F, false,
                       SharedKeys{k.data() + col, v.data() + col, d, F}, dh, scale, nullptr);
        } else {
          for (int64_t j = 0; j < F; ++j) {
            AttendOne(q.data() + col + j * d, k.data() + col, v.data() + col, d, F, nullptr, nullptr, dh, scale,
                      out.data() + col + j * d, probs.data());
          }
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FeatureAttention)->ArgName("shared")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::icl
