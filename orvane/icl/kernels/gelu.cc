#include "orvane/icl/kernels/gelu.h"

#include <cstring>

#include "orvane/core/lanes.h"
#include "orvane/core/vector_math.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {
namespace {

using lanes::F8;
using lanes::I8;

// Gelu and GeluGradTanh in eight lanes: each lane runs the scalar
// operations, with the vector tanhf (libm's bits).
[[gnu::always_inline]] inline F8 TanhArgument(F8 x) {
  return lanes::Fma(x * (x * kGeluCubic), x, x) * kGeluScale;
}

[[gnu::always_inline]] inline F8 GradTanhArgument(F8 u) {
  return kGeluScale * lanes::Fma(u * (u * u), vmath::SplatF8(kGeluCubic), u);
}

[[gnu::always_inline]] inline F8 Gelu8(F8 x) { return (x * 0.5f) * (vmath::Tanh8(TanhArgument(x)) + 1.0f); }

[[gnu::always_inline]] inline F8 GeluGradTanh8(F8 u, F8 t) {
  const F8 slope = ((u * 0.5f) * lanes::Fma(-t, t, vmath::SplatF8(1.0f))) * kGeluScale;
  return lanes::Fma(t + 1.0f, vmath::SplatF8(0.5f), lanes::Fma(u * kGeluCubic3, u, vmath::SplatF8(1.0f)) * slope);
}

// The value and the derivative of eight lanes. The derivative's tanhf
// argument mostly has the bits of the value's: a vector whose lanes all agree
// takes one tanhf.
[[gnu::always_inline]] inline void GeluBackward8(F8 x, F8& a, F8& d) {
  const F8 arg_a = TanhArgument(x), arg_d = GradTanhArgument(x);
  const F8 ta = vmath::Tanh8(arg_a);
  const I8 differ = std::bit_cast<I8>(arg_a) != std::bit_cast<I8>(arg_d);
  const F8 td = lanes::AnyLane(differ) ? vmath::Tanh8(arg_d) : ta;
  a = (x * 0.5f) * (ta + 1.0f);
  d = GeluGradTanh8(x, td);
}

// The last n % 8 elements through the lanes, the rest of the vector zero.
F8 TailLanes(const float* u, int64_t count) {
  alignas(32) float tail[8] = {};
  std::memcpy(tail, u, static_cast<size_t>(count) * sizeof(float));
  return lanes::LoadF8(tail);
}

void StoreTail(float* out, F8 v, int64_t count) {
  alignas(32) float tail[8];
  lanes::StoreF8(tail, v);
  std::memcpy(out, tail, static_cast<size_t>(count) * sizeof(float));
}

}  // namespace

// About 5e6 elements in a default forward pass: tanhf dominates GELU's cost
// (bench/icl_kernels_bench.cc BM_Gelu).
void GeluArray(const float* u, float* a, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) lanes::StoreF8(a + i, Gelu8(lanes::LoadF8(u + i)));
  if (i < n) StoreTail(a + i, Gelu8(TailLanes(u + i, n - i)), n - i);
}

void GeluBackward(const float* u, float* a, float* d, int64_t n) {
  int64_t i = 0;
  F8 va, vd;
  for (; i + 8 <= n; i += 8) {
    GeluBackward8(lanes::LoadF8(u + i), va, vd);
    lanes::StoreF8(a + i, va);
    lanes::StoreF8(d + i, vd);
  }
  if (i == n) return;
  GeluBackward8(TailLanes(u + i, n - i), va, vd);
  StoreTail(a + i, va, n - i);
  StoreTail(d + i, vd, n - i);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
