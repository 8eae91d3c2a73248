// The layer norm of the tier-5 network over vectors of width D:
//   mean and variance as double sums in index order (squares by fused
//   multiply-add), rstd = (float)(1 / sqrt(var + eps)), eps being the float
//   1e-5 widened to double; xhat = (float)((v - mean) * rstd) in double with
//   the float rstd widened; out = fmaf(xhat, g, b).
// The caches keep exactly xhat and rstd: the backward pass works from them.
#pragma once

#include <cstdint>

#include "orvane/core/isa.h"

namespace orvane::icl {

inline constexpr double kLayerNormEps = 9.999999747378752e-06;

// Kernels of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {

// count vectors of width D from v (contiguous). out, xhat and rstd may each be
// null; xhat holds count x D floats, rstd count floats.
void LayerNorm(const float* v, int64_t count, int64_t D, const float* g, const float* b, float* out, float* xhat,
               float* rstd);

// out = fmaf(xhat, g, b) for count vectors of width D: the layer-norm output
// recomputed from what the caches keep.
void LayerNormOutput(const float* xhat, int64_t count, int64_t D, const float* g, const float* b, float* out);

// The layer norm's backward for count vectors of width D, given the gradient
// dz of the output, the cached xhat and rstd (s) and the gain g. Per vector,
// with t_k = dz_k * g_k in float:
//   A = sum of (double)t_k, B = sum of (double)t_k * (double)xhat_k, in index
//   order; a = (float)(A / D), b = (float)(B / D);
//   dx_k += s * ((t_k - a) - xhat_k * b), unfused in float: dx holds the
//   gradient that passes the branch and receives the layer norm's.
// grad_g[k] and grad_b[k] receive (float) of the double sums over all vectors
// in order of (double)dz_k * (double)xhat_k and of (double)dz_k, added once.
void LayerNormBackward(const float* dz, const float* xhat, const float* rstd, int64_t count, int64_t D, const float* g,
                       float* dx, float* grad_g, float* grad_b);

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
