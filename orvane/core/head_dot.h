// The query-key dot product that both attention engines use: the block
// engine's score tables and the tier-5 network's heads form every score with
// it, so their scores follow one summation order.
#pragma once

namespace orvane {

// Single precision, every step fused. d < 4: one running sum in index order.
// d >= 4: lane j sums the products i = j (mod 4) of the complete groups of
// four, the lanes combine as (0 + 1) + (2 + 3), then the remaining d mod 4
// products follow in order.
float AttnDot(const float* q, const float* k, int d);

}  // namespace orvane
