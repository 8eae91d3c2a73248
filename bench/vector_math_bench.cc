// Cost of the vector expf / logf / tanhf (orvane/core/vector_math.h) against
// libm's scalar functions, in one binary so that a run compares them side by
// side: "ns_per_elem" is wall time per element. Kernels: 0 = a loop of
// std::exp / std::log / std::tanh (libm), 1 = the array form ExpArray /
// LogArray / TanhArray (AVX-512 where the build has it for expf and logf),
// 2 = a loop of the lane form Exp8 / Log8 / Tanh8 inlined here, as in a
// caller's loop (AVX2; the tail by the scalar form), 3 = a loop of the scalar
// form vmath::Exp / vmath::Log / vmath::Tanh. n is a multiple of 8 plus 3, so
// the array form runs a tail. Inputs are the callers' ranges: expf on
// [-88, 0] (softmax of scores minus their maximum), logf on (0, 1] (log of
// attention weights) and on [1, 1e6], tanhf on [-6, 6] (GELU's argument for
// pre-activations in [-4, 4]). Every result has the same bits in all kernels
// (tests/cpp/core/vector_math_test.cc).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvane/core/rng.h"
#include "orvane/core/vector_math.h"

namespace orvane {
namespace {

enum Kernel { kLibm = 0, kArray = 1, kLanes = 2, kScalar = 3 };

// The three functions in their four forms.
struct Function {
  float (*libm)(float);
  void (*array)(const float*, float*, int64_t);
  vmath::F8 (*lanes)(vmath::F8);
  float (*scalar)(float);
};
float LibmExp(float x) { return std::exp(x); }
float LibmLog(float x) { return std::log(x); }
float LibmTanh(float x) { return std::tanh(x); }
constexpr Function kExp = {LibmExp, vmath::ExpArray, vmath::Exp8, vmath::Exp};
constexpr Function kLog = {LibmLog, vmath::LogArray, vmath::Log8, vmath::Log};
constexpr Function kTanh = {LibmTanh, vmath::TanhArray, vmath::Tanh8, vmath::Tanh};

std::vector<float> Inputs(int64_t n, double lo, double hi) {
  Rng rng(11);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = static_cast<float>(lo + (hi - lo) * rng.Uniform());
  // Uniform() can give lo exactly; the log inputs stay positive.
  for (float& v : x) v = std::max(v, 0x1p-30f);
  return x;
}

template <const Function& f>
void Run(benchmark::State& state, double lo, double hi) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  const int64_t n = state.range(1);
  const std::vector<float> x = Inputs(n, lo, hi);
  std::vector<float> y(x.size());
  for (auto _ : state) {
    switch (kernel) {
      case kLibm:
        for (int64_t i = 0; i < n; ++i) y[static_cast<size_t>(i)] = f.libm(x[static_cast<size_t>(i)]);
        break;
      case kArray:
        f.array(x.data(), y.data(), n);
        break;
      case kLanes: {
        int64_t i = 0;
        for (; i + 8 <= n; i += 8) vmath::StoreF8(y.data() + i, f.lanes(vmath::LoadF8(x.data() + i)));
        for (; i < n; ++i) y[static_cast<size_t>(i)] = f.scalar(x[static_cast<size_t>(i)]);
        break;
      }
      case kScalar:
        for (int64_t i = 0; i < n; ++i) y[static_cast<size_t>(i)] = f.scalar(x[static_cast<size_t>(i)]);
        break;
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_elem"] = benchmark::Counter(
      static_cast<double>(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ExpNegative(benchmark::State& state) { Run<kExp>(state, -88.0, 0.0); }
void BM_LogUnit(benchmark::State& state) { Run<kLog>(state, 0.0, 1.0); }
void BM_LogLarge(benchmark::State& state) { Run<kLog>(state, 1.0, 1e6); }
void BM_TanhGelu(benchmark::State& state) { Run<kTanh>(state, -6.0, 6.0); }

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kernel", "n"});
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  const bool smoke = std::getenv("ORVANE_BENCH_SMOKE") != nullptr;
  for (int64_t n : smoke ? std::vector<int64_t>{67} : std::vector<int64_t>{67, 4099, 262147}) {
    for (int kernel : {kLibm, kArray, kLanes, kScalar}) b->Args({kernel, n});
  }
}

BENCHMARK(BM_ExpNegative)->Apply(Sizes);
BENCHMARK(BM_LogUnit)->Apply(Sizes);
BENCHMARK(BM_LogLarge)->Apply(Sizes);
BENCHMARK(BM_TanhGelu)->Apply(Sizes);

}  // namespace
}  // namespace orvane
