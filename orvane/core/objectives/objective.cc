/*
 * Classifies an objective name into a family, builds the matching loss, and provides the checks
 * that tie a built objective to the column count, the labels and the training weights. FamilyOf is
 * the one place names are classified, and Create and ObjectiveOutputs both go through it.
 * Regression names pass through a case-sensitive alias table, so each alias resolves to one
 * canonical name that CreateRegression dispatches on. CheckObjectiveLabels chooses a label rule by
 * the objective's dynamic type.
 */
#include "orvane/core/objectives/objective.h"

#include <algorithm>

#include "orvane/core/errors.h"
#include "orvane/core/objectives/binary.h"
#include "orvane/core/objectives/lambdarank.h"
#include "orvane/core/objectives/multiclass.h"
#include "orvane/core/objectives/regression.h"

namespace orvane {

namespace {

// Pairs one accepted spelling with the canonical name that CreateRegression tests.
struct NameAlias {
  const char* name;
  const char* canonical;
};

// Exact, case-sensitive names of the regression losses.
constexpr NameAlias kRegressionNames[] = {
    {"regression", "l2"}, {"regression_l2", "l2"}, {"l2", "l2"},
    {"mse", "l2"},        {"rmse", "l2"},          {"mae", "mae"},
    {"regression_l1", "mae"}, {"l1", "mae"},       {"huber", "huber"},
    {"quantile", "quantile"}, {"pinball", "quantile"}, {"fair", "fair"},
    {"cauchy", "cauchy"}, {"student_t", "student_t"}, {"studentt", "student_t"},
    {"log_cosh", "log_cosh"}, {"logcosh", "log_cosh"},
};

// Expects a canonical name from NormalizeRegressionObjective. Any name not matched by the branches
// above becomes log-cosh, so each canonical name in the table needs its own branch here.
std::unique_ptr<Objective> CreateRegression(const std::string& canonical, const Config& cfg) {
  if (canonical == "l2") return std::make_unique<RegressionL2>();
  // "mae" is pinball loss at 0.5, which is 0.5 |label - score| per row. Its metric, named
  // "quantile", is therefore half the mean absolute error.
  if (canonical == "mae") return std::make_unique<RegressionQuantile>(0.5);
  if (canonical == "huber") return std::make_unique<RegressionHuber>(HuberGradients{cfg.huber_alpha});
  if (canonical == "quantile") return std::make_unique<RegressionQuantile>(cfg.quantile_alpha);
  if (canonical == "fair") return std::make_unique<RegressionFair>(FairGradients{cfg.fair_c, cfg.h_min});
  if (canonical == "cauchy") return std::make_unique<RegressionCauchy>(CauchyGradients{cfg.cauchy_c});
  if (canonical == "student_t") {
    return std::make_unique<RegressionStudentT>(StudentTGradients{cfg.student_t_df, cfg.student_t_scale});
  }
  return std::make_unique<RegressionLogCosh>();  // "log_cosh", the table's last entry
}

}  // namespace

WeightedLabelSums SumWeightedLabels(const Dataset& data) {
  const float* weight = data.weights.empty() ? nullptr : data.weights.data();
  WeightedLabelSums sums;
  // Without weights each w is 1, so W = N. For example, labels 1, 2, 6 with weights 1, 1, 2 give W
  // = 4 and S = 15.
  for (int i = 0; i < data.NumData(); ++i) {
    const double w = RowWeight(weight, i);
    sums.weight += w;
    sums.weighted_label += w * static_cast<double>(data.labels[i]);
  }
  return sums;
}

std::string NormalizeRegressionObjective(const std::string& name) {
  // This is a linear scan that returns the first entry whose spelling matches exactly.
  for (const NameAlias& entry : kRegressionNames) {
    if (name == entry.name) return entry.canonical;
  }
  return "";
}

bool IsRegressionObjective(const std::string& name) { return !NormalizeRegressionObjective(name).empty(); }

namespace {

enum class Family { kRegression, kBinary, kMulticlass, kRanking, kUnknown };

Family FamilyOf(const std::string& name) {
  // Regression names are tested first through the alias table; the other families need one of two
  // exact names.
  if (!NormalizeRegressionObjective(name).empty()) return Family::kRegression;
  if (name == "binary" || name == "binary_crossentropy") return Family::kBinary;
  if (name == "multiclass" || name == "softmax") return Family::kMulticlass;
  if (name == "lambdarank" || name == "rank") return Family::kRanking;
  return Family::kUnknown;
}

}  // namespace

std::unique_ptr<Objective> Objective::Create(const Config& cfg) {
  const std::string& name = cfg.objective;
  switch (FamilyOf(name)) {
    // The name is normalised again to get the canonical spelling CreateRegression dispatches on.
    case Family::kRegression: return CreateRegression(NormalizeRegressionObjective(name), cfg);
    case Family::kBinary: return MakeBinary(cfg.h_min);
    case Family::kMulticlass: return MakeMulticlass(cfg.num_class, cfg.h_min);
    case Family::kRanking: return MakeLambdaRank(cfg);
    case Family::kUnknown: break;
  }
  // Only kUnknown reaches this point, because every other case returns.
  throw ConfigError("Unknown objective: " + name +
                    ". Supported: regression (mse/l2), mae (l1), huber, quantile, fair, cauchy, student_t, "
                    "log_cosh, binary, multiclass, lambdarank");
}

int32_t ObjectiveOutputs(const std::string& name, int32_t num_class) {
  switch (FamilyOf(name)) {
    // Multiclass takes num_class columns; every known non-multiclass family takes 1.
    case Family::kMulticlass: return num_class;
    case Family::kUnknown: return -1;
    default: return 1;
  }
}

namespace {

std::string OutputsFault(const std::string& name, int32_t outputs, int32_t num_class, int32_t columns) {
  // An empty string means the counts agree. For example, objective "binary" with num_class 3 gives
  // 3 columns against 1 output, which produces a message.
  if (columns == outputs) return "";
  return "num_class=" + std::to_string(num_class) + " gives " + std::to_string(columns) +
         " score columns per row, but objective '" + name + "' has " + std::to_string(outputs) +
         (outputs == 1 ? " output" : " outputs") + " per row (num_class above 1 needs objective multiclass)";
}

}  // namespace

std::string ObjectiveOutputsFault(const std::string& name, int32_t outputs, int32_t num_class) {
  // A num_class of 0 or 1 both mean one score column.
  return OutputsFault(name, outputs, num_class, std::max<int32_t>(num_class, 1));
}

void CheckObjectiveOutputs(const Objective& objective, const Config& cfg) {
  CheckObjectiveOutputs(objective, cfg, std::max<int32_t>(cfg.num_class, 1));
}

void CheckObjectiveOutputs(const Objective& objective, const Config& cfg, int32_t columns) {
  const std::string fault = OutputsFault(cfg.objective, objective.NumOutputs(), cfg.num_class, columns);
  if (!fault.empty()) throw ConfigError(fault);
}

void CheckObjectiveLabels(const Objective& objective, const Dataset& data, const char* set_name) {
  // The label count checked is the smaller of the row count and the stored label count.
  const int64_t n = std::min<int64_t>(data.NumData(), static_cast<int64_t>(data.labels.size()));
  // Dispatch is on the dynamic type, and multiclass takes K from NumOutputs. An objective of none
  // of these three types, such as the regression losses, goes unchecked.
  if (const auto* multiclass = dynamic_cast<const MulticlassSoftmax*>(&objective)) {
    CheckMulticlassLabels(data.labels.data(), n, multiclass->NumOutputs(), set_name);
  } else if (dynamic_cast<const BinaryLogloss*>(&objective) != nullptr) {
    CheckBinaryLabels(data.labels.data(), n, set_name);
  } else if (const auto* ranking = dynamic_cast<const LambdaRankObjective*>(&objective)) {
    ranking->CheckLabels(data, set_name);
  }
}

void CheckTrainingWeights(const Dataset& train) {
  if (train.weights.empty()) return;
  // The scan returns at the first non-zero weight, so only rows that are all zero reach the throw.
  // An empty weight vector returns earlier, since it means weight 1 for every row.
  const int64_t n = std::min<int64_t>(train.NumData(), static_cast<int64_t>(train.weights.size()));
  for (int64_t i = 0; i < n; ++i) {
    if (train.weights[static_cast<size_t>(i)] != 0.0f) return;
  }
  throw DataError("weights of the training set sum to 0 (every row has weight 0)");
}

}  // namespace orvane
