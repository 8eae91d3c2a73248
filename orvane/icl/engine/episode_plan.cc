/*
 * Fixes a run's episode sizes and step counts from the settings and the row count, gives the
 * per-step learning-rate factor and the per-episode context draw, and reorders an episode's rows
 * class-first. PlanEpisodes rounds both the query count and the warm-up length through
 * RoundedShare, and ScheduleFactor takes the plan's warm-up and decay counts. ClassFirstOrder
 * reuses its buffers across Apply calls, and its seen flags are back to zero after each call.
 */
#include "orvane/icl/engine/episode_plan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane/core/errors.h"
#include "orvane/icl/network/label_class.h"

namespace orvane::icl {

namespace {

// fraction x count rounded half away from zero, kept in [1, count]: the
// bounds are compared in double before the conversion, and NaN gives 1.
int64_t RoundedShare(double fraction, int64_t count) {
  const double share = std::round(fraction * static_cast<double>(count));
  // A negative or NaN product fails this test and gives 1.
  if (!(share >= 1.0)) return 1;
  if (share >= static_cast<double>(count)) return count;
  return static_cast<int64_t>(share);
}

}  // namespace

EpisodePlan PlanEpisodes(const Config& config, int32_t num_rows) {
  const int64_t N = num_rows;
  const int64_t e0 = std::min<int64_t>(N, config.icl_episode_rows);
  // For N = 100 and 64 episode rows, E0 = 64 but N < 128, so E = min(100, max(50, 16)) = 50. For N
  // = 20, E0 = 20 and E = min(20, max(10, 16)) = 16.
  const int64_t E = std::min<int64_t>(N, N >= 2 * e0 ? e0 : std::max<int64_t>(N / 2, 16));
  EpisodePlan plan;
  plan.episode_rows = static_cast<int32_t>(E);
  plan.query_rows = static_cast<int32_t>(RoundedShare(config.icl_query_fraction, std::max<int64_t>(E, 1)));
  plan.context_rows = plan.episode_rows - plan.query_rows;
  if (plan.context_rows < 1) throw DataError("tier=5: episode too small (raise icl_episode_rows)");
  plan.episodes = static_cast<int32_t>(std::max<int64_t>(1, N / E));
  plan.total_steps = int64_t{std::max(config.icl_epochs, 0)} * plan.episodes;
  plan.warmup_steps = RoundedShare(config.icl_warmup_frac, std::max<int64_t>(plan.total_steps, 1));
  plan.decay_steps = std::max<int64_t>(1, plan.total_steps - plan.warmup_steps);
  return plan;
}

double ScheduleFactor(int64_t t, int64_t warmup_steps, int64_t decay_steps) {
  const double W = static_cast<double>(warmup_steps);
  // With W = 10 and D = 90: t = 10 gives 1.0; t = 55 gives progress 0.5 and a factor of 0.5; t =
  // 100 and later give 0.
  if (t - 1 < warmup_steps) return static_cast<double>(t) / W;
  const double progress = std::min(1.0, (static_cast<double>(t) - W) / static_cast<double>(decay_steps));
  return 0.5 * (1.0 + std::cos(std::numbers::pi * progress));
}

int32_t DrawContextCount(Rng& rng, int32_t context_capacity) {
  if (context_capacity < 2) return 1;
  // A capacity of 7 gives span 4, so the count is 7 minus 0 to 3, between 4 and 7.
  const uint64_t span = static_cast<uint64_t>(context_capacity / 2) + 1;
  return context_capacity - static_cast<int32_t>(rng.Next() % span);
}

ClassFirstOrder::ClassFirstOrder(int32_t n_classes, int64_t max_rows)
    : n_classes_(n_classes), seen_(static_cast<size_t>(n_classes), 0), later_(static_cast<size_t>(max_rows)) {}

void ClassFirstOrder::Apply(const float* labels, const int32_t* rows, int64_t count, int32_t* out) {
  int64_t front = 0, back = 0;
  for (int64_t i = 0; i < count; ++i) {
    // seen_ is all zero on entry, and count must not exceed max_rows, the size of later_.
    uint8_t& seen = seen_[static_cast<size_t>(LabelClass(labels[rows[i]], n_classes_))];
    if (seen == 0) {
      seen = 1;
      out[front++] = rows[i];
    } else {
      later_[static_cast<size_t>(back++)] = rows[i];
    }
  }
  // Only the classes met are cleared: a class count far above the episode
  // size costs nothing per episode.
  for (int64_t i = 0; i < front; ++i) seen_[static_cast<size_t>(LabelClass(labels[out[i]], n_classes_))] = 0;
  std::copy_n(later_.begin(), back, out + front);
}

}  // namespace orvane::icl
