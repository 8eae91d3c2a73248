/*
 * Tests AttentionEngine's parameter initialisation, its attention dot product and scale, and the
 * readout and self-attention tables it builds. WorkWithLeaves fills a BlockWork's leaf_ids with
 * each row's leaf per token tree; InitParams reads them to sum gradients and hessians into Newton
 * leaf values. The initialisation tests pin which parameters come from the seeded stream and in
 * what order. DotByHand pins AttnDot's summation order bit for bit. The table tests recompute
 * every entry from the parameters' index layout and expect zero in padding slots.
 */
#include "orvane/engine/blocks/attention_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane/core/rng.h"

namespace orvane {
namespace {

// One token tree over N rows; leaf_of[r] is row r's leaf (the gate tree puts
// every row into leaf 0).
BlockWork WorkWithLeaves(const std::vector<std::vector<int16_t>>& leaf_of, int H, int K, int tier) {
  // T is the number of token trees and N the row count of the first. leaf_of must not be empty,
  // and each inner vector should hold N entries, since row r of tree t is written at t * N + r.
  const int T = static_cast<int>(leaf_of.size());
  const int N = static_cast<int>(leaf_of[0].size());
  BlockWork w;
  w.Resize(N, T, H, K, tier);
  for (size_t t = 0; t < leaf_of.size(); ++t) {
    for (size_t r = 0; r < leaf_of[t].size(); ++r) w.leaf_ids[t * static_cast<size_t>(N) + r] = leaf_of[t][r];
  }
  return w;
}

TEST(AttentionInitTest, NewtonLeafValues) {
  Config cfg;
  cfg.lambda_v = 1.0;
  TokenPlan plan;
  // Token 0: leaf 0 holds 10 rows, leaf 1 two rows, leaf 2 none; row 12 has an
  // out-of-range leaf and belongs to no leaf. Token 1 has a single leaf.
  std::vector<int16_t> leaves(13, 0);
  leaves[10] = 1;
  leaves[11] = 1;
  leaves[12] = 5;
  BlockWork work = WorkWithLeaves({leaves, std::vector<int16_t>(13, 0)}, 1, 1, 1);
  std::vector<double> grad(13, 1.0), hess(13, 1.0);
  grad[10] = -2.0;
  grad[11] = 0.5;
  hess[11] = 3.0;
  grad[12] = 100.0;
  BlockParams p;
  // Leaves per token {3, 1} give four leaf values, token 0's three then token 1's one. Each is
  // -sum(grad) / (sum(hess) + lambda_v) over the rows in that leaf.
  p.Init(2, 1, 1, 2, "score_tree", 1, {3, 1}, 1);
  AttentionEngine(cfg, 13, plan).InitParams(p, grad, hess, work);
  // Leaf 0 holds rows 0-9: gradient 10, hessian 10 plus lambda_v 1 gives 11.
  EXPECT_EQ(p.leaf_values[0], static_cast<float>(-10.0 / 11.0));
  // Leaf 1 holds rows 10 and 11: gradient -2 + 0.5 = -1.5, hessian 1 + 3 + lambda_v = 5.
  EXPECT_EQ(p.leaf_values[1], static_cast<float>(1.5 / 5.0));
  // The empty leaf sums to nothing and gets 0; EXPECT_EQ treats -0 as equal here.
  EXPECT_EQ(p.leaf_values[2], 0.0f);
  // Token 1's single leaf takes all 13 rows, including row 12 that token 0 dropped: gradient
  // 108.5, hessian 15 + lambda_v = 16.
  EXPECT_EQ(p.leaf_values[3], static_cast<float>(-(10.0 - 2.0 + 0.5 + 100.0) / (1.0 + 13.0 + 2.0)));
}

TEST(AttentionInitTest, SeveralOutputsUseTheirOwnSums) {
  Config cfg;
  cfg.lambda_v = 0.5;
  TokenPlan plan;
  // With K = 2, grad and hess are row-major with two outputs per row, and leaf_values hold leaf *
  // K + k.
  BlockWork work = WorkWithLeaves({{0, 1, 0}}, 1, 2, 1);
  const std::vector<double> grad = {1.0, -1.0, 2.0, 4.0, 3.0, 0.25};
  const std::vector<double> hess = {1.0, 2.0, 1.0, 1.0, 0.5, 2.0};
  BlockParams p;
  p.Init(1, 1, 2, 2, "score_tree", 1, {2}, 1);
  AttentionEngine(cfg, 3, plan).InitParams(p, grad, hess, work);
  // For example, leaf 0 (rows 0 and 2) at output 1 sums gradient -1 + 0.25 and hessian 2 + 2 +
  // lambda_v 0.5 = 4.5.
  EXPECT_EQ(p.leaf_values, (std::vector<float>{static_cast<float>(-4.0 / 2.0), static_cast<float>(0.75 / 4.5),
                                               static_cast<float>(-2.0 / 1.5), static_cast<float>(-4.0 / 1.5)}));
}

TEST(AttentionInitTest, ZeroDenominatorGivesZeroValue) {
  // lambda_v = 0 and rows of hessian 0 (weight-0 rows): 0/0 would be NaN.
  Config cfg;
  cfg.lambda_v = 0.0;
  TokenPlan plan;
  BlockWork work = WorkWithLeaves({{0, 0, 1, 1}}, 1, 1, 1);
  const std::vector<double> grad = {0.0, 0.0, 1.0, 2.0};
  const std::vector<double> hess = {0.0, 0.0, 0.5, 1.0};
  BlockParams p;
  p.Init(1, 1, 1, 1, "qk_leaf", 1, {2}, 1);
  AttentionEngine(cfg, 4, plan).InitParams(p, grad, hess, work);
  // Leaf 0 has zero gradient and zero hessian, and the result must be +0, not NaN or -0.
  EXPECT_EQ(p.leaf_values[0], 0.0f);
  EXPECT_FALSE(std::signbit(p.leaf_values[0]));
  // Leaf 1 has gradient 1 + 2 = 3 and hessian 0.5 + 1 = 1.5, giving -2.
  EXPECT_EQ(p.leaf_values[1], -2.0f);

  // Gradients without curvature still give 0 rather than an infinity.
  const std::vector<double> grad2 = {1.0, 1.0, 1.0, 2.0};
  AttentionEngine(cfg, 4, plan).InitParams(p, grad2, hess, work);
  EXPECT_EQ(p.leaf_values[0], 0.0f);
}

// The values of the stream Rng(seed + 1) in order.
std::vector<float> Stream(uint64_t seed, size_t n) {
  Rng rng(seed + 1);
  std::vector<float> v(n);
  // Each value is a uniform draw shifted by a half and scaled by 0.02, so it stays within 0.01 of
  // zero.
  for (float& x : v) x = static_cast<float>((rng.Uniform() - 0.5) * 0.02);
  return v;
}

TEST(AttentionInitTest, QueriesThenKeysFromOneStream) {
  Config cfg;
  cfg.seed = 77;
  TokenPlan plan;
  // G = 3, H = 2, D = 3, leaves [2, 1]: 18 query values, then 12 + 6 keys.
  BlockWork work = WorkWithLeaves({{0, 1}, {0, 0}}, 2, 1, 2);
  BlockParams p;
  p.Init(2, 2, 1, 3, "qk_leaf", 3, {2, 1}, 2);
  // The draws use only cfg.seed, so the gradients and hessians here do not matter.
  AttentionEngine(cfg, 2, plan).InitParams(p, {0, 0}, {1, 1}, work);
  const std::vector<float> s = Stream(77, 36);
  // The queries take the first 18 stream values, and the keys take the rest in the same stream.
  EXPECT_EQ(p.queries, std::vector<float>(s.begin(), s.begin() + 18));
  EXPECT_EQ(p.keys, std::vector<float>(s.begin() + 18, s.end()));
  for (float v : s) {
    EXPECT_LE(std::fabs(v), 0.01f);
  }
  // Self-attention parameters are not drawn.
  for (float v : p.sa_queries) EXPECT_EQ(v, 0.0f);
  for (float v : p.sa_keys) EXPECT_EQ(v, 0.0f);
}

TEST(AttentionInitTest, EveryBlockStartsFromTheSameStream) {
  Config cfg;
  cfg.seed = 5;
  TokenPlan plan;
  BlockWork work = WorkWithLeaves({{0, 1, 2}}, 1, 1, 1);
  BlockParams a, b;
  a.Init(1, 1, 1, 4, "qk_leaf", 2, {3}, 1);
  b.Init(1, 1, 1, 4, "qk_leaf", 2, {3}, 1);
  const AttentionEngine engine(cfg, 3, plan);
  engine.InitParams(a, {1, 2, 3}, {1, 1, 1}, work);
  // b gets other gradients and hessians than a, but the same seed, so its queries and keys match
  // a's.
  engine.InitParams(b, {-4, 0, 9}, {2, 2, 2}, work);
  EXPECT_EQ(a.queries, b.queries);
  EXPECT_EQ(a.keys, b.keys);
  // A block with more gate leaves shares the prefix of the query stream.
  BlockParams c;
  c.Init(1, 1, 1, 4, "qk_leaf", 3, {3}, 1);
  engine.InitParams(c, {1, 2, 3}, {1, 1, 1}, work);
  // With G = 2, H = 1 and D = 4, a's queries are 8 values. A third gate leaf appends more values
  // after them, so the queries are laid out gate leaf first.
  EXPECT_EQ(std::vector<float>(c.queries.begin(), c.queries.begin() + 8), a.queries);
}

TEST(AttentionInitTest, SeedWrapsAround) {
  Config cfg;
  cfg.seed = std::numeric_limits<uint64_t>::max();
  TokenPlan plan;
  BlockWork work = WorkWithLeaves({{0}}, 1, 1, 1);
  BlockParams p;
  p.Init(1, 1, 1, 2, "qk_leaf", 1, {1}, 1);
  // The seed plus one overflows uint64 to 0, so the first query comes from Rng(0).
  AttentionEngine(cfg, 1, plan).InitParams(p, {0}, {1}, work);
  Rng rng(0);
  EXPECT_EQ(p.queries[0], static_cast<float>((rng.Uniform() - 0.5) * 0.02));
}

TEST(AttentionInitTest, ScoreTreeDrawsNothing) {
  Config cfg;
  TokenPlan plan;
  BlockWork work = WorkWithLeaves({{0, 1}, {1, 0}}, 2, 1, 1);
  BlockParams p;
  // In score_tree mode no keys are used, and the queries stay zero until a refit.
  p.Init(2, 2, 1, 4, "score_tree", 2, {2, 2}, 1);
  AttentionEngine(cfg, 2, plan).InitParams(p, {1, 1}, {1, 1}, work);
  for (float v : p.queries) EXPECT_EQ(v, 0.0f);
  for (float v : p.keys) EXPECT_EQ(v, 0.0f);
}

// The dot product written out: lanes of complete groups of four, then the rest.
float DotByHand(const std::vector<float>& q, const std::vector<float>& k) {
  const size_t d = q.size();
  float acc = 0.0f;
  // Below four elements there is a single accumulator with sequential fused steps.
  if (d < 4) {
    for (size_t i = 0; i < d; ++i) acc = std::fma(q[i], k[i], acc);
    return acc;
  }
  float l[4] = {0, 0, 0, 0};
  for (size_t i = 0; i + 4 <= d; i += 4) {
    for (size_t j = 0; j < 4; ++j) l[j] = std::fma(q[i + j], k[i + j], l[j]);
  }
  // Lanes are combined pairwise in this fixed order; another grouping can round differently (see
  // LaneOrder).
  acc = (l[0] + l[1]) + (l[2] + l[3]);
  // The remainder starts at d - d % 4. For d = 7, indices 4 to 6 are added in order after the
  // lanes.
  for (size_t i = d - d % 4; i < d; ++i) acc = std::fma(q[i], k[i], acc);
  return acc;
}

TEST(AttnDotTest, LaneOrder) {
  // Sequential summation would give 1 here; the four lanes cancel the large
  // terms pairwise only after the small ones have been absorbed.
  EXPECT_EQ(AttnDot(std::vector<float>{1e8f, 1, -1e8f, 1}.data(), std::vector<float>{1, 1, 1, 1}.data(), 4),
            0.0f);
  // Below four the sum is sequential: (1e8 + 1) - 1e8 + ... in one accumulator.
  EXPECT_EQ(AttnDot(std::vector<float>{1e8f, -1e8f, 1}.data(), std::vector<float>{1, 1, 1}.data(), 3), 1.0f);
  // The remainder after the lanes is added in order.
  EXPECT_EQ(AttnDot(std::vector<float>{1e8f, 1, -1e8f, 1, 3}.data(), std::vector<float>{1, 1, 1, 1, 1}.data(), 5),
            3.0f);
  // Each product is fused with its addition: 3 * (1/3 rounded) has no extra rounding.
  const float third = 1.0f / 3.0f;
  EXPECT_EQ(AttnDot(&third, std::vector<float>{3}.data(), 1), std::fma(third, 3.0f, 0.0f));

  Rng rng(9);
  // Dimensions 1 to 8 cover the sequential path, exact groups of four, and groups with a
  // remainder.
  for (int d = 1; d <= 8; ++d) {
    SCOPED_TRACE(d);
    std::vector<float> q(static_cast<size_t>(d)), k(static_cast<size_t>(d));
    for (size_t i = 0; i < q.size(); ++i) {
      q[i] = static_cast<float>(rng.Uniform() - 0.5);
      k[i] = static_cast<float>(rng.Uniform() * 3.0 - 1.0);
    }
    EXPECT_EQ(AttnDot(q.data(), k.data(), d), DotByHand(q, k));
  }
}

TEST(AttnDotTest, ScaleRoundedOnce) {
  // The scale is 1/sqrt(d) computed in double and rounded to float once.
  for (int d = 1; d <= 8; ++d) EXPECT_EQ(AttnScale(d), static_cast<float>(1.0 / std::sqrt(static_cast<double>(d))));
  EXPECT_EQ(AttnScale(4), 0.5f);
}

TEST(ReadoutLUTTest, QkLeafScoresArePaddedDotProducts) {
  Config cfg;
  TokenPlan plan;
  BlockParams p;
  // Token trees with 3 and 5 leaves, H = 2, D = 4, G = 2.
  p.Init(2, 2, 1, 4, "qk_leaf", 2, {3, 5}, 1);
  for (size_t i = 0; i < p.queries.size(); ++i) p.queries[i] = static_cast<float>(i % 5) - 2.0f;
  for (size_t i = 0; i < p.keys.size(); ++i) p.keys[i] = static_cast<float>(i % 7) * 0.5f - 1.0f;
  p.readout_bias[0] = {0.25f, -1.0f};
  p.readout_bias[1] = {2.0f, 0.5f};
  ReadoutLUT lut;
  AttentionEngine(cfg, 0, plan).BuildReadoutLUT(p, lut);
  // max_leaves is the largest of leaves_per_token {3, 5}.
  EXPECT_EQ(lut.max_leaves, 5);
  EXPECT_EQ(lut.gate_leaves, 2);
  EXPECT_EQ(lut.leaves_per_token, (std::vector<int32_t>{3, 5}));
  // The table holds H * T * G * max_leaves entries: 2 * 2 * 2 * 5 = 40.
  ASSERT_EQ(lut.table.size(), 2u * 2u * 2u * 5u);
  for (int h = 0; h < 2; ++h) {
    for (int g = 0; g < 2; ++g) {
      // Token 0 has three leaves, so slots 3 and 4 are padding and read zero.
      EXPECT_EQ(lut.At(h, 0, g, 3), 0.0f);
      EXPECT_EQ(lut.At(h, 0, g, 4), 0.0f);
      for (int t = 0; t < 2; ++t) {
        for (int l = 0; l < p.leaves_per_token[static_cast<size_t>(t)]; ++l) {
          // The query index is (g * H + h) * D. The key index is key_offsets[t] + (l * H + h) * D.
          const float* q = &p.queries[static_cast<size_t>((g * 2 + h) * 4)];
          const float* k = &p.keys[static_cast<size_t>(p.key_offsets[static_cast<size_t>(t)] + (l * 2 + h) * 4)];
          // Small integers and halves: the dot product and the halving are exact.
          float dot = 0.0f;
          for (int d = 0; d < 4; ++d) dot += q[d] * k[d];
          // The scale for D = 4 is 1/sqrt(4) = 0.5, added to the head and token's readout bias.
          EXPECT_EQ(lut.At(h, t, g, l), dot * 0.5f + p.readout_bias[static_cast<size_t>(h)][static_cast<size_t>(t)]);
        }
      }
    }
  }
}

TEST(ReadoutLUTTest, ScoreTreeIgnoresTheTokenLeaf) {
  Config cfg;
  TokenPlan plan;
  BlockParams p;
  // This setup has T = 3 with leaves {2, 4, 1}, so max_leaves is 4.
  p.Init(3, 2, 1, 4, "score_tree", 2, {2, 4, 1}, 1);
  for (size_t i = 0; i < p.queries.size(); ++i) p.queries[i] = 0.125f * static_cast<float>(i);
  for (float& k : p.keys) k = 9.0f;  // never read in this mode
  p.readout_bias[1][2] = -0.5f;
  ReadoutLUT lut;
  AttentionEngine(cfg, 0, plan).BuildReadoutLUT(p, lut);
  for (int h = 0; h < 2; ++h) {
    for (int t = 0; t < 3; ++t) {
      for (int g = 0; g < 2; ++g) {
        // Score_tree keeps one score per (g, h, t) at (g * H + h) * T + t. Every real leaf of the
        // token shares it, and padding reads zero.
        const float v = p.queries[static_cast<size_t>((g * 2 + h) * 3 + t)] +
                        p.readout_bias[static_cast<size_t>(h)][static_cast<size_t>(t)];
        for (int l = 0; l < 4; ++l) {
          EXPECT_EQ(lut.At(h, t, g, l), l < p.leaves_per_token[static_cast<size_t>(t)] ? v : 0.0f);
        }
      }
    }
  }
}

TEST(SelfAttnLUTTest, PairScores) {
  Config cfg;
  TokenPlan plan;
  BlockParams p;
  // The last argument, 2, makes the self-attention table; T = 2, H = 2, D = 3, with leaves {1, 3}.
  p.Init(2, 2, 1, 3, "score_tree", 1, {1, 3}, 2);
  Rng rng(3);
  for (float& v : p.sa_queries) v = static_cast<float>(rng.Uniform() - 0.5);
  for (float& v : p.sa_keys) v = static_cast<float>(rng.Uniform() - 0.5);
  p.pair_bias[1][0][1] = 0.75f;
  SelfAttnLUT lut;
  AttentionEngine(cfg, 0, plan).BuildSelfAttnLUT(p, lut);
  EXPECT_EQ(lut.max_leaves, 3);
  // The table holds H * T * T * max_leaves^2 entries: 2 * 2 * 2 * 3 * 3 = 72.
  ASSERT_EQ(lut.table.size(), 2u * 2u * 2u * 3u * 3u);
  const float s = static_cast<float>(1.0 / std::sqrt(3.0));
  for (int h = 0; h < 2; ++h) {
    for (int t = 0; t < 2; ++t) {
      for (int m = 0; m < 2; ++m) {
        for (int l = 0; l < 3; ++l) {
          for (int lm = 0; lm < 3; ++lm) {
            SCOPED_TRACE(::testing::Message() << h << t << m << l << lm);
            // A pair is padding if either leaf is past its token's count; for token 0 only leaf 0
            // is real.
            if (l >= p.leaves_per_token[static_cast<size_t>(t)] || lm >= p.leaves_per_token[static_cast<size_t>(m)]) {
              EXPECT_EQ(lut.At(h, t, m, l, lm), 0.0f);
              continue;
            }
            // Self-attention queries use key_offsets and the (l * H + h) * D layout, like the
            // keys.
            const float* q = &p.sa_queries[static_cast<size_t>(p.key_offsets[static_cast<size_t>(t)] + (l * 2 + h) * 3)];
            const float* k = &p.sa_keys[static_cast<size_t>(p.key_offsets[static_cast<size_t>(m)] + (lm * 2 + h) * 3)];
            // With D = 3, below four, the dot product is sequential fused steps from 0. The result
            // is then fused with the scale 1/sqrt(3) and pair_bias[h][t][m].
            const float dot = std::fma(q[2], k[2], std::fma(q[1], k[1], std::fma(q[0], k[0], 0.0f)));
            EXPECT_EQ(lut.At(h, t, m, l, lm), std::fma(dot, s, p.pair_bias[static_cast<size_t>(h)][static_cast<size_t>(t)][static_cast<size_t>(m)]));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
