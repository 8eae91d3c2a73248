// The shape of one tier-5 training run, fixed before the first step: episode
// size, queries and context capacity per episode, episodes per epoch, and the
// learning-rate schedule's step counts. Pure functions of the settings and the
// training row count, so every number can be checked without a network.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/rng.h"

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

// The context count of one episode: C - (Next() mod (C/2 + 1)), in
// [C - C/2, C], from one draw of the run's generator when C >= 2; 1 without
// a draw otherwise.
int32_t DrawContextCount(Rng& rng, int32_t context_capacity);

// Reorders a classification episode so that the first row met of every class
// comes first, then the other rows, each part in the order met: when the
// context holds at least as many rows as there are classes present, every one
// of them has a labelled example in it. Buffers sized once per run.
class ClassFirstOrder {
 public:
  ClassFirstOrder(int32_t n_classes, int64_t max_rows);
  // rows[0, count) into out[0, count); classes by LabelClass.
  void Apply(const float* labels, const int32_t* rows, int64_t count, int32_t* out);

 private:
  int32_t n_classes_;
  std::vector<uint8_t> seen_;
  std::vector<int32_t> later_;
};

}  // namespace orvane::icl
