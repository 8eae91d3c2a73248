// Gauss-Newton refits of the attention parameters: readout scores or queries
// and keys, readout biases (RefitReadout), self-attention queries, keys and
// pair biases (RefitSelfAttn), and the small solver they share.
//
// Query and key systems: a score is s (q . k) + bias, s = 1/sqrt(D), so a row
// with score gradient e and curvature c adds s e k to the gradient in q and
// (c / D) k k^T to the curvature. Each readout system is built from the rows
// of one leaf through the leaf row index (rows x T x D^2 work per system,
// N x T x D^2 per refit); the self-attention systems of a head are filled in
// one pass over the rows (N x T^2 x D^2 per head). Only the lower triangle is
// accumulated: the solver reads nothing else and the fallback only the diagonal.
#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane/core/blocked_sum.h"
#include "orvane/engine/refitter.h"

namespace orvane {

namespace {

constexpr int kMaxD = 8;

// A set of D x D systems A x = b, single precision, each with its penalty on
// the diagonal. Independent systems may be filled in any interleaving as long
// as each one receives its own contributions in order.
class SystemBank {
 public:
  SystemBank(int d, double scale, size_t count)
      : d_(d), s_(scale), df_(static_cast<float>(d)), a_(count * d * d), b_(count * d) {}

  void Reset(double lambda) {
    std::fill(a_.begin(), a_.end(), 0.0f);
    std::fill(b_.begin(), b_.end(), 0.0f);
    const float diag = static_cast<float>(lambda);
    const size_t dd = static_cast<size_t>(d_) * d_;
    for (size_t base = 0; base < a_.size(); base += dd) {
      for (int i = 0; i < d_; ++i) a_[base + static_cast<size_t>(i * d_ + i)] = diag;
    }
  }

  // One (row, token) contribution to system i: score gradient e, curvature c,
  // and the vector v the score is linear in (a key when refitting a query,
  // and the other way round).
  void Add(size_t i, float e, float c, const float* v) {
    float* a = a_.data() + i * d_ * d_;
    float* b = b_.data() + i * d_;
    for (int j = 0; j < d_; ++j) b[j] += static_cast<float>(s_ * static_cast<double>(e * v[j]));
    const float cd = c / df_;
    for (int r = 0; r < d_; ++r) {
      const float cr = cd * v[r];
      for (int j = 0; j <= r; ++j) a[r * d_ + j] = std::fma(cr, v[j], a[r * d_ + j]);
    }
  }

  // Adds the penalty gradient of p to system i, solves it and moves p by the
  // step; a matrix that is not positive definite takes the diagonal step.
  void Step(size_t i, double lambda, float eps, float* p) {
    const float* a = a_.data() + i * d_ * d_;
    float* b = b_.data() + i * d_;
    for (int j = 0; j < d_; ++j) b[j] += static_cast<float>(lambda * static_cast<double>(p[j]));
    float x[kMaxD];
    if (SolveCholesky(a, b, x, d_)) {
      for (int j = 0; j < d_; ++j) p[j] += -x[j];
    } else {
      for (int j = 0; j < d_; ++j) {
        const float diag = a[j * d_ + j];
        p[j] += NewtonStep(b[j], diag < eps ? eps : diag);
      }
    }
  }

 private:
  int d_;
  double s_;
  float df_;
  std::vector<float> a_;
  std::vector<float> b_;
};

// Bias refit over all rows: grad/curv hold `width` scores per row (row-major).
// Per score: num = the chunk sums of the gradients added in chunk order,
// den = eps + the chunk sums of the curvatures added one by one; the step is
// clipped and added to *bias[i].
template <typename BiasAt>
void RefitBiases(const std::vector<float>& g, const std::vector<float>& c, int64_t N, size_t width,
                 double eps, double clip, BiasAt&& bias_at) {
  std::vector<double> num(width, 0.0), den(width, eps), pg(width), pc(width);
  for (int ch = 0; ch < kSumChunks; ++ch) {
    std::fill(pg.begin(), pg.end(), 0.0);
    std::fill(pc.begin(), pc.end(), 0.0);
    const int64_t end = ChunkBegin(N, ch + 1);
    for (int64_t r = ChunkBegin(N, ch); r < end; ++r) {
      const float* gr = g.data() + static_cast<size_t>(r) * width;
      const float* cr = c.data() + static_cast<size_t>(r) * width;
      for (size_t i = 0; i < width; ++i) {
        pg[i] += gr[i];
        pc[i] += cr[i];
      }
    }
    for (size_t i = 0; i < width; ++i) {
      num[i] += pg[i];
      den[i] += pc[i];
    }
  }
  for (size_t i = 0; i < width; ++i) {
    bias_at(i) += static_cast<float>(ClipStep(NewtonStep(num[i], den[i]), clip));
  }
}

}  // namespace

bool SolveCholesky(const float* A, const float* b, float* x, int n) {
  if (n < 1) return true;
  if (n > kMaxD) return false;
  float L[kMaxD][kMaxD];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      float sum = 0.0f;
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
  float y[kMaxD];
  for (int i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (int m = 0; m < i; ++m) sum = std::fma(L[i][m], y[m], sum);
    y[i] = (b[i] - sum) / L[i][i];
  }
  for (int i = n - 1; i >= 0; --i) {
    float sum = 0.0f;
    for (int m = i + 1; m < n; ++m) sum = std::fma(L[m][i], x[m], sum);
    x[i] = (y[i] - sum) / L[i][i];
  }
  return true;
}

void Refitter::RefitReadout() {
  const int64_t N = num_rows;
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
  const int16_t* gate_ids = work.leaf_ids.data() + static_cast<size_t>(T) * static_cast<size_t>(N);

  if (params.attention_mode == "score_tree") {
    // One score per gate leaf, head and token: a scalar Newton step from the
    // gradient sums over the gate leaf's rows (each (h, t) summed in row order).
    const double lambda_z = config.lambda_z;
    std::vector<double> sg(ht), sh(ht);
    for (int g = 0; g < G; ++g) {
      const std::span<const int32_t> rows = csr.LeafRows(T, g);
      if (rows.empty()) continue;
      std::fill(sg.begin(), sg.end(), 0.0);
      std::fill(sh.begin(), sh.end(), 0.0);
      for (const int32_t r : rows) {
        const float* e = work.readout_grad.data() + static_cast<size_t>(r) * ht;
        const float* c = work.readout_hess.data() + static_cast<size_t>(r) * ht;
        for (size_t i = 0; i < ht; ++i) {
          sg[i] += e[i];
          sh[i] += c[i];
        }
      }
      for (size_t i = 0; i < ht; ++i) {
        const size_t h = i / nt, t = i % nt;
        float& z = params.queries[(static_cast<size_t>(g) * nh + h) * Q + t];
        const double num = lambda_z * z + sg[i];
        double den = lambda_z + sh[i];
        if (den < eps) den = eps;
        z += static_cast<float>(NewtonStep(num, den));
      }
    }
  } else {
    SystemBank sys(D, 1.0 / std::sqrt(static_cast<double>(D)), 1);
    // Queries, heads outer, one system per (head, gate leaf).
    for (int h = 0; h < H; ++h) {
      for (int g = 0; g < G; ++g) {
        const std::span<const int32_t> rows = csr.LeafRows(T, g);
        if (rows.empty()) continue;
        sys.Reset(config.lambda_q);
        for (const int32_t r : rows) {
          const size_t rh = (static_cast<size_t>(r) * nh + h) * nt;
          for (int t = 0; t < T; ++t) {
            const int64_t leaf = work.leaf_ids[static_cast<size_t>(t) * N + r];
            const float* key = params.keys.data() + params.key_offsets[t] + (leaf * H + h) * D;
            sys.Add(0, work.readout_grad[rh + t], work.readout_hess[rh + t], key);
          }
        }
        sys.Step(0, config.lambda_q, eps_f, params.queries.data() + (static_cast<size_t>(g) * nh + h) * Q);
      }
    }
    // Keys, one system per (head, token leaf), from the new queries and the
    // gradients of the forward pass before this call.
    for (int h = 0; h < H; ++h) {
      for (int t = 0; t < T; ++t) {
        for (int l = 0; l < params.leaves_per_token[t]; ++l) {
          const std::span<const int32_t> rows = csr.LeafRows(t, l);
          if (rows.empty()) continue;
          sys.Reset(config.lambda_k);
          for (const int32_t r : rows) {
            const size_t i = (static_cast<size_t>(r) * nh + h) * nt + t;
            const float* query = params.queries.data() + (static_cast<size_t>(gate_ids[r]) * nh + h) * Q;
            sys.Add(0, work.readout_grad[i], work.readout_hess[i], query);
          }
          sys.Step(0, config.lambda_k, eps_f,
                   params.keys.data() + params.key_offsets[t] + (static_cast<int64_t>(l) * H + h) * D);
        }
      }
    }
  }

  RefitBiases(work.readout_grad, work.readout_hess, N, ht, eps, config.attn_step_clip,
              [&](size_t i) -> float& { return params.readout_bias[i / nt][i % nt]; });

  engine.BuildReadoutLUT(params, readout_lut);
  ForwardOpts opts;
  opts.readout = true;
  opts.grad_self_attn = config.tier > 1;
  engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, opts);
}

void Refitter::RefitSelfAttn() {
  if (config.tier <= 1) return;
  const int64_t N = num_rows;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int D = params.d_attn;
  const size_t nt = static_cast<size_t>(T);
  const size_t nh = static_cast<size_t>(H);
  const float eps_f = static_cast<float>(config.eps_damping);
  auto vec_at = [&](std::vector<float>& v, int t, int64_t leaf, int h) {
    return v.data() + params.key_offsets[t] + (leaf * H + h) * D;
  };
  // System of token t, leaf l at leaf_base[t] + l (token 0's leaves first).
  std::vector<size_t> leaf_base(nt + 1, 0);
  for (size_t t = 0; t < nt; ++t) leaf_base[t + 1] = leaf_base[t] + static_cast<size_t>(params.leaves_per_token[t]);

  // Every query system uses the old keys and every key system the new
  // queries, so all systems of one head are filled in one pass over the rows
  // (each still sees its rows ascending, then the tokens m ascending) and
  // solved afterwards. A row's T x T gradients are then read contiguously
  // instead of T strided reads per key system.
  SystemBank bank(D, 1.0 / std::sqrt(static_cast<double>(D)), leaf_base[nt]);
  std::vector<int64_t> leaf(nt);
  auto fill_and_solve = [&](double lambda, bool queries) {
    for (int h = 0; h < H; ++h) {
      bank.Reset(lambda);
      for (int64_t r = 0; r < N; ++r) {
        for (size_t t = 0; t < nt; ++t) leaf[t] = work.leaf_ids[t * static_cast<size_t>(N) + static_cast<size_t>(r)];
        const size_t rh = (static_cast<size_t>(r) * nh + static_cast<size_t>(h)) * nt;
        for (int t = 0; t < T; ++t) {
          if (leaf[t] < 0 || leaf[t] >= params.leaves_per_token[t]) continue;
          const size_t sys = leaf_base[t] + static_cast<size_t>(leaf[t]);
          for (int m = 0; m < T; ++m) {
            // queries: score (t, m) is linear in token m's key; keys: score (m, t) in m's query.
            const size_t i = queries ? (rh + t) * nt + m : (rh + m) * nt + t;
            bank.Add(sys, work.sa_grad[i], work.sa_hess[i],
                     vec_at(queries ? params.sa_keys : params.sa_queries, m, leaf[m], h));
          }
        }
      }
      for (int t = 0; t < T; ++t) {
        for (int l = 0; l < params.leaves_per_token[t]; ++l) {
          if (csr.LeafRows(t, l).empty()) continue;
          bank.Step(leaf_base[t] + static_cast<size_t>(l), lambda, eps_f,
                    vec_at(queries ? params.sa_queries : params.sa_keys, t, l, h));
        }
      }
    }
  };
  fill_and_solve(config.lambda_q, true);
  fill_and_solve(config.lambda_k, false);

  if (T > 0 && H > 0) {
    RefitBiases(work.sa_grad, work.sa_hess, N, nh * nt * nt, config.eps_damping, config.attn_step_clip,
                [&](size_t i) -> float& { return params.pair_bias[i / (nt * nt)][(i / nt) % nt][i % nt]; });
  }

  engine.BuildSelfAttnLUT(params, sa_lut);
  ForwardOpts opts;
  opts.self_attn = true;
  engine.Forward(params, readout_lut, sa_lut, grad, hess, work, false, opts);
}

}  // namespace orvane
