/*
 * Checks BlockParams::Init and the head-weight updates. Offsets are prefix sums of the leaf
 * counts, scaled by H·D for keys and by K for values. The query width depends on the attention
 * mode, and the self-attention arrays exist only from tier 2. A repeated Init zeroes every value,
 * and UpdateRho/UpdateRhoA are max-shifted softmaxes that leave each other's weights alone.
 */
#include "orvane/engine/blocks/block_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvane {
namespace {

TEST(BlockParamsTest, OffsetsFollowLeafCounts) {
  BlockParams p;
  p.Init(/*T=*/2, /*H=*/2, /*K=*/1, /*D=*/4, "qk_leaf", /*G=*/3, {3, 2}, /*tier=*/1);
  // For leaves {3, 2} with H = 2 and D = 4, token 0 takes 3·2·4 = 24 keys and token 1 takes 16,
  // giving 0, 24, 40. With K = 1 the values give 0, 3, 5.
  EXPECT_EQ(p.key_offsets, (std::vector<int64_t>{0, 24, 40}));
  EXPECT_EQ(p.value_offsets, (std::vector<int64_t>{0, 3, 5}));
  EXPECT_EQ(p.leaf_values.size(), 5u);
  EXPECT_EQ(p.keys.size(), 40u);
  EXPECT_EQ(p.queries.size(), 3u * 2u * 4u);

  // A second Init derives fresh offsets: keys 4·1·2 = 8, then 10; values 4·3 = 12, then 15.
  p.Init(2, 1, 3, 2, "qk_leaf", 1, {4, 1}, 1);
  EXPECT_EQ(p.key_offsets, (std::vector<int64_t>{0, 8, 10}));
  EXPECT_EQ(p.value_offsets, (std::vector<int64_t>{0, 12, 15}));
}

TEST(BlockParamsTest, QueryWidthByMode) {
  struct Case {
    const char* mode;
    int32_t width;
    size_t queries;
  };
  // T = 3, H = 2, G = 4, D = 4: score_tree keeps one score per token.
  for (const Case& c : {Case{"qk_leaf", 4, 32}, Case{"score_tree", 3, 24}, Case{"other", 3, 24}}) {
    SCOPED_TRACE(c.mode);
    BlockParams p;
    p.Init(3, 2, 1, 4, c.mode, 4, {2, 2, 2}, 2);
    EXPECT_EQ(p.query_width, c.width);
    EXPECT_EQ(p.queries.size(), c.queries);
    EXPECT_EQ(p.keys.size(), 3u * 2u * 2u * 4u);
  }
}

TEST(BlockParamsTest, SelfAttentionMembersOnlyFromTierTwo) {
  BlockParams p;
  p.Init(3, 2, 1, 4, "qk_leaf", 4, {2, 3, 1}, 1);
  EXPECT_TRUE(p.sa_queries.empty());
  EXPECT_TRUE(p.sa_keys.empty());
  EXPECT_TRUE(p.pair_bias.empty());

  p.Init(3, 2, 1, 4, "qk_leaf", 4, {2, 3, 1}, 2);
  // 48 = (2 + 3 + 1) leaves · 2 heads · 4, the same layout as keys.
  EXPECT_EQ(p.sa_queries.size(), 48u);
  EXPECT_EQ(p.sa_keys.size(), 48u);
  ASSERT_EQ(p.pair_bias.size(), 2u);
  ASSERT_EQ(p.pair_bias[1].size(), 3u);
  EXPECT_EQ(p.pair_bias[1][2], (std::vector<float>{0, 0, 0}));
  ASSERT_EQ(p.readout_bias.size(), 2u);
  EXPECT_EQ(p.readout_bias[0], (std::vector<float>{0, 0, 0}));
}

TEST(BlockParamsTest, InitResetsEveryValue) {
  BlockParams p;
  p.Init(2, 2, 1, 2, "qk_leaf", 2, {2, 2}, 2);
  p.leaf_values[1] = 3.0f;
  p.keys[0] = 1.0f;
  p.sa_queries[2] = 1.0f;
  p.pair_bias[1][0][1] = 2.0f;
  p.readout_bias[0][1] = 1.0f;
  p.rho_logits[0] = 5.0f;
  // UpdateRho makes rho non-uniform first, so the check below shows that Init also resets the
  // derived weights.
  p.UpdateRho();
  p.Init(2, 2, 1, 2, "qk_leaf", 2, {2, 2}, 2);
  for (float v : p.leaf_values) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(p.keys[0], 0.0f);
  EXPECT_EQ(p.sa_queries[2], 0.0f);
  EXPECT_EQ(p.pair_bias[1][0][1], 0.0f);
  EXPECT_EQ(p.readout_bias[0][1], 0.0f);
  EXPECT_EQ(p.rho, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(p.rho_logits, (std::vector<float>{0.0f, 0.0f}));
}

TEST(BlockParamsTest, HeadWeightsStartUniform) {
  for (int H = 1; H <= 4; ++H) {
    SCOPED_TRACE(H);
    BlockParams p;
    p.Init(1, H, 1, 1, "qk_leaf", 1, {1}, 2);
    const float w = 1.0f / static_cast<float>(H);
    EXPECT_EQ(p.rho, std::vector<float>(static_cast<size_t>(H), w));
    EXPECT_EQ(p.rhoA, std::vector<float>(static_cast<size_t>(H), w));
  }
}

// A gap of 1000 underflows the smaller exp to exactly 0. A single logit of 1e30 gives exp(0) = 1
// only because the maximum is subtracted. UpdateRho must leave rhoA at 1/H.
TEST(BlockParamsTest, UpdateRhoIsStableSoftmax) {
  struct Case {
    std::vector<float> logits;
    std::vector<float> weights;
  };
  const Case cases[] = {
      {{1000.0f, 0.0f}, {1.0f, 0.0f}},
      {{0.0f, 1000.0f}, {0.0f, 1.0f}},
      {{0.0f, 0.0f, 0.0f, 0.0f}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {{-7.5f}, {1.0f}},
      {{1e30f}, {1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.logits));
    BlockParams p;
    const int H = static_cast<int>(c.logits.size());
    p.Init(1, H, 1, 1, "qk_leaf", 1, {1}, 2);
    p.rho_logits = c.logits;
    p.UpdateRho();
    EXPECT_EQ(p.rho, c.weights);
    EXPECT_EQ(p.rhoA, std::vector<float>(c.logits.size(), 1.0f / static_cast<float>(H)));
    p.rhoA_logits = c.logits;
    p.UpdateRhoA();
    EXPECT_EQ(p.rhoA, c.weights);
  }
}

TEST(BlockParamsTest, UpdateRhoMatchesExpRatio) {
  BlockParams p;
  p.Init(1, 3, 1, 1, "qk_leaf", 1, {1}, 1);
  p.rho_logits = {0.5f, -1.0f, 2.0f};
  p.UpdateRho();
  float s = 0.0f;
  float e[3];
  for (int h = 0; h < 3; ++h) {
    // The expected values repeat the same steps in the same order (subtract the max 2.0, sum,
    // multiply by 1/(sum + 1e-15)), so EXPECT_EQ can demand equal bits.
    e[h] = std::exp(p.rho_logits[static_cast<size_t>(h)] - 2.0f);
    s += e[h];
  }
  const float inv = 1.0f / (s + 1e-15f);
  for (int h = 0; h < 3; ++h) EXPECT_EQ(p.rho[static_cast<size_t>(h)], e[h] * inv);
}

}  // namespace
}  // namespace orvane
