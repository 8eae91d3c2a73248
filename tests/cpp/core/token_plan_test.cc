#include "orvane/core/token_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orvane/core/errors.h"

namespace orvane {
namespace {

using Lists = std::vector<std::vector<int32_t>>;

// Numeric features with independent random codes and no missing values.
struct Data {
  int num_data = 0;
  std::vector<std::vector<uint8_t>> bins;
  std::vector<bool> is_categorical;
  std::vector<double> missing_rate;

  Data(int n, int f, uint64_t seed = 1) : num_data(n), bins(f), is_categorical(f, false), missing_rate(f, 0.0) {
    Rng rng(seed);
    for (auto& column : bins) {
      column.resize(n);
      for (uint8_t& c : column) c = static_cast<uint8_t>(1 + rng.Next() % 200);
    }
  }
  TokenPlan Plan(const Config& cfg) const {
    return TokenPlanner::Build(bins, num_data, static_cast<int>(bins.size()), cfg, is_categorical, missing_rate);
  }
};

Config Settings(int tier, int num_tokens) {
  Config cfg;
  cfg.tier = tier;
  cfg.num_tokens = num_tokens;
  return cfg;
}

std::vector<int32_t> Iota(int n, int step = 1, int start = 0) {
  std::vector<int32_t> v;
  for (int i = start; i < n; i += step) v.push_back(i);
  return v;
}

// The random fillers that follow the all-feature filler.
Lists RandomFillers(uint64_t seed, int count, int n, int k) {
  Rng rng(seed * kGolden64 + 42);
  Lists lists;
  for (int i = 0; i < count; ++i) lists.push_back(TokenPlanner::SampleFeatures(rng, n, k));
  return lists;
}

TEST(TokenPlanTest, TrivialPlans) {
  // Tier 0 plans one token of all features whatever num_tokens says, even
  // values that planning refuses; so does a data set without features.
  for (int num_tokens : {8, 0, -3, 1 << 30}) {
    SCOPED_TRACE(num_tokens);
    const TokenPlan plan = Data(10, 3).Plan(Settings(0, num_tokens));
    EXPECT_EQ(plan.num_tokens, 1);
    EXPECT_EQ(plan.token_features, (Lists{{0, 1, 2}}));
    EXPECT_EQ(plan.token_kind, (std::vector<int32_t>{0}));
    EXPECT_EQ(plan.token_masks, (std::vector<uint32_t>{1}));
    const TokenPlan empty = Data(10, 0).Plan(Settings(2, num_tokens));
    EXPECT_EQ(empty.num_tokens, 1);
    EXPECT_EQ(empty.token_features, (Lists{{}}));
    EXPECT_EQ(empty.token_masks, (std::vector<uint32_t>{1}));
  }
}

TEST(TokenPlanTest, OneTokenIsOneGroupOfAllNumericFeatures) {
  const TokenPlan plan = Data(50, 5).Plan(Settings(2, 1));
  EXPECT_EQ(plan.num_tokens, 1);
  EXPECT_EQ(plan.token_features, (Lists{{0, 1, 2, 3, 4}}));
  EXPECT_EQ(plan.token_kind, (std::vector<int32_t>{0}));
  EXPECT_EQ(plan.token_masks, (std::vector<uint32_t>{1}));
}

TEST(TokenPlanTest, DefaultsWithThreeNumericFeatures) {
  // G = 4 and k = 3: no merging; then the all-feature filler and four random
  // fillers of (int)(0.7 * 3) = 2 features.
  Config cfg = Settings(2, 8);
  cfg.seed = 77;
  const TokenPlan plan = Data(40, 3).Plan(cfg);
  Lists expected = {{0}, {1}, {2}, {0, 1, 2}};
  for (auto& l : RandomFillers(77, 4, 3, 2)) expected.push_back(l);
  EXPECT_EQ(plan.num_tokens, 8);
  EXPECT_EQ(plan.token_features, expected);
  EXPECT_EQ(plan.token_kind, (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(plan.token_masks, std::vector<uint32_t>(8, 0xFFu));
}

TEST(TokenPlanTest, IdenticalPairMergesFirst) {
  // Columns 1 and 3 are equal (distance 0) and column 2 is column 0 with a
  // tenth of its codes redrawn: with G = 2 both pairs join, the identical one
  // first, and the groups are numbered by their smallest member.
  Data data(300, 4, 9);
  data.bins[3] = data.bins[1];
  data.bins[2] = data.bins[0];
  for (int r = 0; r < 300; r += 10) data.bins[2][r] = static_cast<uint8_t>(1 + (r * 37) % 200);
  for (int num_tokens : {3, 4}) {
    SCOPED_TRACE(num_tokens);
    const TokenPlan plan = data.Plan(Settings(2, num_tokens));
    ASSERT_GE(plan.num_tokens, 3);
    EXPECT_EQ(plan.token_features[0], (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(plan.token_features[1], (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(plan.token_features[2], (std::vector<int32_t>{0, 1, 2, 3}));
  }
  // With G = 3 only the identical pair merges.
  const TokenPlan three = data.Plan(Settings(2, 5));
  EXPECT_EQ(three.token_features[0], (std::vector<int32_t>{0}));
  EXPECT_EQ(three.token_features[1], (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(three.token_features[2], (std::vector<int32_t>{2}));
}

TEST(TokenPlanTest, EqualDistancesMergeTheFirstPair) {
  // With one row every distance is 1: each merge takes the first active pair,
  // (0, 1) and then (0, 2); the merged distance stays (1 * 1 + 1 * 1) / 2.
  for (int num_data : {0, 1}) {
    SCOPED_TRACE(num_data);
    const TokenPlan plan = Data(num_data, 5).Plan(Settings(1, 5));  // G = 3
    EXPECT_EQ(plan.token_features, (Lists{{0, 1, 2}, {3}, {4}, {0, 1, 2, 3, 4}, RandomFillers(0, 1, 5, 3)[0]}));
  }
}

TEST(TokenPlanTest, MissingValueAndCategoricalTokens) {
  // Feature 1 is missing in 5% of rows, feature 2 in 5.1%, feature 3 is
  // categorical and missing in 6%.
  Data data(1000, 4);
  data.missing_rate = {0.0, 50.0 / 1000, 51.0 / 1000, 60.0 / 1000};
  data.is_categorical[3] = true;
  struct Case {
    std::string missing_token;
    Lists features;
    std::vector<int32_t> kinds;
  };
  const std::vector<Case> cases = {
      {"auto", {{0}, {1}, {2}, {3}, {2, 3}, {0, 1, 2, 3}}, {0, 0, 0, 0, 2, 1}},
      {"off", {{0}, {1}, {2}, {3}, {0, 1, 2, 3}, {}}, {0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing_token);
    Config cfg = Settings(2, 6);
    cfg.missing_token = c.missing_token;
    const TokenPlan plan = data.Plan(cfg);
    ASSERT_EQ(plan.num_tokens, 6);
    for (size_t t = 0; t < c.features.size(); ++t) {
      if (!c.features[t].empty()) {
        EXPECT_EQ(plan.token_features[t], c.features[t]) << "token " << t;
      }
    }
    EXPECT_EQ(plan.token_kind, c.kinds);
  }
  // The categorical and missing-value tokens come only while tokens are short.
  const TokenPlan full = data.Plan(Settings(2, 3));  // G = 2: numeric groups take 2 tokens
  EXPECT_EQ(full.token_kind, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(full.token_features[2], (std::vector<int32_t>{3}));
}

TEST(TokenPlanTest, ManyFeaturesAreGroupedByPosition) {
  // 600 numeric features exceed the clustering cap: labels p mod 4.
  const TokenPlan plan = Data(2, 600).Plan(Settings(2, 8));
  for (int c = 0; c < 4; ++c) EXPECT_EQ(plan.token_features[c], Iota(600, 4, c)) << "group " << c;
  EXPECT_EQ(plan.token_features[4], Iota(600));
  EXPECT_EQ(plan.token_kind, (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(TokenPlanTest, FeatureLocalMasks) {
  // Tokens {0}, {1}, {2}, the missing-value token {2} (index 3), the
  // all-feature filler (index 4).
  Data data(100, 3);
  data.missing_rate[2] = 0.5;
  Config cfg = Settings(2, 5);
  cfg.attn_mask = "feature_local";
  const TokenPlan plan = data.Plan(cfg);
  EXPECT_EQ(plan.token_features, (Lists{{0}, {1}, {2}, {2}, {0, 1, 2}}));
  EXPECT_EQ(plan.token_masks, (std::vector<uint32_t>{0x19, 0x1A, 0x1C, 0x1F, 0x1F}));
  // Below tier 2, or with "full", every mask is all tokens.
  cfg.tier = 1;
  EXPECT_EQ(data.Plan(cfg).token_masks, std::vector<uint32_t>(5, 0x1F));
  cfg.tier = 3;
  cfg.attn_mask = "full";
  EXPECT_EQ(data.Plan(cfg).token_masks, std::vector<uint32_t>(5, 0x1F));
}

TEST(TokenPlanTest, MasksOfLargePlans) {
  // T = 31 is the largest plan whose "all" has a free bit; from 32 on "all" is
  // every bit and token t is bit t mod 32.
  Data data(20, 40);
  for (const auto& [num_tokens, all] : std::vector<std::pair<int, uint32_t>>{
           {31, 0x7FFFFFFFu}, {32, 0xFFFFFFFFu}, {40, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(num_tokens);
    const TokenPlan plan = data.Plan(Settings(2, num_tokens));
    ASSERT_EQ(plan.num_tokens, num_tokens);
    EXPECT_EQ(plan.token_masks, std::vector<uint32_t>(num_tokens, all));
  }
  // feature_local with 40 tokens: 20 correlation groups of the 40 features,
  // the all-feature filler (index 20) and 19 one-feature random fillers.
  Config cfg = Settings(2, 40);
  cfg.attn_mask = "feature_local";
  cfg.token_feature_fraction = 0.01;  // one feature per random filler
  const TokenPlan plan = data.Plan(cfg);
  ASSERT_EQ(plan.num_tokens, 40);
  for (int t = 0; t < 40; ++t) {
    SCOPED_TRACE(t);
    uint32_t expected = 0;
    for (int u = 0; u < 40; ++u) {
      bool shares = u == t;
      for (int32_t f : plan.token_features[t]) {
        for (int32_t g : plan.token_features[u]) shares = shares || f == g;
      }
      if (shares) expected |= 1u << (u % 32);
    }
    EXPECT_EQ(plan.token_masks[t], expected);
  }
  EXPECT_EQ(plan.token_masks[20], 0xFFFFFFFFu);
}

TEST(TokenPlanTest, FillerSizeFromFraction) {
  // 4 features with Tmax 4: G = 2, two groups, the all-feature filler and
  // one random filler of clamp((int)(fraction * 4), 1, 4) features.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, int>> cases = {
      {0.7, 2}, {1.0, 4}, {1.5, 4}, {inf, 4}, {1e300, 4}, {0.0, 1}, {-2.0, 1}, {-inf, 1}};
  for (const auto& [fraction, size] : cases) {
    SCOPED_TRACE(fraction);
    Config cfg = Settings(2, 4);
    cfg.token_feature_fraction = fraction;
    const TokenPlan plan = Data(30, 4).Plan(cfg);
    ASSERT_EQ(plan.num_tokens, 4);
    EXPECT_EQ(plan.token_features[3], RandomFillers(0, 1, 4, size)[0]);
  }
}

TEST(TokenPlanTest, RefusedSettings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int num_tokens;
    double fraction;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 0.7, "num_tokens must be >= 1 for token planning, got 0"},
      {-5, 0.7, "num_tokens must be >= 1 for token planning, got -5"},
      {std::numeric_limits<int>::min(), 0.7, "num_tokens must be >= 1 for token planning, got -2147483648"},
      {4097, 0.7, "num_tokens must be <= 4096 for token planning, got 4097"},
      {std::numeric_limits<int>::max(), 0.7, "num_tokens must be <= 4096 for token planning, got 2147483647"},
      {5, nan, "token_feature_fraction must be a number for token planning, got nan"},
  };
  const Data data(10, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Config cfg = Settings(2, c.num_tokens);
    cfg.token_feature_fraction = c.fraction;
    try {
      data.Plan(cfg);
      ADD_FAILURE() << "no error";
    } catch (const DataError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // NaN matters only when a random filler is drawn; 4096 tokens are planned.
  Config cfg = Settings(2, 2);
  cfg.token_feature_fraction = nan;
  EXPECT_EQ(data.Plan(cfg).num_tokens, 2);  // one group and the all-feature filler
  EXPECT_EQ(data.Plan(Settings(2, 4096)).num_tokens, 4096);
}

TEST(TokenPlanTest, SampleFeatures) {
  Rng rng(123), ref(123);
  EXPECT_EQ(TokenPlanner::SampleFeatures(rng, 5, 5), Iota(5));
  for (int i = 0; i < 4; ++i) ref.Next();
  EXPECT_EQ(rng.s0, ref.s0);
  EXPECT_EQ(rng.s1, ref.s1);
  // The first k of a shuffle, sorted.
  Rng a(9), b(9);
  std::vector<int32_t> v = Iota(10);
  b.Shuffle(v);
  v.resize(3);
  std::sort(v.begin(), v.end());
  EXPECT_EQ(TokenPlanner::SampleFeatures(a, 10, 3), v);
  // Fewer than two candidates draw nothing.
  Rng c(4);
  EXPECT_EQ(TokenPlanner::SampleFeatures(c, 1, 1), Iota(1));
  EXPECT_EQ(c.s0, Rng(4).s0);
}

}  // namespace
}  // namespace orvane
