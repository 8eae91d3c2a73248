// ForwardPass: the self-attention part of the training forward pass (tier 2
// and above): the maps of every head and query token, the self-attended
// token outputs, the token weights they give and the derivatives of the
// block objective in every self-attention score, eight rows at a time.
#include <cstring>
#include <vector>

#include "orvane/engine/blocks/bias_sums.h"
#include "orvane/engine/blocks/forward_lanes.h"

namespace orvane::forward {
inline namespace ORVANE_ISA {

// Maps of every head and query token, s_[(h*T + t)*T + m]: masked keys score
// -1e30f. Also written to the work rows.
void ForwardPass::SelfAttentionMaps(const Group& g) {
  const size_t nt = nt_, nh = nh_;
  const int32_t* leaf = leaf_;
  const size_t htt = nh * nt * nt;
  if (common_maps_ != nullptr) {
    // Every row has the uniform maps (checked for the whole pass).
    if (!s_uniform_) {
      for (size_t i = 0; i < htt; ++i) s_[i] = SplatF8(common_maps_[i]);
      s_uniform_ = true;
    }
    if (!keep_tokens_ || share_rows_) return;
    const size_t bytes = htt * sizeof(float);
    for (size_t j = 0; j < g.n; ++j) {
      float* dst = work_.sa_attn.data() + g.row[j] * htt;
      if (std::memcmp(dst, common_maps_, bytes) != 0) std::memcpy(dst, common_maps_, bytes);
    }
    return;
  }
  // Every lane's leaves within their tokens' counts: the uniform map rows apply.
  bool in_range = !uniform_row_.empty();
  for (size_t t = 0; t < nt && in_range; ++t) {
    ForLanes([&](size_t j) {
      const int32_t l = leaf[t * kLanes + j];
      in_range = in_range && l >= 0 && l < token_leaves_[t];
    });
  }
  if (in_range && all_uniform_) {
    // Every lane holds the shared maps; a work row that holds them already
    // (the previous pass had the same table) is left as it is.
    if (!s_uniform_) {
      for (size_t i = 0; i < htt; ++i) s_[i] = SplatF8(uniform_maps_[i]);
      s_uniform_ = true;
    }
    if (!keep_tokens_) return;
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
  const I8 stride = SplatI8(static_cast<int32_t>(L));
  for (size_t ht = 0; ht < nh * nt; ++ht) {
    const size_t t = ht % nt;
    F8* srow = s_ + ht * nt;
    if (in_range && uniform_row_[ht]) {
      const float* u = uniform_maps_.data() + ht * nt;
      for (size_t m = 0; m < nt; ++m) srow[m] = SplatF8(u[m]);
      continue;
    }
    // Entry (((h*T + t)*T + m)*Lmax + l)*Lmax + l'.
    const float* table = sa_table_ + ht * nt * block;
    const I8 lt = LoadI8(leaf + t * kLanes) * stride;
    const uint32_t mask = mask_[t];
    for (size_t m = 0; m < nt; ++m) {
      if (((mask >> m) & 1u) == 0) {
        srow[m] = SplatF8(-1e30f);
        continue;
      }
      srow[m] = Gather(table + m * block, lt + LoadI8(leaf + m * kLanes));
    }
    LaneSoftmax(srow, nt);
  }
  if (keep_tokens_) StoreRows(work_.sa_attn.data(), nh * nt * nt, g, s_, nh * nt * nt);
}

// x[t][k] = (1 - eta) V[t][k] + eta * sum over h, then m, of rhoA[h] S[h][t][m] V[m][k].
void ForwardPass::SelfAttentionOutputs() {
  const size_t nt = nt_, nh = nh_, nk = nk_;
  const D8 keep = SplatD8(one_minus_eta_);
  const D8 eta = SplatD8(eta_);
  if (common_maps_ != nullptr) {
    // rhoA_h S[h][t][m] is the same in every row (out_coef_, [h][m][t]).
    // Four tokens' sums run side by side: each is a chain of dependent
    // additions, in its own order.
    for (size_t k = 0; k < nk; ++k) {
      const F8* vk = v_ + k * nt;
      size_t t0 = 0;
      for (; t0 + 4 <= nt; t0 += 4) {
        // Four named accumulators stay in registers.
        D8 a0 = SplatD8(0.0), a1 = a0, a2 = a0, a3 = a0;
        for (size_t h = 0; h < nh; ++h) {
          for (size_t m = 0; m < nt; ++m) {
            const float* coef = out_coef_.data() + (h * nt + m) * nt + t0;
            const F8 vm = vk[m];
            a0 = a0 + ToD8(SplatF8(coef[0]) * vm);
            a1 = a1 + ToD8(SplatF8(coef[1]) * vm);
            a2 = a2 + ToD8(SplatF8(coef[2]) * vm);
            a3 = a3 + ToD8(SplatF8(coef[3]) * vm);
          }
        }
        x_[k * nt + t0] = ToF8(keep * ToD8(vk[t0]) + eta * a0);
        x_[k * nt + t0 + 1] = ToF8(keep * ToD8(vk[t0 + 1]) + eta * a1);
        x_[k * nt + t0 + 2] = ToF8(keep * ToD8(vk[t0 + 2]) + eta * a2);
        x_[k * nt + t0 + 3] = ToF8(keep * ToD8(vk[t0 + 3]) + eta * a3);
      }
      for (; t0 < nt; ++t0) {
        D8 acc = SplatD8(0.0);
        for (size_t h = 0; h < nh; ++h) {
          for (size_t m = 0; m < nt; ++m) acc = acc + ToD8(SplatF8(out_coef_[(h * nt + m) * nt + t0]) * vk[m]);
        }
        x_[k * nt + t0] = ToF8(keep * ToD8(vk[t0]) + eta * acc);
      }
    }
    return;
  }
  for (size_t k = 0; k < nk; ++k) {
    const F8* vk = v_ + k * nt;
    for (size_t t = 0; t < nt; ++t) {
      D8 acc = SplatD8(0.0);
      for (size_t h = 0; h < nh; ++h) {
        const F8 rho_a = SplatF8(rhoA_[h]);
        const F8* srow = s_ + (h * nt + t) * nt;
        for (size_t m = 0; m < nt; ++m) acc = acc + ToD8(rho_a * srow[m] * vk[m]);
      }
      x_[k * nt + t] = ToF8(keep * ToD8(vk[t]) + eta * acc);
    }
  }
}

// Effective weight of each leaf value in the output: f = sum of w_t V_t.
void ForwardPass::TokenWeights(const Group& g) {
  const size_t nt = nt_, nh = nh_;
  const auto store = [&](const F8* w) {
    if (work_.token_weight_by_token) {
      StoreColumns(work_.token_weight.data(), static_cast<size_t>(N_), g, w, nt);
    } else {
      StoreRows(work_.token_weight.data(), nt, g, w, nt);
    }
  };
  if (!sa_) {
    store(mix_);
    return;
  }
  const D8 eta = SplatD8(eta_);
  if (common_maps_ != nullptr) {
    // (S[h][q][t] eta) rhoA_h is the same in every row.
    // weight_coef_ [q][h][t]; four tokens side by side as above.
    D8* mix = vd_.data();  // the mix in double, [q]
    for (size_t q = 0; q < nt; ++q) mix[q] = ToD8(mix_[q]);
    const D8 keep = SplatD8(one_minus_eta_);
    size_t t0 = 0;
    for (; t0 + 4 <= nt; t0 += 4) {
      D8 a0 = SplatD8(0.0), a1 = a0, a2 = a0, a3 = a0;
      for (size_t q = 0; q < nt; ++q) {
        for (size_t h = 0; h < nh; ++h) {
          const double* coef = weight_coef_.data() + (q * nh + h) * nt + t0;
          const D8 mq = mix[q];
          a0 = a0 + SplatD8(coef[0]) * mq;
          a1 = a1 + SplatD8(coef[1]) * mq;
          a2 = a2 + SplatD8(coef[2]) * mq;
          a3 = a3 + SplatD8(coef[3]) * mq;
        }
      }
      w_[t0] = ToF8(keep * mix[t0] + a0);
      w_[t0 + 1] = ToF8(keep * mix[t0 + 1] + a1);
      w_[t0 + 2] = ToF8(keep * mix[t0 + 2] + a2);
      w_[t0 + 3] = ToF8(keep * mix[t0 + 3] + a3);
    }
    for (; t0 < nt; ++t0) {
      D8 acc = SplatD8(0.0);
      for (size_t q = 0; q < nt; ++q) {
        for (size_t h = 0; h < nh; ++h) acc = acc + SplatD8(weight_coef_[(q * nh + h) * nt + t0]) * mix[q];
      }
      w_[t0] = ToF8(keep * mix[t0] + acc);
    }
    store(w_);
    return;
  }
  for (size_t t = 0; t < nt; ++t) {
    D8 acc = SplatD8(0.0);
    for (size_t q = 0; q < nt; ++q) {
      const D8 mq = ToD8(mix_[q]);
      for (size_t h = 0; h < nh; ++h) {
        const D8 sq = ToD8(s_[(h * nt + q) * nt + t]);
        acc = acc + ((sq * eta) * SplatD8(static_cast<double>(rhoA_[h]))) * mq;
      }
    }
    w_[t] = ToF8(SplatD8(one_minus_eta_) * ToD8(mix_[t]) + acc);
  }
  store(w_);
}

// d f[k] / d s_tm = eta * mix_t * rhoA_h * S_tm * (V_m[k] - Y[k]).
void ForwardPass::SelfAttentionGradients(const Group& g) {
  const size_t nt = nt_, nh = nh_, nk = nk_;
  D8* Y = sum_;
  if (common_maps_ != nullptr) {
    CommonMapGradients();
  } else {
  for (size_t h = 0; h < nh; ++h) {
    for (size_t t = 0; t < nt; ++t) {
      const size_t row = (h * nt + t) * nt;
      const F8* srow = s_ + row;
      WeightedSums(srow, v_, nt, nk, Y);
      D8 dmean = SplatD8(0.0);
      if (diversity_) {
        for (size_t m = 0; m < nt; ++m) dmean = dmean + ToD8(srow[m]) * SplatD8(dgrad_[row + m]);
      }
      const D8 c0 = (SplatD8(eta_) * ToD8(mix_[t])) * SplatD8(static_cast<double>(rhoA_[h]));
      for (size_t m = 0; m < nt; ++m) {
        const D8 s = ToD8(srow[m]);
        const D8 cw = c0 * s;
        F8 gs = SplatF8(0.0f);
        F8 cs = SplatF8(0.0f);
        for (size_t k = 0; k < nk; ++k) AddDerivative(gs, cs, cw * (ToD8(v_[k * nt + m]) - Y[k]), res_[k], hs_[k]);
        if (diversity_) gs = gs + ToF8((SplatD8(inv_n_) * s) * (SplatD8(dgrad_[row + m]) - dmean));
        sg_[row + m] = gs;
        sc_[row + m] = cs + SplatF8(eps_);
      }
    }
  }
  }
  const size_t htt = nh * nt * nt;
  if (!work_.sa_grad.empty()) {
    StoreRows(work_.sa_grad.data(), htt, g, sg_, htt);
    StoreRows(work_.sa_hess.data(), htt, g, sc_, htt);
  }
  double* sum_g = nullptr;
  double* sum_c = nullptr;
  if (opts_.sa_sums != nullptr && opts_.sa_sums->ChunkSums(g.row[0], g.row[g.n - 1], sum_g, sum_c)) {
    // The group's rows are consecutive rows of one chunk: each element of
    // the chunk's sums takes them in row order, eight elements at a time.
    AddToChunkSums(sum_g, sg_, g.n);
    AddToChunkSums(sum_c, sc_, g.n);
  } else if (opts_.sa_sums != nullptr) {
    // The group's rows, transposed eight at a time, to the sums in row order.
    const Group local = ConsecutiveRows(0, g.n);
    StoreRows(row_g_.data(), htt, local, sg_, htt);
    StoreRows(row_c_.data(), htt, local, sc_, htt);
    for (size_t j = 0; j < g.n; ++j) opts_.sa_sums->AddRow(g.row[j], row_g_.data() + j * htt, row_c_.data() + j * htt);
  }
}

// sums[i] += cols[i][j] for the lanes j < n in order, every element i < H x
// T x T: eight elements at a time through an 8 x 8 transpose (lane j's
// elements i .. i + 7), in double.
void ForwardPass::AddToChunkSums(double* sums, const F8* cols, size_t n) const {
  const size_t htt = nh_ * nt_ * nt_;
  size_t i = 0;
  for (; i + kLanes <= htt; i += kLanes) {
    F8 r[kLanes];
    ForLanes([&](size_t c) { r[c] = cols[i + c]; });
    lanes::Transpose8(r);
    D8 acc = lanes::LoadD8(sums + i);
    for (size_t j = 0; j < n; ++j) acc = acc + ToD8(r[j]);
    lanes::StoreD8(sums + i, acc);
  }
  for (; i < htt; ++i) {
    for (size_t j = 0; j < n; ++j) sums[i] += cols[i][j];
  }
}

// SelfAttentionGradients with the common maps: every factor that does not
// depend on the row (S in double, the diversity term) comes from the set-up,
// and each token value is taken to double once per group.
void ForwardPass::CommonMapGradients() {
  const size_t nt = nt_, nh = nh_, nk = nk_;
  D8* Y = sum_;
  for (size_t i = 0; i < nk * nt; ++i) vd_[i] = ToD8(v_[i]);
  const D8 eta = SplatD8(eta_);
  // Y[h][t][k], the sums over m of S[h][t][m] V[m][k], all (h, t) side by
  // side (each a chain in m order).
  D8* Yall = head_u_.data();
  const size_t ht = nh * nt;
  for (size_t k = 0; k < nk; ++k) {
    size_t i = 0;
    for (; i + 4 <= ht; i += 4) {
      const float* S = common_maps_ + i * nt;
      D8 y0 = SplatD8(0.0), y1 = y0, y2 = y0, y3 = y0;
      for (size_t m = 0; m < nt; ++m) {
        const F8 vm = v_[k * nt + m];
        y0 = y0 + ToD8(SplatF8(S[m]) * vm);
        y1 = y1 + ToD8(SplatF8(S[nt + m]) * vm);
        y2 = y2 + ToD8(SplatF8(S[2 * nt + m]) * vm);
        y3 = y3 + ToD8(SplatF8(S[3 * nt + m]) * vm);
      }
      Yall[k * ht + i] = y0;
      Yall[k * ht + i + 1] = y1;
      Yall[k * ht + i + 2] = y2;
      Yall[k * ht + i + 3] = y3;
    }
    for (; i < ht; ++i) {
      D8 y = SplatD8(0.0);
      for (size_t m = 0; m < nt; ++m) y = y + ToD8(SplatF8(common_maps_[i * nt + m]) * v_[k * nt + m]);
      Yall[k * ht + i] = y;
    }
  }
  for (size_t t = 0; t < nt; ++t) {
    const D8 em = eta * ToD8(mix_[t]);
    for (size_t h = 0; h < nh; ++h) {
      const size_t row = (h * nt + t) * nt;
      for (size_t k = 0; k < nk; ++k) Y[k] = Yall[k * ht + h * nt + t];
      const D8 c0 = em * SplatD8(static_cast<double>(rhoA_[h]));
      for (size_t m = 0; m < nt; ++m) {
        const D8 cw = c0 * SplatD8(map_d_[row + m]);
        F8 gs = SplatF8(0.0f);
        F8 cs = SplatF8(0.0f);
        for (size_t k = 0; k < nk; ++k) AddDerivative(gs, cs, cw * (vd_[k * nt + m] - Y[k]), res_[k], hs_[k]);
        if (diversity_) gs = gs + SplatF8(div_term_[row + m]);
        sg_[row + m] = gs;
        sc_[row + m] = cs + SplatF8(eps_);
      }
    }
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::forward
