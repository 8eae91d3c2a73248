#include "orvane/icl/gelu.h"

namespace orvane::icl {

// tanhf dominates: about 5e6 calls in a default forward pass.
void GeluArray(const float* u, float* a, int64_t n) {
  for (int64_t i = 0; i < n; ++i) a[i] = Gelu(u[i]);
}

}  // namespace orvane::icl
