// Plain reference of the attention block's training arithmetic: the score
// tables and the forward pass written row by row in the most direct form.
// The optimised engine must reproduce every bit of it (attention_equivalence_test.cc);
// the order of every floating-point operation here is the one that decides results.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/config.h"
#include "orvane/core/token_plan.h"
#include "orvane/engine/blocks/attention_engine.h"

namespace orvane::reference {

// Takes the maximum first and subtracts it, so the largest exponent is exp(0) = 1 and no exp
// overflows. The sum is therefore at least 1 for finite input. out may be the same array as in
// (the self-attention rows call it in place), because each in[i] is read before out[i] is written.
// n <= 0 leaves out untouched.
inline void Softmax(const float* in, float* out, int n) {
  if (n <= 0) return;
  float m = in[0];
  for (int i = 1; i < n; ++i) {
    if (in[i] > m) m = in[i];
  }
  float s = 0.0f;
  for (int i = 0; i < n; ++i) {
    out[i] = std::exp(in[i] - m);
    s += out[i];
  }
  const float inv = 1.0f / (s + 1e-15f);
  for (int i = 0; i < n; ++i) out[i] *= inv;
}

// The order of operations is fixed and must be matched exactly. Below 4 it is one fma chain.
// Otherwise four lanes each take every fourth product, the lanes are combined pairwise, and the
// tail is fma'd onto that sum. For example, d = 6 gives full = 4: lanes hold products 0..3, acc =
// (l0 + l1) + (l2 + l3), then products 4 and 5 are added.
inline float Dot(const float* q, const float* k, int d) {
  if (d < 4) {
    float acc = 0.0f;
    for (int i = 0; i < d; ++i) acc = std::fma(q[i], k[i], acc);
    return acc;
  }
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const int full = d - d % 4;
  for (int i = 0; i < full; i += 4) {
    for (int j = 0; j < 4; ++j) lane[j] = std::fma(q[i + j], k[i + j], lane[j]);
  }
  float acc = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (int i = full; i < d; ++i) acc = std::fma(q[i], k[i], acc);
  return acc;
}

// Gives the row stride of both score tables; an empty list gives 0, so the tables come out empty.
inline int32_t MaxLeaves(const std::vector<int32_t>& leaves) {
  int32_t m = 0;
  for (int32_t L : leaves) m = std::max(m, L);
  return m;
}

// Fills a table laid out [head][token][gate leaf][token leaf], with each innermost row padded to
// max_leaves. Slots past a token's own leaf count stay 0.0f from assign. For example, H = 2, T =
// 2, G = 3 and leaves {3, 2} give lmax 3 and 36 floats.
inline void BuildReadoutLUT(const BlockParams& params, ReadoutLUT& lut) {
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int G = params.gate_leaves;
  const int D = params.d_attn;
  lut.num_heads = H;
  lut.num_tokens = T;
  lut.gate_leaves = G;
  lut.leaves_per_token = params.leaves_per_token;
  lut.max_leaves = MaxLeaves(params.leaves_per_token);
  const size_t lmax = static_cast<size_t>(lut.max_leaves);
  lut.table.assign(static_cast<size_t>(H) * static_cast<size_t>(T) * static_cast<size_t>(G) * lmax, 0.0f);
  const bool score_tree = params.attention_mode == "score_tree";
  const size_t Q = static_cast<size_t>(params.query_width);
  // 1/sqrt(D) is computed in double and rounded to float once, so every score uses the same float
  // scale.
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      const int32_t L = params.leaves_per_token[static_cast<size_t>(t)];
      const float bias = params.readout_bias[static_cast<size_t>(h)][static_cast<size_t>(t)];
      const float* keys = params.keys.data() + params.key_offsets[static_cast<size_t>(t)];
      for (int g = 0; g < G; ++g) {
        // Queries are laid out [gate leaf][head][query_width]. In score_tree mode q[t] is read
        // directly as the token's score.
        const float* q = params.queries.data() + (static_cast<size_t>(g) * H + h) * Q;
        float* row = lut.table.data() + ((static_cast<size_t>(h) * T + t) * G + g) * lmax;
        if (score_tree) {
          // In score_tree mode every leaf of token t shares one score, so the row is filled
          // without reading keys.
          std::fill(row, row + L, q[t] + bias);
          continue;
        }
        for (int l = 0; l < L; ++l) {
          // Keys of token t start at key_offsets[t] and are laid out [leaf][head][D].
          const float* k = keys + (static_cast<size_t>(l) * H + h) * D;
          // The scale and the bias are applied in one fma, so there is a single rounding after
          // Dot.
          row[l] = std::fma(Dot(q, k, D), scale, bias);
        }
      }
    }
  }
}

// Scores each (token t, leaf l) query against each (token m, leaf lm) key per head, plus
// pair_bias[h][t][m]. The table is laid out [h][t][m] in blocks of lmax x lmax, so its size grows
// as H·T²·lmax².
inline void BuildSelfAttnLUT(const BlockParams& params, SelfAttnLUT& lut) {
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int D = params.d_attn;
  lut.num_heads = H;
  lut.num_tokens = T;
  lut.leaves_per_token = params.leaves_per_token;
  lut.max_leaves = MaxLeaves(params.leaves_per_token);
  const size_t lmax = static_cast<size_t>(lut.max_leaves);
  lut.table.assign(static_cast<size_t>(H) * static_cast<size_t>(T) * static_cast<size_t>(T) * lmax * lmax, 0.0f);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      const int32_t Lt = params.leaves_per_token[static_cast<size_t>(t)];
      // Self-attention queries and keys reuse key_offsets, so they follow the same [leaf][head][D]
      // layout as keys.
      const float* sq = params.sa_queries.data() + params.key_offsets[static_cast<size_t>(t)];
      for (int m = 0; m < T; ++m) {
        const int32_t Lm = params.leaves_per_token[static_cast<size_t>(m)];
        const float* sk = params.sa_keys.data() + params.key_offsets[static_cast<size_t>(m)];
        const float bias = params.pair_bias[static_cast<size_t>(h)][static_cast<size_t>(t)][static_cast<size_t>(m)];
        float* block = lut.table.data() + ((static_cast<size_t>(h) * T + t) * T + m) * lmax * lmax;
        for (int l = 0; l < Lt; ++l) {
          const float* q = sq + (static_cast<size_t>(l) * H + h) * D;
          for (int lm = 0; lm < Lm; ++lm) {
            const float* k = sk + (static_cast<size_t>(lm) * H + h) * D;
            block[static_cast<size_t>(l) * lmax + lm] = std::fma(Dot(q, k, D), scale, bias);
          }
        }
      }
    }
  }
}

// maps holds H head maps of tt values each. For each head a, the result is the derivative with
// respect to map a of lambda_div·Σ_{b≠a} cos²(a, b), that is 2·cos·(mb/(|a||b|) − cos·ma/|a|²). A
// head whose norm is below 1e-12 is skipped both as a and as b, so its gradient rows stay zero.
inline std::vector<double> HeadDiversityGradient(const std::vector<double>& maps, int H, size_t tt,
                                                 double lambda_div) {
  std::vector<double> dgrad(static_cast<size_t>(H) * tt, 0.0);
  std::vector<double> norm(static_cast<size_t>(H));
  for (size_t h = 0; h < static_cast<size_t>(H); ++h) {
    double ss = 0.0;
    for (size_t i = 0; i < tt; ++i) ss += maps[h * tt + i] * maps[h * tt + i];
    norm[h] = std::sqrt(ss);
  }
  for (size_t a = 0; a < static_cast<size_t>(H); ++a) {
    if (norm[a] < 1e-12) continue;
    const double* ma = maps.data() + a * tt;
    for (size_t b = 0; b < static_cast<size_t>(H); ++b) {
      if (b == a || norm[b] < 1e-12) continue;
      const double* mb = maps.data() + b * tt;
      double dot = 0.0;
      for (size_t i = 0; i < tt; ++i) dot += ma[i] * mb[i];
      const double cos = dot / (norm[b] * norm[a]);
      for (size_t i = 0; i < tt; ++i) {
        dgrad[a * tt + i] += (mb[i] / (norm[a] * norm[b]) - cos * ma[i] / (norm[a] * norm[a])) *
                             cos * 2.0 * lambda_div;
      }
    }
  }
  return dgrad;
}

// Runs the rows in kSumChunks chunks. For each row it gathers the leaves, forms the readout
// attention and the token mix, applies self-attention to the token values, then writes the output,
// the residual and, as opts asks, token weights and gradients. Every per-row array in work must
// already be sized for num_rows. Head-map statistics are summed per chunk and then across chunks,
// so their rounding follows the chunk order.
inline void Forward(const Config& config, const TokenPlan& plan, int num_rows, const BlockParams& params,
                    const ReadoutLUT& readout, const SelfAttnLUT& self_attention,
                    const std::vector<double>& grad, const std::vector<double>& hess, BlockWork& work,
                    bool frozen, const ForwardOpts& opts) {
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int K = params.num_outputs;
  const int64_t N = num_rows;
  const size_t nt = static_cast<size_t>(T);
  const size_t nh = static_cast<size_t>(H);
  const size_t nk = static_cast<size_t>(K);
  const size_t ht = nh * nt;
  const size_t tt = nt * nt;
  const size_t htt = nh * tt;

  // A frozen pass never applies self-attention, whatever the tier.
  const bool sa = config.tier >= 2 && !frozen;
  const double eta = config.eta_attn;
  const double one_minus_eta = 1.0 - eta;
  const double lambda_ent = config.lambda_ent;
  const bool entropy = lambda_ent > 0.0;
  const float eps = static_cast<float>(config.eps_damping);
  // The max with 1 keeps inv_n finite when there are no rows.
  const double inv_n = 1.0 / static_cast<double>(std::max<int64_t>(N, 1));

  // Masks apply only when the plan has exactly one per token. Otherwise every bit is set, so every
  // pair is allowed.
  const bool masked = sa && plan.token_masks.size() == nt && config.attn_mask != "full";
  std::vector<uint32_t> mask(nt, ~0u);
  if (masked) std::copy(plan.token_masks.begin(), plan.token_masks.end(), mask.begin());

  // Diversity needs head maps left by an earlier stats pass (has_head_maps).
  const bool diversity = sa && opts.grad_self_attn && config.lambda_div > 0.0 && H >= 2 &&
                         work.has_head_maps;
  const std::vector<double> dgrad =
      diversity ? HeadDiversityGradient(work.head_maps, H, tt, config.lambda_div) : std::vector<double>();
  // Stats collect the mean self-attention map of each head over all rows into work.head_maps.
  const bool stats = opts.head_stats && sa && opts.self_attn && config.lambda_div > 0.0 && H >= 2;
  std::vector<double> stat_total(stats ? htt : 0, 0.0);
  std::vector<double> stat_chunk(stats ? htt : 0, 0.0);

  // Frozen attention is uniform; for example, T = 4 gives 0.25 and a log of −ln 4 ≈ −1.386.
  const float frozen_attn = 1.0f / static_cast<float>(T);
  const float frozen_log = -std::log(static_cast<float>(T));

  // Slot nt holds the gate leaf, which selects the readout table's gate row.
  std::vector<int32_t> leaf(nt + 1);
  std::vector<float> value(nt * nk);
  std::vector<double> head_out(nk);

  const size_t G = static_cast<size_t>(readout.gate_leaves);
  const size_t rl = static_cast<size_t>(readout.max_leaves);
  const size_t sl = static_cast<size_t>(self_attention.max_leaves);
  const size_t rows = static_cast<size_t>(N);

  // stat_chunk is cleared for each chunk and folded into stat_total afterwards, which fixes the
  // order of the double sums.
  for (int c = 0; c < kSumChunks; ++c) {
    const int64_t end = ChunkBegin(N, c + 1);
    if (stats) std::fill(stat_chunk.begin(), stat_chunk.end(), 0.0);
    for (int64_t ri = ChunkBegin(N, c); ri < end; ++ri) {
      const size_t r = static_cast<size_t>(ri);
      // leaf_ids is token-major, [t][row], with t = nt the gate tree.
      for (size_t t = 0; t <= nt; ++t) leaf[t] = work.leaf_ids[t * rows + r];
      const size_t g = static_cast<size_t>(leaf[nt]);
      float* A = work.attn.data() + r * ht;
      float* logA = work.log_attn.data() + r * ht;
      float* mix = work.token_mix.data() + r * nt;
      float* x = work.token_out.data() + r * nt * nk;
      double* f = work.output.data() + r * nk;
      double* res = work.residual.data() + r * nk;
      const double* gr = grad.data() + r * nk;
      const double* hs = hess.data() + r * nk;
      float* S = sa ? work.sa_attn.data() + r * htt : nullptr;

      // When neither frozen nor opts.readout holds, A and logA keep whatever this row's slots in
      // work already hold.
      if (frozen) {
        std::fill(A, A + ht, frozen_attn);
        std::fill(logA, logA + ht, frozen_log);
      } else if (opts.readout) {
        for (size_t h = 0; h < nh; ++h) {
          float* a = A + h * nt;
          float* la = logA + h * nt;
          for (size_t t = 0; t < nt; ++t) {
            a[t] = readout.table[((h * nt + t) * G + g) * rl + static_cast<size_t>(leaf[t])];
          }
          // The softmax is written inline so that it also yields log-probabilities: la = a − max −
          // log(sum + 1e-15).
          float m = a[0];
          for (size_t t = 1; t < nt; ++t) {
            if (a[t] > m) m = a[t];
          }
          float s = 0.0f;
          for (size_t t = 0; t < nt; ++t) {
            la[t] = a[t] - m;
            a[t] = std::exp(la[t]);
            s += a[t];
          }
          const float log_s = std::log(s + 1e-15f);
          const float inv = 1.0f / (s + 1e-15f);
          for (size_t t = 0; t < nt; ++t) {
            la[t] -= log_s;
            a[t] *= inv;
          }
        }
      }

      // mix[t] is the head-weighted readout attention Σ_h rho[h]·A[h][t]. The token's value row is
      // taken at its leaf.
      for (size_t t = 0; t < nt; ++t) {
        float acc = 0.0f;
        for (size_t h = 0; h < nh; ++h) acc += params.rho[h] * A[h * nt + t];
        mix[t] = acc;
        const float* v = params.leaf_values.data() + params.value_offsets[t] +
                         static_cast<int64_t>(leaf[t]) * K;
        std::copy(v, v + nk, value.data() + t * nk);
      }

      // With self-attention on but opts.self_attn off, x and S keep their earlier contents.
      if (!sa) {
        std::copy(value.begin(), value.end(), x);
      } else if (opts.self_attn) {
        for (size_t h = 0; h < nh; ++h) {
          for (size_t t = 0; t < nt; ++t) {
            float* srow = S + (h * nt + t) * nt;
            const float* lut = self_attention.table.data() +
                               ((h * nt + t) * nt) * sl * sl + static_cast<size_t>(leaf[t]) * sl;
            for (size_t m = 0; m < nt; ++m) {
              // A masked pair gets −1e30, so its exp underflows to 0. If a whole row is masked,
              // every entry equals the maximum and the row becomes uniform rather than NaN.
              srow[m] = (mask[t] >> m) & 1u ? lut[m * sl * sl + static_cast<size_t>(leaf[m])] : -1e30f;
            }
            Softmax(srow, srow, T);
          }
        }
        for (size_t t = 0; t < nt; ++t) {
          for (size_t k = 0; k < nk; ++k) {
            double acc = 0.0;
            for (size_t h = 0; h < nh; ++h) {
              const float* srow = S + (h * nt + t) * nt;
              for (size_t m = 0; m < nt; ++m) {
                // The product is rounded in float and only then widened into the double sum.
                acc += static_cast<double>(params.rhoA[h] * srow[m] * value[m * nk + k]);
              }
            }
            // For example, eta = 0.25 keeps 0.75 of the token's own value and adds 0.25 of the
            // attention-weighted values summed over heads.
            x[t * nk + k] = static_cast<float>(one_minus_eta * value[t * nk + k] + eta * acc);
          }
        }
      }

      // res is the gradient shifted by the current output times the hessian, the quantity every
      // gradient below multiplies against.
      for (size_t k = 0; k < nk; ++k) {
        double acc = 0.0;
        for (size_t t = 0; t < nt; ++t) acc += static_cast<double>(mix[t] * x[t * nk + k]);
        f[k] = acc;
        res[k] = gr[k] + acc * hs[k];
      }

      if (opts.token_weights) {
        float* w = work.token_weight.data() + r * nt;
        if (!sa) {
          std::copy(mix, mix + nt, w);
        } else {
          // The weight of token t is ∂f/∂value[t]: its own (1 − eta)·mix[t] plus the column t of
          // each head's self-attention map, weighted by eta·rhoA[h]·mix[q] over the querying
          // tokens q.
          for (size_t t = 0; t < nt; ++t) {
            double acc = 0.0;
            for (size_t q = 0; q < nt; ++q) {
              for (size_t h = 0; h < nh; ++h) {
                acc += static_cast<double>(S[(h * nt + q) * nt + t]) * eta * params.rhoA[h] * mix[q];
              }
            }
            w[t] = static_cast<float>(one_minus_eta * mix[t] + acc);
          }
        }
      }

      // Takes the derivative through the readout softmax: ∂f/∂logit_t = rho[h]·a_t·(x_t − head
      // output). The hessian is the Gauss-Newton sum of squares plus eps damping, so it stays
      // positive.
      if (opts.grad_readout && !frozen) {
        float* rg = work.readout_grad.data() + r * ht;
        float* rh = work.readout_hess.data() + r * ht;
        for (size_t h = 0; h < nh; ++h) {
          const float* a = A + h * nt;
          const float* la = logA + h * nt;
          for (size_t k = 0; k < nk; ++k) {
            double acc = 0.0;
            for (size_t t = 0; t < nt; ++t) acc += static_cast<double>(a[t] * x[t * nk + k]);
            head_out[k] = acc;
          }
          double ent = 0.0;
          // ent = Σ a(log a + 1), so the term added below is the softmax-chain derivative of
          // lambda_ent·Σ a log a.
          if (entropy) {
            for (size_t t = 0; t < nt; ++t) {
              ent += (static_cast<double>(la[t]) + 1.0) * static_cast<double>(a[t]);
            }
          }
          for (size_t t = 0; t < nt; ++t) {
            const double cw = static_cast<double>(params.rho[h] * a[t]);
            float gs = 0.0f;
            float hsum = 0.0f;
            for (size_t k = 0; k < nk; ++k) {
              const double d = (static_cast<double>(x[t * nk + k]) - head_out[k]) * cw;
              gs += static_cast<float>(d * res[k]);
              hsum += static_cast<float>(d * d * hs[k]);
            }
            if (entropy) {
              gs += static_cast<float>(lambda_ent * a[t] * ((static_cast<double>(la[t]) + 1.0) - ent));
            }
            rg[h * nt + t] = gs;
            rh[h * nt + t] = hsum + eps;
          }
        }
      }

      // The same Gauss-Newton form as the readout gradient, per self-attention entry, with the
      // weight eta·mix[t]·rhoA[h]·s.
      if (opts.grad_self_attn && sa) {
        float* sg = work.sa_grad.data() + r * htt;
        float* sh = work.sa_hess.data() + r * htt;
        for (size_t h = 0; h < nh; ++h) {
          for (size_t t = 0; t < nt; ++t) {
            const float* srow = S + (h * nt + t) * nt;
            for (size_t k = 0; k < nk; ++k) {
              double acc = 0.0;
              for (size_t m = 0; m < nt; ++m) acc += static_cast<double>(srow[m] * value[m * nk + k]);
              head_out[k] = acc;
            }
            const double* drow = diversity ? dgrad.data() + (h * nt + t) * nt : nullptr;
            double dmean = 0.0;
            // The diversity gradient of a row is passed through the softmax as s·(d − Σ s·d). It
            // is scaled by inv_n because the head maps are means over rows.
            if (diversity) {
              for (size_t m = 0; m < nt; ++m) dmean += static_cast<double>(srow[m]) * drow[m];
            }
            const size_t base = (h * nt + t) * nt;
            for (size_t m = 0; m < nt; ++m) {
              const double s = srow[m];
              const double cw = eta * mix[t] * params.rhoA[h] * s;
              float gs = 0.0f;
              float hsum = 0.0f;
              for (size_t k = 0; k < nk; ++k) {
                const double d = cw * (static_cast<double>(value[m * nk + k]) - head_out[k]);
                gs += static_cast<float>(d * res[k]);
                hsum += static_cast<float>(d * d * hs[k]);
              }
              if (diversity) gs += static_cast<float>(inv_n * s * (drow[m] - dmean));
              sg[base + m] = gs;
              sh[base + m] = hsum + eps;
            }
          }
        }
      }

      if (stats) {
        for (size_t i = 0; i < htt; ++i) stat_chunk[i] += S[i];
      }
    }
    if (stats) {
      for (size_t i = 0; i < htt; ++i) stat_total[i] += stat_chunk[i];
    }
  }

  // Setting has_head_maps lets a later pass with grad_self_attn use these maps for diversity.
  if (stats) {
    for (size_t i = 0; i < htt; ++i) work.head_maps[i] = inv_n * stat_total[i];
    work.has_head_maps = true;
  }
}

}  // namespace orvane::reference
