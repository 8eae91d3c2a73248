// Booster: holds the settings, shares the training set and at most one
// validation set, owns the Model, trains it (tiers 0 to 3) and predicts with
// it. Block evaluation (tables, tier-3 contexts, the per-row block output) is
// shared by validation scoring and prediction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/objectives/objective.h"
#include "orvane/engine/blocks/attentive_block.h"
#include "orvane/engine/blocks/context_leaf_index.h"
#include "orvane/engine/booster/model.h"
#include "orvane/engine/trees/flat_tree.h"
#include "orvane/icl/engine/icl_engine.h"

namespace orvane {

class BlockTrainer;

class Booster {
 public:
  // Per-block score tables of evaluation.
  struct BlockLUT {
    // ((h*T + t)*G + g)*Lmax + l; zero past a token's leaf count.
    std::vector<float> readout_logits;
    // (((h*T + i)*T + j)*Lmax + a)*Lmax + b; built for validation scoring only.
    std::vector<float> self_attn_logits;
    int32_t max_leaves = 1;
    // (h*T + i)*T + j: the self-attention weights A_h(i, j), kept when they
    // cannot depend on the leaves (every self-attention query is 0 and every
    // key finite, as training leaves them: the scores are then the pair biases
    // and the masks alone). They equal the per-row softmax bit for bit and
    // save its H*T*T products and exponentials per row.
    std::vector<float> self_attn_weights;
  };

  // Tier-3 context of one block: the block outputs of the model's context rows,
  // grouped by the leaves they reach, so that a row visits only the context
  // rows that share at least one leaf with it.
  struct BlockContext {
    int32_t num_context = 0;
    int32_t num_trees = 0;
    std::vector<double> context_outputs;  // n x K, before mixing and learning rate
    std::vector<double> output_sum;       // K column sums, rows added in order
    ContextLeafIndex index;               // context rows by the leaf they reach, T + 1 trees
    std::vector<double> kernel;           // exp(-d / tau), d = 0..T+1
  };

  // How prediction walks one block: its trees in the batch layout, and the
  // shortcuts that cannot change a result.
  struct BlockWalk {
    std::vector<FlatTree> token_trees;
    FlatTree gate_tree;
    // 0 when the gate leaf cannot change the result (one token with finite
    // readout scores, so its attention is exactly 1, and no tier-3 context):
    // its walk is skipped and leaf 0 passed.
    uint8_t needs_gate = 1;
    // When needs_gate is 0: the block output of each leaf of the one token
    // tree (L x K), as ComputeCarrier gives it, so a row costs one walk and K
    // additions.
    std::vector<double> leaf_outputs;
  };

  // Rows per batch of validation scoring and prediction: every tree of a
  // block is walked for the whole batch before the next block, so a block's
  // tables are read while they are in cache. Results do not depend on it.
  static constexpr int32_t kBatchRows = 128;

  struct PredictCache {
    std::vector<BlockLUT> luts;
    std::vector<BlockContext> contexts;
    std::vector<BlockWalk> walks;
    // Largest split feature of any tree (-1 without splits), checked against
    // the binners in use before a row is read.
    int32_t max_split_feature = -1;
  };

  // Copies the settings and validates them last (ConfigError).
  Booster(const Config& config, std::shared_ptr<Dataset> train);
  ~Booster();

  void AddValidData(std::shared_ptr<Dataset> valid);
  int32_t BestIteration() const { return best_iteration; }
  void ApplyThreadConfig() const {}

  void Train();
  // The block loop of Train (tiers 0 to 3) with the given objective in place
  // of the one the settings name; tests drive it with scripted objectives.
  void TrainBlocks(std::unique_ptr<Objective> objective);
  // Raw scores, rows by outputs. DataError for rows the binners do not fit;
  // TrainError when a score is not finite (finite values of a model file
  // whose products overflow), so that no NaN or infinity is returned.
  std::vector<double> Predict(const float* rows, int32_t num_rows, int32_t num_features) const;
  std::vector<double> PredictContrib(const float* rows, int32_t num_rows, int32_t num_features,
                                     std::vector<float>* contrib) const;
  // Tier 5 only (ConfigError otherwise); TrainError for a non-finite weight,
  // as Predict for a score.
  void PredictNeighbors(const float* rows, int32_t num_rows, int32_t num_features, int32_t k, int32_t* indices,
                        float* weights) const;

  void LogProgress(int32_t iteration, double train_metric, double valid_metric) const;

  // Writes the model to one file (IOError on failure; an earlier file at the
  // path survives a failed write).
  void SaveModel(const std::string& path) const;
  // Replaces the model by the file's and the settings by the file's settings;
  // keeps the data sets, the best iteration and the training scores. A failed
  // load changes nothing.
  void LoadModel(const std::string& path);

  // Evaluation of one block for one row (validation scoring and prediction).
  static void BuildBlockLUT(const AttentiveBlock& block, BlockLUT& lut, bool with_self_attn);
  void EnsurePredictCache() const;
  void ComputeCarrier(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf, double* out,
                      float* token_weights, const BlockLUT* lut) const;
  void ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf, double* scores,
                  float* token_weights, const BlockLUT* lut, const BlockContext* ctx) const;
  void UpdateValidScores(const AttentiveBlock& block);
  void BuildBlockContext(const AttentiveBlock& block, const BlockLUT& lut, BlockContext& ctx) const;
  // The tier-3 mixing step of ApplyBlock: delta (K values) becomes
  // (1 - gamma) delta + gamma x the kernel-weighted mean of the context
  // outputs. Leaves outside their tree are skipped.
  void MixWithContext(const BlockContext& ctx, const int16_t* token_leaves, int16_t gate_leaf, float gamma,
                      int32_t num_outputs, double* delta) const;

  // Tier-3 context rows of a run: a shuffle seeded with seed ^ 0xC0FFEE, then
  // round robin over the classes of a plain binary or multiclass objective,
  // else the first rows of the shuffle; at most row_context_size rows.
  static std::vector<int32_t> PickContextRows(const Config& config, const Dataset& train,
                                              int32_t objective_outputs);

  Config config;
  std::shared_ptr<Dataset> train_data;
  std::shared_ptr<Dataset> valid_data;
  Model model;
  int32_t best_iteration = 0;
  // The tier-5 engine, set by tier-5 training or by loading a tier-5 model.
  // Its presence, not the tier setting, sends prediction to it.
  std::unique_ptr<icl::IclEngine> icl_engine;
  std::vector<double> train_scores;
  std::vector<double> valid_scores;
  std::vector<float> carrier;
  mutable std::unique_ptr<PredictCache> predict_cache;
  // The block trainer's exact shortcuts (BlockTrainer); tests turn them off
  // to compare model files with the general code.
  bool block_shortcuts = true;

 private:
  // Settings read from a model file were never checked; the next Train checks
  // them first, so a bad file gives a ConfigError instead of a crash.
  bool settings_unchecked_ = false;

  // The binners prediction maps rows with: the model's, else the training set's.
  const std::vector<BinMapper>& PredictBinMappers() const;
  // Refuses rows whose feature count differs from the binners', or a model
  // that splits on a feature the binners do not have.
  void CheckPredictFeatures(const char* op, int32_t num_features) const;
  std::vector<double> PredictContrib(const float* rows, int32_t num_rows, int32_t num_features,
                                     std::vector<float>* contrib, const char* op) const;
  void CheckValidationSet() const;
  // Tier 5: trains a new engine and replaces the model by its saved state.
  void TrainInContext();
  // The named steps of TrainBlocks. StartBlockModel: the objective's initial
  // training and validation scores, and a model of no blocks (a tier-5
  // engine dropped) holding the settings and binners.
  void StartBlockModel(const Objective& objective);
  // Tier 3: the run's context rows, handed to the trainer and their bin codes
  // copied into the model (context x features).
  void TakeContextRows(BlockTrainer& trainer, int32_t objective_outputs);
  // The training metric after an iteration; with the shortcuts, before the
  // last iteration, it also forms the trainer's next gradients.
  double TrainMetric(const Objective& objective, BlockTrainer& trainer, int32_t iteration) const;
  // Adds the block to the validation scores and returns their metric.
  double ValidMetric(const Objective& objective, const AttentiveBlock& block);
  // Refuses blocks beyond the limits that evaluation's fixed buffers rely on.
  void CheckBlockLimits() const;
  // Adds the block's step to rows 0..n-1 (n <= kBatchRows) of a batch:
  // codes[f * kBatchRows + r] is row r's code of feature f, scores n x K,
  // token weights n x T or null. Row for row what ApplyBlock gives.
  void ApplyBlockToRows(const AttentiveBlock& block, const BlockWalk& walk, const BlockLUT& lut,
                        const BlockContext& ctx, const uint8_t* codes, int32_t n, double* scores,
                        float* token_weights) const;
  void BuildBlockWalk(const AttentiveBlock& block, const BlockLUT& lut, const BlockContext& ctx,
                      BlockWalk& walk) const;
};

}  // namespace orvane
