// The softmax of block training (head weights, self-attention maps): the
// largest score is subtracted first (scanning from the first, a later one
// wins only when strictly larger), expf (the library's own form: x86-64
// glibc's bits on every processor), the sum in index order, then a
// multiplication by the single-precision reciprocal of sum + 1e-15f. Block
// evaluation divides instead and differs in the last bits. Inline, in the
// instruction-set level of its caller (orvane/core/isa.h): the forward
// pass's kernels and the baseline's head weights each compile their own copy.
#pragma once

#include <cmath>

#include "orvane/core/isa.h"
#include "orvane/core/vector_math.h"

namespace orvane {
inline namespace ORVANE_ISA {

// out may equal in.
inline void TrainingSoftmax(const float* in, float* out, int n) {
  if (n <= 0) return;
  float m = in[0];
  for (int i = 1; i < n; ++i) {
    if (in[i] > m) m = in[i];
  }
  // The expf calls do not wait for the running sum.
  for (int i = 0; i < n; ++i) out[i] = vmath::Exp(in[i] - m);
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += out[i];
  const float inv = 1.0f / (s + 1e-15f);
  for (int i = 0; i < n; ++i) out[i] *= inv;
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
