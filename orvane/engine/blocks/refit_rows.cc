// The refits' passes over the rows outside the attention systems
// (refit_passes.h): the leaf-value sweeps, the head-logit sums and Q's row
// sum. A kernel source, compiled once per instruction-set level
// (orvane/core/isa.h): the sweeps chain fused steps per row, the head sums
// run four chunks side by side in vector lanes.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/lanes.h"
#include "orvane/engine/blocks/refit_passes.h"
#include "orvane/engine/blocks/refitter.h"

namespace orvane {
inline namespace ORVANE_ISA {

namespace {

using lanes::D4;
using lanes::F4;

// Where a sweep finds a token's rows, weights and leaves.
struct TokenColumns {
  const int16_t* ids = nullptr;  // null: no token
  const float* weights = nullptr;
  int leaves = 0;
};

TokenColumns ColumnsOf(const LeafValueSweep& sweep, int t) {
  const BlockParams& params = *sweep.params;
  if (t < 0 || t >= params.num_tokens) return {};
  const size_t rows = static_cast<size_t>(sweep.N);
  return {sweep.work->leaf_ids.data() + static_cast<size_t>(t) * rows,
          sweep.weights + static_cast<size_t>(t) * rows * sweep.weight_stride,
          params.leaves_per_token[static_cast<size_t>(t)]};
}

// The outputs of one row (nk from rk on) move by w times its leaf's steps;
// its residuals follow, fused, unless they are formed where they are read.
inline void TakeLeafStep(const LeafValueSweep& sweep, double* output, double* residual, size_t rk, size_t nk,
                         double w, const float* step) {
  for (size_t k = 0; k < nk; ++k) {
    output[rk + k] = std::fma(w, static_cast<double>(step[k]), output[rk + k]);
    if (!sweep.formed_residual) residual[rk + k] = std::fma(sweep.hess[rk + k], output[rk + k], sweep.grad[rk + k]);
  }
}

}  // namespace

// The leaves of one token tree hold disjoint rows, so within a token every
// leaf reads the residuals that the earlier tokens left: the leaves of a
// token are accumulated in one ascending pass over the rows (each leaf still
// sees its rows in ascending order), stepped, and applied in the next pass,
// which also accumulates the following token. T + 1 sequential passes
// instead of two gathers per leaf.
void SweepLeafValues(LeafValueSweep& sweep, bool last_pass) {
  BlockParams& params = *sweep.params;
  BlockWork& work = *sweep.work;
  const LeafCSR& csr = *sweep.csr;
  const int T = params.num_tokens;
  const size_t K = static_cast<size_t>(params.num_outputs);
  const size_t rows = static_cast<size_t>(sweep.N);
  const double lambda_v = sweep.lambda_v;
  const double eps = sweep.eps;
  double* output = work.output.data();
  double* residual = work.residual.data();
  const double* g = sweep.grad;
  const double* h = sweep.hess;
  const size_t weight_stride = sweep.weight_stride;
  const bool formed_residual = sweep.formed_residual;
  auto residual_of = [&](size_t i) {
    if (!formed_residual) return residual[i];
    return work.residual_fused ? std::fma(h[i], output[i], g[i]) : g[i] + output[i] * h[i];
  };

  // One token's leaf sums (num, den) and steps, sized for the largest tree.
  int32_t max_leaves = 0;
  for (int t = 0; t < T; ++t) max_leaves = std::max(max_leaves, params.leaves_per_token[static_cast<size_t>(t)]);
  const size_t lk = static_cast<size_t>(max_leaves) * K;
  std::vector<double> num(lk), den(lk);
  std::vector<float>& step = sweep.step;
  step.assign(lk, 0.0f);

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

  // Pass p applies the steps of token p - 1 and accumulates token p's sums.
  for (int pass = 0; pass <= T; ++pass) {
    if (pass == T && !last_pass) break;
    const int prev = pass - 1;  // token whose steps this pass applies
    const int next = pass;      // token this pass accumulates
    if (next < T) start_sums(next);
    const TokenColumns prev_token = ColumnsOf(sweep, prev), next_token = ColumnsOf(sweep, next);
    const int16_t* prev_ids = prev_token.ids;
    const int16_t* next_ids = next_token.ids;
    const float* prev_w = prev_token.weights;
    const float* next_w = next_token.weights;
    const int prev_l = prev_token.leaves;
    const int next_l = next_token.leaves;
    // One sweep over the rows: each row takes the previous token's step of
    // its leaf, then adds its terms to the next token's sums.
    auto pass_rows = [&](auto one_output) {
      const size_t nk = one_output ? 1 : K;
      for (size_t r = 0; r < rows; ++r) {
        const size_t rk = r * nk;
        if (prev_ids != nullptr) {
          const int l = prev_ids[r];
          if (l >= 0 && l < prev_l) {
            TakeLeafStep(sweep, output, residual, rk, nk, prev_w[r * weight_stride],
                         step.data() + static_cast<size_t>(l) * nk);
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

// The last pass only applies steps, row by row independently: here it runs
// in the chunk lanes of Q's sum, each row finished just before its terms
// are read.
double ApplyLastLeafSteps(LeafValueSweep& sweep, const ObjectiveRows& rows) {
  BlockWork& work = *sweep.work;
  const size_t K = static_cast<size_t>(sweep.params->num_outputs);
  double* output = work.output.data();
  double* residual = work.residual.data();
  const TokenColumns last = ColumnsOf(sweep, sweep.params->num_tokens - 1);
  const double q = SumObjectiveRows(rows, [&](size_t r) {
    const int l = last.ids[r];
    if (l < 0 || l >= last.leaves) return;
    TakeLeafStep(sweep, output, residual, r * K, K, last.weights[r * sweep.weight_stride],
                 sweep.step.data() + static_cast<size_t>(l) * K);
  });
  work.residual_fused = true;
  return q;
}

double SumObjectiveRows(const ObjectiveRows& rows) {
  return SumObjectiveRows(rows, [](size_t) {});
}

namespace {

// Per-head sums of per-row terms in the 64 chunks of BlockedSum, the chunk
// sums added in chunk order (NUM, DEN: nh each). Four chunks run side by
// side, one per lane: lane_terms(rows, num, den) adds the terms of rows[j]
// to lane j of num[a] and den[a] for every head a, in the row's own order. A
// chunk's extra last row (chunks differ by at most one row) goes through
// alone with every lane on it.
template <typename LaneTerms>
void SumHeadTerms(int64_t N, size_t nh, std::vector<double>& NUM, std::vector<double>& DEN,
                  LaneTerms&& lane_terms) {
  NUM.assign(nh, 0.0);
  DEN.assign(nh, 0.0);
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

}  // namespace

// Readout head logits: v is the derivative of the token mix in logit a.
// The curvature sums the squares of the single token/output contributions.
void SumReadoutHeadTerms(const BlockParams& params, const BlockWork& work, const std::vector<double>& hess,
                         int64_t N, std::vector<double>& NUM, std::vector<double>& DEN) {
  const size_t nt = static_cast<size_t>(params.num_tokens);
  const size_t nh = static_cast<size_t>(params.num_heads);
  const size_t K = static_cast<size_t>(params.num_outputs);
  FourRows four(work, hess, nh, nt, K);
  SumHeadTerms(N, params.rho_logits.size(), NUM, DEN, [&](const size_t* rows, D4* num, D4* den) {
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
void SumSelfAttnHeadTerms(const BlockParams& params, const BlockWork& work, const std::vector<double>& hess,
                          double eta, int64_t N, std::vector<double>& NUM, std::vector<double>& DEN) {
  const size_t nt = static_cast<size_t>(params.num_tokens);
  const size_t nh = static_cast<size_t>(params.num_heads);
  const size_t K = static_cast<size_t>(params.num_outputs);
  FourRows four(work, hess, nh, nt, K);
  const size_t htt = four.ht * nt;
  std::vector<F4> S(htt);
  // Maps kept once for every row are loaded once.
  if (work.maps_shared) {
    for (size_t i = 0; i < htt; ++i) S[i] = lanes::SplatF4(work.shared_maps[i]);
  }
  std::vector<D4> V(nt * K), U(nh * nt * K), Ubar(nt * K);
  SumHeadTerms(N, params.rhoA_logits.size(), NUM, DEN, [&](const size_t* rows, D4* num, D4* den) {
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

}  // inline namespace ORVANE_ISA
}  // namespace orvane
