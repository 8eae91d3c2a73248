// The tanh form of GELU, in single precision:
//   (x * 0.5) * (tanhf(fmaf(x * (x * 0.044715), x, x) * 0.7978846) + 1).
// The backward pass recomputes it with exactly this grouping.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace orvane::icl {

inline constexpr float kGeluCubic = 0.044715f;
inline constexpr float kGeluScale = 0.7978846f;  // sqrt(2 / pi)
static_assert(std::bit_cast<uint32_t>(kGeluCubic) == 0x3D372713u);
static_assert(std::bit_cast<uint32_t>(kGeluScale) == 0x3F4C422Au);

inline float Gelu(float x) {
  return (x * 0.5f) * (std::tanh(std::fma(x * (x * kGeluCubic), x, x) * kGeluScale) + 1.0f);
}

// a[i] = Gelu(u[i]); a may equal u.
void GeluArray(const float* u, float* a, int64_t n);

}  // namespace orvane::icl
