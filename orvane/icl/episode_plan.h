// The shape of one tier-5 training run, fixed before the first step: episode
// size, queries and context capacity per episode, episodes per epoch, and the
// learning-rate schedule's step counts. Pure functions of the settings and the
// training row count, so every number can be checked without a network.
#pragma once

#include <cstdint>

#include "orvane/core/config.h"

namespace orvane::icl {

struct EpisodePlan {
  int32_t episode_rows = 0;   // E
  int32_t query_rows = 0;     // Q, at least 1
  int32_t context_rows = 0;   // C = E - Q, the most context rows an episode uses
  int32_t episodes = 0;       // P per epoch, at least 1
  int64_t total_steps = 0;    // S = epochs x P
  int64_t warmup_steps = 0;   // W, at least 1
  int64_t decay_steps = 0;    // D = max(1, S - W)
};

// E0 = min(N, icl_episode_rows); E = E0 when N >= 2 E0, else min(N, max(N/2, 16));
// Q = icl_query_fraction x E and W = icl_warmup_frac x S rounded half away from
// zero (at least 1). Throws DataError "tier=5: episode too small (raise
// icl_episode_rows)" when C < 1. The roundings are clamped before they are
// converted, so settings that never passed Config::Validate (NaN fractions)
// cannot reach an undefined conversion.
EpisodePlan PlanEpisodes(const Config& config, int32_t num_rows);

// The learning-rate factor of step t (1-based): t / W during the warm-up
// (t - 1 < W), then a half cosine from 1 at t = W down to 0 at t = W + D.
double ScheduleFactor(int64_t t, int64_t warmup_steps, int64_t decay_steps);

}  // namespace orvane::icl
