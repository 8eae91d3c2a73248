// The linear map y = x·W (+ b) of the tier-5 network, applied to many row
// vectors at once. W is stored [in][out]. Every output element is one chain
// of single-precision fused multiply-adds from 0 over the inputs j in
// ascending order, passing over every j whose x_j is zero (a per-row choice:
// fma(0, w, y) is not always y, e.g. for an infinite weight), with the bias
// added afterwards by one float addition. The fast kernel tiles rows x
// outputs in registers and streams j, so each element keeps that chain.
#pragma once

#include <cstdint>

namespace orvane::icl {

// x: rows x a (row-major), W: a x o, bias: o floats or null, y: rows x o.
void LinearMap(const float* x, int64_t rows, int64_t a, const float* W, int64_t o, const float* bias, float* y);

}  // namespace orvane::icl
