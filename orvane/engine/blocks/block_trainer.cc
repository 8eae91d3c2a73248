// BlockTrainer: construction, one boosting iteration, bagging and the token
// gradients. The gate target and packing are in block_packing.cc, the tier-3
// blend in cross_sample.cc.
#include "orvane/engine/blocks/block_trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "orvane/core/lanes.h"
#include "orvane/core/log.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/line_search.h"
#include "orvane/engine/blocks/refitter.h"
#include "orvane/engine/trees/flat_tree.h"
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

std::vector<int32_t> BlockTrainer::SubsampleFeatures(Rng& rng, const std::vector<int32_t>& features,
                                                     double fraction) {
  if (fraction >= 0.999999999 || features.size() < 2) return features;
  std::vector<int32_t> kept = features;
  rng.Shuffle(kept);
  const double n = static_cast<double>(kept.size());
  // std::round rounds half away from zero; the bounds also catch a NaN
  // fraction, which the settings checks refuse.
  double keep = std::round(n * fraction);
  if (!(keep >= 1.0)) keep = 1.0;
  if (keep > n) keep = n;
  kept.resize(static_cast<size_t>(keep));
  std::sort(kept.begin(), kept.end());
  return kept;
}

void BlockTrainer::DrawBag(int iter, Rng& rng) {
  const double f = config.bagging_fraction;
  if (f <= 0.0 || f >= 0.999999999) {
    bag.clear();
    return;
  }
  if (!bag.empty() && (iter - 1) % std::max(config.bagging_freq, 1) != 0) return;
  // A NaN fraction selects no row here and therefore every row.
  bag.assign(static_cast<size_t>(num_rows), false);
  bool any = false;
  for (size_t r = 0; r < bag.size(); ++r) {
    if (rng.Uniform() < f) {
      bag[r] = true;
      any = true;
    }
  }
  if (!any) bag.assign(static_cast<size_t>(num_rows), true);
}

void BlockTrainer::MakeTokenGH(int token, const std::vector<float>& carrier) {
  const int64_t N = num_rows;
  token_grad.resize(static_cast<size_t>(N));
  if (carrier.empty()) {
    const double share = 1.0 / num_tokens;
    for (int64_t r = 0; r < N; ++r) token_grad[static_cast<size_t>(r)] = share * grad[static_cast<size_t>(r)];
    return;
  }
  for (int64_t r = 0; r < N; ++r) {
    token_grad[static_cast<size_t>(r)] = TokenShare(carrier, r, token) * grad[static_cast<size_t>(r)];
  }
}

// The hessian is scaled by w^2 as the gradient by w. Without the carrier the
// one-output rule is (h + h_min) / T, unlike the several-output h / T + h_min.
void BlockTrainer::MakeTokenHessian(int token, const std::vector<float>& carrier) {
  const int64_t N = num_rows;
  const double h_min = config.h_min;
  token_hess.resize(static_cast<size_t>(N));
  if (carrier.empty()) {
    for (int64_t r = 0; r < N; ++r) {
      token_hess[static_cast<size_t>(r)] = (hess[static_cast<size_t>(r)] + h_min) / num_tokens;
    }
    return;
  }
  for (int64_t r = 0; r < N; ++r) {
    const double w = TokenShare(carrier, r, token);
    token_hess[static_cast<size_t>(r)] = std::fma(w * w, hess[static_cast<size_t>(r)], h_min);
  }
}

// MakeTokenGH and MakeTokenHessian in one pass, as the pairs the learner
// reads (a scattered histogram pass then reads one line a row): each row's
// share is formed (and its carrier entry read) once.
void BlockTrainer::MakeTokenPairs(int token, const std::vector<float>& carrier) {
  const int64_t N = num_rows;
  const double h_min = config.h_min;
  if (token_pairs_.size() != static_cast<size_t>(N)) AssignInHugePages(token_pairs_, static_cast<size_t>(N), GradHess{});
  if (carrier.empty()) {
    const double share = 1.0 / num_tokens;
    for (int64_t r = 0; r < N; ++r) {
      const size_t i = static_cast<size_t>(r);
      token_pairs_[i] = {share * grad[i], (hess[i] + h_min) / num_tokens};
    }
    return;
  }
  for (int64_t r = 0; r < N; ++r) {
    const size_t i = static_cast<size_t>(r);
    const double w = TokenShare(carrier, r, token);
    token_pairs_[i] = {w * grad[i], std::fma(w * w, hess[i], h_min)};
  }
}

void BlockTrainer::MakeTokenGHMulti(int token, const std::vector<float>& carrier) {
  const int64_t N = num_rows;
  const size_t K = static_cast<size_t>(num_outputs);
  const double h_min = config.h_min;
  token_grad_mo.resize(static_cast<size_t>(N) * K);
  token_hess_mo.resize(static_cast<size_t>(N) * K);
  const double uniform = 1.0 / num_tokens;
  for (int64_t r = 0; r < N; ++r) {
    double c = uniform;
    double c2 = uniform;
    if (!carrier.empty()) {
      c = TokenShare(carrier, r, token);
      c2 = c * c;
    }
    const size_t base = static_cast<size_t>(r) * K;
    for (size_t k = 0; k < K; ++k) {
      token_grad_mo[base + k] = c * grad[base + k];
      token_hess_mo[base + k] = std::fma(c2, hess[base + k], h_min);
    }
  }
}

// The trees are walked a batch of rows at a time: the batch's codes are
// copied once into a small feature-major buffer that stays in L1, and each
// tree's branch-free walk reads it (FlatTree; FindLeaf for trees it cannot
// take).
void BlockTrainer::WriteLeafIds(const Tree* trees, int count, int first_slot, const std::vector<int32_t>* rows) {
  constexpr int64_t kBatch = 256;
  const int64_t N = num_rows;
  // Trees of one leaf need no codes.
  if (std::all_of(trees, trees + count, [](const Tree& t) { return t.num_leaves == 1; })) {
    for (int i = 0; i < count; ++i) {
      int16_t* slot = work.leaf_ids.data() + static_cast<size_t>(first_slot + i) * static_cast<size_t>(N);
      if (rows == nullptr) {
        std::fill(slot, slot + N, int16_t{0});
      } else {
        for (const int32_t r : *rows) slot[r] = 0;
      }
    }
    return;
  }
  const int64_t total = rows != nullptr ? static_cast<int64_t>(rows->size()) : N;
  const int64_t F = static_cast<int64_t>(columns_.size());
  std::vector<FlatTree> flat(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) flat[static_cast<size_t>(i)] = FlatTree::From(trees[i]);
  batch_codes_.resize(static_cast<size_t>(F * kBatch));
  uint8_t* codes = batch_codes_.data();
  int16_t ids[kBatch];
  for (int64_t r0 = 0; r0 < total; r0 += kBatch) {
    const int64_t n = std::min(kBatch, total - r0);
    const int32_t* listed = rows != nullptr ? rows->data() + r0 : nullptr;
    for (int64_t f = 0; f < F; ++f) {
      const uint8_t* column = columns_[static_cast<size_t>(f)];
      uint8_t* dst = codes + f * kBatch;
      if (listed == nullptr) {
        std::copy(column + r0, column + r0 + n, dst);
      } else {
        for (int64_t r = 0; r < n; ++r) dst[r] = column[listed[r]];
      }
    }
    for (int i = 0; i < count; ++i) {
      int16_t* slot = work.leaf_ids.data() + static_cast<size_t>(first_slot + i) * static_cast<size_t>(N);
      int16_t* out = listed == nullptr ? slot + r0 : ids;
      const Tree& tree = trees[i];
      if (tree.num_leaves == 1) {
        std::fill(out, out + n, int16_t{0});
      } else if (flat[static_cast<size_t>(i)].usable) {
        flat[static_cast<size_t>(i)].FindLeaves(codes, kBatch, static_cast<int32_t>(n), out);
      } else {
        for (int64_t r = 0; r < n; ++r) {
          out[r] = static_cast<int16_t>(tree.FindLeaf([codes, r](int32_t f) { return codes[f * kBatch + r]; }));
        }
      }
      if (listed != nullptr) {
        for (int64_t r = 0; r < n; ++r) slot[listed[r]] = ids[r];
      }
    }
  }
}

// The partition and the walk send a row the same way at every split (code 0
// by the missing side, else by the threshold), so the ids are the walk's.
void BlockTrainer::WriteLeafIdsFromPartition(const Tree& tree, int slot) {
  int16_t* out = work.leaf_ids.data() + static_cast<size_t>(slot) * static_cast<size_t>(num_rows);
  if (tree.num_leaves == 1) {
    std::fill(out, out + num_rows, int16_t{0});
    return;
  }
  for (int l = 0; l < tree.num_leaves; ++l) {
    for (const int32_t r : learner->LatestLeafRows(l)) out[r] = static_cast<int16_t>(l);
  }
  if (!bag.empty()) WriteLeafIds(&tree, 1, slot, &out_of_bag_);
}

// The refit reads leaf sizes only. Without a bag every row lies in the
// partition, whose leaves give them; grown: the learner grew this tree last
// (a gate skipped as one leaf was not grown and holds every row).
void BlockTrainer::AddTreeToCSR(const Tree& tree, int slot, bool grown) {
  leaf_index.rows[static_cast<size_t>(slot)].clear();
  if (!bag.empty() || (!grown && tree.num_leaves > 1)) {
    const int16_t* ids = work.leaf_ids.data() + static_cast<size_t>(slot) * static_cast<size_t>(num_rows);
    leaf_index.CountTree(slot, tree.num_leaves, ids, num_rows);
  } else if (!grown) {
    leaf_index.SetTreeSizes(slot, 1, [this](int) { return num_rows; });
  } else {
    leaf_index.SetTreeSizes(slot, tree.num_leaves, [this](int l) { return learner->LatestLeafRows(l).size(); });
  }
}

// With one token every row's gate target is 0 (its one change of loss is
// the mean), so every split gains 0 - min_gain_to_split: none is taken when
// min_gain_to_split >= 0, and the tree is the one-leaf tree that growing it
// would return. A non-finite target gives NaN gains, which no split takes
// either.
Tree BlockTrainer::GrowGate(const std::vector<Tree>& trees, const std::vector<int32_t>& features, bool& grown) {
  grown = !(exact_shortcuts && num_tokens == 1 && !(config.min_gain_to_split < 0.0));
  if (!grown) return Tree();
  const std::vector<double> gate_grad = MakeGateGH(trees);
  // The gate's hessians are all 1, which the learner can take as given.
  if (exact_shortcuts) return learner->GrowUnitHessian(gate_grad, features, config.gate_num_leaves, bag);
  const std::vector<double> gate_hess(static_cast<size_t>(num_rows), 1.0);
  return learner->Grow(gate_grad, gate_hess, features, config.gate_num_leaves, bag);
}

// With the outputs kept per leaf (one-token mode) a row's is read from its
// leaf; nothing needs them row by row afterwards.
void BlockTrainer::UpdateScores(std::vector<double>& scores) {
  const double lr = config.learning_rate;
  const size_t K = static_cast<size_t>(num_outputs);
  const size_t nk = static_cast<size_t>(num_rows) * K;
  bool finite = true;
  if (work.output_by_leaf) {
    const int16_t* ids = work.leaf_ids.data();
    const double* leaf = work.leaf_output.data();
    size_t r = 0;
#if defined(__AVX2__)
    // One output: four rows at a time, each lane the loop's own steps.
    if (K == 1) {
      const lanes::D4 rate = lanes::SplatD4(lr);
      __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
      const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
      for (; r + 4 <= static_cast<size_t>(num_rows); r += 4) {
        const __m128i l = _mm_setr_epi32(ids[r], ids[r + 1], ids[r + 2], ids[r + 3]);
        const lanes::D4 f = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), leaf, l, all, 8);
        const lanes::D4 s = lanes::Fma(rate, f, lanes::LoadD4(scores.data() + r));
        lanes::StoreD4(scores.data() + r, s);
        // |s| <= the largest double: false for infinities and NaNs.
        all = _mm256_and_pd(all, _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), s), largest, _CMP_LE_OQ));
      }
      finite = _mm256_movemask_pd(all) == 0xF;
    }
#endif
    for (; r < static_cast<size_t>(num_rows); ++r) {
      const double* f = leaf + static_cast<size_t>(ids[r]) * K;
      for (size_t k = 0; k < K; ++k) {
        const size_t i = r * K + k;
        scores[i] = std::fma(lr, f[k], scores[i]);
        finite &= std::isfinite(scores[i]);
      }
    }
  } else {
    for (size_t i = 0; i < nk; ++i) {
      scores[i] = std::fma(lr, work.output[i], scores[i]);
      finite &= std::isfinite(scores[i]);
    }
  }
  scores_finite = finite;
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

void BlockTrainer::ListOutOfBagRows() {
  out_of_bag_.clear();
  for (int32_t r = 0; r < num_rows; ++r) {
    if (static_cast<size_t>(r) >= bag.size() || !bag[static_cast<size_t>(r)]) out_of_bag_.push_back(r);
  }
}

Tree BlockTrainer::GrowTokenTree(int token, const std::vector<float>& share, const std::vector<int32_t>& features) {
  const int K = num_outputs;
  if (K != 1) {
    MakeTokenGHMulti(token, share);
    return learner->GrowMultiOutput(token_grad_mo, token_hess_mo, K, features, config.token_num_leaves, bag);
  }
  // One token without a carrier: its share is 1 / 1, so the token gradient
  // is 1 x g = g and the hessian (h + h_min) / 1 = h + h_min, which the
  // learner forms itself.
  if (exact_shortcuts && num_tokens == 1 && share.empty()) {
    return learner->Grow(grad, hess, config.h_min, features, config.token_num_leaves, bag);
  }
  if (exact_shortcuts) {
    MakeTokenPairs(token, share);
    return learner->Grow(token_pairs_, features, config.token_num_leaves, bag);
  }
  MakeTokenGH(token, share);
  MakeTokenHessian(token, share);
  return learner->Grow(token_grad, token_hess, features, config.token_num_leaves, bag);
}

std::vector<Tree> BlockTrainer::GrowTokenTrees(Rng& rng, const TokenPlan& plan, const std::vector<float>& share) {
  const int T = num_tokens;
  std::vector<Tree> trees(static_cast<size_t>(T));
  features_used.assign(static_cast<size_t>(T) + 1, {});
  if (exact_shortcuts && !bag.empty()) ListOutOfBagRows();
  leaf_index.offsets.resize(static_cast<size_t>(T) + 1);
  leaf_index.rows.resize(static_cast<size_t>(T) + 1);
  for (int j = 0; j < T; ++j) {
    const size_t js = static_cast<size_t>(j);
    const std::vector<int32_t>& list = js < plan.token_features.size() ? plan.token_features[js] : all_features_;
    features_used[js] = SubsampleFeatures(rng, list, config.feature_fraction);
    trees[js] = GrowTokenTree(j, share, features_used[js]);
    if (exact_shortcuts) {
      WriteLeafIdsFromPartition(trees[js], j);
      AddTreeToCSR(trees[js], j, true);
    }
  }
  if (!exact_shortcuts) WriteLeafIds(trees.data(), T, 0);
  return trees;
}

Tree BlockTrainer::GrowGateTree(Rng& rng, const std::vector<Tree>& trees) {
  const int T = num_tokens;
  features_used[static_cast<size_t>(T)] = SubsampleFeatures(rng, all_features_, config.feature_fraction);
  bool gate_grown = true;
  Tree gate = GrowGate(trees, features_used[static_cast<size_t>(T)], gate_grown);
  if (exact_shortcuts && gate_grown) {
    WriteLeafIdsFromPartition(gate, T);
  } else {
    WriteLeafIds(&gate, 1, T);
  }
  if (exact_shortcuts) AddTreeToCSR(gate, T, gate_grown);
  return gate;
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
