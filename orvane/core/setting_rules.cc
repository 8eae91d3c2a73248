/*
 * Each check returns nullptr for a passing value, or a message naming the setting and its allowed
 * values, which the caller raises. Messages are literals or function-local statics built once by
 * Between, so every returned pointer stays valid for the rest of the program. The header's
 * positive comparisons make a NaN learning_rate or eta_attn fail.
 */
#include "orvane/core/setting_rules.h"

#include <string>

#include "orvane/core/block_limits.h"

namespace orvane::setting_rules {

namespace {

// "name must be in [lo, hi]", assembled from the bounds.
std::string Between(const char* name, int32_t lo, int32_t hi) {
  // Between("x", 1, 8) gives "x must be in [1, 8]"; both ends are inclusive.
  return std::string(name) + " must be in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

}  // namespace

// Exact, case-sensitive comparison, so "Rank" or "lambdarank_xe" is not a ranking objective.
bool IsRankingObjective(const std::string& objective) { return objective == "lambdarank" || objective == "rank"; }

const char* Objective(const std::string& objective) {
  // Only the empty string fails; any non-empty name passes here, known or not.
  return objective.empty() ? "objective must be set" : nullptr;
}

const char* NumClass(int32_t num_class) { return num_class >= 1 ? nullptr : "num_class must be >= 1"; }

const char* LearningRate(double learning_rate) {
  // Zero is refused and one accepted: 0.0 fails, 1.0 passes, NaN fails.
  return InOpenClosed(learning_rate, 0, 1) ? nullptr : "learning_rate must be in (0, 1]";
}

const char* Tier(int32_t tier) {
  // The accepted set skips 4, so tier 4 fails like any negative tier.
  const bool ok = tier == 0 || tier == 1 || tier == 2 || tier == 3 || tier == 5;
  return ok ? nullptr : "tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)";
}

const char* CrossSampleObjective(int32_t tier, const std::string& objective) {
  // Any other tier, or a non-ranking objective, passes.
  if (tier != 3 || !IsRankingObjective(objective)) return nullptr;
  return "tier=3 (cross-sample) does not support lambdarank: row attention would attend across "
         "documents, violating the candidate-set leak invariant I5";
}

const char* NumTokens(int32_t num_tokens) {
  // Built on the first call, thread-safely by the language; c_str() points into this static.
  static const std::string message = Between("num_tokens", 1, kMaxBlockTokens);
  return InRange(num_tokens, 1, kMaxBlockTokens) ? nullptr : message.c_str();
}

const char* NumHeads(int32_t num_heads) {
  static const std::string message = Between("num_heads", 1, kMaxBlockHeads);
  return InRange(num_heads, 1, kMaxBlockHeads) ? nullptr : message.c_str();
}

const char* DAttn(int32_t d_attn) {
  static const std::string message = Between("d_attn", 1, kMaxBlockDAttn);
  return InRange(d_attn, 1, kMaxBlockDAttn) ? nullptr : message.c_str();
}

const char* TokenNumLeaves(int32_t token_num_leaves) {
  // The token and gate leaf budgets share the bounds kMinLeafBudget to kMaxTreeLeaves.
  static const std::string message = Between("token_num_leaves", kMinLeafBudget, kMaxTreeLeaves);
  return InRange(token_num_leaves, kMinLeafBudget, kMaxTreeLeaves) ? nullptr : message.c_str();
}

const char* GateNumLeaves(int32_t gate_num_leaves) {
  static const std::string message = Between("gate_num_leaves", kMinLeafBudget, kMaxTreeLeaves);
  return InRange(gate_num_leaves, kMinLeafBudget, kMaxTreeLeaves) ? nullptr : message.c_str();
}

const char* EtaAttn(double eta_attn) { return InClosed(eta_attn, 0, 1) ? nullptr : "eta_attn must be in [0, 1]"; }

const char* AttentionMode(const std::string& attention_mode) {
  const bool ok = attention_mode == "qk_leaf" || attention_mode == "score_tree";
  return ok ? nullptr : "attention_mode must be 'qk_leaf' or 'score_tree'";
}

const char* IclHeads(int32_t heads) { return InRange(heads, 1, 8) ? nullptr : "icl_heads must be in [1, 8]"; }

// Heads come first in the checks, so a width is tested against a head
// count of 1 to 8 and the remainder never divides by zero.
const char* IclDModel(int32_t d_model, int32_t heads) {
  // With d_model 12 and 8 heads, 12 % 8 = 4, so it fails; 16 with 8 heads passes.
  const bool ok = InRange(d_model, 8, 256) && heads >= 1 && d_model % heads == 0;
  return ok ? nullptr : "icl_d_model must be in [8, 256] and divisible by icl_heads";
}

const char* IclRowDim(int32_t row_dim, int32_t heads) {
  const bool ok = InRange(row_dim, 8, 512) && heads >= 1 && row_dim % heads == 0;
  return ok ? nullptr : "icl_row_dim must be in [8, 512] and divisible by icl_heads";
}

const char* IclGridLayers(int32_t grid_layers) {
  return InRange(grid_layers, 1, 8) ? nullptr : "icl_grid_layers must be in [1, 8]";
}

const char* IclIclLayers(int32_t icl_layers) {
  return InRange(icl_layers, 1, 12) ? nullptr : "icl_icl_layers must be in [1, 12]";
}

const char* IclFfnMult(int32_t ffn_mult) { return InRange(ffn_mult, 1, 4) ? nullptr : "icl_ffn_mult must be in [1, 4]"; }

const char* IclClsQueries(int32_t cls_queries) {
  return InRange(cls_queries, 1, 16) ? nullptr : "icl_cls_queries must be in [1, 16]";
}

}  // namespace orvane::setting_rules
