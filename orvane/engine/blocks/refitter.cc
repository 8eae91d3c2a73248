// Refitter construction, the block objective Q, the leaf-value refit and the
// head-weight refit. The query, key and bias refits are in refit_attention.cc.
#include "orvane/engine/blocks/refitter.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <type_traits>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/lanes.h"
#include "orvane/engine/blocks/one_token_pass.h"

namespace orvane {

namespace {

double SumSquares(const std::vector<float>& v) {
  double s = 0.0;
  for (const float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  return s;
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
  return ObjectiveFromRows(RowTerms().Sum([](size_t) {}));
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

// Gauss-Seidel over the leaves. The leaves of one token tree hold disjoint
// rows, so within a token every leaf reads the residuals that the earlier
// tokens left: the leaves of a token are accumulated in one ascending pass
// over the rows (each leaf still sees its rows in ascending order), stepped,
// and applied in the next pass, which also accumulates the following token.
// T + 1 sequential passes instead of two gathers per leaf.
void Refitter::RefitValues(double* q_after, bool more_steps) {
  if (work.one_token && work.output_by_leaf) {
    RefitOneTokenValues(q_after, more_steps);
    return;
  }
  const int T = params.num_tokens;
  const size_t K = static_cast<size_t>(params.num_outputs);
  const size_t rows = static_cast<size_t>(num_rows);
  const double lambda_v = config.lambda_v;
  const double eps = config.eps_damping;
  const int16_t* ids = work.leaf_ids.data();
  double* output = work.output.data();
  double* residual = work.residual.data();
  const double* g = grad.data();
  const double* h = hess.data();
  // One-token mode keeps no residuals: each is formed where it is read, as
  // the pass that last changed its row's output formed it (BlockWork).
  const bool formed_residual = work.one_token;
  auto residual_of = [&](size_t i) {
    if (!formed_residual) return residual[i];
    return work.residual_fused ? std::fma(h[i], output[i], g[i]) : g[i] + output[i] * h[i];
  };

  // One token's leaf sums (num, den) and steps, sized for the largest tree.
  int32_t max_leaves = 0;
  for (int t = 0; t < T; ++t) max_leaves = std::max(max_leaves, params.leaves_per_token[static_cast<size_t>(t)]);
  const size_t lk = static_cast<size_t>(max_leaves) * K;
  std::vector<double> num(lk), den(lk);
  std::vector<float> step(lk);

  // Accumulators of token t start at lambda_v * V and lambda_v.
  auto start_sums = [&](int t) {
    const int L = params.leaves_per_token[static_cast<size_t>(t)];
    const float* V = params.leaf_values.data() + params.value_offsets[static_cast<size_t>(t)];
    for (size_t i = 0; i < static_cast<size_t>(L) * K; ++i) {
      num[i] = lambda_v * static_cast<double>(V[i]);
      den[i] = lambda_v;
    }
  };
  // Newton steps of token t's reached leaves; an unreached leaf keeps its values.
  auto step_leaves = [&](int t) {
    const int L = params.leaves_per_token[static_cast<size_t>(t)];
    float* V = params.leaf_values.data() + params.value_offsets[static_cast<size_t>(t)];
    for (int l = 0; l < L; ++l) {
      if (csr.LeafSize(t, l) == 0) continue;
      for (size_t k = 0; k < K; ++k) {
        const size_t i = static_cast<size_t>(l) * K + k;
        double d = den[i];
        if (d < eps) d = eps;
        step[i] = static_cast<float>(NewtonStep(num[i], d));
        V[i] = V[i] + step[i];
      }
    }
  };

  std::vector<float> weights;
  size_t weight_stride = 0;
  const float* columns = TokenWeightColumns(weights, weight_stride);

  // Pass p applies the steps of token p - 1 and accumulates token p's sums.
  for (int pass = 0; pass <= T; ++pass) {
    const int prev = pass - 1;  // token whose steps this pass applies
    const int next = pass;      // token this pass accumulates
    if (next < T) start_sums(next);
    const int16_t* prev_ids = prev >= 0 ? ids + static_cast<size_t>(prev) * rows : nullptr;
    const int16_t* next_ids = next < T ? ids + static_cast<size_t>(next) * rows : nullptr;
    const size_t column = rows * weight_stride;
    const float* prev_w = prev >= 0 ? columns + static_cast<size_t>(prev) * column : nullptr;
    const float* next_w = next < T ? columns + static_cast<size_t>(next) * column : nullptr;
    const int prev_l = prev >= 0 ? params.leaves_per_token[static_cast<size_t>(prev)] : 0;
    const int next_l = next < T ? params.leaves_per_token[static_cast<size_t>(next)] : 0;
    // The last pass only applies steps, row by row independently: with
    // q_after it runs in the chunk lanes of Q's sum, each row finished just
    // before its terms are read.
    if (q_after != nullptr && pass == T) {
      EnsureAttentionRows();
      *q_after = ObjectiveFromRows(RowTerms().Sum([&](size_t r) {
        const int l = prev_ids[r];
        if (l < 0 || l >= prev_l) return;
        const double w = prev_w[r * weight_stride];
        const float* st = step.data() + static_cast<size_t>(l) * K;
        for (size_t k = 0; k < K; ++k) {
          const size_t i = r * K + k;
          output[i] = std::fma(w, static_cast<double>(st[k]), output[i]);
          if (!formed_residual) residual[i] = std::fma(h[i], output[i], g[i]);
        }
      }));
      work.residual_fused = true;
      break;
    }
    // One sweep over the rows: each row takes the previous token's step of
    // its leaf, then adds its terms to the next token's sums.
    auto pass_rows = [&](auto one_output) {
      const size_t nk = one_output ? 1 : K;
      for (size_t r = 0; r < rows; ++r) {
        const size_t rk = r * nk;
        if (prev_ids != nullptr) {
          const int l = prev_ids[r];
          if (l >= 0 && l < prev_l) {
            const double w = prev_w[r * weight_stride];
            const float* st = step.data() + static_cast<size_t>(l) * nk;
            for (size_t k = 0; k < nk; ++k) {
              output[rk + k] = std::fma(w, static_cast<double>(st[k]), output[rk + k]);
              if (!formed_residual) residual[rk + k] = std::fma(h[rk + k], output[rk + k], g[rk + k]);
            }
          }
        }
        if (next_ids != nullptr) {
          const int l = next_ids[r];
          if (l >= 0 && l < next_l) {
            const double w = next_w[r * weight_stride];
            double* nu = num.data() + static_cast<size_t>(l) * nk;
            double* de = den.data() + static_cast<size_t>(l) * nk;
            for (size_t k = 0; k < nk; ++k) {
              nu[k] = std::fma(w, residual_of(rk + k), nu[k]);
              de[k] = std::fma(w * w, h[rk + k], de[k]);
            }
          }
        }
      }
    };
    if (K == 1) {
      pass_rows(std::true_type{});
    } else {
      pass_rows(std::false_type{});
    }
    if (prev_ids != nullptr) work.residual_fused = true;
    if (next < T) step_leaves(next);
  }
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

namespace {

using lanes::D4;
using lanes::F4;

// One Newton step per head logit from its sums.
void StepLogits(const std::vector<double>& NUM, const std::vector<double>& DEN, double eps, double clip,
                std::vector<float>& logits) {
  for (size_t a = 0; a < logits.size(); ++a) {
    const double d = DEN[a] < eps ? eps : DEN[a];
    logits[a] += static_cast<float>(ClipStep(NewtonStep(NUM[a], d), clip));
  }
}

// One Newton step per head logit from per-row terms summed in the 64 chunks
// of BlockedSum, the chunk sums added in chunk order. Four chunks run side by
// side, one per lane: lane_terms(rows, num, den) adds the terms of rows[j]
// to lane j of num[a] and den[a] for every head a, in the row's own order. A
// chunk's extra last row (chunks differ by at most one row) goes through
// alone with every lane on it.
template <typename LaneTerms>
void StepHeadLogits(int64_t N, double eps, double clip, std::vector<float>& logits, LaneTerms&& lane_terms) {
  const size_t nh = logits.size();
  std::vector<double> NUM(nh, 0.0), DEN(nh, 0.0);
  std::vector<D4> num(nh), den(nh), one_num(nh), one_den(nh);
  for (int c0 = 0; c0 < kSumChunks; c0 += 4) {
    size_t first[4], count[4];
    size_t common = static_cast<size_t>(N);
    for (int j = 0; j < 4; ++j) {
      first[j] = static_cast<size_t>(ChunkBegin(N, c0 + j));
      count[j] = static_cast<size_t>(ChunkBegin(N, c0 + j + 1) - ChunkBegin(N, c0 + j));
      common = std::min(common, count[j]);
    }
    std::fill(num.begin(), num.end(), lanes::SplatD4(0.0));
    std::fill(den.begin(), den.end(), lanes::SplatD4(0.0));
    for (size_t n = 0; n < common; ++n) {
      const size_t rows[4] = {first[0] + n, first[1] + n, first[2] + n, first[3] + n};
      lane_terms(rows, num.data(), den.data());
    }
    for (int j = 0; j < 4; ++j) {
      for (size_t n = common; n < count[j]; ++n) {
        const size_t r = first[j] + n;
        const size_t rows[4] = {r, r, r, r};
        for (size_t a = 0; a < nh; ++a) {
          one_num[a] = lanes::SplatD4(num[a][j]);
          one_den[a] = lanes::SplatD4(den[a][j]);
        }
        lane_terms(rows, one_num.data(), one_den.data());
        for (size_t a = 0; a < nh; ++a) {
          num[a][j] = one_num[a][0];
          den[a][j] = one_den[a][0];
        }
      }
      for (size_t a = 0; a < nh; ++a) {
        NUM[a] += num[a][j];
        DEN[a] += den[a][j];
      }
    }
  }
  StepLogits(NUM, DEN, eps, clip, logits);
}

// The work arrays of four rows side by side, one row per lane: readout
// attention (H x T), token mix (T), token outputs (T x K), residuals and
// hessians (K). Sized once per refit, loaded once per four rows.
struct FourRows {
  FourRows(const BlockWork& work_, const std::vector<double>& hess_, size_t nh, size_t nt_, size_t K_)
      : work(work_), hess(hess_), ht(nh * nt_), nt(nt_), K(K_), attn(ht), mix(nt), x(nt * K), res(K), hs(K) {}

  void Load(const size_t* rows) {
    const float* a[4];
    const float* m[4];
    const float* o[4];
    const double* r[4];
    const double* h[4];
    for (int j = 0; j < 4; ++j) {
      a[j] = work.attn.data() + rows[j] * ht;
      m[j] = work.token_mix.data() + rows[j] * nt;
      o[j] = work.token_out.data() + rows[j] * nt * K;
      r[j] = work.residual.data() + rows[j] * K;
      h[j] = hess.data() + rows[j] * K;
    }
    lanes::LoadColumns(a, attn.data(), ht);
    lanes::LoadColumns(m, mix.data(), nt);
    lanes::LoadColumns(o, x.data(), nt * K);
    for (size_t k = 0; k < K; ++k) {
      res[k] = lanes::GatherD4(r, k);
      hs[k] = lanes::GatherD4(h, k);
    }
  }

  const BlockWork& work;
  const std::vector<double>& hess;
  const size_t ht, nt, K;
  std::vector<F4> attn, mix, x;
  std::vector<D4> res, hs;
};

// Readout head logits: v is the derivative of the token mix in logit a.
// The curvature sums the squares of the single token/output contributions.
void StepReadoutHeadLogits(BlockParams& params, int64_t N, double eps, double clip, FourRows& four) {
  const size_t nt = four.nt;
  const size_t nh = static_cast<size_t>(params.num_heads);
  const size_t K = four.K;
  StepHeadLogits(N, eps, clip, params.rho_logits, [&](const size_t* rows, D4* num, D4* den) {
    four.Load(rows);
    for (size_t a = 0; a < nh; ++a) {
      const F4 rho = lanes::SplatF4(params.rho[a]);
      for (size_t t = 0; t < nt; ++t) {
        const D4 v = lanes::ToD4(rho * (four.attn[a * nt + t] - four.mix[t]));
        for (size_t k = 0; k < K; ++k) {
          const D4 xk = lanes::ToD4(four.x[t * K + k]);
          num[a] = lanes::Fma(four.res[k] * xk, v, num[a]);
          den[a] = lanes::Fma(((four.hs[k] * xk) * xk) * v, v, den[a]);
        }
      }
    }
  });
}

// Self-attention head logits: J is the derivative of output k in logit a,
// through the heads' self-attention outputs over the raw leaf values.
void StepSelfAttnHeadLogits(BlockParams& params, const BlockWork& work, double eta, int64_t N, double eps,
                            double clip, FourRows& four) {
  const size_t nt = four.nt;
  const size_t nh = static_cast<size_t>(params.num_heads);
  const size_t K = four.K;
  const size_t htt = four.ht * nt;
  std::vector<F4> S(htt);
  // Maps kept once for every row are loaded once.
  if (work.maps_shared) {
    for (size_t i = 0; i < htt; ++i) S[i] = lanes::SplatF4(work.shared_maps[i]);
  }
  std::vector<D4> V(nt * K), U(nh * nt * K), Ubar(nt * K);
  StepHeadLogits(N, eps, clip, params.rhoA_logits, [&](const size_t* rows, D4* num, D4* den) {
    four.Load(rows);
    if (!work.maps_shared) {
      const float* s[4];
      for (int j = 0; j < 4; ++j) s[j] = work.sa_attn.data() + rows[j] * htt;
      lanes::LoadColumns(s, S.data(), htt);
    }
    for (size_t m = 0; m < nt; ++m) {
      const int16_t* ids = work.leaf_ids.data() + m * static_cast<size_t>(N);
      const float* base = params.leaf_values.data() + params.value_offsets[m];
      const int64_t KK = static_cast<int64_t>(K);
      for (size_t k = 0; k < K; ++k) {
        const int64_t kk = static_cast<int64_t>(k);
        V[m * K + k] = D4{base[ids[rows[0]] * KK + kk], base[ids[rows[1]] * KK + kk], base[ids[rows[2]] * KK + kk],
                          base[ids[rows[3]] * KK + kk]};
      }
    }
    for (size_t h = 0; h < nh; ++h) {
      for (size_t t = 0; t < nt; ++t) {
        const F4* Sr = S.data() + (h * nt + t) * nt;
        for (size_t k = 0; k < K; ++k) {
          D4 u = lanes::SplatD4(0.0);
          for (size_t m = 0; m < nt; ++m) u = lanes::Fma(lanes::ToD4(Sr[m]), V[m * K + k], u);
          U[(h * nt + t) * K + k] = u;
        }
      }
    }
    for (size_t i = 0; i < nt * K; ++i) {
      D4 ub = lanes::SplatD4(0.0);
      for (size_t h = 0; h < nh; ++h) ub = ub + lanes::SplatD4(static_cast<double>(params.rhoA[h])) * U[h * nt * K + i];
      Ubar[i] = ub;
    }
    for (size_t a = 0; a < nh; ++a) {
      const D4 scale = lanes::SplatD4(eta * params.rhoA[a]);
      for (size_t k = 0; k < K; ++k) {
        D4 I = lanes::SplatD4(0.0);
        for (size_t t = 0; t < nt; ++t) {
          I = lanes::Fma(lanes::ToD4(four.mix[t]), U[(a * nt + t) * K + k] - Ubar[t * K + k], I);
        }
        const D4 J = I * scale;
        num[a] = lanes::Fma(four.res[k], J, num[a]);
        den[a] = lanes::Fma(J * four.hs[k], J, den[a]);
      }
    }
  });
}

}  // namespace

void Refitter::RefitHeads(double* q_after, bool last_step) {
  const bool folded = heads_folded;
  heads_folded = false;
  if (!folded) EnsureAllRows();
  const double eps = config.eps_damping;
  const double clip = config.attn_step_clip;
  FourRows four(work, hess, static_cast<size_t>(params.num_heads), static_cast<size_t>(params.num_tokens),
                static_cast<size_t>(params.num_outputs));

  // Readout head logits, from the sums RefitReadout's closing pass formed
  // when it formed them.
  if (folded) {
    StepLogits(folded_heads.num, folded_heads.den, eps, clip, params.rho_logits);
  } else {
    StepReadoutHeadLogits(params, num_rows, eps, clip, four);
  }
  // Self-attention head logits.
  const bool sa_active = config.tier >= 2 && !params.sa_queries.empty();
  if (sa_active && config.eta_attn > 0.0) {
    if (folded && folded_heads.self_attention) {
      StepLogits(folded_heads.sa_num, folded_heads.sa_den, eps, clip, params.rhoA_logits);
    } else {
      if (folded) EnsureAllRows();
      if (!work.maps_shared) work.EnsureMapRows();
      StepSelfAttnHeadLogits(params, work, config.eta_attn, num_rows, eps, clip, four);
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

}  // namespace orvane
