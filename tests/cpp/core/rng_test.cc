/*
 * Pins the random generator's stream and helpers, and the chunk layout of BlockedSum. The tests
 * fix the state after seeding, the exact draws and the Uniform value for seed 0. They check that
 * Shuffle consumes draws exactly as a Fisher-Yates pass from the end, and that BlockedSum splits n
 * terms into 64 chunks at n * c / 64 and adds the chunk sums in order.
 */
#include "orvane/core/rng.h"

#include <gtest/gtest.h>

#include <vector>

#include "orvane/core/blocked_sum.h"

namespace orvane {
namespace {

// These constants fix the seeding and stepping, so any change to either breaks reproducibility of
// every seeded run.
TEST(RngTest, SeedZeroGivesKnownStateAndStream) {
  Rng rng(0);
  EXPECT_EQ(rng.s0, 0x910A2DEC89025CC1ULL);
  EXPECT_EQ(rng.s1, 0x86D6FD953217AE03ULL);
  EXPECT_EQ(rng.Next(), 0x6C85FCFE0B4DA3D5ULL);
  EXPECT_EQ(rng.Next(), 0x947B6D2B2B316E6CULL);
  EXPECT_EQ(rng.Next(), 0xA944ED113C21531BULL);
  EXPECT_DOUBLE_EQ(Rng(0).Uniform(), 0.4239194984650596);
  // Checked both within tolerance and bit for bit, so even a last-bit drift in the uniform
  // conversion fails.
  EXPECT_EQ(Rng(0).Uniform(), 0.4239194984650596);
}

TEST(RngTest, SameSeedSameStream) {
  Rng a(12345), b(12345);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Next(), b.Next());
}

TEST(RngTest, UniformStaysBelowOne) {
  // The largest 53-bit value scaled by 2^-53 is 1 - 2^-53, never 1.
  EXPECT_LT(static_cast<double>(~0ULL >> 11) * 0x1.0p-53, 1.0);
  Rng rng(7);
  for (int i = 0; i < 100000; ++i) {
    const double u = rng.Uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// Checking that the state still equals a fresh Rng(3) proves no draw was taken for n = 0 or 1.
TEST(RngTest, ShuffleOfFewerThanTwoDrawsNothing) {
  for (size_t n : {0u, 1u}) {
    SCOPED_TRACE(n);
    std::vector<int32_t> v(n, 5);
    Rng rng(3);
    rng.Shuffle(v);
    EXPECT_EQ(rng.s0, Rng(3).s0);
    EXPECT_EQ(rng.s1, Rng(3).s1);
  }
}

TEST(RngTest, ShuffleIsFisherYatesFromTheEnd) {
  std::vector<int32_t> v = {0, 1, 2, 3, 4};
  Rng rng(9), ref(9);
  rng.Shuffle(v);
  std::vector<int32_t> expect = {0, 1, 2, 3, 4};
  // Each position i - 1, from 4 down to 1, swaps with Next() % i, so a shuffle of 5 takes exactly
  // 4 draws, which the s1 check confirms.
  for (uint64_t i = 5; i >= 2; --i) std::swap(expect[i - 1], expect[ref.Next() % i]);
  EXPECT_EQ(v, expect);
  EXPECT_EQ(rng.s1, ref.s1);
}

TEST(BlockedSumTest, ChunkBounds) {
  EXPECT_EQ(ChunkBegin(100, 0), 0);
  EXPECT_EQ(ChunkBegin(100, 1), 1);
  // The boundaries are n * c / 64, e.g. 200 / 64 = 3.
  EXPECT_EQ(ChunkBegin(100, 2), 3);
  // n = 1: the single term lies in chunk 63.
  EXPECT_EQ(ChunkBegin(1, 63), 0);
  EXPECT_EQ(ChunkBegin(1, 64), 1);
  int empty = 0;
  for (int c = 0; c < 64; ++c) empty += ChunkBegin(10, c) == ChunkBegin(10, c + 1);
  // The 10 terms fill 10 of the 64 chunks; the assertion fixes the other 54 as empty.
  EXPECT_EQ(empty, 54);
}

TEST(BlockedSumTest, AddsChunksInOrder) {
  EXPECT_EQ(BlockedSum(0, [](int64_t) { return 1.0; }), 0.0);
  EXPECT_EQ(BlockedSum(1, [](int64_t) { return 2.5; }), 2.5);
  // A large first term swallows every 1.0 added after it in one running sum;
  // in chunks, only the 1.0s of chunk 0 are lost.
  const int64_t n = 1000;
  auto term = [](int64_t i) { return i == 0 ? 1e16 : 1.0; };
  double expect = 0.0;
  for (int c = 0; c < 64; ++c) {
    double p = 0.0;
    // Mirrors the chunk bounds 0..15, 15..31 and so on, for n = 1000.
    for (int64_t i = n * c / 64; i < n * (c + 1) / 64; ++i) p += term(i);
    expect += p;
  }
  double plain = 0.0;
  for (int64_t i = 0; i < n; ++i) plain += term(i);
  EXPECT_EQ(BlockedSum(n, term), expect);
  // Guards that the case really separates chunked from running summation.
  EXPECT_NE(expect, plain);
}

}  // namespace
}  // namespace orvane
