/*
 * Forms the query-key dot product in single precision with every multiply-add fused: under four
 * terms one running sum in index order, otherwise four lane sums combined pairwise, then the
 * leftover terms.
 */
#include "orvane/core/head_dot.h"

#include <cmath>

namespace orvane {
inline namespace ORVANE_ISA {

float AttnDot(const float* q, const float* k, int d) {
  if (d < 4) {
    float acc = 0.0f;
    for (int i = 0; i < d; ++i) acc = std::fma(q[i], k[i], acc);
    return acc;
  }
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // For d = 10, full = 8: the lanes take indices 0 to 7, then indices 8 and 9 are added in order.
  const int full = d - d % 4;
  for (int i = 0; i < full; i += 4) {
    for (int j = 0; j < 4; ++j) lane[j] = std::fma(q[i + j], k[i + j], lane[j]);
  }
  float acc = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (int i = full; i < d; ++i) acc = std::fma(q[i], k[i], acc);
  return acc;
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
