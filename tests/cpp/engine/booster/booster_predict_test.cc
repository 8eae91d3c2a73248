// Prediction: the batched path against the plain row-by-row one (same bits),
// contributions, agreement with the scores of training and validation, the
// error messages, and the checks that keep bad models from being read.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/booster/booster_fixture.h"
#include "orvane/core/errors.h"

namespace orvane::booster_test {
namespace {

using Params = std::map<std::string, std::string>;

// 300 rows: two full batches and a partial one; every 7th value missing.
std::vector<float> PredictRows(const Table& t) {
  // Only the feature values of this separate 300-row table are returned, so its own labels never
  // matter; its column count follows the trained table so that the num_features passed to Predict
  // below still matches.
  Table rows(300, t.num_features, "regression", 77);
  // The step of 7 runs over the flat row-major buffer, not down one column. With 6 features each
  // NaN therefore lands one column later than the previous one, and every feature gets missing
  // values.
  for (size_t i = 0; i < rows.x.size(); i += 7) rows.x[i] = std::nanf("");
  return rows.x;
}

// For each case a model is trained, its sa_queries are optionally overwritten, and then Predict,
// PredictContrib and the token weights are checked against ReferencePredict. Scores must match bit
// for bit and weights exactly, so any change in the order of floating-point sums on the batched
// path fails here.
TEST(BoosterPredictTest, BatchedPredictionGivesTheBitsOfThePlainLoop) {
  struct Case {
    const char* name;
    Params params;
    const char* kind;
    // When set, every block's sa_queries are overwritten after training, so prediction runs with
    // query values that training did not produce.
    bool random_self_attn_queries;
  };
  // The multiclass case sets no tier and uses the default tier, whatever that is; the others cover
  // tiers 0 to 3, score_tree attention, a feature_local mask and a single token.
  const std::vector<Case> cases = {
      {"tier 0", {{"objective", "regression"}, {"tier", "0"}}, "regression", false},
      {"tier 1", {{"objective", "binary"}, {"tier", "1"}, {"num_tokens", "3"}}, "binary", false},
      {"tier 1 score_tree", {{"objective", "regression"}, {"tier", "1"}, {"attention_mode", "score_tree"}},
       "regression", false},
      {"tier 2", {{"objective", "regression"}, {"tier", "2"}, {"num_tokens", "4"}}, "regression", false},
      {"tier 2 masked, queries set", {{"objective", "regression"}, {"tier", "2"}, {"num_tokens", "4"},
                                      {"attn_mask", "feature_local"}}, "regression", true},
      {"tier 2 multiclass", {{"objective", "multiclass"}, {"num_class", "3"}, {"num_tokens", "3"}}, "multiclass",
       false},
      {"tier 2 one token", {{"objective", "regression"}, {"tier", "2"}, {"num_tokens", "1"}}, "regression", true},
      {"tier 3", {{"objective", "binary"}, {"tier", "3"}, {"num_tokens", "2"}, {"row_context_size", "40"}}, "binary",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params params = c.params;
    // emplace leaves in place any num_iterations a case already sets; none of the cases sets one.
    params.emplace("num_iterations", "14");  // past the attention warm-up
    // The 6 features here must equal the 6 passed to Predict below, or Predict throws the
    // DataError checked in ErrorMessages.
    Trained t(params, c.kind, 200, 6);
    if (c.random_self_attn_queries) {
      // A fixed seed makes the overwritten queries the same on every run.
      Rng rng(8);
      for (AttentiveBlock& b : t.booster->model.blocks) {
        for (float& q : b.sa_queries) q = static_cast<float>(rng.Uniform() - 0.5);
      }
    }
    const std::vector<float> x = PredictRows(t.table);
    std::vector<float> contrib, expected_contrib;
    // ReferencePredict fills expected_contrib, which the exact comparison on contrib below relies
    // on.
    const std::vector<double> expected = ReferencePredict(*t.booster, x, 300, &expected_contrib);
    EXPECT_TRUE(SameBits(t.booster->Predict(x.data(), 300, 6), expected));
    EXPECT_TRUE(SameBits(t.booster->PredictContrib(x.data(), 300, 6, &contrib), expected));
    EXPECT_EQ(contrib, expected_contrib);
  }
}

// Validation rows must predict within 1e-9 of the valid_scores kept during training. Training rows
// must come within 1e-6 of train_scores, except at tier 3.
TEST(BoosterPredictTest, PredictionFollowsTheScoresOfTrainingAndValidation) {
  // Training keeps its outputs in double where the block stores floats and
  // rounds attention otherwise; validation scoring tabulates self-attention.
  // All agree to rounding.
  for (const char* tier : {"0", "1", "2", "3"}) {
    SCOPED_TRACE(tier);
    // The two tables are built with different arguments, so their rows differ.
    const Table table(200, 5, "binary"), valid(90, 5, "binary", 12);
    const Config cfg = MakeConfig({{"objective", "binary"}, {"tier", tier}, {"num_tokens", "3"},
                                   {"num_iterations", "14"}, {"row_context_size", "30"}});
    const std::shared_ptr<Dataset> train = Build(table, cfg);
    auto b = MakeBooster(cfg, train);
    // The validation set must be attached before training so that valid_scores is kept up to date
    // while the blocks are added.
    b->AddValidData(BuildLike(*train, valid));
    TrainQuietly(*b);
    const std::vector<double> on_valid = b->Predict(valid.x.data(), 90, 5);
    // Binary has one output per row, so element i of both vectors is row i.
    for (size_t i = 0; i < on_valid.size(); ++i) EXPECT_NEAR(on_valid[i], b->valid_scores[i], 1e-9);
    // A training context row is left out of its own mean only in training.
    if (std::string(tier) == "3") continue;
    const std::vector<double> on_train = b->Predict(table.x.data(), 200, 5);
    for (size_t i = 0; i < on_train.size(); ++i) EXPECT_NEAR(on_train[i], b->train_scores[i], 1e-6);
  }
}

// The expected scores are rebuilt block by block, row by row and with no batching. They are
// compared with UpdateValidScores, which starts from the same init_score.
TEST(BoosterPredictTest, BatchedValidationScoringGivesTheBitsOfThePlainLoop) {
  // Validation scoring as written: per row, every tree walked with
  // Tree::FindLeaf and ApplyBlock with the block's full table (self-attention
  // scores included, no shortcut) and its context.
  struct Case {
    const char* name;
    Params params;
    bool random_self_attn_queries;
  };
  const std::vector<Case> cases = {
      {"tier 0", {{"tier", "0"}}, false},
      {"tier 1", {{"tier", "1"}, {"num_tokens", "3"}}, false},
      {"tier 2", {{"tier", "2"}, {"num_tokens", "4"}}, false},
      {"tier 2 queries set", {{"tier", "2"}, {"num_tokens", "4"}}, true},
      {"tier 2 one token", {{"tier", "2"}, {"num_tokens", "1"}}, true},
      {"tier 3", {{"tier", "3"}, {"num_tokens", "2"}, {"row_context_size", "40"}}, false},
      {"tier 3 one token", {{"tier", "3"}, {"num_tokens", "1"}, {"row_context_size", "40"}}, false},
  };
  // The tables are shared by all cases, but each case builds its own datasets and booster, so no
  // state carries from one case to the next.
  const Table table(200, 5, "binary"), valid(300, 5, "binary", 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params params = c.params;
    params.emplace("objective", "binary");
    params.emplace("num_iterations", "14");
    const Config cfg = MakeConfig(params);
    const std::shared_ptr<Dataset> train = Build(table, cfg);
    auto b = MakeBooster(cfg, train);
    const std::shared_ptr<Dataset> vset = BuildLike(*train, valid);
    b->AddValidData(vset);
    TrainQuietly(*b);
    // m is a reference, so it also sees the queries overwritten through b->model below.
    const Model& m = b->model;
    // Any queries are overwritten only after training, so the valid_scores that training left are
    // stale. That is why both vectors restart from init_score below.
    if (c.random_self_attn_queries) {
      Rng rng(8);
      for (AttentiveBlock& block : b->model.blocks) {
        for (float& q : block.sa_queries) q = static_cast<float>(rng.Uniform() - 0.5);
      }
    }
    const int64_t K = m.num_outputs;
    // Each row takes K consecutive slots, so row r's outputs start at r * K; with binary, K is 1.
    std::vector<double> expected(static_cast<size_t>(300 * K));
    for (int64_t r = 0; r < 300; ++r) std::copy(m.init_score.begin(), m.init_score.end(), expected.begin() + r * K);
    // Resetting valid_scores makes UpdateValidScores build the scores up again from init_score,
    // using the current blocks.
    b->valid_scores = expected;
    std::vector<uint8_t> row(5);
    for (const AttentiveBlock& block : m.blocks) {
      // This is the batched path under test; it adds one block to every row of valid_scores.
      b->UpdateValidScores(block);
      Booster::BlockLUT lut;
      Booster::BuildBlockLUT(block, lut, true);
      // The reference runs with self_attn_weights emptied, so any agreement cannot come from
      // sharing that table.
      lut.self_attn_weights.clear();
      Booster::BlockContext ctx;
      b->BuildBlockContext(block, lut, ctx);
      for (int64_t r = 0; r < 300; ++r) {
        // Bins are stored feature by feature, so one row is gathered across the 5 feature arrays
        // before any tree is walked.
        for (int f = 0; f < 5; ++f) row[static_cast<size_t>(f)] = vset->FeatureBins(f)[r];
        // Only the first num_tokens entries are filled and passed on; the array is sized for the
        // largest block.
        int16_t leaves[kMaxBlockTokens];
        for (int t = 0; t < block.num_tokens; ++t) {
          leaves[t] = static_cast<int16_t>(block.token_trees[static_cast<size_t>(t)].FindLeaf(row.data()));
        }
        const auto gate = static_cast<int16_t>(block.gate_tree.FindLeaf(row.data()));
        // The scores for row r start at r * K; nullptr asks for no token weights.
        b->ApplyBlock(block, leaves, gate, &expected[static_cast<size_t>(r * K)], nullptr, &lut, &ctx);
      }
    }
    EXPECT_TRUE(SameBits(b->valid_scores, expected));
  }
}

// Tier 0 gives one weight per row, and that weight is 1 within 1e-6. Passing nullptr for the
// weights leaves the scores unchanged. With four tokens, the weights of each row sum to 1 within
// 1e-5.
TEST(BoosterPredictTest, ContributionsAreTheMeanTokenWeights) {
  Trained t0({{"objective", "regression"}, {"tier", "0"}, {"num_iterations", "5"}}, "regression");
  std::vector<float> contrib;
  const std::vector<double> scores = t0.booster->PredictContrib(t0.table.x.data(), 50, 6, &contrib);
  EXPECT_TRUE(SameBits(scores, t0.booster->Predict(t0.table.x.data(), 50, 6)));
  // 50 entries means one token per row at tier 0.
  ASSERT_EQ(contrib.size(), 50u);
  for (float w : contrib) EXPECT_NEAR(w, 1.0f, 1e-6f);
  EXPECT_TRUE(SameBits(t0.booster->PredictContrib(t0.table.x.data(), 50, 6, nullptr), scores));

  // No tier is given, so the default tier is used.
  Trained t2({{"objective", "regression"}, {"num_tokens", "4"}, {"num_iterations", "14"}}, "regression");
  t2.booster->PredictContrib(t2.table.x.data(), 50, 6, &contrib);
  ASSERT_EQ(contrib.size(), 200u);
  for (int r = 0; r < 50; ++r) {
    double sum = 0.0;
    // Weights are stored row by row: row r's four token weights sit at r * 4 through r * 4 + 3.
    for (int t = 0; t < 4; ++t) sum += contrib[static_cast<size_t>(r * 4 + t)];
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
}

// If a call does not throw, ADD_FAILURE records it and the loop goes on to the next case. An
// exception of any other type escapes the try and fails the whole test.
TEST(BoosterPredictTest, ErrorMessages) {
  Trained t({{"objective", "regression"}, {"num_iterations", "2"}}, "regression", 100, 5);
  const Booster& b = *t.booster;
  std::vector<float> contrib;
  // idx and w hold two entries, matching the 2 passed just before them in the PredictNeighbors
  // call.
  int32_t idx[2];
  float w[2];
  struct Case {
    const char* expected;
    std::function<void()> call;
  };
  const std::vector<Case> data_errors = {
      {"Predict: num_features=4 does not match the 5 features the model was trained on",
       [&] { b.Predict(t.table.x.data(), 3, 4); }},
      {"PredictContrib: num_features=6 does not match the 5 features the model was trained on",
       [&] { b.PredictContrib(t.table.x.data(), 3, 6, &contrib); }},
  };
  for (const Case& c : data_errors) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.expected;
    } catch (const DataError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
  try {
    b.PredictNeighbors(t.table.x.data(), 1, 5, 2, idx, w);
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "PredictNeighbors is only available for tier=5 models");
  }
}

// First, a model with no binners of its own must predict the same bits using the training set's
// binners. Then each altered copy of a tier-1 model must be refused with the DataError text given.
TEST(BoosterPredictTest, ModelsThatEvaluationCannotReadAreRefused) {
  Trained t({{"objective", "regression"}, {"tier", "1"}, {"num_tokens", "2"}, {"num_iterations", "2"}},
            "regression", 100, 5);
  Booster& b = *t.booster;
  // A model without binners of its own uses the training set's.
  const std::vector<double> before = b.Predict(t.table.x.data(), 10, 5);
  b.model.bin_mappers.clear();
  // The cache must be dropped, or Predict would keep serving from it; as the cache test shows, the
  // cache is kept until the block count changes.
  b.predict_cache.reset();
  EXPECT_TRUE(SameBits(b.Predict(t.table.x.data(), 10, 5), before));

  struct Case {
    const char* name;
    void (*change)(Model&);
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"split on a feature the binners lack",
       [](Model& m) {
         // Two iterations give blocks 0 and 1, so blocks[1] exists. Setting the last split of each
         // tree that has splits to feature 9 points past the 5 features the binners cover.
         for (Tree& tree : m.blocks[1].token_trees) {
           if (!tree.split_feature.empty()) tree.split_feature.back() = 9;
         }
       },
       "Predict: the model splits on feature 9 but the binners in use cover only 5 features"},
      {"17 tokens", [](Model& m) { m.blocks[0].num_tokens = 17; },
       "block 0 has 17 tokens, 2 heads and 1 outputs: blocks of this model need 17 tokens (at most 16), 1 to 4 "
       "heads and 1 outputs"},
      {"5 heads", [](Model& m) { m.blocks[1].num_heads = 5; },
       "block 1 has 2 tokens, 5 heads and 1 outputs: blocks of this model need 2 tokens (at most 16), 1 to 4 heads "
       "and 1 outputs"},
      {"another output count", [](Model& m) { m.num_outputs = 3; },
       "block 0 has 2 tokens, 2 heads and 1 outputs: blocks of this model need 2 tokens (at most 16), 1 to 4 heads "
       "and 3 outputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model for each case keeps the changes from piling up.
    Trained bad({{"objective", "regression"}, {"tier", "1"}, {"num_tokens", "2"}, {"num_iterations", "2"}},
                "regression", 100, 5);
    c.change(bad.booster->model);
    // Without this reset, a cache built during training could serve the unaltered model, and the
    // check would never run.
    bad.booster->predict_cache.reset();
    try {
      bad.booster->Predict(bad.table.x.data(), 3, 5);
      ADD_FAILURE() << "predicted";
    } catch (const DataError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
}

// A second Predict reuses the same cache object. Dropping a block makes the next Predict rebuild
// the cache with one LUT per block left, 4 − 1 = 3, and that Predict still matches the reference.
// Training again drops the cache.
TEST(BoosterPredictTest, TheCacheServesTheModelUntilItsBlockCountChanges) {
  Trained t({{"objective", "regression"}, {"tier", "1"}, {"num_tokens", "2"}, {"num_iterations", "4"}},
            "regression", 100, 5);
  Booster& b = *t.booster;
  b.Predict(t.table.x.data(), 5, 5);
  const Booster::PredictCache* cache = b.predict_cache.get();
  b.Predict(t.table.x.data(), 5, 5);
  EXPECT_EQ(b.predict_cache.get(), cache);
  b.model.blocks.pop_back();
  // 25 values are 5 rows of 5 features.
  const std::vector<float> x(t.table.x.begin(), t.table.x.begin() + 25);
  EXPECT_TRUE(SameBits(b.Predict(x.data(), 5, 5), ReferencePredict(b, x, 5)));
  EXPECT_EQ(b.predict_cache->luts.size(), 3u);
  TrainQuietly(b);
  // Predict has not run since this training, so the cache is still empty.
  EXPECT_EQ(b.predict_cache, nullptr);
}

}  // namespace
}  // namespace orvane::booster_test
