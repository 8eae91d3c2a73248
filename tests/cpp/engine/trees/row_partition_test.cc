#include "orvane/engine/trees/row_partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvane/core/rng.h"

namespace orvane {
namespace {

// Lengths around the group of eight, sides from all left to all right, and
// runs: every shape gives the reference's rows.
TEST(RowPartitionTest, FastPartitionIsTheReference) {
  Rng rng(9);
  for (const int64_t count : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4099}) {
    for (const double p_left : {0.0, 0.02, 0.5, 0.93, 1.0}) {
      SCOPED_TRACE(testing::Message() << count << " rows, left share " << p_left);
      std::vector<int32_t> src(static_cast<size_t>(count));
      std::vector<uint8_t> side(static_cast<size_t>(count));
      int64_t num_left = 0;
      int32_t row = 0;
      for (int64_t i = 0; i < count; ++i) {
        row += 1 + static_cast<int32_t>(rng.Next() % 5);
        src[static_cast<size_t>(i)] = row;
        // Runs of one side now and then; any nonzero byte means left.
        const bool left = i > 0 && rng.Uniform() < 0.3 ? side[static_cast<size_t>(i - 1)] != 0 : rng.Uniform() < p_left;
        side[static_cast<size_t>(i)] = left ? static_cast<uint8_t>(1 + rng.Next() % 255) : 0;
        num_left += left;
      }
      // Slack past the leaf's rows must stay untouched.
      std::vector<int32_t> want(static_cast<size_t>(count) + 8, -7), got(want);
      PartitionRowsReference(src.data(), side.data(), count, num_left, want.data());
      PartitionRows(src.data(), side.data(), count, num_left, got.data());
      EXPECT_EQ(got, want);
    }
  }
}

// A partition written piece by piece (pieces of 1 to 40 rows, so that vector
// groups and scalar tails alternate at every offset) is the reference's.
TEST(RowPartitionTest, PiecesMakeTheWholePartition) {
  Rng rng(21);
  for (const int64_t count : {0, 5, 8, 31, 200, 3001}) {
    for (const double p_left : {0.0, 0.1, 0.5, 1.0}) {
      SCOPED_TRACE(testing::Message() << count << " rows, left share " << p_left);
      std::vector<int32_t> src(static_cast<size_t>(count));
      std::vector<uint8_t> side(static_cast<size_t>(count));
      int64_t num_left = 0;
      for (int64_t i = 0; i < count; ++i) {
        src[static_cast<size_t>(i)] = static_cast<int32_t>(3 * i + 1);
        const bool left = rng.Uniform() < p_left;
        side[static_cast<size_t>(i)] = left ? 1 : 0;
        num_left += left;
      }
      std::vector<int32_t> want(static_cast<size_t>(count) + 8, -7), got(want);
      PartitionRowsReference(src.data(), side.data(), count, num_left, want.data());
      PartitionCursor at{0, num_left, num_left, count};
      for (int64_t s = 0; s < count;) {
        const int64_t n = std::min<int64_t>(count - s, 1 + static_cast<int64_t>(rng.Next() % 40));
        PartitionRowsPiece(src.data() + s, side.data() + s, n, got.data(), at);
        s += n;
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(at.left, num_left);
      EXPECT_EQ(at.right, count);
    }
  }
}

// Runs of codes around the vector width, every code, thresholds at both
// ends and in between, missing rows either side: the reference's sides.
TEST(RowPartitionTest, SidesOfCodesAreTheReference) {
  Rng rng(4);
  for (const int64_t n : {0, 1, 31, 32, 33, 64, 95, 1000}) {
    std::vector<uint8_t> codes(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) codes[static_cast<size_t>(i)] = i % 7 == 0 ? 0 : static_cast<uint8_t>(rng.Next() % 256);
    if (n > 2) codes[1] = 255;
    for (const int threshold : {0, 1, 2, 127, 128, 200, 254, 255}) {
      for (const bool missing_left : {false, true}) {
        SCOPED_TRACE(testing::Message() << n << " codes, threshold " << threshold << (missing_left ? ", missing left" : ""));
        std::vector<uint8_t> want(static_cast<size_t>(n) + 3, 9), got(want);
        SidesOfCodesReference(codes.data(), n, threshold, missing_left, want.data());
        SidesOfCodes(codes.data(), n, threshold, missing_left, got.data());
        EXPECT_EQ(got, want);
      }
    }
  }
}

}  // namespace
}  // namespace orvane
