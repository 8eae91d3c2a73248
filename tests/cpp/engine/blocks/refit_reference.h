// Plain reference of the block refit and line search: the leaf row index, the
// block objective Q, the Newton and Gauss-Newton steps leaf by leaf and system
// by system, and the backtracking line search, each in its most direct form.
// The optimised Refitter and LineSearch must reproduce every bit of it
// (attention_equivalence_test.cc).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/blocks/attention_reference.h"
#include "orvane/core/blocked_sum.h"
#include "orvane/engine/blocks/leaf_csr.h"
#include "orvane/engine/blocks/refitter.h"

namespace orvane::reference {

// Builds the leaf row index by counting sort, one tree per token plus the gate tree at index T.
// For each tree it lists, leaf by leaf, the rows whose id in work.leaf_ids falls in [0, L). Row
// r's id for tree t is read at t * N + r. The leaves vector must hold at least T counts.
inline void BuildCSR(LeafCSR& csr, const BlockWork& work, int T, int G, const std::vector<int32_t>& leaves,
                     int N) {
  csr.num_tokens = T;
  csr.leaf_counts.assign(leaves.begin(), leaves.begin() + T);
  csr.leaf_counts.push_back(G);
  csr.offsets.assign(static_cast<size_t>(T) + 1, {});
  csr.rows.assign(static_cast<size_t>(T) + 1, {});
  for (int t = 0; t <= T; ++t) {
    const int32_t L = csr.leaf_counts[static_cast<size_t>(t)];
    const int16_t* ids = work.leaf_ids.data() + static_cast<int64_t>(t) * N;
    std::vector<int32_t>& off = csr.offsets[static_cast<size_t>(t)];
    std::vector<int32_t>& slots = csr.rows[static_cast<size_t>(t)];
    off.assign(static_cast<size_t>(L) + 1, 0);
    // Slots are sized N, not by the valid count, so when some ids fall outside [0, L) the tail
    // past offsets[L] stays 0. For example, ids {2,0,2,3,-1,0} give rows {1,5,0,2,0,0}.
    slots.assign(static_cast<size_t>(N), 0);
    for (int r = 0; r < N; ++r) {
      const int l = ids[r];
      // Counts go one slot to the right so that the prefix sum below turns them into start
      // offsets. For ids {2,0,2,3,-1,0} with L = 3 the counts are {0,2,0,2}.
      if (l >= 0 && l < L) ++off[static_cast<size_t>(l) + 1];
    }
    // Prefix sum: {0,2,0,2} becomes {0,2,2,4}, so leaf l owns slots [off[l], off[l+1]) and an
    // empty leaf has equal bounds.
    for (int l = 1; l <= L; ++l) off[static_cast<size_t>(l)] += off[static_cast<size_t>(l) - 1];
    std::vector<int32_t> cursor(off.begin(), off.end());
    for (int r = 0; r < N; ++r) {
      const int l = ids[r];
      // Rows are scanned in ascending order, so each leaf's row list comes out ascending.
      if (l >= 0 && l < L) slots[static_cast<size_t>(cursor[static_cast<size_t>(l)]++)] = r;
    }
  }
}

// Solves A x = b for a row-major n x n matrix by Cholesky, reading only the lower triangle. It
// returns true with x untouched when n < 1. It returns false for n > 8 or for any pivot at or
// below zero; failure happens before x is written, so the caller's x keeps its value.
inline bool Cholesky(const float* A, const float* b, float* x, int n) {
  if (n < 1) return true;
  if (n > 8) return false;
  float L[8][8];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      float sum = 0.0f;
      // Sums run with fma in ascending m, so this order fixes the rounding that the optimised
      // solver must match.
      for (int m = 0; m < j; ++m) sum = std::fma(L[i][m], L[j][m], sum);
      const float v = A[i * n + j] - sum;
      if (j == i) {
        if (v <= 0.0f) return false;
        L[i][i] = std::sqrt(v);
      } else {
        L[i][j] = v / L[j][j];
      }
    }
  }
  float y[8];
  // Forward substitution solves L y = b.
  for (int i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (int m = 0; m < i; ++m) sum = std::fma(L[i][m], y[m], sum);
    y[i] = (b[i] - sum) / L[i][i];
  }
  // Back substitution solves L^T x = y, reading L[m][i] as the transposed entry.
  for (int i = n - 1; i >= 0; --i) {
    float sum = 0.0f;
    for (int m = i + 1; m < n; ++m) sum = std::fma(L[m][i], x[m], sum);
    x[i] = (y[i] - sum) / L[i][i];
  }
  return true;
}

// One D x D system: penalty on the diagonal, contributions in call order.
struct System {
  // The matrix starts as lambda times the identity and the right side as zero. Add only fills the
  // lower triangle, which is all that Cholesky reads.
  System(int d, double lambda) : d(d), a(static_cast<size_t>(d * d), 0.0f), b(static_cast<size_t>(d), 0.0f) {
    for (int i = 0; i < d; ++i) a[static_cast<size_t>(i * d + i)] = static_cast<float>(lambda);
  }
  // Adds one score contribution. The right side gains s * (e * v), with the product rounded in
  // float before the double scaling. The lower triangle gains (c / d) v v^T; that is c * s * s
  // when the caller's s is 1 / sqrt(d), as in both refits below.
  void Add(double s, float e, float c, const float* v) {
    for (int j = 0; j < d; ++j) b[static_cast<size_t>(j)] += static_cast<float>(s * static_cast<double>(e * v[j]));
    const float cd = c / static_cast<float>(d);
    for (int r = 0; r < d; ++r) {
      for (int j = 0; j <= r; ++j) {
        float& x = a[static_cast<size_t>(r * d + j)];
        x = std::fma(cd * v[r], v[j], x);
      }
    }
  }
  // Call this once, after every Add. It adds the penalty gradient lambda * p to the right side,
  // then moves p by minus the solution. If the factorisation fails, each component falls back to a
  // diagonal Newton step, with the diagonal floored at eps.
  void Step(double lambda, float eps, float* p) {
    for (int j = 0; j < d; ++j) b[static_cast<size_t>(j)] += static_cast<float>(lambda * static_cast<double>(p[j]));
    // Eight slots suffice because Cholesky refuses d > 8, and those systems take the diagonal
    // fallback instead.
    float x[8];
    if (Cholesky(a.data(), b.data(), x, d)) {
      for (int j = 0; j < d; ++j) p[j] += -x[j];
    } else {
      for (int j = 0; j < d; ++j) {
        const float diag = a[static_cast<size_t>(j * d + j)];
        p[j] += NewtonStep(b[static_cast<size_t>(j)], diag < eps ? eps : diag);
      }
    }
  }
  int d;
  std::vector<float> a, b;
};

// The block's state by reference, with the reference versions of every pass.
struct Refit {
  // These members refer to state owned by the caller, so the caller's objects must outlive this
  // struct.
  const Config& config;
  const TokenPlan& plan;
  const std::vector<double>& grad;
  const std::vector<double>& hess;
  BlockWork& work;
  BlockParams& params;
  ReadoutLUT& readout_lut;
  SelfAttnLUT& sa_lut;
  // BuildCSR fills this from the current work.leaf_ids. Rows reads it, so BuildCSR must run before
  // any refit.
  LeafCSR csr;
  // SaveState writes this snapshot. Check uses it as the start of every blend and as the rollback
  // target.
  BlockParams saved;
  int N = 0;

  void Forward(bool frozen, const ForwardOpts& opts) {
    reference::Forward(config, plan, N, params, readout_lut, sa_lut, grad, hess, work, frozen, opts);
  }

  void BuildCSR() {
    reference::BuildCSR(csr, work, params.num_tokens, params.gate_leaves, params.leaves_per_token, N);
  }

  // Returns the rows of one leaf; tree index T is the gate tree. The span points into csr and
  // becomes invalid when csr is rebuilt.
  std::span<const int32_t> Rows(int tree, int leaf) const {
    const std::vector<int32_t>& off = csr.offsets[static_cast<size_t>(tree)];
    return {csr.rows[static_cast<size_t>(tree)].data() + off[static_cast<size_t>(leaf)],
            static_cast<size_t>(off[static_cast<size_t>(leaf) + 1] - off[static_cast<size_t>(leaf)])};
  }

  static double SumSquares(const std::vector<float>& v) {
    double s = 0.0;
    for (const float x : v) s += static_cast<double>(x) * static_cast<double>(x);
    return s;
  }

  // Computes the block objective. Each row adds g f + h f^2 / 2 per output, plus lambda_ent * attn
  // * log_attn when entropy is on. Half-lambda L2 penalties are added on the parameters. Rows are
  // summed chunk by chunk in a fixed order, so the rounding the optimised code must match is
  // fixed.
  double EvaluateQ() const {
    const size_t K = static_cast<size_t>(params.num_outputs);
    const size_t ht = static_cast<size_t>(params.num_heads) * static_cast<size_t>(params.num_tokens);
    // With no heads or no tokens the entropy term is skipped even when lambda_ent > 0.
    const bool entropy = config.lambda_ent > 0.0 && ht > 0;
    double total = 0.0;
    for (int c = 0; c < kSumChunks; ++c) {
      double partial = 0.0;
      for (int64_t i = ChunkBegin(N, c); i < ChunkBegin(N, c + 1); ++i) {
        const size_t base = static_cast<size_t>(i) * K;
        for (size_t k = 0; k < K; ++k) {
          const double g = grad[base + k], h = hess[base + k], f = work.output[base + k];
          // The expression is written as f * (f * (h * 0.5)) because this exact grouping sets the
          // bits.
          partial += g * f + f * (f * (h * 0.5));
        }
        if (entropy) {
          for (size_t j = 0; j < ht; ++j) {
            partial += (config.lambda_ent * static_cast<double>(work.attn[static_cast<size_t>(i) * ht + j])) *
                       static_cast<double>(work.log_attn[static_cast<size_t>(i) * ht + j]);
          }
        }
      }
      total += partial;
    }
    double q = total;
    q += 0.5 * config.lambda_v * SumSquares(params.leaf_values);
    // In score_tree mode the queries take lambda_z and the keys have no penalty. For example, leaf
    // values {1,2} and queries {2} with lambda_v 1 and lambda_z 2 give 2.5 + 4.
    if (params.attention_mode == "score_tree") {
      q += 0.5 * config.lambda_z * SumSquares(params.queries);
    } else {
      q += 0.5 * config.lambda_q * SumSquares(params.queries);
      q += 0.5 * config.lambda_k * SumSquares(params.keys);
    }
    // The self-attention arrays count only above tier 1, even when they hold values.
    if (config.tier > 1) {
      q += 0.5 * config.lambda_q * SumSquares(params.sa_queries);
      q += 0.5 * config.lambda_k * SumSquares(params.sa_keys);
    }
    return q;
  }

  // Takes one Newton step per token leaf and output. The numerator is lambda_v V + sum of w *
  // residual, and the denominator is lambda_v + sum of w^2 h, floored at eps_damping. For example,
  // lambda_v 1, V 0, grad {1,3}, hess 1 and w 1 give num 4, den 3 and step -4/3.
  void RefitValues() {
    const int T = params.num_tokens;
    const size_t nt = static_cast<size_t>(T);
    const size_t K = static_cast<size_t>(params.num_outputs);
    std::vector<float> step(K);
    for (int t = 0; t < T; ++t) {
      for (int l = 0; l < params.leaves_per_token[static_cast<size_t>(t)]; ++l) {
        const std::span<const int32_t> rows = Rows(t, l);
        // A leaf that no row reaches keeps its values.
        if (rows.empty()) continue;
        float* V = params.leaf_values.data() + params.value_offsets[static_cast<size_t>(t)] +
                   static_cast<int64_t>(l) * static_cast<int64_t>(K);
        for (size_t k = 0; k < K; ++k) {
          double num = config.lambda_v * static_cast<double>(V[k]);
          double den = config.lambda_v;
          for (const int32_t r : rows) {
            const double w = work.token_weight[static_cast<size_t>(r) * nt + static_cast<size_t>(t)];
            const size_t rk = static_cast<size_t>(r) * K + k;
            num = std::fma(w, work.residual[rk], num);
            den = std::fma(w * w, hess[rk], den);
          }
          if (den < config.eps_damping) den = config.eps_damping;
          step[k] = static_cast<float>(NewtonStep(num, den));
          V[k] = V[k] + step[k];
        }
        // Output and residual are updated right after each leaf. Later leaves, including those of
        // other tokens, therefore see the new residual.
        for (const int32_t r : rows) {
          const double w = work.token_weight[static_cast<size_t>(r) * nt + static_cast<size_t>(t)];
          for (size_t k = 0; k < K; ++k) {
            const size_t rk = static_cast<size_t>(r) * K + k;
            // The update uses the float-rounded step, the same value that was added to V.
            work.output[rk] = std::fma(w, static_cast<double>(step[k]), work.output[rk]);
            // The residual is recomputed as grad + hess * output, not incremented.
            work.residual[rk] = std::fma(hess[rk], work.output[rk], grad[rk]);
          }
        }
      }
    }
  }

  // Per score i of `width` per row: chunked sums over all rows, den starting at eps.
  template <typename BiasAt>
  void Biases(const std::vector<float>& g, const std::vector<float>& c, size_t width, BiasAt&& bias_at) {
    // Each bias takes a Newton step from chunked row sums: gradient sums over a denominator that
    // starts at eps_damping. No penalty term is added. For example, four rows of -1.25 with no
    // curvature and eps 1 give num -5 and a step of +5. ClipStep with clip 1 turns that into +1,
    // and clip 0 leaves it unclipped.
    std::vector<double> num(width, 0.0), den(width, config.eps_damping);
    for (int ch = 0; ch < kSumChunks; ++ch) {
      std::vector<double> pg(width, 0.0), pc(width, 0.0);
      for (int64_t r = ChunkBegin(N, ch); r < ChunkBegin(N, ch + 1); ++r) {
        for (size_t i = 0; i < width; ++i) {
          pg[i] += g[static_cast<size_t>(r) * width + i];
          pc[i] += c[static_cast<size_t>(r) * width + i];
        }
      }
      for (size_t i = 0; i < width; ++i) {
        num[i] += pg[i];
        den[i] += pc[i];
      }
    }
    for (size_t i = 0; i < width; ++i) {
      bias_at(i) += static_cast<float>(ClipStep(NewtonStep(num[i], den[i]), config.attn_step_clip));
    }
  }

  // Refits the readout scores, then the biases, then rebuilds the readout table and reruns the
  // forward pass. In score_tree mode each gate-leaf score gets a scalar step. Otherwise the query
  // systems of every (head, gate leaf) pair are solved first, then the key systems of every (head,
  // token leaf) pair.
  void RefitReadout() {
    const int T = params.num_tokens;
    const int H = params.num_heads;
    const int G = params.gate_leaves;
    const int D = params.d_attn;
    const size_t nt = static_cast<size_t>(T);
    const size_t nh = static_cast<size_t>(H);
    const size_t ht = nh * nt;
    const size_t Q = static_cast<size_t>(params.query_width);
    const double eps = config.eps_damping;
    const float eps_f = static_cast<float>(eps);
    const double s = 1.0 / std::sqrt(static_cast<double>(D));
    const size_t n = static_cast<size_t>(N);
    if (params.attention_mode == "score_tree") {
      for (int g = 0; g < G; ++g) {
        // Tree T is the gate tree, so these are the rows of gate leaf g.
        const std::span<const int32_t> rows = Rows(T, g);
        if (rows.empty()) continue;
        for (size_t h = 0; h < nh; ++h) {
          for (size_t t = 0; t < nt; ++t) {
            double sg = 0.0, sh = 0.0;
            for (const int32_t r : rows) {
              sg += work.readout_grad[static_cast<size_t>(r) * ht + h * nt + t];
              sh += work.readout_hess[static_cast<size_t>(r) * ht + h * nt + t];
            }
            // In score_tree mode the query slot for (g, h) holds one score per token at offset t.
            float& z = params.queries[(static_cast<size_t>(g) * nh + h) * Q + t];
            const double num = config.lambda_z * z + sg;
            double den = config.lambda_z + sh;
            if (den < eps) den = eps;
            z += static_cast<float>(NewtonStep(num, den));
          }
        }
      }
    } else {
      // u runs with the head outer: h = u / G and g = u % G.
      for (int u = 0; u < H * G; ++u) {
        const int h = u / G, g = u % G;
        const std::span<const int32_t> rows = Rows(T, g);
        if (rows.empty()) continue;
        System sys(D, config.lambda_q);
        for (const int32_t r : rows) {
          for (int t = 0; t < T; ++t) {
            const int64_t leaf = work.leaf_ids[static_cast<size_t>(t) * n + static_cast<size_t>(r)];
            // Keys are laid out as key_offsets[t] + (leaf * H + h) * D. Each row contributes the
            // key of the leaf it reaches in every token.
            const float* key = params.keys.data() + params.key_offsets[static_cast<size_t>(t)] + (leaf * H + h) * D;
            // readout_grad and readout_hess are indexed (r * H + h) * T + t.
            const size_t i = (static_cast<size_t>(r) * nh + static_cast<size_t>(h)) * nt + static_cast<size_t>(t);
            sys.Add(s, work.readout_grad[i], work.readout_hess[i], key);
          }
        }
        sys.Step(config.lambda_q, eps_f, params.queries.data() + (static_cast<size_t>(g) * nh + static_cast<size_t>(h)) * Q);
      }
      int ltot = 0;
      for (int t = 0; t < T; ++t) ltot += params.leaves_per_token[static_cast<size_t>(t)];
      for (int u = 0; u < H * ltot; ++u) {
        const int h = u / ltot;
        // The flat index j is walked down to token t and its local leaf. With leaves {3,1,4}, j =
        // 4 becomes t = 1, j = 1 after subtracting 3.
        int j = u % ltot, t = 0;
        while (j >= params.leaves_per_token[static_cast<size_t>(t)]) j -= params.leaves_per_token[static_cast<size_t>(t++)];
        const std::span<const int32_t> rows = Rows(t, j);
        if (rows.empty()) continue;
        System sys(D, config.lambda_k);
        for (const int32_t r : rows) {
          const size_t i = (static_cast<size_t>(r) * nh + static_cast<size_t>(h)) * nt + static_cast<size_t>(t);
          // The gate tree's ids start at row T * N, which gives the row's gate leaf.
          const int64_t g = work.leaf_ids[nt * n + static_cast<size_t>(r)];
          // The key systems read the queries just updated above, so the query pass must run first.
          const float* query = params.queries.data() + (static_cast<size_t>(g) * nh + static_cast<size_t>(h)) * Q;
          sys.Add(s, work.readout_grad[i], work.readout_hess[i], query);
        }
        sys.Step(config.lambda_k, eps_f,
                 params.keys.data() + params.key_offsets[static_cast<size_t>(t)] + (static_cast<int64_t>(j) * H + h) * D);
      }
    }
    // Flat index i = h * T + t maps to readout_bias[h][t].
    Biases(work.readout_grad, work.readout_hess, ht,
           [&](size_t i) -> float& { return params.readout_bias[i / nt][i % nt]; });
    // The table is rebuilt after every readout parameter has moved, because Forward reads it.
    reference::BuildReadoutLUT(params, readout_lut);
    ForwardOpts opts;
    opts.readout = true;
    opts.grad_self_attn = config.tier > 1;
    Forward(false, opts);
  }

  // Does nothing at tier 1 or below. Otherwise it solves one system per (head, token, leaf) for
  // the self-attention queries, then for the keys, so the key pass sees the new queries. It then
  // steps the pair biases, rebuilds the self-attention table and reruns Forward.
  void RefitSelfAttn() {
    if (config.tier <= 1) return;
    const int T = params.num_tokens;
    const int H = params.num_heads;
    const int D = params.d_attn;
    const size_t nt = static_cast<size_t>(T);
    const size_t nh = static_cast<size_t>(H);
    const size_t n = static_cast<size_t>(N);
    const double s = 1.0 / std::sqrt(static_cast<double>(D));
    const float eps_f = static_cast<float>(config.eps_damping);
    // The self-attention queries and keys share the key layout.
    auto at = [&](std::vector<float>& v, size_t t, int64_t leaf, int h) {
      return v.data() + params.key_offsets[t] + (leaf * H + h) * D;
    };
    auto leaf_of = [&](size_t t, int32_t r) -> int64_t { return work.leaf_ids[t * n + static_cast<size_t>(r)]; };
    // Queries then keys, system by system (heads outer, then token leaves).
    for (int pass = 0; pass < 2; ++pass) {
      const bool queries = pass == 0;
      const double lambda = queries ? config.lambda_q : config.lambda_k;
      for (int h = 0; h < H; ++h) {
        for (size_t t = 0; t < nt; ++t) {
          for (int l = 0; l < params.leaves_per_token[t]; ++l) {
            const std::span<const int32_t> rows = Rows(static_cast<int>(t), l);
            if (rows.empty()) continue;
            System sys(D, lambda);
            for (const int32_t r : rows) {
              for (size_t m = 0; m < nt; ++m) {
                const size_t rh = (static_cast<size_t>(r) * nh + static_cast<size_t>(h)) * nt;
                // sa_grad is indexed ((r * H + h) * T + query token) * T + key token. A query of
                // token t pairs with every key token m; a key of token t pairs with every query
                // token m.
                const size_t i = queries ? (rh + t) * nt + m : (rh + m) * nt + t;
                sys.Add(s, work.sa_grad[i], work.sa_hess[i],
                        at(queries ? params.sa_keys : params.sa_queries, m, leaf_of(m, r), h));
              }
            }
            sys.Step(lambda, eps_f, at(queries ? params.sa_queries : params.sa_keys, t, l, h));
          }
        }
      }
    }
    if (T > 0 && H > 0) {
      // The flat index decodes as head i / T^2, then query token, then key token.
      Biases(work.sa_grad, work.sa_hess, nh * nt * nt,
             [&](size_t i) -> float& { return params.pair_bias[i / (nt * nt)][(i / nt) % nt][i % nt]; });
    }
    reference::BuildSelfAttnLUT(params, sa_lut);
    ForwardOpts opts;
    opts.self_attn = true;
    Forward(false, opts);
  }

  // Takes one clipped Newton step per logit. row_terms adds each row's terms into per-chunk sums,
  // which are then folded in chunk order. Unlike Biases, the denominator starts at 0 and is
  // floored at eps_damping only after the sum. With a single head both sums are 0, so the logit
  // keeps its value.
  template <typename RowTerms>
  void StepLogits(std::vector<float>& logits, RowTerms&& row_terms) {
    const size_t nh = logits.size();
    std::vector<double> NUM(nh, 0.0), DEN(nh, 0.0);
    for (int c = 0; c < kSumChunks; ++c) {
      std::vector<double> num(nh, 0.0), den(nh, 0.0);
      for (int64_t r = ChunkBegin(N, c); r < ChunkBegin(N, c + 1); ++r) row_terms(static_cast<size_t>(r), num, den);
      for (size_t a = 0; a < nh; ++a) {
        NUM[a] += num[a];
        DEN[a] += den[a];
      }
    }
    for (size_t a = 0; a < nh; ++a) {
      const double d = DEN[a] < config.eps_damping ? config.eps_damping : DEN[a];
      logits[a] += static_cast<float>(ClipStep(NewtonStep(NUM[a], d), config.attn_step_clip));
    }
  }

  void RefitHeads() {
    const size_t nt = static_cast<size_t>(params.num_tokens);
    const size_t nh = static_cast<size_t>(params.num_heads);
    const size_t K = static_cast<size_t>(params.num_outputs);
    using Sums = std::vector<double>;
    StepLogits(params.rho_logits, [&](size_t row, Sums& num, Sums& den) {
      for (size_t a = 0; a < nh; ++a) {
        for (size_t t = 0; t < nt; ++t) {
          // v is rho[a] times the gap between head a's attention and the mixed token weight, the
          // form of a softmax derivative. The Gauss-Newton terms are residual * x * v and hess *
          // x^2 * v^2.
          const double v = params.rho[a] * (work.attn[(row * nh + a) * nt + t] - work.token_mix[row * nt + t]);
          for (size_t k = 0; k < K; ++k) {
            const double xk = work.token_out[(row * nt + t) * K + k];
            num[a] = std::fma(work.residual[row * K + k] * xk, v, num[a]);
            den[a] = std::fma(((hess[row * K + k] * xk) * xk) * v, v, den[a]);
          }
        }
      }
    });
    // The self-attention head weights are refit only at tier 2 or above, with self-attention
    // queries present and eta_attn > 0.
    const bool sa_active = config.tier >= 2 && !params.sa_queries.empty();
    if (sa_active && config.eta_attn > 0.0) {
      const double eta = config.eta_attn;
      StepLogits(params.rhoA_logits, [&](size_t row, Sums& num, Sums& den) {
        // Per row, V holds the value of the leaf reached in each token, U the attention-weighted
        // values per head, and Ubar their rhoA-weighted mean.
        std::vector<double> V(nt * K), U(nh * nt * K), Ubar(nt * K);
        for (size_t m = 0; m < nt; ++m) {
          const int64_t lm = work.leaf_ids[m * static_cast<size_t>(N) + row];
          for (size_t k = 0; k < K; ++k) {
            V[m * K + k] = params.leaf_values[static_cast<size_t>(params.value_offsets[m] + lm * static_cast<int64_t>(K)) + k];
          }
        }
        for (size_t h = 0; h < nh; ++h) {
          for (size_t t = 0; t < nt; ++t) {
            for (size_t k = 0; k < K; ++k) {
              double u = 0.0;
              for (size_t m = 0; m < nt; ++m) {
                u = std::fma(static_cast<double>(work.sa_attn[((row * nh + h) * nt + t) * nt + m]), V[m * K + k], u);
              }
              U[(h * nt + t) * K + k] = u;
            }
          }
        }
        for (size_t i = 0; i < nt * K; ++i) {
          double ub = 0.0;
          for (size_t h = 0; h < nh; ++h) ub += static_cast<double>(params.rhoA[h]) * U[h * nt * K + i];
          Ubar[i] = ub;
        }
        for (size_t a = 0; a < nh; ++a) {
          const double scale = eta * params.rhoA[a];
          for (size_t k = 0; k < K; ++k) {
            double I = 0.0;
            for (size_t t = 0; t < nt; ++t) {
              I = std::fma(static_cast<double>(work.token_mix[row * nt + t]), U[(a * nt + t) * K + k] - Ubar[t * K + k], I);
            }
            // J is eta * rhoA[a] times the token_mix-weighted gap between head a's U and Ubar.
            const double J = I * scale;
            num[a] = std::fma(work.residual[row * K + k], J, num[a]);
            den[a] = std::fma(J * hess[row * K + k], J, den[a]);
          }
        }
      });
    }
    // Both weight vectors are rederived from the logits after both steps. Where the self-attention
    // step is skipped, the rhoA logits are left as they were.
    params.UpdateRho();
    params.UpdateRhoA();
    ForwardOpts opts;
    opts.self_attn = sa_active;
    opts.token_weights = true;
    opts.grad_readout = true;
    Forward(false, opts);
  }

  void SaveState() { saved = params; }

  // Writes from * (1 - w) + w * to with one fma per element, so w = 1 gives to. The loop runs over
  // to.size(), so dst and from must be at least that long.
  static void Mix(std::vector<float>& dst, const std::vector<float>& from, const std::vector<float>& to, double w) {
    for (size_t i = 0; i < to.size(); ++i) {
      dst[i] = static_cast<float>(std::fma(static_cast<double>(from[i]), 1.0 - w, w * static_cast<double>(to[i])));
    }
  }

  void RebuildTables() {
    reference::BuildReadoutLUT(params, readout_lut);
    if (config.tier >= 2) reference::BuildSelfAttnLUT(params, sa_lut);
  }

  // Accepts the proposed parameters when Q stays within q0 + 1e-12. Otherwise it tries blends from
  // saved toward proposed with weights beta_ls^k for k = 1 to max_backtrack, taking the first that
  // passes; with beta 0.5 the weights run 0.5, 0.25 and so on. When no blend passes, it restores
  // saved, rebuilds the tables, refreshes and returns false.
  bool Check(double q0) {
    ForwardOpts refresh = ForwardOpts::All();
    refresh.head_stats = false;
    double q = EvaluateQ();
    const double tol = q0 + 1e-12;
    if (q <= tol) return true;
    // The proposal is copied before the blends overwrite params, so every trial blends from the
    // same two endpoints.
    const BlockParams proposed = params;
    int k = 0;
    for (;;) {
      // With max_backtrack at 0 or below, a failed first check rolls back at once.
      if (k >= config.max_backtrack) {
        params = saved;
        RebuildTables();
        Forward(false, refresh);
        return false;
      }
      ++k;
      const double w = std::pow(config.beta_ls, k);
      Mix(params.leaf_values, saved.leaf_values, proposed.leaf_values, w);
      Mix(params.queries, saved.queries, proposed.queries, w);
      Mix(params.keys, saved.keys, proposed.keys, w);
      Mix(params.sa_queries, saved.sa_queries, proposed.sa_queries, w);
      Mix(params.sa_keys, saved.sa_keys, proposed.sa_keys, w);
      for (size_t h = 0; h < proposed.readout_bias.size(); ++h) {
        Mix(params.readout_bias[h], saved.readout_bias[h], proposed.readout_bias[h], w);
      }
      Mix(params.rho_logits, saved.rho_logits, proposed.rho_logits, w);
      for (size_t h = 0; h < proposed.pair_bias.size(); ++h) {
        for (size_t t = 0; t < proposed.pair_bias[h].size(); ++t) {
          Mix(params.pair_bias[h][t], saved.pair_bias[h][t], proposed.pair_bias[h][t], w);
        }
      }
      Mix(params.rhoA_logits, saved.rhoA_logits, proposed.rhoA_logits, w);
      // rho and rhoA are rederived from the blended logits, not blended themselves.
      params.UpdateRho();
      params.UpdateRhoA();
      RebuildTables();
      ForwardOpts trial;
      trial.readout = true;
      trial.self_attn = true;
      // A trial reruns only the readout and self-attention passes before Q is measured.
      Forward(false, trial);
      q = EvaluateQ();
      if (q <= tol) break;
    }
    // Once a step is accepted, a full refresh runs without head statistics.
    Forward(false, refresh);
    return true;
  }
};

}  // namespace orvane::reference
