// The query-key dot product that both attention engines use: the block
// engine's score tables and the tier-5 network's heads form every score with
// it, so their scores follow one summation order.
#pragma once

#include <cmath>

#include "orvane/core/isa.h"

namespace orvane {

// Inline, one copy per instruction-set level (orvane/core/isa.h): a kernel
// compiled for a wider level takes its fused multiply-add instruction, where
// the baseline calls libm's fmaf for each step (the tier-5 backward pass's
// pooling makes about 2.6e6 of them at the default shapes).
inline namespace ORVANE_ISA {

// Single precision, every step fused. d < 4: one running sum in index order.
// d >= 4: lane j sums the products i = j (mod 4) of the complete groups of
// four, the lanes combine as (0 + 1) + (2 + 3), then the remaining d mod 4
// products follow in order.
inline float AttnDot(const float* q, const float* k, int d) {
  if (d < 4) {
    float acc = 0.0f;
    for (int i = 0; i < d; ++i) acc = std::fma(q[i], k[i], acc);
    return acc;
  }
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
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
