// ForwardPass: the row loops of the training forward pass and its readout
// part, eight rows at a time (forward_pass.h; self-attention in
// forward_self_attention.cc). Every quantity of a row is computed as the
// scalar definition computes it; only independent rows share a vector.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "orvane/core/blocked_sum.h"
#include "orvane/engine/blocks/forward_lanes.h"
#include "orvane/engine/blocks/objective_rows.h"

namespace orvane::forward {
inline namespace ORVANE_ISA {

namespace {

typedef int16_t S8 __attribute__((vector_size(16)));

// Eight consecutive chunks c0 .. c0 + 7 side by side, one per lane: their
// first rows, their row counts and the count all eight reach. Chunks differ
// by at most one row.
struct ChunkGroup {
  size_t first[kLanes];
  size_t count[kLanes];
  size_t common;
};

ChunkGroup ChunkGroupAt(int64_t n, int c0) {
  ChunkGroup q;
  q.common = static_cast<size_t>(n);
  for (size_t j = 0; j < kLanes; ++j) {
    const int c = c0 + static_cast<int>(j);
    q.first[j] = static_cast<size_t>(ChunkBegin(n, c));
    q.count[j] = static_cast<size_t>(ChunkBegin(n, c + 1)) - q.first[j];
    q.common = std::min(q.common, q.count[j]);
  }
  return q;
}

static_assert(kSumChunks % kLanes == 0);

}  // namespace

// Groups are eight consecutive rows of one chunk (a chunk's last group may
// hold fewer), so a chunk's head statistics run in row order; with q_rows
// each row's terms are added to the chunk's running sum row by row.
void ForwardPass::Run(double* q_rows) {
  // Sums fed from the pass need the rows in ascending order. A pass that
  // writes many rows writes them first and sums Q from its attention and
  // outputs (which it keeps, EffectiveOpts) with Q's own lanes.
  const bool lanes = (q_rows != nullptr || opts_.head_sums != nullptr) && opts_.sa_sums == nullptr;
  if (lanes && (!many_rows_ || opts_.head_sums != nullptr)) {
    const double total = RunInChunkLanes(q_rows != nullptr);
    if (q_rows != nullptr) *q_rows = total;
    return;
  }
  if (lanes) {
    Run(nullptr);
    ObjectiveRows rows;
    rows.N = N_;
    rows.K = nk_;
    rows.ht = nh_ * nt_;
    rows.lambda_ent = lambda_ent_;
    rows.entropy = entropy_ && rows.ht > 0;
    rows.grad = grad_.data();
    rows.hess = hess_.data();
    rows.output = work_.output.data();
    rows.attn = work_.attn.data();
    rows.log_attn = work_.log_attn.data();
    *q_rows = SumObjectiveRows(rows, [](size_t) {});
    return;
  }
  const size_t htt = nh_ * nt_ * nt_;
  std::vector<double> stat_chunk(stats_ ? htt : 0);
  // With the common maps every row adds the same floats: a chunk's row-order
  // sum of n copies of S, starting from 0, is 0 + n x S exactly (each
  // partial sum k x S needs at most 24 + log2(k) < 53 bits; the 0 + turns a
  // -0 into +0 as the first addition does), unless S is not finite.
  const bool same_stats = stats_ && common_maps_ != nullptr &&
                          std::all_of(common_maps_, common_maps_ + htt, [](float s) { return std::isfinite(s); });
  double total = 0.0;
  for (int c = 0; c < kSumChunks; ++c) {
    const size_t begin = static_cast<size_t>(ChunkBegin(N_, c));
    const size_t end = static_cast<size_t>(ChunkBegin(N_, c + 1));
    std::fill(stat_chunk.begin(), stat_chunk.end(), 0.0);
    double partial = 0.0;
    for (size_t r0 = begin; r0 < end; r0 += kLanes) {
      const Group g = ConsecutiveRows(r0, std::min(kLanes, end - r0));
      Rows(g);
      if (stats_ && !same_stats) {
        for (size_t j = 0; j < g.n; ++j) AddToStats(stat_chunk.data(), StoredMaps(g.row[j]));
      }
      if (q_rows != nullptr) partial = AddObjective(partial, g);
    }
    if (same_stats) {
      const double n = static_cast<double>(end - begin);
      for (size_t i = 0; i < htt; ++i) stat_chunk[i] = 0.0 + n * static_cast<double>(common_maps_[i]);
    }
    for (size_t i = 0; i < stat_chunk.size(); ++i) stat_total_[i] += stat_chunk[i];
    total += partial;
  }
  if (stats_) {
    for (size_t i = 0; i < htt; ++i) work_.head_maps[i] = inv_n_ * stat_total_[i];
    work_.has_head_maps = true;
  }
  if (q_rows != nullptr) *q_rows = total;
  RecordKept();
}

// With Q or the head sums: a group is one row from each of eight chunks, so
// the eight running sums (one per chunk, each in its chunk's row order) are
// independent lanes instead of one chain of 1 + H x T dependent adds per row.
// A chunk's extra last row goes through alone, every lane on it, continuing
// its chunk's sums. The head statistics keep one running sum per chunk as well.
double ForwardPass::RunInChunkLanes(bool with_q) {
  const size_t htt = nh_ * nt_ * nt_;
  HeadSums* heads = opts_.head_sums;
  // The readout heads' accumulators, then (sa_heads) the self-attention heads'.
  const bool sa_heads = heads != nullptr && heads->self_attention && sa_;
  const size_t nh = sa_heads ? 2 * nh_ : nh_;
  if (heads != nullptr) {
    heads->num.assign(nh_, 0.0);
    heads->den.assign(nh_, 0.0);
    heads->sa_num.assign(sa_heads ? nh_ : 0, 0.0);
    heads->sa_den.assign(sa_heads ? nh_ : 0, 0.0);
    if (sa_heads) {
      head_u_.assign((nh_ + 1) * nt_ * nk_, SplatD8(0.0));
      if (vd_.size() < nk_ * nt_) vd_.assign(nk_ * nt_, SplatD8(0.0));
    }
  }
  auto add_heads = [&](D8* num, D8* den) {
    AddHeadTerms(num, den);
    if (sa_heads) AddSelfAttnHeadTerms(num + nh_, den + nh_);
  };
  std::vector<D8> head_num(nh), head_den(nh), one_num(nh), one_den(nh);
  std::vector<double> lane_stats(stats_ ? kLanes * htt : 0);
  double total = 0.0;
  for (int c0 = 0; c0 < kSumChunks; c0 += static_cast<int>(kLanes)) {
    const ChunkGroup chunks = ChunkGroupAt(N_, c0);
    std::fill(lane_stats.begin(), lane_stats.end(), 0.0);
    std::fill(head_num.begin(), head_num.end(), SplatD8(0.0));
    std::fill(head_den.begin(), head_den.end(), SplatD8(0.0));
    D8 partial = SplatD8(0.0);
    for (size_t n = 0; n < chunks.common; ++n) {
      if (n % 8 == 0) Prefetch(chunks.first, n + 32);
      Group g = RowsOfChunks(chunks.first, n);
      if (n % kLanes == 0 && n + kLanes <= chunks.common) LoadBlock(chunks.first, n);
      if (n / kLanes < chunks.common / kLanes) g.block = static_cast<int>(n % kLanes);
      Rows(g);
      if (stats_) {
        ForLanes([&](size_t j) { AddToStats(lane_stats.data() + j * htt, StoredMaps(g.row[j])); });
      }
      if (with_q) partial = AddObjectiveLanes(partial, g);
      if (heads != nullptr) add_heads(head_num.data(), head_den.data());
    }
    double sums[kLanes];
    for (size_t j = 0; j < kLanes; ++j) {
      sums[j] = Lane(partial, j);
      for (size_t n = chunks.common; n < chunks.count[j]; ++n) {
        const Group g = OneRow(chunks.first[j] + n);
        Rows(g);
        if (stats_) AddToStats(lane_stats.data() + j * htt, StoredMaps(g.row[0]));
        if (with_q) sums[j] = AddObjective(sums[j], g);
        if (heads != nullptr) {
          for (size_t a = 0; a < nh; ++a) {
            one_num[a] = SplatD8(Lane(head_num[a], j));
            one_den[a] = SplatD8(Lane(head_den[a], j));
          }
          add_heads(one_num.data(), one_den.data());
          for (size_t a = 0; a < nh; ++a) {
            SetLane(head_num[a], j, Lane(one_num[a], 0));
            SetLane(head_den[a], j, Lane(one_den[a], 0));
          }
        }
      }
    }
    for (size_t j = 0; j < kLanes; ++j) {
      if (stats_) {
        for (size_t i = 0; i < htt; ++i) stat_total_[i] += lane_stats[j * htt + i];
      }
      total += sums[j];
      if (heads != nullptr) {
        for (size_t a = 0; a < nh_; ++a) {
          heads->num[a] += Lane(head_num[a], j);
          heads->den[a] += Lane(head_den[a], j);
        }
        for (size_t a = 0; a < (sa_heads ? nh_ : 0); ++a) {
          heads->sa_num[a] += Lane(head_num[nh_ + a], j);
          heads->sa_den[a] += Lane(head_den[nh_ + a], j);
        }
      }
    }
  }
  if (stats_) {
    for (size_t i = 0; i < htt; ++i) work_.head_maps[i] = inv_n_ * stat_total_[i];
    work_.has_head_maps = true;
  }
  RecordKept();
  return total;
}

// Eight chunks read eight places of every per-row array at once, too many
// streams for the hardware prefetcher: the lines of rows first[j] + n are
// asked for ahead (leaf ids hold 32 rows a line, gradients and hessians 8).
void ForwardPass::Prefetch(const size_t* first, size_t n) const {
  for (size_t j = 0; j < kLanes; ++j) {
    const size_t r = first[j] + n;
    if (r >= static_cast<size_t>(N_)) continue;
    if (n % 32 == 0) {
      for (size_t t = 0; t <= nt_; ++t) __builtin_prefetch(columns_[t] + r);
    }
    __builtin_prefetch(grad_.data() + r * nk_);
    __builtin_prefetch(hess_.data() + r * nk_);
  }
}

// What this pass formed and whether it wrote it back.
void ForwardPass::RecordKept() {
  BlockWork::Kept& kept = work_.kept;
  if (frozen_ || opts_.readout || uniform_) {
    kept.attention = keep_attention_;
    kept.uniform_attention = uniform_;
  }
  if (!sa_ || opts_.self_attn) kept.tokens = keep_tokens_;
  if (sa_ && opts_.self_attn && keep_tokens_) {
    work_.maps_shared = share_rows_;
    if (share_rows_) work_.shared_maps.assign(common_maps_, common_maps_ + nh_ * nt_ * nt_);
  }
  kept.mix = keep_mix_;
  kept.output = keep_output_;
}

// The leaf ids of the group's rows, tree by tree. Gathered, a lane loads the
// id after its own too, which exists for every tree but the gate (the last
// in the array); the gate's lanes load the id before theirs instead (the
// token trees come first).
void ForwardPass::LoadLeaves(const Group& g) {
  int32_t* leaf = leaves_.data();  // [t][lane]
  for (size_t t = 0; t <= nt_; ++t) {
    const int16_t* col = columns_[t];
    I8 ids;
    if (g.consecutive) {
      S8 narrow;
      std::memcpy(&narrow, col + g.row[0], sizeof narrow);
      ids = __builtin_convertvector(narrow, I8);
    } else {
      ids = GatherInt16(col, g.rows, t == nt_);
    }
    lanes::StoreI8(leaf + t * kLanes, ids);
  }
}

// Rows n .. n + 7 of eight chunks (first[j] + n .. in lane j) at once: each
// chunk's eight consecutive leaf ids of a tree (and gradients and hessians)
// are read as one vector and the eight vectors transposed, instead of eight
// gathers of one row from each chunk.
void ForwardPass::LoadBlock(const size_t* first, size_t n) {
  const size_t trees = nt_ + 1;
  I8 cols[kLanes];
  for (size_t t = 0; t < trees; ++t) {
    const int16_t* rows[kLanes];
    ForLanes([&](size_t j) { rows[j] = columns_[t] + first[j] + n; });
    TransposeInt16(rows, cols);
    ForLanes([&](size_t i) { lanes::StoreI8(block_leaves_.data() + (i * trees + t) * kLanes, cols[i]); });
  }
  if (nk_ != 1) return;
  D8 gh[kLanes];
  for (size_t a = 0; a < 2; ++a) {
    const double* base = a == 0 ? grad_.data() : hess_.data();
    const double* rows[kLanes];
    ForLanes([&](size_t j) { rows[j] = base + first[j] + n; });
    TransposeD8(rows, gh);
    ForLanes([&](size_t i) { block_gh_[2 * i + a] = gh[i]; });
  }
}

D8 ForwardPass::Grad(const Group& g, size_t k) const {
  if (g.block >= 0 && nk_ == 1) return block_gh_[2 * static_cast<size_t>(g.block)];
  return LoadRowsD(grad_.data(), nk_, g, k);
}

D8 ForwardPass::Hess(const Group& g, size_t k) const {
  if (g.block >= 0 && nk_ == 1) return block_gh_[2 * static_cast<size_t>(g.block) + 1];
  return LoadRowsD(hess_.data(), nk_, g, k);
}

// The group's token values: lane j of v_[k][t] is the value of token t's
// leaf of row j for output k.
void ForwardPass::LoadValues() {
  const size_t nt = nt_, nk = nk_;
  const I8 K = SplatI8(static_cast<int32_t>(nk));
  for (size_t t = 0; t < nt; ++t) {
    const I8 base = LoadI8(leaf_ + t * kLanes) * K;
    for (size_t k = 0; k < nk; ++k) {
      const I8 index = base + SplatI8(static_cast<int32_t>(k));
      v_[k * nt + t] = lookup_values_ && InTable32(index) ? Lookup32(values32_.data() + t * 32, index)
                                                          : Gather(value_base_[t], index);
    }
  }
}

void ForwardPass::Rows(const Group& g) {
  const size_t nt = nt_, nh = nh_, nk = nk_;
  const size_t ht = nh * nt;
  if (g.block >= 0) {
    leaf_ = block_leaves_.data() + static_cast<size_t>(g.block) * (nt + 1) * kLanes;
  } else {
    LoadLeaves(g);
    leaf_ = leaves_.data();
  }
  LoadValues();

  // Readout attention.
  if (uniform_ || opts_.readout) {
    if (uniform_) {
      for (size_t i = 0; i < ht; ++i) {
        a_[i] = SplatF8(frozen_attn_);
        la_[i] = SplatF8(frozen_log_);
      }
    } else {
      ReadoutSoftmax();
    }
    if (keep_attention_) {
      StoreRows(work_.attn.data(), ht, g, a_, ht);
      StoreRows(work_.log_attn.data(), ht, g, la_, ht);
    }
  } else {
    LoadRows(work_.attn.data(), ht, g, a_, ht);
    LoadRows(work_.log_attn.data(), ht, g, la_, ht);
  }

  // Token mix: the heads in order, from 0.
  for (size_t t = 0; t < nt; ++t) {
    F8 acc = SplatF8(0.0f);
    for (size_t h = 0; h < nh; ++h) acc = acc + SplatF8(rho_[h]) * a_[h * nt + t];
    mix_[t] = acc;
  }
  if (keep_mix_) StoreRows(work_.token_mix.data(), nt, g, mix_, nt);

  // Token outputs: x = V without self-attention.
  const F8* x = v_;
  if (sa_) {
    if (need_maps_) {
      if (opts_.self_attn) {
        SelfAttentionMaps(g);
      } else if (common_maps_ != nullptr) {
        if (!s_uniform_) {
          for (size_t i = 0; i < nh * nt * nt; ++i) s_[i] = SplatF8(common_maps_[i]);
          s_uniform_ = true;
        }
      } else {
        LoadRows(work_.sa_attn.data(), nh * nt * nt, g, s_, nh * nt * nt);
        s_uniform_ = false;
      }
    }
    if (opts_.self_attn) {
      SelfAttentionOutputs();
      if (keep_tokens_) StoreTokenOut(g, x_);
    } else {
      LoadTokenOut(g);
    }
    x = x_;
  } else if (keep_tokens_) {
    StoreTokenOut(g, v_);
  }

  // Output and residual of the second-order objective.
  for (size_t k = 0; k < nk; ++k) {
    D8 acc = SplatD8(0.0);
    for (size_t t = 0; t < nt; ++t) acc = acc + ToD8(mix_[t] * x[k * nt + t]);
    const D8 gr = Grad(g, k);
    hs_[k] = Hess(g, k);
    f_[k] = acc;
    res_[k] = gr + acc * hs_[k];
    if (keep_output_) {
      StoreRowsD(work_.output.data(), nk, g, k, acc);
      StoreRowsD(work_.residual.data(), nk, g, k, res_[k]);
    }
  }

  if (opts_.token_weights) TokenWeights(g);
  if (opts_.grad_readout && !frozen_) ReadoutGradients(g, x);
  if (grad_sa_) SelfAttentionGradients(g);
}

// Softmax of every head's scores (maximum subtracted, expf, sum in token
// order, times the rounded reciprocal), with its logarithm. The expf and
// logf of all heads go through the vector forms at once.
void ForwardPass::ReadoutSoftmax() {
  const size_t nt = nt_, nh = nh_;
  if (nt == 0) return;
  const int32_t* leaf = leaf_;
  // Entry ((h*T + t)*G + g)*Lmax + l.
  const I8 gate = LoadI8(leaf + nt * kLanes) * SplatI8(static_cast<int32_t>(readout_leaves_));
  size_t paired = 0;  // heads read in pairs
  if (!readout_pairs_.empty()) {
    // Entry ((p*T + t)*G + g)*Lmax + l of the pairs' table holds heads 2p
    // and 2p + 1 side by side: each lane reads its two scores as one double.
    // A lane whose gate and leaf point outside its token's part of the table
    // leaves the whole group to the gathers, which read where the single
    // table does.
    alignas(32) int32_t index[kLanes];
    const I8 part = SplatI8(static_cast<int32_t>(readout_gate_));
    bool inside = true;
    for (size_t t = 0; t < nt && inside; ++t) {
      using lanes::U8;
      inside = lanes::AllLanes(reinterpret_cast<U8>(gate + LoadI8(leaf + t * kLanes)) < reinterpret_cast<U8>(part));
    }
    if (inside) {
      paired = nh - nh % 2;
      for (size_t t = 0; t < nt; ++t) {
        lanes::StoreI8(index, gate + LoadI8(leaf + t * kLanes));
        for (size_t h = 0; h < paired; h += 2) {
          const float* table = readout_pairs_.data() + ((h / 2) * nt + t) * readout_gate_ * 2;
          LoadPairs(table, index, a_[h * nt + t], a_[(h + 1) * nt + t]);
        }
      }
    }
  }
  for (size_t h = 0; h < nh; ++h) {
    const float* table = readout_table_ + h * nt * readout_gate_;
    F8* a = a_ + h * nt;
    F8* la = la_ + h * nt;
    if (h >= paired) {
      for (size_t t = 0; t < nt; ++t) {
        a[t] = Gather(table + t * readout_gate_, gate + LoadI8(leaf + t * kLanes));
      }
    }
    F8 m = a[0];
    for (size_t t = 1; t < nt; ++t) m = a[t] > m ? a[t] : m;
    for (size_t t = 0; t < nt; ++t) {
      const F8 d = a[t] - m;
      la[t] = d;
      a[t] = d;
    }
  }
  ExpLanes(a_, nh * nt);
  for (size_t h = 0; h < nh; ++h) {
    const F8* a = a_ + h * nt;
    F8 s = SplatF8(0.0f);
    for (size_t t = 0; t < nt; ++t) s = s + a[t];
    sums_[h] = s + SplatF8(1e-15f);
  }
  for (size_t h = 0; h < nh; ++h) log_sums_[h] = vmath::Log8(sums_[h]);
  for (size_t h = 0; h < nh; ++h) {
    F8* a = a_ + h * nt;
    F8* la = la_ + h * nt;
    const F8 inv = SplatF8(1.0f) / sums_[h];
    for (size_t t = 0; t < nt; ++t) {
      la[t] = la[t] - log_sums_[h];
      a[t] = a[t] * inv;
    }
  }
}

// Token values are stored [k][t] in the scratch and [t][k] in the work rows.
void ForwardPass::StoreTokenOut(const Group& g, const F8* x) {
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

void ForwardPass::LoadTokenOut(const Group& g) {
  const size_t nt = nt_, nk = nk_;
  if (nk == 1) {
    LoadRows(work_.token_out.data(), nt, g, x_, nt);
    return;
  }
  const size_t s = nt * nk;
  for (size_t t = 0; t < nt; ++t) {
    for (size_t k = 0; k < nk; ++k) {
      const float* p = work_.token_out.data() + t * nk + k;
      ForLanes([&](size_t j) { x_[k * nt + t][j] = p[g.row[j] * s]; });
    }
  }
}

// d f[k] / d z_t = rho_h * A_t * (x_t[k] - U_h[k]).
void ForwardPass::ReadoutGradients(const Group& g, const F8* x) {
  const size_t nt = nt_, nh = nh_, nk = nk_;
  D8* U = sum_;
  for (size_t h = 0; h < nh; ++h) {
    const F8* a = a_ + h * nt;
    const F8* la = la_ + h * nt;
    WeightedSums(a, x, nt, nk, U);
    D8 ent = SplatD8(0.0);
    if (entropy_) {
      for (size_t t = 0; t < nt; ++t) ent = ent + (ToD8(la[t]) + SplatD8(1.0)) * ToD8(a[t]);
    }
    const F8 rho = SplatF8(rho_[h]);
    for (size_t t = 0; t < nt; ++t) {
      const D8 cw = ToD8(rho * a[t]);
      F8 gs = SplatF8(0.0f);
      F8 cs = SplatF8(0.0f);
      for (size_t k = 0; k < nk; ++k) AddDerivative(gs, cs, (ToD8(x[k * nt + t]) - U[k]) * cw, res_[k], hs_[k]);
      if (entropy_) gs = gs + ToF8((SplatD8(lambda_ent_) * ToD8(a[t])) * ((ToD8(la[t]) + SplatD8(1.0)) - ent));
      g_[h * nt + t] = gs;
      c_[h * nt + t] = cs + SplatF8(eps_);
    }
  }
  StoreRows(work_.readout_grad.data(), nh * nt, g, g_, nh * nt);
  StoreRows(work_.readout_hess.data(), nh * nt, g, c_, nh * nt);
}

// The group's terms of the head refit (Refitter::RefitHeads, in its order):
// for head a, token t, output k, with v = rho_a (A_at - mix_t) the derivative
// of the mix in logit a, num_a = fma(res_k x, v, num_a) and den_a =
// fma(h_k x x v, v, den_a), x the token output.
void ForwardPass::AddHeadTerms(D8* num, D8* den) const {
  const size_t nt = nt_, nh = nh_, nk = nk_;
  const F8* x = sa_ ? x_ : v_;
  for (size_t a = 0; a < nh; ++a) {
    const F8 rho = SplatF8(rho_[a]);
    for (size_t t = 0; t < nt; ++t) {
      const D8 v = ToD8(rho * (a_[a * nt + t] - mix_[t]));
      for (size_t k = 0; k < nk; ++k) {
        const D8 xk = ToD8(x[k * nt + t]);
        num[a] = Fma(res_[k] * xk, v, num[a]);
        den[a] = Fma(((hs_[k] * xk) * xk) * v, v, den[a]);
      }
    }
  }
}

// The group's terms of the self-attention head refit (Refitter::RefitHeads,
// in its order), over the raw leaf values V: U[h][t][k] = the fused sum over
// m of S[h][t][m] V[m][k], Ubar[t][k] = the sum over h of rhoA_h U[h][t][k],
// and for head a and output k, I = the fused sum over t of mix_t (U[a][t][k]
// - Ubar[t][k]), J = I (eta rhoA_a), num_a = fma(res_k, J, num_a), den_a =
// fma(J h_k, J, den_a).
void ForwardPass::AddSelfAttnHeadTerms(D8* num, D8* den) {
  const size_t nt = nt_, nh = nh_, nk = nk_;
  for (size_t i = 0; i < nk * nt; ++i) vd_[i] = ToD8(v_[i]);
  D8* U = head_u_.data();
  D8* Ubar = U + nh * nt * nk;
  // Four tokens' chains in m side by side, in registers.
  const auto map = [&](size_t i) { return common_maps_ != nullptr ? SplatD8(map_d_[i]) : ToD8(s_[i]); };
  for (size_t h = 0; h < nh; ++h) {
    for (size_t k = 0; k < nk; ++k) {
      size_t t = 0;
      for (; t + 4 <= nt; t += 4) {
        const size_t i = (h * nt + t) * nt;
        D8 u0 = SplatD8(0.0), u1 = u0, u2 = u0, u3 = u0;
        for (size_t m = 0; m < nt; ++m) {
          const D8 vm = vd_[k * nt + m];
          u0 = Fma(map(i + m), vm, u0);
          u1 = Fma(map(i + nt + m), vm, u1);
          u2 = Fma(map(i + 2 * nt + m), vm, u2);
          u3 = Fma(map(i + 3 * nt + m), vm, u3);
        }
        U[(h * nt + t) * nk + k] = u0;
        U[(h * nt + t + 1) * nk + k] = u1;
        U[(h * nt + t + 2) * nk + k] = u2;
        U[(h * nt + t + 3) * nk + k] = u3;
      }
      for (; t < nt; ++t) {
        D8 u = SplatD8(0.0);
        for (size_t m = 0; m < nt; ++m) u = Fma(map((h * nt + t) * nt + m), vd_[k * nt + m], u);
        U[(h * nt + t) * nk + k] = u;
      }
    }
  }
  for (size_t i = 0; i < nt * nk; ++i) {
    D8 ub = SplatD8(0.0);
    for (size_t h = 0; h < nh; ++h) ub = ub + SplatD8(static_cast<double>(rhoA_[h])) * U[h * nt * nk + i];
    Ubar[i] = ub;
  }
  for (size_t a = 0; a < nh; ++a) {
    const D8 scale = SplatD8(eta_ * rhoA_[a]);
    for (size_t k = 0; k < nk; ++k) {
      D8 I = SplatD8(0.0);
      for (size_t t = 0; t < nt; ++t) I = Fma(ToD8(mix_[t]), U[(a * nt + t) * nk + k] - Ubar[t * nk + k], I);
      const D8 J = I * scale;
      num[a] = Fma(res_[k], J, num[a]);
      den[a] = Fma(J * hs_[k], J, den[a]);
    }
  }
}

void ForwardPass::AddToStats(double* acc, const float* S) const {
  const size_t n = nh_ * nt_ * nt_;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    lanes::StoreD4(acc + i, lanes::LoadD4(acc + i) + lanes::ToD4(lanes::LoadF4(S + i)));
  }
  for (; i < n; ++i) acc[i] += S[i];
}

// The group's terms of the block objective, added to the chunk's running sum
// in the order of Refitter::EvaluateQ: row by row, outputs first, then heads
// x tokens. The terms are formed eight rows at a time.
double ForwardPass::AddObjective(double partial, const Group& g) {
  const size_t count = ObjectiveTerms(g);
  const D8* terms = q_terms_.data();
  for (size_t j = 0; j < g.n; ++j) {
    for (size_t i = 0; i < count; ++i) partial += Lane(terms[i], j);
  }
  return partial;
}

// The same with lane j's row in chunk j: each lane is its own running sum.
D8 ForwardPass::AddObjectiveLanes(D8 partial, const Group& g) {
  const size_t count = ObjectiveTerms(g);
  const D8* terms = q_terms_.data();
  for (size_t i = 0; i < count; ++i) partial = partial + terms[i];
  return partial;
}

// The terms of the group's rows into q_terms_; returns their count.
size_t ForwardPass::ObjectiveTerms(const Group& g) {
  const size_t nk = nk_, ht = nh_ * nt_;
  D8* terms = q_terms_.data();
  for (size_t k = 0; k < nk; ++k) {
    const D8 gk = Grad(g, k);
    terms[k] = gk * f_[k] + f_[k] * (f_[k] * (hs_[k] * SplatD8(0.5)));
  }
  const bool entropy = entropy_ && ht > 0;
  if (entropy) {
    const D8 lent = SplatD8(lambda_ent_);
    for (size_t i = 0; i < ht; ++i) terms[nk + i] = (lent * ToD8(a_[i])) * ToD8(la_[i]);
  }
  return nk + (entropy ? ht : 0);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::forward
