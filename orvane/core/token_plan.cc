#include "orvane/core/token_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "orvane/core/code_distance.h"
#include "orvane/core/errors.h"

namespace orvane {
namespace {

// Clustering looks at no more numeric features and rows than these.
constexpr int64_t kMaxClusteredFeatures = 512;
constexpr int64_t kMaxCorrelationRows = 100000;

// Average-linkage merging of m singletons down to k clusters over the distance
// matrix (m x m, row-major, updated in place). The surviving index of a merge is
// always the smaller one, so a cluster is represented by its smallest member;
// returns each position's cluster number, clusters numbered by representative.
// Plain O(m^3) scan: with m <= 512 it costs tens of milliseconds.
std::vector<int32_t> MergeClusters(std::vector<double>& dist, int64_t m, int64_t k) {
  std::vector<bool> active(m, true);
  std::vector<double> size(m, 1.0);
  std::vector<std::vector<int64_t>> members(m);
  for (int64_t p = 0; p < m; ++p) members[p] = {p};
  for (int64_t clusters = m; clusters > k; --clusters) {
    int64_t best_a = -1, best_b = -1;
    double best = 1e18;
    for (int64_t a = 0; a < m; ++a) {
      if (!active[a]) continue;
      const double* row = dist.data() + a * m;
      for (int64_t b = a + 1; b < m; ++b) {
        if (active[b] && row[b] < best) {
          best = row[b];
          best_a = a;
          best_b = b;
        }
      }
    }
    const int64_t a = best_a, b = best_b;
    const double sa = size[a], sb = size[b];
    for (int64_t l = 0; l < m; ++l) {
      if (!active[l] || l == a || l == b) continue;
      const double d = std::fma(sa, dist[a * m + l], dist[b * m + l] * sb) / (sa + sb);
      dist[a * m + l] = d;
      dist[l * m + a] = d;
    }
    members[a].insert(members[a].end(), members[b].begin(), members[b].end());
    size[a] = sa + sb;
    active[b] = false;
  }
  std::vector<int32_t> label(m, 0);
  int32_t next = 0;
  for (int64_t a = 0; a < m; ++a) {
    if (!active[a]) continue;
    for (const int64_t p : members[a]) label[p] = next;
    ++next;
  }
  return label;
}

// Cluster label of each numeric position; k = min(G, m) groups.
std::vector<int32_t> NumericLabels(const std::vector<std::vector<uint8_t>>& bins, const std::vector<int32_t>& numeric,
                                   int64_t num_data, int64_t groups) {
  const int64_t m = static_cast<int64_t>(numeric.size());
  const int64_t k = std::min(groups, m);
  std::vector<int32_t> label(m, 0);
  if (k >= 2 && m >= 2 && m <= kMaxClusteredFeatures) {
    if (groups < m) {
      std::vector<const uint8_t*> columns(m);
      for (int64_t p = 0; p < m; ++p) columns[p] = bins[numeric[p]].data();
      std::vector<double> dist = CodeDistanceMatrix(columns, std::min(num_data, kMaxCorrelationRows));
      label = MergeClusters(dist, m, k);
    } else {
      // As many groups as features: nothing merges, so the distances are not needed.
      for (int64_t p = 0; p < m; ++p) label[p] = static_cast<int32_t>(p);
    }
  } else if (k >= 2) {
    for (int64_t p = 0; p < m; ++p) label[p] = static_cast<int32_t>(p % k);
  }
  return label;
}

// Size of a random filler: (int)(fraction * F) clamped to [1, F], the clamp
// applied before the cast so that huge or infinite fractions stay defined.
int RandomFillerSize(double fraction, int num_features) {
  if (std::isnan(fraction)) {
    throw DataError("token_feature_fraction must be a number for token planning, got nan");
  }
  const double s = fraction * num_features;
  if (!(s >= 1.0)) return 1;
  if (s >= num_features) return num_features;
  return static_cast<int>(s);
}

// Masks over 32-bit words: token u is bit u mod 32 (exact while T < 32).
void FeatureLocalMasks(TokenPlan& plan, int num_features, int missing_token, uint32_t all) {
  // residues[f]: the bits of the tokens that hold feature f. A token's mask is
  // the union over its features, which holds its own bit and the bit of every
  // token it shares a feature with; the cost is linear in the plan's size.
  std::vector<uint32_t> residues(num_features, 0);
  for (int32_t t = 0; t < plan.num_tokens; ++t) {
    for (const int32_t f : plan.token_features[t]) residues[f] |= 1u << (t & 31);
  }
  for (int32_t t = 0; t < plan.num_tokens; ++t) {
    uint32_t mask = 1u << (t & 31);
    if (missing_token >= 0) mask |= 1u << (missing_token & 31);
    for (const int32_t f : plan.token_features[t]) mask |= residues[f];
    plan.token_masks[t] = mask;
  }
  if (missing_token >= 0) plan.token_masks[missing_token] = all;
}

}  // namespace

TokenPlan TokenPlanner::Build(const std::vector<std::vector<uint8_t>>& bins, int num_data, int num_features,
                              const Config& cfg, const std::vector<bool>& is_categorical,
                              const std::vector<double>& missing_rate) {
  TokenPlan plan;
  const int num_f = std::max(num_features, 0);
  if (num_f == 0 || cfg.tier == 0) {
    plan.num_tokens = 1;
    plan.token_features.emplace_back();
    for (int f = 0; f < num_f; ++f) plan.token_features[0].push_back(f);
    plan.token_kind = {0};
    plan.token_masks = {1u};
    return plan;
  }

  // A data set's own settings are never validated: keep the count planned
  // bounded and every cast below defined.
  const int64_t tmax = cfg.num_tokens;
  if (tmax < 1) {
    throw DataError("num_tokens must be >= 1 for token planning, got " + std::to_string(cfg.num_tokens));
  }
  if (tmax > kMaxPlannedTokens) {
    throw DataError("num_tokens must be <= " + std::to_string(kMaxPlannedTokens) + " for token planning, got " +
                    std::to_string(cfg.num_tokens));
  }
  const int64_t groups = (tmax + 1) / 2;

  std::vector<int32_t> numeric, categorical;
  for (int f = 0; f < num_f; ++f) (is_categorical[f] ? categorical : numeric).push_back(f);

  auto add = [&plan](std::vector<int32_t> features, int32_t kind) {
    plan.token_features.push_back(std::move(features));
    plan.token_kind.push_back(kind);
  };
  auto count = [&plan]() { return static_cast<int64_t>(plan.token_features.size()); };

  if (!numeric.empty()) {
    const std::vector<int32_t> label = NumericLabels(bins, numeric, num_data, groups);
    const int64_t k = std::min<int64_t>(groups, static_cast<int64_t>(numeric.size()));
    std::vector<std::vector<int32_t>> clusters(k);
    for (size_t p = 0; p < numeric.size(); ++p) clusters[label[p]].push_back(numeric[p]);
    for (auto& c : clusters) {
      if (!c.empty()) add(std::move(c), 0);
    }
  }
  if (!categorical.empty() && count() < tmax) add(categorical, 0);

  int missing_token = -1;
  std::vector<int32_t> often_missing;
  for (int f = 0; f < num_f; ++f) {
    if (missing_rate[f] > 0.05) often_missing.push_back(f);
  }
  if (!often_missing.empty() && cfg.missing_token != "off" && count() < tmax) {
    missing_token = static_cast<int>(count());
    add(std::move(often_missing), 2);
  }

  Rng rng(cfg.seed * kGolden64 + 42);
  bool first_filler = true;
  while (count() < tmax) {
    if (first_filler) {
      std::vector<int32_t> all_features(num_f);
      for (int f = 0; f < num_f; ++f) all_features[f] = f;
      add(std::move(all_features), 1);
      first_filler = false;
    } else {
      add(SampleFeatures(rng, num_f, RandomFillerSize(cfg.token_feature_fraction, num_f)), 1);
    }
  }

  plan.num_tokens = static_cast<int32_t>(count());
  const uint32_t all = plan.num_tokens < 32 ? (1u << plan.num_tokens) - 1u : 0xFFFFFFFFu;
  plan.token_masks.assign(plan.num_tokens, all);
  if (cfg.attn_mask != "full" && cfg.tier >= 2) FeatureLocalMasks(plan, num_f, missing_token, all);
  return plan;
}

std::vector<int32_t> TokenPlanner::SampleFeatures(Rng& rng, int n, int k) {
  std::vector<int32_t> v(std::max(n, 0));
  for (int i = 0; i < n; ++i) v[i] = i;
  rng.Shuffle(v);
  v.resize(std::clamp<size_t>(static_cast<size_t>(std::max(k, 0)), 0, v.size()));
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace orvane
