// Range tests of the settings, and the rules of the settings that a model
// file's header also stores or that a block run checks again. Config::Validate
// applies every rule; the model reader applies the header's to a file, so that
// a loaded model holds only settings a booster accepts, and the booster applies
// the block shape's before each block run. Each rule lives here once; where a
// rule is broken, the caller raises its own error with its own text.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::setting_rules {

// Written as positive tests, so that a NaN, which compares false with
// everything, fails every range. Infinity passes where the range is open
// towards it (AtLeast(inf, 0)) and fails where it is bounded.
inline bool AtLeast(double v, double lo) { return v >= lo; }
inline bool Above(double v, double lo) { return v > lo; }
inline bool InClosed(double v, double lo, double hi) { return v >= lo && v <= hi; }
inline bool InOpenClosed(double v, double lo, double hi) { return v > lo && v <= hi; }
inline bool InClosedOpen(double v, double lo, double hi) { return v >= lo && v < hi; }
inline bool InOpen(double v, double lo, double hi) { return v > lo && v < hi; }
inline bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Only the two names that create the LambdaRank objective, compared whole.
bool IsRankingObjective(const std::string& objective);

// The header's settings. Each returns the message Validate raises for the
// value, or nullptr when the value passes.
const char* Objective(const std::string& objective);
const char* NumClass(int32_t num_class);
const char* LearningRate(double learning_rate);
const char* Tier(int32_t tier);
// Cross-sample attention (tier 3) with the ranking objective.
const char* CrossSampleObjective(int32_t tier, const std::string& objective);
const char* NumTokens(int32_t num_tokens);
const char* NumHeads(int32_t num_heads);
const char* DAttn(int32_t d_attn);
// Leaf budgets of the token and gate trees; a file does not store them.
const char* TokenNumLeaves(int32_t token_num_leaves);
const char* GateNumLeaves(int32_t gate_num_leaves);
const char* EtaAttn(double eta_attn);
const char* AttentionMode(const std::string& attention_mode);

// The tier-5 network's shape, which a tier-5 model file stores as its dims.
// The attention widths must split evenly into the heads.
const char* IclHeads(int32_t heads);
const char* IclDModel(int32_t d_model, int32_t heads);
const char* IclRowDim(int32_t row_dim, int32_t heads);
const char* IclGridLayers(int32_t grid_layers);
const char* IclIclLayers(int32_t icl_layers);
const char* IclFfnMult(int32_t ffn_mult);
const char* IclClsQueries(int32_t cls_queries);

}  // namespace orvane::setting_rules
