#include "orvane/icl/network/label_class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::icl {
namespace {

TEST(LabelClassTest, RoundsHalfUpAndClampsEveryFiniteAndNonFiniteLabel) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float y;
    int32_t n_classes;
    int32_t expect;
  };
  const Case cases[] = {
      {2.6f, 3, 2},   {2.6f, 5, 3},    {2.6f, 2, 1},  // min(3, C-1)
      {-0.4f, 3, 0},  {-1.6f, 3, 0},   {-0.7f, 4, 0}, // (int)(-1.1) is -1, raised to 0
      {1.49f, 3, 1},  {1.5f, 3, 2},    {1.5f, 2, 1},  {0.5f, 2, 1}, {0.0f, 2, 0}, {1.0f, 2, 1},
      {3e9f, 3, 2},   {-3e9f, 3, 0},   {3e9f, 7, 6},  // beyond int32: saturate, no overflowing cast
      {2147483520.0f, 1000, 999},      {-2147483648.0f, 5, 0},
      {1e38f, 2, 1},  {-1e38f, 2, 0},
      {inf, 3, 2},    {-inf, 3, 0},    {nan, 3, 0},   {nan, 1, 0},
      {7.0f, 1, 0},   {-7.0f, 1, 0},   // a single class takes every label
      {9.4f, 100, 9}, {99.6f, 100, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "y " << c.y << " C " << c.n_classes);
    EXPECT_EQ(LabelClass(c.y, c.n_classes), c.expect);
  }
}

// Wherever the plain rounding (int)(y + 0.5f) is defined, the helper gives its
// class clamped to [0, C-1].
TEST(LabelClassTest, AgreesWithPlainRoundingInsideTheIntRange) {
  for (int32_t n_classes : {1, 2, 3, 10}) {
    for (float y = -20.0f; y <= 20.0f; y += 0.0625f) {
      const int plain = std::min(std::max(static_cast<int>(y + 0.5f), 0), n_classes - 1);
      ASSERT_EQ(LabelClass(y, n_classes), plain) << y << " C " << n_classes;
    }
  }
}

}  // namespace
}  // namespace orvane::icl
