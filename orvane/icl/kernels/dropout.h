// Dropout of the tier-5 branch outputs with a mask that is a pure function of
// (seed, step, site, element index): no generator state, so the backward pass
// regenerates the forward pass's mask element by element.
#pragma once

#include <cstdint>

#include "orvane/core/isa.h"
#include "orvane/core/rng.h"

namespace orvane::icl {

// Site of branch k of layer L: (8L + k) * 2^48. Grid layers use k = 0
// (feature attention), 1 (sample attention), 2 (feed-forward); in-context
// layers k = 1000 (attention) and 1001 (feed-forward).
inline uint64_t DropoutSite(int layer, int k) {
  return (8 * static_cast<uint64_t>(layer) + static_cast<uint64_t>(k)) << 48;
}
inline constexpr int kSiteFeatureAttention = 0;
inline constexpr int kSiteSampleAttention = 1;
inline constexpr int kSiteGridFfn = 2;
inline constexpr int kSiteRowAttention = 1000;
inline constexpr int kSiteRowFfn = 1001;

// Whether element idx of the branch buffer at site survives rate p (widened).
// The increment is the golden ratio itself, one less than Rng seeding's.
inline bool DropoutKeep(uint64_t seed, uint64_t step, uint64_t site, uint64_t idx, double p) {
  const uint64_t key = (step * 0x100000001B3ULL) ^ site ^ seed ^ idx;
  const uint64_t z = Mix64(key + kGolden64);
  return static_cast<double>(z >> 11) * 0x1.0p-53 >= p;
}

// Kernels of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {

// Dropout is applied only when p > 0 (so neither for 0 nor for NaN); kept
// elements are scaled by (1.0f / (1.0f - p)), dropped ones become 0. idx runs
// over the whole buffer of n elements.
void ApplyDropout(float* b, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site);

// dst = src with the same dropout (a plain copy when it does not apply), in
// one pass over both buffers.
void CopyWithDropout(const float* src, float* dst, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site);

// ApplyDropout on branch, then stream[i] = branch[i] + stream[i] (the
// residual add of a branch), in one pass over both buffers.
void DropoutAndAdd(float* branch, float* stream, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site);

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
