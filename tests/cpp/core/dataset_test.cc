/*
 * Checks Dataset::Build and Dataset::BuildLike against binners fitted by hand, against the token
 * planner and against a booster trained on the result. Build fits one binner per column, stores
 * labels, weights and query boundaries, plans tokens and logs one INFO line. BuildLike reuses the
 * binners and token plan of a reference data set and logs nothing. The tests fix the order of the
 * input checks: shape first, then labels, then weights, then groups, each with an exact DataError
 * message. The helpers below capture stderr around builds and compare codes and plans field by
 * field.
 */
#include "orvane/core/dataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/errors.h"
#include "orvane/core/rng.h"
#include "orvane/engine/booster/booster.h"
#include "orvane/model_io/serializer.h"

namespace orvane {
namespace {

// A quiet NaN marks a missing cell; MissingRate counts these per feature.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Row-major N x F uniform values in [0, 1); every 7th cell of feature 0 NaN.
std::vector<float> RandomMatrix(int n, int f, uint64_t seed) {
  Rng rng(seed);
  // The size is computed in size_t so that n * f cannot overflow int for large shapes.
  std::vector<float> x(static_cast<size_t>(n) * f);
  for (auto& v : x) v = static_cast<float>(rng.Uniform());
  // Index r * f is feature 0 of row r, so rows 0, 7, 14, ... go missing in feature 0 only; with n
  // = 10 that is rows 0 and 7.
  for (int r = 0; r < n; r += 7) x[static_cast<size_t>(r) * f] = kNaN;
  return x;
}

// Returns the DataError's message, or a fixed text when the call returns normally, so an EXPECT_EQ
// on the message also catches a missing throw; any other exception type propagates and fails the
// test.
std::string DataErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DataError& e) {
    return e.what();
  }
  return "(no DataError)";
}

// Builds quietly: the INFO line of every Build would clutter the test output.
std::unique_ptr<Dataset> QuietBuild(const std::vector<float>& x, int n, int f, const std::vector<float>& y,
                                    const Config& cfg = Config()) {
  testing::internal::CaptureStderr();
  // No weights and no groups: null pointers with a group count of 0.
  auto ds = Dataset::Build(x.data(), n, f, y.data(), nullptr, nullptr, 0, cfg);
  // The captured text is thrown away; this call only ends the capture.
  testing::internal::GetCapturedStderr();
  return ds;
}

// Two plans count as equal only when the token count, the per-token feature lists, the kinds and
// the masks all match.
void ExpectSamePlan(const TokenPlan& a, const TokenPlan& b) {
  EXPECT_EQ(a.num_tokens, b.num_tokens);
  EXPECT_EQ(a.token_features, b.token_features);
  EXPECT_EQ(a.token_kind, b.token_kind);
  EXPECT_EQ(a.token_masks, b.token_masks);
}

// Every code is MapValue of its cell under the binners in use.
void ExpectCodesOf(const Dataset& ds, const std::vector<float>& x) {
  const int n = ds.NumData(), f = ds.NumFeatures();
  for (int j = 0; j < f; ++j) {
    for (int r = 0; r < n; ++r) {
      // Cells are row-major, so cell (r, j) is at r * f + j. ASSERT returns from the helper at the
      // first mismatch instead of reporting all n rows.
      ASSERT_EQ(ds.FeatureBins(j)[r], ds.GetBinMapper(j).MapValue(x[static_cast<size_t>(r) * f + j]))
          << "row " << r << " feature " << j;
    }
  }
}

TEST(DatasetTest, RefusesEmptyShapesBeforeReadingAnything) {
  // Each case has a non-positive count; num_data is checked before num_features, so {0, 0} reports
  // num_data.
  const struct {
    int n, f;
    const char* message;
  } cases[] = {{0, 3, "num_data must be > 0"}, {-1, 3, "num_data must be > 0"},
               {0, 0, "num_data must be > 0"}, {3, 0, "num_features must be > 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.f);
    // Null inputs: nothing may be read before the shape checks.
    EXPECT_EQ(DataErrorOf([&] { Dataset::Build(nullptr, c.n, c.f, nullptr, nullptr, nullptr, 0, Config()); }),
              c.message);
  }
}

TEST(DatasetTest, BinsEveryColumnWithItsOwnFittedBinner) {
  // More rows than one binning tile, so codes across tile edges are covered.
  const int n = 5000, f = 3;
  const auto x = RandomMatrix(n, f, 7);
  std::vector<float> y(n);
  // Labels cycle through 0, 1 and 2.
  for (int r = 0; r < n; ++r) y[r] = static_cast<float>(r % 3);
  const std::vector<float> w(n, 0.5f);
  testing::internal::CaptureStderr();
  auto ds = Dataset::Build(x.data(), n, f, y.data(), w.data(), nullptr, 0, Config());
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(ds->NumData(), n);
  EXPECT_EQ(ds->NumFeatures(), f);
  // A data set from Build owns the binners it fitted.
  EXPECT_TRUE(ds->owns_mappers);
  EXPECT_EQ(ds->labels, y);
  EXPECT_EQ(ds->weights, w);
  // No groups were given, so there are no query boundaries.
  EXPECT_TRUE(ds->query_boundaries.empty());
  ASSERT_EQ(ds->GetBinMappers().size(), static_cast<size_t>(f));
  std::vector<float> column(n);
  for (int j = 0; j < f; ++j) {
    for (int r = 0; r < n; ++r) column[r] = x[static_cast<size_t>(r) * f + j];
    BinMapper fresh;
    // A fresh binner on the extracted column with 255 bins and numerical type must give the same
    // bounds, so Build with a default Config fits each column the same way.
    fresh.Fit(column.data(), n, 255, FeatureType::Numerical);
    EXPECT_EQ(ds->GetBinMapper(j).upper_bounds, fresh.upper_bounds) << "feature " << j;
    EXPECT_EQ(ds->NumBins(j), fresh.NumBins());
    EXPECT_EQ(ds->NumBinsForFeature(j), fresh.NumBins());
    EXPECT_FALSE(ds->IsCategorical(j));
  }
  ExpectCodesOf(*ds, x);

  std::vector<double> rates;
  // The plan must equal one built from the stored bins, default settings, no categorical features
  // and these missing rates, so Build hands the planner exactly these inputs.
  for (int j = 0; j < f; ++j) rates.push_back(ds->MissingRate(j));
  ExpectSamePlan(ds->GetTokenPlan(),
                 TokenPlanner::Build(ds->bins, n, f, Config(), std::vector<bool>(f, false), rates));
}

TEST(DatasetTest, MissingRatesAndAllMissingFeature) {
  const int n = 10, f = 3;
  std::vector<float> x(n * f), y(n, 0.0f);
  for (int r = 0; r < n; ++r) {
    // Feature 0 is missing at rows 2 and 7 of 10, which gives a rate of 0.2; feature 1 is missing
    // everywhere; feature 2 never is.
    x[r * f + 0] = (r == 2 || r == 7) ? kNaN : static_cast<float>(r);
    x[r * f + 1] = kNaN;
    x[r * f + 2] = static_cast<float>(-r);
  }
  auto ds = QuietBuild(x, n, f, y);
  // 2 / 10 is not exact in binary, hence DOUBLE_EQ here and exact equality for 0 and 1.
  EXPECT_DOUBLE_EQ(ds->MissingRate(0), 0.2);
  EXPECT_EQ(ds->MissingRate(2), 0.0);
  EXPECT_EQ(ds->MissingRate(1), 1.0);
  // An all-missing column fits the single bound 0, and every row codes to bin 0.
  EXPECT_EQ(ds->GetBinMapper(1).upper_bounds, std::vector<float>{0.0f});
  EXPECT_EQ(std::vector<uint8_t>(ds->FeatureBins(1), ds->FeatureBins(1) + n), std::vector<uint8_t>(n, 0));
}

TEST(DatasetTest, MaxBinComesFromTheSettings) {
  const int n = 100;
  std::vector<float> x(n), y(n, 0.0f);
  for (int r = 0; r < n; ++r) x[r] = static_cast<float>(r + 1);
  // 100 distinct values: 14 quantile bounds under max_bin 15, all 100 under the default.
  EXPECT_EQ(QuietBuild(x, n, 1, y, Config::FromMap({{"max_bin", "15"}}))->NumBins(0), 15);
  // 100 bounds give 101 bins.
  EXPECT_EQ(QuietBuild(x, n, 1, y)->NumBins(0), 101);
}

TEST(DatasetTest, InfoLineOnBuildOnly) {
  const int n = 1000, f = 20;
  const auto x = RandomMatrix(n, f, 3);
  const std::vector<float> y(n, 1.0f);
  testing::internal::CaptureStderr();
  auto ds = Dataset::Build(x.data(), n, f, y.data(), nullptr, nullptr, 0, Config());
  // The INFO line reports the sample count, the feature count and the planned token count.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ORVANE INFO]  Dataset built: 1000 samples, 20 features, 8 tokens\n");
  testing::internal::CaptureStderr();
  // The same data rebuilt with BuildLike writes nothing to stderr.
  Dataset::BuildLike(*ds, x.data(), n, y.data(), nullptr, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DatasetTest, GroupsBecomeQueryBoundaries) {
  const std::vector<float> x = {1, 2, 3, 4, 5}, y(5, 0.0f);
  // Sizes 3 and 2 become boundaries at their running sums, starting at 0: {0, 3, 5}.
  const std::vector<int32_t> groups = {3, 2};
  testing::internal::CaptureStderr();
  auto grouped = Dataset::Build(x.data(), 5, 1, y.data(), nullptr, groups.data(), 2, Config());
  // A count of 0 ignores the group pointer entirely.
  auto zero_count = Dataset::Build(x.data(), 5, 1, y.data(), nullptr, groups.data(), 0, Config());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(grouped->query_boundaries, (std::vector<int32_t>{0, 3, 5}));
  EXPECT_TRUE(zero_count->query_boundaries.empty());
  // BuildLike turns the same groups into the same boundaries.
  EXPECT_EQ(Dataset::BuildLike(*grouped, x.data(), 5, y.data(), nullptr, groups.data(), 2)->query_boundaries,
            (std::vector<int32_t>{0, 3, 5}));
}

TEST(DatasetTest, RefusesBadGroupsInBuildAndBuildLike) {
  const int n = 5;
  const std::vector<float> x = {1, 2, 3, 4, 5}, y(n, 0.0f);
  auto reference = QuietBuild(x, n, 1, y);
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const struct {
    std::vector<int32_t> sizes;
    const char* message;
  } cases[] = {
      {{3, 0}, "Group size must be positive"},
      {{-2, 7}, "Group size must be positive"},
      {{3, 3}, "Sum of group sizes must equal num_data"},
      {{4}, "Sum of group sizes must equal num_data"},
      // Wraps to 5 in 32 bits.
      {{kMax, kMax, 7}, "Sum of group sizes must equal num_data"},
  };
  // Each bad size list must be refused with the same message by ValidateGroups, Build and
  // BuildLike.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes));
    const int count = static_cast<int>(c.sizes.size());
    EXPECT_EQ(DataErrorOf([&] { Dataset::ValidateGroups(n, c.sizes.data(), count); }), c.message);
    EXPECT_EQ(DataErrorOf([&] { Dataset::Build(x.data(), n, 1, y.data(), nullptr, c.sizes.data(), count, Config()); }),
              c.message);
    EXPECT_EQ(DataErrorOf([&] { Dataset::BuildLike(*reference, x.data(), n, y.data(), nullptr, c.sizes.data(), count); }),
              c.message);
  }
  // In 32-bit arithmetic kMax + kMax + 2 is 2^32, which wraps to 0 and would match num_data 0; the
  // call must still refuse it.
  const int32_t wraps_to_zero[] = {kMax, kMax, 2};
  EXPECT_EQ(DataErrorOf([&] { Dataset::ValidateGroups(0, wraps_to_zero, 3); }),
            "Sum of group sizes must equal num_data");
  // A null group pointer with count 0 passes.
  Dataset::ValidateGroups(5, nullptr, 0);
}

TEST(DatasetTest, RefusesNonFiniteLabelsAndWeightsNamingTheFirstRow) {
  const int n = 20;
  std::vector<float> x(n);
  for (int r = 0; r < n; ++r) x[r] = static_cast<float>(r);
  auto reference = QuietBuild(x, n, 1, std::vector<float>(n, 0.0f));
  const std::vector<int32_t> bad_groups = {1, 1};  // would fail too, but later
  const struct {
    int label_row;
    float label;
    int weight_row;
    float weight;
    const char* message;
  } cases[] = {
      {17, kNaN, -1, 0, "label at row 17 is not finite (nan)"},
      {0, kInf, -1, 0, "label at row 0 is not finite (inf)"},
      {19, -kInf, 3, kNaN, "label at row 19 is not finite (-inf)"},
      {-1, 0, 3, kNaN, "weight at row 3 is not finite (nan)"},
      {-1, 0, 11, -kInf, "weight at row 11 is not finite (-inf)"},
      {-1, 0, 4, -1.0f, "weight at row 4 is negative (-1)"},
      {-1, 0, 0, -1e-30f, "weight at row 0 is negative (-1e-30)"},
      {18, kNaN, 4, -2.5f, "label at row 18 is not finite (nan)"},  // labels first
  };
  // Each case starts from labels and weights of 1 and spoils at most one label and one weight; a
  // row of -1 leaves that array as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<float> y(n, 1.0f), w(n, 1.0f);
    if (c.label_row >= 0) y[c.label_row] = c.label;
    if (c.weight_row >= 0) w[c.weight_row] = c.weight;
    // The groups sum to 2, not 20, so getting the label or weight message proves that those checks
    // run before the group check.
    EXPECT_EQ(DataErrorOf([&] { Dataset::Build(x.data(), n, 1, y.data(), w.data(), bad_groups.data(), 2, Config()); }),
              c.message);
    EXPECT_EQ(DataErrorOf([&] { Dataset::BuildLike(*reference, x.data(), n, y.data(), w.data(), bad_groups.data(), 2); }),
              c.message);
  }
  // The first bad weight is named, whatever its fault; zero weights (also
  // all of them, and -0) are allowed.
  std::vector<float> y(n, 1.0f), w(n, 0.0f);
  // -0.0 compares equal to 0, so it is not negative and passes.
  w[2] = -0.0f;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(Dataset::Build(x.data(), n, 1, y.data(), w.data(), nullptr, 0, Config()));
  testing::internal::GetCapturedStderr();
  w[9] = -3.0f;
  w[12] = kNaN;
  // Row 9 comes before the NaN at row 12, so the negative weight is named.
  EXPECT_EQ(DataErrorOf([&] { Dataset::Build(x.data(), n, 1, y.data(), w.data(), nullptr, 0, Config()); }),
            "weight at row 9 is negative (-3)");
  // The shape checks still come first.
  const std::vector<float> nan_label = {kNaN};
  // With 1 row and 0 features the shape error wins over the NaN label.
  EXPECT_EQ(DataErrorOf([&] { Dataset::Build(x.data(), 1, 0, nan_label.data(), nullptr, nullptr, 0, Config()); }),
            "num_features must be > 0");
}

TEST(DatasetTest, BuildLikeSharesTheFirstBinnersAndOutlivesItsReferences) {
  const int n = 300, f = 4;
  const auto x = RandomMatrix(n, f, 11);
  const auto x2 = RandomMatrix(50, f, 12);
  const std::vector<float> y(n, 0.0f);
  auto first = QuietBuild(x, n, f, y);
  const TokenPlan plan = first->GetTokenPlan();
  // This records the address of the binners that first fitted, for the identity check below.
  const std::vector<BinMapper>* fitted = &first->GetBinMappers();
  std::vector<std::vector<float>> bounds;
  for (int j = 0; j < f; ++j) bounds.push_back(first->GetBinMapper(j).upper_bounds);

  // Same rows, same binners: second's codes must equal first's.
  auto second = Dataset::BuildLike(*first, x.data(), n, y.data(), nullptr, nullptr, 0);
  // A chain of BuildLike calls: third copies from second, on 50 new rows.
  auto third = Dataset::BuildLike(*second, x2.data(), 50, y.data(), nullptr, nullptr, 0);
  EXPECT_FALSE(second->owns_mappers);
  EXPECT_FALSE(third->owns_mappers);
  // third reaches the very binner vector first fitted, not a copy held by second.
  EXPECT_EQ(&third->GetBinMappers(), fitted);
  EXPECT_EQ(second->bins, first->bins);
  first.reset();
  // After both references are destroyed, third must still read the binners and the plan.
  second.reset();

  EXPECT_EQ(third->NumData(), 50);
  EXPECT_EQ(third->NumFeatures(), f);
  for (int j = 0; j < f; ++j) {
    EXPECT_EQ(third->GetBinMapper(j).upper_bounds, bounds[j]);
    // Each binner still gives bounds plus one bins.
    EXPECT_EQ(third->NumBins(j), static_cast<int>(bounds[j].size()) + 1);
  }
  ExpectCodesOf(*third, x2);
  ExpectSamePlan(third->GetTokenPlan(), plan);
}

TEST(DatasetTest, BuildLikeWithNoRows) {
  const int n = 40, f = 3;
  const auto x = RandomMatrix(n, f, 5);
  auto reference = QuietBuild(x, n, f, std::vector<float>(n, 0.0f));
  // Zero rows with all-null inputs are accepted.
  auto empty = Dataset::BuildLike(*reference, nullptr, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(empty->NumData(), 0);
  EXPECT_EQ(empty->NumFeatures(), f);
  EXPECT_TRUE(empty->labels.empty());
  EXPECT_TRUE(empty->weights.empty());
  ASSERT_EQ(empty->bins.size(), static_cast<size_t>(f));
  for (int j = 0; j < f; ++j) {
    EXPECT_TRUE(empty->bins[j].empty());
    // With no rows the missing rate is 0, not a 0 / 0 result.
    EXPECT_EQ(empty->MissingRate(j), 0.0);
  }
  ExpectSamePlan(empty->GetTokenPlan(), reference->GetTokenPlan());
  // BuildLike allows 0 rows but refuses negative counts, a different message from Build's "> 0".
  EXPECT_EQ(DataErrorOf([&] { Dataset::BuildLike(*reference, nullptr, -1, nullptr, nullptr, nullptr, 0); }),
            "num_data must be >= 0");
}


// The settings a data set is built with only plan its tokens; a booster
// trained on it keeps its own num_tokens. Token t grows on the plan's feature
// list t while the plan has one (and on every feature past it), the plan's
// attention masks go into a block only when the two counts agree, and the
// saved file, whose header holds the booster's count, loads back. The data
// set's count is never held to the block limit of 16; the booster's is.
TEST(DatasetTest, TheBoostersTokenCountWinsOverThePlans) {
  const int n = 400, f = 6;
  const auto x = RandomMatrix(n, f, 21);
  std::vector<float> y(n);
  for (int r = 0; r < n; ++r) {
    const float* row = &x[static_cast<size_t>(r) * f];
    // The labels depend on features 1 to 5, so the token trees have splits to choose.
    y[r] = std::sin(6.0f * row[1]) + row[2] * row[3] - row[4] + 0.5f * row[5];
  }
  struct Case {
    int planned;
    int trained;
  };
  // {3, 3} agree; {2, 5} trains more tokens than planned; {6, 3} trains fewer; {40, 4} plans past
  // the booster's limit of 16.
  for (const Case c : {Case{3, 3}, Case{2, 5}, Case{6, 3}, Case{40, 4}}) {
    SCOPED_TRACE(std::to_string(c.planned) + " planned, " + std::to_string(c.trained) + " trained");
    Config cfg = Config::FromMap({{"objective", "regression"}, {"tier", "2"}, {"attn_mask", "feature_local"},
                                  {"num_iterations", "8"}, {"token_num_leaves", "4"}, {"gate_num_leaves", "4"},
                                  {"num_tokens", std::to_string(c.planned)}});
    const std::shared_ptr<Dataset> train = QuietBuild(x, n, f, y, cfg);
    const TokenPlan& plan = train->GetTokenPlan();
    ASSERT_EQ(plan.num_tokens, c.planned);

    // Only a plan above 16 is tried as it stands, and the booster must refuse it with a
    // ConfigError.
    if (c.planned > 16) {
      try {
        Booster refused(cfg, train);
        ADD_FAILURE() << "a booster took num_tokens=" << c.planned;
      } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "num_tokens must be in [1, 16]");
      }
    }
    // Only the booster's settings change; the plan stored in train keeps c.planned tokens.
    cfg.num_tokens = c.trained;
    testing::internal::CaptureStderr();
    Booster booster(cfg, train);
    booster.Train();
    testing::internal::GetCapturedStderr();

    // One block per iteration, with num_iterations 8.
    ASSERT_EQ(booster.model.blocks.size(), 8u);
    bool masked = false;
    for (const AttentiveBlock& block : booster.model.blocks) {
      ASSERT_EQ(block.num_tokens, c.trained);
      if (!block.token_masks.empty()) {
        masked = true;
        EXPECT_EQ(block.token_masks, plan.token_masks);
      }
      // Only tokens covered by both counts are held to a planned feature list; tokens past the
      // plan may split on any feature.
      for (int t = 0; t < std::min(c.planned, c.trained); ++t) {
        const std::vector<int32_t>& list = plan.token_features[static_cast<size_t>(t)];
        for (const int32_t feature : block.token_trees[static_cast<size_t>(t)].split_feature) {
          EXPECT_NE(std::find(list.begin(), list.end(), feature), list.end())
              << "token " << t << " split on feature " << feature << " outside its planned list";
        }
      }
    }
    // Masks appear in some block exactly when the planned and trained counts agree.
    EXPECT_EQ(masked, c.planned == c.trained);

    const std::vector<uint8_t> bytes = Serializer::SaveToBytes(booster.model);
    const Model back = Serializer::LoadFromBytes(bytes.data(), bytes.size());
    // After a save and a load, both the settings and the last block carry the trained count, not
    // the planned one.
    EXPECT_EQ(back.config.num_tokens, c.trained);
    EXPECT_EQ(back.blocks.back().num_tokens, c.trained);
  }
}

}  // namespace
}  // namespace orvane
