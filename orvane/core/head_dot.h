// The query-key dot product that both attention engines use: the block
// engine's score tables and the tier-5 network's heads form every score with
// it, so their scores follow one summation order.
#pragma once

#include "orvane/core/isa.h"

namespace orvane {
inline namespace ORVANE_ISA {

// Single precision, every step fused. d < 4: one running sum in index order.
// d >= 4: lane j sums the products i = j (mod 4) of the complete groups of
// four, the lanes combine as (0 + 1) + (2 + 3), then the remaining d mod 4
// products follow in order. Compiled once per instruction-set level (the
// fused steps are one instruction from avx2 on, a libm call at the x86-64
// baseline): a kernel calls its own level's copy, other code the entry point
// of the kernel table (orvane/dispatch/kernel_table.h).
float AttnDot(const float* q, const float* k, int d);

}  // inline namespace ORVANE_ISA
}  // namespace orvane
