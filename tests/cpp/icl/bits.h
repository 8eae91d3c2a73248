// Bit comparison of float arrays for the tier-5 equivalence tests: any NaN
// equals any NaN (which NaN an operation returns depends on operand order).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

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

}  // namespace orvane::icl::testing
