// Bit comparison of float arrays for the tier-5 equivalence tests (any NaN
// equals any NaN: which NaN an operation returns depends on operand order),
// and the random arrays they compare on.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvane/core/rng.h"

namespace orvane::icl::testing {

inline bool SameBits(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline ::testing::AssertionResult BitsEqual(const float* got, const float* want, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (!SameBits(got[i], want[i])) {
      return ::testing::AssertionFailure() << "element " << i << " of " << n << ": " << got[i] << " vs " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult BitsEqual(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
  }
  return BitsEqual(got.data(), want.data(), static_cast<int64_t>(got.size()));
}

// n floats uniform in [lo, hi).
inline std::vector<float> Random(Rng& rng, int64_t n, double lo = -1.0, double hi = 1.0) {
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = static_cast<float>(lo + (hi - lo) * rng.Uniform());
  return v;
}

}  // namespace orvane::icl::testing
