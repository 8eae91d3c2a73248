/*
 * Checks IclEngine as built from a training data set and from a saved state. Construction from
 * data checks the row count and fills a row-major view: norm_x holds each code's normalised value
 * and missing holds a flag for code 0. FillRowFromRaw must give raw rows the same values and flags
 * as the view. SampleContextRows shuffles with a generator seeded by the settings' seed XOR its
 * second argument, and takes classes round-robin for classification and the head of the shuffle
 * for regression. MakeSnapshot copies chosen view rows and raw labels.
 */
#include "orvane/icl/engine/icl_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "icl/engine/engine_fixture.h"
#include "orvane/core/errors.h"
#include "orvane/core/rng.h"
#include "orvane/icl/engine/normalized_view.h"

namespace orvane::icl {
namespace {

using testing_engine::BoundsBinner;
using testing_engine::HandDataset;
using testing_engine::LabelsDataset;
using testing_engine::RandomTable;
using testing_engine::TinyConfig;

// Tier-5 settings that set only the objective, class count and seed, with everything else left at
// its default.
Config Settings(const std::string& objective, int num_class = 1, uint64_t seed = 11) {
  Config c;
  c.tier = 5;
  c.objective = objective;
  c.num_class = num_class;
  c.seed = seed;
  return c;
}

// Seven rows are rejected with DataError; eight are accepted, and a fresh engine has no validation
// set, no saved state, best epoch 0, and one view cell per row and feature.
TEST(IclEngineTest, TrainingNeedsAtLeastEightRows) {
  const auto seven = LabelsDataset(std::vector<float>(7, 1.0f));
  try {
    IclEngine engine(Settings("binary"), seven.get());
    FAIL() << "seven rows were accepted";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "tier=5 requires at least 8 training rows");
  }
  const auto eight = LabelsDataset(std::vector<float>(8, 1.0f));
  IclEngine engine(Settings("regression"), eight.get());
  EXPECT_EQ(engine.train, eight.get());
  EXPECT_EQ(engine.valid, nullptr);
  EXPECT_EQ(engine.saved, nullptr);
  EXPECT_EQ(engine.best_epoch, 0);
  EXPECT_EQ(engine.dims, IclDims::FromConfig(Settings("regression"), 1));
  EXPECT_EQ(engine.norm_x.size(), 8u);
}

// The view holds each code's value at row x F + feature: (b + b) / max(U, 1) - 1
// in float, 0 and a missing flag for code 0.
TEST(IclEngineTest, NormalisedViewOfCodes) {
  BinMapper no_bounds;  // a categorical binner from a file may have none
  no_bounds.feature_type = FeatureType::Categorical;
  no_bounds.category_bins = {0, 1, 2, 3};
  // Four features whose binners have 1, 255, 0 and 4 upper bounds, so the divisor max(U, 1) is 1,
  // 255, 1 and 4.
  const std::vector<BinMapper> mappers = {BoundsBinner(1), BoundsBinner(255), no_bounds, BoundsBinner(4)};
  const std::vector<std::vector<uint8_t>> columns = {
      {1, 0, 1, 1, 1, 1, 1, 1},
      {1, 255, 0, 128, 2, 1, 1, 1},
      {1, 2, 3, 0, 1, 1, 1, 1},
      {2, 4, 1, 3, 0, 1, 1, 1},
  };
  // Labels play no part in the view, so all of them are 0.
  const auto ds = HandDataset(mappers, columns, std::vector<float>(8, 0.0f));
  IclEngine engine(Settings("binary"), ds.get());
  struct Cell {
    int row, feature;
    float value;
  };
  // With U 4, codes 1 to 4 give 2/4 - 1 = -0.5, 0, 0.5 and 1; code 128 with U 255 gives 256/255 -
  // 1.
  const Cell cells[] = {
      {0, 0, 1.0f},  // U 1: code 1 -> 1
      {0, 1, 2.0f / 255.0f - 1.0f}, {1, 1, 1.0f}, {3, 1, 256.0f / 255.0f - 1.0f}, {4, 1, 4.0f / 255.0f - 1.0f},
      {0, 2, 1.0f}, {1, 2, 3.0f}, {2, 2, 5.0f},  // no bounds: 2b - 1
      {0, 3, 0.0f}, {1, 3, 1.0f}, {2, 3, -0.5f}, {3, 3, 0.5f},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(testing::Message() << "row " << c.row << " feature " << c.feature);
    // The view is row-major, so the cell for row r and feature f sits at r * 4 + f.
    EXPECT_EQ(engine.norm_x[static_cast<size_t>(c.row * 4 + c.feature)], c.value);
    EXPECT_EQ(engine.missing[static_cast<size_t>(c.row * 4 + c.feature)], 0);
  }
  // One code-0 cell per feature, each of which must read as value 0 with its missing flag set.
  for (const auto& [row, feature] : {std::pair{1, 0}, std::pair{2, 1}, std::pair{3, 2}, std::pair{4, 3}}) {
    SCOPED_TRACE(testing::Message() << "missing row " << row << " feature " << feature);
    EXPECT_EQ(engine.norm_x[static_cast<size_t>(row * 4 + feature)], 0.0f);
    EXPECT_EQ(engine.missing[static_cast<size_t>(row * 4 + feature)], 1);
  }
  EXPECT_EQ(NormalizedCode(1, 255), 2.0f / 255.0f - 1.0f);
  EXPECT_EQ(NormalizedCode(255, 255), 1.0f);
}

// A raw row through FillRowFromRaw gets exactly the values and flags its
// training row has in the view: NaN becomes a missing cell, values beyond
// the top bound the top code.
TEST(IclEngineTest, RawRowsNormaliseLikeTheirTrainingRows) {
  // Sixty random rows with every fifth row missing feature 1, binned the ordinary way; every raw
  // row must reproduce its view row exactly, flags included.
  const RandomTable table(60, 4, "binary");
  const auto ds = table.Build();
  IclEngine engine(Settings("binary"), ds.get());
  const int F = table.num_features;
  std::vector<float> x(F);
  std::vector<uint8_t> flags(F);
  for (int r = 0; r < table.num_rows; ++r) {
    IclEngine::FillRowFromRaw(&table.x[static_cast<size_t>(r * F)], F, ds->GetBinMappers(), x.data(), flags.data());
    for (int f = 0; f < F; ++f) {
      ASSERT_EQ(x[f], engine.norm_x[static_cast<size_t>(r * F + f)]) << "row " << r << " feature " << f;
      ASSERT_EQ(flags[f], engine.missing[static_cast<size_t>(r * F + f)]) << "row " << r << " feature " << f;
    }
  }
  // NaN becomes a missing cell, 1e30 lands in the top code and reads as 1, and -1e30 lands in code
  // 1, the lowest code that is not missing.
  const float extremes[] = {std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f, 0.25f};
  IclEngine::FillRowFromRaw(extremes, F, ds->GetBinMappers(), x.data(), flags.data());
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(x[1], 1.0f);
  EXPECT_EQ(flags[1], 0);
  EXPECT_EQ(x[2], NormalizedCode(1, static_cast<int64_t>(ds->GetBinMapper(2).upper_bounds.size())));
}

// The shuffled permutation SampleContextRows starts from.
std::vector<int32_t> Shuffled(int32_t n, uint64_t seed) {
  // Callers seed this with the engine's seed XOR the stream passed to SampleContextRows, e.g. 11 ^
  // 0xEC11.
  std::vector<int32_t> perm(static_cast<size_t>(n));
  std::iota(perm.begin(), perm.end(), 0);
  Rng rng(seed);
  rng.Shuffle(perm);
  return perm;
}

// Classes come from the label rounded half up and clamped: 1.49 is class 1,
// 1.5 class 2 (class 1 with two classes), -0.7 and -3 class 0. The round
// robin takes class 0's first row, class 1's, class 2's, then the second rows.
TEST(IclEngineTest, ContextRowsGoRoundRobinOverTheLabelClasses) {
  // Multiclass rows fall into classes 0, 1, 2 with four, two and two rows, so the round robin runs
  // twice over all three classes and then takes only class 0; with two classes the split is four
  // and four, and they alternate.
  const std::vector<float> labels = {-3.0f, 1.49f, 1.5f, -0.7f, -0.7f, 1.5f, 1.49f, -3.0f};
  const auto ds = LabelsDataset(labels);
  struct Case {
    const char* objective;
    int num_class;
    std::vector<int32_t> classes;  // of each row
    std::vector<int32_t> order;    // classes in the order taken
  };
  const Case cases[] = {
      {"multiclass", 3, {0, 1, 2, 0, 0, 2, 1, 0}, {0, 1, 2, 0, 1, 2, 0, 0}},
      {"binary", 1, {0, 1, 1, 0, 0, 1, 1, 0}, {0, 1, 0, 1, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objective);
    IclEngine engine(Settings(c.objective, c.num_class), ds.get());
    // Asking for 20 rows out of 8 gives all 8, once each.
    const std::vector<int32_t> rows = engine.SampleContextRows(20, 0xC0DE);
    ASSERT_EQ(rows.size(), 8u);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(c.classes[static_cast<size_t>(rows[i])], c.order[i]) << i;
  }
}

// Class 1 has rows 3, 13, ..., 93; of 30 rows, the first 20 alternate from class 0, and the last
// 10 are class 0's rows 11 to 20 in shuffle order.
TEST(IclEngineTest, ImbalancedClassesAlternateUntilTheSmallOneRunsOut) {
  std::vector<float> labels(100, 0.0f);
  for (int i = 0; i < 100; i += 10) labels[static_cast<size_t>(i + 3)] = 1.0f;  // 90 of class 0, 10 of class 1
  const auto ds = LabelsDataset(labels);
  IclEngine engine(Settings("binary"), ds.get());
  const std::vector<int32_t> rows = engine.SampleContextRows(30, 0xEC11);
  ASSERT_EQ(rows.size(), 30u);
  // Within a class the rows come in the order of the shuffled permutation.
  std::vector<int32_t> of_class[2];
  for (int32_t r : Shuffled(100, 11 ^ 0xEC11)) of_class[labels[static_cast<size_t>(r)] > 0.5f].push_back(r);
  for (size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i], of_class[i % 2][i / 2]);
  }
  for (size_t i = 20; i < 30; ++i) EXPECT_EQ(rows[i], of_class[0][i - 10]) << i;
}

// Regression takes the first k rows of the shuffle and all of them when k exceeds N; a stream
// repeats its rows, and another stream gives other rows.
TEST(IclEngineTest, RegressionContextIsTheHeadOfTheShuffle) {
  std::vector<float> labels(50);
  std::iota(labels.begin(), labels.end(), -10.0f);
  const auto ds = LabelsDataset(labels);
  IclEngine engine(Settings("regression", 1, 99), ds.get());
  const std::vector<int32_t> perm = Shuffled(50, 99 ^ 0xC0DE);
  EXPECT_EQ(engine.SampleContextRows(12, 0xC0DE), std::vector<int32_t>(perm.begin(), perm.begin() + 12));
  EXPECT_EQ(engine.SampleContextRows(500, 0xC0DE), perm);  // k above N gives every row
  EXPECT_EQ(engine.SampleContextRows(12, 0xC0DE), engine.SampleContextRows(12, 0xC0DE));
  EXPECT_NE(engine.SampleContextRows(12, 0xEC11), engine.SampleContextRows(12, 0xC0DE));
}

// Rows keep their order and duplicates: row 3 appears twice, and each copy has its own view values
// and its raw label.
TEST(IclEngineTest, SnapshotCopiesWholeRowsAndRawLabels) {
  const RandomTable table(40, 3, "regression");
  const auto ds = table.Build();
  IclEngine engine(Settings("regression"), ds.get());
  const std::vector<int32_t> rows = {17, 3, 39, 3};
  const ContextSnapshot s = engine.MakeSnapshot(rows);
  EXPECT_EQ(s.n_rows, 4);
  EXPECT_EQ(s.n_features, 3);
  EXPECT_EQ(s.row_ids, rows);
  ASSERT_EQ(s.x.size(), 12u);
  ASSERT_EQ(s.missing.size(), 12u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t r = static_cast<size_t>(rows[i]);
    EXPECT_EQ(s.y[i], table.y[r]);
    for (size_t f = 0; f < 3; ++f) {
      EXPECT_EQ(s.x[i * 3 + f], engine.norm_x[r * 3 + f]);
      EXPECT_EQ(s.missing[i * 3 + f], engine.missing[r * 3 + f]);
    }
  }
  // An empty row list gives zero rows but still records the feature count.
  const ContextSnapshot empty = engine.MakeSnapshot({});
  EXPECT_EQ(empty.n_rows, 0);
  EXPECT_EQ(empty.n_features, 3);
  EXPECT_TRUE(empty.x.empty());
}

// A saved state carries only the objective and class count into the config, with tier 5 and
// defaults elsewhere; dims come from the saved model, and there is no training set and no view.
TEST(IclEngineTest, AnEngineFromASavedStateKeepsOnlyItsObjectiveAndClassCount) {
  auto saved = std::make_shared<IclSaved>();
  saved->objective = "multiclass";
  saved->num_class = 4;
  saved->model.dims = IclDims::FromConfig(TinyConfig("multiclass", {{"num_class", "4"}}), 6);
  IclEngine engine(saved);
  Config expect;
  expect.tier = 5;
  expect.objective = "multiclass";
  expect.num_class = 4;
  EXPECT_EQ(engine.config.objective, expect.objective);
  EXPECT_EQ(engine.config.num_class, 4);
  EXPECT_EQ(engine.config.tier, 5);
  // Every other setting at its default, the network's own among them.
  EXPECT_EQ(engine.config.icl_d_model, expect.icl_d_model);
  EXPECT_EQ(engine.config.icl_heads, expect.icl_heads);
  EXPECT_EQ(engine.config.seed, expect.seed);
  EXPECT_EQ(engine.config.context_size, expect.context_size);
  EXPECT_EQ(engine.config.learning_rate, expect.learning_rate);
  EXPECT_EQ(engine.dims, saved->model.dims);
  EXPECT_EQ(engine.saved, saved);
  EXPECT_EQ(engine.train, nullptr);
  EXPECT_EQ(engine.best_epoch, 0);
  EXPECT_TRUE(engine.norm_x.empty());
}

}  // namespace
}  // namespace orvane::icl
