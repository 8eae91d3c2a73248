// Episodic training: random groups of training rows, some used as labelled
// context and the rest as queries, one AdamW step per episode, optionally the
// validation metric after every epoch with the best epoch's weights kept.
//
// Every random choice comes from one Rng(seed ^ 0xE915): per epoch the row
// permutation is shuffled again (it keeps its previous order), per episode one
// draw picks the context count. Dropout masks hash (seed, step), so a run is
// the same bits every time.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "orvane/core/errors.h"
#include "orvane/core/log.h"
#include "orvane/core/memory_need.h"
#include "orvane/core/objectives/binary.h"
#include "orvane/core/rng.h"
#include "orvane/icl/engine/adamw.h"
#include "orvane/icl/engine/episode_plan.h"
#include "orvane/icl/engine/icl_engine.h"
#include "orvane/icl/engine/normalized_view.h"

namespace orvane::icl {

namespace {

constexpr uint64_t kTrainStream = 0xE915;
constexpr uint64_t kValidContextStream = 0xEC11;
constexpr uint64_t kSavedContextStream = 0xC0DE;

// Population mean and deviation of the labels, each sum in double in row
// order (the squares unfused); the deviation floored at 1e-12 so that
// standardising never divides by zero.
void SetTargetStatistics(const Dataset& train, IclModel& model) {
  const int64_t N = train.NumData();
  double sum = 0.0;
  for (int64_t i = 0; i < N; ++i) sum += static_cast<double>(train.labels[static_cast<size_t>(i)]);
  const double mean = sum / static_cast<double>(N);
  double squares = 0.0;
  for (int64_t i = 0; i < N; ++i) {
    const double d = static_cast<double>(train.labels[static_cast<size_t>(i)]) - mean;
    squares += d * d;
  }
  model.target_mean = mean;
  model.target_scale = std::max(std::sqrt(squares / static_cast<double>(N)), 1e-12);
}

// What the validation metric needs, made once per run: the objective, the
// training rows that serve as context and the validation set's view.
struct Validation {
  std::unique_ptr<Objective> objective;
  std::vector<int32_t> context;
  std::vector<float> x;
  std::vector<uint8_t> missing;
};

// The objective the settings name, before anything else, with or without a
// validation set: the network's kind follows the name, so an unknown name
// (a typo of "regression") would train a classifier, and an output count
// other than the network's, labels the objective cannot use or weights that
// are all 0 would train in silence. The checks and messages are the block
// tiers'; a binary label must moreover be a class (0 or 1), as the network
// reads it. The objective serves the validation metric.
Validation CheckedValidation(const IclEngine& engine) {
  Validation validation;
  validation.objective = Objective::Create(engine.config);
  Objective& objective = *validation.objective;
  CheckObjectiveOutputs(objective, engine.config, engine.dims.n_out);
  objective.Init(*engine.train);
  CheckObjectiveLabels(objective, *engine.train, "training");
  if (dynamic_cast<const BinaryLogloss*>(&objective) != nullptr) {
    CheckBinaryClassLabels(engine.train->labels.data(), engine.train->NumData(), "training");
  }
  CheckTrainingWeights(*engine.train);
  if (engine.valid != nullptr) CheckObjectiveLabels(objective, *engine.valid, "validation");
  return validation;
}

// The largest buffers of a run, before any is allocated: the workspace
// (sized by the workspace's own sizing steps) and, per weight, the weights,
// the gradient, the two moments in double and, with a validation set, the
// best epoch's copy and the context cache each epoch builds over the
// validation context while the workspace is held (with its build's
// buffers). A network whose activations cannot fit is refused at once with
// what was asked for (std::bad_alloc's MemoryNeedError).
void RequireTrainingMemory(const IclEngine& engine, const EpisodePlan& plan, int32_t workspace_rows,
                           int32_t context_rows) {
  const IclDims& d = engine.dims;
  // The counts are bounded by the data set's own size (rows x features
  // bytes are in memory already) times the checked widths, far inside 64
  // bits; FloatCount alone may say it cannot count.
  const uint64_t weights = std::min<uint64_t>(IclModel::FloatCount(d), uint64_t{1} << 58);
  const uint64_t per_weight = 4 + 4 + 16 + (engine.valid != nullptr ? 4 : 0);
  const uint64_t episode = static_cast<uint64_t>(plan.episode_rows) * (static_cast<uint64_t>(d.n_features) * 5 + 12);
  const uint64_t valid_view =
      engine.valid != nullptr ? static_cast<uint64_t>(engine.valid->NumData()) * d.n_features * 5 : 0;
  const uint64_t valid_cache =
      engine.valid != nullptr ? IclNetwork::CacheBuildBytes(d, context_rows, IclNetwork::kCacheChunkRows) : 0;
  const uint64_t bytes =
      Workspace::BytesFor(d, workspace_rows) + weights * per_weight + episode + valid_view + valid_cache;
  const std::string cache_rows =
      engine.valid != nullptr ? " and a context cache of " + std::to_string(context_rows) + " rows" : "";
  RequireMemory("tier=5 training on " + std::to_string(engine.train->NumData()) + " rows x " +
                    std::to_string(d.n_features) + " features (activations of " + std::to_string(workspace_rows) +
                    " rows" + cache_rows + " at icl_d_model=" + std::to_string(d.d_model) + ", icl_row_dim=" +
                    std::to_string(d.row_dim) + ", icl_grid_layers=" + std::to_string(d.grid_layers) +
                    ", icl_icl_layers=" + std::to_string(d.icl_layers) + ", icl_ffn_mult=" +
                    std::to_string(d.ffn_mult) + ")",
                bytes);
}

// The validation context (its own stream, so the training draws do not move
// it) and the validation set's normalised view.
void PrepareValidation(const IclEngine& engine, int32_t context_rows, Validation& validation) {
  if (engine.valid == nullptr) return;
  validation.context = engine.SampleContextRows(context_rows, kValidContextStream);
  icl::BuildNormalizedView(*engine.valid, validation.x, validation.missing);
}

// A network of the engine's shape with its initial weights and, for a
// regressor, the training labels' statistics.
IclModel FreshModel(const IclEngine& engine) {
  IclModel model;
  model.Build(engine.dims);
  if (!engine.dims.is_classification) SetTargetStatistics(*engine.train, model);
  model.Init(engine.config.seed);
  return model;
}

// The episodes of one run and their optimiser steps. Buffers are sized once
// for E rows; the step counter runs across epochs.
class Episodes {
 public:
  Episodes(const IclEngine& engine, const EpisodePlan& plan, IclModel& model, Workspace& ws)
      : engine_(engine),
        data_(*engine.train),
        plan_(plan),
        model_(model),
        ws_(ws),
        network_(engine.dims),
        F_(engine.dims.n_features),
        weighted_(!data_.weights.empty()),
        moments_{std::vector<double>(model.params.size(), 0.0), std::vector<double>(model.params.size(), 0.0)},
        grad_(model.params.size()),
        perm_(static_cast<size_t>(data_.NumData())),
        order_(static_cast<size_t>(plan.episode_rows)),
        x_(static_cast<size_t>(plan.episode_rows * F_)),
        missing_(static_cast<size_t>(plan.episode_rows * F_)),
        y_(static_cast<size_t>(plan.episode_rows)),
        w_(static_cast<size_t>(plan.episode_rows)),
        dlogits_(static_cast<size_t>(int64_t{plan.episode_rows} * engine.dims.n_out)),
        class_first_(engine.dims.is_classification ? engine.dims.n_classes : 1, plan.episode_rows) {
    for (size_t i = 0; i < perm_.size(); ++i) perm_[i] = static_cast<int32_t>(i);
  }

  const IclNetwork& network() const { return network_; }
  int64_t steps() const { return t_; }

  // Reshuffles the rows and takes P episodes of E rows; returns the mean loss.
  double Epoch(Rng& rng) {
    rng.Shuffle(perm_);
    double loss_sum = 0.0;
    for (int32_t p = 0; p < plan_.episodes; ++p) {
      const int32_t c = DrawContextCount(rng, plan_.context_rows);
      loss_sum += Step(perm_.data() + int64_t{p} * plan_.episode_rows, c);
    }
    return loss_sum / static_cast<double>(plan_.episodes);
  }

 private:
  // The first c + Q rows of the episode (classification: the first row of
  // each class in front) as one batch: c context rows, then Q queries.
  Batch Assemble(const int32_t* rows, int32_t c) {
    const int64_t E = plan_.episode_rows;
    if (engine_.dims.is_classification) {
      class_first_.Apply(data_.labels.data(), rows, E, order_.data());
    } else {
      std::copy_n(rows, E, order_.begin());
    }
    const int64_t n = int64_t{c} + plan_.query_rows;
    engine_.GatherRows(order_.data(), n, x_.data(), missing_.data(), y_.data());
    for (int64_t i = 0; i < n; ++i) {
      const int64_t r = order_[static_cast<size_t>(i)];
      w_[static_cast<size_t>(i)] = weighted_ ? data_.weights[static_cast<size_t>(r)] : 1.0f;
    }
    return Batch{static_cast<int32_t>(n), c, x_.data(), missing_.data(), y_.data(), weighted_ ? w_.data() : nullptr};
  }

  // Forward, loss, backward, clipping and the AdamW update of one episode.
  double Step(const int32_t* rows, int32_t c) {
    const Batch batch = Assemble(rows, c);
    const Config& cfg = engine_.config;
    const float p_dropout = static_cast<float>(cfg.icl_dropout);
    const uint64_t step = static_cast<uint64_t>(++t_);
    network_.Forward(model_, batch, ws_, p_dropout, cfg.seed, step);
    const double loss = network_.Loss(model_, batch, ws_, dlogits_.data());
    if (!std::isfinite(loss)) throw TrainError("tier=5: non-finite loss at step " + std::to_string(t_));
    std::fill(grad_.begin(), grad_.end(), 0.0f);
    network_.Backward(model_, batch, ws_, dlogits_.data(), grad_, p_dropout, cfg.seed, step);
    const double norm = GradientNorm(grad_.data(), static_cast<int64_t>(grad_.size()));
    if (!std::isfinite(norm)) throw TrainError("tier=5: non-finite gradient norm at step " + std::to_string(t_));
    AdamWStepSettings settings;
    settings.t = t_;
    settings.clip_factor = GradientClipFactor(norm, cfg.icl_grad_clip);
    settings.schedule = ScheduleFactor(t_, plan_.warmup_steps, plan_.decay_steps);
    settings.lr = cfg.icl_lr;
    settings.weight_decay = cfg.icl_weight_decay;
    AdamWStep(model_, grad_, moments_, settings);
    return loss;
  }

  const IclEngine& engine_;
  const Dataset& data_;
  const EpisodePlan& plan_;
  IclModel& model_;
  Workspace& ws_;
  const IclNetwork network_;
  const int64_t F_;
  const bool weighted_;
  AdamWMoments moments_;
  std::vector<float> grad_;
  std::vector<int32_t> perm_;
  std::vector<int32_t> order_;
  std::vector<float> x_;
  std::vector<uint8_t> missing_;
  std::vector<float> y_;
  std::vector<float> w_;
  std::vector<float> dlogits_;
  ClassFirstOrder class_first_;
  int64_t t_ = 0;
};

// Keeps the best epoch's weights; an improvement needs a metric below the
// best by more than 1e-10, so NaN never counts.
struct BestEpoch {
  double metric = 1e300;
  int32_t epochs_since = 0;
  std::vector<float> params;
};

// Every epoch in turn, each logged. Without a validation set the last epoch
// is the best; with one, the best epoch's weights are kept in `best` and the
// run stops after early_stopping_rounds epochs in a row without improvement
// (never when that is below 1). engine.best_epoch follows the run.
void RunEpochs(IclEngine& engine, Episodes& episodes, const Validation& validation, const IclModel& model,
               BestEpoch& best) {
  const Config& config = engine.config;
  Rng rng(config.seed ^ kTrainStream);
  for (int32_t epoch = 1; epoch <= config.icl_epochs; ++epoch) {
    const double loss = episodes.Epoch(rng);
    if (engine.valid == nullptr) {
      engine.best_epoch = epoch;
      Log(kInfo, "[epoch %3d] train loss=%.6g", epoch, loss);
      continue;
    }
    const double metric = engine.EvaluateValid(episodes.network(), model, *validation.objective, validation.context,
                                               validation.x, validation.missing);
    if (metric < best.metric - 1e-10) {
      best.params = model.params;
      best.epochs_since = 0;
      best.metric = metric;
      engine.best_epoch = epoch;
    } else if (++best.epochs_since >= config.early_stopping_rounds && config.early_stopping_rounds >= 1) {
      Log(kInfo, "tier=5: early stopping at epoch %d (best=%d)", epoch, engine.best_epoch);
      break;
    }
    Log(kInfo, "[epoch %3d] train loss=%.6g  valid metric=%.6g", epoch, loss, metric);
  }
}

// Each step's loss and gradient norm vouch for the update before it, but
// nothing follows the last one: weights it made non-finite would be saved as
// a network that predicts NaN, in a file the reader refuses.
void RequireFiniteWeights(const IclModel& model, int64_t steps) {
  for (float w : model.params) {
    if (!std::isfinite(w)) throw TrainError("tier=5: non-finite weights after step " + std::to_string(steps));
  }
}

// The trained network with its saved context, drawn from its own stream.
std::shared_ptr<IclSaved> TrainedState(const IclEngine& engine, IclModel model, int32_t context_rows) {
  auto trained = std::make_shared<IclSaved>();
  trained->context = engine.MakeSnapshot(engine.SampleContextRows(context_rows, kSavedContextStream));
  trained->model = std::move(model);
  trained->objective = engine.config.objective;
  trained->num_class = engine.config.num_class;
  return trained;
}

// The training workspace (every activation and gradient of an episode) is
// freed however Train ends: prediction never reads it.
struct ReleasedOnExit {
  Workspace& ws;
  ~ReleasedOnExit() { ws = Workspace(); }
};

}  // namespace

void IclEngine::Train() {
  const int32_t N = train->NumData();
  const int32_t context_rows = std::min(N, config.context_size);
  const ReleasedOnExit release{ws};
  Validation validation = CheckedValidation(*this);
  const EpisodePlan plan = PlanEpisodes(config, N);
  // Only the episodes run batch passes: the validation cache is built chunk
  // by chunk through its own buffers (IclNetwork::BuildContextCache).
  const int32_t workspace_rows = plan.episode_rows;
  RequireTrainingMemory(*this, plan, workspace_rows, context_rows);
  IclModel model = FreshModel(*this);
  ws.Ensure(dims, workspace_rows);
  PrepareValidation(*this, context_rows, validation);
  Episodes episodes(*this, plan, model, ws);

  BestEpoch best;
  RunEpochs(*this, episodes, validation, model, best);
  if (!best.params.empty()) model.params = std::move(best.params);
  RequireFiniteWeights(model, episodes.steps());

  saved = TrainedState(*this, std::move(model), context_rows);
  cache.reset();
  Log(kInfo, "tier=5: training complete (%zu params, context=%d rows)", saved->model.params.size(),
      saved->context.n_rows);
}

double IclEngine::EvaluateValid(const IclNetwork& network, const IclModel& model, const Objective& objective,
                                const std::vector<int32_t>& context_rows, const std::vector<float>& valid_x,
                                const std::vector<uint8_t>& valid_missing) const {
  const ContextSnapshot snapshot = MakeSnapshot(context_rows);
  ContextCache context;
  {
    IclNetwork::CacheScratch build;
    network.BuildContextCache(model, snapshot, IclNetwork::kCacheChunkRows, build, context);
  }
  const int64_t Nv = valid->NumData();
  std::vector<double> predictions(static_cast<size_t>(Nv * dims.n_out), 0.0);
  IclNetwork::RowScratch scratch;
  network.PredictRows(model, context, valid_x.data(), valid_missing.data(), Nv, scratch, predictions.data(), nullptr);
  return objective.EvalMetric(predictions.data(), static_cast<int>(Nv), valid->labels.data(),
                              &valid->query_boundaries);
}

}  // namespace orvane::icl
