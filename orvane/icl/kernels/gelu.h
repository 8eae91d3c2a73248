// The tanh form of GELU, in single precision:
//   (x * 0.5) * (tanhf(fmaf(x * (x * 0.044715), x, x) * 0.7978846) + 1).
// The backward pass recomputes it with exactly this grouping.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "orvane/core/isa.h"

namespace orvane::icl {

inline constexpr float kGeluCubic = 0.044715f;
inline constexpr float kGeluScale = 0.7978846f;  // sqrt(2 / pi)
static_assert(std::bit_cast<uint32_t>(kGeluCubic) == 0x3D372713u);
static_assert(std::bit_cast<uint32_t>(kGeluScale) == 0x3F4C422Au);
// 3 * 0.044715 rounded in single precision: one unit in the last place below
// the float nearest to 0.134145.
inline constexpr float kGeluCubic3 = 3.0f * kGeluCubic;
static_assert(std::bit_cast<uint32_t>(kGeluCubic3) == 0x3E095D4Eu);

inline float Gelu(float x) {
  return (x * 0.5f) * (std::tanh(std::fma(x * (x * kGeluCubic), x, x) * kGeluScale) + 1.0f);
}

// The derivative, with t = tanhf(0.7978846 * fmaf(u * (u * u), 0.044715, u))
// (the cube grouped otherwise than in Gelu):
//   0.5 (1 + t) + 0.5 u (1 - t^2) 0.7978846 (1 + 0.13414499 u^2), written
//   fmaf(t + 1, 0.5, fmaf(u * 0.13414499, u, 1) * (((u * 0.5) * fmaf(-t, t, 1)) * 0.7978846)).
inline float GeluGradTanh(float u, float t) {
  const float slope = ((u * 0.5f) * std::fma(-t, t, 1.0f)) * kGeluScale;
  return std::fma(t + 1.0f, 0.5f, std::fma(u * kGeluCubic3, u, 1.0f) * slope);
}
inline float GeluGrad(float u) { return GeluGradTanh(u, std::tanh(kGeluScale * std::fma(u * (u * u), kGeluCubic, u))); }

// The array forms run eight elements at a time with the vector tanhf
// (orvane/core/vector_math.h), which has libm's bits for every input, so
// they equal the scalar forms above bit for bit. Kernels of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {

// a[i] = Gelu(u[i]); a may equal u.
void GeluArray(const float* u, float* a, int64_t n);

// a[i] = Gelu(u[i]) and d[i] = GeluGrad(u[i]). The two tanhf arguments differ
// only in the rounding of the cube and mostly have the same bits; eight
// elements whose arguments all agree take one tanhf.
void GeluBackward(const float* u, float* a, float* d, int64_t n);

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
