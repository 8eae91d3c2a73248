// The grouping of features into tokens (one token tree each) and which token
// may attend to which.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/rng.h"

namespace orvane {

struct TokenPlan {
  int32_t num_tokens = 0;
  std::vector<std::vector<int32_t>> token_features;  // T ascending feature lists
  std::vector<int32_t> token_kind;  // 0 feature group, 1 filler, 2 missing-value token
  // Bit k of mask t: token t may attend token k. A word holds 32 tokens; with
  // T >= 32 token k is bit k mod 32 and "all tokens" is all ones.
  std::vector<uint32_t> token_masks;
};

class TokenPlanner {
 public:
  // The most tokens a plan may request: a data set's own num_tokens is never
  // validated, and each token costs a feature list.
  static constexpr int32_t kMaxPlannedTokens = 4096;

  // bins: one column of num_data codes per feature (code 0 = missing);
  // is_categorical and missing_rate: one entry per feature. Throws DataError
  // when a plan is needed (tier not 0, features present) and num_tokens is
  // below 1 or above kMaxPlannedTokens, or when a random filler needs its size
  // and token_feature_fraction is NaN.
  static TokenPlan Build(const std::vector<std::vector<uint8_t>>& bins, int num_data, int num_features,
                         const Config& cfg, const std::vector<bool>& is_categorical,
                         const std::vector<double>& missing_rate);

  // k distinct indices of 0..n-1, ascending: the first k of a shuffle of
  // 0..n-1 (n - 1 draws of rng).
  static std::vector<int32_t> SampleFeatures(Rng& rng, int n, int k);
};

}  // namespace orvane
