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
// build, whatever compiler made it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(__AVX__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "orvane/core/rng.h"
#include "orvane/core/vector_math.h"
#include "orvane/icl/adamw.h"
#include "orvane/icl/attention.h"
#include "orvane/icl/dropout.h"
#include "orvane/icl/gelu.h"
#include "orvane/icl/layer_norm.h"
#include "orvane/icl/linear_map.h"

namespace orvane::icl {
namespace {

#if defined(__x86_64__) && defined(__AVX__)
constexpr uint64_t kWideUpperInUse = (uint64_t{1} << 2) | (uint64_t{1} << 6);

[[gnu::always_inline]] inline uint64_t ComponentsInUse() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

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
#if !(defined(__x86_64__) && defined(__AVX__))
  GTEST_SKIP() << "no AVX in this build";
#else
  if (!CanReadComponentsInUse()) GTEST_SKIP() << "XGETBV cannot report the components in use";
  _mm256_zeroupper();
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
  };
#undef ORVANE_STATE_AFTER
  for (const Kernel& kernel : kernels) {
    SCOPED_TRACE(kernel.name);
    _mm256_zeroupper();
    EXPECT_EQ(kernel.run() & kWideUpperInUse, 0u);
  }
#endif
}

}  // namespace
}  // namespace orvane::icl
