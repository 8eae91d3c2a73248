#include "orvane/engine/blocks/forward_lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace orvane::forward {
namespace {

using lanes::AllLanes;

// Ids gathered at both ends of their array, sign included; the gate's form
// reads the id before each, the others the one after.
TEST(ForwardLanesTest, SixteenBitIdsGatherAtEitherEndOfTheirArray) {
  std::vector<int16_t> ids = {5, -3, 7, 63, -1, 0, 12, 32767, -32768, 9};
  const I8 index = {0, 1, 2, 3, 9, 8, 7, 0};
  for (const bool from_before : {false, true}) {
    // The first id has none before it, the last none after.
    I8 safe = index;
    for (int j = 0; j < 8; ++j) {
      if (from_before && safe[j] == 0) safe[j] = 1;
      if (!from_before && safe[j] == 9) safe[j] = 8;
    }
    const I8 got = GatherInt16(ids.data(), safe, from_before);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(got[j], ids[static_cast<size_t>(safe[j])]) << "lane " << j;
  }
}

// The 32-entry lookup reads lane by lane what a gather reads, and says when
// an index leaves the table (negative ones included).
TEST(ForwardLanesTest, LookupOfThirtyTwoEntriesMatchesTheGather) {
  std::vector<float> table(32);
  for (int i = 0; i < 32; ++i) table[static_cast<size_t>(i)] = std::ldexp(1.0f + static_cast<float>(i) / 33.0f, i - 16);
  table[7] = -0.0f;
  table[30] = std::numeric_limits<float>::quiet_NaN();
  const I8 cases[] = {{0, 1, 2, 3, 4, 5, 6, 7}, {31, 30, 15, 16, 8, 23, 24, 7}, {9, 9, 9, 9, 17, 25, 1, 0}};
  for (const I8& index : cases) {
    EXPECT_TRUE(InTable32(index));
    const F8 got = Lookup32(table.data(), index);
    const F8 want = Gather(table.data(), index);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
  }
  EXPECT_FALSE(InTable32(I8{0, 1, 2, 32, 4, 5, 6, 7}));
  EXPECT_FALSE(InTable32(I8{0, 1, 2, 3, 4, 5, 6, -1}));
}

TEST(ForwardLanesTest, PairsLoadAsTheirTwoHalves) {
  std::vector<float> pairs(2 * 40);
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = static_cast<float>(i) * 0.25f - 3.0f;
  pairs[2 * 11 + 1] = std::numeric_limits<float>::signaling_NaN();
  const int32_t index[8] = {39, 0, 11, 3, 3, 25, 8, 11};
  F8 first, second;
  LoadPairs(pairs.data(), index, first, second);
  for (size_t j = 0; j < 8; ++j) {
    const size_t i = static_cast<size_t>(index[j]);
    EXPECT_EQ(std::memcmp(&first[j], &pairs[2 * i], sizeof(float)), 0) << "lane " << j;
    EXPECT_EQ(std::memcmp(&second[j], &pairs[2 * i + 1], sizeof(float)), 0) << "lane " << j;
  }
  EXPECT_TRUE(AllLanes(I8{-1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_FALSE(AllLanes(I8{-1, -1, -1, -1, -1, 0, -1, -1}));
}

// Eight rows of eight ids (or doubles) at arbitrary places become columns.
TEST(ForwardLanesTest, BlocksOfEightRowsTransposeIntoColumns) {
  std::vector<int16_t> ids(200);
  std::vector<double> values(200);
  for (size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<int16_t>(static_cast<int>(i * 37 % 251) - 125);
    values[i] = static_cast<double>(i) / 7.0 - 9.0;
  }
  ids[3] = -32768;
  ids[50] = 32767;
  const size_t starts[8] = {0, 17, 45, 46, 90, 120, 151, 192};
  const int16_t* id_rows[8];
  const double* value_rows[8];
  for (size_t j = 0; j < 8; ++j) {
    id_rows[j] = ids.data() + starts[j];
    value_rows[j] = values.data() + starts[j];
  }
  I8 id_cols[8];
  D8 value_cols[8];
  TransposeInt16(id_rows, id_cols);
  TransposeD8(value_rows, value_cols);
  for (size_t i = 0; i < 8; ++i) {
    for (size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(id_cols[i][j], ids[starts[j] + i]) << i << ", " << j;
      EXPECT_EQ(Lane(value_cols[i], j), values[starts[j] + i]) << i << ", " << j;
    }
  }
}

}  // namespace
}  // namespace orvane::forward
