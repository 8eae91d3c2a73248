// The training forward pass (forward::RunPass, behind AttentionEngine::Forward):
// the block evaluated on every training row from the score tables, with the
// derivatives of the block objective
//   sum over rows and outputs of g*f + h*f^2/2  (+ lambda_ent * sum A log A)
// with respect to every readout and self-attention score. This file sets a
// pass up (the settings fixed for the call, the table offsets, the shared
// self-attention maps, the head-diversity gradient); forward_rows.cc runs the
// rows, eight at a time (forward_pass.h). The three files are kernel sources,
// compiled once per instruction-set level (orvane/core/isa.h).
//
// Cost per row: H*T table reads and expf for the readout, H*T*T reads and
// expf plus O(H*T*T*K) arithmetic for self-attention; the expf calls dominate
// (bench/attention_forward_bench.cc). Rows are visited chunk by chunk in the 64 chunks
// of BlockedSum so that the head statistics are summed in that order without
// storing per-row maps.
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

#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/forward_pass.h"
#include "orvane/engine/blocks/softmax.h"

namespace orvane {
namespace forward {
inline namespace ORVANE_ISA {

namespace {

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

}  // namespace

bool WritesManyRows(const ForwardOpts& opts, bool frozen) {
  return (opts.keep & (kKeepAttention | kKeepTokens)) != 0 || opts.token_weights || (opts.grad_readout && !frozen) ||
         opts.grad_self_attn;
}

// What an earlier pass did not keep is computed afresh (from unchanged
// tables, so with the bits it would have stored; attention that was uniform
// is uniform again). The head statistics read the stored maps, and a pass
// without self-attention above tier 1 keeps its token outputs (a later pass
// with self-attention off reads them as they are). A pass that sums Q and
// writes many rows sums it from the rows it wrote, attention and outputs.
ForwardOpts EffectiveOpts(const ForwardOpts& opts, const BlockWork& work, bool frozen, bool sa, int tier,
                          bool with_q) {
  ForwardOpts run = opts;
  if (!frozen && !run.readout && !work.kept.attention && !work.kept.uniform_attention) run.readout = true;
  if (sa && !run.self_attn && !work.kept.tokens) run.self_attn = true;
  if (run.head_stats || (!sa && tier >= 2)) run.keep |= kKeepTokens;
  if (with_q && run.head_sums == nullptr && WritesManyRows(run, frozen)) run.keep |= kKeepAttention | kKeepOutput;
  return run;
}

ForwardPass::ForwardPass(const AttentionEngine& engine, const BlockParams& params, const ReadoutLUT& readout,
                         const SelfAttnLUT& self_attention, const std::vector<double>& grad,
                         const std::vector<double>& hess, BlockWork& work, bool frozen, const ForwardOpts& opts,
                         bool with_q)
    : grad_(grad),
      hess_(hess),
      work_(work),
      opts_(EffectiveOpts(opts, work, frozen, engine.config.tier >= 2 && !frozen, engine.config.tier, with_q)),
      frozen_(frozen),
      uniform_(frozen || (!opts_.readout && !work.kept.attention && work.kept.uniform_attention)),
      keep_attention_((opts_.keep & kKeepAttention) != 0),
      keep_mix_((opts_.keep & kKeepMix) != 0),
      keep_tokens_((opts_.keep & kKeepTokens) != 0),
      keep_output_((opts_.keep & kKeepOutput) != 0),
      many_rows_(WritesManyRows(opts_, frozen)),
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
  grad_sa_ = sa_ && opts_.grad_self_attn && (!work.sa_grad.empty() || opts_.sa_sums != nullptr);
  if (opts_.sa_sums != nullptr) {
    row_g_.resize(kLanes * nh * tt);
    row_c_.resize(kLanes * nh * tt);
  }
  diversity_ = grad_sa_ && config.lambda_div > 0.0 && H >= 2 && work.has_head_maps;
  if (diversity_) dgrad_ = HeadDiversityGradient(work.head_maps, H, tt, config.lambda_div);
  stats_ = opts_.head_stats && sa_ && opts_.self_attn && config.lambda_div > 0.0 && H >= 2;
  if (stats_) stat_total_.assign(nh * tt, 0.0);
  need_maps_ = sa_ && (opts_.self_attn || opts_.token_weights || opts_.grad_self_attn);
  frozen_attn_ = 1.0f / static_cast<float>(params.num_tokens);
  frozen_log_ = -std::log(static_cast<float>(params.num_tokens));

  readout_table_ = readout.table.data();
  readout_leaves_ = static_cast<size_t>(readout.max_leaves);
  readout_gate_ = static_cast<size_t>(readout.gate_leaves) * readout_leaves_;
#if defined(__AVX2__) && !defined(__AVX512F__)
  // AVX2 machines gather slowly: a pass that reads the table reads its heads
  // two at a time with plain loads (ReadoutSoftmax). Copying the table costs
  // what a few rows do.
  if (opts_.readout && !uniform_ && nh >= 2 && readout.table.size() == nh * nt * readout_gate_) {
    const size_t part = readout_gate_;
    readout_pairs_.resize((nh / 2) * nt * part * 2);
    for (size_t p = 0; p < nh / 2; ++p) {
      for (size_t t = 0; t < nt; ++t) {
        const float* h0 = readout_table_ + (2 * p * nt + t) * part;
        const float* h1 = h0 + nt * part;
        float* out = readout_pairs_.data() + (p * nt + t) * part * 2;
        for (size_t i = 0; i < part; ++i) {
          out[2 * i] = h0[i];
          out[2 * i + 1] = h1[i];
        }
      }
    }
  }
#endif
  sa_table_ = self_attention.table.data();
  sa_leaves_ = static_cast<size_t>(self_attention.max_leaves);
  columns_.resize(nt + 1);
  for (size_t t = 0; t <= nt; ++t) columns_[t] = work.leaf_ids.data() + t * static_cast<size_t>(N_);
  value_base_.resize(nt);
  for (size_t t = 0; t < nt; ++t) value_base_[t] = params.leaf_values.data() + params.value_offsets[t];
#if defined(__AVX2__) && !defined(__AVX512F__)
  // AVX-512 machines gather eight floats cheaply; AVX2 ones do not.
  lookup_values_ = true;
  values32_.assign(nt * 32, 0.0f);
  for (size_t t = 0; t < nt; ++t) {
    const size_t offset = static_cast<size_t>(params.value_offsets[t]);
    for (size_t i = 0; i < 32 && offset + i < params.leaf_values.size(); ++i) {
      values32_[t * 32 + i] = params.leaf_values[offset + i];
    }
  }
#endif
  block_leaves_.assign(kLanes * (nt + 1) * kLanes, 0);
  if (nk == 1) block_gh_.assign(2 * kLanes, lanes::SplatD8(0.0));
  rho_ = params.rho.data();
  rhoA_ = params.rhoA.data();

  leaves_.assign((nt + 1) * kLanes, 0);
  const size_t maps = need_maps_ ? nh * tt : 0;
  vecs_.assign(2 * nh * nt + 2 * nk * nt + 2 * nt + 2 * nh * nt + 3 * maps, lanes::SplatF8(0.0f));
  F8* f = vecs_.data();
  auto take = [&f](size_t n) {
    F8* p = f;
    f += n;
    return p;
  };
  a_ = take(nh * nt);
  la_ = take(nh * nt);
  v_ = take(nk * nt);
  x_ = take(nk * nt);
  mix_ = take(nt);
  w_ = take(nt);
  g_ = take(nh * nt);
  c_ = take(nh * nt);
  s_ = take(maps);
  sg_ = take(maps);
  sc_ = take(maps);
  q_terms_.assign(nk + nh * nt, lanes::SplatD8(0.0));
  sums_.assign(nh, lanes::SplatF8(1.0f));
  log_sums_.assign(nh, lanes::SplatF8(0.0f));
  dvecs_.assign(4 * nk, lanes::SplatD8(0.0));
  sum_ = dvecs_.data();
  res_ = sum_ + nk;
  hs_ = res_ + nk;
  f_ = hs_ + nk;
  if (sa_ && opts_.self_attn) FindUniformMaps(self_attention);
  if (need_maps_) {
    if (opts_.self_attn) {
      if (all_uniform_ && LeavesInRange()) common_maps_ = uniform_maps_.data();
    } else if (work.kept.tokens && work.maps_shared) {
      common_maps_ = work.shared_maps.data();
    }
  }
  share_rows_ = common_maps_ != nullptr && opts_.self_attn && keep_tokens_ && work.share_maps;
  if (common_maps_ != nullptr) PrepareCommonMaps();
  // Maps written or read row by row need their rows.
  const bool writes_rows = opts_.self_attn && keep_tokens_ && !share_rows_;
  const bool reads_rows = !opts_.self_attn && common_maps_ == nullptr;
  if (need_maps_ && (writes_rows || reads_rows)) work.EnsureMapRows();
}

// Every row's token leaves within their tokens' leaf counts (as the trees
// give them): then every row reads the uniform maps.
bool ForwardPass::LeavesInRange() const {
  const size_t rows = static_cast<size_t>(N_);
  if (token_leaves_.size() != nt_) return false;
  for (size_t t = 0; t < nt_; ++t) {
    const int16_t* col = columns_[t];
    if (token_leaves_[t] <= 0) return false;
    // Unsigned, a negative id compares above every count; the counts fit in 16 bits.
    const uint16_t count = static_cast<uint16_t>(std::min(token_leaves_[t], int32_t{0x7fff}));
    typedef uint16_t U16 __attribute__((vector_size(32)));
    typedef uint16_t U16U __attribute__((vector_size(32), aligned(2)));
    const U16 limit = U16{} + count;
    U16 out{};
    size_t r = 0;
    for (; r + 16 <= rows; r += 16) out |= *reinterpret_cast<const U16U*>(col + r) >= limit;
    for (; r < rows; ++r) out[0] |= static_cast<uint16_t>(col[r]) >= count ? 1 : 0;
    for (int j = 0; j < 16; ++j) {
      if (out[j] != 0) return false;
    }
  }
  return true;
}

void ForwardPass::PrepareCommonMaps() {
  const size_t nt = nt_, nh = nh_;
  const float* S = common_maps_;
  const size_t htt = nh * nt * nt;
  out_coef_.resize(htt);
  map_d_.resize(htt);
  for (size_t h = 0; h < nh; ++h) {
    for (size_t i = 0; i < nt * nt; ++i) {
      const size_t t = i / nt, m = i % nt;
      out_coef_[(h * nt + m) * nt + t] = rhoA_[h] * S[h * nt * nt + i];
      map_d_[h * nt * nt + i] = static_cast<double>(S[h * nt * nt + i]);
    }
  }
  weight_coef_.resize(htt);
  for (size_t t = 0; t < nt; ++t) {
    for (size_t q = 0; q < nt; ++q) {
      for (size_t h = 0; h < nh; ++h) {
        weight_coef_[(q * nh + h) * nt + t] =
            (static_cast<double>(S[(h * nt + q) * nt + t]) * eta_) * static_cast<double>(rhoA_[h]);
      }
    }
  }
  div_term_.assign(htt, 0.0f);
  if (diversity_) {
    for (size_t row = 0; row < htt; row += nt) {
      double dmean = 0.0;
      for (size_t m = 0; m < nt; ++m) dmean = dmean + map_d_[row + m] * dgrad_[row + m];
      for (size_t m = 0; m < nt; ++m) {
        div_term_[row + m] = static_cast<float>((inv_n_ * map_d_[row + m]) * (dgrad_[row + m] - dmean));
      }
    }
  }
  vd_.assign(std::max(nk_, size_t{1}) * nt, lanes::SplatD8(0.0));
  head_u_.assign((nh + 1) * nt * std::max(nk_, size_t{1}), lanes::SplatD8(0.0));
}

const float* ForwardPass::StoredMaps(size_t row) const {
  if (share_rows_) return common_maps_;
  return work_.sa_attn.data() + row * nh_ * nt_ * nt_;
}

// A self-attention table whose scores for (h, t, m) do not depend on the two
// leaves (its queries and keys are zero, as training keeps them, and the score
// is the pair bias) gives every row the same map row (h, t): its softmax is
// computed once here instead of once per row. A row with a leaf id outside
// its token's count reads padding and takes the general path.
void ForwardPass::FindUniformMaps(const SelfAttnLUT& lut) {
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

double RunPass(const AttentionEngine& engine, const BlockParams& params, const ReadoutLUT& readout,
               const SelfAttnLUT& self_attention, const std::vector<double>& grad, const std::vector<double>& hess,
               BlockWork& work, bool frozen, const ForwardOpts& opts, bool with_q) {
  double rows = 0.0;
  ForwardPass(engine, params, readout, self_attention, grad, hess, work, frozen, opts, with_q)
      .Run(with_q ? &rows : nullptr);
  return rows;
}

}  // inline namespace ORVANE_ISA
}  // namespace forward
}  // namespace orvane
