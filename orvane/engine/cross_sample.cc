// Tier-3 cross-sample mixing in training: every training row's block output is
// blended with the kernel-weighted mean of the context rows' outputs, weight
// exp(-(M - m_c) / tau), m_c the number of the block's trees in which context
// row c shares the row's leaf and M the largest m_c. Context rows are left out
// of their own mean.
//
// Rows with equal leaves in every tree (one leaf signature) have equal means,
// so the mean is computed once per signature. A mean visits only the context
// rows sharing at least one leaf with the row, found through the context rows
// grouped by global leaf id; the others all weigh kernel[M] and enter through
// the precomputed column sums.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "orvane/engine/block_trainer.h"

namespace orvane {

namespace {

// 7 bits per tree, 9 trees per word: code 0 = no valid leaf, else leaf + 1.
struct Signature {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const Signature&) const = default;
};

// Speeds up the grouping only; group numbers follow the first row of each
// signature, whatever the hash.
struct SignatureHash {
  size_t operator()(const Signature& s) const {
    return static_cast<size_t>(Mix64(s.lo ^ Mix64(s.hi + kGolden64)));
  }
};

constexpr int64_t kGammaChunk = 4096;

}  // namespace

void BlockTrainer::ApplyCrossSample(const std::vector<int32_t>& leaf_counts) {
  const int64_t N = num_rows;
  const size_t K = static_cast<size_t>(num_outputs);
  const int32_t nt = static_cast<int32_t>(leaf_counts.size());
  const int64_t C = static_cast<int64_t>(context_rows.size());
  const int16_t* leaves = work.leaf_ids.data();
  auto leaf_of = [&](int32_t t, int64_t r) -> int32_t {
    const int32_t l = leaves[static_cast<size_t>(t) * static_cast<size_t>(N) + static_cast<size_t>(r)];
    return (l >= 0 && l < leaf_counts[static_cast<size_t>(t)]) ? l : -1;
  };
  num_trees_ = nt;

  // 1. Context index of every row, once per run.
  if (row_context.empty()) {
    row_context.assign(static_cast<size_t>(N), -1);
    for (int64_t c = 0; c < C; ++c) {
      row_context[static_cast<size_t>(context_rows[static_cast<size_t>(c)])] = static_cast<int32_t>(c);
    }
  }

  // 2-3. Context rows grouped by global leaf (counting sort, c ascending).
  tree_offsets.assign(static_cast<size_t>(nt) + 1, 0);
  for (int32_t t = 0; t < nt; ++t) {
    const size_t ts = static_cast<size_t>(t);
    tree_offsets[ts + 1] = tree_offsets[ts] + leaf_counts[ts];
  }
  const int32_t total = tree_offsets[static_cast<size_t>(nt)];
  leaf_offsets.assign(static_cast<size_t>(total) + 1, 0);
  for (int32_t t = 0; t < nt; ++t) {
    for (int64_t c = 0; c < C; ++c) {
      const int32_t l = leaf_of(t, context_rows[static_cast<size_t>(c)]);
      if (l >= 0) ++leaf_offsets[static_cast<size_t>(tree_offsets[static_cast<size_t>(t)] + l) + 1];
    }
  }
  for (size_t id = 0; id < static_cast<size_t>(total); ++id) leaf_offsets[id + 1] += leaf_offsets[id];
  leaf_rows.assign(static_cast<size_t>(leaf_offsets[static_cast<size_t>(total)]), 0);
  leaf_cursor.assign(leaf_offsets.begin(), leaf_offsets.end() - 1);
  for (int32_t t = 0; t < nt; ++t) {
    for (int64_t c = 0; c < C; ++c) {
      const int32_t l = leaf_of(t, context_rows[static_cast<size_t>(c)]);
      if (l < 0) continue;
      const size_t id = static_cast<size_t>(tree_offsets[static_cast<size_t>(t)] + l);
      leaf_rows[static_cast<size_t>(leaf_cursor[id]++)] = static_cast<int32_t>(c);
    }
  }

  // 4. Context outputs and their column sums.
  context_outputs.resize(static_cast<size_t>(C) * K);
  output_sum.assign(K, 0.0);
  for (int64_t c = 0; c < C; ++c) {
    const double* f = work.output.data() + static_cast<size_t>(context_rows[static_cast<size_t>(c)]) * K;
    for (size_t k = 0; k < K; ++k) {
      context_outputs[static_cast<size_t>(c) * K + k] = f[k];
      output_sum[k] += f[k];
    }
  }

  // 5. Temperature candidates and their kernel tables.
  const double tau0 = config.row_tau;
  const double cand[3] = {tau0, std::max(tau0 * 0.5, 1e-6), 2.0 * tau0};
  const int32_t P = config.row_tau_search ? 3 : 1;
  num_candidates_ = P;
  const size_t width = static_cast<size_t>(nt) + 1;
  kernels_.resize(static_cast<size_t>(P) * width);
  for (int32_t u = 0; u < P; ++u) {
    double* kernel = kernels_.data() + static_cast<size_t>(u) * width;
    for (size_t d = 0; d < width; ++d) kernel[d] = std::exp(-static_cast<double>(d) / cand[u]);
  }

  // 6. Leaf-signature groups, numbered in order of their first row. Two words
  // hold up to 18 trees of at most 127 leaves (the settings allow 17 trees of
  // 64); beyond that every row is a group of its own.
  const bool packable = nt <= 18 && std::all_of(leaf_counts.begin(), leaf_counts.end(),
                                                  [](int32_t L) { return L <= 127; });
  std::unordered_map<Signature, int32_t, SignatureHash> groups;
  groups.reserve(static_cast<size_t>(N / 4));
  row_group.resize(static_cast<size_t>(N));
  group_rows.clear();
  for (int64_t r = 0; r < N; ++r) {
    if (!packable) {
      row_group[static_cast<size_t>(r)] = static_cast<int32_t>(r);
      group_rows.push_back(static_cast<int32_t>(r));
      continue;
    }
    Signature sig;
    for (int32_t t = 0; t < nt; ++t) {
      const uint64_t code = static_cast<uint64_t>(leaf_of(t, r) + 1);
      if (t < 9) {
        sig.lo |= code << (7 * t);
      } else {
        sig.hi |= code << (7 * (t - 9));
      }
    }
    const auto [it, inserted] = groups.try_emplace(sig, static_cast<int32_t>(group_rows.size()));
    if (inserted) group_rows.push_back(static_cast<int32_t>(r));
    row_group[static_cast<size_t>(r)] = it->second;
  }

  // 7. One mean per group, one leave-one-out mean per context row.
  const size_t num_groups = group_rows.size();
  const size_t ps = static_cast<size_t>(P);
  const size_t pk = ps * K;
  group_mix.resize(num_groups * pk);
  group_valid.resize(num_groups * ps);
  context_mix.resize(static_cast<size_t>(C) * pk);
  context_valid.resize(static_cast<size_t>(C) * ps);
  std::vector<uint8_t> counters(static_cast<size_t>(C), 0);
  std::vector<int32_t> touched;
  touched.reserve(static_cast<size_t>(C));
  for (size_t g = 0; g < num_groups; ++g) {
    MixRowFromContext(group_rows[g], -1, counters, touched, &group_mix[g * pk], &group_valid[g * ps]);
  }
  for (int64_t c = 0; c < C; ++c) {
    const size_t cs = static_cast<size_t>(c);
    MixRowFromContext(context_rows[cs], static_cast<int32_t>(c), counters, touched, &context_mix[cs * pk],
                      &context_valid[cs * ps]);
  }
  auto source = [&](int64_t r, const double*& mix, const uint8_t*& valid) {
    const int32_t c = row_context[static_cast<size_t>(r)];
    if (c >= 0) {
      mix = &context_mix[static_cast<size_t>(c) * pk];
      valid = &context_valid[static_cast<size_t>(c) * ps];
    } else {
      const size_t g = static_cast<size_t>(row_group[static_cast<size_t>(r)]);
      mix = &group_mix[g * pk];
      valid = &group_valid[g * ps];
    }
  };

  // 8. First and second derivatives at gamma = 0 of the second-order
  // objective along f + gamma (mix - f), in chunks of 4096 rows.
  double A[3] = {0.0, 0.0, 0.0};
  double B[3] = {0.0, 0.0, 0.0};
  for (int64_t begin = 0; begin < N; begin += kGammaChunk) {
    const int64_t end = std::min(N, begin + kGammaChunk);
    double a[3] = {0.0, 0.0, 0.0};
    double b[3] = {0.0, 0.0, 0.0};
    for (int64_t r = begin; r < end; ++r) {
      const double* mix;
      const uint8_t* valid;
      source(r, mix, valid);
      const size_t row = static_cast<size_t>(r) * K;
      for (int32_t u = 0; u < P; ++u) {
        if (!valid[u]) continue;
        const double* m = mix + static_cast<size_t>(u) * K;
        for (size_t k = 0; k < K; ++k) {
          const double f = work.output[row + k];
          const double g = grad[row + k];
          const double h = hess[row + k];
          const double d = m[k] - f;
          a[u] += d * (g + f * h);
          b[u] += d * d * h;
        }
      }
    }
    for (int32_t u = 0; u < P; ++u) {
      A[u] += a[u];
      B[u] += b[u];
    }
  }

  // 9-10. Closed-form gamma per candidate; the largest decrease wins, ties
  // keep the earlier candidate.
  double best_dl = 0.0;
  double best_gamma = 0.0;
  int32_t best = 0;
  for (int32_t u = 0; u < P; ++u) {
    double gamma = B[u] > 1e-30 ? -A[u] / B[u] : 0.0;
    gamma = std::min(gamma, 1.0);
    gamma = std::max(gamma, 0.0);
    const double dl = std::fma(gamma, A[u], B[u] * (gamma * (gamma * 0.5)));
    if (dl < best_dl) {
      best_dl = dl;
      best_gamma = gamma;
      best = u;
    }
  }
  cross_mix = static_cast<float>(best_gamma);
  row_tau = static_cast<float>(cand[best]);

  // 11. Blend the rows whose mean exists; residual and the rest of the work
  // arrays stay as they are.
  if (!(best_gamma > 0.0)) return;
  for (int64_t r = 0; r < N; ++r) {
    const double* mix;
    const uint8_t* valid;
    source(r, mix, valid);
    if (!valid[best]) continue;
    const double* m = mix + static_cast<size_t>(best) * K;
    double* f = work.output.data() + static_cast<size_t>(r) * K;
    for (size_t k = 0; k < K; ++k) f[k] = f[k] + (m[k] - f[k]) * best_gamma;
  }
}

void BlockTrainer::MixRowFromContext(int32_t row, int32_t self, std::vector<uint8_t>& counters,
                                     std::vector<int32_t>& touched, double* mix, uint8_t* valid) const {
  const size_t N = static_cast<size_t>(num_rows);
  const size_t K = static_cast<size_t>(num_outputs);
  const int64_t C = static_cast<int64_t>(context_rows.size());
  const int32_t P = num_candidates_;
  const size_t width = static_cast<size_t>(num_trees_) + 1;

  // 1. Matches with every context row sharing a leaf.
  touched.clear();
  for (int32_t t = 0; t < num_trees_; ++t) {
    const int32_t first = tree_offsets[static_cast<size_t>(t)];
    const int32_t l = work.leaf_ids[static_cast<size_t>(t) * N + static_cast<size_t>(row)];
    if (l < 0 || l >= tree_offsets[static_cast<size_t>(t) + 1] - first) continue;
    const size_t id = static_cast<size_t>(first + l);
    for (int32_t p = leaf_offsets[id]; p < leaf_offsets[id + 1]; ++p) {
      const int32_t c = leaf_rows[static_cast<size_t>(p)];
      if (counters[static_cast<size_t>(c)]++ == 0) touched.push_back(c);
    }
  }

  // 2-3. Best match count among the others.
  int32_t M = 0;
  for (int32_t c : touched) {
    if (c != self) M = std::max<int32_t>(M, counters[static_cast<size_t>(c)]);
  }
  const int64_t n_other = self >= 0 ? C - 1 : C;

  // 4. Kernel means: every context row starts at weight w0 = kernel[M] through
  // the column sums; rows sharing leaves add their weight above w0.
  for (int32_t u = 0; u < P; ++u) {
    valid[u] = 0;
    if (n_other <= 0) continue;
    const double* kernel = kernels_.data() + static_cast<size_t>(u) * width;
    double* m = mix + static_cast<size_t>(u) * K;
    const double w0 = kernel[M];
    for (size_t k = 0; k < K; ++k) m[k] = w0 * output_sum[k];
    if (self >= 0) {
      const double* own = context_outputs.data() + static_cast<size_t>(self) * K;
      for (size_t k = 0; k < K; ++k) m[k] = std::fma(-w0, own[k], m[k]);
    }
    double S = w0 * static_cast<double>(n_other);
    for (int32_t c : touched) {
      if (c == self) continue;
      const double diff = kernel[M - counters[static_cast<size_t>(c)]] - w0;
      S += diff;
      const double* out = context_outputs.data() + static_cast<size_t>(c) * K;
      for (size_t k = 0; k < K; ++k) m[k] = std::fma(diff, out[k], m[k]);
    }
    if (S > 1e-300) {
      const double inv = 1.0 / S;
      for (size_t k = 0; k < K; ++k) m[k] = m[k] * inv;
      valid[u] = 1;
    }
  }

  // 5. Counters back to 0 for the next row.
  for (int32_t c : touched) counters[static_cast<size_t>(c)] = 0;
}

}  // namespace orvane
