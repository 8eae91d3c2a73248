// The block trainer's exact shortcuts against its general code: a booster
// trained with them and one trained without must write the same model file,
// byte for byte, and predict the same bits, across tiers, objectives and the
// settings that change which shortcut applies.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "booster_fixture.h"
#include "orvane/model_io/serializer.h"

namespace orvane::booster_test {
namespace {

// One parameterized configuration. Train adds its defaults with emplace, so any key a case sets in
// params, such as num_iterations, keeps the case's value. rows is 400 unless a case raises it, as
// the rollback cases do with 6000.
struct Case {
  std::string name;
  std::string kind;  // label kind of the table: regression, binary, multiclass, ranking
  std::map<std::string, std::string> params;
  bool missing = false;  // every seventh value of two features is NaN
  int rows = 400;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Both things the two runs must agree on: the serialized model, and predictions on the training
// features.
struct TrainedBits {
  std::vector<uint8_t> bytes;
  std::vector<double> predictions;
};

// Builds the same seeded table (seed 11, six features) for both calls, so block_shortcuts, set
// below, is the only input that differs between the fast and general run.
TrainedBits Train(const Case& c, bool shortcuts) {
  const int n = c.rows, f = 6;
  // Ranking cases start from regression labels and turn them into graded relevance below.
  Table table(n, f, c.kind == "ranking" ? "regression" : c.kind, 11);
  if (c.missing) {
    for (int r = 0; r < n; r += 7) {
      table.x[static_cast<size_t>(r) * f + 1] = std::nanf("");
      table.x[static_cast<size_t>(r) * f + 4] = std::nanf("");
    }
  }
  std::vector<int32_t> groups;
  if (c.kind == "ranking") {
    // Graded labels are non-negative integers, for example y = -1.3 gives floor(2.6) = 2.
    for (float& y : table.y) y = std::floor(std::fabs(y) * 2.0f);
    // n / 20 query groups of 20 rows each, for example 400 rows give 20 groups.
    groups.assign(n / 20, 20);
  }
  std::map<std::string, std::string> params = c.params;
  // For tier0_rollbacks this leaves its own "12" in place; cases without the key get 6.
  params.emplace("num_iterations", "6");
  params.emplace("token_num_leaves", "7");
  params.emplace("gate_num_leaves", "5");
  params.emplace("min_data_in_leaf", "5");
  const Config cfg = MakeConfig(params);
  // Swallows what the data set build writes to stderr so it does not clutter the test output.
  testing::internal::CaptureStderr();
  // With no groups the pointer is null and the count is 0.
  std::shared_ptr<Dataset> train = Dataset::Build(table.x.data(), n, f, table.y.data(), nullptr,
                                                  groups.empty() ? nullptr : groups.data(),
                                                  static_cast<int>(groups.size()), cfg);
  testing::internal::GetCapturedStderr();
  auto booster = MakeBooster(cfg, train);
  // The switch under test; everything before this line is identical for both runs.
  booster->block_shortcuts = shortcuts;
  TrainQuietly(*booster);
  // The model file is compared as raw bytes, so any difference in a stored value or in field order
  // fails the test.
  return {Serializer::SaveToBytes(booster->model), booster->Predict(table.x.data(), n, f)};
}

class BlockShortcutsTest : public testing::TestWithParam<Case> {};

// Exact equality, not a tolerance: the shortcuts must reproduce the general code's floating-point
// results bit for bit.
TEST_P(BlockShortcutsTest, ModelFileAndPredictionsMatchTheGeneralCode) {
  const Case& c = GetParam();
  const TrainedBits fast = Train(c, true);
  const TrainedBits general = Train(c, false);
  EXPECT_EQ(fast.bytes, general.bytes);
  // SameBits compares bit patterns, so a difference even in the last place of one prediction
  // fails.
  EXPECT_TRUE(SameBits(fast.predictions, general.predictions));
}

using P = std::map<std::string, std::string>;

// Each entry varies tier, objective or a setting that decides which shortcut applies (bagging,
// feature fraction, min gain, refit steps, backtracking, masks of missing values). The fifth and
// sixth fields are missing and rows.
const Case kCases[] = {
    {"tier0_regression", "regression", P{{"tier", "0"}, {"objective", "l2"}}},
    {"tier0_binary", "binary", P{{"tier", "0"}, {"objective", "binary"}}},
    {"tier0_multiclass", "multiclass", P{{"tier", "0"}, {"objective", "multiclass"}, {"num_class", "3"}}},
    {"tier0_lambdarank", "ranking", P{{"tier", "0"}, {"objective", "lambdarank"}}},
    {"tier0_bagging", "binary",
     P{{"tier", "0"}, {"objective", "binary"}, {"bagging_fraction", "0.6"}, {"bagging_freq", "2"}}},
    {"tier0_feature_fraction", "regression", P{{"tier", "0"}, {"objective", "l2"}, {"feature_fraction", "0.5"}}},
    {"tier0_min_gain", "regression", P{{"tier", "0"}, {"objective", "l2"}, {"min_gain_to_split", "0.5"}}},
    {"tier0_negative_min_gain", "regression", P{{"tier", "0"}, {"objective", "l2"}, {"min_gain_to_split", "-1"}}},
    {"tier0_one_step", "binary", P{{"tier", "0"}, {"objective", "binary"}, {"inner_refit_steps", "1"}}},
    {"tier0_three_steps", "regression", P{{"tier", "0"}, {"objective", "l2"}, {"inner_refit_steps", "3"}}},
    {"tier0_entropy", "binary", P{{"tier", "0"}, {"objective", "binary"}, {"lambda_ent", "0.5"}}},
    {"tier0_missing", "binary", P{{"tier", "0"}, {"objective", "binary"}}, true},
    // Enough rows that the line search backtracks and rolls back in early steps.
    {"tier0_rollbacks", "regression",
     P{{"tier", "0"}, {"objective", "l2"}, {"inner_refit_steps", "3"}, {"num_iterations", "12"}}, false, 6000},
    // One-token mode answers the line search's trials and rollbacks from the
    // sums its refit pass formed ahead: every backtracking path.
    {"tier0_no_backtrack", "regression",
     P{{"tier", "0"}, {"objective", "l2"}, {"inner_refit_steps", "3"}, {"max_backtrack", "0"}, {"num_iterations", "8"}},
     false, 6000},
    {"tier0_one_backtrack", "binary",
     P{{"tier", "0"}, {"objective", "binary"}, {"inner_refit_steps", "3"}, {"max_backtrack", "1"}, {"beta_ls", "1"},
       {"num_iterations", "8"}},
     false, 6000},
    {"tier0_multiclass_rollbacks", "multiclass",
     P{{"tier", "0"}, {"objective", "multiclass"}, {"num_class", "3"}, {"inner_refit_steps", "3"},
       {"num_iterations", "8"}},
     false, 6000},
    {"tier1_rollbacks", "binary",
     P{{"tier", "1"}, {"objective", "binary"}, {"num_tokens", "2"}, {"inner_refit_steps", "3"},
       {"num_iterations", "12"}, {"attn_warmup", "6"}},
     false, 6000},
    {"tier0_beta_mix", "regression", P{{"tier", "0"}, {"objective", "l2"}, {"beta_uniform_mix", "0.3"}}},
    {"tier1_regression", "regression", P{{"tier", "1"}, {"objective", "l2"}, {"num_tokens", "3"}}},
    {"tier1_binary_bagging", "binary",
     P{{"tier", "1"}, {"objective", "binary"}, {"num_tokens", "3"}, {"bagging_fraction", "0.7"},
       {"feature_fraction", "0.7"}}},
    {"tier1_multiclass", "multiclass",
     P{{"tier", "1"}, {"objective", "multiclass"}, {"num_class", "3"}, {"num_tokens", "2"}}},
    {"tier1_lambdarank", "ranking", P{{"tier", "1"}, {"objective", "lambdarank"}, {"num_tokens", "2"}}},
    {"tier1_one_token", "regression",
     P{{"tier", "1"}, {"objective", "l2"}, {"num_tokens", "1"}, {"num_heads", "1"}, {"attn_warmup", "2"}}},
    {"tier1_three_steps", "binary",
     P{{"tier", "1"}, {"objective", "binary"}, {"num_tokens", "3"}, {"inner_refit_steps", "3"}}},
    {"tier2_one_token", "binary",
     P{{"tier", "2"}, {"objective", "binary"}, {"num_tokens", "1"}, {"num_heads", "1"}, {"attn_warmup", "2"}}},
    {"tier2_regression_missing", "regression",
     P{{"tier", "2"}, {"objective", "l2"}, {"num_tokens", "3"}, {"attn_warmup", "2"}}, true},
    {"tier3_binary", "binary",
     P{{"tier", "3"}, {"objective", "binary"}, {"num_tokens", "3"}, {"attn_warmup", "2"}, {"row_context_size", "50"}}},
};

// The name generator makes each case name the test name; gtest requires these to be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Configurations, BlockShortcutsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::booster_test
