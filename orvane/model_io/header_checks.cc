/*
 * Checks a loaded model file's settings and body against each other and throws IOError "Invalid
 * model file: ..." at the first mismatch. CheckBlockHeader tests each block-model header setting
 * against the setting rules, then checks that the objective and num_class give a valid output
 * count. CheckBodyAgreesWithHeader compares the body's output count, init scores and every block's
 * shape with those settings. CheckTier5Header does the same job for a tier-5 header, comparing it
 * with the network dimensions read from the file.
 */
#include "orvane/model_io/header_checks.h"

#include <algorithm>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/core/number_text.h"
#include "orvane/core/objectives/objective.h"
#include "orvane/core/setting_rules.h"

namespace orvane::model_io {

namespace {

[[noreturn]] void Refuse(const std::string& what) { throw IOError("Invalid model file: " + what); }

// "header key=value (the booster's message)" when the rule refuses the value.
void Rule(const char* fault, const char* key, const std::string& value) {
  // A setting rule returns null for an accepted value and otherwise its message, which is appended
  // after the key and the value as this file prints it.
  if (fault != nullptr) Refuse(std::string("header ") + key + "=" + value + " (" + fault + ")");
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Both values are widened to int64_t, so int32 settings compare exactly; b is the block's index in
// model.blocks and is named in the message.
void Agree(int64_t block_value, int64_t header_value, size_t b, const char* what) {
  if (block_value == header_value) return;
  Refuse("block " + std::to_string(b) + " " + what + "=" + std::to_string(block_value) + " differs from the header's " +
         std::to_string(header_value));
}

}  // namespace

void CheckBlockHeader(const Config& c) {
  namespace rules = setting_rules;
  // Doubles are printed here with 9 significant digits, while the header itself stores only 6.
  Rule(rules::LearningRate(c.learning_rate), "learning_rate", FormatG(c.learning_rate, 9));
  Rule(rules::Tier(c.tier), "tier", std::to_string(c.tier));
  // This runs after the tier rule, so an out-of-range tier gets that rule's message rather than
  // this one.
  if (c.tier == 5) Refuse("header tier=5 in a block-model file (tier-5 models are version 4)");
  Rule(rules::CrossSampleObjective(c.tier, c.objective), "objective", Quoted(c.objective));
  Rule(rules::NumTokens(c.num_tokens), "num_tokens", std::to_string(c.num_tokens));
  Rule(rules::NumHeads(c.num_heads), "num_heads", std::to_string(c.num_heads));
  Rule(rules::DAttn(c.d_attn), "d_attn", std::to_string(c.d_attn));
  Rule(rules::NumClass(c.num_class), "num_class", std::to_string(c.num_class));
  Rule(rules::EtaAttn(c.eta_attn), "eta_attn", FormatG(c.eta_attn, 9));
  Rule(rules::AttentionMode(c.attention_mode), "attention_mode", Quoted(c.attention_mode));
  // An empty objective marks an untrained model, so there is no objective whose output count could
  // be checked.
  if (c.objective.empty()) return;
  const int32_t outputs = ObjectiveOutputs(c.objective, c.num_class);
  // A negative count means the objective name is not known.
  if (outputs < 0) Refuse("header objective=" + Quoted(c.objective) + " names no objective");
  const std::string fault = ObjectiveOutputsFault(c.objective, outputs, c.num_class);
  if (!fault.empty()) Refuse("header " + fault);
}

void CheckBodyAgreesWithHeader(const Model& model) {
  const Config& c = model.config;
  // A num_class of 0 or 1 gives one output, while 3 gives three.
  const int32_t k = std::max(c.num_class, 1);
  if (model.num_outputs != k) {
    Refuse("num_outputs=" + std::to_string(model.num_outputs) + " but the header's objective and num_class give " +
           std::to_string(k));
  }
  const bool untrained = c.objective.empty();
  if (untrained && !model.blocks.empty()) Refuse("blocks without an objective in the header");
  // A trained model needs one init score per output, and an untrained one needs none; three
  // classes therefore need exactly three scores.
  const size_t scores = untrained ? 0 : static_cast<size_t>(k);
  if (model.init_score.size() != scores) {
    Refuse(std::to_string(model.init_score.size()) + " init scores for " + std::to_string(untrained ? 0 : k) +
           (untrained ? " (a model without an objective has none)" : " outputs"));
  }
  // Tier 0 is one token and one head whatever the header's counts say.
  const int32_t tokens = c.tier == 0 ? 1 : c.num_tokens;
  const int32_t heads = c.tier == 0 ? 1 : c.num_heads;
  for (size_t b = 0; b < model.blocks.size(); ++b) {
    const AttentiveBlock& blk = model.blocks[b];
    // The tier is compared with the header's value as stored, but tokens and heads are compared
    // with the tier-0 adjusted counts.
    Agree(blk.tier, c.tier, b, "tier");
    Agree(blk.num_tokens, tokens, b, "num_tokens");
    Agree(blk.num_heads, heads, b, "num_heads");
    Agree(blk.d_attn, c.d_attn, b, "d_attn");
    if (blk.attention_mode != c.attention_mode) {
      Refuse("block " + std::to_string(b) + " attention_mode=" + Quoted(blk.attention_mode) +
             " differs from the header's " + Quoted(c.attention_mode));
    }
  }
}

void CheckTier5Header(const Config& c, const icl::IclDims& dims) {
  if (c.tier != 5) {
    Refuse("header tier=" + std::to_string(c.tier) + " in a tier-5 file (version 4 holds tier-5 models only)");
  }
  Rule(setting_rules::NumClass(c.num_class), "num_class", std::to_string(c.num_class));
  if (c.objective.find('"') != std::string::npos) {
    Refuse("header objective=" + Quoted(c.objective) + " holds a double quote (no writer stores one)");
  }
  // Ranking objectives are refused here even when their name and class count would pass the other
  // checks.
  if (setting_rules::IsRankingObjective(c.objective)) {
    Refuse("header objective=" + Quoted(c.objective) + " in a tier-5 file (tier 5 does not support lambdarank)");
  }
  // The expected dimensions are rebuilt from the header's settings and the file's feature count.
  // Class counts are compared only for classifiers, so a regression network must match just in its
  // kind and output count.
  const icl::IclDims expect = icl::IclDims::FromConfig(c, dims.n_features);
  if (expect.is_classification != dims.is_classification || expect.n_out != dims.n_out ||
      (dims.is_classification && expect.n_classes != dims.n_classes)) {
    Refuse("tier-5 network (" + std::string(dims.is_classification ? "classifier" : "regression") + ", " +
           std::to_string(dims.n_classes) + " classes, " + std::to_string(dims.n_out) +
           " outputs) differs from what the header's objective=" + Quoted(c.objective) +
           " and num_class=" + std::to_string(c.num_class) + " give");
  }
}

}  // namespace orvane::model_io
