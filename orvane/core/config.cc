/*
 * Turns a key-to-text map into a Config and checks it. FromMap walks the kKeys table in order, and
 * the type of each member pointer picks how the text is converted. Keys absent from the map keep
 * their defaults. Validate then checks the objective, iteration count, learning rate and tier,
 * adds the checks for tiers 3 and 5, and runs the common range checks for every tier. Outside tier
 * 5 it also estimates the lookup-table memory and warns when it is large. The first failing check
 * throws ConfigError with its message, so the checks after it never run.
 */
#include "orvane/core/config.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <variant>

#include "orvane/core/bin_codes.h"
#include "orvane/core/errors.h"
#include "orvane/core/log.h"
#include "orvane/core/number_text.h"
#include "orvane/core/setting_rules.h"

namespace orvane {

namespace {

// One row per accepted key, in processing order. The member pointer's type
// picks the conversion. Aliases come right after the block of keys they stand
// for, so an alias given together with its key overwrites it.
using FieldRef = std::variant<std::string Config::*, int32_t Config::*, double Config::*,
                              uint64_t Config::*, bool Config::*>;

// Pairs the accepted key text with the Config member it writes; several keys may share one member.
struct KeyEntry {
  const char* key;
  FieldRef field;
};

// Rows are applied in order, so the later row of an alias pair wins. With {"learning_rate": "0.1",
// "lr": "0.05"}, learning_rate is set to 0.1 first and then overwritten by the final "lr" row,
// leaving 0.05.
const KeyEntry kKeys[] = {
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
// Pins the table length, so adding or removing a row has to be matched by editing this count.
static_assert(std::size(kKeys) == 81);

// The std::visit in FromMap picks an overload by field type. Text is copied as given, with no
// check here, and the numeric overloads hand the key to the parse functions along with the text.
// bool has no overload because those fields go through ParseBoolKey instead.
void Convert(const char*, const std::string& text, std::string& field) { field = text; }
void Convert(const char* key, const std::string& text, int32_t& field) { field = ParseWholeInt32(key, text); }
void Convert(const char* key, const std::string& text, double& field) { field = ParseWholeDouble(key, text); }
void Convert(const char* key, const std::string& text, uint64_t& field) { field = ParseWholeUint64(key, text); }

// Threshold of the memory warning in Validate; the warning text repeats the 512.
constexpr size_t kLutWarnMiB = 512;

using setting_rules::AtLeast;
using setting_rules::Above;
using setting_rules::InClosed;
using setting_rules::InClosedOpen;
using setting_rules::InOpen;
using setting_rules::InOpenClosed;
using setting_rules::InRange;

// Throws on the first failing condition, so a config with several bad settings reports only the
// earliest one in check order.
void Require(bool ok, const char* message) {
  if (!ok) throw ConfigError(message);
}

// A rule of setting_rules.h: its message when the value fails.
void Require(const char* fault) {
  // A null message means the rule passed.
  if (fault != nullptr) throw ConfigError(fault);
}

// Runs before ValidateCommon, so the cross-sample objective rule is reported ahead of any common
// range error.
void ValidateTier3(const Config& c) {
  Require(setting_rules::CrossSampleObjective(c.tier, c.objective));
  Require(c.row_context_size >= 1, "row_context_size must be >= 1");
  // The AtLeast test comes first; an infinite row_tau passes it and is then rejected by the
  // finiteness test.
  Require(AtLeast(c.row_tau, 1e-6) && std::isfinite(c.row_tau), "row_tau must be >= 1e-6 (finite)");
  // The product is formed in double so two large int32 settings cannot overflow. For example,
  // 100000 iterations times a context of 50000 gives 5e9, which is above 2e9 and logs a warning;
  // nothing is rejected.
  if (static_cast<double>(c.num_iterations) * static_cast<double>(c.row_context_size) > 2e9) {
    Log(kWarn,
        "tier=3: row_context_size(%d) x num_iterations(%d) is large — worst-case cross-sample "
        "mixing cost is O(N x row_context_size) per block. Consider a smaller row_context_size "
        "for large N/num_iterations.",
        c.row_context_size, c.num_iterations);
  }
}

// Tier 5 returns to Validate, which still runs ValidateCommon, so GBDT and attention settings must
// stay in range even though the log says they are ignored.
void ValidateTier5(const Config& c) {
  Require(!setting_rules::IsRankingObjective(c.objective),
          "tier=5 (beta) does not support lambdarank: row-wise attention would attend across "
          "documents, violating the candidate-set leak invariant I5-β (T27)");
  // The d_model and row_dim rules take icl_heads as well, so each is checked against the head
  // count after the head count itself passes.
  Require(setting_rules::IclHeads(c.icl_heads));
  Require(setting_rules::IclDModel(c.icl_d_model, c.icl_heads));
  Require(setting_rules::IclRowDim(c.icl_row_dim, c.icl_heads));
  Require(setting_rules::IclGridLayers(c.icl_grid_layers));
  Require(setting_rules::IclIclLayers(c.icl_icl_layers));
  Require(setting_rules::IclFfnMult(c.icl_ffn_mult));
  Require(setting_rules::IclClsQueries(c.icl_cls_queries));
  // Both ends are inclusive: 8 and 65536 are accepted.
  Require(InRange(c.context_size, 8, 65536), "context_size must be in [8, 65536]");
  Require(c.icl_episode_rows >= 8, "icl_episode_rows must be >= 8");
  Require(InOpenClosed(c.icl_query_fraction, 0, 0.5), "icl_query_fraction must be in (0, 0.5]");
  Require(c.icl_epochs >= 1, "icl_epochs must be >= 1");
  Require(Above(c.icl_lr, 0), "icl_lr must be > 0");
  // An infinite rate or a decay that is no number would fail only steps into
  // training, as a non-finite loss.
  Require(std::isfinite(c.icl_lr), "icl_lr must be finite");
  Require(std::isfinite(c.icl_weight_decay), "icl_weight_decay must be finite");
  Require(InClosedOpen(c.icl_dropout, 0, 0.5), "icl_dropout must be in [0, 0.5)");
  Require(Above(c.icl_grad_clip, 0), "icl_grad_clip must be > 0");
  Require(InClosed(c.icl_warmup_frac, 0, 0.5), "icl_warmup_frac must be in [0, 0.5]");
  Log(kInfo,
      "tier=5 (beta): ICL engine — GBDT/attention parameters (num_iterations, num_tokens, ...) "
      "are ignored");
}

// Runs for every tier after the tier-specific checks; each line throws with its own message on
// failure.
void ValidateCommon(const Config& c) {
  Require(setting_rules::NumTokens(c.num_tokens));
  Require(setting_rules::NumHeads(c.num_heads));
  Require(setting_rules::DAttn(c.d_attn));
  Require(setting_rules::TokenNumLeaves(c.token_num_leaves));
  Require(setting_rules::GateNumLeaves(c.gate_num_leaves));
  // Ties the literal 256 in the message below to kMaxBins, so changing the bin limit breaks the
  // build until the message is updated.
  static_assert(kMaxBins == 256, "the max_bin message names kMaxBins");
  // Inclusive range: max_bin 2 is the smallest accepted value.
  Require(InRange(c.max_bin, 2, kMaxBins), "max_bin must be in [2, 256]");
  // 0 and negatives other than -1 are rejected; -1 means no depth limit.
  Require(c.max_depth == -1 || c.max_depth >= 1, "max_depth must be -1 (unlimited) or >= 1");
  // An infinite L1 penalty zeroes every leaf value and an infinite hessian
  // floor allows no split: a constant model, trained in silence.
  Require(AtLeast(c.lambda_l1, 0), "lambda_l1/reg_alpha must be >= 0");
  Require(std::isfinite(c.lambda_l1), "lambda_l1/reg_alpha must be finite");
  Require(AtLeast(c.min_sum_hessian_in_leaf, 0), "min_sum_hessian_in_leaf/min_child_weight must be >= 0");
  Require(std::isfinite(c.min_sum_hessian_in_leaf), "min_sum_hessian_in_leaf/min_child_weight must be finite");
  // 1 is allowed for huber_alpha but 0 is not.
  Require(InOpenClosed(c.huber_alpha, 0, 1), "huber_alpha must be in (0, 1]");
  // Both ends are excluded: 0 and 1 are rejected as quantile levels.
  Require(InOpen(c.quantile_alpha, 0, 1), "quantile_alpha/alpha must be in (0, 1)");
  Require(AtLeast(c.fair_c, 0) && std::isfinite(c.fair_c), "fair_c must be >= 0 (0 = adaptive MAD scale)");
  Require(AtLeast(c.cauchy_c, 0) && std::isfinite(c.cauchy_c), "cauchy_c must be >= 0 (0 = adaptive MAD scale)");
  Require(AtLeast(c.student_t_scale, 0) && std::isfinite(c.student_t_scale),
          "student_t_scale must be >= 0 (0 = adaptive MAD scale)");
  Require(Above(c.student_t_df, 0) && std::isfinite(c.student_t_df), "student_t_df must be > 0 (finite)");
  Require(AtLeast(c.attn_step_clip, 0), "attn_step_clip must be >= 0 (0 = off)");
  Require(InClosed(c.beta_uniform_mix, 0, 1), "beta_uniform_mix must be in [0, 1]");
  // Only 1, 2 or 3 inner refit steps are accepted.
  Require(InRange(c.inner_refit_steps, 1, 3), "inner_refit_steps must be in [1, 3]");
  Require(setting_rules::NumClass(c.num_class));
  Require(InOpenClosed(c.bagging_fraction, 0, 1), "bagging_fraction/subsample must be in (0, 1]");
  // The feature sampler casts fraction x count to an integer, which NaN
  // would make undefined.
  Require(InOpenClosed(c.feature_fraction, 0, 1), "feature_fraction/colsample_bytree must be in (0, 1]");
  Require(setting_rules::EtaAttn(c.eta_attn));
  Require(AtLeast(c.lambda_v, 0) && AtLeast(c.lambda_q, 0) && AtLeast(c.lambda_k, 0) && AtLeast(c.lambda_z, 0) &&
              AtLeast(c.lambda_ent, 0) && AtLeast(c.lambda_div, 0),
          "lambda_v/q/k/z/ent/div must be >= 0");
  // An infinite leaf-value penalty makes every Newton step 0 x inf.
  Require(std::isfinite(c.lambda_v), "lambda_v/reg_lambda must be finite");
  // A split is taken when its gain exceeds min_gain_to_split: +inf or NaN
  // takes none (a constant model). A negative value is meaningful (it lets
  // splits of no gain through).
  Require(std::isfinite(c.min_gain_to_split), "min_gain_to_split must be finite");
  // The hessian floor of the objectives and the refit, and the floor of the
  // refit's Newton denominators: a negative or infinite floor turns the
  // steps away from the minimum or to 0.
  Require(AtLeast(c.h_min, 0) && std::isfinite(c.h_min), "h_min must be >= 0 (finite)");
  Require(AtLeast(c.eps_damping, 0) && std::isfinite(c.eps_damping), "eps_damping must be >= 0 (finite)");
  // LambdaRank's pair weight: sigma <= 0 ranks the scores the wrong way round.
  Require(Above(c.sigma_rank, 0) && std::isfinite(c.sigma_rank), "sigma_rank must be > 0 (finite)");
  Require(setting_rules::AttentionMode(c.attention_mode));
  // Compared as exact, case-sensitive strings.
  Require(c.attn_mask == "full" || c.attn_mask == "feature_local", "attn_mask must be 'full' or 'feature_local'");
  // Thrown directly instead of through Require because the message includes the rejected value.
  if (c.token_plan != "auto") {
    throw ConfigError("token_plan='" + c.token_plan + "' is not supported (only 'auto' is implemented)");
  }
  // 1 is accepted (all features), 0 is not.
  Require(InOpenClosed(c.token_feature_fraction, 0, 1), "token_feature_fraction must be in (0, 1]");
}

// Entries of the readout tables (T x H x G per token leaf) and, from tier 2,
// the self-attention tables (T x T x H x L), over all blocks. After the range
// checks every factor is small and positive, so the product stays far inside
// int64 even at num_iterations = 2^31 - 1.
size_t LutMiB(const Config& c) {
  // Worked example at tier 2 with t=4, h=2, l=16, g=8 and iters=100: self_attn = 4*4*2*16 = 512
  // and t*h*g = 64, so entries = 16*100*576 = 921600.
  const int64_t t = c.num_tokens, h = c.num_heads, l = c.token_num_leaves;
  const int64_t g = c.gate_num_leaves, iters = c.num_iterations;
  const int64_t self_attn = c.tier >= 2 ? t * t * h * l : 0;
  const int64_t entries = l * iters * (t * h * g + self_attn);
  // Four bytes per float entry, and integer division truncates to whole MiB. In the example,
  // 3686400 bytes gives 3.
  return static_cast<size_t>(4 * entries / (int64_t{1} << 20));
}

}  // namespace

// A missing key leaves the field at its default. A present key is true only for "1", "true" or
// "True", so "TRUE", "yes" or "on" set it to false.
void Config::ParseBoolKey(const std::map<std::string, std::string>& params,
                          const std::string& key, bool& field) {
  const auto it = params.find(key);
  if (it == params.end()) return;
  field = it->second == "1" || it->second == "true" || it->second == "True";
}

// Starts from the member defaults and reads only keys listed in kKeys; any other key in params is
// never looked at. No validation happens here; Validate must be called separately.
Config Config::FromMap(const std::map<std::string, std::string>& params) {
  Config c;
  for (const KeyEntry& entry : kKeys) {
    std::visit(
        [&](auto member) {
          // Binds a reference to the member of c named by the pointer held in this row.
          auto& field = c.*member;
          // Chosen at compile time for each alternative of the variant, so only the bool
          // alternative reaches ParseBoolKey.
          if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, bool>) {
            ParseBoolKey(params, entry.key, field);
          } else {
            const auto it = params.find(entry.key);
            if (it != params.end()) Convert(entry.key, it->second, field);
          }
        },
        entry.field);
  }
  return c;
}

// The tier is checked before the tier branches, so ValidateTier3 and ValidateTier5 only ever see a
// tier that passed its rule.
void Config::Validate() const {
  Require(setting_rules::Objective(objective));
  Require(num_iterations >= 1, "num_iterations must be >= 1");
  Require(setting_rules::LearningRate(learning_rate));
  Require(setting_rules::Tier(tier));
  if (tier == 3) ValidateTier3(*this);
  if (tier == 5) ValidateTier5(*this);
  ValidateCommon(*this);

  // Informational only: tier 0 is accepted and simply logged.
  if (tier == 0) {
    Log(kInfo,
        "tier=0: degenerate mode: one token and one head, each block outputs the Newton leaf "
        "values of its single token tree");
  }
  // The ICL engine of tier 5 builds no readout or self-attention tables, so the estimate is
  // skipped.
  if (tier == 5) return;
  const size_t mib = LutMiB(*this);
  // Only warns; a large estimate never fails validation.
  if (mib > kLutWarnMiB) {
    Log(kWarn, "Estimated LUT memory ~%zu MB > 512 MB. Consider feature_local mask or smaller L, P.",
        mib);
  }
}

}  // namespace orvane
