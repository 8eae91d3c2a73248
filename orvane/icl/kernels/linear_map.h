// The linear map y = x·W (+ b) of the tier-5 network, applied to many row
// vectors at once. W is stored [in][out]. Every output element is one chain
// of single-precision fused multiply-adds from 0 over the inputs j in
// ascending order, passing over every j whose x_j is zero (a per-row choice:
// fma(0, w, y) is not always y, e.g. for an infinite weight), with the bias
// added afterwards by one float addition. The fast kernel tiles rows x
// outputs in registers and streams j, so each element keeps that chain.
#pragma once

#include <cstdint>

#include "orvane/core/isa.h"

namespace orvane::icl {

// How InputGradient (below) puts its dot products into dx.
enum class Into { kStore, kAdd, kMultiply };

// Kernels of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {

// x: rows x a (row-major), W: a x o, bias: o floats or null, y: rows x o.
void LinearMap(const float* x, int64_t rows, int64_t a, const float* W, int64_t o, const float* bias, float* y);

// The gradients of a linear map y = a·W + b, given the gradient g of y
// (rows x o):
//
// WeightGradient: grad_W[k][j] += a[row][k] * g[row][j] for every k, then every
// row in ascending order, then every j: per element one fused multiply-add
// chain straight into grad_W (no temporary), a row whose a[row][k] is exactly
// zero passed over for that k. The kernel keeps a register tile of inputs x
// outputs of grad_W and streams the rows, which gives every element that chain.
void WeightGradient(const float* a, int64_t rows, int64_t in, const float* g, int64_t o, float* grad_W);

// BiasGradient: grad_b[j] += (float) of the double sum of g[row][j] over the
// rows in ascending order from 0, converted once and added once.
void BiasGradient(const float* g, int64_t rows, int64_t o, float* grad_b);

// InputGradient: dx[row][k] = g[row] · W[k], each a head dot product over the
// o outputs (four lane sums over the complete groups of four, combined as
// (s0 + s1) + (s2 + s3), the rest by fused multiply-add; under four outputs a
// chain from 0), then stored, added to dx (dx + dot) or multiplied into it
// (dot * dx). Vectorised across k, so each element keeps that order.
void InputGradient(const float* g, int64_t rows, int64_t o, const float* W, int64_t in, float* dx, Into into);

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
