#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/memory_limit_fixture.h"
#include "icl/engine/engine_fixture.h"
#include "orvane/core/errors.h"
#include "orvane/core/memory_need.h"
#include "orvane/icl/engine/icl_engine.h"
#include "orvane/icl/engine/normalized_view.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {
namespace {

using testing_engine::RandomTable;
using testing_engine::TinyConfig;

// A trained engine on a random table, with the log of its training.
struct TrainedEngine {
  TrainedEngine(const Config& cfg, const RandomTable& table, const RandomTable* valid_table = nullptr)
      : config(cfg), train(table.Build(cfg)) {
    if (valid_table != nullptr) valid = valid_table->BuildLike(*train);
    engine = std::make_unique<IclEngine>(config, train.get());
    engine->valid = valid.get();
    testing::internal::CaptureStderr();
    try {
      engine->Train();
    } catch (...) {
      log = testing::internal::GetCapturedStderr();
      throw;
    }
    log = testing::internal::GetCapturedStderr();
  }
  Config config;
  std::shared_ptr<Dataset> train;
  std::shared_ptr<Dataset> valid;
  std::unique_ptr<IclEngine> engine;
  std::string log;
};

std::vector<std::string> Matches(const std::string& log, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

bool SameFloats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), 4 * a.size()) == 0;
}

// What Train leaves of its workspace, however it ends: nothing (prediction
// reads only the cache and its own buffers).
void ExpectWorkspaceReleased(const Workspace& ws) {
  EXPECT_EQ(ws.capacity_rows, 0);
  EXPECT_EQ(ws.cell.capacity(), 0u);
  EXPECT_EQ(ws.hidden_act.capacity(), 0u);
  EXPECT_EQ(ws.d_cell.capacity(), 0u);
  EXPECT_EQ(ws.d_row_hidden.capacity(), 0u);
  EXPECT_TRUE(ws.grid_cache.empty() && ws.icl_cache.empty());
}

TEST(IclTrainTest, TwoRunsGiveTheSameWeightsContextAndLog) {
  for (const char* objective : {"binary", "regression"}) {
    SCOPED_TRACE(objective);
    const RandomTable table(90, 3, objective == std::string("binary") ? "binary" : "regression");
    const RandomTable valid(30, 3, objective == std::string("binary") ? "binary" : "regression", 8);
    const Config cfg = TinyConfig(objective, {{"icl_dropout", "0.2"}});
    const TrainedEngine a(cfg, table, &valid), b(cfg, table, &valid);
    const IclSaved& sa = *a.engine->saved;
    const IclSaved& sb = *b.engine->saved;
    EXPECT_TRUE(SameFloats(sa.model.params, sb.model.params));
    EXPECT_EQ(sa.context.row_ids, sb.context.row_ids);
    EXPECT_EQ(sa.context.x, sb.context.x);
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.engine->best_epoch, b.engine->best_epoch);
    // Another seed trains another network.
    Config other = cfg;
    other.seed = cfg.seed + 1;
    const TrainedEngine c(other, table, &valid);
    EXPECT_FALSE(SameFloats(sa.model.params, c.engine->saved->model.params));
  }
}

TEST(IclTrainTest, TheSavedStateHoldsTheTrainedNetworkAndItsContext) {
  const RandomTable table(70, 4, "regression");
  const TrainedEngine run(TinyConfig("regression", {{"context_size", "20"}}), table);
  const IclEngine& e = *run.engine;
  ASSERT_NE(e.saved, nullptr);
  const IclSaved& s = *e.saved;
  EXPECT_EQ(s.objective, "regression");
  EXPECT_EQ(s.num_class, 1);
  EXPECT_EQ(s.model.dims, e.dims);
  EXPECT_EQ(s.model.params.size(), IclModel::FloatCount(e.dims));
  // The context: 20 rows drawn with stream 0xC0DE, copied from the view.
  EXPECT_EQ(s.context.row_ids, e.SampleContextRows(20, 0xC0DE));
  const ContextSnapshot expect = e.MakeSnapshot(s.context.row_ids);
  EXPECT_EQ(s.context.x, expect.x);
  EXPECT_EQ(s.context.y, expect.y);
  // Population statistics of the labels, each sum in double in row order.
  double sum = 0.0;
  for (float y : table.y) sum += y;
  const double mean = sum / 70.0;
  double squares = 0.0;
  for (float y : table.y) squares += (y - mean) * (y - mean);
  EXPECT_EQ(s.model.target_mean, mean);
  EXPECT_EQ(s.model.target_scale, std::sqrt(squares / 70.0));
  EXPECT_EQ(e.cache, nullptr);
  ExpectWorkspaceReleased(e.ws);
  EXPECT_EQ(Matches(run.log, R"(\[epoch +(\d+)\] train loss=[-+.e0-9]+\n)"),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_NE(run.log.find("[ORVANE INFO]  tier=5: training complete (" + std::to_string(s.model.params.size()) +
                         " params, context=20 rows)\n"),
            std::string::npos);
  EXPECT_EQ(e.best_epoch, 3);
}

TEST(IclTrainTest, ConstantRegressionLabelsFloorTheScale) {
  RandomTable table(40, 2, "regression");
  for (float& y : table.y) y = 2.5f;
  const TrainedEngine run(TinyConfig("l2"), table);
  EXPECT_EQ(run.engine->saved->model.target_mean, 2.5);
  EXPECT_EQ(run.engine->saved->model.target_scale, 1e-12);
}

// With a learning rate of 1e-50 every update rounds away in float, so the
// weights and the metric stay those of epoch 1 (a rate of 1e-30 already moves
// zero weights, and a broken rounding tie can move the metric by 1e-9): three
// epochs without improvement stop the run after epoch 4, whose line is the
// early-stopping line.
TEST(IclTrainTest, EarlyStoppingAfterRoundsWithoutImprovement) {
  const RandomTable table(80, 3, "binary"), valid(40, 3, "binary", 9);
  const TrainedEngine run(TinyConfig("binary", {{"icl_lr", "1e-50"}, {"early_stopping_rounds", "3"}, {"icl_epochs", "10"}}),
                table, &valid);
  EXPECT_EQ(Matches(run.log, R"(\[epoch +(\d+)\] train loss=\S+  valid metric=\S+\n)"),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_NE(run.log.find("[ORVANE INFO]  tier=5: early stopping at epoch 4 (best=1)\n"), std::string::npos);
  EXPECT_EQ(run.engine->best_epoch, 1);
}

// The saved weights are the best epoch's: scored with the validation context
// they give the smallest metric the epochs logged.
TEST(IclTrainTest, TheBestEpochsWeightsComeBack) {
  for (const char* rounds : {"0", "2"}) {
    SCOPED_TRACE(rounds);
    const RandomTable table(120, 3, "multiclass"), valid(60, 3, "multiclass", 4);
    const TrainedEngine run(TinyConfig("multiclass", {{"num_class", "3"}, {"icl_epochs", "6"}, {"icl_lr", "3e-2"},
                                            {"early_stopping_rounds", rounds}}),
                  table, &valid);
    const std::vector<std::string> metrics = Matches(run.log, R"(valid metric=(\S+)\n)");
    ASSERT_FALSE(metrics.empty());
    if (rounds == std::string("0")) {
      EXPECT_EQ(metrics.size(), 6u);  // no early stop: every epoch runs
    }
    const IclEngine& e = *run.engine;
    ASSERT_GE(e.best_epoch, 1);
    const auto objective = Objective::Create(run.config);
    objective->Init(*run.train);
    std::vector<float> vx;
    std::vector<uint8_t> vm;
    BuildNormalizedView(*run.valid, vx, vm);
    const double metric = e.EvaluateValid(IclNetwork(e.dims), e.saved->model, *objective,
                                          e.SampleContextRows(16, 0xEC11), vx, vm);
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", metric);
    EXPECT_EQ(metrics[static_cast<size_t>(e.best_epoch - 1)], text);
    for (const std::string& m : metrics) EXPECT_LE(std::stod(text), std::stod(m));
  }
}

TEST(IclTrainTest, WithoutAValidationSetEveryEpochCounts) {
  const RandomTable table(40, 2, "binary");
  const TrainedEngine run(TinyConfig("binary", {{"icl_epochs", "2"}}), table);
  EXPECT_EQ(run.engine->best_epoch, 2);
  EXPECT_TRUE(run.engine->dims.is_classification);
}

// The objective the settings name is made and checked before any step,
// whether or not a validation set is attached: the network's kind follows
// the name, so an unknown name (a typo of "regression") would train a
// classifier, and an output count other than the network's, labels the
// objective cannot use or all-zero weights would train in silence. The
// messages are the block tiers'; a binary label must be a class, 0 or 1.
TEST(IclTrainTest, TheObjectiveAndTheLabelsAreCheckedBeforeTheFirstStep) {
  struct Case {
    const char* what;
    Config config;
    const char* kind;
    std::vector<float> labels;  // replaces the table's first labels
    std::string message;
    std::vector<float> weights = {};
  };
  const std::string three_columns =
      "num_class=3 gives 3 score columns per row, but objective 'binary' has 1 output per row";
  const Case cases[] = {
      {"unknown name", TinyConfig("no_such_objective"), "binary", {}, "Unknown objective: no_such_objective"},
      {"a typo of regression", TinyConfig("regresion"), "regression", {}, "Unknown objective: regresion"},
      {"binary with three classes", TinyConfig("binary", {{"num_class", "3"}}), "multiclass", {}, three_columns},
      {"multiclass with one class", TinyConfig("multiclass", {{"num_class", "1"}}), "binary", {1},
       "Multiclass label 1 at row 0 of the training set is not a class in 0..0"},
      {"binary label 2", TinyConfig("binary"), "binary", {0, 2},
       "Binary label 2 at row 1 of the training set is outside [0, 1]"},
      {"binary label -1", TinyConfig("binary"), "binary", {-1, 1},
       "Binary label -1 at row 0 of the training set is outside [0, 1]"},
      {"binary label 0.5", TinyConfig("binary"), "binary", {1, 0, 0.5f},
       "Binary label 0.5 at row 2 of the training set is not 0 or 1 (tier 5 trains on classes)"},
      {"multiclass label 2.5", TinyConfig("multiclass", {{"num_class", "3"}}), "multiclass", {0, 2.5f},
       "Multiclass label 2.5 at row 1 of the training set is not a class in 0..2"},
      {"multiclass label 3 of 3", TinyConfig("multiclass", {{"num_class", "3"}}), "multiclass", {3},
       "Multiclass label 3 at row 0 of the training set is not a class in 0..2"},
      {"multiclass label -1", TinyConfig("multiclass", {{"num_class", "3"}}), "multiclass", {1, -1},
       "Multiclass label -1 at row 1 of the training set is not a class in 0..2"},
      {"multiclass label 1e9", TinyConfig("multiclass", {{"num_class", "3"}}), "multiclass", {1e9f},
       "Multiclass label 1e+09 at row 0 of the training set is not a class in 0..2"},
      {"all-zero weights", TinyConfig("regression"), "regression", {},
       "weights of the training set sum to 0 (every row has weight 0)", std::vector<float>(40, 0.0f)},
  };
  for (const Case& c : cases) {
    for (const bool with_valid : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (with_valid ? ", with a validation set" : ", alone"));
      RandomTable table(40, 2, c.kind);
      std::copy(c.labels.begin(), c.labels.end(), table.y.begin());
      const RandomTable valid(20, 2, c.kind, 3);
      testing::internal::CaptureStderr();
      const std::shared_ptr<Dataset> train =
          Dataset::Build(table.x.data(), 40, 2, table.y.data(), c.weights.empty() ? nullptr : c.weights.data(),
                         nullptr, 0, c.config);
      testing::internal::GetCapturedStderr();
      const auto v = valid.BuildLike(*train);
      IclEngine engine(c.config, train.get());
      if (with_valid) engine.valid = v.get();
      testing::internal::CaptureStderr();
      std::string message;
      try {
        engine.Train();
      } catch (const std::exception& e) {
        message = e.what();
      }
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_EQ(log, "");
      EXPECT_EQ(engine.saved, nullptr);
      EXPECT_EQ(engine.best_epoch, 0);
    }
  }
  // Validation labels the metric cannot use, with good training labels. A
  // soft validation label is a probability the binary metric scores as such.
  const RandomTable table(40, 2, "binary");
  RandomTable bad_valid(20, 2, "binary", 3);
  bad_valid.y[4] = 3.0f;
  const Config cfg = TinyConfig("binary");
  const auto train = table.Build(cfg);
  const auto v = bad_valid.BuildLike(*train);
  IclEngine engine(cfg, train.get());
  engine.valid = v.get();
  try {
    engine.Train();
    ADD_FAILURE() << "trained";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Binary label 3 at row 4 of the validation set is outside [0, 1]");
  }
  RandomTable soft_valid(20, 2, "binary", 3);
  soft_valid.y[4] = 0.5f;
  EXPECT_GE(TrainedEngine(cfg, table, &soft_valid).engine->best_epoch, 1);
  // A regression network has one output whatever num_class says.
  const RandomTable rtable(40, 2, "regression"), rvalid(20, 2, "regression", 3);
  for (const RandomTable* with : {static_cast<const RandomTable*>(nullptr), &rvalid}) {
    const TrainedEngine run(TinyConfig("regression", {{"num_class", "3"}}), rtable, with);
    EXPECT_EQ(run.engine->dims.n_out, 1);
    EXPECT_GE(run.engine->best_epoch, 1);
  }
}

// A network whose buffers cannot fit is refused at once, before any is
// allocated, with what was asked for and what it needs: an episode of 20 of
// 40 rows of 20,000 features at the default widths needs about 5.4 GiB of
// activations (the run once filled memory for seconds before
// std::bad_alloc). The count is the workspace's own sizing for one episode
// plus, per weight, the weights, the gradient and two moments in double, plus
// the episode buffers; with a validation set also the best epoch's weights,
// the validation view and the cache built over the validation context.
TEST(IclTrainTest, ABufferSizeThatCannotFitIsRefusedAtOnce) {
  const int F = 20000;
  const RandomTable table(40, F, "binary"), valid_table(10, F, "binary", 3);
  const Config cfg = Config::FromMap({{"objective", "binary"}, {"tier", "5"}});
  const auto train = table.Build(cfg);
  const auto valid = valid_table.BuildLike(*train);
  const IclEngine probe(cfg, train.get());
  const int E = 20;  // 40 rows: half of them an episode
  const uint64_t weights = IclModel::FloatCount(probe.dims);
  const uint64_t plain = Workspace::BytesFor(probe.dims, E) + weights * 24 + uint64_t{E} * (uint64_t{F} * 5 + 12);
  const uint64_t validated = plain + weights * 4 + uint64_t{10} * F * 5 +
                             IclNetwork::CacheBuildBytes(probe.dims, 40, IclNetwork::kCacheChunkRows);
  const std::string widths =
      " at icl_d_model=64, icl_row_dim=128, icl_grid_layers=3, icl_icl_layers=4, icl_ffn_mult=2) needs ";
  for (const Dataset* with : std::vector<const Dataset*>{nullptr, valid.get()}) {
    SCOPED_TRACE(with != nullptr ? "with a validation set" : "without");
    const std::string out = testing_memory::OutcomeUnderLimit(uint64_t{2} << 30, [&] {
      IclEngine engine(cfg, train.get());
      engine.valid = with;
      engine.Train();
    });
    const std::string rows = with != nullptr ? "20 rows and a context cache of 40 rows" : "20 rows";
    EXPECT_EQ(out, "tier=5 training on 40 rows x 20000 features (activations of " + rows + widths +
                       FormatBytes(with != nullptr ? validated : plain) +
                       ", more than the 2 GiB of memory this process can use");
  }
  EXPECT_GT(plain, uint64_t{5} << 30);
}

TEST(IclTrainTest, ANonFiniteLossStopsTrainingAndKeepsTheFormerState) {
  const RandomTable table(64, 2, "regression");
  const Config cfg = TinyConfig("regression", {{"icl_lr", "1e30"}, {"icl_grad_clip", "1e30"}});
  const auto train = table.Build(cfg);
  IclEngine engine(cfg, train.get());
  testing::internal::CaptureStderr();
  try {
    engine.Train();
    FAIL() << "trained with a learning rate of 1e30";
  } catch (const TrainError& e) {
    EXPECT_TRUE(std::regex_match(e.what(), std::regex("tier=5: non-finite (loss|gradient norm) at step [0-9]+")))
        << e.what();
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(engine.saved, nullptr);
  ExpectWorkspaceReleased(engine.ws);
}

// The loss and the gradient norm are checked before each update, so the last
// update is checked by nothing that follows it: a run of one step whose
// update overflows the weights, or whose weight decay is not a number, would
// end as a success with a network that predicts NaN and a model file that
// does not load. It fails like every other non-finite training.
TEST(IclTrainTest, ALastUpdateThatLeavesNonFiniteWeightsFailsTheRun) {
  const RandomTable table(20, 2, "binary");  // E 16: one episode an epoch
  const char* const settings[][2] = {{"icl_lr", "1e39"}, {"icl_weight_decay", "nan"}, {"icl_weight_decay", "inf"}};
  for (const auto& [key, value] : settings) {
    SCOPED_TRACE(testing::Message() << key << " " << value);
    const Config cfg = TinyConfig("binary", {{key, value}, {"icl_epochs", "1"}});
    const auto train = table.Build(cfg);
    IclEngine engine(cfg, train.get());
    testing::internal::CaptureStderr();
    std::string message;
    try {
      engine.Train();
    } catch (const TrainError& e) {
      message = e.what();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "tier=5: non-finite weights after step 1");
    EXPECT_EQ(engine.saved, nullptr);
    EXPECT_EQ(log.find("training complete"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::icl
