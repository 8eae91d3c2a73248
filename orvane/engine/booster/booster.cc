// Booster state and the training loop of block models (tiers 0 to 3).
#include "orvane/engine/booster/booster.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/core/log.h"
#include "orvane/core/memory_need.h"
#include "orvane/core/objectives/objective.h"
#include "orvane/core/rng.h"
#include "orvane/core/setting_rules.h"
#include "orvane/engine/blocks/block_trainer.h"
#include "orvane/engine/trees/histogram.h"
#include "orvane/engine/trees/tree_learner.h"

namespace orvane {

Booster::Booster(const Config& cfg, std::shared_ptr<Dataset> train) : config(cfg), train_data(std::move(train)) {
  config.Validate();
}

Booster::~Booster() = default;

void Booster::AddValidData(std::shared_ptr<Dataset> valid) { valid_data = std::move(valid); }

void Booster::LogProgress(int32_t iteration, double train_metric, double valid_metric) const {
  if (valid_data != nullptr) {
    Log(kInfo, "[%4d] train %s=%.6g  valid %s=%.6g", iteration, "metric", train_metric, "metric", valid_metric);
  } else {
    Log(kInfo, "[%4d] train %s=%.6g", iteration, "metric", train_metric);
  }
}

// A validation set is scored by walking the trees with its bin codes, so it
// must have the training set's features binned by the same binners: those of
// a data set built like the training set, or element-wise equal ones.
void Booster::CheckValidationSet() const {
  if (valid_data == nullptr) return;
  const Dataset& train = *train_data;
  const Dataset& valid = *valid_data;
  if (valid.NumFeatures() != train.NumFeatures()) {
    throw DataError("validation set has " + std::to_string(valid.NumFeatures()) + " features, the training set " +
                    std::to_string(train.NumFeatures()));
  }
  if (valid.NumData() < 1) throw DataError("validation set has no rows");
  if (valid.SharedBinMappers() == train.SharedBinMappers()) return;
  const auto& a = valid.GetBinMappers();
  const auto& b = train.GetBinMappers();
  const auto equal = [](const BinMapper& x, const BinMapper& y) {
    return x.feature_type == y.feature_type && x.upper_bounds == y.upper_bounds &&
           x.category_bins == y.category_bins && x.max_category == y.max_category;
  };
  const bool same = a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), equal);
  if (!same) {
    throw DataError("validation set is binned differently from the training set: build it with build_like");
  }
}

namespace {

// The constructor validates the settings. A load installs settings whose
// block shape passed the same rules (the model reader checks the file's token,
// head and d_attn counts; a file stores no leaf budgets, so they keep their
// defaults), and Train validates loaded settings again before it trains. What
// can still arrive here unchecked is a change a caller made to the public
// `config` after construction. Evaluation's fixed per-row buffers rely on the
// block shape (core/block_limits.h), so every block run applies its rules
// again, with the messages Validate gives. At tier 0 a block is one token and
// one head whatever the counts say. The booster's num_tokens, checked here,
// is the one a block gets, whatever the training set's token plan holds.
void CheckBlockShape(const Config& c) {
  const auto require = [](const char* fault) {
    if (fault != nullptr) throw ConfigError(fault);
  };
  if (c.tier != 0) {
    require(setting_rules::NumTokens(c.num_tokens));
    require(setting_rules::NumHeads(c.num_heads));
  }
  require(setting_rules::DAttn(c.d_attn));
  require(setting_rules::TokenNumLeaves(c.token_num_leaves));
  require(setting_rules::GateNumLeaves(c.gate_num_leaves));
}

// With several outputs a block run holds K-wide buffers whose size the
// rows do not bound: the scores, gradients and hessians (N x K doubles each)
// and the validation scores, and once a tree can split, the multi-output
// histogram builder's scratch (its chunk of row vectors is K-wide whatever
// the rows) and the root's histogram. Counted at least (two bins a feature,
// the first token tree's features after feature_fraction), before any is
// allocated: num_class=100000 is refused at once rather than after seconds.
void RequireBlockMemory(const Config& c, const Dataset& train, const Dataset* valid) {
  const uint64_t K = static_cast<uint64_t>(std::max(c.num_class, 1));
  if (K <= 1) return;
  const uint64_t N = static_cast<uint64_t>(train.NumData());
  uint64_t bytes = (3 * N + (valid != nullptr ? static_cast<uint64_t>(valid->NumData()) : 0)) * K * sizeof(double);
  if (static_cast<int64_t>(N) >= TreeLearner::MinRowsToSplit(c)) {
    const TokenPlan& plan = train.GetTokenPlan();
    const double listed = !plan.token_features.empty() ? static_cast<double>(plan.token_features[0].size())
                                                         : static_cast<double>(train.NumFeatures());
    const double fraction = std::min(c.feature_fraction, 1.0);
    const int64_t features = std::max<int64_t>(1, static_cast<int64_t>(std::round(listed * fraction)));
    const int64_t cells = 2 * features;
    bytes += HistogramBuilder::MultiScratchBytes(features, cells, static_cast<int>(K)) +
             static_cast<uint64_t>(cells) * (2 * K * sizeof(double) + sizeof(int64_t));
  }
  RequireMemory("num_class=" + std::to_string(c.num_class) + " at tier " + std::to_string(c.tier) + " on " +
                    std::to_string(N) + " rows x " + std::to_string(train.NumFeatures()) +
                    " features (K-wide scores, gradients and tree histograms)",
                bytes);
}

}  // namespace

std::vector<int32_t> Booster::PickContextRows(const Config& config, const Dataset& train, int32_t objective_outputs) {
  const int32_t n = train.NumData();
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  if (n >= 2) {
    Rng rng(config.seed ^ 0xC0FFEEULL);
    rng.Shuffle(order);
  }
  const int32_t r = std::max(0, std::min(n, config.row_context_size));
  int32_t classes = 0;
  if (train.query_boundaries.empty()) {
    if (config.num_class > 1 && config.objective == "multiclass") {
      classes = std::max(config.num_class, 1);
    } else if (config.num_class <= 1 && objective_outputs <= 1 && config.objective == "binary") {
      classes = 2;
    }
  }
  if (classes == 0) return std::vector<int32_t>(order.begin(), order.begin() + r);

  std::vector<std::vector<int32_t>> buckets(static_cast<size_t>(classes));
  for (int32_t row : order) {
    const float y = train.labels[static_cast<size_t>(row)];
    int64_t c = 0;
    if (classes == 2) {
      c = y > 0.5f ? 1 : 0;
    } else if (y >= static_cast<float>(classes)) {
      c = classes - 1;  // compared as floats: a huge label never reaches an integer cast
    } else if (y > 0.0f) {
      c = static_cast<int64_t>(y);
    }
    buckets[static_cast<size_t>(c)].push_back(row);
  }
  std::vector<int32_t> taken;
  taken.reserve(static_cast<size_t>(r));
  std::vector<size_t> next(static_cast<size_t>(classes), 0);
  bool progress = true;
  while (static_cast<int32_t>(taken.size()) < r && progress) {
    progress = false;
    for (size_t c = 0; c < buckets.size(); ++c) {
      if (static_cast<int32_t>(taken.size()) >= r) break;
      if (next[c] < buckets[c].size()) {
        taken.push_back(buckets[c][next[c]++]);
        progress = true;
      }
    }
  }
  return taken;
}

void Booster::Train() {
  if (settings_unchecked_) {
    config.Validate();
    settings_unchecked_ = false;
  }
  if (config.tier == 5) {
    TrainInContext();
    return;
  }
  TrainBlocks(Objective::Create(config));
}

// A new engine replaces the former one before it trains, so a failed training
// leaves an untrained engine (prediction fails) next to the former model
// (a save writes it); the model changes only once training succeeded.
void Booster::TrainInContext() {
  CheckValidationSet();
  auto engine = std::make_unique<icl::IclEngine>(config, train_data.get());
  icl_engine = std::move(engine);
  icl_engine->valid = valid_data.get();
  icl_engine->Train();
  best_iteration = icl_engine->best_epoch;
  model = Model();
  model.num_outputs = icl_engine->dims.n_out;
  model.config = config;
  model.bin_mappers = train_data->GetBinMappers();
  model.icl_saved = icl_engine->saved;
  predict_cache.reset();
}


void Booster::TrainBlocks(std::unique_ptr<Objective> objective) {
  const Dataset& train = *train_data;
  // A data set built like another may have no rows; the initial scores, the
  // tree learner and the tier-3 context all read row 0.
  if (train.NumData() < 1) throw DataError("training set has no rows");
  CheckObjectiveOutputs(*objective, config);
  CheckBlockShape(config);
  CheckValidationSet();
  objective->Init(train);
  CheckObjectiveLabels(*objective, train, "training");
  if (valid_data != nullptr) CheckObjectiveLabels(*objective, *valid_data, "validation");
  CheckTrainingWeights(train);
  RequireBlockMemory(config, train, valid_data.get());

  StartBlockModel(*objective);
  BlockTrainer trainer(config, train, *objective, block_shortcuts);
  if (config.tier == 3) TakeContextRows(trainer, objective->NumOutputs());

  // One block per iteration, kept once its scores are known to be finite;
  // the best iteration is judged by the validation metric when there is a
  // validation set, else by the training metric.
  const Dataset* valid = valid_data.get();
  double best = 1e18;
  int32_t since_best = 0;
  const int32_t progress_every = std::max(config.num_iterations / 10, 1);
  for (int32_t t = 1; t <= config.num_iterations; ++t) {
    AttentiveBlock block = trainer.TrainOneIter(t, train_scores, carrier);
    const double train_metric = TrainMetric(*objective, trainer, t);
    const double valid_metric = valid != nullptr ? ValidMetric(*objective, block) : 0.0;
    if (t == 1 || t % progress_every == 0) LogProgress(t, train_metric, valid_metric);
    // With the shortcuts the trainer checked the scores as it updated them.
    const bool finite = block_shortcuts ? trainer.scores_finite
                                        : std::all_of(train_scores.begin(), train_scores.end(),
                                                      [](double v) { return std::isfinite(v); });
    if (!finite) throw TrainError("Non-finite score detected at iteration " + std::to_string(t));
    model.blocks.push_back(std::move(block));

    const double watched = valid != nullptr ? valid_metric : train_metric;
    if (watched < best - 1e-8) {
      best_iteration = t;
      best = watched;
      since_best = 0;
    } else {
      if (best_iteration == 0) best_iteration = t;
      ++since_best;
      if (config.early_stopping_rounds > 0 && valid != nullptr && since_best >= config.early_stopping_rounds) {
        Log(kInfo, "Early stopping at iteration %d (best=%d)", t, best_iteration);
        break;
      }
    }
    carrier = trainer.work.token_mix;
  }

  // Early stopping keeps the blocks up to the best iteration.
  if (config.early_stopping_rounds > 0 && valid != nullptr && best_iteration >= 1 &&
      static_cast<size_t>(best_iteration) < model.blocks.size()) {
    model.blocks.erase(model.blocks.begin() + best_iteration, model.blocks.end());
  }
  model.config = config;
  model.bin_mappers = train.GetBinMappers();
  predict_cache.reset();
  Log(kInfo, "Training complete. Best iteration: %d", best_iteration);
}

void Booster::StartBlockModel(const Objective& objective) {
  const Dataset& train = *train_data;
  const int32_t K = std::max(config.num_class, 1);
  model.num_outputs = K;
  train_scores = objective.InitScores(train);
  model.init_score.assign(train_scores.begin(), train_scores.begin() + K);
  model.blocks.clear();
  // A block ensemble replaces a tier-5 model: otherwise prediction would go
  // to the stale engine and a save would write the old network.
  icl_engine.reset();
  model.icl_saved.reset();
  carrier.clear();
  best_iteration = 0;
  predict_cache.reset();
  // The settings and binners go into the model before the first block, so a
  // model saved after a failed run describes the blocks it holds.
  model.config = config;
  model.bin_mappers = train.GetBinMappers();

  const Dataset* valid = valid_data.get();
  if (valid != nullptr) {
    valid_scores.resize(static_cast<size_t>(int64_t{valid->NumData()} * K));
    for (int64_t i = 0; i < valid->NumData(); ++i) {
      std::copy(model.init_score.begin(), model.init_score.end(), valid_scores.begin() + i * K);
    }
  }
}

void Booster::TakeContextRows(BlockTrainer& trainer, int32_t objective_outputs) {
  const Dataset& train = *train_data;
  trainer.context_rows = PickContextRows(config, train, objective_outputs);
  const int64_t F = train.NumFeatures();
  const int64_t C = static_cast<int64_t>(trainer.context_rows.size());
  model.context_rows = static_cast<int32_t>(C);
  model.context_bins.assign(static_cast<size_t>(C * F), 0);
  for (int64_t i = 0; i < C; ++i) {
    const int64_t row = trainer.context_rows[static_cast<size_t>(i)];
    for (int64_t f = 0; f < F; ++f) {
      model.context_bins[static_cast<size_t>(i * F + f)] = train.FeatureBins(static_cast<int>(f))[row];
    }
  }
}

double Booster::TrainMetric(const Objective& objective, BlockTrainer& trainer, int32_t iteration) const {
  const Dataset& train = *train_data;
  const int N = static_cast<int>(train.NumData());
  // The next iteration's gradients are those of these very scores.
  if (block_shortcuts && iteration < config.num_iterations) {
    const double metric = objective.EvalMetricAndGradients(
        train_scores.data(), N, train.labels.data(), train.weights.empty() ? nullptr : train.weights.data(),
        &train.query_boundaries, trainer.grad.data(), trainer.hess.data());
    trainer.gradients_ready = true;
    return metric;
  }
  return objective.EvalMetric(train_scores.data(), N, train.labels.data(), &train.query_boundaries);
}

double Booster::ValidMetric(const Objective& objective, const AttentiveBlock& block) {
  UpdateValidScores(block);
  const Dataset& valid = *valid_data;
  return objective.EvalMetric(valid_scores.data(), valid.NumData(), valid.labels.data(), &valid.query_boundaries);
}

}  // namespace orvane
