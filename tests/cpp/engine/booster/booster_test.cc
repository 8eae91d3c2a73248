// Booster state and the training loop: construction, the set-up checks, the
// progress lines, early stopping and the cut (driven by scripted metrics),
// non-finite scores, reproducibility and the tier-3 context rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core/memory_limit_fixture.h"
#include "engine/booster/booster_fixture.h"
#include "orvane/core/errors.h"
#include "orvane/core/memory_need.h"
#include "orvane/engine/trees/histogram.h"

namespace orvane::booster_test {
namespace {

// Only progress lines are counted, since the regex requires "train metric=". The width padding
// inside the brackets is skipped by " *", and the captured digits become the iteration number.
std::vector<int> ProgressIterations(const std::string& log) {
  std::vector<int> its;
  const std::regex line(R"(\[ORVANE INFO\]  \[ *(\d+)\] train metric=)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    its.push_back(std::stoi((*it)[1]));
  }
  return its;
}

// A regression booster on a small table, with an optional validation set
// built like the training set, trained with scripted metrics.
using Params = std::map<std::string, std::string>;

// Caller parameters win over the objective, tier and token count, because those three are added
// with emplace. Without a validation set, only the training metric drives the run.
struct Scripted {
  explicit Scripted(Params params, bool with_valid = true)
      : table(120, 4, "regression"), valid_table(40, 4, "regression", 9) {
    params.emplace("objective", "regression");
    params.emplace("tier", "1");
    params.emplace("num_tokens", "2");
    cfg = MakeConfig(params);
    train = Build(table, cfg);
    booster = MakeBooster(cfg, train);
    // BuildLike gives the validation set the training set's binners, which AddValidData requires:
    // BadValidationSetsAreRefusedBeforeAnythingChanges shows sets binned differently being
    // refused.
    if (with_valid) booster->AddValidData(BuildLike(*train, valid_table));
  }
  // nan_from defaults to an iteration beyond any num_iterations used in these tests.
  std::string Run(std::vector<double> train_metrics, std::vector<double> valid_metrics = {}, int nan_from = 1 << 30) {
    // Once stderr is captured, it must be released on every path, including a throw. Otherwise
    // capture stays on, and the next Run would try to start a second one.
    testing::internal::CaptureStderr();
    try {
      booster->TrainBlocks(std::make_unique<ScriptedObjective>(cfg, table.num_rows, std::move(train_metrics),
                                                               std::move(valid_metrics), nan_from));
    } catch (...) {
      log = testing::internal::GetCapturedStderr();
      // The model left after a failed run must also survive the round trip; after that the
      // exception is passed on to the test.
      ExpectModelRoundTrips(booster->model);
      throw;
    }
    log = testing::internal::GetCapturedStderr();
    ExpectModelRoundTrips(booster->model);
    return log;
  }
  Table table, valid_table;
  Config cfg;
  std::shared_ptr<Dataset> train;
  std::unique_ptr<Booster> booster;
  std::string log;
};

// The prefilled weight shows that PredictContrib clears the vector rather than leaving old content
// in it. Zero rows give an empty result.
TEST(BoosterTest, UntrainedBoosterPredictsOneColumnOfZeros) {
  const Table t(50, 5, "regression");
  const Config cfg = MakeConfig({{"objective", "regression"}});
  auto b = MakeBooster(cfg, Build(t, cfg));
  EXPECT_EQ(b->BestIteration(), 0);
  EXPECT_EQ(b->Predict(t.x.data(), 3, 5), std::vector<double>(3, 0.0));
  std::vector<float> contrib = {1.0f};
  EXPECT_EQ(b->PredictContrib(t.x.data(), 3, 5, &contrib), std::vector<double>(3, 0.0));
  EXPECT_TRUE(contrib.empty());
  EXPECT_TRUE(b->Predict(t.x.data(), 0, 5).empty());
}

// num_tokens = 20 is outside [1, 16], so the constructor itself throws.
TEST(BoosterTest, ConstructionRunsTheSettingsCheck) {
  const Table t(50, 5, "regression");
  const Config ok = MakeConfig({{"objective", "regression"}});
  const std::shared_ptr<Dataset> train = Build(t, ok);
  Config bad = ok;
  bad.num_tokens = 20;
  try {
    Booster b(bad, train);
    FAIL() << "constructed";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "num_tokens must be in [1, 16]");
  }
}

// Lines fall at iteration 1 and at each multiple of num_iterations / 10 (rounded down, and at
// least 1). For 25 the step is 2, so 25 itself gets no line. For 12 the step is 1, and for 100 it
// is 10.
TEST(BoosterTest, ProgressLinesFallAtOneAndEveryTenthOfTheIterations) {
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {1, {1}},
      {25, {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}},
      {12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {100, {1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}}};
  for (const auto& [iters, expected] : cases) {
    SCOPED_TRACE(iters);
    Scripted s(Params{{"num_iterations", std::to_string(iters)}});
    s.Run({0.5}, {0.25});
    EXPECT_EQ(ProgressIterations(s.log), expected);
  }
  Scripted with_valid(Params{{"num_iterations", "1"}});
  with_valid.Run({0.5}, {0.25});
  // The iteration is right-aligned in four columns, and two spaces separate the train and valid
  // parts.
  EXPECT_NE(with_valid.log.find("[ORVANE INFO]  [   1] train metric=0.5  valid metric=0.25\n"), std::string::npos);
  Scripted alone(Params{{"num_iterations", "1"}}, false);
  alone.Run({0.125});
  EXPECT_NE(alone.log.find("[ORVANE INFO]  [   1] train metric=0.125\n"), std::string::npos);
  EXPECT_NE(alone.log.find("[ORVANE INFO]  Training complete. Best iteration: 1\n"), std::string::npos);
}

// Lower metrics count as better here. Iterations 3 and 5 improve on 4.0 by only 5e-9 and 9e-9, so
// after the best at 2, iterations 3 to 5 are three rounds without gain. Training stops at 5, the
// 1.0 planned for 6 is never reached, and the model is cut to 2 blocks.
TEST(BoosterTest, EarlyStoppingStopsAfterTheRoundsAndCutsToTheBest) {
  // Best at 2; the later improvement below 1e-8 does not count.
  Scripted s({{"num_iterations", "20"}, {"early_stopping_rounds", "3"}});
  s.Run({9.0}, {5.0, 4.0, 4.0 - 5e-9, 4.0, 4.0 - 9e-9, 1.0});
  EXPECT_NE(s.log.find("[ORVANE INFO]  Early stopping at iteration 5 (best=2)\n"), std::string::npos);
  EXPECT_NE(s.log.find("Training complete. Best iteration: 2\n"), std::string::npos);
  EXPECT_EQ(s.booster->BestIteration(), 2);
  EXPECT_EQ(s.booster->model.blocks.size(), 2u);
}

TEST(BoosterTest, TheCutHappensWithoutAnEarlyStopOnlyWithAValidationSet) {
  Scripted cut({{"num_iterations", "6"}, {"early_stopping_rounds", "10"}});
  // The best is 3.0 at iteration 3, followed by only three rounds without gain, fewer than 10.
  // Training runs all 6 iterations, and the model is still cut to 3 blocks.
  cut.Run({9.0}, {5.0, 4.0, 3.0, 3.5, 3.2, 3.1});
  EXPECT_EQ(cut.log.find("Early stopping"), std::string::npos);
  EXPECT_EQ(cut.booster->BestIteration(), 3);
  EXPECT_EQ(cut.booster->model.blocks.size(), 3u);

  // Without a validation set the training metric picks the best, and every
  // block stays.
  Scripted kept({{"num_iterations", "6"}, {"early_stopping_rounds", "2"}}, false);
  // The best is 4.0 at iteration 2. The early_stopping_rounds of 2 is passed by iteration 4, but
  // training neither stops nor cuts without a validation set.
  kept.Run({5.0, 4.0, 4.5, 4.5, 4.5, 4.5});
  EXPECT_EQ(kept.booster->BestIteration(), 2);
  EXPECT_EQ(kept.booster->model.blocks.size(), 6u);
}

// NaN never counts as an improvement here, so iteration 1 stays the best. Without a validation set
// all 4 blocks stay; with one, training stops at 2 and is cut to a single block.
TEST(BoosterTest, AMetricThatIsNaNFromTheStartMakesIterationOneTheBest) {
  const double nan = std::nan("");
  Scripted alone(Params{{"num_iterations", "4"}}, false);
  alone.Run({nan});
  EXPECT_EQ(alone.booster->BestIteration(), 1);
  EXPECT_EQ(alone.booster->model.blocks.size(), 4u);

  Scripted stopped({{"num_iterations", "10"}, {"early_stopping_rounds", "2"}});
  stopped.Run({1.0}, {nan});
  EXPECT_NE(stopped.log.find("Early stopping at iteration 2 (best=1)"), std::string::npos);
  EXPECT_EQ(stopped.booster->BestIteration(), 1);
  EXPECT_EQ(stopped.booster->model.blocks.size(), 1u);
}

// With nan_from at 3, the progress line for iteration 3 is still printed before the error. Block 3
// is not kept, and the best falls back to 2.
TEST(BoosterTest, ANonFiniteScoreStopsTrainingBeforeItsBlockIsKept) {
  Scripted s({{"num_iterations", "10"}, {"learning_rate", "0.5"}}, false);
  try {
    s.Run({3.0, 2.0, 1.0, 0.5}, {}, 3);
    FAIL() << "no error";
  } catch (const TrainError& e) {
    EXPECT_STREQ(e.what(), "Non-finite score detected at iteration 3");
  }
  EXPECT_EQ(ProgressIterations(s.log), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.log.find("Training complete"), std::string::npos);
  EXPECT_EQ(s.booster->model.blocks.size(), 2u);
  EXPECT_EQ(s.booster->BestIteration(), 2);
  // The settings and binners that describe the kept blocks are in the model.
  EXPECT_EQ(s.booster->model.config.objective, "regression");
  // learning_rate 0.5 differs from the setting of other runs, so this shows the config copied into
  // the model is this run's config.
  EXPECT_EQ(s.booster->model.config.learning_rate, 0.5);
  EXPECT_EQ(s.booster->model.bin_mappers.size(), 4u);
}

// Each bad set must throw before training changes anything: the 3 trained blocks and their
// predictions must stay the same.
TEST(BoosterTest, BadValidationSetsAreRefusedBeforeAnythingChanges) {
  Scripted s(Params{{"num_iterations", "3"}}, false);
  TrainQuietly(*s.booster);
  const std::vector<double> before = s.booster->Predict(s.table.x.data(), 10, 4);

  const Table narrow(40, 3, "regression");
  const Table shifted(40, 4, "regression", 17);
  struct Case {
    const char* name;
    std::shared_ptr<Dataset> valid;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"fewer features", Build(narrow, s.cfg), "validation set has 3 features, the training set 4"},
      {"own binners", Build(shifted, s.cfg),
       "validation set is binned differently from the training set: build it with build_like"},
      {"no rows", Dataset::BuildLike(*s.train, nullptr, 0, nullptr, nullptr, nullptr, 0), "validation set has no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.booster->AddValidData(c.valid);
    try {
      TrainQuietly(*s.booster);
      FAIL() << "accepted";
    } catch (const DataError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(s.booster->model.blocks.size(), 3u);
    EXPECT_TRUE(SameBits(s.booster->Predict(s.table.x.data(), 10, 4), before));
  }
  // Binners of its own that equal the training set's element by element.
  s.booster->AddValidData(Build(s.table, s.cfg));
  EXPECT_NO_THROW(TrainQuietly(*s.booster));
}

TEST(BoosterTest, ATrainingSetWithoutRowsIsRefusedAtEveryTier) {
  // build_like accepts no rows; training on such a set read row 0 of empty scores.
  const Table t(30, 4, "regression");
  const std::shared_ptr<Dataset> ref = Build(t, MakeConfig({}));
  const std::shared_ptr<Dataset> empty(Dataset::BuildLike(*ref, nullptr, 0, nullptr, nullptr, nullptr, 0));
  for (const char* tier : {"0", "1", "2", "3"}) {
    for (const char* objective : {"regression", "binary", "multiclass"}) {
      SCOPED_TRACE(std::string(tier) + " " + objective);
      // num_class is 3 only for multiclass, and 1 otherwise.
      const std::string classes = std::string(objective) == "multiclass" ? "3" : "1";
      const Config cfg =
          MakeConfig({{"objective", objective}, {"num_class", classes}, {"tier", tier}, {"num_iterations", "2"}});
      auto booster = MakeBooster(cfg, empty);
      try {
        TrainQuietly(*booster);
        FAIL() << "accepted";
      } catch (const DataError& e) {
        EXPECT_STREQ(e.what(), "training set has no rows");
      }
      EXPECT_TRUE(booster->model.blocks.empty());
      // Refused before anything changed: still the untrained one-column model.
      EXPECT_EQ(booster->Predict(t.x.data(), 3, 4), std::vector<double>(3, 0.0));
    }
  }
}

// K-wide buffers that cannot fit are refused at once, before any is
// allocated (num_class=100000 at tier 0 once filled memory for seconds): the
// scores, gradients and hessians, and the multi-output histogram scratch,
// whose chunk of row vectors is K-wide whatever the rows. The same settings
// train when the limit allows them, and a run that cannot split needs no
// histogram.
TEST(BoosterTest, KWideBuffersThatCannotFitAreRefusedAtOnce) {
  const Table t(40, 5, "multiclass");
  const Config cfg = MakeConfig({{"objective", "multiclass"}, {"num_class", "100000"}, {"tier", "0"},
                                 {"num_iterations", "1"}});
  const auto train = Build(t, cfg);
  const uint64_t K = 100000;
  // The tier-0 token holds all 5 features, counted at two bins each.
  const uint64_t expected = 3 * 40 * K * 8 + HistogramBuilder::MultiScratchBytes(5, 10, 100000) + 10 * (16 * K + 8);
  // OutcomeUnderLimit runs the body with a 2 GiB cap and returns either the error message or "no
  // error".
  const std::string out = testing_memory::OutcomeUnderLimit(uint64_t{2} << 30, [&] {
    auto booster = MakeBooster(cfg, train);
    booster->Train();
  });
  EXPECT_EQ(out, "num_class=100000 at tier 0 on 40 rows x 5 features (K-wide scores, gradients and tree "
                 "histograms) needs " + FormatBytes(expected) + ", more than the 2 GiB of memory this process can use");
  EXPECT_GT(expected, uint64_t{3} << 30);
  // Twenty rows cannot split (min_data_in_leaf 20): no histogram is built.
  const Table few(20, 5, "multiclass");
  const auto small = Build(few, cfg);
  EXPECT_EQ(testing_memory::OutcomeUnderLimit(uint64_t{2} << 30, [&] {
              auto booster = MakeBooster(cfg, small);
              Quietly([&] { booster->Train(); });
            }),
            "no error");
}

// Setting num_heads to 5 after construction passes until Train, which throws before writing
// anything. The empty objective shows the model's config was never filled. The same booster then
// trains at tier 5.
TEST(BoosterTest, SettingsOutsideTheBlockLimitsAreRefusedAtTraining) {
  // Settings changed on the public config after construction reach Train
  // unchecked until the block run checks its shape.
  Scripted s(Params{{"num_iterations", "2"}}, false);
  s.booster->config.num_heads = 5;
  try {
    TrainQuietly(*s.booster);
    FAIL() << "trained";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "num_heads must be in [1, 4]");
  }
  EXPECT_TRUE(s.booster->model.blocks.empty());
  EXPECT_EQ(s.booster->model.config.objective, "");

  // Tier 5 ignores the block settings: the same booster trains its network.
  s.booster->config.tier = 5;
  // One epoch and width-8, one-layer settings keep the network small.
  s.booster->config.icl_epochs = 1;
  s.booster->config.icl_d_model = 8;
  s.booster->config.icl_row_dim = 8;
  s.booster->config.icl_grid_layers = 1;
  s.booster->config.icl_icl_layers = 1;
  TrainQuietly(*s.booster);
  EXPECT_TRUE(s.booster->model.blocks.empty());
  EXPECT_NE(s.booster->model.icl_saved, nullptr);
}


// Two boosters with the same parameters and seed must give the same bits. Training the same
// booster again leaves 4 blocks, not 8, and the same predictions, so a second Train starts over
// instead of appending.
TEST(BoosterTest, TrainingIsReproducibleAcrossBoostersAndRuns) {
  for (const char* tier : {"1", "3"}) {
    SCOPED_TRACE(tier);
    const std::map<std::string, std::string> params = {
        {"objective", "binary"}, {"tier", tier}, {"num_tokens", "3"}, {"num_iterations", "4"},
        {"row_context_size", "50"}, {"seed", "7"}};
    Trained a(params, "binary", 200, 5);
    Trained b(params, "binary", 200, 5);
    const std::vector<double> first = a.booster->Predict(a.table.x.data(), 200, 5);
    EXPECT_TRUE(SameBits(first, b.booster->Predict(b.table.x.data(), 200, 5)));
    TrainQuietly(*a.booster);
    EXPECT_EQ(a.booster->model.blocks.size(), 4u);
    EXPECT_TRUE(SameBits(first, a.booster->Predict(a.table.x.data(), 200, 5)));
  }
}

TEST(BoosterTest, Tier3KeepsTheCodesOfItsContextRows) {
  Trained t({{"objective", "binary"}, {"tier", "3"}, {"num_tokens", "2"}, {"num_iterations", "3"},
             {"row_context_size", "30"}},
            "binary", 120, 4);
  const Model& m = t.booster->model;
  ASSERT_EQ(m.context_rows, 30);
  // 30 context rows of 4 features, stored row by row: row i's bins are at i * 4 through i * 4 + 3.
  ASSERT_EQ(m.context_bins.size(), 120u);
  // This repeats the pick that training made, with the same config and dataset, and it must name
  // the same rows.
  const std::vector<int32_t> rows = Booster::PickContextRows(t.cfg, *t.train, 1);
  for (int i = 0; i < 30; ++i) {
    for (int f = 0; f < 4; ++f) {
      EXPECT_EQ(m.context_bins[static_cast<size_t>(i * 4 + f)], t.train->FeatureBins(f)[rows[static_cast<size_t>(i)]]);
    }
  }
}

// Only the row count, labels and query boundaries are filled, which is all that PickContextRows
// reads in these tests.
Dataset LabelsOnly(std::vector<float> labels, std::vector<int32_t> query_boundaries = {}) {
  Dataset d;
  d.num_data = static_cast<int32_t>(labels.size());
  d.labels = std::move(labels);
  d.query_boundaries = std::move(query_boundaries);
  return d;
}

// Shuffles 0 … n−1 with an Rng seeded from the config's seed and the same constant. The tests
// expect PickContextRows to visit rows in this order.
std::vector<int32_t> Shuffled(const Config& c, int n) {
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  Rng rng(c.seed ^ 0xC0FFEEULL);
  rng.Shuffle(order);
  return order;
}

std::vector<int> ClassesOf(const std::vector<int32_t>& rows, const Dataset& d, int C) {
  std::vector<int> out;
  for (int32_t r : rows) {
    const float y = d.labels[static_cast<size_t>(r)];
    // Binary labels split at 0.5. Multiclass labels are truncated and clamped to [0, C−1], so 7
    // becomes 2 and −1 becomes 0.
    out.push_back(C == 2 ? (y > 0.5f ? 1 : 0) : std::clamp(static_cast<int>(y), 0, C - 1));
  }
  return out;
}

TEST(BoosterTest, ContextRowsAreTakenRoundRobinOverTheClasses) {
  Config c = MakeConfig({{"objective", "binary"}, {"seed", "5"}, {"row_context_size", "8"}});
  // Three rows of class 1 among ten: alternate while both last, then class 0.
  const Dataset binary = LabelsOnly({0, 1, 0, 0, 1, 0, 0, 0, 1, 0});
  const std::vector<int32_t> rows = Booster::PickContextRows(c, binary, 1);
  EXPECT_EQ(ClassesOf(rows, binary, 2), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 0}));
  // Each class keeps the order of the shuffle.
  std::vector<int32_t> ones;
  for (int32_t r : Shuffled(c, 10)) {
    if (binary.labels[static_cast<size_t>(r)] > 0.5f) ones.push_back(r);
  }
  // The class-1 rows sit at positions 1, 3 and 5 of the pick.
  EXPECT_EQ((std::vector<int32_t>{rows[1], rows[3], rows[5]}), ones);

  // Multiclass: a label 7 counts as class 2, -1 as class 0.
  Config m = MakeConfig({{"objective", "multiclass"}, {"num_class", "3"}, {"row_context_size", "6"}});
  const Dataset three = LabelsOnly({7, -1, 1, 7, -1, 1});
  // Labels 7, −1 and 1 map to classes 2, 0 and 1, and two rows of each give two full rounds.
  EXPECT_EQ(ClassesOf(Booster::PickContextRows(m, three, 3), three, 3), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  const Dataset two_labels = LabelsOnly({7, 7, 7, -1});
  // Only one row has class 0 and none has class 1. After one round over the classes present, the
  // rest are class 2, since an empty class is skipped.
  EXPECT_EQ(ClassesOf(Booster::PickContextRows(m, two_labels, 3), two_labels, 3), (std::vector<int>{0, 2, 2, 2}));
}

// Setting num_class to 2, giving query boundaries, or using regression all give plain shuffle
// order instead of the round robin. All these configs keep the default seed, so one Shuffled order
// serves them all.
TEST(BoosterTest, OtherTrainingSetsTakeTheFirstRowsOfTheShuffle) {
  const Dataset binary = LabelsOnly({0, 1, 0, 0, 1, 0, 0, 0, 1, 0});
  Config two_classes = MakeConfig({{"objective", "binary"}, {"num_class", "2"}, {"row_context_size", "4"}});
  Config grouped = MakeConfig({{"objective", "binary"}, {"row_context_size", "4"}});
  Config regression = MakeConfig({{"objective", "regression"}, {"row_context_size", "4"}});
  const std::vector<int32_t> order = Shuffled(grouped, 10);
  const std::vector<int32_t> first4(order.begin(), order.begin() + 4);
  EXPECT_EQ(Booster::PickContextRows(two_classes, binary, 1), first4);
  EXPECT_EQ(Booster::PickContextRows(grouped, LabelsOnly(binary.labels, {0, 5, 10}), 1), first4);
  EXPECT_EQ(Booster::PickContextRows(regression, binary, 1), first4);
  // All rows when row_context_size exceeds N; one row without a shuffle.
  Config big = MakeConfig({{"objective", "regression"}, {"row_context_size", "100"}});
  // With 100 asked of 10 rows, every row is returned in shuffle order; a single row is returned as
  // is.
  EXPECT_EQ(Booster::PickContextRows(big, binary, 1), Shuffled(big, 10));
  EXPECT_EQ(Booster::PickContextRows(big, LabelsOnly({3.0f}), 1), (std::vector<int32_t>{0}));
}

}  // namespace
}  // namespace orvane::booster_test
