// The booster's tier-5 side: the hand-over between the engine and block
// models, and the prediction calls a tier-5 model refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/booster_fixture.h"
#include "model_io/icl_fixtures.h"
#include "orvane/core/errors.h"

namespace orvane::booster_test {
namespace {

using test_models::MakeIclSaved;

// A tier-2 booster that holds a tier-5 model, as one has after training or
// loading one and then being given block settings from C++.
struct HoldingTier5 {
  HoldingTier5() : table(150, 3, "binary") {
    cfg = MakeConfig({{"objective", "binary"}, {"tier", "2"}, {"num_tokens", "2"}, {"num_iterations", "3"}});
    train = Build(table, cfg);
    booster = MakeBooster(cfg, train);
    saved = MakeIclSaved();
    booster->model.icl_saved = saved;
    booster->icl_engine = std::make_unique<icl::IclEngine>(saved);
  }
  Table table;
  Config cfg;
  std::shared_ptr<Dataset> train;
  std::unique_ptr<Booster> booster;
  std::shared_ptr<IclSaved> saved;
};

TEST(BoosterTier5Test, ABlockEnsembleDropsTheEngineAndTheSavedState) {
  HoldingTier5 h;
  TrainQuietly(*h.booster);
  EXPECT_EQ(h.booster->icl_engine, nullptr);
  EXPECT_EQ(h.booster->model.icl_saved, nullptr);
  EXPECT_EQ(h.booster->model.blocks.size(), 3u);
  EXPECT_EQ(h.saved.use_count(), 1);  // nothing in the booster holds it any more
  // Prediction evaluates the new blocks.
  EXPECT_TRUE(SameBits(h.booster->Predict(h.table.x.data(), 20, 3), ReferencePredict(*h.booster, h.table.x, 20)));
}

// Loading a tier-5 file builds an engine around its state: the settings
// become the file's, prediction goes to the engine, the best iteration stays.
// A block file loaded afterwards removes the engine; a failed load changes
// nothing.
TEST(BoosterTier5Test, LoadingHandsTheSavedStateToANewEngine) {
  HoldingTier5 h;
  const std::string path = testing::TempDir() + "booster_tier5_" + std::to_string(::getpid()) + ".bin";
  h.booster->model.bin_mappers = h.train->GetBinMappers();
  h.booster->model.num_outputs = 1;
  Quietly([&] { h.booster->SaveModel(path); });
  const std::vector<double> expect = h.booster->Predict(h.table.x.data(), 30, 3);

  auto other = MakeBooster(h.cfg, h.train);
  other->best_iteration = 7;
  Quietly([&] { other->LoadModel(path); });
  ASSERT_NE(other->icl_engine, nullptr);
  EXPECT_EQ(other->icl_engine->saved, other->model.icl_saved);
  EXPECT_EQ(other->config.tier, 5);
  EXPECT_EQ(other->config.objective, "binary");
  EXPECT_EQ(other->BestIteration(), 7);
  EXPECT_TRUE(SameBits(other->Predict(h.table.x.data(), 30, 3), expect));
  std::vector<float> contrib;
  EXPECT_THROW(other->PredictContrib(h.table.x.data(), 30, 3, &contrib), ConfigError);

  EXPECT_THROW(Quietly([&] { other->LoadModel(path + ".absent"); }), IOError);
  EXPECT_NE(other->icl_engine, nullptr);
  EXPECT_TRUE(SameBits(other->Predict(h.table.x.data(), 30, 3), expect));

  auto blocks = MakeBooster(h.cfg, h.train);
  TrainQuietly(*blocks);
  Quietly([&] { blocks->SaveModel(path); });
  Quietly([&] { other->LoadModel(path); });
  EXPECT_EQ(other->icl_engine, nullptr);
  EXPECT_EQ(other->model.icl_saved, nullptr);
  EXPECT_TRUE(SameBits(other->Predict(h.table.x.data(), 30, 3), blocks->Predict(h.table.x.data(), 30, 3)));
  std::remove(path.c_str());
}

TEST(BoosterTier5Test, ContributionsAreRefusedForATier5Model) {
  HoldingTier5 h;
  std::vector<float> contrib;
  for (int32_t features : {3, 7}) {
    try {
      h.booster->PredictContrib(h.table.x.data(), 4, features, &contrib);
      FAIL() << "contributions of a tier-5 model";
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(),
                   "predict_contrib is not supported for tier=5; use PredictNeighbors (context_neighbors) instead");
    }
  }
}

// The engine decides the feature count, not the booster's binners; binners
// that cover fewer features than the network reads (a file without its
// binner section, loaded next to a smaller training set) are refused.
TEST(BoosterTier5Test, RowsGoToTheEngineWithTheBinnersInUse) {
  HoldingTier5 h;  // a 3-feature training set
  auto wide = MakeIclSaved({5, 1, false, 6, 3});
  h.booster->model.icl_saved = wide;
  h.booster->icl_engine = std::make_unique<icl::IclEngine>(wide);
  const std::vector<float> rows(5 * 4, 0.5f);
  std::vector<int32_t> idx(8);
  std::vector<float> w(8);
  try {
    h.booster->Predict(rows.data(), 4, 5);
    FAIL() << "read past the binners";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Predict: the model reads 5 features but the binners in use cover only 3");
  }
  try {
    h.booster->PredictNeighbors(rows.data(), 4, 5, 2, idx.data(), w.data());
    FAIL() << "read past the binners";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "PredictNeighbors: the model reads 5 features but the binners in use cover only 3");
  }
  try {
    h.booster->Predict(rows.data(), 4, 3);
    FAIL() << "three features for a five-feature network";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Predict: num_features=3 does not match the 5 features the model was trained on");
  }
  // With binners of its own the model predicts what its engine predicts.
  std::vector<BinMapper> binners(5, h.train->GetBinMapper(0));
  h.booster->model.bin_mappers = binners;
  const icl::IclEngine alone(wide);
  EXPECT_TRUE(SameBits(h.booster->Predict(rows.data(), 4, 5), alone.Predict(rows.data(), 4, 5, binners)));
  h.booster->PredictNeighbors(rows.data(), 4, 5, 2, idx.data(), w.data());
  std::vector<int32_t> idx2(8);
  std::vector<float> w2(8);
  alone.PredictNeighbors(rows.data(), 4, 5, binners, 2, idx2.data(), w2.data());
  EXPECT_EQ(idx, idx2);
  EXPECT_EQ(w, w2);
}

TEST(BoosterTier5Test, NeighboursNeedATier5Model) {
  HoldingTier5 h;
  h.booster->icl_engine.reset();
  std::vector<int32_t> idx(4);
  std::vector<float> w(4);
  EXPECT_THROW(h.booster->PredictNeighbors(h.table.x.data(), 2, 3, 2, idx.data(), w.data()), ConfigError);
}

}  // namespace
}  // namespace orvane::booster_test
