/*
 * Checks the eight-lane vector helpers lane by lane against plain scalar code: an in-place 8 x 8
 * transpose, gathers through an index vector, float and double conversions, single-lane access and
 * a fused multiply-add.
 */
#include "orvane/core/lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace orvane::lanes {
namespace {

TEST(LanesTest, TransposeTurnsRowsIntoColumns) {
  F8 a[8];
  for (int i = 0; i < 8; ++i) {
    // Cell (i, j) holds 10i + j, so after the transpose cell (i, j) must hold 10j + i.
    for (int j = 0; j < 8; ++j) a[i][j] = static_cast<float>(10 * i + j);
  }
  Transpose8(a);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) EXPECT_EQ(a[i][j], static_cast<float>(10 * j + i)) << i << ", " << j;
  }
}

TEST(LanesTest, GathersAndConversionsActLaneByLane) {
  std::vector<float> f(40);
  std::vector<double> d(40);
  for (int i = 0; i < 40; ++i) {
    // The exponents run from 2^-20 to 2^19 and every mantissa differs, so a lane gathered from the
    // wrong index shows.
    f[static_cast<size_t>(i)] = std::ldexp(1.0f + static_cast<float>(i) / 64.0f, i - 20);
    d[static_cast<size_t>(i)] = 1.0 / 3.0 + i;
  }
  // The indices are unsorted and index 3 appears twice; both must gather correctly.
  const I8 index = {39, 0, 17, 3, 3, 25, 8, 31};
  const F8 gf = Gather(f.data(), index);
  const D8 gd = GatherD8(d.data(), index);
  for (size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(gf[j], f[static_cast<size_t>(index[j])]);
    EXPECT_EQ(Lane(gd, j), d[static_cast<size_t>(index[j])]);
  }
  // Widening is exact and narrowing rounds to nearest, as the scalar casts do.
  const D8 wide = ToD8(gf);
  const F8 narrow = ToF8(gd);
  for (size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(Lane(wide, j), static_cast<double>(gf[j]));
    const float scalar = static_cast<float>(Lane(gd, j));
    // memcmp compares bits, so narrowing must match the scalar cast exactly, not just compare
    // equal.
    EXPECT_EQ(std::memcmp(&narrow[j], &scalar, sizeof scalar), 0);
  }
  D8 v = SplatD8(0.0);
  SetLane(v, 5, -0.0);
  SetLane(v, 6, std::numeric_limits<double>::infinity());
  // 0 * 2 + 1 gives 1 in lane 0; infinity * 2 + 1 stays infinite in lane 6.
  const D8 sum = Fma(v, SplatD8(2.0), SplatD8(1.0));
  EXPECT_EQ(Lane(sum, 0), 1.0);
  EXPECT_TRUE(std::isinf(Lane(sum, 6)));
}

}  // namespace
}  // namespace orvane::lanes
