/*
 * Checks how PlanEpisodes turns a row count and the settings into episode sizes and step counts,
 * how ScheduleFactor warms up and then decays, how DrawContextCount consumes the run's generator,
 * and how ClassFirstOrder reorders rows. Each test builds its own Config or Rng, so no state is
 * shared between tests.
 */
#include "orvane/icl/engine/episode_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "orvane/core/errors.h"
#include "orvane/core/rng.h"

namespace orvane::icl {
namespace {

// Each expected plan lists E, query rows, context rows, episodes, S, W and D; with the defaults,
// 100 rows give E = 50, Q = 13, context 37 and 2 episodes of 30 steps, and in every case D = S -
// W.
TEST(EpisodePlanTest, EpisodeShapesForSmallAndLargeTables) {
  struct Case {
    int32_t rows;
    int episode_rows;
    EpisodePlan expect;
  };
  // Q = 12.5 rounds half away from zero to 13.
  const Case cases[] = {
      {8, 1024, {8, 2, 6, 1, 30, 2, 28}},
      {100, 1024, {50, 13, 37, 2, 60, 3, 57}},
      {4096, 1024, {1024, 256, 768, 4, 120, 6, 114}},
      {20, 8, {8, 2, 6, 2, 60, 3, 57}},      // N >= 2 E0: E = E0
      {30, 16, {16, 4, 12, 1, 30, 2, 28}},   // N < 2 E0: max(N/2, 16)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N " << c.rows);
    Config config;
    config.icl_episode_rows = c.episode_rows;
    const EpisodePlan p = PlanEpisodes(config, c.rows);
    EXPECT_EQ(p.episode_rows, c.expect.episode_rows);
    EXPECT_EQ(p.query_rows, c.expect.query_rows);
    EXPECT_EQ(p.context_rows, c.expect.context_rows);
    EXPECT_EQ(p.episodes, c.expect.episodes);
    EXPECT_EQ(p.total_steps, c.expect.total_steps);
    EXPECT_EQ(p.warmup_steps, c.expect.warmup_steps);
    EXPECT_EQ(p.decay_steps, c.expect.decay_steps);
  }
}

// Rounded counts are floored at 1; 8 rows with query fraction 0.01 give 1 query and 7 context
// rows, and a zero warm-up gives W 1 and D = 30 - 1 = 29.
TEST(EpisodePlanTest, RoundingFloorsAndTheTooSmallEpisode) {
  Config config;
  config.icl_query_fraction = 0.01;  // 0.08 of 8 rows rounds to 0, raised to 1
  config.icl_warmup_frac = 0.0;      // W raised to 1
  EpisodePlan p = PlanEpisodes(config, 8);
  EXPECT_EQ(p.query_rows, 1);
  EXPECT_EQ(p.context_rows, 7);
  EXPECT_EQ(p.warmup_steps, 1);
  EXPECT_EQ(p.decay_steps, 29);
  // Settings that never passed the checks still give defined counts.
  config.icl_query_fraction = std::numeric_limits<double>::quiet_NaN();
  config.icl_warmup_frac = std::numeric_limits<double>::quiet_NaN();
  p = PlanEpisodes(config, 8);
  EXPECT_EQ(p.query_rows, 1);
  EXPECT_EQ(p.warmup_steps, 1);
  config.icl_query_fraction = 1.0;  // every row a query: no context
  // A query fraction of 1 leaves no context rows, and planning throws DataError with this message.
  try {
    PlanEpisodes(config, 8);
    FAIL() << "an episode without context rows was planned";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "tier=5: episode too small (raise icl_episode_rows)");
  }
}

// Warm-up is t / W, e.g. 3 / 6 = 0.5; after it the factor is 0.5 (1 + cos(pi (t - W) / D)), which
// reaches 0 at t = S and holds there.
TEST(EpisodePlanTest, ScheduleWarmsUpThenFollowsAHalfCosine) {
  const int64_t S = 120, W = 6, D = 114;
  EXPECT_EQ(ScheduleFactor(1, W, D), 1.0 / 6.0);
  EXPECT_EQ(ScheduleFactor(3, W, D), 0.5);
  EXPECT_EQ(ScheduleFactor(W, W, D), 1.0);
  EXPECT_EQ(ScheduleFactor(W + 1, W, D), 0.5 * (1.0 + std::cos(M_PI * (1.0 / 114.0))));
  EXPECT_EQ(ScheduleFactor(W + D / 2, W, D), 0.5 * (1.0 + std::cos(M_PI * 0.5)));
  EXPECT_EQ(ScheduleFactor(S, W, D), 0.0);
  EXPECT_EQ(ScheduleFactor(S + 5, W, D), 0.0);  // past the end the cosine stays at its floor
  EXPECT_EQ(ScheduleFactor(1, 1, 29), 1.0);       // no warm-up: the first step runs at full rate
  // Strictly rising through warm-up and strictly falling after, with no flat step between them.
  for (int64_t t = 1; t < S; ++t) {
    SCOPED_TRACE(t);
    if (t < W) {
      EXPECT_LT(ScheduleFactor(t, W, D), ScheduleFactor(t + 1, W, D));
    } else {
      EXPECT_GT(ScheduleFactor(t, W, D), ScheduleFactor(t + 1, W, D));
    }
  }
}

// Counts below 2 return 1 without a draw; otherwise the count is C - Next() % (C / 2 + 1), so for
// C = 37 it ranges over 19..37, and 2000 draws reach both ends.
TEST(EpisodePlanTest, ContextCountsTakeOneDrawFromTheRunsGenerator) {
  for (int32_t C : {0, 1}) {
    Rng rng(5);
    EXPECT_EQ(DrawContextCount(rng, C), 1);
    EXPECT_EQ(rng.s0, Rng(5).s0);  // no number drawn
    EXPECT_EQ(rng.s1, Rng(5).s1);
  }
  for (int32_t C : {2, 3, 6, 37, 768}) {
    SCOPED_TRACE(C);
    Rng rng(9), copy(9);
    int32_t low = C, high = 0;
    for (int i = 0; i < 2000; ++i) {
      const int32_t c = DrawContextCount(rng, C);
      EXPECT_EQ(c, C - static_cast<int32_t>(copy.Next() % static_cast<uint64_t>(C / 2 + 1)));
      low = std::min(low, c);
      high = std::max(high, c);
    }
    EXPECT_EQ(low, C - C / 2);
    EXPECT_EQ(high, C);
  }
}

// The first row met of each class moves to the front in the order met, and the other rows keep
// their given order: rows 3, 1 and 4 open for classes 2, 1 and 0.
TEST(EpisodePlanTest, TheFirstRowOfEveryClassGoesInFront) {
  // Classes by the rounding rule: 2.6 -> 2 and 7 -> 2 (clamped), 1.49 and 1.2 -> 1,
  // -0.7 -> 0.
  const float labels[] = {2.6f, 1.49f, 1.0f, 2.0f, -0.7f, 7.0f, 0.0f, 1.2f};
  const int32_t rows[] = {3, 5, 1, 2, 0, 7, 4, 6};
  ClassFirstOrder order(3, 8);
  int32_t out[8];
  for (int pass = 0; pass < 2; ++pass) {  // the second pass shows the seen flags were cleared
    order.Apply(labels, rows, 8, out);
    EXPECT_EQ(std::vector<int32_t>(out, out + 8), (std::vector<int32_t>{3, 1, 4, 5, 2, 0, 7, 6}));
  }
  // A shorter span needs no larger order; rows 1, 2, 0 have classes 1, 1, 2, so 1 and 0 lead and 2
  // follows.
  order.Apply(labels, rows + 2, 3, out);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{1, 0, 2}));
}

}  // namespace
}  // namespace orvane::icl
