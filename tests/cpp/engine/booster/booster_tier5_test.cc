// The booster's tier-5 side: the hand-over between the engine and block
// models, and the prediction calls a tier-5 model refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/booster/booster_fixture.h"
#include "model_io/icl_fixtures.h"
#include "orvane/core/errors.h"
#include "orvane/model_io/serializer.h"

namespace orvane::booster_test {
namespace {

using test_models::MakeIclSaved;
using Params = std::map<std::string, std::string>;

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

// A small network that trains in milliseconds.
Params Tier5Params(const std::string& objective = "binary") {
  return {{"objective", objective}, {"tier", "5"},          {"icl_d_model", "8"},      {"icl_row_dim", "8"},
          {"icl_heads", "2"},       {"icl_grid_layers", "1"}, {"icl_icl_layers", "1"}, {"icl_cls_queries", "1"},
          {"icl_ffn_mult", "1"},    {"context_size", "16"},  {"icl_epochs", "2"},       {"seed", "3"}};
}

TEST(BoosterTier5Test, TrainingReplacesTheModelByTheEnginesState) {
  const Table table(60, 3, "binary");
  const Config cfg = MakeConfig(Tier5Params());
  const auto train = Build(table, cfg);
  auto booster = MakeBooster(cfg, train);
  booster->AddValidData(BuildLike(*train, Table(20, 3, "binary", 5)));
  TrainQuietly(*booster);
  const icl::IclEngine* first = booster->icl_engine.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->valid, booster->valid_data.get());
  const Model& m = booster->model;
  EXPECT_EQ(m.icl_saved, first->saved);
  EXPECT_EQ(m.num_outputs, 1);
  EXPECT_TRUE(m.blocks.empty());
  EXPECT_TRUE(m.init_score.empty());
  EXPECT_EQ(m.config.tier, 5);
  EXPECT_EQ(m.config.icl_d_model, 8);
  EXPECT_EQ(m.bin_mappers.size(), 3u);
  EXPECT_EQ(booster->best_iteration, first->best_epoch);
  EXPECT_EQ(booster->predict_cache, nullptr);
  const std::vector<double> scores = booster->Predict(table.x.data(), 60, 3);
  EXPECT_EQ(scores.size(), 60u);
  // A second training replaces the engine, and the model holds its state only.
  const std::shared_ptr<IclSaved> former = m.icl_saved;
  booster->config.seed = 4;
  TrainQuietly(*booster);
  EXPECT_NE(booster->model.icl_saved, former);
  EXPECT_EQ(booster->model.icl_saved, booster->icl_engine->saved);
  EXPECT_EQ(former.use_count(), 1);
}

// The file with its header text replaced (checksum recomputed).
std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& file, const std::string& header) {
  size_t pos = 8;
  Serializer::ReadStr(file.data(), pos, file.size() - 4);
  std::vector<uint8_t> out(file.begin(), file.begin() + 8);
  Serializer::WriteStr(out, header);
  out.insert(out.end(), file.begin() + static_cast<long>(pos), file.end() - 4);
  const uint32_t crc = Serializer::CRC32(out.data(), out.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return out;
}

// The model reader ties a tier-5 network to the header's objective and
// num_class and refuses non-finite values: every kind of network training
// writes must still load, save to the same bytes (TrainQuietly checks it) and
// predict the same bits in a booster that loads it. Two kinds that training
// now refuses (a binary objective with three classes, an unknown objective
// name: without a validation set the library once trained them) were written
// by earlier versions: their files, the same networks under those headers,
// still load and predict the same bits.
TEST(BoosterTier5Test, EveryKindOfTrainedNetworkLoadsBack) {
  struct Case {
    const char* what;
    Params extra;
    const char* kind;
    bool with_valid;
    const char* earlier_header;  // the header an earlier version wrote for this network, or null
  };
  const Case cases[] = {
      {"binary, validated", {{"early_stopping_rounds", "1"}}, "binary", true,
       "{\"objective\":\"my_loss\",\"num_class\":1,\"tier\":5}"},
      {"multiclass", {{"objective", "multiclass"}, {"num_class", "3"}}, "multiclass", true,
       "{\"objective\":\"binary\",\"num_class\":3,\"tier\":5}"},
      {"multiclass alone", {{"objective", "multiclass"}, {"num_class", "3"}}, "multiclass", false, nullptr},
      {"l2 with three classes", {{"objective", "l2"}, {"num_class", "3"}}, "regression", true, nullptr},
      {"huber", {{"objective", "huber"}}, "regression", false, nullptr},
  };
  const std::string path = testing::TempDir() + "booster_tier5_kinds_" + std::to_string(::getpid()) + ".bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Params params = Tier5Params();
    for (const auto& [key, value] : c.extra) params[key] = value;
    const Config cfg = MakeConfig(params);
    const Table table(60, 3, c.kind);
    const auto train = Build(table, cfg);
    auto booster = MakeBooster(cfg, train);
    if (c.with_valid) booster->AddValidData(BuildLike(*train, Table(20, 3, c.kind, 5)));
    TrainQuietly(*booster);
    Quietly([&] { booster->SaveModel(path); });
    auto other = MakeBooster(MakeConfig({{"objective", "binary"}}), train);
    Quietly([&] { other->LoadModel(path); });
    EXPECT_EQ(other->model.num_outputs, booster->model.num_outputs);
    const std::vector<double> expected = booster->Predict(table.x.data(), 60, 3);
    EXPECT_TRUE(SameBits(other->Predict(table.x.data(), 60, 3), expected));
    if (c.earlier_header == nullptr) continue;
    const std::vector<uint8_t> earlier = WithHeader(Serializer::SaveToBytes(booster->model), c.earlier_header);
    auto old_file = MakeBooster(MakeConfig({{"objective", "binary"}}), train);
    old_file->model = Serializer::LoadFromBytes(earlier.data(), earlier.size());
    old_file->config = old_file->model.config;
    old_file->icl_engine = std::make_unique<icl::IclEngine>(old_file->model.icl_saved);
    EXPECT_EQ(Serializer::SaveToBytes(old_file->model), earlier);
    EXPECT_TRUE(SameBits(old_file->Predict(table.x.data(), 60, 3), expected));
  }
  std::remove(path.c_str());
}

// The validation set is checked before the engine is made: another feature
// count would be read outside the view, other binners would skew it, and an
// empty set would give NaN metrics.
TEST(BoosterTier5Test, RefusalsBeforeTheEngineChangeNothing) {
  const Config cfg = MakeConfig(Tier5Params());
  struct Case {
    const char* what;
    int rows;
    std::function<std::shared_ptr<Dataset>(const Dataset&)> valid;
    std::string message;
  };
  const Case cases[] = {
      {"seven rows", 7, nullptr, "tier=5 requires at least 8 training rows"},
      {"another feature count", 40, [&](const Dataset&) { return Build(Table(10, 4, "binary"), cfg); },
       "validation set has 4 features, the training set 3"},
      {"other binners", 40, [&](const Dataset&) { return Build(Table(10, 3, "binary", 9), cfg); },
       "validation set is binned differently from the training set: build it with build_like"},
      {"no rows", 40, [](const Dataset& train) { return BuildLike(train, Table(0, 3, "binary")); },
       "validation set has no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Table table(c.rows, 3, "binary");
    const auto train = Build(table, cfg);
    auto booster = MakeBooster(cfg, train);
    if (c.valid) booster->AddValidData(c.valid(*train));
    try {
      TrainQuietly(*booster);
      FAIL() << "trained";
    } catch (const DataError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(booster->icl_engine, nullptr);
    EXPECT_EQ(booster->model.icl_saved, nullptr);
  }
}

// A failure inside the engine's training leaves the new, untrained engine and
// the former model: prediction fails, a save writes the former model.
TEST(BoosterTier5Test, AFailedTrainingKeepsTheFormerModel) {
  Params params = Tier5Params();
  params["tier"] = "1";
  params["num_tokens"] = "2";
  params["num_iterations"] = "2";
  const Table table(60, 3, "binary");
  const Config cfg = MakeConfig(params);
  const auto train = Build(table, cfg);
  auto booster = MakeBooster(cfg, train);
  TrainQuietly(*booster);
  const std::vector<uint8_t> before = Serializer::SaveToBytes(booster->model);
  booster->config.tier = 5;
  booster->config.objective = "no_such_objective";
  booster->AddValidData(BuildLike(*train, table));
  EXPECT_THROW(TrainQuietly(*booster), ConfigError);
  ASSERT_NE(booster->icl_engine, nullptr);
  EXPECT_EQ(booster->icl_engine->saved, nullptr);
  EXPECT_EQ(booster->model.blocks.size(), 2u);
  try {
    booster->Predict(table.x.data(), 5, 3);
    FAIL() << "an untrained engine predicted";
  } catch (const TrainError& e) {
    EXPECT_STREQ(e.what(), "tier=5: model not trained/loaded");
  }
  EXPECT_EQ(Serializer::SaveToBytes(booster->model), before);
}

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

// Finite weights can still overflow in the network's single precision (keys
// and queries near the float limit make the attention scores infinite and
// the softmax NaN). Such a file loads, as its values are finite, but its
// scores and neighbour weights are refused, never returned.
TEST(BoosterTier5Test, ScoresAndWeightsThatOverflowAreRefused) {
  HoldingTier5 h;
  Model file;
  file.icl_saved = test_models::MakeOverflowingIclSaved();
  file.num_outputs = 1;
  const std::vector<uint8_t> bytes = Serializer::SaveToBytes(file);
  Model loaded = Serializer::LoadFromBytes(bytes.data(), bytes.size());
  h.booster->model = std::move(loaded);
  h.booster->icl_engine = std::make_unique<icl::IclEngine>(h.booster->model.icl_saved);
  std::vector<int32_t> idx(8);
  std::vector<float> w(8);
  const auto message = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const TrainError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message([&] { h.booster->Predict(h.table.x.data(), 4, 3); }),
            "Predict: the model gives a non-finite score for row 0 (its stored values overflow in evaluation)");
  EXPECT_EQ(message([&] { h.booster->PredictNeighbors(h.table.x.data(), 4, 3, 2, idx.data(), w.data()); }),
            "PredictNeighbors: the model gives a non-finite weight for row 0 (its stored values overflow in "
            "evaluation)");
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
