/*
 * Tests how Config::FromMap turns a map of text settings into typed fields and how
 * Config::Validate judges the result. FromMap walks a fixed key table, including aliases, and each
 * value must convert in full or it throws std::invalid_argument or std::out_of_range. The message
 * names the key and the value. Validate runs its checks in a fixed order and throws ConfigError
 * with the first failing message; before that it may write tier notices and cost warnings to
 * stderr. The Validate tests share one ordered table of broken settings, ValidateCases, and the
 * Passing helper, which builds a config that passes. ValidateMessage and ValidateLog read the
 * outcome, and tests that only need the thrown message capture and throw away stderr.
 */
#include "orvane/core/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvane/core/errors.h"

namespace orvane {
namespace {

using Params = std::map<std::string, std::string>;
using Field = std::variant<std::string Config::*, int32_t Config::*, double Config::*,
                           uint64_t Config::*, bool Config::*>;

// NaN compares false with everything, so it shows whether a range check is written to reject it
// rather than merely failing to accept it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used both ways: it must pass ranges that are open towards it and fail bounded or finite ones.
constexpr double kInf = std::numeric_limits<double>::infinity();

// An empty map leaves every default in place; the default objective is empty, which Validate
// refuses first, so every passing config must set an objective.
TEST(ConfigFromMapTest, EmptyMapGivesDefaults) {
  const Config c = Config::FromMap({});
  EXPECT_EQ(c.objective, "");
  EXPECT_EQ(c.num_class, 1);
  EXPECT_EQ(c.num_iterations, 1000);
  EXPECT_EQ(c.learning_rate, 0.05);
  EXPECT_EQ(c.tier, 2);
  EXPECT_EQ(c.attention_mode, "qk_leaf");
  EXPECT_EQ(c.max_depth, -1);
  EXPECT_EQ(c.seed, 0u);
  EXPECT_TRUE(c.force_deterministic);
  EXPECT_FALSE(c.row_tau_search);
  EXPECT_EQ(c.icl_lr, 3e-4);
  EXPECT_EQ(c.icl_dropout, 0.1);
}

// Every key of the table, aliases included, reaches its own field.
TEST(ConfigFromMapTest, EveryKeyReachesItsField) {
  // Each entry pairs a key with the member it must write, and aliases point at the same member as
  // their canonical key ("subsample" at bagging_fraction, "lr" at learning_rate). The table is
  // listed in the same order as FromMap's own key table.
  const std::vector<std::pair<const char*, Field>> keys = {
      {"objective", &Config::objective},
      {"num_class", &Config::num_class},
      {"num_iterations", &Config::num_iterations},
      {"learning_rate", &Config::learning_rate},
      {"tier", &Config::tier},
      {"num_tokens", &Config::num_tokens},
      {"num_heads", &Config::num_heads},
      {"attention_mode", &Config::attention_mode},
      {"d_attn", &Config::d_attn},
      {"eta_attn", &Config::eta_attn},
      {"attn_mask", &Config::attn_mask},
      {"token_num_leaves", &Config::token_num_leaves},
      {"gate_num_leaves", &Config::gate_num_leaves},
      {"token_feature_fraction", &Config::token_feature_fraction},
      {"token_plan", &Config::token_plan},
      {"missing_token", &Config::missing_token},
      {"prev_score_token", &Config::prev_score_token},
      {"inner_refit_steps", &Config::inner_refit_steps},
      {"min_data_in_leaf", &Config::min_data_in_leaf},
      {"max_depth", &Config::max_depth},
      {"min_sum_hessian_in_leaf", &Config::min_sum_hessian_in_leaf},
      {"huber_alpha", &Config::huber_alpha},
      {"quantile_alpha", &Config::quantile_alpha},
      {"fair_c", &Config::fair_c},
      {"cauchy_c", &Config::cauchy_c},
      {"student_t_df", &Config::student_t_df},
      {"student_t_scale", &Config::student_t_scale},
      {"lambda_l1", &Config::lambda_l1},
      {"lambda_v", &Config::lambda_v},
      {"lambda_q", &Config::lambda_q},
      {"lambda_k", &Config::lambda_k},
      {"lambda_z", &Config::lambda_z},
      {"lambda_ent", &Config::lambda_ent},
      {"lambda_div", &Config::lambda_div},
      {"min_gain_to_split", &Config::min_gain_to_split},
      {"h_min", &Config::h_min},
      {"eps_damping", &Config::eps_damping},
      {"max_bin", &Config::max_bin},
      {"bagging_fraction", &Config::bagging_fraction},
      {"bagging_freq", &Config::bagging_freq},
      {"feature_fraction", &Config::feature_fraction},
      {"subsample", &Config::bagging_fraction},
      {"colsample_bytree", &Config::feature_fraction},
      {"reg_alpha", &Config::lambda_l1},
      {"reg_lambda", &Config::lambda_v},
      {"min_child_weight", &Config::min_sum_hessian_in_leaf},
      {"min_child_samples", &Config::min_data_in_leaf},
      {"alpha", &Config::quantile_alpha},
      {"early_stopping_rounds", &Config::early_stopping_rounds},
      {"sigma_rank", &Config::sigma_rank},
      {"ndcg_truncation", &Config::ndcg_truncation},
      {"max_pairs_per_group", &Config::max_pairs_per_group},
      {"num_threads", &Config::num_threads},
      {"seed", &Config::seed},
      {"force_deterministic", &Config::force_deterministic},
      {"attn_warmup", &Config::attn_warmup},
      {"beta_ls", &Config::beta_ls},
      {"max_backtrack", &Config::max_backtrack},
      {"attn_step_clip", &Config::attn_step_clip},
      {"beta_uniform_mix", &Config::beta_uniform_mix},
      {"row_context_size", &Config::row_context_size},
      {"row_tau", &Config::row_tau},
      {"row_tau_search", &Config::row_tau_search},
      {"icl_d_model", &Config::icl_d_model},
      {"icl_row_dim", &Config::icl_row_dim},
      {"icl_grid_layers", &Config::icl_grid_layers},
      {"icl_icl_layers", &Config::icl_icl_layers},
      {"icl_heads", &Config::icl_heads},
      {"icl_ffn_mult", &Config::icl_ffn_mult},
      {"icl_cls_queries", &Config::icl_cls_queries},
      {"context_size", &Config::context_size},
      {"icl_episode_rows", &Config::icl_episode_rows},
      {"icl_query_fraction", &Config::icl_query_fraction},
      {"icl_epochs", &Config::icl_epochs},
      {"icl_lr", &Config::icl_lr},
      {"icl_weight_decay", &Config::icl_weight_decay},
      {"icl_warmup_frac", &Config::icl_warmup_frac},
      {"icl_grad_clip", &Config::icl_grad_clip},
      {"icl_dropout", &Config::icl_dropout},
      {"n_estimators", &Config::num_iterations},
      {"lr", &Config::learning_rate},
  };
  // Pins the count at 81, so a key added to FromMap without a matching entry here, or the reverse,
  // fails at once.
  ASSERT_EQ(keys.size(), 81u);
  // A default-built Config gives the baseline each single-key result is compared against.
  const Config defaults;
  for (size_t i = 0; i < keys.size(); ++i) {
    const char* key = keys[i].first;
    SCOPED_TRACE(key);
    // Values run from 1000 to 1080, so a key that fails to reach its member leaves a default that
    // no expectation accepts.
    const int value = static_cast<int>(i) + 1000;  // differs from every default
    // The lambda is instantiated once per member-pointer type held in Field, and T becomes that
    // member's type.
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(defaults.*member)>;
          std::string text;
          if constexpr (std::is_same_v<T, bool>) {
            // Booleans get the opposite of their default as "0" or "1", the only forms shown to
            // read as false and true without casing questions.
            text = defaults.*member ? "0" : "1";
          } else if constexpr (std::is_same_v<T, std::string>) {
            // A "v" prefix keeps the string from looking like a number and shows that strings are
            // stored as given.
            text = "v" + std::to_string(value);
          } else {
            // Plain decimal integer text parses for int32, double and uint64 alike.
            text = std::to_string(value);
          }
          // Only this one key is set, so any change from the defaults comes from it.
          const Config c = Config::FromMap({{key, text}});
          if constexpr (std::is_same_v<T, bool>) {
            EXPECT_EQ(c.*member, !(defaults.*member));
          } else if constexpr (std::is_same_v<T, std::string>) {
            EXPECT_EQ(c.*member, text);
          } else {
            // The values stay far below 2^53, so the cast to double or uint64 is exact and plain
            // equality is enough.
            EXPECT_EQ(c.*member, static_cast<T>(value));
          }
        },
        keys[i].second);
  }
}

// When an alias and its canonical key are both present, the alias's value is the one kept. FromMap
// converts keys in table order and the aliases come later, so their writes land last: n_estimators
// "7" overwrites num_iterations "50".
TEST(ConfigFromMapTest, AliasWinsOverItsKey) {
  const Config c = Config::FromMap({{"n_estimators", "7"},
                                    {"num_iterations", "50"},
                                    {"learning_rate", "0.1"},
                                    {"lr", "0.3"},
                                    {"quantile_alpha", "0.8"},
                                    {"alpha", "0.2"},
                                    {"subsample", "0.5"},
                                    {"bagging_fraction", "0.9"}});
  EXPECT_EQ(c.num_iterations, 7);
  EXPECT_EQ(c.learning_rate, 0.3);
  EXPECT_EQ(c.quantile_alpha, 0.2);
  EXPECT_EQ(c.bagging_fraction, 0.5);
}

// Numbers may carry surrounding whitespace, doubles accept nan, hex floats and infinities, and
// overflow throws std::out_of_range; strings are never trimmed.
TEST(ConfigFromMapTest, ConversionRules) {
  EXPECT_EQ(Config::FromMap({{"num_iterations", " 12 "}}).num_iterations, 12);
  EXPECT_THROW(Config::FromMap({{"num_iterations", " 12abc"}}), std::invalid_argument);
  EXPECT_THROW(Config::FromMap({{"num_iterations", "abc"}}), std::invalid_argument);
  // 2147483648 is one past the int32 maximum, so num_iterations refuses it.
  EXPECT_THROW(Config::FromMap({{"num_iterations", "2147483648"}}), std::out_of_range);
  EXPECT_THROW(Config::FromMap({{"num_iterations", ""}}), std::invalid_argument);
  EXPECT_TRUE(std::isnan(Config::FromMap({{"learning_rate", "nan"}}).learning_rate));
  EXPECT_EQ(Config::FromMap({{"learning_rate", "0x1p-4"}}).learning_rate, 0.0625);
  EXPECT_EQ(Config::FromMap({{"row_tau", "-INFINITY"}}).row_tau, -kInf);
  EXPECT_THROW(Config::FromMap({{"row_tau", "1e999"}}), std::out_of_range);
  // "-1" reads as a wrapped unsigned value, the same way std::strtoull treats a leading minus,
  // giving 2^64 - 1.
  EXPECT_EQ(Config::FromMap({{"seed", "-1"}}).seed, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Config::FromMap({{"seed", "18446744073709551615"}}).seed,
            std::numeric_limits<uint64_t>::max());
  // 2^64 does not fit in uint64_t, so this one is out of range, while "-1" above is not.
  EXPECT_THROW(Config::FromMap({{"seed", "18446744073709551616"}}), std::out_of_range);
  // The spaces stay in the objective text because only numeric fields are trimmed.
  EXPECT_EQ(Config::FromMap({{"objective", " l2 "}}).objective, " l2 ");
  // Out-of-range values pass: only Validate judges them.
  EXPECT_EQ(Config::FromMap({{"tier", "4"}, {"num_iterations", "-5"}}).tier, 4);
}

// A number must be the whole value: what a new user writes ("1e3"
// iterations, tier "2.5") is refused rather than read as its first digits.
// Every message names the key and the value; the exception types stay.
TEST(ConfigFromMapTest, NumbersMustBeTheWholeValue) {
  // out_of_range chooses which exception type the case expects; message is the exact what() text,
  // or nullptr for values that must be accepted.
  struct Case {
    const char* key;
    const char* text;
    bool out_of_range;
    const char* message;  // nullptr: accepted
  };
  // The rejections show the split: text left after a number is reported as the remainder, as in
  // "1e3" for an int, where "e3" is left over. Text with no leading number, or an empty value, is
  // "not a number", and overflow is "out of range". An alias is reported under the key the user
  // wrote.
  const Case cases[] = {
      {"num_iterations", "1e3", false, "num_iterations: \"1e3\" has text after the number: \"e3\""},
      {"tier", "2.5", false, "tier: \"2.5\" has text after the number: \".5\""},
      {"n_estimators", "100 trees", false, "n_estimators: \"100 trees\" has text after the number: \" trees\""},
      {"num_class", "0x10", false, "num_class: \"0x10\" has text after the number: \"x10\""},
      {"learning_rate", "0.1,", false, "learning_rate: \"0.1,\" has text after the number: \",\""},
      {"lr", "nanx", false, "lr: \"nanx\" has text after the number: \"x\""},
      {"seed", "1.5", false, "seed: \"1.5\" has text after the number: \".5\""},
      {"max_bin", "", false, "max_bin: \"\" is not a number"},
      {"alpha", "half", false, "alpha: \"half\" is not a number"},
      {"num_iterations", "2147483648", true, "num_iterations: \"2147483648\" is out of range"},
      {"row_tau", "1e999", true, "row_tau: \"1e999\" is out of range"},
      {"seed", "18446744073709551616", true, "seed: \"18446744073709551616\" is out of range"},
      {"num_iterations", "\t7\n", false, nullptr},
      {"learning_rate", " 1e-3 ", false, nullptr},
      {"learning_rate", "inf", false, nullptr},
      {"seed", "-1", false, nullptr},
  };
  // Each case runs FromMap on a one-key map; a trace names the key and text when one fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    const Params params = {{c.key, c.text}};
    // Accepted cases only have to not throw here; their converted values are checked after the
    // loop.
    if (c.message == nullptr) {
      EXPECT_NO_THROW(Config::FromMap(params));
      continue;
    }
    // Any exception type other than the two caught ones escapes the loop and fails the test.
    try {
      Config::FromMap(params);
      // Reached only when FromMap returned normally for a value that should be refused.
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      // The exception's type must match the case's kind as well as its message.
      EXPECT_TRUE(c.out_of_range);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Tabs and newlines around an int are trimmed like spaces.
  EXPECT_EQ(Config::FromMap({{"num_iterations", "\t7\n"}}).num_iterations, 7);
  EXPECT_EQ(Config::FromMap({{"learning_rate", " 1e-3 "}}).learning_rate, 1e-3);
  // The same "1e3" that an int key refuses is a complete double and reads as 1000.
  EXPECT_EQ(Config::FromMap({{"learning_rate", "1e3"}}).learning_rate, 1000.0);
}

// Only "1", "true" and "True" read as true. Any other text, including "yes", "TRUE", an empty
// value and " 1" with a space, sets the field to false rather than throwing.
TEST(ConfigFromMapTest, BooleanWords) {
  EXPECT_FALSE(Config::FromMap({{"prev_score_token", "yes"}}).prev_score_token);
  EXPECT_TRUE(Config::FromMap({{"prev_score_token", "1"}}).prev_score_token);
  EXPECT_TRUE(Config::FromMap({{"row_tau_search", "True"}}).row_tau_search);
  EXPECT_TRUE(Config::FromMap({{"row_tau_search", "true"}}).row_tau_search);
  EXPECT_FALSE(Config::FromMap({{"row_tau_search", "TRUE"}}).row_tau_search);
  EXPECT_FALSE(Config::FromMap({{"force_deterministic", ""}}).force_deterministic);
  EXPECT_FALSE(Config::FromMap({{"force_deterministic", " 1"}}).force_deterministic);

  // ParseBoolKey writes through a reference; the field starts true so that leaving it alone can be
  // told apart from setting it false.
  bool field = true;
  Config::ParseBoolKey({{"other", "1"}}, "row_tau_search", field);
  // Another key alone does not count as this one.
  EXPECT_TRUE(field);  // an absent key keeps the field
  // A present key always overwrites, and "on" is not one of the true words, so the field becomes
  // false.
  Config::ParseBoolKey({{"row_tau_search", "on"}}, "row_tau_search", field);
  EXPECT_FALSE(field);
}

// "Objective" and "LR" match no table key, and unknown keys raise no error; they are simply
// skipped.
TEST(ConfigFromMapTest, KeysAreCaseSensitiveAndUnknownKeysIgnored) {
  // "LR" holds text that would fail to parse, yet no exception comes, which shows that unknown
  // keys are never converted.
  const Config c = Config::FromMap({{"Objective", "l2"}, {"no_such_key", "abc"}, {"LR", "x"}});
  EXPECT_EQ(c.objective, "");
  EXPECT_EQ(c.learning_rate, 0.05);
}

// std::map iterates keys in sorted order, so "lr" comes before "tier" in the map. The error raised
// is tier's overflow, because FromMap converts in its table order, where tier comes far ahead of
// its alias.
TEST(ConfigFromMapTest, FirstMalformedKeyInTableOrderIsReported) {
  // The map iterates "lr" before "tier"; the table converts tier (#5) long
  // before its alias lr (#81).
  EXPECT_THROW(Config::FromMap({{"lr", "abc"}, {"tier", "99999999999"}}), std::out_of_range);
  // Swapping which value is malformed flips the exception type, which confirms that tier is still
  // converted first.
  EXPECT_THROW(Config::FromMap({{"tier", "abc"}, {"lr", "1e999"}}), std::invalid_argument);
  // A malformed key fails even though its alias would replace the value.
  EXPECT_THROW(Config::FromMap({{"num_iterations", "x"}, {"n_estimators", "7"}}),
               std::invalid_argument);
}

// One case per check, in the order Validate makes them. `tier` is the tier the
// check needs; kTierCheck marks the cases that break the tier itself.
constexpr int kAnyTier = -100;
// kAnyTier cases run at tier 1 by default; kTierCheck cases set the tier themselves, so the
// in-order test skips them.
constexpr int kTierCheck = -200;

// One broken setting: the tier whose checks must run, how to break a passing config, and the exact
// message expected.
struct ValidateCase {
  // A real tier number, or kAnyTier or kTierCheck.
  int tier;
  // Mutates a config that passes so that exactly this check fails.
  std::function<void(Config&)> breaks;
  // Compared in full with ConfigError::what().
  std::string message;
};

// A function-local static builds the table once on first call. Its order must match Validate's:
// general checks, the tier itself, tier-3 checks, tier-5 checks, and then the checks every tier
// shares. ChecksRunInOrder walks it backwards and depends on that order.
const std::vector<ValidateCase>& ValidateCases() {
  // Where one field appears in several cases, each checks a different edge (both ends of a range,
  // NaN, ±infinity), each with that field's own message.
  static const std::vector<ValidateCase> cases = {
      {kAnyTier, [](Config& c) { c.objective = ""; }, "objective must be set"},
      {kAnyTier, [](Config& c) { c.num_iterations = 0; }, "num_iterations must be >= 1"},
      {kAnyTier, [](Config& c) { c.learning_rate = 1.0000001; }, "learning_rate must be in (0, 1]"},
      {kAnyTier, [](Config& c) { c.learning_rate = 0; }, "learning_rate must be in (0, 1]"},
      {kTierCheck, [](Config& c) { c.tier = 4; },
       "tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)"},
      {kTierCheck, [](Config& c) { c.tier = 6; },
       "tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)"},
      {kTierCheck, [](Config& c) { c.tier = -1; },
       "tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)"},
      {3, [](Config& c) { c.objective = "rank"; },
       "tier=3 (cross-sample) does not support lambdarank: row attention would attend across "
       "documents, violating the candidate-set leak invariant I5"},
      {3, [](Config& c) { c.objective = "lambdarank"; },
       "tier=3 (cross-sample) does not support lambdarank: row attention would attend across "
       "documents, violating the candidate-set leak invariant I5"},
      {3, [](Config& c) { c.row_context_size = 0; }, "row_context_size must be >= 1"},
      {3, [](Config& c) { c.row_tau = 9e-7; }, "row_tau must be >= 1e-6 (finite)"},
      {3, [](Config& c) { c.row_tau = kNaN; }, "row_tau must be >= 1e-6 (finite)"},
      {3, [](Config& c) { c.row_tau = kInf; }, "row_tau must be >= 1e-6 (finite)"},
      {5, [](Config& c) { c.objective = "lambdarank"; },
       "tier=5 (beta) does not support lambdarank: row-wise attention would attend across "
       "documents, violating the candidate-set leak invariant I5-β (T27)"},
      {5, [](Config& c) { c.objective = "rank"; },
       "tier=5 (beta) does not support lambdarank: row-wise attention would attend across "
       "documents, violating the candidate-set leak invariant I5-β (T27)"},
      {5, [](Config& c) { c.icl_heads = 9; }, "icl_heads must be in [1, 8]"},
      {5, [](Config& c) { c.icl_heads = 0; }, "icl_heads must be in [1, 8]"},
      {5, [](Config& c) { c.icl_heads = 8; c.icl_d_model = 100; },
       "icl_d_model must be in [8, 256] and divisible by icl_heads"},
      {5, [](Config& c) { c.icl_d_model = 264; },
       "icl_d_model must be in [8, 256] and divisible by icl_heads"},
      {5, [](Config& c) { c.icl_row_dim = 4; },
       "icl_row_dim must be in [8, 512] and divisible by icl_heads"},
      {5, [](Config& c) { c.icl_row_dim = 30; },
       "icl_row_dim must be in [8, 512] and divisible by icl_heads"},
      {5, [](Config& c) { c.icl_grid_layers = 9; }, "icl_grid_layers must be in [1, 8]"},
      {5, [](Config& c) { c.icl_icl_layers = 0; }, "icl_icl_layers must be in [1, 12]"},
      {5, [](Config& c) { c.icl_ffn_mult = 5; }, "icl_ffn_mult must be in [1, 4]"},
      {5, [](Config& c) { c.icl_cls_queries = 17; }, "icl_cls_queries must be in [1, 16]"},
      {5, [](Config& c) { c.context_size = 65537; }, "context_size must be in [8, 65536]"},
      {5, [](Config& c) { c.icl_episode_rows = 7; }, "icl_episode_rows must be >= 8"},
      {5, [](Config& c) { c.icl_query_fraction = 0; }, "icl_query_fraction must be in (0, 0.5]"},
      {5, [](Config& c) { c.icl_query_fraction = 0.51; },
       "icl_query_fraction must be in (0, 0.5]"},
      {5, [](Config& c) { c.icl_epochs = 0; }, "icl_epochs must be >= 1"},
      {5, [](Config& c) { c.icl_lr = 0; }, "icl_lr must be > 0"},
      {5, [](Config& c) { c.icl_lr = kInf; }, "icl_lr must be finite"},
      {5, [](Config& c) { c.icl_weight_decay = kNaN; }, "icl_weight_decay must be finite"},
      {5, [](Config& c) { c.icl_weight_decay = kInf; }, "icl_weight_decay must be finite"},
      {5, [](Config& c) { c.icl_weight_decay = -kInf; }, "icl_weight_decay must be finite"},
      {5, [](Config& c) { c.icl_dropout = 0.5; }, "icl_dropout must be in [0, 0.5)"},
      {5, [](Config& c) { c.icl_dropout = -0.1; }, "icl_dropout must be in [0, 0.5)"},
      {5, [](Config& c) { c.icl_grad_clip = 0; }, "icl_grad_clip must be > 0"},
      {5, [](Config& c) { c.icl_warmup_frac = 0.6; }, "icl_warmup_frac must be in [0, 0.5]"},
      {kAnyTier, [](Config& c) { c.num_tokens = -3; }, "num_tokens must be in [1, 16]"},
      {kAnyTier, [](Config& c) { c.num_tokens = 17; }, "num_tokens must be in [1, 16]"},
      {kAnyTier, [](Config& c) { c.num_heads = 5; }, "num_heads must be in [1, 4]"},
      {kAnyTier, [](Config& c) { c.d_attn = 0; }, "d_attn must be in [1, 8]"},
      {kAnyTier, [](Config& c) { c.token_num_leaves = 1; }, "token_num_leaves must be in [2, 64]"},
      {kAnyTier, [](Config& c) { c.gate_num_leaves = 65; }, "gate_num_leaves must be in [2, 64]"},
      {kAnyTier, [](Config& c) { c.max_bin = 257; }, "max_bin must be in [2, 256]"},
      {kAnyTier, [](Config& c) { c.max_depth = 0; }, "max_depth must be -1 (unlimited) or >= 1"},
      {kAnyTier, [](Config& c) { c.max_depth = -2; }, "max_depth must be -1 (unlimited) or >= 1"},
      {kAnyTier, [](Config& c) { c.lambda_l1 = -1e-9; }, "lambda_l1/reg_alpha must be >= 0"},
      {kAnyTier, [](Config& c) { c.lambda_l1 = kInf; }, "lambda_l1/reg_alpha must be finite"},
      {kAnyTier, [](Config& c) { c.min_sum_hessian_in_leaf = -1; },
       "min_sum_hessian_in_leaf/min_child_weight must be >= 0"},
      {kAnyTier, [](Config& c) { c.min_sum_hessian_in_leaf = kInf; },
       "min_sum_hessian_in_leaf/min_child_weight must be finite"},
      {kAnyTier, [](Config& c) { c.huber_alpha = 0; }, "huber_alpha must be in (0, 1]"},
      {kAnyTier, [](Config& c) { c.quantile_alpha = 1; }, "quantile_alpha/alpha must be in (0, 1)"},
      {kAnyTier, [](Config& c) { c.fair_c = kNaN; }, "fair_c must be >= 0 (0 = adaptive MAD scale)"},
      {kAnyTier, [](Config& c) { c.fair_c = kInf; }, "fair_c must be >= 0 (0 = adaptive MAD scale)"},
      {kAnyTier, [](Config& c) { c.cauchy_c = -1; },
       "cauchy_c must be >= 0 (0 = adaptive MAD scale)"},
      {kAnyTier, [](Config& c) { c.student_t_scale = kInf; },
       "student_t_scale must be >= 0 (0 = adaptive MAD scale)"},
      {kAnyTier, [](Config& c) { c.student_t_df = 0; }, "student_t_df must be > 0 (finite)"},
      {kAnyTier, [](Config& c) { c.student_t_df = kNaN; }, "student_t_df must be > 0 (finite)"},
      {kAnyTier, [](Config& c) { c.attn_step_clip = -1; }, "attn_step_clip must be >= 0 (0 = off)"},
      {kAnyTier, [](Config& c) { c.beta_uniform_mix = 1.5; }, "beta_uniform_mix must be in [0, 1]"},
      {kAnyTier, [](Config& c) { c.inner_refit_steps = 4; }, "inner_refit_steps must be in [1, 3]"},
      {kAnyTier, [](Config& c) { c.num_class = 0; }, "num_class must be >= 1"},
      {kAnyTier, [](Config& c) { c.bagging_fraction = 0; },
       "bagging_fraction/subsample must be in (0, 1]"},
      {kAnyTier, [](Config& c) { c.feature_fraction = kNaN; },
       "feature_fraction/colsample_bytree must be in (0, 1]"},
      {kAnyTier, [](Config& c) { c.feature_fraction = 1.5; },
       "feature_fraction/colsample_bytree must be in (0, 1]"},
      {kAnyTier, [](Config& c) { c.eta_attn = -0.5; }, "eta_attn must be in [0, 1]"},
      {kAnyTier, [](Config& c) { c.lambda_v = -1; }, "lambda_v/q/k/z/ent/div must be >= 0"},
      {kAnyTier, [](Config& c) { c.lambda_div = -1; }, "lambda_v/q/k/z/ent/div must be >= 0"},
      {kAnyTier, [](Config& c) { c.lambda_v = kInf; }, "lambda_v/reg_lambda must be finite"},
      {kAnyTier, [](Config& c) { c.min_gain_to_split = kNaN; }, "min_gain_to_split must be finite"},
      {kAnyTier, [](Config& c) { c.min_gain_to_split = kInf; }, "min_gain_to_split must be finite"},
      {kAnyTier, [](Config& c) { c.min_gain_to_split = -kInf; }, "min_gain_to_split must be finite"},
      {kAnyTier, [](Config& c) { c.h_min = -1e-9; }, "h_min must be >= 0 (finite)"},
      {kAnyTier, [](Config& c) { c.h_min = kNaN; }, "h_min must be >= 0 (finite)"},
      {kAnyTier, [](Config& c) { c.h_min = kInf; }, "h_min must be >= 0 (finite)"},
      {kAnyTier, [](Config& c) { c.h_min = -kInf; }, "h_min must be >= 0 (finite)"},
      {kAnyTier, [](Config& c) { c.eps_damping = -1; }, "eps_damping must be >= 0 (finite)"},
      {kAnyTier, [](Config& c) { c.eps_damping = kNaN; }, "eps_damping must be >= 0 (finite)"},
      {kAnyTier, [](Config& c) { c.eps_damping = kInf; }, "eps_damping must be >= 0 (finite)"},
      {kAnyTier, [](Config& c) { c.sigma_rank = 0; }, "sigma_rank must be > 0 (finite)"},
      {kAnyTier, [](Config& c) { c.sigma_rank = -1; }, "sigma_rank must be > 0 (finite)"},
      {kAnyTier, [](Config& c) { c.sigma_rank = kNaN; }, "sigma_rank must be > 0 (finite)"},
      {kAnyTier, [](Config& c) { c.sigma_rank = kInf; }, "sigma_rank must be > 0 (finite)"},
      {kAnyTier, [](Config& c) { c.attention_mode = "QK_LEAF"; },
       "attention_mode must be 'qk_leaf' or 'score_tree'"},
      {kAnyTier, [](Config& c) { c.attention_mode = "score_tree2"; },
       "attention_mode must be 'qk_leaf' or 'score_tree'"},
      {kAnyTier, [](Config& c) { c.attn_mask = "feature"; },
       "attn_mask must be 'full' or 'feature_local'"},
      {kAnyTier, [](Config& c) { c.token_plan = ""; },
       "token_plan='' is not supported (only 'auto' is implemented)"},
      {kAnyTier, [](Config& c) { c.token_plan = "greedy"; },
       "token_plan='greedy' is not supported (only 'auto' is implemented)"},
      {kAnyTier, [](Config& c) { c.token_feature_fraction = 0; },
       "token_feature_fraction must be in (0, 1]"},
  };
  // Returns a reference to the static, so both Validate tests read one shared table.
  return cases;
}

// Fast to check: tier 1 keeps the lookup-table estimate far below its warning.
Config Passing(int tier) {
  // Only the objective and tier differ from the defaults; the other tests depend on this config
  // passing Validate at tiers 0, 1, 2, 3 and 5.
  Config c;
  c.objective = "l2";
  c.tier = tier;
  return c;
}

// Turns a ConfigError into its message, or "(passed)"; other exception types are not caught and
// would fail the calling test.
std::string ValidateMessage(const Config& c) {
  try {
    c.Validate();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "(passed)";
}

// Each case starts from a fresh passing config, so only its own break can fail.
TEST(ConfigValidateTest, EachCheckHasItsMessage) {
  for (const ValidateCase& vc : ValidateCases()) {
    SCOPED_TRACE(vc.message);
    // Tier-free cases use tier 1, which avoids the tier-specific checks and the lookup-table
    // warning.
    Config c = Passing(vc.tier >= 0 ? vc.tier : 1);
    vc.breaks(c);
    // Stderr is captured and thrown away so tier notices and warnings do not clutter the test
    // output.
    testing::internal::CaptureStderr();
    const std::string message = ValidateMessage(c);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, vc.message);
  }
}

// Breaking every field from the last check back to the first, each new break
// must be the one reported: the checks run in the table's order.
TEST(ConfigValidateTest, ChecksRunInOrder) {
  // Tiers 3 and 5 are the two with their own check groups, so each gets its own backward pass.
  for (int tier : {3, 5}) {
    SCOPED_TRACE(tier);
    Config c = Passing(tier);
    const auto& cases = ValidateCases();
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
      // Cases for the other tier, and cases that break the tier itself, are skipped, since
      // changing the tier would switch which checks run.
      if (it->tier != kAnyTier && it->tier != tier) continue;
      SCOPED_TRACE(it->message);
      // Breaks pile up on the same config. Each new one belongs to an earlier check, so if
      // Validate ran two checks in another order than the table, the older break would be reported
      // and the test fails.
      it->breaks(c);
      testing::internal::CaptureStderr();
      const std::string message = ValidateMessage(c);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(message, it->message);
    }
  }
}

// Every range check of a double refuses NaN with that setting's own message
// (a NaN compares false, so a check written as a negated comparison would
// let it through).
TEST(ConfigValidateTest, EveryDoubleRangeRefusesNaN) {
  // Each entry names a double member through a pointer-to-member, plus the tier at which its check
  // runs.
  const struct {
    int tier;
    double Config::*field;
    const char* message;
  } cases[] = {
      {1, &Config::learning_rate, "learning_rate must be in (0, 1]"},
      {3, &Config::row_tau, "row_tau must be >= 1e-6 (finite)"},
      {5, &Config::icl_query_fraction, "icl_query_fraction must be in (0, 0.5]"},
      {5, &Config::icl_lr, "icl_lr must be > 0"},
      {5, &Config::icl_dropout, "icl_dropout must be in [0, 0.5)"},
      {5, &Config::icl_grad_clip, "icl_grad_clip must be > 0"},
      {5, &Config::icl_warmup_frac, "icl_warmup_frac must be in [0, 0.5]"},
      {1, &Config::lambda_l1, "lambda_l1/reg_alpha must be >= 0"},
      {1, &Config::min_sum_hessian_in_leaf, "min_sum_hessian_in_leaf/min_child_weight must be >= 0"},
      {1, &Config::huber_alpha, "huber_alpha must be in (0, 1]"},
      {1, &Config::quantile_alpha, "quantile_alpha/alpha must be in (0, 1)"},
      {1, &Config::fair_c, "fair_c must be >= 0 (0 = adaptive MAD scale)"},
      {1, &Config::cauchy_c, "cauchy_c must be >= 0 (0 = adaptive MAD scale)"},
      {1, &Config::student_t_scale, "student_t_scale must be >= 0 (0 = adaptive MAD scale)"},
      {1, &Config::student_t_df, "student_t_df must be > 0 (finite)"},
      {1, &Config::attn_step_clip, "attn_step_clip must be >= 0 (0 = off)"},
      {1, &Config::beta_uniform_mix, "beta_uniform_mix must be in [0, 1]"},
      {1, &Config::bagging_fraction, "bagging_fraction/subsample must be in (0, 1]"},
      {1, &Config::feature_fraction, "feature_fraction/colsample_bytree must be in (0, 1]"},
      {1, &Config::eta_attn, "eta_attn must be in [0, 1]"},
      {1, &Config::lambda_v, "lambda_v/q/k/z/ent/div must be >= 0"},
      {1, &Config::lambda_q, "lambda_v/q/k/z/ent/div must be >= 0"},
      {1, &Config::lambda_k, "lambda_v/q/k/z/ent/div must be >= 0"},
      {1, &Config::lambda_z, "lambda_v/q/k/z/ent/div must be >= 0"},
      {1, &Config::lambda_ent, "lambda_v/q/k/z/ent/div must be >= 0"},
      {1, &Config::lambda_div, "lambda_v/q/k/z/ent/div must be >= 0"},
      {1, &Config::token_feature_fraction, "token_feature_fraction must be in (0, 1]"},
      {1, &Config::min_gain_to_split, "min_gain_to_split must be finite"},
      {1, &Config::h_min, "h_min must be >= 0 (finite)"},
      {1, &Config::eps_damping, "eps_damping must be >= 0 (finite)"},
      {1, &Config::sigma_rank, "sigma_rank must be > 0 (finite)"},
      {5, &Config::icl_weight_decay, "icl_weight_decay must be finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // -kNaN sets the sign bit, so the checks are tested against both NaN signs.
    for (double nan : {kNaN, -kNaN}) {
      Config config = Passing(c.tier);
      // Assigns through the pointer-to-member into a fresh passing config.
      config.*c.field = nan;
      testing::internal::CaptureStderr();
      EXPECT_EQ(ValidateMessage(config), c.message);
      testing::internal::GetCapturedStderr();
    }
  }
}

// Infinity keeps what each range says: it passes a range open towards it
// and fails a bounded one. Where an infinite value would train a constant
// model (an L1 penalty or a hessian floor that no leaf can pass, a split gain
// none reaches) or fail only steps into training (the leaf-value penalty, the
// tier-5 learning rate and weight decay), the range is finite. Infinite
// attention penalties freeze the attention, and an infinite step clip or
// gradient clip is no clip: those stay open.
TEST(ConfigValidateTest, InfinityKeepsWhatEachRangeSays) {
  // Pairs each value with the message it must produce, or "(passed)". The values that pass show
  // which ranges stay open: -1 for min_gain_to_split and for icl_weight_decay, and 0 for h_min and
  // eps_damping.
  const struct {
    int tier;
    double Config::*field;
    double value;
    // "(passed)" is the same text ValidateMessage returns when nothing throws.
    const char* message;  // "(passed)" when accepted
  } cases[] = {
      {1, &Config::lambda_l1, kInf, "lambda_l1/reg_alpha must be finite"},
      {1, &Config::min_sum_hessian_in_leaf, kInf, "min_sum_hessian_in_leaf/min_child_weight must be finite"},
      {1, &Config::attn_step_clip, kInf, "(passed)"},
      {1, &Config::lambda_div, kInf, "(passed)"},
      {1, &Config::lambda_q, kInf, "(passed)"},
      {1, &Config::lambda_v, kInf, "lambda_v/reg_lambda must be finite"},
      {1, &Config::min_gain_to_split, kInf, "min_gain_to_split must be finite"},
      {1, &Config::min_gain_to_split, -kInf, "min_gain_to_split must be finite"},
      {1, &Config::min_gain_to_split, -1.0, "(passed)"},
      {1, &Config::h_min, kInf, "h_min must be >= 0 (finite)"},
      {1, &Config::h_min, 0.0, "(passed)"},
      {1, &Config::eps_damping, kInf, "eps_damping must be >= 0 (finite)"},
      {1, &Config::eps_damping, 0.0, "(passed)"},
      {1, &Config::sigma_rank, kInf, "sigma_rank must be > 0 (finite)"},
      {5, &Config::icl_lr, kInf, "icl_lr must be finite"},
      {5, &Config::icl_weight_decay, kInf, "icl_weight_decay must be finite"},
      {5, &Config::icl_weight_decay, -1.0, "(passed)"},
      {5, &Config::icl_grad_clip, kInf, "(passed)"},
      {1, &Config::lambda_l1, -kInf, "lambda_l1/reg_alpha must be >= 0"},
      {1, &Config::learning_rate, kInf, "learning_rate must be in (0, 1]"},
      {1, &Config::huber_alpha, kInf, "huber_alpha must be in (0, 1]"},
      {1, &Config::eta_attn, kInf, "eta_attn must be in [0, 1]"},
      {1, &Config::bagging_fraction, kInf, "bagging_fraction/subsample must be in (0, 1]"},
      {1, &Config::student_t_df, kInf, "student_t_df must be > 0 (finite)"},
      {5, &Config::icl_dropout, -kInf, "icl_dropout must be in [0, 0.5)"},
  };
  // Each case changes one field of a fresh passing config, so any message that comes out belongs
  // to that field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Config config = Passing(c.tier);
    config.*c.field = c.value;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ValidateMessage(config), c.message);
    testing::internal::GetCapturedStderr();
  }
}

// Inclusive bounds pass: learning_rate 1, eta_attn 0, max_depth 1. "LambdaRank" passes at tier 3,
// so the ranking refusal matches only the lowercase "rank" and "lambdarank". d_model 96 passes
// because it divides by 8 heads.
TEST(ConfigValidateTest, BoundsThatPass) {
  const std::vector<std::function<void(Config&)>> passing = {
      [](Config& c) { c.learning_rate = 1; },
      [](Config& c) { c.eta_attn = 0; },
      [](Config& c) { c.max_depth = 1; },
      [](Config& c) { c.objective = "LambdaRank"; c.tier = 3; },
      [](Config& c) { c.tier = 5; c.icl_heads = 8; c.icl_d_model = 96; },
  };
  // Each setting is applied alone to a tier-1 passing config.
  for (size_t i = 0; i < passing.size(); ++i) {
    SCOPED_TRACE(i);
    Config c = Passing(1);
    passing[i](c);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ValidateMessage(c), "(passed)");
    testing::internal::GetCapturedStderr();
  }
}

// Returns everything Validate wrote to stderr; it does not catch ConfigError, so it is only for
// configs that pass.
std::string ValidateLog(const Config& c) {
  testing::internal::CaptureStderr();
  c.Validate();
  return testing::internal::GetCapturedStderr();
}

// Builds the exact warning line with the estimate as a whole decimal number.
std::string LutWarning(int64_t mib) {
  return "[ORVANE WARN]  Estimated LUT memory ~" + std::to_string(mib) +
         " MB > 512 MB. Consider feature_local mask or smaller L, P.\n";
}

TEST(ConfigValidateTest, LookupTableEstimate) {
  // 31 x 1000 x (8 x 2 x 31 + 8 x 8 x 2 x 31) = 138,384,000 entries of 4 bytes.
  EXPECT_EQ(ValidateLog(Passing(2)), LutWarning(527));
  // At the defaults each iteration adds 138,384 entries × 4 = 553,536 bytes.
  Config c = Passing(2);
  // 971 × 553,536 = 537,483,456 bytes, about 512.6 MiB, yet nothing is written, which shows the
  // test needs the rounded-down whole MiB, 512, to be compared with 512.
  c.num_iterations = 971;
  EXPECT_EQ(ValidateLog(c), "");
  // 972 × 553,536 = 538,036,992 bytes, 513 whole MiB, the first count above 512.
  c.num_iterations = 972;
  EXPECT_EQ(ValidateLog(c), LutWarning(513));
  EXPECT_EQ(ValidateLog(Passing(1)), "");  // no self-attention tables: 58 MiB
  // Every factor at its bound and the most iterations: still counted exactly.
  c.num_tokens = 16;
  c.num_heads = 4;
  c.token_num_leaves = 64;
  c.gate_num_leaves = 64;
  // Each iteration now needs 64 × (16 × 4 × 64 + 16 × 16 × 4 × 64) × 4 = 17,825,792 bytes, exactly
  // 17 MiB, so 2,147,483,647 iterations give 36,507,221,999 MiB. The byte total is about 3.8e16,
  // far past 32 bits.
  c.num_iterations = 2147483647;
  // An exact match means no overflow or rounding anywhere in the estimate.
  EXPECT_EQ(ValidateLog(c), LutWarning(36507221999));
}

// Tier 0 writes exactly one INFO line, starting with the tier prefix and containing "degenerate".
TEST(ConfigValidateTest, TierNotices) {
  const std::string tier0 = ValidateLog(Passing(0));
  // rfind from position 0 can only match at the start, so this checks a prefix.
  EXPECT_EQ(tier0.rfind("[ORVANE INFO]  tier=0: ", 0), 0u) << tier0;
  EXPECT_NE(tier0.find("degenerate"), std::string::npos);
  // The only newline is the last character, so there is one line and no second warning line.
  EXPECT_EQ(tier0.find('\n'), tier0.size() - 1);  // one line, and no LUT warning (58 MiB)

  // Tier 5 makes no estimate, however many iterations.
  Config c = Passing(5);
  // A million iterations would put the estimate far past the limit at the other tiers; at tier 5
  // only the notice appears.
  c.num_iterations = 1000000;
  const std::string tier5 =
      "[ORVANE INFO]  tier=5 (beta): ICL engine — GBDT/attention parameters (num_iterations, "
      "num_tokens, ...) are ignored\n";
  EXPECT_EQ(ValidateLog(c), tier5);

  // The notice is written before the checks of every tier.
  c.num_tokens = 40;
  // Stderr is captured around a failing Validate, so the output shows what was written before the
  // throw.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ValidateMessage(c), "num_tokens must be in [1, 16]");
  // The notice is there even though a check threw, so it was written before the checks ran.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), tier5);
}

// Tier 3 adds a warning when row_context_size × num_iterations is above 2e9, on top of the same
// lookup-table estimate as tier 2.
TEST(ConfigValidateTest, Tier3CostWarning) {
  Config c = Passing(3);
  c.num_iterations = 1000;
  // 2,000,000 × 1000 equals 2e9, which the warning does not fire on, so only the 527 MiB table
  // warning appears.
  c.row_context_size = 2000000;  // 2e9 exactly: not above the limit
  EXPECT_EQ(ValidateLog(c), LutWarning(527));
  // 2,000,001 × 1000 = 2,000,001,000, just above the limit.
  c.row_context_size = 2000001;
  // An out-of-range num_heads makes Validate throw after the tier-3 warning has been written.
  c.num_heads = 9;
  // The output holds only the cost warning: the table warning that these sizes produced above is
  // missing, so it is not written when a check fails.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ValidateMessage(c), "num_heads must be in [1, 4]");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ORVANE WARN]  tier=3: row_context_size(2000001) x num_iterations(1000) is large — "
            "worst-case cross-sample mixing cost is O(N x row_context_size) per block. Consider a "
            "smaller row_context_size for large N/num_iterations.\n");
}

}  // namespace
}  // namespace orvane
