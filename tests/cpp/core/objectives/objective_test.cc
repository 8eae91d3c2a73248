#include "orvane/core/objectives/objective.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/objectives/tiny_dataset.h"
#include "orvane/core/errors.h"
#include "orvane/core/objectives/binary.h"
#include "orvane/core/objectives/lambdarank.h"
#include "orvane/core/objectives/multiclass.h"
#include "orvane/core/objectives/regression.h"
#include "orvane/core/rng.h"

namespace orvane {
namespace {

using testing_objectives::TinyDataset;

// The terms added in the 64 chunks of [0, n) (each in index order, then the
// partial sums in chunk order) and, for contrast, one after another.
struct TwoOrders {
  double chunked = 0.0;
  double sequential = 0.0;
};
TwoOrders SumInBothOrders(const std::vector<double>& terms) {
  const auto n = static_cast<int64_t>(terms.size());
  TwoOrders sums;
  for (int64_t c = 0; c < 64; ++c) {
    double partial = 0.0;
    for (int64_t i = n * c / 64; i < n * (c + 1) / 64; ++i) partial += terms[static_cast<size_t>(i)];
    sums.chunked += partial;
  }
  for (double t : terms) sums.sequential += t;
  return sums;
}

std::unique_ptr<Objective> CreateNamed(const std::string& name, int num_class = 1) {
  Config cfg;
  cfg.objective = name;
  cfg.num_class = num_class;
  return Objective::Create(cfg);
}

struct FactoryCase {
  const char* name;
  const char* canonical;  // NormalizeRegressionObjective, "" if not regression
  const std::type_info& type;
  const char* metric;
};

TEST(ObjectiveFactoryTest, EveryNameAndAliasCreatesItsObjective) {
  const FactoryCase cases[] = {
      {"regression", "l2", typeid(RegressionL2), "rmse"},
      {"regression_l2", "l2", typeid(RegressionL2), "rmse"},
      {"l2", "l2", typeid(RegressionL2), "rmse"},
      {"mse", "l2", typeid(RegressionL2), "rmse"},
      {"rmse", "l2", typeid(RegressionL2), "rmse"},
      {"mae", "mae", typeid(RegressionQuantile), "quantile"},
      {"regression_l1", "mae", typeid(RegressionQuantile), "quantile"},
      {"l1", "mae", typeid(RegressionQuantile), "quantile"},
      {"huber", "huber", typeid(RegressionHuber), "mae"},
      {"quantile", "quantile", typeid(RegressionQuantile), "quantile"},
      {"pinball", "quantile", typeid(RegressionQuantile), "quantile"},
      {"fair", "fair", typeid(RegressionFair), "mae"},
      {"cauchy", "cauchy", typeid(RegressionCauchy), "mae"},
      {"student_t", "student_t", typeid(RegressionStudentT), "mae"},
      {"studentt", "student_t", typeid(RegressionStudentT), "mae"},
      {"log_cosh", "log_cosh", typeid(RegressionLogCosh), "mae"},
      {"logcosh", "log_cosh", typeid(RegressionLogCosh), "mae"},
      {"binary", "", typeid(BinaryLogloss), "binary_logloss"},
      {"binary_crossentropy", "", typeid(BinaryLogloss), "binary_logloss"},
      {"multiclass", "", typeid(MulticlassSoftmax), "multi_logloss"},
      {"softmax", "", typeid(MulticlassSoftmax), "multi_logloss"},
      {"lambdarank", "", typeid(LambdaRankObjective), "ndcg"},
      {"rank", "", typeid(LambdaRankObjective), "ndcg"},
  };
  for (const FactoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto objective = CreateNamed(c.name, 4);
    const Objective& ref = *objective;
    EXPECT_EQ(typeid(ref), c.type);
    EXPECT_EQ(objective->MetricName(), c.metric);
    EXPECT_EQ(NormalizeRegressionObjective(c.name), c.canonical);
    EXPECT_EQ(IsRegressionObjective(c.name), std::string(c.canonical) != "");
    const bool multiclass = c.type == typeid(MulticlassSoftmax);
    EXPECT_EQ(objective->NumOutputs(), multiclass ? 4 : 1);
    EXPECT_EQ(objective->IsRanking(), c.type == typeid(LambdaRankObjective));
  }
}

TEST(ObjectiveFactoryTest, UnknownNamesAreRefusedWithTheRawName) {
  for (const char* name : {"MSE", "", "Binary", "multi class", "xentropy"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsRegressionObjective(name));
    try {
      CreateNamed(name);
      FAIL() << "no ConfigError";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Unknown objective: ") + name +
                    ". Supported: regression (mse/l2), mae (l1), huber, quantile, fair, cauchy, student_t, "
                    "log_cosh, binary, multiclass, lambdarank");
    }
  }
}

TEST(ObjectiveFactoryTest, ParametersAreCopiedAtCreation) {
  Config cfg;
  cfg.objective = "mae";
  cfg.quantile_alpha = 0.9;
  auto mae = Objective::Create(cfg);
  EXPECT_EQ(dynamic_cast<const RegressionQuantile&>(*mae).alpha(), 0.5);

  cfg.objective = "quantile";
  auto quantile = Objective::Create(cfg);
  cfg.quantile_alpha = 0.1;  // too late: the objective keeps 0.9
  EXPECT_EQ(dynamic_cast<const RegressionQuantile&>(*quantile).alpha(), 0.9);
}

// Every metric adds its row losses (group NDCGs for ranking) in the chunked
// order. Each row's loss is the metric of that row alone; scores spread over
// many magnitudes so that adding the same losses in plain order gives other
// bits, which the fixture asserts before the comparison that matters.
TEST(ObjectiveMetricTest, LossesAreAddedInTheChunkedOrder) {
  const int n = 300;
  for (const char* name : {"l2", "mae", "quantile", "huber", "cauchy", "binary", "multiclass"}) {
    SCOPED_TRACE(name);
    Config cfg;
    cfg.objective = name;
    cfg.num_class = std::string(name) == "multiclass" ? 3 : 1;
    cfg.quantile_alpha = 0.8;
    const auto objective = Objective::Create(cfg);
    const int k_count = objective->NumOutputs();
    Rng rng(11);
    std::vector<double> score(static_cast<size_t>(n) * k_count);
    for (double& s : score) s = (rng.Uniform() - 0.5) * std::exp(24.0 * rng.Uniform());
    score[0] = -1e15;  // a first loss that dwarfs the rest
    std::vector<float> label(n);
    for (float& y : label) {
      const double u = rng.Uniform();
      y = k_count > 1 ? static_cast<float>(std::floor(u * k_count))
                      : (cfg.objective == "binary" ? (u < 0.5 ? 0.0f : 1.0f) : static_cast<float>(4 * u - 2));
    }
    const bool root = objective->MetricName() == "rmse";
    std::vector<double> terms(n);
    for (int i = 0; i < n; ++i) {
      const double row = objective->EvalMetric(&score[static_cast<size_t>(i) * k_count], 1, &label[i], nullptr);
      terms[i] = root ? row * row : row;  // a one-row RMSE is |r|, and |r| |r| is the rounded r^2
    }
    const TwoOrders sums = SumInBothOrders(terms);
    auto finish = [&](double sum) { return root ? std::sqrt(sum / n) : sum / n; };
    ASSERT_NE(finish(sums.chunked), finish(sums.sequential));
    EXPECT_EQ(objective->EvalMetric(score.data(), n, label.data(), nullptr), finish(sums.chunked));
  }

  // NDCG: the chunks run over the groups, 300 groups of 2 to 4 rows.
  Config cfg;
  cfg.objective = "lambdarank";
  Rng rng(5);
  std::vector<float> label;
  std::vector<double> score;
  std::vector<int32_t> bounds = {0};
  for (int g = 0; g < 300; ++g) {
    const int size = 2 + static_cast<int>(rng.Next() % 3);
    for (int r = 0; r < size; ++r) {
      label.push_back(static_cast<float>(rng.Next() % 4));
      score.push_back(rng.Uniform());
    }
    bounds.push_back(static_cast<int32_t>(label.size()));
  }
  const Dataset train = TinyDataset(label, {}, bounds);
  const auto rank = Objective::Create(cfg);
  rank->Init(train);
  const auto& lambdarank = dynamic_cast<const LambdaRankObjective&>(*rank);
  std::vector<double> ndcg;
  for (size_t g = 0; g + 1 < bounds.size(); ++g) {
    ndcg.push_back(lambdarank.GroupNdcg(score.data(), label.data(), bounds[g], bounds[g + 1]));
  }
  const TwoOrders sums = SumInBothOrders(ndcg);
  ASSERT_NE(1 - sums.chunked / 300, 1 - sums.sequential / 300);
  EXPECT_EQ(rank->EvalMetric(score.data(), train.NumData(), label.data(), &bounds), 1 - sums.chunked / 300);
  EXPECT_EQ(lambdarank.SumGroupNdcgBlocked(score.data(), label.data(), bounds), sums.chunked);
}

TEST(CheckObjectiveOutputsTest, ScoreColumnsMustMatchTheObjective) {
  struct Case {
    const char* name;
    int num_class;
    bool ok;
  };
  const Case cases[] = {
      {"binary", 1, true},      {"binary", 2, false},      {"binary_crossentropy", 3, false},
      {"regression", 1, true},  {"huber", 5, false},       {"lambdarank", 2, false},
      {"multiclass", 3, true},  {"softmax", 1, true},      {"multiclass", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " num_class=" + std::to_string(c.num_class));
    Config cfg;
    cfg.objective = c.name;
    cfg.num_class = c.num_class;
    const auto objective = Objective::Create(cfg);
    if (c.ok) {
      EXPECT_NO_THROW(CheckObjectiveOutputs(*objective, cfg));
    } else {
      EXPECT_THROW(CheckObjectiveOutputs(*objective, cfg), ConfigError);
    }
  }
  Config cfg;
  cfg.objective = "binary";
  cfg.num_class = 2;
  try {
    CheckObjectiveOutputs(*Objective::Create(cfg), cfg);
    FAIL() << "no ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(),
                 "num_class=2 gives 2 score columns per row, but objective 'binary' has 1 output per row "
                 "(num_class above 1 needs objective multiclass)");
  }
}

// A multiclass label is a class index: a whole number in 0..K-1. One that
// is not whole has no one class (the gradients truncate 2.5 to 2, the tier-5
// network rounds it to 3), so it is refused like one outside the range.
TEST(CheckObjectiveLabelsTest, MulticlassLabelsMustBeWholeClasses) {
  const auto multiclass = CreateNamed("multiclass", 3);
  EXPECT_NO_THROW(CheckObjectiveLabels(*multiclass, TinyDataset({0, 1, 2, -0.0f, 2.0f}), "training"));
  for (float bad : {3.0f, -1.0f, 7.0f, 1e10f, -1e10f, std::nanf(""), -0.5f, 2.99f, 1.7f, 2.5f, 1e-30f}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(CheckObjectiveLabels(*multiclass, TinyDataset({0, bad}), "validation"), DataError);
  }
  const struct {
    std::vector<float> labels;
    const char* message;
  } cases[] = {
      {{0, 2, 7, -1}, "Multiclass label 7 at row 2 of the validation set is not a class in 0..2"},
      {{0, 2.5f, 7}, "Multiclass label 2.5 at row 1 of the validation set is not a class in 0..2"},
      {{1, -0.5f}, "Multiclass label -0.5 at row 1 of the validation set is not a class in 0..2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      CheckObjectiveLabels(*multiclass, TinyDataset(c.labels), "validation");
      ADD_FAILURE() << "no DataError";
    } catch (const DataError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The regression objectives read labels as numbers and accept anything.
  EXPECT_NO_THROW(CheckObjectiveLabels(*CreateNamed("regression"), TinyDataset({7, -1, 1e10f}), "training"));
}

// A relevance grade enters as the gain 2^label - 1: a negative label gives a
// negative gain (the NDCG changes turn around), and gains whose ideal DCG
// overflows leave every NDCG change 0 and the metric NaN. Large grades that
// stay finite, and all-zero groups, are accepted.
TEST(CheckObjectiveLabelsTest, RankingLabelsMustHaveFiniteGains) {
  const auto rank = CreateNamed("lambdarank");
  const std::vector<int32_t> two_groups = {0, 3, 6};
  EXPECT_NO_THROW(CheckObjectiveLabels(*rank, TinyDataset({0, 1, 4, 1000, 0, 30}, {}, two_groups), "training"));
  EXPECT_NO_THROW(CheckObjectiveLabels(*rank, TinyDataset({0, 0, 0, -0.0f}), "training"));
  // Two grades of 1023 in a group sum to 1.63 x 2^1023, below the double
  // range; a third overflows the sum.
  EXPECT_NO_THROW(CheckObjectiveLabels(*rank, TinyDataset({1023, 0, 1023, 1023, 2, 0}, {}, two_groups), "training"));
  const struct {
    std::vector<float> labels;
    std::vector<int32_t> boundaries;
    const char* message;
  } cases[] = {
      {{0, 1, -1, 2}, {}, "LambdaRank label -1 at row 2 of the training set is negative"},
      {{0, 1, 2, -1e-30f}, {0, 2, 4}, "LambdaRank label -1e-30 at row 3 of the training set is negative"},
      {{0, 1e9f, 2}, {}, "LambdaRank label 1e+09 at row 1 of the training set is too large: the gains "
                         "2^label - 1 of its query group overflow"},
      {{1, 2, 0, 1023, 1023, 1023}, two_groups, "LambdaRank label 1023 at row 3 of the training set is too large: "
                                             "the gains 2^label - 1 of its query group overflow"},
      {{1024, 0}, {}, "LambdaRank label 1024 at row 0 of the training set is too large: the gains 2^label - 1 "
                      "of its query group overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      CheckObjectiveLabels(*rank, TinyDataset(c.labels, {}, c.boundaries), "training");
      ADD_FAILURE() << "no DataError";
    } catch (const DataError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Without a cut-off no gain is summed, so no grade can overflow.
  Config cfg;
  cfg.objective = "lambdarank";
  cfg.ndcg_truncation = 0;
  EXPECT_NO_THROW(CheckObjectiveLabels(*Objective::Create(cfg), TinyDataset({1e9f, 3}), "training"));
}

// All-zero weights would move no score: the model would be its start.
TEST(CheckObjectiveLabelsTest, TrainingWeightsMustNotSumToZero) {
  EXPECT_NO_THROW(CheckTrainingWeights(TinyDataset({1, 2})));
  EXPECT_NO_THROW(CheckTrainingWeights(TinyDataset({1, 2}, {0, 1e-40f})));
  try {
    CheckTrainingWeights(TinyDataset({1, 2, 3}, {0, 0, 0}));
    FAIL() << "no DataError";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "weights of the training set sum to 0 (every row has weight 0)");
  }
}

// The binary label is the positive class's probability: soft labels in
// [0, 1] train, anything outside is refused naming the first bad row.
TEST(CheckObjectiveLabelsTest, BinaryLabelsMustBeProbabilities) {
  for (const char* name : {"binary", "binary_crossentropy"}) {
    SCOPED_TRACE(name);
    const auto binary = CreateNamed(name);
    EXPECT_NO_THROW(CheckObjectiveLabels(*binary, TinyDataset({0, 1, 0.25f, 1e-30f, -0.0f, 0.999f}), "training"));
    const struct {
      std::vector<float> labels;
      const char* message;
    } cases[] = {
        {{0, 1, 2, 1}, "Binary label 2 at row 2 of the training set is outside [0, 1]"},
        {{-1, 0}, "Binary label -1 at row 0 of the training set is outside [0, 1]"},
        {{0, 1.00000012f}, "Binary label 1.00000012 at row 1 of the training set is outside [0, 1]"},
        {{1, -1e-30f, 5}, "Binary label -1e-30 at row 1 of the training set is outside [0, 1]"},
        {{0, std::nanf("")}, "Binary label nan at row 1 of the training set is outside [0, 1]"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      try {
        CheckObjectiveLabels(*binary, TinyDataset(c.labels), "training");
        ADD_FAILURE() << "no DataError";
      } catch (const DataError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  try {
    CheckObjectiveLabels(*CreateNamed("binary"), TinyDataset({0, 3}), "validation");
    FAIL() << "no DataError";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Binary label 3 at row 1 of the validation set is outside [0, 1]");
  }
}

}  // namespace
}  // namespace orvane
