/*
 * Elementwise GELU, and a backward pass that writes the activation and its derivative together.
 */
#include "orvane/icl/gelu.h"

namespace orvane::icl {

// tanhf dominates: about 5e6 calls in a default forward pass.
void GeluArray(const float* u, float* a, int64_t n) {
  for (int64_t i = 0; i < n; ++i) a[i] = Gelu(u[i]);
}

void GeluBackward(const float* u, float* a, float* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float x = u[i];
    const float arg_a = std::fma(x * (x * kGeluCubic), x, x) * kGeluScale;
    const float arg_d = kGeluScale * std::fma(x * (x * x), kGeluCubic, x);
    const float ta = std::tanh(arg_a);
    // The two arguments differ only in fma order; when their bits agree, one tanh call serves
    // both.
    const float td = std::bit_cast<uint32_t>(arg_a) == std::bit_cast<uint32_t>(arg_d) ? ta : std::tanh(arg_d);
    a[i] = (x * 0.5f) * (ta + 1.0f);
    d[i] = GeluGradTanh(x, td);
  }
}

}  // namespace orvane::icl
