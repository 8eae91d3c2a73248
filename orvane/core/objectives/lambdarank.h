// LambdaRank: pairwise logistic lambdas weighted by the NDCG@k change of
// swapping the two documents, within the query groups of the data set; the
// metric is 1 - mean NDCG@k over the groups.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "orvane/core/objectives/objective.h"

namespace orvane {

class LambdaRankObjective : public Objective {
 public:
  // Throws ConfigError for a negative ndcg_truncation.
  explicit LambdaRankObjective(const Config& cfg);

  // Copies the training boundaries and sizes the discount table.
  void Init(const Dataset& train) override;
  std::vector<double> InitScores(const Dataset& data) const override;
  // Uses the boundaries copied by Init (none: all n rows are one group).
  void GetGradients(const double* score, int n, const float* label, const float* weight_or_null, double* grad,
                    double* hess) const override;
  // Uses the given boundaries when they hold a group, else Init's copy; throws
  // DataError when the chosen boundaries do not end at n.
  double EvalMetric(const double* score, int n, const float* label,
                    const std::vector<int32_t>* query_boundaries_or_null) const override;
  std::string MetricName() const override { return "ndcg"; }
  bool IsRanking() const override { return true; }

  // Adds the lambdas of rows [begin, end) into grad and hess, then floors hess
  // at h_min; groups with one row, k = 0 or no relevant document stay untouched.
  void ComputeGroupLambdas(const double* score, const float* label, const float* weight_or_null, int32_t begin,
                           int32_t end, double* grad, double* hess) const;
  // NDCG@k of rows [begin, end); 0 for an empty group or one without gain.
  double GroupNdcg(const double* score, const float* label, int32_t begin, int32_t end) const;
  // BlockedSum of GroupNdcg over the groups of `boundaries`.
  double SumGroupNdcgBlocked(const double* score, const float* label,
                             const std::vector<int32_t>& boundaries) const;

  // 1 / log2(i + 2): from the table when it reaches i, else computed by the
  // same expression, so groups larger than any seen by Init read no further.
  double Discount(int64_t i) const {
    return i < static_cast<int64_t>(discount_.size()) ? discount_[static_cast<size_t>(i)] : DiscountAt(i);
  }
  static double DiscountAt(int64_t i) { return 1.0 / std::log2(static_cast<double>(i + 2)); }

  // DataError for labels the gains cannot use: a negative label (its gain
  // 2^label - 1 is negative, which turns the NDCG changes around), or a group
  // whose ideal DCG, the largest sum of gains the gradients and the metric
  // form, is not finite (a label of 1e9, or several near 1024), naming the
  // group's largest label. Groups are the data set's own, the whole set
  // when it has none; a subset's ideal DCG is never larger, so a set scored
  // with the training set's groups is covered too.
  void CheckLabels(const Dataset& data, const char* set_name) const;

 private:
  // Per-group work arrays, sized once per call for the largest group.
  struct Scratch {
    std::vector<int32_t> order;         // rows of the group, sorted in part
    std::vector<double> gain;           // 2^label - 1 per row of the group
    std::vector<double> rank_discount;  // D(rank) per row: 0 from rank trunc on
    std::vector<std::pair<int32_t, int32_t>> pairs;  // the reservoir
    void Reserve(int64_t max_group);
  };
  void GroupLambdas(const double* score, const float* label, const float* weight, int32_t begin, int32_t end,
                    double* grad, double* hess, Scratch& scratch) const;
  double GroupNdcg(const double* score, const float* label, int32_t begin, int32_t end, Scratch& scratch) const;
  // The ideal DCG@k of the group: labels highest first.
  double IdealDcg(const float* label, int32_t begin, int32_t end, int64_t k, Scratch& scratch) const;

  double sigma_;
  int32_t ndcg_truncation_;
  int32_t max_pairs_per_group_;
  double h_min_;
  uint64_t seed_;
  std::vector<double> discount_;
  std::vector<int32_t> query_boundaries_;
};

std::unique_ptr<Objective> MakeLambdaRank(const Config& cfg);

}  // namespace orvane
