// Refitter construction, the block objective Q, the leaf-value refit and the
// head-weight refit. The query, key and bias refits are in refit_attention.cc.
#include "orvane/engine/refitter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "orvane/core/blocked_sum.h"

namespace orvane {

namespace {

// Each float is widened to double before squaring; these sums feed the half-lambda penalties of Q.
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

// The index is a snapshot of the current leaf ids of the T token trees and the gate tree. It must
// be built before any refit calls csr.LeafRows, and rebuilt whenever leaf_ids change.
void Refitter::BuildCSR() {
  csr.Build(work, params.num_tokens, params.gate_leaves, params.leaves_per_token, num_rows);
}

// Q is the sum over rows and outputs of g f + h f²/2, plus lambda_ent·a·log a over heads and
// tokens, plus the half-lambda L2 penalties of the fitted parameters.
double Refitter::EvaluateQ() const {
  const int64_t N = num_rows;
  const size_t K = static_cast<size_t>(params.num_outputs);
  const size_t ht = static_cast<size_t>(params.num_heads) * static_cast<size_t>(params.num_tokens);
  const double lambda_ent = config.lambda_ent;
  // When lambda_ent is not positive, or there are no heads or tokens, attn and log_attn are not
  // read.
  const bool entropy = lambda_ent > 0.0 && ht > 0;

  // Terms go straight into the running sum of their row's chunk, in the order
  // outputs, then heads x tokens.
  double total = 0.0;
  for (int c = 0; c < kSumChunks; ++c) {
    const int64_t end = ChunkBegin(N, c + 1);
    double partial = 0.0;
    for (int64_t i = ChunkBegin(N, c); i < end; ++i) {
      const size_t base = static_cast<size_t>(i) * K;
      for (size_t k = 0; k < K; ++k) {
        const double g = grad[base + k];
        const double h = hess[base + k];
        const double f = work.output[base + k];
        // For example, g = -2, h = 4 and f = 1 give -2 + 1·(1·2) = 0.
        partial += g * f + f * (f * (h * 0.5));
      }
      if (entropy) {
        const float* a = work.attn.data() + static_cast<size_t>(i) * ht;
        const float* la = work.log_attn.data() + static_cast<size_t>(i) * ht;
        for (size_t j = 0; j < ht; ++j) {
          partial += (lambda_ent * static_cast<double>(a[j])) * static_cast<double>(la[j]);
        }
      }
    }
    // Chunk partials are added in chunk order, fixing the rounding order by the BlockedSum chunk
    // bounds.
    total += partial;
  }

  double q = total;
  q += 0.5 * config.lambda_v * SumSquares(params.leaf_values);
  // In score_tree mode the scores stored in queries take lambda_z. Otherwise queries and keys take
  // lambda_q and lambda_k.
  if (params.attention_mode == "score_tree") {
    q += 0.5 * config.lambda_z * SumSquares(params.queries);
  } else {
    q += 0.5 * config.lambda_q * SumSquares(params.queries);
    q += 0.5 * config.lambda_k * SumSquares(params.keys);
  }
  // Self-attention queries and keys count only from tier 2 up, reusing lambda_q and lambda_k.
  if (config.tier > 1) {
    q += 0.5 * config.lambda_q * SumSquares(params.sa_queries);
    q += 0.5 * config.lambda_k * SumSquares(params.sa_keys);
  }
  return q;
}

void Refitter::RefitValues() {
  const int T = params.num_tokens;
  const size_t nt = static_cast<size_t>(T);
  const size_t K = static_cast<size_t>(params.num_outputs);
  const double lambda_v = config.lambda_v;
  const double eps = config.eps_damping;

  // Steps for up to 64 outputs live on the stack. A larger K uses the heap vector, which is
  // otherwise left empty.
  std::array<float, 64> small_step;
  std::vector<float> large_step(K > small_step.size() ? K : 0);
  float* step = K > small_step.size() ? large_step.data() : small_step.data();

  for (int t = 0; t < T; ++t) {
    const int L = params.leaves_per_token[t];
    for (int l = 0; l < L; ++l) {
      const std::span<const int32_t> rows = csr.LeafRows(t, l);
      // Leaves with no rows are skipped and keep their values.
      if (rows.empty()) continue;
      float* V = params.leaf_values.data() + params.value_offsets[t] + static_cast<int64_t>(l) * K;
      for (size_t k = 0; k < K; ++k) {
        // For each output k, num = lambda_v·V + Σ w·res and den = lambda_v + Σ w²·h, summed over
        // the leaf's rows in ascending order. Here w is the row's weight for token t.
        double num = lambda_v * static_cast<double>(V[k]);
        double den = lambda_v;
        for (const int32_t r : rows) {
          const double w = work.token_weight[static_cast<size_t>(r) * nt + t];
          const size_t rk = static_cast<size_t>(r) * K + k;
          num = std::fma(w, work.residual[rk], num);
          den = std::fma(w * w, hess[rk], den);
        }
        // The floor at eps_damping bounds the step of a leaf with near-zero curvature.
        if (den < eps) den = eps;
        step[k] = static_cast<float>(NewtonStep(num, den));
        // The float step is kept so that the same rounded value moves the outputs below.
        V[k] = V[k] + step[k];
      }
      // The leaf's outputs and residuals are updated at once. Later leaves and tokens therefore
      // fit against the residuals left by earlier steps, so the token and leaf order changes the
      // result.
      for (const int32_t r : rows) {
        const double w = work.token_weight[static_cast<size_t>(r) * nt + t];
        for (size_t k = 0; k < K; ++k) {
          const size_t rk = static_cast<size_t>(r) * K + k;
          work.output[rk] = std::fma(w, static_cast<double>(step[k]), work.output[rk]);
          // The residual g + h·f is recomputed from the new output with one rounding.
          work.residual[rk] = std::fma(hess[rk], work.output[rk], grad[rk]);
        }
      }
    }
  }
}

namespace {

// One Newton step per head logit from per-row terms summed in the 64 chunks
// of BlockedSum: row_terms(r, num, den) adds row r's terms for every head,
// the chunk sums are added in chunk order.
template <typename RowTerms>
void StepHeadLogits(int64_t N, double eps, double clip, std::vector<float>& logits, RowTerms&& row_terms) {
  const size_t nh = logits.size();
  // NUM and DEN hold the running totals across chunks. num and den are cleared for each chunk and
  // take only that chunk's rows.
  std::vector<double> NUM(nh, 0.0), DEN(nh, 0.0), num(nh), den(nh);
  for (int c = 0; c < kSumChunks; ++c) {
    std::fill(num.begin(), num.end(), 0.0);
    std::fill(den.begin(), den.end(), 0.0);
    const int64_t end = ChunkBegin(N, c + 1);
    for (int64_t r = ChunkBegin(N, c); r < end; ++r) row_terms(static_cast<size_t>(r), num, den);
    for (size_t a = 0; a < nh; ++a) {
      NUM[a] += num[a];
      DEN[a] += den[a];
    }
  }
  for (size_t a = 0; a < nh; ++a) {
    const double d = DEN[a] < eps ? eps : DEN[a];
    // DEN is floored at eps, and the Newton step then passes through ClipStep with attn_step_clip
    // before it moves the logit.
    logits[a] += static_cast<float>(ClipStep(NewtonStep(NUM[a], d), clip));
  }
}

}  // namespace

void Refitter::RefitHeads() {
  const int64_t N = num_rows;
  const size_t nt = static_cast<size_t>(params.num_tokens);
  const size_t nh = static_cast<size_t>(params.num_heads);
  const size_t K = static_cast<size_t>(params.num_outputs);
  const double eps = config.eps_damping;
  const double clip = config.attn_step_clip;

  // Readout head logits: v is the derivative of the token mix in logit a.
  // The curvature sums the squares of the single token/output contributions.
  using Sums = std::vector<double>;
  // For each head a and token t, v = rho[a]·(attn[t] - mix[t]). For example, rho 0.5, attn 0.8 and
  // mix 0.6 give v = 0.1. num gains res·x·v and den gains h·x²·v².
  StepHeadLogits(N, eps, clip, params.rho_logits, [&](size_t row, Sums& num, Sums& den) {
    const float* mix = work.token_mix.data() + row * nt;
    const double* res = work.residual.data() + row * K;
    const double* hs = hess.data() + row * K;
    for (size_t a = 0; a < nh; ++a) {
      const float* attn = work.attn.data() + (row * nh + a) * nt;
      for (size_t t = 0; t < nt; ++t) {
        const double v = params.rho[a] * (attn[t] - mix[t]);
        const float* x = work.token_out.data() + (row * nt + t) * K;
        for (size_t k = 0; k < K; ++k) {
          const double xk = x[k];
          num[a] = std::fma(res[k] * xk, v, num[a]);
          den[a] = std::fma(((hs[k] * xk) * xk) * v, v, den[a]);
        }
      }
    }
  });

  // Self-attention head logits: J is the derivative of output k in logit a,
  // through the heads' self-attention outputs over the raw leaf values.
  const bool sa_active = config.tier >= 2 && !params.sa_queries.empty();
  // Without self-attention or with eta_attn ≤ 0, rhoA_logits keep their values, though UpdateRhoA
  // still runs below.
  if (sa_active && config.eta_attn > 0.0) {
    const double eta = config.eta_attn;
    // Per row, V holds each token's raw leaf values. U[h, t] = Σ_m S[m]·V[m] is head h's
    // self-attention output at token t, and Ubar is the rhoA-weighted sum of U over heads.
    std::vector<double> V(nt * K), U(nh * nt * K), Ubar(nt * K);
    StepHeadLogits(N, eps, clip, params.rhoA_logits, [&](size_t row, Sums& num, Sums& den) {
      for (size_t m = 0; m < nt; ++m) {
        const int64_t lm = work.leaf_ids[m * static_cast<size_t>(N) + row];
        const float* lv = params.leaf_values.data() + params.value_offsets[m] + lm * static_cast<int64_t>(K);
        for (size_t k = 0; k < K; ++k) V[m * K + k] = lv[k];
      }
      for (size_t h = 0; h < nh; ++h) {
        for (size_t t = 0; t < nt; ++t) {
          const float* S = work.sa_attn.data() + ((row * nh + h) * nt + t) * nt;
          for (size_t k = 0; k < K; ++k) {
            double u = 0.0;
            for (size_t m = 0; m < nt; ++m) u = std::fma(static_cast<double>(S[m]), V[m * K + k], u);
            U[(h * nt + t) * K + k] = u;
          }
        }
      }
      for (size_t i = 0; i < nt * K; ++i) {
        double ub = 0.0;
        for (size_t h = 0; h < nh; ++h) ub += static_cast<double>(params.rhoA[h]) * U[h * nt * K + i];
        Ubar[i] = ub;
      }
      const float* mix = work.token_mix.data() + row * nt;
      const double* res = work.residual.data() + row * K;
      const double* hs = hess.data() + row * K;
      for (size_t a = 0; a < nh; ++a) {
        const double scale = eta * params.rhoA[a];
        for (size_t k = 0; k < K; ++k) {
          double I = 0.0;
          for (size_t t = 0; t < nt; ++t) {
            // I = Σ_t mix[t]·(U[a, t] - Ubar[t]). For example, one token with mix 1, U 3, Ubar 2,
            // eta 1 and rhoA 0.5 gives I = 1 and J = 0.5.
            I = std::fma(static_cast<double>(mix[t]), U[(a * nt + t) * K + k] - Ubar[t * K + k], I);
          }
          const double J = I * scale;
          num[a] = std::fma(res[k], J, num[a]);
          den[a] = std::fma(J * hs[k], J, den[a]);
        }
      }
    });
  }

  // Both head weight vectors are updated from the stepped logits before the forward pass reads
  // them.
  params.UpdateRho();
  params.UpdateRhoA();

  ForwardOpts opts;
  opts.self_attn = sa_active;
  opts.token_weights = true;
  opts.grad_readout = true;
  // The pass requests token weights and readout gradients, plus self-attention when it is active,
  // so later refits see values from the new head weights.
  engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, opts);
}

}  // namespace orvane
