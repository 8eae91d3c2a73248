// BlockTrainer: one boosting iteration of a block model (tiers 0 to 3). From the
// objective's gradients at the current training scores it grows one tree per
// token on carrier-weighted token gradients and one gate tree, initialises the
// block's attention, refits leaf values and attention under the line search,
// fits the tier-3 cross-sample blend, adds learning_rate x output to the
// scores and packs the AttentiveBlock the model keeps.
//
// One trainer serves a whole training run: the bag, the warning flag, the
// context rows, the cross-sample scratch and every per-row array are sized
// once and reused, so an iteration allocates only per-tree and per-call
// scratch (bench/block_trainer_bench.cc).
//
// Per-iteration randomness comes from a fresh Rng(seed x G64 + iter x
// 0x85EBCA6B + 1), drawn in a fixed order: the bag (when it is redrawn), the
// feature subsets token by token, then the gate's feature subset.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/objectives/objective.h"
#include "orvane/core/rng.h"
#include "orvane/engine/blocks/attention_lut.h"
#include "orvane/engine/blocks/attentive_block.h"
#include "orvane/engine/blocks/block_params.h"
#include "orvane/engine/blocks/block_work.h"
#include "orvane/engine/blocks/context_leaf_index.h"
#include "orvane/engine/blocks/leaf_csr.h"
#include "orvane/engine/blocks/token_gradients.h"
#include "orvane/engine/trees/tree.h"
#include "orvane/engine/trees/tree_learner.h"

namespace orvane {

class AttentionEngine;
class LineSearch;
class Refitter;

class BlockTrainer {
 public:
  // Wall time of the phases of the latest TrainOneIter, in seconds, for
  // benchmarks. Each refit includes the forward pass it ends with.
  struct PhaseTimes {
    double gradients = 0.0;     // objective gradients and the bag
    double trees = 0.0;         // token trees, leaf walks, gate target and gate tree
    double attention = 0.0;     // parameter init, tables and the first forward pass
    double refit = 0.0;         // RefitValues, RefitReadout, RefitSelfAttn, RefitHeads
    double line_search = 0.0;   // Q before each step and LineSearch::Check
    double cross_sample = 0.0;  // tier-3 blend
    double finish = 0.0;        // score update, heads check, packing
  };

  // exact_shortcuts: the passes that skip work whose result is known give the
  // same bits as the general code; false runs the general code everywhere
  // (tests compare the two).
  BlockTrainer(const Config& config, const Dataset& train, Objective& objective, bool exact_shortcuts = true);
  ~BlockTrainer();
  BlockTrainer(const BlockTrainer&) = delete;
  BlockTrainer& operator=(const BlockTrainer&) = delete;

  // iter counts from 1; scores: N x K row-major, updated in place; carrier:
  // the previous iteration's work.token_mix (N x T) or empty.
  AttentiveBlock TrainOneIter(int iter, std::vector<double>& scores, const std::vector<float>& carrier);

  // token_grad for one token (one output): the gradient scaled by the token's
  // share, (1 - beta) x carrier + beta / T with a carrier, 1 / T without.
  void MakeTokenGH(int token, const std::vector<float>& carrier);

  // The list unchanged (no draw) when fraction >= 0.999999999 or it has fewer
  // than two entries; otherwise the first max(round(n x fraction), 1) entries
  // of a shuffle, ascending.
  static std::vector<int32_t> SubsampleFeatures(Rng& rng, const std::vector<int32_t>& features,
                                                double fraction);

  // Per row, the population standard deviation over the tokens of
  // grad . (token j's Newton leaf value): rows on which the tokens disagree
  // get large targets. Needs the token trees' leaf ids in work.leaf_ids.
  std::vector<double> MakeGateGH(const std::vector<Tree>& token_trees) const;

  AttentiveBlock PackBlock(const std::vector<Tree>& token_trees, const Tree& gate,
                           const BlockParams& params) const;

  // Tier 3: blends work.output with the leave-one-out kernel mean of the
  // context rows' outputs and sets cross_mix and row_tau. leaf_counts: the
  // token trees' leaf counts, then the gate tree's.
  void ApplyCrossSample(const std::vector<int32_t>& leaf_counts);

  const Config& config;
  const Dataset& dataset;
  Objective& objective;
  const bool exact_shortcuts;
  int32_t num_rows;
  int32_t num_tokens;
  int32_t num_heads;
  int32_t num_outputs;
  int32_t d_attn;
  std::vector<double> grad;  // N x K
  std::vector<double> hess;
  int32_t warmup_iters;
  const std::vector<std::vector<uint8_t>>& bins;
  std::vector<bool> bag;  // empty = every row
  BlockWork work;
  BlockParams params;
  ReadoutLUT readout_lut;
  SelfAttnLUT sa_lut;
  std::unique_ptr<TreeLearner> learner;
  std::vector<double> token_grad;  // N, one output
  std::vector<double> token_hess;
  // Row r's gradient and hessian of the latest token tree grown with one
  // output and several tokens: from token_grad and token_hess, or with the
  // shortcuts from the pairs they are kept in instead.
  double TokenGradient(size_t r) const { return exact_shortcuts ? token_pairs_[r].grad : token_grad[r]; }
  double TokenHessian(size_t r) const { return exact_shortcuts ? token_pairs_[r].hess : token_hess[r]; }
  std::vector<double> token_grad_mo;  // N x K
  std::vector<double> token_hess_mo;
  bool heads_warned = false;
  // Set by the booster when it has already filled grad and hess at the
  // scores of the next TrainOneIter call (Objective::EvalMetricAndGradients);
  // that call then takes them as they are and clears the flag.
  bool gradients_ready = false;
  // Whether every training score the latest TrainOneIter left is finite.
  bool scores_finite = true;
  std::vector<int32_t> context_rows;  // tier 3, set by the booster before iteration 1
  float cross_mix = 0.0f;
  float row_tau = 1.0f;

  // Cross-sample scratch (tier 3), kept between iterations.
  std::vector<int32_t> row_context;   // N: context index of a row, -1 if none
  ContextLeafIndex context_index;     // context indices by the leaf they reach
  std::vector<double> context_outputs;  // C x K
  std::vector<double> output_sum;       // K
  std::vector<int32_t> row_group;       // N: leaf-signature group
  std::vector<int32_t> group_rows;      // lowest row of each group
  std::vector<double> group_mix;        // groups x P x K
  std::vector<double> context_mix;      // C x P x K, leave-one-out
  std::vector<uint8_t> group_valid;     // groups x P
  std::vector<uint8_t> context_valid;   // C x P

  // The feature lists the latest iteration grew its trees on: T token lists,
  // then the gate's.
  std::vector<std::vector<int32_t>> features_used;
  // True when every forward pass behind the latest block's output ran frozen
  // (uniform readout attention, no self-attention) above tier 0: the block is
  // then stored with uniform attention, which is what evaluation must
  // reproduce.
  bool frozen_output = false;
  PhaseTimes times;
  // With the exact shortcuts: the refit's leaf index of the latest block,
  // counts only (the offsets LeafCSR::Build gives, no row lists), built tree
  // by tree as the trees are grown and lent to the iteration's Refitter; its
  // buffers are kept between blocks.
  LeafCSR leaf_index;

 private:
  // Walks trees[i] for every row into work.leaf_ids[(first_slot + i) x N + r];
  // with a row list, for those rows only.
  void WriteLeafIds(const Tree* trees, int count, int first_slot, const std::vector<int32_t>* rows = nullptr);
  // The leaf ids of the tree just grown into slot `slot`: the learner's final
  // partition gives those of the rows it was grown on, a walk the rest.
  void WriteLeafIdsFromPartition(const Tree& tree, int slot);
  void DrawBag(int iter, Rng& rng);
  void MakeTokenHessian(int token, const std::vector<float>& carrier);
  void MakeTokenPairs(int token, const std::vector<float>& carrier);
  void MakeTokenGHMulti(int token, const std::vector<float>& carrier);
  void WarnNearIdenticalHeads(int iter);
  // scores += learning_rate x output (fused), and scores_finite.
  void UpdateScores(std::vector<double>& scores);
  // grown: false when the one-token gate was not grown (see GrowGate).
  Tree GrowGate(const std::vector<Tree>& trees, const std::vector<int32_t>& features, bool& grown);
  // A token's shares of the rows (token_gradients.h), from the carrier or,
  // when it is empty, uniform.
  TokenShares SharesOf(int token, const std::vector<float>& carrier) const;

  // Wall-time laps of TrainOneIter's phases (PhaseTimes).
  class Stopwatch;
  // The named steps of TrainOneIter, in the order it runs them.

  // grad and hess at the scores, unless the booster has already formed them
  // (gradients_ready).
  void ComputeGradients(const std::vector<double>& scores);
  // out_of_bag_ from the bag.
  void ListOutOfBagRows();
  // One tree per token, each on its own feature subset drawn from rng in
  // token order, with its leaf ids (and index entries with the shortcuts);
  // share: the carrier, or empty for the uniform share 1 / T.
  std::vector<Tree> GrowTokenTrees(Rng& rng, const TokenPlan& plan, const std::vector<float>& share);
  // The learner's tree for one token's share of the gradients.
  Tree GrowTokenTree(int token, const std::vector<float>& share, const std::vector<int32_t>& features);
  // The gate's feature subset (drawn after the tokens'), the gate tree
  // (GrowGate), its leaf ids and index entries.
  Tree GrowGateTree(Rng& rng, const std::vector<Tree>& trees);
  // After params.Init: the initial attention parameters, the score tables
  // and the first forward pass; returns the sum of Q's row terms that pass
  // formed (with the shortcuts; 0 without).
  double StartAttention(AttentionEngine& engine, bool frozen);
  // The inner refit steps, each judged by the line search; sets
  // frozen_output and the refit and line-search times.
  void RunInnerSteps(Refitter& refitter, LineSearch& search, bool frozen, double first_rows, Stopwatch& clock);

  std::vector<const uint8_t*> columns_;  // the data set's bin columns, for tree walks
  std::vector<uint8_t> batch_codes_;     // F x 256 codes of the rows being walked
  std::vector<int32_t> all_features_;
  std::vector<int32_t> out_of_bag_;  // the rows the bag leaves out, ascending
  std::vector<GradHess> token_pairs_;  // with the shortcuts: a token's gradient and hessian, row by row
  // Index entries of the tree just grown into slot `slot`.
  void AddTreeToCSR(const Tree& tree, int slot, bool grown);
  // The steps of ApplyCrossSample, in the order it runs them.
  void IndexContextRows();
  void GatherContextOutputs();
  void MakeKernels(const double* taus, int32_t num_candidates);
  void GroupRowsBySignature(const std::vector<int32_t>& leaf_counts);
  void ComputeContextMeans();
  void BlendDerivatives(double* A, double* B) const;
  void BlendOutputs(int32_t candidate, double gamma);
  // Row r's means (P x K) and their valid flags (P): its leave-one-out means
  // if it is a context row, else its signature group's.
  void MeansOfRow(int64_t r, const double*& mix, const uint8_t*& valid) const;
  // Per ApplyCrossSample call: P candidate temperatures, kernel tables of
  // nt + 1 entries each (entry d = exp(-d / tau)).
  int32_t num_candidates_ = 0;
  int32_t num_trees_ = 0;
  std::vector<double> kernels_;
};

}  // namespace orvane
