/*
 * Checks BlockWork::Resize: each array's length follows the shape arguments N, T, H, K and the
 * tier, and some arrays stay empty below tier 2. A second Resize with the same shape keeps the
 * entries already written, and has_head_maps is reset only from tier 2 up.
 */
#include "orvane/engine/blocks/block_work.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(BlockWorkTest, SizesFollowShapes) {
  // Tiers 0 through 3 fall on both sides of the tier-2 threshold for the optional arrays.
  for (int tier : {0, 1, 2, 3}) {
    SCOPED_TRACE(tier);
    BlockWork w;
    w.Resize(/*N=*/5, /*T=*/3, /*H=*/2, /*K=*/4, tier);
    EXPECT_EQ(w.N, 5);
    EXPECT_EQ(w.T, 3);
    EXPECT_EQ(w.H, 2);
    EXPECT_EQ(w.K, 4);
    EXPECT_EQ(w.tier, tier);
    EXPECT_EQ(w.leaf_ids.size(), 20u);
    EXPECT_EQ(w.attn.size(), 30u);
    EXPECT_EQ(w.log_attn.size(), 30u);
    EXPECT_EQ(w.token_mix.size(), 15u);
    EXPECT_EQ(w.token_weight.size(), 15u);
    EXPECT_EQ(w.token_out.size(), 60u);
    EXPECT_EQ(w.output.size(), 20u);
    EXPECT_EQ(w.residual.size(), 20u);
    EXPECT_EQ(w.readout_grad.size(), 30u);
    EXPECT_EQ(w.readout_hess.size(), 30u);
    // The sa_* and head_maps arrays are sized only from tier 2 up; below that they stay empty.
    const size_t sa = tier >= 2 ? 90u : 0u;
    EXPECT_EQ(w.sa_attn.size(), sa);
    EXPECT_EQ(w.sa_grad.size(), sa);
    EXPECT_EQ(w.sa_hess.size(), sa);
    EXPECT_EQ(w.head_maps.size(), tier >= 2 ? 18u : 0u);
    EXPECT_FALSE(w.has_head_maps);
  }
}

TEST(BlockWorkTest, SecondResizeKeepsEntries) {
  BlockWork w;
  w.Resize(4, 2, 2, 1, 2);
  w.leaf_ids[3] = 7;
  w.attn[5] = 0.25f;
  w.output[2] = -1.5;
  w.head_maps[1] = 0.5;
  // Same shape again: the values written above must survive, so Resize may not clear existing
  // contents.
  w.Resize(4, 2, 2, 1, 2);
  EXPECT_EQ(w.leaf_ids[3], 7);
  EXPECT_EQ(w.attn[5], 0.25f);
  EXPECT_EQ(w.output[2], -1.5);
  EXPECT_EQ(w.head_maps[1], 0.5);
}

TEST(BlockWorkTest, HasHeadMapsClearedOnlyFromTierTwo) {
  BlockWork w;
  w.has_head_maps = true;
  // Tier 1 leaves a flag set beforehand as it was; only the tier-2 Resize below sets it to false.
  w.Resize(3, 2, 2, 1, 1);
  EXPECT_TRUE(w.has_head_maps);
  w.Resize(3, 2, 2, 1, 2);
  EXPECT_FALSE(w.has_head_maps);
}

}  // namespace
}  // namespace orvane
