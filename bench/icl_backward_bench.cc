// The tier-5 backward pass at the default network (icl_bench_data.h: F 10,
// d 64, r 128, G 3, T 4, H 4, Q 4, m 2, binary) on a batch of 768 context and
// 256 query rows.
//
// BM_Backward: one Backward after a Forward and Loss of the same batch;
// GFLOPs over 2 x dense + 2.5 x attention of the forward count (2.78e10).
// BM_Step: Forward, Loss, Backward, as one training step runs them (3.98e10).
// BM_BackwardPart: the pass split into its parts, each run over buffers and
// counts of one pass: every weight, bias and input gradient (dense), the
// three attentions' backward, the layer norms' backward with their output
// recomputed, GELU with its derivative (libm tanhf), the masked copies
// (p > 0), and the expf calls of the recomputed softmaxes alone.
// BM_AdamW: the optimiser's part of a step, the gradient norm and the AdamW
// update of every parameter (the anchor's "(c') clip + AdamW update").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "icl_bench_data.h"
#include "orvane/core/rng.h"
#include "orvane/core/vector_math.h"
#include "orvane/icl/engine/adamw.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/backward_stages.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {
namespace {

using bench::BenchDims;
using bench::ContextRows;
using bench::Data;
using bench::MakeBatch;
using bench::Model;
using bench::NetworkFlops;
using bench::QueryRows;

struct Setup {
  Setup() : dims(BenchDims()), model(Model(dims)), c(ContextRows()), q(QueryRows()), data(dims, c + q) {
    batch = MakeBatch(data, c, q);
    dlogits.resize(static_cast<size_t>((c + q) * dims.n_out));
    grad.assign(model.params.size(), 0.0f);
  }
  double Flops(bool backward) const {
    const auto f = NetworkFlops(dims, static_cast<double>(c), static_cast<double>(q));
    return backward ? f.Backward() : f.Forward() + f.Backward();
  }
  IclDims dims;
  IclModel model;
  int64_t c, q;
  Data data;
  Batch batch;
  Workspace ws;
  std::vector<float> dlogits, grad;
};

// Arg: dropout rate in percent.
void BM_Backward(benchmark::State& state) {
  Setup s;
  const IclNetwork net(s.dims);
  const float p = static_cast<float>(state.range(0)) / 100.0f;
  net.Forward(s.model, s.batch, s.ws, p, 7, 1);
  net.Loss(s.model, s.batch, s.ws, s.dlogits.data());
  for (auto _ : state) {
    std::fill(s.grad.begin(), s.grad.end(), 0.0f);
    net.Backward(s.model, s.batch, s.ws, s.dlogits.data(), s.grad, p, 7, 1);
    benchmark::DoNotOptimize(s.grad.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(s.Flops(true) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Backward)->ArgName("p_percent")->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

// Arg: dropout rate in percent.
void BM_Step(benchmark::State& state) {
  Setup s;
  const IclNetwork net(s.dims);
  const float p = static_cast<float>(state.range(0)) / 100.0f;
  uint64_t step = 1;
  net.Forward(s.model, s.batch, s.ws, p, 7, step);  // sizes the workspace
  for (auto _ : state) {
    net.Forward(s.model, s.batch, s.ws, p, 7, step);
    benchmark::DoNotOptimize(net.Loss(s.model, s.batch, s.ws, s.dlogits.data()));
    std::fill(s.grad.begin(), s.grad.end(), 0.0f);
    net.Backward(s.model, s.batch, s.ws, s.dlogits.data(), s.grad, p, 7, step++);
    benchmark::DoNotOptimize(s.grad.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(s.Flops(false) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Step)->ArgName("p_percent")->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

enum Part { kDense, kSampleAttention, kRowAttention, kFeatureAttention, kLayerNorm, kGelu, kMasks, kExp };

// The weight, bias and input gradients of one linear map over `rows` rows.
struct DenseBuffers {
  const float* a;
  const float* g;
  const float* W;
  float* dx;
  float* grad;
};
void MapBackward(const DenseBuffers& b, int64_t rows, int64_t in, int64_t out, bool bias) {
  WeightGradient(b.a, rows, in, b.g, out, b.grad);
  if (bias) BiasGradient(b.g, rows, out, b.grad);
  InputGradient(b.g, rows, out, b.W, in, b.dx, Into::kStore);
}

void BM_BackwardPart(benchmark::State& state) {
  const IclDims dm = BenchDims();
  const int64_t c = ContextRows(), q = QueryRows(), n = c + q;
  const int64_t F = dm.n_features, d = dm.d_model, r = dm.row_dim, H = dm.heads, m = dm.ffn_mult;
  const int64_t G = dm.grid_layers, T = dm.icl_layers, Q = dm.cls_queries, K = dm.n_out, cells = n * F;
  const int64_t big = std::max(cells * d * m, n * r * m);
  Rng rng(3);
  auto random = [&rng](int64_t size) {
    std::vector<float> v(static_cast<size_t>(size));
    for (float& x : v) x = static_cast<float>(rng.Uniform() * 2.0 - 1.0);
    return v;
  };
  const std::vector<float> a = random(big), cq = random(big), ck = random(big), cv = random(big);
  std::vector<float> g = random(big);
  const std::vector<float> W = random(4 * r * r * m), ones(static_cast<size_t>(r * m), 1.0f);
  std::vector<float> dx(static_cast<size_t>(big)), dq(dx.size()), dk(dx.size()), dv(dx.size());
  std::vector<float> grad(W.size()), grad2(W.size()), rstd(static_cast<size_t>(cells), 1.0f), scratch;
  const DenseBuffers dense{a.data(), g.data(), W.data(), dx.data(), grad.data()};
  const AttentionCacheView view{a.data(), rstd.data(), cq.data(), ck.data(), cv.data(), a.data()};
  const AttentionGradBuffers buffers{dx.data(), nullptr, g.data(), dq.data(), dk.data(), dv.data(), nullptr, nullptr};
  // Scores of the softmaxes, in [-20, 0] like centred scores.
  std::vector<float> scores = random(1 << 16);
  for (float& x : scores) x = 10.0f * (x - 1.0f);
  std::vector<float> exp_out(scores.size());
  const double pairs = static_cast<double>(c * c + q * (c + 1));
  const double exps = static_cast<double>(G * H * F) * pairs + static_cast<double>(T * H) * pairs +
                      static_cast<double>(G * H * n * F * F);
  for (auto _ : state) {
    switch (static_cast<Part>(state.range(0))) {
      case kDense:
        for (int64_t L = 0; L < G; ++L) {
          for (int i = 0; i < 8; ++i) MapBackward(dense, cells, d, d, false);
          MapBackward(dense, cells, d * m, d, true);
          MapBackward(dense, cells, d, d * m, true);
        }
        MapBackward(dense, n, Q * d, r, true);
        MapBackward(dense, cells, d, d, false);
        for (int64_t L = 0; L < T; ++L) {
          for (int i = 0; i < 4; ++i) MapBackward(dense, n, r, r, false);
          MapBackward(dense, n, r * m, r, true);
          MapBackward(dense, n, r, r * m, true);
        }
        MapBackward(dense, n, r, K, true);
        break;
      case kSampleAttention:
        for (int64_t L = 0; L < G; ++L) ColumnAttentionBackward(view, buffers, n, c, F, d, H, scratch);
        break;
      case kRowAttention:
        for (int64_t L = 0; L < T; ++L) ColumnAttentionBackward(view, buffers, n, c, 1, r, H, scratch);
        break;
      case kFeatureAttention:
        for (int64_t L = 0; L < G; ++L) FeatureAttentionBackward(view, buffers, n, F, d, H, scratch);
        break;
      case kLayerNorm:
        for (int64_t L = 0; L < 3 * G + 1; ++L) {
          LayerNormOutput(a.data(), cells, d, ones.data(), g.data(), dq.data());
          LayerNormBackward(g.data(), a.data(), rstd.data(), cells, d, ones.data(), dx.data(), grad.data(),
                            grad2.data());
        }
        for (int64_t L = 0; L < 2 * T + 1; ++L) {
          LayerNormOutput(a.data(), n, r, ones.data(), g.data(), dq.data());
          LayerNormBackward(g.data(), a.data(), rstd.data(), n, r, ones.data(), dx.data(), grad.data(), grad2.data());
        }
        break;
      case kGelu:
        for (int64_t L = 0; L < G; ++L) GeluBackward(a.data(), dq.data(), dk.data(), cells * d * m);
        for (int64_t L = 0; L < T; ++L) GeluBackward(a.data(), dq.data(), dk.data(), n * r * m);
        break;
      case kMasks:
        for (int64_t L = 0; L < 3 * G; ++L) {
          MaskedCopy(g.data(), cells * d, DropoutParams{0.1f, 7, 1, DropoutSite(static_cast<int>(L), 0)}, dx.data());
        }
        for (int64_t L = 0; L < 2 * T; ++L) {
          MaskedCopy(g.data(), n * r, DropoutParams{0.1f, 7, 1, DropoutSite(static_cast<int>(L), 1000)}, dx.data());
        }
        break;
      case kExp:
        for (int64_t i = 0; i < static_cast<int64_t>(exps); i += static_cast<int64_t>(scores.size())) {
          vmath::ExpArray(scores.data(), exp_out.data(),
                          std::min<int64_t>(static_cast<int64_t>(scores.size()), static_cast<int64_t>(exps) - i));
        }
        benchmark::DoNotOptimize(exp_out.data());
        break;
    }
    benchmark::DoNotOptimize(dx.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BackwardPart)->ArgName("part")->DenseRange(kDense, kExp)->Unit(benchmark::kMillisecond);

// The gradient norm, the clip factor and one AdamW step over the default
// network's parameters.
void BM_AdamW(benchmark::State& state) {
  IclModel model = Model(BenchDims());
  const int64_t n = static_cast<int64_t>(model.params.size());
  Rng rng(5);
  std::vector<float> grad(static_cast<size_t>(n));
  for (float& g : grad) g = static_cast<float>(rng.Uniform() * 2e-3 - 1e-3);
  AdamWMoments moments{std::vector<double>(static_cast<size_t>(n), 0.0), std::vector<double>(static_cast<size_t>(n), 0.0)};
  AdamWStepSettings step;
  step.lr = 1e-4;
  step.weight_decay = 0.01;
  for (auto _ : state) {
    ++step.t;
    step.clip_factor = GradientClipFactor(GradientNorm(grad.data(), n), 1.0);
    AdamWStep(model, grad, moments, step);
    benchmark::DoNotOptimize(model.params.data());
  }
  state.counters["params"] = static_cast<double>(n);
}
BENCHMARK(BM_AdamW)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::icl
