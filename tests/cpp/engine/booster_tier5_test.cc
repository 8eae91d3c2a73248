// The booster's tier-5 side: the hand-over between the engine and block
// models, and the prediction calls a tier-5 model refuses.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::booster_test
