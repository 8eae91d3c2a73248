#include "orvane/core/code_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "orvane/core/rng.h"

namespace orvane {
namespace {

std::vector<const uint8_t*> Pointers(const std::vector<std::vector<uint8_t>>& columns) {
  std::vector<const uint8_t*> p;
  for (const auto& c : columns) p.push_back(c.data());
  return p;
}

TEST(CodeDistanceTest, HandComputedDistances) {
  // Columns: x, 2x, reversed x, constant, and one with r = 0.5 against x.
  const std::vector<std::vector<uint8_t>> columns = {
      {1, 2, 3, 4}, {2, 4, 6, 8}, {4, 3, 2, 1}, {7, 7, 7, 7}, {1, 1, 2, 1}};
  const std::vector<double> d = CodeDistanceMatrix(Pointers(columns), 4);
  const int m = 5;
  EXPECT_EQ(d[0 * m + 1], 0.0);
  EXPECT_EQ(d[0 * m + 2], 0.0);
  EXPECT_EQ(d[1 * m + 2], 0.0);
  for (int p = 0; p < m; ++p) {
    EXPECT_EQ(d[p * m + p], 0.0);
    if (p != 3) {
      EXPECT_EQ(d[p * m + 3], 1.0) << p;  // a constant column correlates with nothing
    }
  }
  // x = 1..4, y = 1,1,2,1: Sxy = 0.5, Sxx = 5, Syy = 0.75, r = 0.5 / sqrt(3.75).
  EXPECT_DOUBLE_EQ(d[0 * m + 4], 1.0 - 0.5 / std::sqrt(3.75));
  EXPECT_EQ(d[4 * m + 0], d[0 * m + 4]);
  // Fewer than two rows: every distance is 1.
  std::vector<double> ones(25, 1.0);
  for (int p = 0; p < m; ++p) ones[p * m + p] = 0.0;
  EXPECT_EQ(CodeDistanceMatrix(Pointers(columns), 1), ones);
  EXPECT_EQ(CodeDistanceMatrixReference(Pointers(columns), 1), ones);
}

TEST(CodeDistanceTest, BlockedSumsMatchRowByRowSums) {
  // Row counts around the block size, column counts that leave partial tiles,
  // extreme codes, constant and correlated columns.
  Rng rng(21);
  for (int64_t rows : {0, 2, 3, 1023, 1024, 1025, 2500}) {
    for (int m : {1, 2, 5, 9}) {
      SCOPED_TRACE(testing::Message() << "rows=" << rows << " m=" << m);
      std::vector<std::vector<uint8_t>> columns(m, std::vector<uint8_t>(rows + 7));
      for (int p = 0; p < m; ++p) {
        for (auto& c : columns[p]) {
          switch (p % 4) {
            case 0: c = static_cast<uint8_t>(rng.Next()); break;
            case 1: c = rng.Uniform() < 0.5 ? 255 : 0; break;
            case 2: c = 17; break;
            default: c = static_cast<uint8_t>(columns[0][&c - columns[p].data()] / 2 + rng.Next() % 5); break;
          }
        }
      }
      const std::vector<double> fast = CodeDistanceMatrix(Pointers(columns), rows);
      const std::vector<double> ref = CodeDistanceMatrixReference(Pointers(columns), rows);
      ASSERT_EQ(fast.size(), ref.size());
      EXPECT_EQ(std::memcmp(fast.data(), ref.data(), fast.size() * sizeof(double)), 0);
    }
  }
}

}  // namespace
}  // namespace orvane
