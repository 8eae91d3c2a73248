// Every vector kernel returns with the upper halves of the wide registers
// clean. Legacy-SSE code that runs while they are dirty pays on every
// instruction: glibc's scalar tanhf and expm1f, called by GELU right after a
// linear map, took 160-180 ns an element instead of 22-25 when LinearMap
// returned dirty (GCC 12 and -fipa-ra, see CMakeLists.txt). The processor
// reports the state: XGETBV with ECX = 1 gives the components in use, bit 2
// the upper halves of YMM0-15, bit 6 those of ZMM0-15. Each kernel runs right
// after a vzeroupper, and the state is read right after it returns.
// bench/vzeroupper_audit.py checks every function of the library's objects
// from the disassembly; this test checks the public kernels in a running
// build, whatever compiler made it. The kernels run at the level chosen at
// run time (orvane/core/simd_level.h), so the test needs a wide one: the test
// itself is compiled at the baseline and writes vzeroupper and XGETBV out.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "icl/dims_fixture.h"
#include "icl/network_fixture.h"
#include "orvane/core/rng.h"
#include "orvane/core/simd_level.h"
#include "orvane/core/vector_math.h"
#include "orvane/icl/engine/adamw.h"
#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/backward_stages.h"
#include "orvane/icl/network/context_snapshot.h"
#include "orvane/icl/network/network.h"
#include "orvane/icl/network/network_stages.h"

namespace orvane::icl {
namespace {

#if defined(__x86_64__)
constexpr uint64_t kWideUpperInUse = (uint64_t{1} << 2) | (uint64_t{1} << 6);

[[gnu::always_inline]] inline uint64_t ComponentsInUse() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

// Only run on a processor that has AVX (a wide level was chosen).
[[gnu::always_inline]] inline void ZeroUpper() { __asm__ volatile("vzeroupper"); }

// XGETBV with ECX = 1 exists when CPUID leaf 0xD, sub-leaf 1 says so (EAX bit 2).
bool CanReadComponentsInUse() {
  unsigned a, b, c, d;
  if (__get_cpuid_max(0, nullptr) < 0xD) return false;
  __cpuid_count(0xD, 1, a, b, c, d);
  return (a & 4u) != 0;
}

std::vector<float> Random(int64_t n, uint64_t seed) {
  Rng rng(seed);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = static_cast<float>(rng.Uniform() * 2.0 - 1.0);
  return v;
}
#endif

TEST(VectorStateTest, KernelsReturnWithTheUpperHalvesClean) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "not an x86-64 build";
#else
  if (ActiveSimdLevel() == SimdLevel::kPortable) GTEST_SKIP() << "the kernels run at the portable level";
  if (!CanReadComponentsInUse()) GTEST_SKIP() << "XGETBV cannot report the components in use";
  ZeroUpper();
  if ((ComponentsInUse() & kWideUpperInUse) != 0) GTEST_SKIP() << "the state does not read clean after vzeroupper";

  // Shapes with ragged tails (7 rows, 37 inputs, 21 outputs: LinearMap's
  // scalar columns run last) and a zero input (its row-by-row path).
  const int64_t rows = 7, a = 37, o = 21, n = rows * o;
  std::vector<float> x = Random(rows * a, 1);
  x[5] = 0.0f;
  const std::vector<float> W = Random(a * o, 2), b = Random(o, 3), g = Random(n, 4), gain = Random(o, 5);
  const std::vector<float> q = Random(8 * 16, 6), k = Random(8 * 16, 7), v = Random(8 * 16, 8);
  std::vector<float> y(static_cast<size_t>(n)), y2(y.size()), dx(static_cast<size_t>(rows * a));
  std::vector<float> grad_w(static_cast<size_t>(a * o)), grad_b(static_cast<size_t>(o)), grad_g(grad_b.size());
  std::vector<float> xhat(y.size()), rstd(static_cast<size_t>(rows)), probs(16), out(8 * 16), dq(out.size());
  std::vector<float> dk(out.size()), dv(out.size()), scratch, rstd21(21);
  double norm_sink = 0.0;  // keeps GradientNorm from being dropped
  const SharedKeys keys{k.data(), v.data(), 16, 5};

  // The stages the benchmarks call: 4 rows of 3 cells of width 16, 2 heads,
  // the first 2 rows context rows.
  const int64_t sr = 4, sF = 3, sd = 16, sn = sr * sF * sd;
  const std::vector<float> sq = Random(sn, 9), sk = Random(sn, 10), sv = Random(sn, 11), sdo = Random(sn, 12);
  std::vector<float> sctx(static_cast<size_t>(sn)), sdq(sctx.size()), sdk(sctx.size()), sdv(sctx.size()), sscratch;
  const AttentionBuffers sbuf{nullptr, nullptr, nullptr, const_cast<float*>(sq.data()), const_cast<float*>(sk.data()),
                              const_cast<float*>(sv.data()), sctx.data(), nullptr};
  const ContextKeys sctx_keys{sk.data(), sv.data(), sd, sF * sd, 2};
  const AttentionCacheView sview{nullptr, nullptr, sq.data(), sk.data(), sv.data(), sctx.data()};
  const AttentionGradBuffers sgrad{nullptr, nullptr, const_cast<float*>(sdo.data()), sdq.data(), sdk.data(), sdv.data(),
                                   nullptr, nullptr};

  // The passes, on a network whose widths have vector parts and tails
  // (d 16, r 24) and a batch of 6 context and 3 query rows.
  const IclDims dims = testing_dims::Dims(3, 3, 2, 16, 24, 1, 1, 2, 2, 2, true);
  IclModel model = testing::RandomModel(dims, 13);
  const testing::Rows batch_rows(dims, 9, 14);
  const Batch batch = batch_rows.AsBatch(6);
  const IclNetwork net(dims);
  Workspace ws;
  net.Forward(model, batch, ws, 0.1f, 7, 1);  // sizes the workspace
  std::vector<float> dlogits(static_cast<size_t>(9 * dims.n_out)), grad(model.params.size());
  net.Loss(model, batch, ws, dlogits.data());
  ContextSnapshot snapshot;
  snapshot.n_rows = 6;
  snapshot.n_features = dims.n_features;
  snapshot.x.assign(batch_rows.x.begin(), batch_rows.x.begin() + 6 * dims.n_features);
  snapshot.missing.assign(batch_rows.missing.begin(), batch_rows.missing.begin() + 6 * dims.n_features);
  snapshot.y.assign(batch_rows.y.begin(), batch_rows.y.begin() + 6);
  ContextCache cache;
  IclNetwork::CacheScratch cache_scratch;
  IclNetwork::RowScratch row_scratch;
  std::vector<double> scores(static_cast<size_t>(3 * dims.n_out));
  std::vector<float> neighbours(3 * 6);
  const float* queries = batch_rows.x.data() + 6 * dims.n_features;
  const uint8_t* query_missing = batch_rows.missing.data() + 6 * dims.n_features;
  AdamWMoments moments{std::vector<double>(model.params.size()), std::vector<double>(model.params.size())};
  AdamWStepSettings adamw;
  adamw.t = 1;
  adamw.lr = 1e-3;
  adamw.weight_decay = 0.01;

  // Each kernel, then the state it left, read before anything else runs.
  struct Kernel {
    const char* name;
    std::function<uint64_t()> run;
  };
#define ORVANE_STATE_AFTER(call) [&] { call; return ComponentsInUse(); }
  const Kernel kernels[] = {
      {"LinearMap", ORVANE_STATE_AFTER(LinearMap(x.data(), rows, a, W.data(), o, b.data(), y.data()))},
      {"LinearMap without zeros",
       ORVANE_STATE_AFTER(LinearMap(x.data() + a, rows - 1, a, W.data(), o, nullptr, y.data()))},
      {"WeightGradient", ORVANE_STATE_AFTER(WeightGradient(x.data(), rows, a, g.data(), o, grad_w.data()))},
      {"BiasGradient", ORVANE_STATE_AFTER(BiasGradient(g.data(), rows, o, grad_b.data()))},
      {"InputGradient", ORVANE_STATE_AFTER(InputGradient(g.data(), rows, o, W.data(), a, dx.data(), Into::kStore))},
      {"InputGradient, add",
       ORVANE_STATE_AFTER(InputGradient(g.data(), rows, o, W.data(), a, dx.data(), Into::kAdd))},
      {"LayerNorm",
       ORVANE_STATE_AFTER(LayerNorm(y.data(), rows, o, gain.data(), b.data(), y2.data(), xhat.data(), rstd.data()))},
      {"LayerNormOutput", ORVANE_STATE_AFTER(LayerNormOutput(xhat.data(), rows, o, gain.data(), b.data(), y2.data()))},
      {"LayerNormBackward", ORVANE_STATE_AFTER(LayerNormBackward(g.data(), xhat.data(), rstd.data(), rows, o,
                                                                 gain.data(), y2.data(), grad_g.data(),
                                                                 grad_b.data()))},
      {"Softmax", ORVANE_STATE_AFTER(Softmax(q.data(), 13, probs.data()))},
      {"AttendOne", ORVANE_STATE_AFTER(AttendOne(q.data(), k.data(), v.data(), 16, 5, k.data() + 80, v.data() + 80,
                                                 16, AttentionScale(16), out.data(), probs.data()))},
      {"AttendShared", ORVANE_STATE_AFTER(AttendShared(q.data(), k.data(), v.data(), out.data(), 16, 3, true, keys,
                                                       16, AttentionScale(16), nullptr))},
      {"AttendSharedBackward",
       ORVANE_STATE_AFTER(AttendSharedBackward({q.data(), g.data(), dq.data(), k.data(), v.data(), dk.data() + 96,
                                                dv.data() + 96, 16},
                                               2, true, keys, {dk.data(), dv.data()}, 16, AttentionScale(16),
                                               scratch))},
      {"LayerNorm, 21 vectors of 7 (the lane path)",
       ORVANE_STATE_AFTER(LayerNorm(y.data(), 21, 7, gain.data(), b.data(), y2.data(), xhat.data(), rstd21.data()))},
      {"LayerNormBackward, 21 vectors of 7", ORVANE_STATE_AFTER(LayerNormBackward(g.data(), xhat.data(), rstd21.data(), 21,
                                                                                     7, gain.data(), dx.data(),
                                                                                     grad_g.data(), grad_b.data()))},
      {"ApplyDropout", ORVANE_STATE_AFTER(ApplyDropout(y.data(), n, 0.1f, 7, 1, 0))},
      {"CopyWithDropout", ORVANE_STATE_AFTER(CopyWithDropout(g.data(), y.data(), n, 0.1f, 7, 1, 0))},
      {"DropoutAndAdd", ORVANE_STATE_AFTER(DropoutAndAdd(y.data(), y2.data(), n, 0.1f, 7, 1, 0))},
      {"GradientNorm", ORVANE_STATE_AFTER(norm_sink = GradientNorm(g.data(), n))},
      {"GeluArray", ORVANE_STATE_AFTER(GeluArray(g.data(), y.data(), n))},
      {"GeluBackward", ORVANE_STATE_AFTER(GeluBackward(g.data(), y.data(), y2.data(), n))},
      {"ExpArray", ORVANE_STATE_AFTER(vmath::ExpArray(g.data(), y.data(), n))},
      {"LogArray", ORVANE_STATE_AFTER(vmath::LogArray(g.data(), y.data(), n))},
      {"TanhArray", ORVANE_STATE_AFTER(vmath::TanhArray(g.data(), y.data(), n))},
      {"MaskedCopy", ORVANE_STATE_AFTER(MaskedCopy(g.data(), n, DropoutParams{0.1f, 7, 1, 0}, y.data()))},
      {"FeatureAttention", ORVANE_STATE_AFTER(FeatureAttention(sbuf, sr, sF, sd, 2))},
      {"ColumnAttention", ORVANE_STATE_AFTER(ColumnAttention(sbuf, sr, 2, sF, sd, 2, sctx_keys, nullptr))},
      {"ColumnAttentionBackward",
       ORVANE_STATE_AFTER(ColumnAttentionBackward(sview, sgrad, sr, 2, sF, sd, 2, sscratch))},
      {"FeatureAttentionBackward", ORVANE_STATE_AFTER(FeatureAttentionBackward(sview, sgrad, sr, sF, sd, 2, sscratch))},
      {"AdamWStep", ORVANE_STATE_AFTER(AdamWStep(model, grad, moments, adamw))},
      {"IclNetwork::Forward", ORVANE_STATE_AFTER(net.Forward(model, batch, ws, 0.1f, 7, 1))},
      {"IclNetwork::Backward",
       ORVANE_STATE_AFTER(net.Backward(model, batch, ws, dlogits.data(), grad, 0.1f, 7, 1))},
      {"IclNetwork::BuildContextCache, in chunks",
       ORVANE_STATE_AFTER(net.BuildContextCache(model, snapshot, 4, cache_scratch, cache))},
      {"IclNetwork::PredictRows",
       ORVANE_STATE_AFTER(net.PredictRows(model, cache, queries, query_missing, 3, row_scratch, scores.data(),
                                          neighbours.data()))},
  };
#undef ORVANE_STATE_AFTER
  for (const Kernel& kernel : kernels) {
    SCOPED_TRACE(kernel.name);
    ZeroUpper();
    EXPECT_EQ(kernel.run() & kWideUpperInUse, 0u);
  }
#endif
}

}  // namespace
}  // namespace orvane::icl
