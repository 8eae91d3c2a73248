// The tier-5 forward pass at the default network (F 10, d 64, r 128, G 3,
// T 4, H 4, Q 4, m 2, binary) on a batch of 768 context and 256 query rows,
// and prediction against a cached context of 2,048 rows.
//
// BM_Forward: the whole pass; GFLOPs over the network's FLOP model
// (icl_bench_data.h).
// BM_Part: the same pass split into its parts, each run over the buffers and
// counts of one pass (dense maps, sample, in-context and feature attention,
// pooling, layer norms, GELU, dropout, and the pass's expf calls alone, as the
// pass makes them and as plain libm calls).
// BM_PredictRows: seconds per row, rows in one call (batched) or one per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "icl_bench_data.h"
#include "orvane/core/rng.h"
#include "orvane/core/vector_math.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/context_snapshot.h"
#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/network.h"
#include "orvane/icl/network/network_stages.h"

namespace orvane::icl {
namespace {

using bench::BenchDims;
using bench::ContextRows;
using bench::Data;
using bench::MakeBatch;
using bench::Model;
using bench::NetworkFlops;
using bench::QueryRows;
using bench::Smoke;

// Arg: dropout rate in percent.
void BM_Forward(benchmark::State& state) {
  // Under ORVANE_BENCH_SMOKE these dims have 3 features rather than 10; every other size is the
  // header's default.
  const IclDims dims = BenchDims();
  const IclModel model = Model(dims);
  const int64_t c = ContextRows(), q = QueryRows();
  const Data data(dims, c + q);
  const Batch batch = MakeBatch(data, c, q);
  Workspace ws;
  const IclNetwork net(dims);
  const float p = static_cast<float>(state.range(0)) / 100.0f;
  uint64_t step = 1;
  net.Forward(model, batch, ws, p, 7, step++);  // sizes the workspace
  for (auto _ : state) {
    // The step argument goes up on every call, so no two timed passes, nor the sizing pass before
    // them, share a step value.
    net.Forward(model, batch, ws, p, 7, step++);
    benchmark::DoNotOptimize(ws.logits.data());
  }
  // With kIsIterationInvariantRate the counter is multiplied by the iteration count and divided by
  // elapsed time, so it reads as billions of forward FLOPs per second. The FLOP model has no
  // dropout term, so p 10 is scored against the same count as p 0.
  state.counters["GFLOPs"] = benchmark::Counter(NetworkFlops(dims, static_cast<double>(c), static_cast<double>(q)).Forward() * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Forward)->ArgName("p_percent")->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

// These values are the benchmark's argument through DenseRange(kDense, kLibmExp), so a part's
// position is its "part" number; a part added after kLibmExp must also move the range's end.
enum Part {
  kDense, kSampleAttention, kRowAttention, kFeatureAttention, kPooling, kLayerNorm, kGelu, kDropout, kExp, kLibmExp
};

// One pass's worth of one part, on buffers the size of the pass's.
void BM_Part(benchmark::State& state) {
  const IclDims dm = BenchDims();
  const IclModel model = Model(dm);
  const int64_t c = ContextRows(), q = QueryRows(), n = c + q;
  const int64_t F = dm.n_features, d = dm.d_model, r = dm.row_dim, H = dm.heads, m = dm.ffn_mult;
  const int64_t G = dm.grid_layers, T = dm.icl_layers, Q = dm.cls_queries, cells = n * F;
  // The largest activation buffer: at the defaults cells = 1,024 x 10 = 10,240, so cells*d*m =
  // 1,310,720 against n*r*m = 262,144, and every part's buffers take 1,310,720 floats.
  const int64_t big = std::max(cells * d * m, n * r * m);
  Rng rng(3);
  auto random = [&rng](int64_t size) {
    std::vector<float> v(static_cast<size_t>(size));
    for (float& x : v) x = static_cast<float>(rng.Uniform() * 2.0 - 1.0);
    return v;
  };
  std::vector<float> a = random(big), b = random(big), cq = random(big), ck = random(big), cv = random(big);
  std::vector<float> out(static_cast<size_t>(big)), xhat(static_cast<size_t>(big)), rstd(static_cast<size_t>(cells));
  // W holds 4*r*r*m = 131,072 floats, more than the largest map used below (Q*d x r = 32,768).
  // ones has r*m = 256 entries, enough for the widest bias (r*m).
  const std::vector<float> W = random(4 * r * r * m), ones(static_cast<size_t>(r * m), 1.0f);
  const AttentionBuffers grid{nullptr, nullptr, nullptr, cq.data(), ck.data(), cv.data(), out.data(), nullptr};
  // Visible pairs P = c^2 + q(c + 1), as in the FLOP model: 589,824 + 196,864 = 786,688 at the
  // defaults.
  const double pairs = static_cast<double>(c * c + q * (c + 1));
  // Scores of the softmaxes, in [-20, 0] like centred scores.
  std::vector<float> scores = random(1 << 16);
  // Maps the uniform values in (-1, 1] onto (-20, 0].
  for (float& s : scores) s = 10.0f * (s - 1.0f);
  std::vector<float> exp_out(scores.size());
  // The expf count of one pass: sample attention G*H*F*P (94,402,560), in-context attention T*H*P
  // (12,587,008), feature attention G*H*n*F^2 (1,228,800) and pooling n*Q*F (40,960), 108,259,328
  // in all at the defaults.
  const double exps = static_cast<double>(G * H * F) * pairs + static_cast<double>(T * H) * pairs +
                      static_cast<double>(G * H * n * F * F + n * Q * F);
  for (auto _ : state) {
    switch (static_cast<Part>(state.range(0))) {
      case kDense:
        // Per grid layer: eight unbiased d x d maps, then the feed-forward pair d to d*m and back,
        // both with bias, matching the model's 16 + 4m term.
        for (int64_t L = 0; L < G; ++L) {
          for (int i = 0; i < 8; ++i) LinearMap(a.data(), cells, d, W.data(), d, nullptr, out.data());
          LinearMap(a.data(), cells, d, W.data(), d * m, ones.data(), out.data());
          LinearMap(a.data(), cells, d * m, W.data(), d, ones.data(), out.data());
        }
        LinearMap(a.data(), cells, d, W.data(), d, nullptr, out.data());
        // Each row's Q pooled vectors of d flattened into one row of width r.
        LinearMap(a.data(), n, Q * d, W.data(), r, ones.data(), out.data());
        for (int64_t L = 0; L < T; ++L) {
          for (int i = 0; i < 4; ++i) LinearMap(a.data(), n, r, W.data(), r, nullptr, out.data());
          LinearMap(a.data(), n, r, W.data(), r * m, ones.data(), out.data());
          LinearMap(a.data(), n, r * m, W.data(), r, ones.data(), out.data());
        }
        // The output head, r to n_out with bias.
        LinearMap(a.data(), n, r, W.data(), dm.n_out, ones.data(), out.data());
        break;
      case kSampleAttention:
        for (int64_t L = 0; L < G; ++L) ColumnAttention(grid, n, c, F, d, H, ContextKeys{ck.data(), cv.data(), d, F * d, c}, nullptr);
        break;
      case kRowAttention:
        // In-context attention sees each row's embedding as a single column of width r.
        for (int64_t L = 0; L < T; ++L) ColumnAttention(grid, n, c, 1, r, H, ContextKeys{ck.data(), cv.data(), 0, r, c}, nullptr);
        break;
      case kFeatureAttention:
        for (int64_t L = 0; L < G; ++L) FeatureAttention(grid, n, F, d, H);
        break;
      case kPooling:
        // For every row, each of the Q vectors taken from W attends over that row's F cell vectors
        // and writes a d-wide result at (i*Q + k)*d.
        for (int64_t i = 0; i < n; ++i) {
          for (int64_t k = 0; k < Q; ++k) {
            AttendOne(W.data() + k * d, ck.data() + i * F * d, cv.data() + i * F * d, d, F, nullptr, nullptr, d,
                      AttentionScale(d), out.data() + (i * Q + k) * d, xhat.data());
          }
        }
        break;
      case kLayerNorm:
        // 3G + 1 norms over cells of width d, then 2T + 1 over rows of width r.
        for (int64_t L = 0; L < 3 * G + 1; ++L) LayerNorm(a.data(), cells, d, ones.data(), b.data(), out.data(), xhat.data(), rstd.data());
        for (int64_t L = 0; L < 2 * T + 1; ++L) LayerNorm(a.data(), n, r, ones.data(), b.data(), out.data(), xhat.data(), rstd.data());
        break;
      case kGelu:
        for (int64_t L = 0; L < G; ++L) GeluArray(a.data(), out.data(), cells * d * m);
        for (int64_t L = 0; L < T; ++L) GeluArray(a.data(), out.data(), n * r * m);
        break;
      case kDropout:
        for (int64_t L = 0; L < 3 * G; ++L) ApplyDropout(out.data(), cells * d, 0.1f, 7, 1, DropoutSite(static_cast<int>(L), 0));
        for (int64_t L = 0; L < 2 * T; ++L) ApplyDropout(out.data(), n * r, 0.1f, 7, 1, DropoutSite(static_cast<int>(L), 1000));
        break;
      case kExp:
        // The work is cut into chunks of 65,536 scores: at the defaults 1,651 full calls and a
        // last one of 59,392.
        for (int64_t i = 0; i < static_cast<int64_t>(exps); i += static_cast<int64_t>(scores.size())) {
          vmath::ExpArray(scores.data(), exp_out.data(), std::min<int64_t>(static_cast<int64_t>(scores.size()),
                                                                       static_cast<int64_t>(exps) - i));
        }
        benchmark::DoNotOptimize(exp_out.data());
        break;
      case kLibmExp: {
        float acc = 0.0f;
        // scores has 1 << 16 entries, a power of two, so masking the index wraps it around the
        // table.
        const size_t mask = scores.size() - 1;
        // Summing into acc gives each std::exp result a use, so the loop cannot be dropped.
        for (int64_t i = 0; i < static_cast<int64_t>(exps); ++i) acc += std::exp(scores[static_cast<size_t>(i) & mask]);
        benchmark::DoNotOptimize(acc);
        break;
      }
    }
    benchmark::DoNotOptimize(out.data());
    // ClobberMemory makes the writes into out and the other buffers count as observed in every
    // part.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Part)
    ->ArgName("part")
    ->DenseRange(kDense, kLibmExp)
    ->Unit(benchmark::kMillisecond);

// Args: context rows, rows per call (0: all rows in one call).
void BM_PredictRows(benchmark::State& state) {
  const IclDims dims = BenchDims();
  const IclModel model = Model(dims);
  // 256 query rows are scored (8 under smoke), whatever the context size.
  const int64_t n_ctx = state.range(0), per_call = state.range(1), rows = Smoke() ? 8 : 256;
  const Data ctx(dims, n_ctx), queries(dims, rows);
  ContextSnapshot snapshot;
  snapshot.n_rows = static_cast<int32_t>(n_ctx);
  snapshot.n_features = dims.n_features;
  // The snapshot takes the context rows' values, missing flags and labels; the cache below is
  // built from it once, outside the timing.
  snapshot.x = ctx.x;
  snapshot.missing = ctx.missing;
  snapshot.y = ctx.y;
  const IclNetwork net(dims);
  Workspace ws;
  ContextCache cache;
  net.BuildContextCache(model, snapshot, ws, cache);
  IclNetwork::RowScratch scratch;
  std::vector<double> out(static_cast<size_t>(rows * dims.n_out));
  // One slice of n_ctx floats per query row, so each call can be handed the slice at its first
  // row.
  std::vector<float> attn(static_cast<size_t>(rows * n_ctx));
  const int64_t F = dims.n_features;
  for (auto _ : state) {
    if (per_call == 0) {
      net.PredictRows(model, cache, queries.x.data(), queries.missing.data(), rows, scratch, out.data(), attn.data());
    } else {
      for (int64_t i = 0; i < rows; i += per_call) {
        // Each call's inputs start at row i (offset i*F), its outputs at i*n_out and its attention
        // slice at i*n_ctx.
        net.PredictRows(model, cache, queries.x.data() + i * F, queries.missing.data() + i * F, per_call, scratch,
                        out.data() + i * dims.n_out, attn.data() + i * n_ctx);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  // kInvert turns rows per second into seconds per row.
  state.counters["s_per_row"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_PredictRows)
    ->ArgNames({"n_ctx", "per_call"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      // Smoke runs register only the batched case, over 32 context rows.
      if (Smoke()) {
        b->Args({32, 0});
        return;
      }
      b->Args({2048, 0});
      b->Args({2048, 1});
    })
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::icl
