// The layer norm of the tier-5 network over vectors of width D:
//   mean and variance as double sums in index order (squares by fused
//   multiply-add), rstd = (float)(1 / sqrt(var + eps)), eps being the float
//   1e-5 widened to double; xhat = (float)((v - mean) * rstd) in double with
//   the float rstd widened; out = fmaf(xhat, g, b).
// The caches keep exactly xhat and rstd: the backward pass works from them.
#pragma once

#include <cstdint>

namespace orvane::icl {

inline constexpr double kLayerNormEps = 9.999999747378752e-06;

// count vectors of width D from v (contiguous). out, xhat and rstd may each be
// null; xhat holds count x D floats, rstd count floats.
void LayerNorm(const float* v, int64_t count, int64_t D, const float* g, const float* b, float* out, float* xhat,
               float* rstd);

}  // namespace orvane::icl
