/*
 * Computes LambdaRank gradients and a metric of one minus the mean NDCG over query groups given as
 * row boundaries. Init copies the training boundaries, which GetGradients and EvalMetric fall back
 * on, and fills a discount table. For each group, the top k rows are sorted by label for the ideal
 * DCG and then by score for the current ranking. Gains and rank discounts go into Scratch buffers,
 * and a lambda is spread over the pairs where one label is higher than the other: either all such
 * pairs or a seeded reservoir sample. One Scratch, sized to the largest group, is reused across
 * the groups of a call.
 */
#include "orvane/core/objectives/lambdarank.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/errors.h"
#include "orvane/core/number_text.h"
#include "orvane/core/rng.h"

namespace orvane {

namespace {

// Label 0 gives 0 and label 3 gives 7; a large enough label overflows to infinity, which
// CheckLabels refuses.
inline double Gain(float label) { return std::exp2(static_cast<double>(label)) - 1.0; }

// Highest key first, NaN after every number, equal keys by lower row. A strict
// weak order in every case, so the sorts are safe and their result is the same
// on every standard library.
inline bool HigherFirst(double a, int32_t row_a, double b, int32_t row_b) {
  const bool nan_a = std::isnan(a);
  const bool nan_b = std::isnan(b);
  // When exactly one key is NaN, the number comes first, so a precedes b only when b is the NaN.
  if (nan_a != nan_b) return nan_b;
  if (!nan_a && a != b) return a > b;
  return row_a < row_b;
}

// Puts the k rows of [begin, end) that come first by HigherFirst on key(row),
// in that order, at the front of `order`.
template <typename Key>
void SortTopRows(std::vector<int32_t>& order, int32_t begin, int32_t end, int64_t k, Key&& key) {
  order.resize(static_cast<size_t>(end - begin));
  std::iota(order.begin(), order.end(), begin);
  // Needs k <= end - begin. Only the first k places are ordered, and only those ranks get a
  // discount or a gain term.
  std::partial_sort(order.begin(), order.begin() + k, order.end(),
                    [&](int32_t a, int32_t b) { return HigherFirst(key(a), a, key(b), b); });
}

int64_t LargestGroup(const std::vector<int32_t>& boundaries, int64_t n) {
  // With no boundaries, or only one, all n rows form a single group.
  if (boundaries.size() <= 1) return n;
  int64_t largest = 0;
  for (size_t g = 0; g + 1 < boundaries.size(); ++g) {
    largest = std::max<int64_t>(largest, static_cast<int64_t>(boundaries[g + 1]) - boundaries[g]);
  }
  return largest;
}

// Ascending, from 0 to n: every group lies inside the n rows.
bool BoundariesCover(const std::vector<int32_t>& boundaries, int n) {
  // Callers reach this only with at least two entries.
  if (boundaries.front() < 0 || boundaries.back() != n) return false;
  for (size_t g = 0; g + 1 < boundaries.size(); ++g) {
    if (boundaries[g] > boundaries[g + 1]) return false;
  }
  return true;
}

}  // namespace

void LambdaRankObjective::Scratch::Reserve(int64_t max_group) {
  // Only reserves capacity, so the vectors stay empty; a negative size is clamped to 0.
  const auto m = static_cast<size_t>(std::max<int64_t>(max_group, 0));
  order.reserve(m);
  gain.reserve(m);
  rank_discount.reserve(m);
}

LambdaRankObjective::LambdaRankObjective(const Config& cfg)
    : sigma_(cfg.sigma_rank),
      ndcg_truncation_(cfg.ndcg_truncation),
      max_pairs_per_group_(cfg.max_pairs_per_group),
      h_min_(cfg.h_min),
      seed_(cfg.seed) {
  // Zero is allowed: every group then skips its gradients and scores an NDCG of 0.
  if (ndcg_truncation_ < 0) {
    throw ConfigError("ndcg_truncation must be >= 0, got " + std::to_string(ndcg_truncation_));
  }
}

void LambdaRankObjective::Init(const Dataset& train) {
  query_boundaries_ = train.query_boundaries;
  // Ranks and cut-offs never exceed the largest group, so a huge truncation
  // costs no memory; larger groups met later compute their discounts (Discount).
  const int64_t size = std::min<int64_t>(ndcg_truncation_, LargestGroup(query_boundaries_, train.NumData())) + 2;
  // Example: a truncation of 10 with a largest group of 4 gives a table of 6 entries, indices 0 to
  // 5.
  discount_.resize(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i) discount_[static_cast<size_t>(i)] = DiscountAt(i);
}

void LambdaRankObjective::CheckLabels(const Dataset& data, const char* set_name) const {
  const int64_t n = std::min<int64_t>(data.NumData(), static_cast<int64_t>(data.labels.size()));
  const float* label = data.labels.data();
  const auto refuse = [&](int64_t row, const char* why) {
    throw DataError("LambdaRank label " + FormatG(label[row], 9) + " at row " + std::to_string(row) + " of the " +
                    set_name + " set " + why);
  };
  for (int64_t i = 0; i < n; ++i) {
    // Written as !(>= 0) so that NaN is refused too, under the same message.
    if (!(label[i] >= 0.0f)) refuse(i, "is negative");
  }
  std::vector<int32_t> boundaries = data.query_boundaries;
  // Boundaries that do not end at n are replaced by one group of all rows, so the overflow check
  // still covers every label.
  if (boundaries.size() <= 1 || boundaries.back() != n) boundaries = {0, static_cast<int32_t>(n)};
  Scratch scratch;
  scratch.Reserve(LargestGroup(boundaries, n));
  for (size_t g = 0; g + 1 < boundaries.size(); ++g) {
    const int32_t begin = boundaries[g], end = boundaries[g + 1];
    const int64_t k = std::min<int64_t>(ndcg_truncation_, end - begin);
    // An infinite ideal DCG means a gain overflowed. order[0], the group's highest label after
    // IdealDcg's sort, is the row named.
    if (k <= 0 || std::isfinite(IdealDcg(label, begin, end, k, scratch))) continue;
    refuse(scratch.order[0], "is too large: the gains 2^label - 1 of its query group overflow");
  }
}

std::vector<double> LambdaRankObjective::InitScores(const Dataset& data) const {
  // Every row starts at 0, since the pair terms and the ranking depend only on score differences
  // within a group.
  return std::vector<double>(static_cast<size_t>(data.NumData()), 0.0);
}

double LambdaRankObjective::IdealDcg(const float* label, int32_t begin, int32_t end, int64_t k,
                                     Scratch& scratch) const {
  SortTopRows(scratch.order, begin, end, k, [&](int32_t row) { return static_cast<double>(label[row]); });
  double idcg = 0.0;
  // Leaves scratch.order sorted by label, and CheckLabels reads that order afterwards.
  for (int64_t i = 0; i < k; ++i) idcg = std::fma(Gain(label[scratch.order[i]]), Discount(i), idcg);
  return idcg;
}

void LambdaRankObjective::GroupLambdas(const double* score, const float* label, const float* weight,
                                       int32_t begin, int32_t end, double* grad, double* hess,
                                       Scratch& scratch) const {
  const int64_t m = static_cast<int64_t>(end) - begin;
  // A one-row group, a zero truncation or an ideal DCG near 0 returns before the h_min_ floor, so
  // its grad and hess stay as they were.
  if (m <= 1) return;
  const int64_t k = std::min<int64_t>(ndcg_truncation_, m);
  if (k <= 0) return;
  const double idcg = IdealDcg(label, begin, end, k, scratch);
  if (idcg < 1e-15) return;

  // Only ranks below trunc (= the first k of the score order) have a discount.
  SortTopRows(scratch.order, begin, end, k, [&](int32_t row) { return score[row]; });
  scratch.rank_discount.assign(static_cast<size_t>(m), 0.0);
  // Indexed by row - begin; rows ranked k or lower by score keep a discount of 0.
  for (int64_t r = 0; r < k; ++r) scratch.rank_discount[static_cast<size_t>(scratch.order[r] - begin)] = Discount(r);
  scratch.gain.resize(static_cast<size_t>(m));
  for (int64_t i = 0; i < m; ++i) scratch.gain[static_cast<size_t>(i)] = Gain(label[begin + i]);

  const double sigma2 = sigma_ * sigma_;
  auto apply_pair = [&](int32_t i, int32_t j) {
    // The sigmoid of sigma*(s_j - s_i) is near 1 when the lower-labelled j outscores i, so
    // misordered pairs push hardest.
    const double rho = 1.0 / (std::exp(sigma_ * (score[i] - score[j])) + 1.0);
    // Example: gains 7 and 1 at discounts 1 and 0.5 give |6 * 0.5| / idcg = 3 / idcg.
    const double d_ndcg = std::fabs((scratch.gain[i - begin] - scratch.gain[j - begin]) *
                                    (scratch.rank_discount[i - begin] - scratch.rank_discount[j - begin])) /
                          idcg;
    const double lambda = rho * (sigma_ * d_ndcg);
    const double w_i = RowWeight(weight, i);
    const double w_j = RowWeight(weight, j);
    // i, the higher label, gets a negative gradient, which raises its score, and j gets the same
    // lambda positively; each is scaled by its own weight.
    grad[i] = std::fma(-w_i, lambda, grad[i]);
    grad[j] = std::fma(w_j, lambda, grad[j]);
    const double h = (1.0 - rho) * (rho * (sigma2 * d_ndcg));
    hess[i] = std::fma(w_i, h, hess[i]);
    hess[j] = std::fma(w_j, h, hess[j]);
  };

  // Pairs (i, j) with label_i > label_j, i outer and j inner, both in row order.
  if (max_pairs_per_group_ < 1) {
    // Every pair is applied: a group of m rows can give up to m*(m-1)/2 pairs.
    for (int32_t i = begin; i < end; ++i) {
      for (int32_t j = begin; j < end; ++j) {
        if (label[i] > label[j]) apply_pair(i, j);
      }
    }
  } else {
    // Reservoir of P slots over the enumeration: the c-th pair (c > P) takes
    // slot floor(u * c) when that is below P. The generator depends on the
    // group's first row only, so a group's sample is fixed by its position.
    const auto slots = static_cast<size_t>(max_pairs_per_group_);
    // With seed_ and begin fixed, the same group draws the same sample on every call.
    Rng rng(seed_ * kGolden64 + static_cast<uint64_t>(begin) + 1);
    auto& held = scratch.pairs;
    held.clear();
    int64_t seen = 0;
    for (int32_t i = begin; i < end; ++i) {
      for (int32_t j = begin; j < end; ++j) {
        if (!(label[i] > label[j])) continue;
        ++seen;
        if (held.size() < slots) {
          held.emplace_back(i, j);
        } else {
          // Example: with 2 slots, the 4th pair replaces a held one when floor(u * 4) is 0 or 1,
          // that is when u is below 0.5.
          const auto slot = static_cast<int64_t>(rng.Uniform() * static_cast<double>(seen));
          if (slot < static_cast<int64_t>(slots)) held[static_cast<size_t>(slot)] = {i, j};
        }
      }
    }
    for (const auto& [i, j] : held) apply_pair(i, j);
  }

  // Rows that took part in no pair get h_min_ here instead of 0.
  for (int32_t row = begin; row < end; ++row) hess[row] = std::max(hess[row], h_min_);
}

void LambdaRankObjective::ComputeGroupLambdas(const double* score, const float* label, const float* weight,
                                              int32_t begin, int32_t end, double* grad, double* hess) const {
  Scratch scratch;
  scratch.Reserve(static_cast<int64_t>(end) - begin);
  GroupLambdas(score, label, weight, begin, end, grad, hess, scratch);
}

void LambdaRankObjective::GetGradients(const double* score, int n, const float* label, const float* weight,
                                       double* grad, double* hess) const {
  if (n <= 0) return;
  // Zeroed first because GroupLambdas only adds to grad and hess.
  std::fill(grad, grad + n, 0.0);
  std::fill(hess, hess + n, 0.0);
  Scratch scratch;
  if (query_boundaries_.size() <= 1) {
    scratch.Reserve(n);
    GroupLambdas(score, label, weight, 0, n, grad, hess, scratch);
    return;
  }
  // The boundaries were copied from the training set: scores of another row
  // count would send groups past the arrays.
  if (!BoundariesCover(query_boundaries_, n)) {
    throw DataError("GetGradients: group boundaries do not match the number of rows");
  }
  // One Scratch is reserved to the largest group and shared by all groups, so no group
  // reallocates.
  scratch.Reserve(LargestGroup(query_boundaries_, n));
  for (size_t g = 0; g + 1 < query_boundaries_.size(); ++g) {
    GroupLambdas(score, label, weight, query_boundaries_[g], query_boundaries_[g + 1], grad, hess, scratch);
  }
}

double LambdaRankObjective::GroupNdcg(const double* score, const float* label, int32_t begin, int32_t end,
                                      Scratch& scratch) const {
  const int64_t m = static_cast<int64_t>(end) - begin;
  if (m <= 0) return 0.0;
  const int64_t k = std::min<int64_t>(ndcg_truncation_, m);
  const double idcg = IdealDcg(label, begin, end, k, scratch);
  // Runs after IdealDcg, so this score sort overwrites the label order in the shared buffer.
  SortTopRows(scratch.order, begin, end, k, [&](int32_t row) { return score[row]; });
  double dcg = 0.0;
  for (int64_t i = 0; i < k; ++i) dcg = std::fma(Gain(label[scratch.order[i]]), Discount(i), dcg);
  // A group whose labels are all 0 has an ideal DCG of 0 and counts as NDCG 0, adding a full 1 to
  // its share of the loss.
  return idcg > 0.0 ? dcg / idcg : 0.0;
}

double LambdaRankObjective::GroupNdcg(const double* score, const float* label, int32_t begin,
                                      int32_t end) const {
  Scratch scratch;
  scratch.Reserve(static_cast<int64_t>(end) - begin);
  return GroupNdcg(score, label, begin, end, scratch);
}

double LambdaRankObjective::SumGroupNdcgBlocked(const double* score, const float* label,
                                                const std::vector<int32_t>& boundaries) const {
  const int64_t groups = static_cast<int64_t>(boundaries.size()) - 1;
  if (groups <= 0) return 0.0;
  Scratch scratch;
  scratch.Reserve(LargestGroup(boundaries, boundaries.back()));
  // The single Scratch is shared by every call of this lambda.
  return BlockedSum(groups, [&](int64_t g) {
    return GroupNdcg(score, label, boundaries[static_cast<size_t>(g)], boundaries[static_cast<size_t>(g) + 1],
                     scratch);
  });
}

double LambdaRankObjective::EvalMetric(const double* score, int n, const float* label,
                                       const std::vector<int32_t>* given) const {
  // Boundaries given with the evaluated set come first; otherwise the training ones are used, and
  // a set of another size then fails BoundariesCover.
  const std::vector<int32_t>& boundaries = (given != nullptr && given->size() > 1) ? *given : query_boundaries_;
  if (boundaries.size() <= 1) return 1.0 - GroupNdcg(score, label, 0, n);
  if (!BoundariesCover(boundaries, n)) {
    throw DataError("EvalMetric: group boundaries do not match the evaluated dataset size");
  }
  const auto groups = static_cast<double>(boundaries.size() - 1);
  return 1.0 - SumGroupNdcgBlocked(score, label, boundaries) / groups;
}

std::unique_ptr<Objective> MakeLambdaRank(const Config& cfg) { return std::make_unique<LambdaRankObjective>(cfg); }

}  // namespace orvane
