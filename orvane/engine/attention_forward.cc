// AttentionEngine::Forward: the block evaluated on every training row from the
// score tables, with the derivatives of the block objective
//   sum over rows and outputs of g*f + h*f^2/2  (+ lambda_ent * sum A log A)
// with respect to every readout and self-attention score.
//
// Cost per row: H*T table reads and expf for the readout, H*T*T reads and
// expf plus O(H*T*T*K) arithmetic for self-attention; the expf calls dominate
// (bench/attention_bench.cc). Rows are visited chunk by chunk in the 64 chunks
// of BlockedSum so that the head statistics are summed in that order without
// storing per-row maps.
//
// Four rows go through side by side, one per lane (lanes.h): every per-row
// quantity is a vector whose lane j belongs to row r0 + j, every lane repeats
// the scalar arithmetic in the scalar order, and the sums over tokens and
// heads run down each lane in token order. The work arrays are row-major, so
// a group's values are transposed four tokens at a time on the way in and out.
// A chunk's last group may hold fewer rows; its spare lanes repeat the last
// row and are never stored.
//
// While the self-attention queries and keys are zero (training keeps them
// there), a pair of tokens scores its pair bias whatever the leaves, so every
// row has the same maps: they are computed once per pass, not once per row.
// On request the pass also sums the row terms of the block objective as it
// goes (ForwardRowObjective), which spares the line search a pass of its own.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/vector_math.h"
#include "orvane/engine/attention_engine.h"
#include "orvane/engine/bias_sums.h"
#include "orvane/engine/lanes.h"
#include "orvane/engine/one_token_pass.h"
#include "orvane/engine/softmax.h"

namespace orvane {

namespace {

using lanes::D4;
using lanes::F4;
using lanes::LoadD4;
using lanes::LoadF4;
using lanes::SplatD4;
using lanes::SplatF4;
using lanes::StoreF4;
using lanes::ToD4;
using lanes::ToF4;

constexpr size_t kLanes = 4;

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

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

// The rows of a group: lane j is row[j]; lanes from n on repeat the last row.
struct Group {
  size_t row[kLanes];
  size_t n;
};

// f(0) .. f(3), unrolled.
template <typename F>
inline void ForLanes(F&& f) {
  f(size_t{0});
  f(size_t{1});
  f(size_t{2});
  f(size_t{3});
}

// Column c of cols (lane j = row j) is written to dst[row_j * stride + c]
// for the group's rows, c < count.
void StoreRows(float* dst, size_t stride, const Group& g, const F4* cols, size_t count) {
  float* p[kLanes];
  ForLanes([&](size_t j) { p[j] = dst + g.row[j] * stride; });
  size_t c = 0;
  if (g.n == kLanes) {
    for (; c + 4 <= count; c += 4) {
      F4 r0 = cols[c], r1 = cols[c + 1], r2 = cols[c + 2], r3 = cols[c + 3];
      lanes::Transpose4(r0, r1, r2, r3);
      StoreF4(p[0] + c, r0);
      StoreF4(p[1] + c, r1);
      StoreF4(p[2] + c, r2);
      StoreF4(p[3] + c, r3);
    }
    for (; c < count; ++c) ForLanes([&](size_t j) { p[j][c] = cols[c][j]; });
    return;
  }
  for (; c < count; ++c) {
    for (size_t j = 0; j < g.n; ++j) p[j][c] = cols[c][j];
  }
}

// The inverse: cols[c] = the group's values src[row_j * stride + c], c < count.
void LoadRows(const float* src, size_t stride, const Group& g, F4* cols, size_t count) {
  const float* p[kLanes];
  ForLanes([&](size_t j) { p[j] = src + g.row[j] * stride; });
  lanes::LoadColumns(p, cols, count);
}

D4 LoadRowsD(const double* src, size_t stride, const Group& g, size_t c) {
  const double* p = src + c;
  return D4{p[g.row[0] * stride], p[g.row[1] * stride], p[g.row[2] * stride], p[g.row[3] * stride]};
}

void StoreRowsD(double* dst, size_t stride, const Group& g, size_t c, D4 v) {
  if (g.n == kLanes) {
    ForLanes([&](size_t j) { dst[g.row[j] * stride + c] = v[j]; });
    return;
  }
  for (size_t j = 0; j < g.n; ++j) dst[g.row[j] * stride + c] = v[j];
}

// expf of every lane of n vectors in place, with libm's bits
// (vector_math.h), over the n x 4 floats at once.
void ExpLanes(F4* v, size_t n) {
  float* f = reinterpret_cast<float*>(v);
  vmath::ExpArray(f, f, static_cast<int64_t>(n * kLanes));
}

// The softmax of n score vectors in place (lane by lane as TrainingSoftmax).
void LaneSoftmax(F4* z, size_t n) {
  F4 m = z[0];
  for (size_t i = 1; i < n; ++i) m = z[i] > m ? z[i] : m;
  for (size_t i = 0; i < n; ++i) z[i] = z[i] - m;
  ExpLanes(z, n);
  F4 s = SplatF4(0.0f);
  for (size_t i = 0; i < n; ++i) s = s + z[i];
  const F4 inv = SplatF4(1.0f) / (s + SplatF4(1e-15f));
  for (size_t i = 0; i < n; ++i) z[i] = z[i] * inv;
}

// One call of the forward pass: the settings fixed for the call, the table
// offsets, and the group scratch (vectors by token, sized once per call).
class ForwardPass {
 public:
  ForwardPass(const AttentionEngine& engine, const BlockParams& params, const ReadoutLUT& readout,
              const SelfAttnLUT& self_attention, const std::vector<double>& grad, const std::vector<double>& hess,
              BlockWork& work, bool frozen, const ForwardOpts& opts)
      : grad_(grad),
        hess_(hess),
        work_(work),
        opts_(opts),
        frozen_(frozen),
        N_(engine.num_rows),
        nt_(static_cast<size_t>(params.num_tokens)),
        nh_(static_cast<size_t>(params.num_heads)),
        nk_(static_cast<size_t>(params.num_outputs)),
        sa_(engine.config.tier >= 2 && !frozen),
        eta_(engine.config.eta_attn),
        one_minus_eta_(1.0 - eta_),
        lambda_ent_(engine.config.lambda_ent),
        entropy_(lambda_ent_ > 0.0),
        eps_(static_cast<float>(engine.config.eps_damping)),
        inv_n_(1.0 / static_cast<double>(std::max<int64_t>(N_, 1))) {
    const Config& config = engine.config;
    const size_t nt = nt_, nh = nh_, nk = nk_;
    const size_t tt = nt * nt;
    const int H = params.num_heads;
    mask_.assign(nt, ~0u);
    if (sa_ && engine.plan.token_masks.size() == nt && config.attn_mask != "full") {
      std::copy(engine.plan.token_masks.begin(), engine.plan.token_masks.end(), mask_.begin());
    }
    grad_sa_ = sa_ && opts.grad_self_attn && (!work.sa_grad.empty() || opts.sa_sums != nullptr);
    if (opts.sa_sums != nullptr) {
      row_g_.resize(nh * tt);
      row_c_.resize(nh * tt);
    }
    diversity_ = grad_sa_ && config.lambda_div > 0.0 && H >= 2 && work.has_head_maps;
    if (diversity_) dgrad_ = HeadDiversityGradient(work.head_maps, H, tt, config.lambda_div);
    stats_ = opts.head_stats && sa_ && opts.self_attn && config.lambda_div > 0.0 && H >= 2;
    if (stats_) {
      stat_total_.assign(nh * tt, 0.0);
      stat_chunk_.assign(nh * tt, 0.0);
    }
    need_maps_ = sa_ && (opts.self_attn || opts.token_weights || opts.grad_self_attn);
    frozen_attn_ = 1.0f / static_cast<float>(params.num_tokens);
    frozen_log_ = -std::log(static_cast<float>(params.num_tokens));

    readout_table_ = readout.table.data();
    readout_leaves_ = static_cast<size_t>(readout.max_leaves);
    readout_gate_ = static_cast<size_t>(readout.gate_leaves) * readout_leaves_;
    sa_table_ = self_attention.table.data();
    sa_leaves_ = static_cast<size_t>(self_attention.max_leaves);
    columns_.resize(nt + 1);
    for (size_t t = 0; t <= nt; ++t) columns_[t] = work.leaf_ids.data() + t * static_cast<size_t>(N_);
    value_base_.resize(nt);
    for (size_t t = 0; t < nt; ++t) value_base_[t] = params.leaf_values.data() + params.value_offsets[t];
    rho_ = params.rho.data();
    rhoA_ = params.rhoA.data();

    leaves_.assign((nt + 1) * kLanes, 0);
    const size_t maps = need_maps_ ? nh * tt : 0;
    vecs_.assign(2 * nh * nt + 2 * nk * nt + 3 * nt + 2 * nh * nt + 3 * maps, SplatF4(0.0f));
    F4* f = vecs_.data();
    auto take = [&f](size_t n) {
      F4* p = f;
      f += n;
      return p;
    };
    a_ = take(nh * nt);
    la_ = take(nh * nt);
    v_ = take(nk * nt);
    x_ = take(nk * nt);
    z_ = take(nt);
    mix_ = take(nt);
    w_ = take(nt);
    g_ = take(nh * nt);
    c_ = take(nh * nt);
    s_ = take(maps);
    sg_ = take(maps);
    sc_ = take(maps);
    q_terms_.assign(nk + nh * nt, SplatD4(0.0));
    sums_.assign(nh, SplatF4(1.0f));
    log_sums_.assign(nh, SplatF4(0.0f));
    dvecs_.assign(4 * nk, SplatD4(0.0));
    sum_ = dvecs_.data();
    res_ = sum_ + nk;
    hs_ = res_ + nk;
    f_ = hs_ + nk;
    if (sa_ && opts.self_attn) FindUniformMaps(self_attention);
  }

  // Groups are four consecutive rows of one chunk (a chunk's last group may
  // hold fewer), so a chunk's head statistics run in row order. Returns the
  // row part of the block objective, summed as Refitter::EvaluateQ sums it,
  // when q_rows is set: each row's terms are computed four rows at a time and
  // added to the chunk's running sum row by row.
  void Run(double* q_rows) {
    // Sums fed from the pass need the rows in ascending order.
    if (q_rows != nullptr && opts_.sa_sums == nullptr) {
      *q_rows = RunInChunkLanes();
      return;
    }
    const size_t htt = nh_ * nt_ * nt_;
    double total = 0.0;
    for (int c = 0; c < kSumChunks; ++c) {
      const size_t end = static_cast<size_t>(ChunkBegin(N_, c + 1));
      if (stats_) std::fill(stat_chunk_.begin(), stat_chunk_.end(), 0.0);
      double partial = 0.0;
      for (size_t r0 = static_cast<size_t>(ChunkBegin(N_, c)); r0 < end; r0 += kLanes) {
        Group g;
        g.n = std::min(kLanes, end - r0);
        ForLanes([&](size_t j) { g.row[j] = r0 + std::min(j, g.n - 1); });
        Rows(g);
        if (stats_) {
          for (size_t j = 0; j < g.n; ++j) AddToStats(work_.sa_attn.data() + g.row[j] * htt);
        }
        if (q_rows != nullptr) partial = AddObjective(partial, g);
      }
      if (stats_) {
        for (size_t i = 0; i < htt; ++i) stat_total_[i] += stat_chunk_[i];
      }
      total += partial;
    }
    if (stats_) {
      for (size_t i = 0; i < htt; ++i) work_.head_maps[i] = inv_n_ * stat_total_[i];
      work_.has_head_maps = true;
    }
    if (q_rows != nullptr) *q_rows = total;
  }

 private:
  // With Q: a group is one row from each of four chunks, so the four running
  // sums of Q (one per chunk, each in its chunk's row order) are independent
  // lanes instead of one chain of 1 + H x T dependent adds per row. Chunks
  // differ by at most one row; a chunk's extra last row goes through alone.
  // The head statistics keep one running sum per chunk as well.
  double RunInChunkLanes() {
    const size_t htt = nh_ * nt_ * nt_;
    std::vector<double> lane_stats(stats_ ? kLanes * htt : 0);
    double total = 0.0;
    for (int c0 = 0; c0 < kSumChunks; c0 += static_cast<int>(kLanes)) {
      const ChunkQuad quad = ChunkQuadAt(N_, c0);
      const size_t* first = quad.first;
      const size_t* count = quad.count;
      const size_t common = quad.common;
      std::fill(lane_stats.begin(), lane_stats.end(), 0.0);
      D4 partial = SplatD4(0.0);
      for (size_t n = 0; n < common; ++n) {
        Group g;
        g.n = kLanes;
        ForLanes([&](size_t j) { g.row[j] = first[j] + n; });
        Rows(g);
        if (stats_) {
          ForLanes([&](size_t j) { AddToStats(lane_stats.data() + j * htt, work_.sa_attn.data() + g.row[j] * htt); });
        }
        partial = AddObjectiveLanes(partial, g);
      }
      double sums[kLanes];
      ForLanes([&](size_t j) {
        sums[j] = partial[j];
        for (size_t n = common; n < count[j]; ++n) {
          Group g;
          g.n = 1;
          ForLanes([&](size_t i) { g.row[i] = first[j] + n; });
          Rows(g);
          if (stats_) AddToStats(lane_stats.data() + j * htt, work_.sa_attn.data() + g.row[0] * htt);
          sums[j] = AddObjective(sums[j], g);
        }
      });
      ForLanes([&](size_t j) {
        if (stats_) {
          for (size_t i = 0; i < htt; ++i) stat_total_[i] += lane_stats[j * htt + i];
        }
        total += sums[j];
      });
    }
    if (stats_) {
      for (size_t i = 0; i < htt; ++i) work_.head_maps[i] = inv_n_ * stat_total_[i];
      work_.has_head_maps = true;
    }
    return total;
  }

  void Rows(const Group& g) {
    const size_t nt = nt_, nh = nh_, nk = nk_;
    const size_t ht = nh * nt;
    int32_t* leaf = leaves_.data();  // [t][lane]
    for (size_t t = 0; t <= nt; ++t) {
      const int16_t* col = columns_[t];
      ForLanes([&](size_t j) { leaf[t * kLanes + j] = col[g.row[j]]; });
    }
    for (size_t t = 0; t < nt; ++t) {
      const float* base = value_base_[t];
      const int32_t* l = leaf + t * kLanes;
      for (size_t k = 0; k < nk; ++k) {
        const int64_t K = static_cast<int64_t>(nk), kk = static_cast<int64_t>(k);
        v_[k * nt + t] = F4{base[l[0] * K + kk], base[l[1] * K + kk], base[l[2] * K + kk], base[l[3] * K + kk]};
      }
    }

    // Readout attention.
    if (frozen_) {
      for (size_t i = 0; i < ht; ++i) {
        a_[i] = SplatF4(frozen_attn_);
        la_[i] = SplatF4(frozen_log_);
      }
      StoreRows(work_.attn.data(), ht, g, a_, ht);
      StoreRows(work_.log_attn.data(), ht, g, la_, ht);
    } else if (opts_.readout) {
      ReadoutSoftmax(leaf);
      StoreRows(work_.attn.data(), ht, g, a_, ht);
      StoreRows(work_.log_attn.data(), ht, g, la_, ht);
    } else {
      LoadRows(work_.attn.data(), ht, g, a_, ht);
      LoadRows(work_.log_attn.data(), ht, g, la_, ht);
    }

    // Token mix: the heads in order, from 0.
    for (size_t t = 0; t < nt; ++t) {
      F4 acc = SplatF4(0.0f);
      for (size_t h = 0; h < nh; ++h) acc = acc + SplatF4(rho_[h]) * a_[h * nt + t];
      mix_[t] = acc;
    }
    StoreRows(work_.token_mix.data(), nt, g, mix_, nt);

    // Token outputs: x = V without self-attention.
    const F4* x = v_;
    if (sa_) {
      if (need_maps_) {
        if (opts_.self_attn) {
          SelfAttentionMaps(g, leaf);
        } else {
          LoadRows(work_.sa_attn.data(), nh * nt * nt, g, s_, nh * nt * nt);
          s_uniform_ = false;
        }
      }
      if (opts_.self_attn) {
        SelfAttentionOutputs();
        StoreTokenOut(g, x_);
      } else {
        LoadTokenOut(g);
      }
      x = x_;
    } else {
      StoreTokenOut(g, v_);
    }

    // Output and residual of the second-order objective.
    for (size_t k = 0; k < nk; ++k) {
      D4 acc = SplatD4(0.0);
      for (size_t t = 0; t < nt; ++t) acc = acc + ToD4(mix_[t] * x[k * nt + t]);
      const D4 gr = LoadRowsD(grad_.data(), nk, g, k);
      hs_[k] = LoadRowsD(hess_.data(), nk, g, k);
      f_[k] = acc;
      res_[k] = gr + acc * hs_[k];
      StoreRowsD(work_.output.data(), nk, g, k, acc);
      StoreRowsD(work_.residual.data(), nk, g, k, res_[k]);
    }

    if (opts_.token_weights) TokenWeights(g);
    if (opts_.grad_readout && !frozen_) ReadoutGradients(g, x);
    if (grad_sa_) SelfAttentionGradients(g);
  }

  // Softmax of every head's scores (maximum subtracted, expf, sum in token
  // order, times the rounded reciprocal), with its logarithm. The expf and
  // logf of all heads go through the vector forms at once.
  void ReadoutSoftmax(const int32_t* leaf) {
    const size_t nt = nt_, nh = nh_;
    if (nt == 0) return;
    const size_t L = readout_leaves_;
    const int32_t* gate = leaf + nt * kLanes;
    for (size_t h = 0; h < nh; ++h) {
      // Entry ((h*T + t)*G + g)*Lmax + l.
      const float* table = readout_table_ + h * nt * readout_gate_;
      const float* t0 = table + static_cast<size_t>(gate[0]) * L;
      const float* t1 = table + static_cast<size_t>(gate[1]) * L;
      const float* t2 = table + static_cast<size_t>(gate[2]) * L;
      const float* t3 = table + static_cast<size_t>(gate[3]) * L;
      F4* z = z_;
      for (size_t t = 0; t < nt; ++t) {
        const int32_t* l = leaf + t * kLanes;
        const size_t o = t * readout_gate_;
        z[t] = F4{t0[o + static_cast<size_t>(l[0])], t1[o + static_cast<size_t>(l[1])],
                  t2[o + static_cast<size_t>(l[2])], t3[o + static_cast<size_t>(l[3])]};
      }
      F4 m = z[0];
      for (size_t t = 1; t < nt; ++t) m = z[t] > m ? z[t] : m;
      F4* a = a_ + h * nt;
      F4* la = la_ + h * nt;
      for (size_t t = 0; t < nt; ++t) {
        const F4 d = z[t] - m;
        la[t] = d;
        a[t] = d;
      }
    }
    ExpLanes(a_, nh * nt);
    for (size_t h = 0; h < nh; ++h) {
      const F4* a = a_ + h * nt;
      F4 s = SplatF4(0.0f);
      for (size_t t = 0; t < nt; ++t) s = s + a[t];
      sums_[h] = s + SplatF4(1e-15f);
    }
    float* sp = reinterpret_cast<float*>(sums_.data());
    float* log_s = reinterpret_cast<float*>(log_sums_.data());
    vmath::LogArray(sp, log_s, static_cast<int64_t>(nh * kLanes));
    for (size_t h = 0; h < nh; ++h) {
      F4* a = a_ + h * nt;
      F4* la = la_ + h * nt;
      const F4 inv = SplatF4(1.0f) / sums_[h];
      for (size_t t = 0; t < nt; ++t) {
        la[t] = la[t] - log_sums_[h];
        a[t] = a[t] * inv;
      }
    }
  }

  // A self-attention table whose scores for (h, t, m) do not depend on the
  // two leaves (its queries and keys are zero, as training keeps them, and
  // the score is the pair bias) gives every row the same map row (h, t): its
  // softmax is computed once here instead of once per row. A row with a leaf
  // id outside its token's count reads padding and takes the general path.
  void FindUniformMaps(const SelfAttnLUT& lut) {
    const size_t nt = nt_, nh = nh_;
    const size_t L = sa_leaves_;
    if (lut.leaves_per_token.size() != nt) return;
    uniform_row_.assign(nh * nt, 0);
    uniform_maps_.assign(nh * nt * nt, 0.0f);
    bool any = false;
    for (size_t ht = 0; ht < nh * nt; ++ht) {
      const size_t t = ht % nt;
      const size_t Lt = static_cast<size_t>(std::max(lut.leaves_per_token[t], 0));
      bool same = Lt > 0;
      for (size_t m = 0; m < nt && same; ++m) {
        const size_t Lm = static_cast<size_t>(std::max(lut.leaves_per_token[m], 0));
        const float* block = sa_table_ + (ht * nt + m) * L * L;
        same = Lm > 0;
        for (size_t l = 0; l < Lt && same; ++l) {
          for (size_t lm = 0; lm < Lm && same; ++lm) same = SameBits(block[l * L + lm], block[0]);
        }
      }
      if (!same) continue;
      float* z = uniform_maps_.data() + ht * nt;
      for (size_t m = 0; m < nt; ++m) z[m] = (mask_[t] >> m) & 1u ? sa_table_[(ht * nt + m) * L * L] : -1e30f;
      TrainingSoftmax(z, z, static_cast<int>(nt));
      uniform_row_[ht] = 1;
      any = true;
    }
    if (!any) uniform_row_.clear();
    all_uniform_ = any && std::all_of(uniform_row_.begin(), uniform_row_.end(), [](uint8_t u) { return u != 0; });
    token_leaves_.assign(lut.leaves_per_token.begin(), lut.leaves_per_token.end());
  }

  // Maps of every head and query token, s_[(h*T + t)*T + m]: masked keys
  // score -1e30f. Also written to the work rows.
  void SelfAttentionMaps(const Group& g, const int32_t* leaf) {
    const size_t nt = nt_, nh = nh_;
    // Every lane's leaves within their tokens' counts: the uniform map rows apply.
    bool in_range = !uniform_row_.empty();
    for (size_t t = 0; t < nt && in_range; ++t) {
      ForLanes([&](size_t j) {
        const int32_t l = leaf[t * kLanes + j];
        in_range = in_range && l >= 0 && l < token_leaves_[t];
      });
    }
    const size_t htt = nh * nt * nt;
    if (in_range && all_uniform_) {
      // Every lane holds the shared maps; a work row that holds them already
      // (the previous pass had the same table) is left as it is.
      if (!s_uniform_) {
        for (size_t i = 0; i < htt; ++i) s_[i] = SplatF4(uniform_maps_[i]);
        s_uniform_ = true;
      }
      const size_t bytes = htt * sizeof(float);
      for (size_t j = 0; j < g.n; ++j) {
        float* dst = work_.sa_attn.data() + g.row[j] * htt;
        if (std::memcmp(dst, uniform_maps_.data(), bytes) != 0) std::memcpy(dst, uniform_maps_.data(), bytes);
      }
      return;
    }
    s_uniform_ = false;
    const size_t L = sa_leaves_;
    const size_t block = L * L;
    for (size_t ht = 0; ht < nh * nt; ++ht) {
      const size_t t = ht % nt;
      F4* srow = s_ + ht * nt;
      if (in_range && uniform_row_[ht]) {
        const float* u = uniform_maps_.data() + ht * nt;
        for (size_t m = 0; m < nt; ++m) srow[m] = SplatF4(u[m]);
        continue;
      }
      // Entry (((h*T + t)*T + m)*Lmax + l)*Lmax + l'.
      const float* table = sa_table_ + ht * nt * block;
      const int32_t* lt = leaf + t * kLanes;
      const uint32_t mask = mask_[t];
      for (size_t m = 0; m < nt; ++m) {
        if (((mask >> m) & 1u) == 0) {
          srow[m] = SplatF4(-1e30f);
          continue;
        }
        const float* tm = table + m * block;
        const int32_t* lm = leaf + m * kLanes;
        F4 z;
        ForLanes([&](size_t j) { z[j] = tm[static_cast<size_t>(lt[j]) * L + static_cast<size_t>(lm[j])]; });
        srow[m] = z;
      }
      LaneSoftmax(srow, nt);
    }
    StoreRows(work_.sa_attn.data(), nh * nt * nt, g, s_, nh * nt * nt);
  }

  // x[t][k] = (1 - eta) V[t][k] + eta * sum over h, then m, of rhoA[h] S[h][t][m] V[m][k].
  void SelfAttentionOutputs() {
    const size_t nt = nt_, nh = nh_, nk = nk_;
    const D4 keep = SplatD4(one_minus_eta_);
    const D4 eta = SplatD4(eta_);
    for (size_t k = 0; k < nk; ++k) {
      const F4* vk = v_ + k * nt;
      for (size_t t = 0; t < nt; ++t) {
        D4 acc = SplatD4(0.0);
        for (size_t h = 0; h < nh; ++h) {
          const F4 rho_a = SplatF4(rhoA_[h]);
          const F4* srow = s_ + (h * nt + t) * nt;
          for (size_t m = 0; m < nt; ++m) acc = acc + ToD4(rho_a * srow[m] * vk[m]);
        }
        x_[k * nt + t] = ToF4(keep * ToD4(vk[t]) + eta * acc);
      }
    }
  }

  // Token values are stored [k][t] in the scratch and [t][k] in the work rows.
  void StoreTokenOut(const Group& g, const F4* x) {
    const size_t nt = nt_, nk = nk_;
    if (nk == 1) {
      StoreRows(work_.token_out.data(), nt, g, x, nt);
      return;
    }
    for (size_t j = 0; j < g.n; ++j) {
      float* dst = work_.token_out.data() + g.row[j] * nt * nk;
      for (size_t t = 0; t < nt; ++t) {
        for (size_t k = 0; k < nk; ++k) dst[t * nk + k] = x[k * nt + t][j];
      }
    }
  }

  void LoadTokenOut(const Group& g) {
    const size_t nt = nt_, nk = nk_;
    if (nk == 1) {
      LoadRows(work_.token_out.data(), nt, g, x_, nt);
      return;
    }
    for (size_t t = 0; t < nt; ++t) {
      for (size_t k = 0; k < nk; ++k) {
        const float* p = work_.token_out.data() + t * nk + k;
        const size_t s = nt * nk;
        x_[k * nt + t] = F4{p[g.row[0] * s], p[g.row[1] * s], p[g.row[2] * s], p[g.row[3] * s]};
      }
    }
  }

  // Effective weight of each leaf value in the output: f = sum of w_t V_t.
  void TokenWeights(const Group& g) {
    const size_t nt = nt_, nh = nh_;
    if (!sa_) {
      StoreRows(work_.token_weight.data(), nt, g, mix_, nt);
      return;
    }
    const D4 eta = SplatD4(eta_);
    for (size_t t = 0; t < nt; ++t) {
      D4 acc = SplatD4(0.0);
      for (size_t q = 0; q < nt; ++q) {
        const D4 mq = ToD4(mix_[q]);
        for (size_t h = 0; h < nh; ++h) {
          const D4 sq = ToD4(s_[(h * nt + q) * nt + t]);
          acc = acc + ((sq * eta) * SplatD4(static_cast<double>(rhoA_[h]))) * mq;
        }
      }
      w_[t] = ToF4(SplatD4(one_minus_eta_) * ToD4(mix_[t]) + acc);
    }
    StoreRows(work_.token_weight.data(), nt, g, w_, nt);
  }

  // d f[k] / d z_t = rho_h * A_t * (x_t[k] - U_h[k]).
  void ReadoutGradients(const Group& g, const F4* x) {
    const size_t nt = nt_, nh = nh_, nk = nk_;
    D4* U = sum_;
    for (size_t h = 0; h < nh; ++h) {
      const F4* a = a_ + h * nt;
      const F4* la = la_ + h * nt;
      for (size_t k = 0; k < nk; ++k) {
        D4 acc = SplatD4(0.0);
        for (size_t t = 0; t < nt; ++t) acc = acc + ToD4(a[t] * x[k * nt + t]);
        U[k] = acc;
      }
      D4 ent = SplatD4(0.0);
      if (entropy_) {
        for (size_t t = 0; t < nt; ++t) ent = ent + (ToD4(la[t]) + SplatD4(1.0)) * ToD4(a[t]);
      }
      const F4 rho = SplatF4(rho_[h]);
      for (size_t t = 0; t < nt; ++t) {
        const D4 cw = ToD4(rho * a[t]);
        F4 gs = SplatF4(0.0f);
        F4 cs = SplatF4(0.0f);
        for (size_t k = 0; k < nk; ++k) {
          const D4 d = (ToD4(x[k * nt + t]) - U[k]) * cw;
          gs = gs + ToF4(d * res_[k]);
          cs = cs + ToF4((d * d) * hs_[k]);
        }
        if (entropy_) gs = gs + ToF4((SplatD4(lambda_ent_) * ToD4(a[t])) * ((ToD4(la[t]) + SplatD4(1.0)) - ent));
        g_[h * nt + t] = gs;
        c_[h * nt + t] = cs + SplatF4(eps_);
      }
    }
    StoreRows(work_.readout_grad.data(), nh * nt, g, g_, nh * nt);
    StoreRows(work_.readout_hess.data(), nh * nt, g, c_, nh * nt);
  }

  // d f[k] / d s_tm = eta * mix_t * rhoA_h * S_tm * (V_m[k] - Y[k]).
  void SelfAttentionGradients(const Group& g) {
    const size_t nt = nt_, nh = nh_, nk = nk_;
    D4* Y = sum_;
    for (size_t h = 0; h < nh; ++h) {
      for (size_t t = 0; t < nt; ++t) {
        const size_t row = (h * nt + t) * nt;
        const F4* srow = s_ + row;
        for (size_t k = 0; k < nk; ++k) {
          D4 acc = SplatD4(0.0);
          for (size_t m = 0; m < nt; ++m) acc = acc + ToD4(srow[m] * v_[k * nt + m]);
          Y[k] = acc;
        }
        D4 dmean = SplatD4(0.0);
        if (diversity_) {
          for (size_t m = 0; m < nt; ++m) dmean = dmean + ToD4(srow[m]) * SplatD4(dgrad_[row + m]);
        }
        const D4 c0 = (SplatD4(eta_) * ToD4(mix_[t])) * SplatD4(static_cast<double>(rhoA_[h]));
        for (size_t m = 0; m < nt; ++m) {
          const D4 s = ToD4(srow[m]);
          const D4 cw = c0 * s;
          F4 gs = SplatF4(0.0f);
          F4 cs = SplatF4(0.0f);
          for (size_t k = 0; k < nk; ++k) {
            const D4 d = cw * (ToD4(v_[k * nt + m]) - Y[k]);
            gs = gs + ToF4(d * res_[k]);
            cs = cs + ToF4((d * d) * hs_[k]);
          }
          if (diversity_) gs = gs + ToF4((SplatD4(inv_n_) * s) * (SplatD4(dgrad_[row + m]) - dmean));
          sg_[row + m] = gs;
          sc_[row + m] = cs + SplatF4(eps_);
        }
      }
    }
    const size_t htt = nh * nt * nt;
    if (!work_.sa_grad.empty()) {
      StoreRows(work_.sa_grad.data(), htt, g, sg_, htt);
      StoreRows(work_.sa_hess.data(), htt, g, sc_, htt);
    }
    if (opts_.sa_sums != nullptr) {
      for (size_t j = 0; j < g.n; ++j) {
        for (size_t i = 0; i < htt; ++i) {
          row_g_[i] = sg_[i][j];
          row_c_[i] = sc_[i][j];
        }
        opts_.sa_sums->AddRow(g.row[j], row_g_.data(), row_c_.data());
      }
    }
  }

  void AddToStats(const float* S) { AddToStats(stat_chunk_.data(), S); }
  void AddToStats(double* acc, const float* S) {
    const size_t n = stat_chunk_.size();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) lanes::StoreD4(acc + i, LoadD4(acc + i) + ToD4(LoadF4(S + i)));
    for (; i < n; ++i) acc[i] += S[i];
  }

  // The group's terms of the block objective, added to the chunk's running
  // sum in the order of Refitter::EvaluateQ: row by row, outputs first, then
  // heads x tokens. The terms are formed four rows at a time.
  double AddObjective(double partial, const Group& g) {
    const size_t count = ObjectiveTerms(g);
    const D4* terms = q_terms_.data();
    for (size_t j = 0; j < g.n; ++j) {
      for (size_t i = 0; i < count; ++i) partial += terms[i][j];
    }
    return partial;
  }

  // The same with lane j's row in chunk j: each lane is its own running sum.
  D4 AddObjectiveLanes(D4 partial, const Group& g) {
    const size_t count = ObjectiveTerms(g);
    const D4* terms = q_terms_.data();
    for (size_t i = 0; i < count; ++i) partial = partial + terms[i];
    return partial;
  }

  // The terms of the group's rows into q_terms_; returns their count.
  size_t ObjectiveTerms(const Group& g) {
    const size_t nk = nk_, ht = nh_ * nt_;
    D4* terms = q_terms_.data();
    for (size_t k = 0; k < nk; ++k) {
      const D4 gk = LoadRowsD(grad_.data(), nk, g, k);
      terms[k] = gk * f_[k] + f_[k] * (f_[k] * (hs_[k] * SplatD4(0.5)));
    }
    const bool entropy = entropy_ && ht > 0;
    if (entropy) {
      const D4 lent = SplatD4(lambda_ent_);
      for (size_t i = 0; i < ht; ++i) terms[nk + i] = (lent * ToD4(a_[i])) * ToD4(la_[i]);
    }
    return nk + (entropy ? ht : 0);
  }

  const std::vector<double>& grad_;
  const std::vector<double>& hess_;
  BlockWork& work_;
  const ForwardOpts opts_;
  const bool frozen_;
  const int64_t N_;
  const size_t nt_, nh_, nk_;
  const bool sa_;
  const double eta_, one_minus_eta_, lambda_ent_;
  const bool entropy_;
  const float eps_;
  const double inv_n_;
  bool grad_sa_ = false;  // self-attention derivatives are formed (someone keeps them)
  std::vector<float> row_g_, row_c_;  // one row's derivatives on their way to the sums
  bool diversity_ = false;
  bool stats_ = false;
  bool need_maps_ = false;  // the rows' maps are read (self-attention applies and some option uses them)
  float frozen_attn_ = 0.0f, frozen_log_ = 0.0f;
  std::vector<uint32_t> mask_;
  std::vector<double> dgrad_, stat_total_, stat_chunk_;
  const float* readout_table_ = nullptr;
  size_t readout_leaves_ = 0;
  size_t readout_gate_ = 0;  // G * Lmax: the stride of one (head, token)
  const float* sa_table_ = nullptr;
  size_t sa_leaves_ = 0;
  std::vector<const int16_t*> columns_;
  std::vector<const float*> value_base_;
  std::vector<uint8_t> uniform_row_;  // [h][t]: map row (h, t) is the same in every row
  std::vector<float> uniform_maps_;   // [h][t][m]
  bool all_uniform_ = false;          // every map row is
  bool s_uniform_ = false;            // s_ holds the uniform maps in every lane
  std::vector<int32_t> token_leaves_;
  const float* rho_ = nullptr;
  const float* rhoA_ = nullptr;
  std::vector<int32_t> leaves_;
  std::vector<F4> vecs_;
  std::vector<F4> sums_, log_sums_;  // [h]: the readout softmax sums (+ 1e-15) and their logs
  std::vector<D4> dvecs_;
  std::vector<D4> q_terms_;  // the group's objective terms: outputs, then heads x tokens
  // Group scratch, vectors by token: a_, la_ [h][t]; v_, x_ [k][t]; s_, sg_, sc_ [h][t][m].
  F4 *a_, *la_, *v_, *x_, *z_, *mix_, *w_, *g_, *c_, *s_, *sg_, *sc_;
  D4 *sum_, *res_, *hs_, *f_;  // [k]: a per-output sum (U or Y), the residual, the hessian, the output
};

}  // namespace

void AttentionEngine::Forward(const BlockParams& params, const ReadoutLUT& readout,
                              const SelfAttnLUT& self_attention, const std::vector<double>& grad,
                              const std::vector<double>& hess, BlockWork& work, bool frozen,
                              const ForwardOpts& opts) const {
  const bool was_one_token = work.one_token;
  if (OneTokenForward(*this, params, readout, grad, hess, work, frozen, opts, nullptr)) return;
  ForwardPass(*this, params, readout, self_attention, grad, hess, work, frozen, AfterOneToken(opts, was_one_token))
      .Run(nullptr);
}

double AttentionEngine::ForwardRowObjective(const BlockParams& params, const ReadoutLUT& readout,
                                            const SelfAttnLUT& self_attention, const std::vector<double>& grad,
                                            const std::vector<double>& hess, BlockWork& work, bool frozen,
                                            const ForwardOpts& opts) const {
  double rows = 0.0;
  const bool was_one_token = work.one_token;
  if (OneTokenForward(*this, params, readout, grad, hess, work, frozen, opts, &rows)) return rows;
  ForwardPass(*this, params, readout, self_attention, grad, hess, work, frozen, AfterOneToken(opts, was_one_token))
      .Run(&rows);
  return rows;
}

}  // namespace orvane
