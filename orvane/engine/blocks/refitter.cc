// Refitter: the block objective Q and the refit steps in their order, each
// a pass over the rows in the kernels of refit_passes.h (the level the kernel
// table chose) followed by the forward pass that brings the rows to the new
// parameters.
#include "orvane/engine/blocks/refitter.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "orvane/engine/blocks/bias_sums.h"
#include "orvane/engine/blocks/one_token_pass.h"
#include "orvane/engine/blocks/refit_passes.h"

namespace orvane {

namespace {

double SumSquares(const std::vector<float>& v) {
  double s = 0.0;
  for (const float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  return s;
}

// One Newton step per head logit from its sums.
void StepLogits(const std::vector<double>& NUM, const std::vector<double>& DEN, double eps, double clip,
                std::vector<float>& logits) {
  for (size_t a = 0; a < logits.size(); ++a) {
    const double d = DEN[a] < eps ? eps : DEN[a];
    logits[a] += static_cast<float>(ClipStep(NewtonStep(NUM[a], d), clip));
  }
}

}  // namespace

Refitter::Refitter(const Config& config_, const std::vector<double>& grad_,
                   const std::vector<double>& hess_, BlockWork& work_, BlockParams& params_,
                   AttentionEngine& engine_, ReadoutLUT& readout_lut_, SelfAttnLUT& sa_lut_)
    : config(config_),
      grad(grad_),
      hess(hess_),
      work(work_),
      params(params_),
      engine(engine_),
      readout_lut(readout_lut_),
      sa_lut(sa_lut_),
      num_rows(work_.N) {}

void Refitter::BuildCSR() {
  csr.Build(work, params.num_tokens, params.gate_leaves, params.leaves_per_token, num_rows);
}

// In one-token mode every attention is 1 and its log +-0: the entropy terms
// are +-0 and leave the sums as they are (BlockWork).
bool Refitter::EntropyCounts() const {
  return config.lambda_ent > 0.0 && params.num_heads * params.num_tokens > 0 && !work.one_token;
}

ObjectiveRows Refitter::RowTerms() const {
  ObjectiveRows rows;
  rows.N = num_rows;
  rows.K = static_cast<size_t>(params.num_outputs);
  rows.ht = static_cast<size_t>(params.num_heads) * static_cast<size_t>(params.num_tokens);
  rows.lambda_ent = config.lambda_ent;
  rows.entropy = EntropyCounts();
  rows.grad = grad.data();
  rows.hess = hess.data();
  rows.output = work.output.data();
  rows.attn = work.attn.data();
  rows.log_attn = work.log_attn.data();
  return rows;
}

double Refitter::EvaluateQ() const {
  if (work.one_token && work.output_by_leaf) {
    return ObjectiveFromRows(OneTokenRowObjective(config, params, grad, hess, work, false).q_rows);
  }
  EnsureAttentionRows();
  return ObjectiveFromRows(SumObjectiveRows(RowTerms()));
}

void Refitter::EnsureAttentionRows() const {
  if (work.kept.attention || !EntropyCounts()) return;
  // The pass writes the attention alone; the other arrays keep what they hold.
  const BlockWork::Kept before = work.kept;
  ForwardOpts opts;
  opts.keep = kKeepAttention;
  engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, opts);
  work.kept.tokens = before.tokens;
  work.kept.mix = before.mix;
  work.kept.output = before.output;
}

void Refitter::EnsureAllRows() {
  if (work.kept.All()) return;
  engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, ForwardOpts());
}

double Refitter::ObjectiveFromRows(double rows) const {
  double q = rows;
  q += 0.5 * config.lambda_v * SumSquares(params.leaf_values);
  if (params.attention_mode == "score_tree") {
    q += 0.5 * config.lambda_z * SumSquares(params.queries);
  } else {
    q += 0.5 * config.lambda_q * SumSquares(params.queries);
    q += 0.5 * config.lambda_k * SumSquares(params.keys);
  }
  if (config.tier > 1) {
    q += 0.5 * config.lambda_q * SumSquares(params.sa_queries);
    q += 0.5 * config.lambda_k * SumSquares(params.sa_keys);
  }
  return q;
}

// Gauss-Seidel over the leaves (SweepLeafValues). With q_after the last
// pass, which only applies the last token's steps, runs in the chunk lanes
// of Q's sum once the attention rows are current.
void Refitter::RefitValues(double* q_after, bool more_steps) {
  if (work.one_token && work.output_by_leaf) {
    RefitOneTokenValues(q_after, more_steps);
    return;
  }
  LeafValueSweep sweep;
  sweep.params = &params;
  sweep.work = &work;
  sweep.csr = &csr;
  sweep.N = num_rows;
  sweep.grad = grad.data();
  sweep.hess = hess.data();
  sweep.lambda_v = config.lambda_v;
  sweep.eps = config.eps_damping;
  std::vector<float> weights;
  sweep.weights = TokenWeightColumns(weights, sweep.weight_stride);
  sweep.formed_residual = work.one_token;
  SweepLeafValues(sweep, q_after == nullptr);
  if (q_after == nullptr) return;
  EnsureAttentionRows();
  *q_after = ObjectiveFromRows(ApplyLastLeafSteps(sweep, RowTerms()));
}

// Token-major token weights: each pass reads one token's column instead of
// one float out of every row's T. With one token, or the weights kept by
// token (BlockWork), the work array already holds the columns; in one-token
// mode the weight is one number for all rows (a column of stride 0).
const float* Refitter::TokenWeightColumns(std::vector<float>& weights, size_t& stride) const {
  const size_t nt = static_cast<size_t>(params.num_tokens);
  const size_t rows = static_cast<size_t>(num_rows);
  const float* weight = work.token_weight.data();
  stride = 1;
  if (work.one_token) {
    weights.assign(1, work.one_token_weight);
    stride = 0;
  } else if (nt > 1 && !work.token_weight_by_token) {
    weights.resize(nt * rows);
    for (size_t r = 0; r < rows; ++r) {
      for (size_t t = 0; t < nt; ++t) weights[t * rows + r] = weight[r * nt + t];
    }
  }
  return weights.empty() ? weight : weights.data();
}

// One-token mode with the outputs kept per leaf (BlockWork): the leaf sums of
// the current state come from the latest pass when it formed them, and every
// row of a leaf moves by the same step, so the new outputs are per leaf too.
// The pass that sums Q of the new state also forms what the next step may
// need: the sums of the new state, and Q and sums of the state that a line
// search trial would form from the new leaf values (one_token_sums.h); the
// sums only when another step follows.
void Refitter::RefitOneTokenValues(double* q_after, bool more_steps) {
  const size_t L = static_cast<size_t>(params.leaves_per_token[0]);
  const size_t K = static_cast<size_t>(params.num_outputs);
  const size_t lk = L * K;
  const double eps = config.eps_damping;
  const double w = work.one_token_weight;
  const OneTokenState& sums = OneTokenRowObjective(config, params, grad, hess, work, true);
  float* V = params.leaf_values.data();
  for (size_t l = 0; l < L; ++l) {
    if (csr.LeafSize(0, static_cast<int>(l)) == 0) continue;
    for (size_t k = 0; k < K; ++k) {
      const size_t i = l * K + k;
      double d = sums.den[i];
      if (d < eps) d = eps;
      const float step = static_cast<float>(NewtonStep(sums.num[i], d));
      V[i] = V[i] + step;
      work.leaf_output[i] = std::fma(w, static_cast<double>(step), work.leaf_output[i]);
    }
  }
  work.residual_fused = true;
  if (q_after == nullptr) return;

  OneTokenState* next = work.one_token_sums.Slots();
  next[0].leaf_output = work.leaf_output;
  next[0].fused = true;
  next[0].sums = more_steps;
  next[0].w = w;
  next[0].start = params.leaf_values;
  // A trial recomputes the outputs from the leaf values with attention 1.
  const float mix = 0.0f + params.rho[0] * 1.0f;
  next[1].leaf_output.resize(lk);
  for (size_t i = 0; i < lk; ++i) next[1].leaf_output[i] = 0.0 + static_cast<double>(mix * V[i]);
  next[1].fused = false;
  next[1].sums = more_steps;
  next[1].w = w;
  next[1].start = params.leaf_values;
  work.one_token_sums.Run(next, 2, work.leaf_ids.data(), grad.data(), hess.data(), work.N, params.num_outputs,
                          params.leaves_per_token[0], config.lambda_v);
  *q_after = ObjectiveFromRows(next[0].q_rows);
}

void Refitter::RefitHeads(double* q_after, bool last_step) {
  const bool folded = heads_folded;
  heads_folded = false;
  if (!folded) EnsureAllRows();
  const double eps = config.eps_damping;
  const double clip = config.attn_step_clip;
  std::vector<double> num, den;

  // Readout head logits, from the sums RefitReadout's closing pass formed
  // when it formed them.
  if (folded) {
    StepLogits(folded_heads.num, folded_heads.den, eps, clip, params.rho_logits);
  } else {
    SumReadoutHeadTerms(params, work, hess, num_rows, num, den);
    StepLogits(num, den, eps, clip, params.rho_logits);
  }
  // Self-attention head logits.
  const bool sa_active = config.tier >= 2 && !params.sa_queries.empty();
  if (sa_active && config.eta_attn > 0.0) {
    if (folded && folded_heads.self_attention) {
      StepLogits(folded_heads.sa_num, folded_heads.sa_den, eps, clip, params.rhoA_logits);
    } else {
      if (folded) EnsureAllRows();
      if (!work.maps_shared) work.EnsureMapRows();
      SumSelfAttnHeadTerms(params, work, hess, config.eta_attn, num_rows, num, den);
      StepLogits(num, den, eps, clip, params.rhoA_logits);
    }
  }
  // The head weights of the new logits, and the pass that brings the rows to
  // them.
  params.UpdateRho();
  params.UpdateRhoA();
  ForwardNewHeadWeights(q_after, sa_active, last_step);
}

void Refitter::ForwardNewHeadWeights(double* q_after, bool sa_active, bool last_step) {
  ForwardOpts opts;
  opts.self_attn = sa_active;
  // The line search reads Q alone; the outputs and mix are the block's if
  // the step is accepted in the last inner step (else a refresh follows).
  if (exact_shortcuts) opts.keep = kKeepMix | kKeepOutput;
  if (q_after != nullptr && &engine.config == &config) {
    // Before the last step whatever follows forms its rows afresh: the
    // line search's refresh of an accepted state, its trials, its rollback.
    // Keeping the outputs and mix from the chunk lanes costs such a pass a
    // tenth to a fifth of its time (bench/attention_forward_bench.cc
    // BM_TrialPass, keep 0 against 10).
    if (exact_shortcuts && !last_step) opts.keep = 0;
    *q_after = ObjectiveFromRows(engine.ForwardRowObjective(params, readout_lut, sa_lut, grad, hess, work, false, opts));
    return;
  }
  opts.token_weights = true;
  opts.grad_readout = true;
  engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, opts);
  if (q_after != nullptr) *q_after = EvaluateQ();
}

void Refitter::RefitReadout() {
  const int64_t N = num_rows;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const size_t nt = static_cast<size_t>(T);
  const size_t nh = static_cast<size_t>(H);
  const size_t ht = nh * nt;
  const double eps = config.eps_damping;

  // The bias sums ride along the pass over the rows of either mode; the
  // bias steps come last.
  BiasSums biases(N, ht, eps);
  StepReadoutScores(config, work, csr, params, biases);
  biases.Finish(config.attn_step_clip, [&](size_t i, float step) { params.readout_bias[i / nt][i % nt] += step; });

  engine.BuildReadoutLUT(params, readout_lut);
  ForwardOpts opts;
  opts.readout = true;
  opts.grad_self_attn = config.tier > 1;
  // Whatever reads this pass's rows next computes them afresh, or has its
  // sums, except the attention above tier 1: there the pass goes through the
  // rows in order anyway (its self-attention derivatives feed the pair-bias
  // sums row by row), so keeping the attention is a streaming write, and the
  // self-attention and head refits' closing passes, whose readout tables are
  // this pass's, read it instead of two more softmaxes (BM_RatioIteration
  // tier 2, 100 000 rows: 256 -> 249 ms). Below tier 2 the pass runs in the
  // chunk lanes, where the writes scatter: keeping cost more than the one
  // softmax it saves (182 -> 188 ms at tier 1).
  if (exact_shortcuts) opts.keep = config.tier > 1 ? kKeepAttention : 0;
  // Below tier 2 nothing changes the state before the head refit, which then
  // takes its sums from this pass.
  heads_folded = exact_shortcuts && config.tier <= 1;
  folded_heads.self_attention = false;
  if (heads_folded) opts.head_sums = &folded_heads;
  sa_sums.reset();
  if (opts.grad_self_attn && work.sa_grad.empty()) {
    sa_sums = std::make_shared<BiasSums>(N, nh * nt * nt, config.eps_damping);
    opts.sa_sums = sa_sums.get();
  }
  engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, opts);
}

void Refitter::RefitSelfAttn() {
  if (config.tier <= 1) return;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const size_t nt = static_cast<size_t>(T);
  const size_t nh = static_cast<size_t>(H);

  // The pair-bias sums come first: they read every self-attention gradient
  // and curvature anyway and tell whether all of them are finite. The biases
  // enter neither the query nor the key systems, so the order of the updates
  // is immaterial.
  std::vector<float> bias_step;
  bool finite = false;
  const auto set_step = [&](size_t i, float step) { bias_step[i] = step; };
  // Without per-row derivatives the sums come from RefitReadout's closing
  // pass; should a system need the rows after all (queries or keys not zero,
  // a derivative not finite), that pass runs again, keeping them, with the
  // very tables and parameters it had (nothing it reads has changed since).
  const auto keep_rows = [&] {
    work.EnsureSelfAttnGradientRows();
    sa_sums.reset();
    ForwardOpts again;
    again.readout = true;
    again.grad_self_attn = true;
    engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, again);
  };
  if (T > 0 && H > 0) {
    bias_step.assign(nh * nt * nt, 0.0f);
    if (work.sa_grad.empty() && sa_sums != nullptr) {
      finite = sa_sums->Finish(config.attn_step_clip, set_step);
      if (!finite) keep_rows();
    } else if (work.sa_grad.empty()) {
      keep_rows();
    }
    if (!work.sa_grad.empty()) finite = SelfAttnBiasSteps(config, work, bias_step);
  }

  // Every query system uses the old keys and every key system the new
  // queries. In training both start at zero and stay there: then a system
  // receives nothing but zeros and the pass over the rows is skipped.
  for (const bool queries : {true, false}) {
    const bool fill = SelfAttnSystemsFilled(config, params, queries, finite);
    if (fill && work.sa_grad.empty()) keep_rows();
    StepSelfAttnVectors(config, work, csr, params, queries, fill);
  }
  sa_sums.reset();

  for (size_t i = 0; i < bias_step.size(); ++i) {
    params.pair_bias[i / (nt * nt)][(i / nt) % nt][i % nt] += bias_step[i];
  }

  engine.BuildSelfAttnLUT(params, sa_lut);
  ForwardOpts opts;
  opts.self_attn = true;
  // The head refit comes next and reads this pass's state only: the pass
  // forms its sums, and keeps nothing that the head refit's closing pass
  // does not recompute (the attention stays as the readout refit left it).
  heads_folded = exact_shortcuts && &engine.config == &config;
  if (heads_folded) {
    opts.keep = 0;
    folded_heads.self_attention = !params.sa_queries.empty() && config.eta_attn > 0.0;
    opts.head_sums = &folded_heads;
  }
  engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, opts);
}

}  // namespace orvane
