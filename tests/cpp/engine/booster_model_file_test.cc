// Saving and loading through the booster: what a load replaces and what it
// keeps, and the check of loaded settings before the next training.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "booster_fixture.h"
#include "orvane/core/errors.h"

namespace orvane::booster_test {
namespace {

std::string TempPath(const char* name) { return testing::TempDir() + name; }

// Saving and loading write INFO lines; keep them out of the test output.
template <typename Fn>
void Quietly(Fn&& fn) {
  testing::internal::CaptureStderr();
  try {
    fn();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  testing::internal::GetCapturedStderr();
}

TEST(BoosterModelFileTest, LoadInstallsTheFileAndKeepsTheBoosterState) {
  const Table table(200, 4, "binary");
  const Config cfg = MakeConfig({{"objective", "binary"}, {"num_iterations", "3"}, {"tier", "1"},
                                 {"num_tokens", "2"}, {"token_num_leaves", "4"}, {"gate_num_leaves", "4"}});
  auto train = Build(table, cfg);
  auto trained = MakeBooster(cfg, train);
  TrainQuietly(*trained);
  const std::string path = TempPath("booster_model_file_test.bin");
  Quietly([&] { trained->SaveModel(path); });

  // Another booster with other settings and a best iteration of its own.
  const Config other_cfg = MakeConfig({{"objective", "l2"}, {"num_iterations", "2"}, {"tier", "0"}});
  auto other = MakeBooster(other_cfg, train);
  TrainQuietly(*other);
  const int32_t best_before = other->BestIteration();
  (void)other->Predict(table.x.data(), table.num_rows, table.num_features);  // builds a cache
  Quietly([&] { other->LoadModel(path); });

  EXPECT_EQ(other->config.objective, "binary");
  EXPECT_EQ(other->config.tier, 1);
  EXPECT_EQ(other->BestIteration(), best_before);
  EXPECT_EQ(other->predict_cache, nullptr);
  ASSERT_EQ(other->model.blocks.size(), 3u);
  EXPECT_EQ(other->Predict(table.x.data(), table.num_rows, table.num_features),
            trained->Predict(table.x.data(), table.num_rows, table.num_features));

  // A failed load changes nothing.
  EXPECT_THROW(other->LoadModel(TempPath("absent.bin")), IOError);
  EXPECT_EQ(other->model.blocks.size(), 3u);
  EXPECT_EQ(other->config.objective, "binary");
  std::remove(path.c_str());
}

TEST(BoosterModelFileTest, LoadedSettingsAreCheckedBeforeTheNextTraining) {
  const Table table(100, 3, "regression");
  const Config cfg = MakeConfig({{"objective", "l2"}, {"num_iterations", "2"}, {"tier", "0"}});
  auto train = Build(table, cfg);
  auto source = MakeBooster(cfg, train);
  // A file whose settings would break the block limits (the header is not
  // validated when read).
  source->model.config = cfg;
  source->model.config.num_tokens = 100;
  const std::string path = TempPath("booster_settings_test.bin");
  Quietly([&] { source->SaveModel(path); });
  auto booster = MakeBooster(cfg, train);
  Quietly([&] { booster->LoadModel(path); });
  EXPECT_EQ(booster->config.num_tokens, 100);
  try {
    TrainQuietly(*booster);
    FAIL() << "expected ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "num_tokens must be in [1, 16]");
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace orvane::booster_test
