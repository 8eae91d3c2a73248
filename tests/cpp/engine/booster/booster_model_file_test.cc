// Saving and loading through the booster: what a load replaces and what it
// keeps, and the files a load refuses without changing the booster.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "booster_fixture.h"
#include "model_io/model_fixtures.h"
#include "orvane/core/errors.h"

namespace orvane::booster_test {
namespace {

std::string TempPath(const char* name) { return testing::TempDir() + name; }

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

// A file from elsewhere is checked in full before the booster changes: every
// header setting as a booster checks it and agreeing with the body, the
// output and init-score counts, every stored value finite, nothing after the
// last section. Each case is refused with its message and the booster keeps
// its model, settings and predictions.
class LoadRefusalTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Tier 3 without warm-up, so that the blocks hold self-attention arrays
    // and a cross-sample blend; three classes, so three init scores.
    trained_ = new Trained({{"objective", "multiclass"}, {"num_class", "3"}, {"num_iterations", "3"}, {"tier", "3"},
                            {"num_tokens", "3"}, {"token_num_leaves", "4"}, {"gate_num_leaves", "4"},
                            {"attn_warmup", "0"}, {"row_context_size", "16"}},
                           "multiclass", 200, 4);
  }
  static void TearDownTestSuite() {
    delete trained_;
    trained_ = nullptr;
  }

  // What a failed load must leave as it was.
  struct State {
    std::vector<double> scores;
    std::string objective;
    double learning_rate;
    int32_t tier;
    size_t blocks;
  };
  State StateOf(const Booster& b) const {
    const Table& t = trained_->table;
    return {b.Predict(t.x.data(), t.num_rows, t.num_features), b.config.objective, b.config.learning_rate,
            b.config.tier, b.model.blocks.size()};
  }

  // The IOError message of loading `file` into a second booster, "" when it loads.
  std::string LoadError(const std::vector<uint8_t>& file) {
    const std::string path = testing::TempDir() + "load_refusal_" + std::to_string(::getpid()) + ".bin";
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(file.data(), 1, file.size(), f);
      std::fclose(f);
    }
    static std::unique_ptr<Booster> other;
    if (other == nullptr) {
      other = MakeBooster(MakeConfig({{"objective", "l2"}, {"tier", "1"}, {"num_iterations", "2"}}),
                          trained_->train);
      TrainQuietly(*other);
    }
    const State before = StateOf(*other);
    std::string error;
    testing::internal::CaptureStderr();
    try {
      other->LoadModel(path);
    } catch (const IOError& e) {
      error = e.what();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
    if (error.empty()) {
      // The booster now holds the loaded model (one that may not even predict):
      // the next case starts again from a booster of its own.
      other.reset();
      return "";
    }
    EXPECT_EQ(log, "");  // no "loaded" line
    const State after = StateOf(*other);
    EXPECT_TRUE(SameBits(after.scores, before.scores));
    EXPECT_EQ(after.objective, before.objective);
    EXPECT_EQ(after.learning_rate, before.learning_rate);
    EXPECT_EQ(after.tier, before.tier);
    EXPECT_EQ(after.blocks, before.blocks);
    return error;
  }

  static Model Copy() {
    const std::vector<uint8_t> bytes = Serializer::SaveToBytes(trained_->booster->model);
    return Serializer::LoadFromBytes(bytes.data(), bytes.size());
  }

  static Trained* trained_;
};

Trained* LoadRefusalTest::trained_ = nullptr;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// The header with one value replaced, or the key removed when value is null.
std::string EditHeader(const std::string& header, const std::string& key, const char* value) {
  const std::string pattern = "\"" + key + "\":";
  const size_t at = header.find(pattern);
  const size_t begin = at + pattern.size();
  const size_t end = header.find_first_of(",}", begin);
  if (value != nullptr) return header.substr(0, begin) + value + header.substr(end);
  const size_t from = header[at - 1] == ',' ? at - 1 : at;
  const size_t to = header[at - 1] == ',' ? end : end + 1;
  return header.substr(0, from) + header.substr(to);
}

TEST_F(LoadRefusalTest, HeaderEditsAreRefusedWithTheirMessage) {
  const std::vector<uint8_t> file = Serializer::SaveToBytes(trained_->booster->model);
  ASSERT_EQ(LoadError(file), "");
  size_t pos = 8;
  const std::string header = Serializer::ReadStr(file.data(), pos, file.size());
  ASSERT_EQ(header,
            "{\"objective\":\"multiclass\",\"num_class\":3,\"tier\":3,\"num_tokens\":3,\"num_heads\":2,\"d_attn\":4,"
            "\"attention_mode\":\"qk_leaf\",\"eta_attn\":0.5,\"learning_rate\":0.05}");
  const std::string m = "Invalid model file: header ";
  const struct {
    const char* key;
    const char* value;  // null: the key removed
    std::string message;
  } cases[] = {
      {"learning_rate", "nan", m + "learning_rate=nan (learning_rate must be in (0, 1])"},
      {"learning_rate", "inf", m + "learning_rate=inf (learning_rate must be in (0, 1])"},
      {"learning_rate", "1e308", m + "learning_rate=1e+308 (learning_rate must be in (0, 1])"},
      {"learning_rate", "0", m + "learning_rate=0 (learning_rate must be in (0, 1])"},
      {"learning_rate", "-1", m + "learning_rate=-1 (learning_rate must be in (0, 1])"},
      {"learning_rate", "2", m + "learning_rate=2 (learning_rate must be in (0, 1])"},
      {"learning_rate", nullptr, m + "has no \"learning_rate\""},
      {"learning_rate", "", m + "learning_rate=\"\" is not a number"},
      {"learning_rate", "x", m + "learning_rate=\"x\" is not a number"},
      {"learning_rate", "1e999", m + "learning_rate=\"1e999\" is out of range"},
      {"eta_attn", "nan", m + "eta_attn=nan (eta_attn must be in [0, 1])"},
      {"eta_attn", "1.5", m + "eta_attn=1.5 (eta_attn must be in [0, 1])"},
      {"num_class", "0", m + "num_class=0 (num_class must be >= 1)"},
      {"num_class", "-1", m + "num_class=-1 (num_class must be >= 1)"},
      {"num_class", "abc", m + "num_class=\"abc\" is not a number"},
      {"num_class", "4", "Invalid model file: num_outputs=3 but the header's objective and num_class give 4"},
      {"tier", "99", m + "tier=99 (tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL))"},
      {"tier", "5", m + "tier=5 in a block-model file (tier-5 models are version 4)"},
      {"tier", "99999999999", m + "tier=\"99999999999\" is out of range"},
      {"tier", "2", "Invalid model file: block 0 tier=3 differs from the header's 2"},
      {"num_tokens", "0", m + "num_tokens=0 (num_tokens must be in [1, 16])"},
      {"num_tokens", "17", m + "num_tokens=17 (num_tokens must be in [1, 16])"},
      {"num_tokens", "4", "Invalid model file: block 0 num_tokens=3 differs from the header's 4"},
      {"num_heads", "0", m + "num_heads=0 (num_heads must be in [1, 4])"},
      {"num_heads", "5", m + "num_heads=5 (num_heads must be in [1, 4])"},
      {"num_heads", "1", "Invalid model file: block 0 num_heads=2 differs from the header's 1"},
      {"d_attn", "0", m + "d_attn=0 (d_attn must be in [1, 8])"},
      {"d_attn", "9", m + "d_attn=9 (d_attn must be in [1, 8])"},
      {"d_attn", "2", "Invalid model file: block 0 d_attn=4 differs from the header's 2"},
      {"attention_mode", "\"qk\"", m + "attention_mode=\"qk\" (attention_mode must be 'qk_leaf' or 'score_tree')"},
      {"attention_mode", "\"score_tree\"",
       "Invalid model file: block 0 attention_mode=\"qk_leaf\" differs from the header's \"score_tree\""},
      {"objective", "\"xyz\"", m + "objective=\"xyz\" names no objective"},
      {"objective", "\"rank\"",
       m + "objective=\"rank\" (tier=3 (cross-sample) does not support lambdarank: row attention would attend "
           "across documents, violating the candidate-set leak invariant I5)"},
      {"objective", "\"binary\"",
       m + "num_class=3 gives 3 score columns per row, but objective 'binary' has 1 output per row (num_class "
           "above 1 needs objective multiclass)"},
      {"objective", "\"\"", "Invalid model file: blocks without an objective in the header"},
      {"objective", nullptr, m + "has no \"objective\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value != nullptr ? c.value : "(removed)"));
    EXPECT_EQ(LoadError(test_models::WithHeader(file, EditHeader(header, c.key, c.value))), c.message);
  }
  // Spellings of valid values still load: the header's numbers keep the
  // lenient reading (blanks before, text after), and "softmax" names the
  // multiclass objective.
  EXPECT_EQ(LoadError(test_models::WithHeader(file, EditHeader(header, "learning_rate", " 0.05"))), "");
  EXPECT_EQ(LoadError(test_models::WithHeader(file, EditHeader(header, "objective", "\"softmax\""))), "");
}

TEST_F(LoadRefusalTest, NonFiniteValuesAreRefused) {
  const struct {
    const char* name;
    std::function<void(Model&)> edit;
    const char* message;
  } cases[] = {
      {"init score", [](Model& m) { m.init_score[1] = std::nan(""); }, "init_score[1] is not finite (nan)"},
      {"init score inf", [](Model& m) { m.init_score[0] = -HUGE_VAL; }, "init_score[0] is not finite (-inf)"},
      {"leaf value", [](Model& m) { m.blocks[2].leaf_values[5] = kNaNf; },
       "block 2 leaf_values[5] is not finite (nan)"},
      {"query", [](Model& m) { m.blocks[0].queries[0] = kInff; }, "block 0 queries[0] is not finite (inf)"},
      {"key", [](Model& m) { m.blocks[1].keys.back() = -kInff; }, "is not finite (-inf)"},
      {"readout bias", [](Model& m) { m.blocks[0].readout_bias[1] = kNaNf; },
       "block 0 readout_bias[1] is not finite (nan)"},
      {"sa query", [](Model& m) { m.blocks[0].sa_queries[3] = kNaNf; }, "block 0 sa_queries[3] is not finite (nan)"},
      {"sa key", [](Model& m) { m.blocks[0].sa_keys[0] = kInff; }, "block 0 sa_keys[0] is not finite (inf)"},
      {"pair bias", [](Model& m) { m.blocks[1].pair_bias[4] = kNaNf; }, "block 1 pair_bias[4] is not finite (nan)"},
      {"head weight", [](Model& m) { m.blocks[0].head_weights[1] = kInff; },
       "block 0 head_weights[1] is not finite (inf)"},
      {"sa head weight", [](Model& m) { m.blocks[2].sa_head_weights[0] = kNaNf; },
       "block 2 sa_head_weights[0] is not finite (nan)"},
      {"cross mix", [](Model& m) { m.blocks[1].cross_mix = kNaNf; }, "block 1 cross_mix is not finite (nan)"},
      {"row tau", [](Model& m) { m.blocks[1].row_tau = 0.0f; }, "block 1 row_tau=0 (must be above 0)"},
      {"row tau nan", [](Model& m) { m.blocks[0].row_tau = kNaNf; }, "block 0 row_tau=nan (must be above 0)"},
  };
  Model probe = Copy();
  ASSERT_FALSE(probe.blocks[0].sa_queries.empty());
  ASSERT_FALSE(probe.blocks[1].pair_bias.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model = Copy();
    c.edit(model);
    const std::string error = LoadError(Serializer::SaveToBytes(model));
    EXPECT_EQ(error.rfind("Invalid model file: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // A flat tier-3 kernel (+inf temperature) is what training writes for a
  // temperature beyond float's range; it loads.
  Model flat = Copy();
  flat.blocks[0].row_tau = kInff;
  EXPECT_EQ(LoadError(Serializer::SaveToBytes(flat)), "");
}

// Finite values can still overflow evaluation's single precision (a query
// and a key near the float limit): such a model loads, and prediction
// refuses it rather than return NaN.
TEST_F(LoadRefusalTest, ValuesThatOverflowInEvaluationAreRefusedByPrediction) {
  Model model = Copy();
  for (float& k : model.blocks[1].keys) k = 3e38f;
  for (float& q : model.blocks[1].queries) q = 3e38f;
  const std::vector<uint8_t> bytes = Serializer::SaveToBytes(model);
  ASSERT_EQ(LoadError(bytes), "");
  auto booster = MakeBooster(trained_->cfg, trained_->train);
  booster->model = Serializer::LoadFromBytes(bytes.data(), bytes.size());
  booster->config = booster->model.config;
  const Table& t = trained_->table;
  try {
    booster->Predict(t.x.data(), t.num_rows, t.num_features);
    FAIL() << "no TrainError";
  } catch (const TrainError& e) {
    EXPECT_STREQ(e.what(), "Predict: the model gives a non-finite score for row 0 (its stored values overflow in "
                           "evaluation)");
  }
  std::vector<float> contrib;
  EXPECT_THROW(booster->PredictContrib(t.x.data(), t.num_rows, t.num_features, &contrib), TrainError);
}

TEST_F(LoadRefusalTest, CountsAndTrailingBytesAreRefused) {
  const std::vector<uint8_t> file = Serializer::SaveToBytes(trained_->booster->model);
  // 50,000,000 outputs and no blocks: prediction would size rows x K scores.
  Model huge;
  huge.config = trained_->booster->model.config;
  huge.num_outputs = 50000000;
  const std::vector<uint8_t> huge_file = Serializer::SaveToBytes(huge);
  EXPECT_LT(huge_file.size(), 200u);
  EXPECT_EQ(LoadError(huge_file),
            "Invalid model file: num_outputs=50000000 but the header's objective and num_class give 3");
  huge.config.num_class = 50000000;
  EXPECT_EQ(LoadError(Serializer::SaveToBytes(huge)), "Invalid model file: 0 init scores for 50000000 outputs");

  Model fewer = Copy();
  fewer.init_score.pop_back();
  EXPECT_EQ(LoadError(Serializer::SaveToBytes(fewer)), "Invalid model file: 2 init scores for 3 outputs");

  // A header one byte too long takes the body's first byte, which shifts the
  // body by one: K becomes 3 << 24.
  std::vector<uint8_t> shifted = file;
  ++shifted[8];
  test_models::FixCrc(shifted);
  EXPECT_EQ(LoadError(shifted).rfind("Invalid model file: ", 0), 0u) << LoadError(shifted);

  for (const std::vector<uint8_t>& tail : {std::vector<uint8_t>{0}, std::vector<uint8_t>{0x42, 0, 0, 0}}) {
    std::vector<uint8_t> longer(file.begin(), file.end() - 4);
    longer.insert(longer.end(), tail.begin(), tail.end());
    longer.insert(longer.end(), 4, 0);
    test_models::FixCrc(longer);
    EXPECT_EQ(LoadError(longer), "Invalid model file: " + std::to_string(tail.size()) + " bytes after the last section");
  }
}

// The untrained booster's model (no objective, no init scores, no blocks)
// saves and loads like any other: nothing the library writes is refused.
TEST_F(LoadRefusalTest, EveryKindOfSavedModelLoads) {
  auto untrained = MakeBooster(trained_->cfg, trained_->train);
  const std::vector<uint8_t> bytes = Serializer::SaveToBytes(untrained->model);
  EXPECT_EQ(LoadError(bytes), "");
  const Model back = Serializer::LoadFromBytes(bytes.data(), bytes.size());
  EXPECT_EQ(Serializer::SaveToBytes(back), bytes);
  // A learning rate below the normal range is written by %g as 1e-310, which
  // reads back as the same tiny positive number.
  Model tiny = Copy();
  tiny.config.learning_rate = 1e-310;
  const std::vector<uint8_t> tiny_bytes = Serializer::SaveToBytes(tiny);
  EXPECT_EQ(LoadError(tiny_bytes), "");
  EXPECT_GT(Serializer::LoadFromBytes(tiny_bytes.data(), tiny_bytes.size()).config.learning_rate, 0.0);
}

}  // namespace
}  // namespace orvane::booster_test
