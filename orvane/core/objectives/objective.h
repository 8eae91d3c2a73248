// The loss interface that boosting minimises, the factory that picks a loss by
// its name, and the set-up checks that tie an objective to the settings and the
// data before training reads any score.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"

namespace orvane {

// Scores are doubles, row-major, rows by NumOutputs(). Lower metric values are
// better; row weights never enter a metric.
class Objective {
 public:
  virtual ~Objective() = default;

  // Prepares from the training set; only the ranking objective keeps anything.
  virtual void Init(const Dataset& train) = 0;
  // N x NumOutputs() starting scores.
  virtual std::vector<double> InitScores(const Dataset& data) const = 0;
  // n x NumOutputs() gradients and hessians; a null weight means weight 1.
  virtual void GetGradients(const double* score, int n, const float* label, const float* weight_or_null,
                            double* grad, double* hess) const = 0;
  virtual double EvalMetric(const double* score, int n, const float* label,
                            const std::vector<int32_t>* query_boundaries_or_null) const = 0;
  // EvalMetric, then GetGradients at the same scores: the training loop's
  // metric and the next iteration's gradients in one call, with the bits of
  // the two calls. An objective may share work between them (the binary one
  // takes each row's sigmoid once).
  virtual double EvalMetricAndGradients(const double* score, int n, const float* label,
                                        const float* weight_or_null,
                                        const std::vector<int32_t>* query_boundaries_or_null, double* grad,
                                        double* hess) const {
    const double metric = EvalMetric(score, n, label, query_boundaries_or_null);
    GetGradients(score, n, label, weight_or_null, grad, hess);
    return metric;
  }
  virtual std::string MetricName() const = 0;
  virtual int32_t NumOutputs() const { return 1; }
  virtual bool IsRanking() const { return false; }

  // Throws ConfigError "Unknown objective: ..." for a name no objective bears.
  static std::unique_ptr<Objective> Create(const Config& cfg);
};

// The weight of row i, 1 without weights. Multiplying by 1.0 is exact, so
// the unweighted formulas (which skip the multiplication) give the same bits.
inline double RowWeight(const float* weight_or_null, int64_t i) {
  return weight_or_null != nullptr ? static_cast<double>(weight_or_null[i]) : 1.0;
}

// The sums W = sum of w and S = sum of w x label over the data set's rows,
// added row by row in double (without weights W = N and S = the label sum).
struct WeightedLabelSums {
  double weight = 0.0;
  double weighted_label = 0.0;
};
WeightedLabelSums SumWeightedLabels(const Dataset& data);

// The canonical regression name ("l2", "mae", "huber", ...) of an exact,
// case-sensitive name or alias, or "" for anything else.
std::string NormalizeRegressionObjective(const std::string& name);
bool IsRegressionObjective(const std::string& name);

// The score columns per row of the objective that `name` selects (by the
// names Create knows): num_class for multiclass, 1 for every other, -1 for
// a name no objective bears.
int32_t ObjectiveOutputs(const std::string& name, int32_t num_class);

// A block model keeps max(num_class, 1) score columns per row; an objective
// with another output count would read past (or leave unread) the score
// vectors. Returns the message of that fault, or "" when the counts agree.
std::string ObjectiveOutputsFault(const std::string& name, int32_t outputs, int32_t num_class);
// Throws ConfigError with that message; call it right after Create.
void CheckObjectiveOutputs(const Objective& objective, const Config& cfg);
// The same against another column count: a tier-5 network's output count,
// which is 1 for regression whatever num_class says.
void CheckObjectiveOutputs(const Objective& objective, const Config& cfg, int32_t columns);

// Throws DataError for labels the objective cannot use: a multiclass label
// that is not a whole number in 0..K-1, a binary label outside [0, 1], a
// LambdaRank label that is negative or whose gains overflow. The regression
// objectives accept every (finite) label. `set_name` ("training",
// "validation") goes into the message. Call it for the training and the
// validation set.
void CheckObjectiveLabels(const Objective& objective, const Dataset& data, const char* set_name);

// Throws DataError when the training set's row weights sum to 0 (weights are
// finite and non-negative, so every row has weight 0): no row would move a
// score, and the model would be its starting point.
void CheckTrainingWeights(const Dataset& train);

}  // namespace orvane
