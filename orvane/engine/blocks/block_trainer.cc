// BlockTrainer: construction and one boosting iteration (TrainOneIter and the
// steps it runs here: gradients, the attention's start, the inner refit
// steps, the score update and the heads check). The iteration's other steps
// live beside it: the bag and feature subsets in block_sampling.cc, the token
// gradients and token trees in block_token_trees.cc, the leaf ids and the
// refit's leaf index in block_leaf_ids.cc, the gate tree in block_gate.cc,
// the gate target and packing in block_packing.cc, the tier-3 blend in
// cross_sample.cc.
#include "orvane/engine/blocks/block_trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "orvane/core/log.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/line_search.h"
#include "orvane/engine/blocks/refitter.h"
#include "orvane/engine/blocks/trainer_rows.h"
#include "orvane/engine/trees/huge_pages.h"

namespace orvane {

class BlockTrainer::Stopwatch {
 public:
  // Seconds since the previous lap (or construction).
  double Lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

namespace {

// The seed of an iteration's generator: spread over the 64 bits by the
// golden-ratio constant, iterations apart by an odd multiplier.
uint64_t IterationSeed(uint64_t seed, int iter) {
  return seed * kGolden64 + static_cast<uint64_t>(static_cast<int64_t>(iter)) * 0x85EBCA6BULL + 1;
}

int32_t WarmupIterations(const Config& c) {
  return std::min(c.attn_warmup, c.num_iterations < 10 ? 1 : c.num_iterations / 5);
}

// The line search accepts a step at once when Q <= q0 + 1e-12 and runs no
// forward pass then; any other Q (NaN included) leads to unfrozen passes.
bool LineSearchAcceptsAtOnce(double q, double q0) { return q <= q0 + 1e-12; }

// Tier 0 trains one token and one head, whose attention is 1, and its token
// mix (the carrier) is 1 in every row. Share (1 - beta) x 1 + beta is then
// exactly 1 for beta in [0, 1] (the rounding error of 1 - beta is below half
// an ulp of 1), which is what the uniform share 1 / T gives without a
// carrier: the trainer keeps no token mix and the booster passes none.
bool UseOneTokenMode(const Config& c, bool shortcuts) {
  return shortcuts && c.tier == 0 && c.beta_uniform_mix >= 0.0 && c.beta_uniform_mix <= 1.0;
}

// What a pass that readies the state for an inner step keeps with the exact
// shortcuts: the step reads outputs and residuals (with the token weights and
// readout derivatives every such pass writes), the readout refit's pass above
// tier 1 the token outputs as they are; in a frozen iteration the leaf-value
// refit sums Q from the attention, and a step accepted at once may end the
// block with the state's token mix.
uint8_t RefreshKeep(int tier, bool frozen) {
  uint8_t keep = kKeepOutput;
  if (tier >= 2) keep |= kKeepTokens;
  if (frozen) keep |= kKeepAttention | kKeepMix;
  return keep;
}

}  // namespace

BlockTrainer::BlockTrainer(const Config& cfg, const Dataset& train, Objective& obj, bool shortcuts)
    : config(cfg),
      dataset(train),
      objective(obj),
      exact_shortcuts(shortcuts),
      num_rows(train.num_data),
      num_tokens(cfg.tier != 0 ? cfg.num_tokens : 1),
      num_heads(cfg.tier != 0 ? cfg.num_heads : 1),
      num_outputs(std::max(cfg.num_class, 1)),
      d_attn(cfg.d_attn),
      warmup_iters(WarmupIterations(cfg)),
      bins(train.bins) {
  // The token and gate trees' histogram passes read grad and hess (or the
  // token pairs made from them) at scattered rows.
  const size_t nk = static_cast<size_t>(train.num_data) * static_cast<size_t>(std::max(cfg.num_class, 1));
  AssignInHugePages(grad, nk, 0.0);
  AssignInHugePages(hess, nk, 0.0);
  work.share_maps = shortcuts;
  work.Resize(num_rows, num_tokens, num_heads, num_outputs, cfg.tier, UseOneTokenMode(cfg, shortcuts), !shortcuts);
  work.token_weight_by_token = shortcuts;
  learner = std::make_unique<TreeLearner>(cfg, bins, num_rows, train.num_features);
  columns_.resize(bins.size());
  for (size_t f = 0; f < bins.size(); ++f) columns_[f] = bins[f].data();
  all_features_.resize(static_cast<size_t>(train.num_features));
  for (int32_t f = 0; f < train.num_features; ++f) all_features_[static_cast<size_t>(f)] = f;
}

BlockTrainer::~BlockTrainer() = default;

// With the outputs kept per leaf (one-token mode) a row's is read from its
// leaf; nothing needs them row by row afterwards.
void BlockTrainer::UpdateScores(std::vector<double>& scores) {
  scores_finite = AddBlockToScores(work.output.data(), work.output_by_leaf ? work.leaf_output.data() : nullptr,
                                   work.leaf_ids.data(), static_cast<size_t>(num_rows),
                                   static_cast<size_t>(num_outputs), config.learning_rate, scores.data());
}

void BlockTrainer::WarnNearIdenticalHeads(int iter) {
  if (heads_warned || !work.has_head_maps || num_heads <= 1) return;
  const size_t tt = static_cast<size_t>(num_tokens) * static_cast<size_t>(num_tokens);
  const double uniform = 1.0 / num_tokens;
  for (int a = 0; a + 1 < num_heads; ++a) {
    for (int b = a + 1; b < num_heads; ++b) {
      const double* ma = work.head_maps.data() + static_cast<size_t>(a) * tt;
      const double* mb = work.head_maps.data() + static_cast<size_t>(b) * tt;
      double su = 0.0, sv = 0.0, suv = 0.0;
      for (size_t i = 0; i < tt; ++i) {
        const double u = ma[i] - uniform;
        const double v = mb[i] - uniform;
        su += u * u;
        sv += v * v;
        suv += u * v;
      }
      if (su > 1e-4 && sv > 1e-4 && suv / std::sqrt(su * sv) > 0.99) {
        Log(kWarn,
            "attention heads %d/%d are near-identical (cos>0.99) at iteration %d — consider fewer heads or "
            "larger lambda_div (T6)",
            a, b, iter);
        heads_warned = true;
        return;
      }
    }
  }
}

void BlockTrainer::ComputeGradients(const std::vector<double>& scores) {
  if (!gradients_ready) {
    objective.GetGradients(scores.data(), num_rows, dataset.labels.data(),
                           dataset.weights.empty() ? nullptr : dataset.weights.data(), grad.data(), hess.data());
  }
  gradients_ready = false;
}

double BlockTrainer::StartAttention(AttentionEngine& engine, bool frozen) {
  engine.InitParams(params, grad, hess, work);
  engine.BuildReadoutLUT(params, readout_lut);
  if (config.tier > 1) engine.BuildSelfAttnLUT(params, sa_lut);
  // The first pass also sums Q's row terms, the first step's starting Q.
  // One-token sums of earlier gradients and leaves are stale.
  work.one_token_sums.Clear();
  if (!exact_shortcuts) {
    engine.Forward(params, readout_lut, sa_lut, grad, hess, work, frozen, ForwardOpts::All());
    return 0.0;
  }
  ForwardOpts first = ForwardOpts::All();
  first.keep = RefreshKeep(config.tier, frozen) | kKeepMix;
  return engine.ForwardRowObjective(params, readout_lut, sa_lut, grad, hess, work, frozen, first);
}

// In a frozen iteration the output stays that of uniform attention unless a
// line search backtracks: its passes run unfrozen. Q is deterministic, so
// evaluating it ahead tells which. Q is known where a pass has just formed
// it: the line search leaves the Q of its final state, and in a frozen
// iteration the leaf-value refit's last pass sums the Q that the check judges
// (nothing runs in between).
void BlockTrainer::RunInnerSteps(Refitter& refitter, LineSearch& search, bool frozen, double first_rows,
                                 Stopwatch& clock) {
  frozen_output = frozen && config.tier != 0;
  for (int step = 0; step < config.inner_refit_steps; ++step) {
    const bool reuse = exact_shortcuts && step > 0 && search.q_after_known;
    const double q0 = exact_shortcuts && step == 0 ? refitter.ObjectiveFromRows(first_rows)
                      : reuse                      ? search.q_after
                                                   : refitter.EvaluateQ();
    times.line_search += clock.Lap();
    double q = 0.0;
    const bool q_known = exact_shortcuts && frozen;
    refitter.RefitValues(q_known ? &q : nullptr, step + 1 < config.inner_refit_steps);
    search.SaveState();
    if (!frozen) {
      refitter.RefitReadout();
      if (config.tier > 1) refitter.RefitSelfAttn();
      refitter.RefitHeads(exact_shortcuts ? &q : nullptr, step + 1 == config.inner_refit_steps);
    }
    times.refit += clock.Lap();
    if (frozen_output) {
      if (!q_known) q = refitter.EvaluateQ();
      if (!LineSearchAcceptsAtOnce(q, q0)) frozen_output = false;
    }
    const bool heads_q = exact_shortcuts && !frozen;
    search.Check(q0, q_known || frozen_output || heads_q ? &q : nullptr, step + 1 == config.inner_refit_steps,
                 heads_q);
    times.line_search += clock.Lap();
  }
}

AttentiveBlock BlockTrainer::TrainOneIter(int iter, std::vector<double>& scores, const std::vector<float>& carrier) {
  times = PhaseTimes();
  Stopwatch clock;
  const int T = num_tokens;
  const size_t N = static_cast<size_t>(num_rows);

  // Gradients, the iteration's generator and the bag.
  ComputeGradients(scores);
  const TokenPlan& plan = dataset.GetTokenPlan();
  // A carrier of another shape than N x T cannot be read; it counts as absent.
  const bool use_carrier =
      iter > warmup_iters && !carrier.empty() && carrier.size() >= N * static_cast<size_t>(T);
  const bool frozen = iter <= warmup_iters || config.tier == 0;
  Rng rng(IterationSeed(config.seed, iter));
  DrawBag(iter, rng);
  times.gradients = clock.Lap();

  // Token trees on the carrier-weighted gradients, then the gate tree, each
  // with its leaf ids (and, with the shortcuts, its leaf-index counts).
  const std::vector<float> no_carrier;
  const std::vector<Tree> trees = GrowTokenTrees(rng, plan, use_carrier ? carrier : no_carrier);
  const Tree gate = GrowGateTree(rng, trees);
  times.trees = clock.Lap();

  // Parameters, score tables and the first forward pass; the refitter and
  // the line search over them.
  std::vector<int32_t> leaf_counts(static_cast<size_t>(T) + 1);
  for (int j = 0; j < T; ++j) leaf_counts[static_cast<size_t>(j)] = trees[static_cast<size_t>(j)].num_leaves;
  const std::vector<int32_t> leaves_per_token(leaf_counts.begin(), leaf_counts.begin() + T);
  leaf_counts[static_cast<size_t>(T)] = gate.num_leaves;
  params.Init(T, num_heads, num_outputs, d_attn, config.attention_mode, gate.num_leaves, leaves_per_token,
              config.tier);
  AttentionEngine engine(config, num_rows, plan);
  const double first_rows = StartAttention(engine, frozen);
  Refitter refitter(config, grad, hess, work, params, engine, readout_lut, sa_lut);
  refitter.exact_shortcuts = exact_shortcuts;
  if (exact_shortcuts) {
    leaf_index.SetCounts(T, gate.num_leaves, leaves_per_token);
    refitter.csr = std::move(leaf_index);
  } else {
    refitter.BuildCSR();
  }
  LineSearch search(config, refitter, params, work, engine, readout_lut, sa_lut, grad, hess);
  search.exact_shortcuts = exact_shortcuts;
  if (exact_shortcuts) search.refresh_keep = RefreshKeep(config.tier, frozen);
  times.attention = clock.Lap();

  // Inner refit steps under the line search; the leaf index goes back to the
  // trainer for the next block's buffers.
  RunInnerSteps(refitter, search, frozen, first_rows, clock);
  if (exact_shortcuts) leaf_index = std::move(refitter.csr);

  // Tier-3 blend with the context rows' outputs.
  cross_mix = 0.0f;
  row_tau = static_cast<float>(config.row_tau);
  if (!frozen && config.tier > 2 && !context_rows.empty()) ApplyCrossSample(leaf_counts);
  times.cross_sample = clock.Lap();

  // Score update, the near-identical heads warning and the packed block.
  UpdateScores(scores);
  WarnNearIdenticalHeads(iter);
  AttentiveBlock block = PackBlock(trees, gate, params);
  times.finish = clock.Lap();
  return block;
}

}  // namespace orvane
