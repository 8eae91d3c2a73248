// IclEngine: the tier-5 model object a Booster owns. Made either from the
// settings and a training set, to be trained, or from a trained IclSaved, to
// predict after a model file was loaded.
//
// Life of a training engine: constructed (normalised view ready, saved null),
// given `valid` by the booster, trained (saved and best_epoch set, cache
// dropped, the training buffers released), then predicting (cache built on
// first use). A failed training leaves saved as it was, so a fresh engine
// then cannot predict.
//
// Memory: training holds the workspace of one episode; prediction holds the
// context cache (the keys and values of every layer for the context rows)
// and the buffers of one group of rows. The cache is built chunk by chunk of
// context rows, so that building it needs little beyond the cache itself.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/core/binning.h"
#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/objectives/objective.h"
#include "orvane/icl/engine/icl_saved.h"
#include "orvane/icl/network/context_cache.h"
#include "orvane/icl/network/context_snapshot.h"
#include "orvane/icl/network/icl_dims.h"
#include "orvane/icl/network/network.h"
#include "orvane/icl/network/workspace.h"

namespace orvane::icl {

class IclEngine {
 public:
  // Throws DataError "tier=5 requires at least 8 training rows".
  IclEngine(const Config& config, const Dataset* train);
  // Ready to predict with a non-null saved state; the settings are the
  // defaults with tier 5 and the saved objective and class count.
  explicit IclEngine(std::shared_ptr<IclSaved> saved);
  ~IclEngine();
  IclEngine(const IclEngine&) = delete;
  IclEngine& operator=(const IclEngine&) = delete;

  // Fills norm_x and missing from train.
  void BuildNormalizedView();
  // One raw row (NaN = missing) to normalised values and flags through the
  // given binners, one per feature.
  static void FillRowFromRaw(const float* raw, int num_features, const std::vector<BinMapper>& mappers, float* x_out,
                             uint8_t* missing_out);
  // Up to k training rows from a shuffle seeded with seed ^ stream: the first
  // rows of the shuffle for regression, else round robin over the classes
  // (class 0's first row, class 1's first row, ..., then the second rows).
  std::vector<int32_t> SampleContextRows(int k, uint64_t stream) const;
  // The given training rows as a context snapshot, in the given order.
  ContextSnapshot MakeSnapshot(const std::vector<int32_t>& rows) const;
  // Training rows rows[0 .. n) of the normalised view and their labels into
  // x and missing (n x F) and y (n), in the given order: what an episode and
  // a context snapshot take from the training set.
  void GatherRows(const int32_t* rows, int64_t n, float* x, uint8_t* missing, float* y) const;

  // Trains a fresh network on episodes of the training set, scoring `valid`
  // after every epoch when it is set, and replaces `saved` by the trained
  // state with a context of training rows. Throws DataError or TrainError,
  // and the objective factory's ConfigError when a validation set needs a
  // metric; `saved` is then left as it was.
  void Train();
  // The validation metric of the network `model` with the given training
  // rows as context: a fresh cache, every validation row predicted, the
  // objective's metric over them (lower is better).
  double EvaluateValid(const IclNetwork& network, const IclModel& model, const Objective& objective,
                       const std::vector<int32_t>& context_rows, const std::vector<float>& valid_x,
                       const std::vector<uint8_t>& valid_missing) const;

  // Builds the saved context's keys and values on first use. Throws
  // TrainError "tier=5: model not trained/loaded" without a saved state.
  void EnsureCache() const;
  // num_rows x K outputs, row-major: the label-scale prediction for
  // regression, raw scores (logits) otherwise. Raw rows are binned with
  // `mappers` (one per feature, at least F). Throws DataError for another
  // feature count, before anything else, and for fewer binners than F.
  std::vector<double> Predict(const float* X, int num_rows, int num_features,
                              const std::vector<BinMapper>& mappers) const;
  // For every row the k context rows its prediction attended to most (the
  // last in-context layer's attention averaged over the heads): training-row
  // indices and weights, row-major num_rows x k, by weight descending and
  // equal weights by the lower context position; slots past the context
  // size hold -1 and 0. Nothing is written when num_rows or k is below 1.
  void PredictNeighbors(const float* X, int num_rows, int num_features, const std::vector<BinMapper>& mappers,
                        int k, int32_t* indices, float* weights) const;

  // What prediction keeps besides the cache: the buffers of one group of
  // rows (IclNetwork::kGroupRows), sized on the first call, so that a call
  // allocates nothing per row and its memory does not grow with its rows.
  struct PredictScratch {
    // The group's values and flags; with neighbours also its outputs, weights
    // and order.
    void Ensure(const IclDims& dims, int64_t n_ctx, bool neighbours);

    IclNetwork::RowScratch rows;
    std::vector<float> x;          // the group's normalised values and flags
    std::vector<uint8_t> missing;
    std::vector<double> out;       // its outputs and neighbour weights
    std::vector<float> attn;
    std::vector<int32_t> order;    // one row's context positions, for the top k
  };

  Config config;
  const Dataset* train = nullptr;  // not owned; null in an engine made from a saved state
  const Dataset* valid = nullptr;  // not owned; set by the booster before Train
  IclDims dims;
  std::shared_ptr<IclSaved> saved;
  int32_t best_epoch = 0;
  std::vector<float> norm_x;     // N x F normalised training view, row-major
  std::vector<uint8_t> missing;  // N x F flags of the view
  mutable std::unique_ptr<ContextCache> cache;  // the saved context's keys and values
  // Activations and gradients of the training passes, sized for an episode
  // and held only while Train runs.
  Workspace ws;
  mutable PredictScratch predict_scratch;
};

}  // namespace orvane::icl
