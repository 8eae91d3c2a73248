// AttentionEngine::Forward: the block evaluated on every training row from the
// score tables, with the derivatives of the block objective
//   sum over rows and outputs of g*f + h*f^2/2  (+ lambda_ent * sum A log A)
// with respect to every readout and self-attention score.
//
// Cost per row: O(H*T) table reads and expf for the readout, O(H*T*T) reads
// and expf plus O(H*T*T*K) multiply-adds for self-attention (bench/attention_bench.cc).
// Rows are visited chunk by chunk in the 64 chunks of BlockedSum so that the
// head statistics are summed in that order without storing per-row maps.
#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane/core/blocked_sum.h"
#include "orvane/engine/attention_engine.h"
#include "orvane/engine/softmax.h"

namespace orvane {

namespace {

// Gradient of lambda_div * sum over head pairs of cos^2(M_a, M_b) with
// respect to each head's mean map M_h (H x T x T, head-major).
std::vector<double> HeadDiversityGradient(const std::vector<double>& maps, int H, size_t tt,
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

}  // namespace

void AttentionEngine::Forward(const BlockParams& params, const ReadoutLUT& readout,
                              const SelfAttnLUT& self_attention, const std::vector<double>& grad,
                              const std::vector<double>& hess, BlockWork& work, bool frozen,
                              const ForwardOpts& opts) const {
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

  const bool sa = config.tier >= 2 && !frozen;
  const double eta = config.eta_attn;
  const double one_minus_eta = 1.0 - eta;
  const double lambda_ent = config.lambda_ent;
  const bool entropy = lambda_ent > 0.0;
  const float eps = static_cast<float>(config.eps_damping);
  const double inv_n = 1.0 / static_cast<double>(std::max<int64_t>(N, 1));

  const bool masked = sa && plan.token_masks.size() == nt && config.attn_mask != "full";
  std::vector<uint32_t> mask(nt, ~0u);
  if (masked) std::copy(plan.token_masks.begin(), plan.token_masks.end(), mask.begin());

  const bool diversity = sa && opts.grad_self_attn && config.lambda_div > 0.0 && H >= 2 &&
                         work.has_head_maps;
  const std::vector<double> dgrad =
      diversity ? HeadDiversityGradient(work.head_maps, H, tt, config.lambda_div) : std::vector<double>();
  const bool stats = opts.head_stats && sa && opts.self_attn && config.lambda_div > 0.0 && H >= 2;
  std::vector<double> stat_total(stats ? htt : 0, 0.0);
  std::vector<double> stat_chunk(stats ? htt : 0, 0.0);

  const float frozen_attn = 1.0f / static_cast<float>(T);
  const float frozen_log = -std::log(static_cast<float>(T));

  // Per-call scratch.
  std::vector<int32_t> leaf(nt + 1);
  std::vector<float> value(nt * nk);  // V[t][k]
  std::vector<double> head_out(nk);   // U[h][k] or Y[k]

  const size_t G = static_cast<size_t>(readout.gate_leaves);
  const size_t rl = static_cast<size_t>(readout.max_leaves);
  const size_t sl = static_cast<size_t>(self_attention.max_leaves);
  const size_t rows = static_cast<size_t>(N);

  for (int c = 0; c < kSumChunks; ++c) {
    const int64_t end = ChunkBegin(N, c + 1);
    if (stats) std::fill(stat_chunk.begin(), stat_chunk.end(), 0.0);
    for (int64_t ri = ChunkBegin(N, c); ri < end; ++ri) {
      const size_t r = static_cast<size_t>(ri);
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

      // Readout attention.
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

      // Token mix and token values.
      for (size_t t = 0; t < nt; ++t) {
        float acc = 0.0f;
        for (size_t h = 0; h < nh; ++h) acc += params.rho[h] * A[h * nt + t];
        mix[t] = acc;
        const float* v = params.leaf_values.data() + params.value_offsets[t] +
                         static_cast<int64_t>(leaf[t]) * K;
        std::copy(v, v + nk, value.data() + t * nk);
      }

      // Token outputs; kept from an earlier call when self-attention applies
      // but is not recomputed.
      if (!sa) {
        std::copy(value.begin(), value.end(), x);
      } else if (opts.self_attn) {
        for (size_t h = 0; h < nh; ++h) {
          for (size_t t = 0; t < nt; ++t) {
            float* srow = S + (h * nt + t) * nt;
            const float* lut = self_attention.table.data() +
                               ((h * nt + t) * nt) * sl * sl + static_cast<size_t>(leaf[t]) * sl;
            for (size_t m = 0; m < nt; ++m) {
              srow[m] = (mask[t] >> m) & 1u ? lut[m * sl * sl + static_cast<size_t>(leaf[m])] : -1e30f;
            }
            TrainingSoftmax(srow, srow, T);
          }
        }
        for (size_t t = 0; t < nt; ++t) {
          for (size_t k = 0; k < nk; ++k) {
            double acc = 0.0;
            for (size_t h = 0; h < nh; ++h) {
              const float* srow = S + (h * nt + t) * nt;
              for (size_t m = 0; m < nt; ++m) {
                acc += static_cast<double>(params.rhoA[h] * srow[m] * value[m * nk + k]);
              }
            }
            x[t * nk + k] = static_cast<float>(one_minus_eta * value[t * nk + k] + eta * acc);
          }
        }
      }

      // Output and residual of the second-order objective.
      for (size_t k = 0; k < nk; ++k) {
        double acc = 0.0;
        for (size_t t = 0; t < nt; ++t) acc += static_cast<double>(mix[t] * x[t * nk + k]);
        f[k] = acc;
        res[k] = gr[k] + acc * hs[k];
      }

      // Effective weight of each leaf value in the output: f = sum of w_t V_t.
      if (opts.token_weights) {
        float* w = work.token_weight.data() + r * nt;
        if (!sa) {
          std::copy(mix, mix + nt, w);
        } else {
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

      // Readout gradients: d f[k] / d z_t = rho_h * A_t * (x_t[k] - U_h[k]).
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

      // Self-attention gradients: d f[k] / d s_tm = eta*mix_t*rhoA_h*S_tm*(V_m[k] - Y[k]).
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

  if (stats) {
    for (size_t i = 0; i < htt; ++i) work.head_maps[i] = inv_n * stat_total[i];
    work.has_head_maps = true;
  }
}

}  // namespace orvane
