// Tier-3 cross-sample mixing in training: every training row's block output is
// blended with the kernel-weighted mean of the context rows' outputs, weight
// exp(-(M - m_c) / tau), m_c the number of the block's trees in which context
// row c shares the row's leaf and M the largest m_c. Context rows are left out
// of their own mean.
//
// Rows with equal leaves in every tree (one leaf signature) have equal means,
// so the mean is computed once per signature. A mean visits only the context
// rows sharing at least one leaf with the row, found through the context rows
// grouped by leaf (ContextLeafIndex); the others all weigh kernel[M] and enter
// through the precomputed column sums.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "orvane/engine/blocks/block_trainer.h"
#include "orvane/engine/blocks/cross_sample_rows.h"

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

// Candidate temperatures: the setting alone, or with row_tau_search also half
// of it (kept above 1e-6) and twice it. The order matters: a tie in the
// objective keeps the earlier candidate.
std::array<double, 3> TemperatureCandidates(const Config& config) {
  const double tau0 = config.row_tau;
  return {tau0, std::max(tau0 * 0.5, 1e-6), 2.0 * tau0};
}

struct Blend {
  int32_t candidate = 0;
  double gamma = 0.0;
};

// Closed-form gamma per candidate from the first (A) and second (B)
// derivatives, clamped to [0, 1]; the largest decrease of the second-order
// objective wins, ties keep the earlier candidate, and no decrease keeps
// gamma 0.
Blend ChooseBlend(const double* A, const double* B, int32_t P) {
  double best_dl = 0.0;
  Blend best;
  for (int32_t u = 0; u < P; ++u) {
    double gamma = B[u] > 1e-30 ? -A[u] / B[u] : 0.0;
    gamma = std::min(gamma, 1.0);
    gamma = std::max(gamma, 0.0);
    const double dl = std::fma(gamma, A[u], B[u] * (gamma * (gamma * 0.5)));
    if (dl < best_dl) {
      best_dl = dl;
      best.gamma = gamma;
      best.candidate = u;
    }
  }
  return best;
}

}  // namespace

void BlockTrainer::ApplyCrossSample(const std::vector<int32_t>& leaf_counts) {
  num_trees_ = static_cast<int32_t>(leaf_counts.size());
  IndexContextRows();
  context_index.Build(leaf_counts, work.leaf_ids.data(), static_cast<size_t>(num_rows), context_rows.data(),
                      static_cast<int64_t>(context_rows.size()));
  GatherContextOutputs();
  const std::array<double, 3> taus = TemperatureCandidates(config);
  MakeKernels(taus.data(), config.row_tau_search ? 3 : 1);
  GroupRowsBySignature(leaf_counts);
  ComputeContextMeans();
  double A[3] = {0.0, 0.0, 0.0};
  double B[3] = {0.0, 0.0, 0.0};
  BlendDerivatives(A, B);
  const Blend blend = ChooseBlend(A, B, num_candidates_);
  cross_mix = static_cast<float>(blend.gamma);
  row_tau = static_cast<float>(taus[static_cast<size_t>(blend.candidate)]);
  if (blend.gamma > 0.0) BlendOutputs(blend.candidate, blend.gamma);
}

// The context rows are fixed for the run, so their positions are found once.
void BlockTrainer::IndexContextRows() {
  if (!row_context.empty()) return;
  row_context.assign(static_cast<size_t>(num_rows), -1);
  for (size_t c = 0; c < context_rows.size(); ++c) {
    row_context[static_cast<size_t>(context_rows[c])] = static_cast<int32_t>(c);
  }
}

// A contiguous copy of the context rows' outputs for the means' inner loops,
// and their column sums, rows added in context order.
void BlockTrainer::GatherContextOutputs() {
  const size_t K = static_cast<size_t>(num_outputs);
  const size_t C = context_rows.size();
  context_outputs.resize(C * K);
  output_sum.assign(K, 0.0);
  for (size_t c = 0; c < C; ++c) {
    const double* f = work.output.data() + static_cast<size_t>(context_rows[c]) * K;
    for (size_t k = 0; k < K; ++k) {
      context_outputs[c * K + k] = f[k];
      output_sum[k] += f[k];
    }
  }
}

void BlockTrainer::MakeKernels(const double* taus, int32_t num_candidates) {
  num_candidates_ = num_candidates;
  const size_t width = static_cast<size_t>(num_trees_) + 1;
  kernels_.resize(static_cast<size_t>(num_candidates) * width);
  for (int32_t u = 0; u < num_candidates; ++u) {
    double* kernel = kernels_.data() + static_cast<size_t>(u) * width;
    for (size_t d = 0; d < width; ++d) kernel[d] = std::exp(-static_cast<double>(d) / taus[u]);
  }
}

// Leaf-signature groups, numbered in order of their first row. Two words hold
// up to 18 trees of at most 127 leaves (the settings allow 17 trees of 64);
// beyond that every row is a group of its own.
void BlockTrainer::GroupRowsBySignature(const std::vector<int32_t>& leaf_counts) {
  const int64_t N = num_rows;
  const int32_t nt = num_trees_;
  const int16_t* leaves = work.leaf_ids.data();
  auto leaf_of = [&](int32_t t, int64_t r) -> int32_t {
    const int32_t l = leaves[static_cast<size_t>(t) * static_cast<size_t>(N) + static_cast<size_t>(r)];
    return (l >= 0 && l < leaf_counts[static_cast<size_t>(t)]) ? l : -1;
  };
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
}

// One mean per group, from its first row, and one leave-one-out mean per
// context row: a context row's group mean would count the row itself. The
// means run in the kernels of cross_sample_rows.cc.
void BlockTrainer::ComputeContextMeans() {
  const size_t C = context_rows.size();
  const size_t num_groups = group_rows.size();
  const size_t ps = static_cast<size_t>(num_candidates_);
  const size_t pk = ps * static_cast<size_t>(num_outputs);
  group_mix.resize(num_groups * pk);
  group_valid.resize(num_groups * ps);
  context_mix.resize(C * pk);
  context_valid.resize(C * ps);
  ContextMeanInputs in;
  in.leaf_ids = work.leaf_ids.data();
  in.N = static_cast<size_t>(num_rows);
  in.num_trees = num_trees_;
  in.K = static_cast<size_t>(num_outputs);
  in.candidates = num_candidates_;
  in.kernels = kernels_.data();
  in.output_sum = output_sum.data();
  in.context_outputs = context_outputs.data();
  in.num_context = static_cast<int64_t>(C);
  in.index = &context_index;
  ContextMeans(in, group_rows.data(), num_groups, context_rows.data(), group_mix.data(), group_valid.data(),
               context_mix.data(), context_valid.data());
}

void BlockTrainer::MeansOfRow(int64_t r, const double*& mix, const uint8_t*& valid) const {
  const size_t ps = static_cast<size_t>(num_candidates_);
  const size_t pk = ps * static_cast<size_t>(num_outputs);
  const int32_t c = row_context[static_cast<size_t>(r)];
  if (c >= 0) {
    mix = &context_mix[static_cast<size_t>(c) * pk];
    valid = &context_valid[static_cast<size_t>(c) * ps];
  } else {
    const size_t g = static_cast<size_t>(row_group[static_cast<size_t>(r)]);
    mix = &group_mix[g * pk];
    valid = &group_valid[g * ps];
  }
}

// First (A) and second (B) derivatives at gamma = 0 of the second-order
// objective along f + gamma (mix - f), per candidate. Summed in chunks of
// 4096 rows whose partial sums are then added in chunk order; the trained
// blend weight, and so the model file, depends on this order of additions.
void BlockTrainer::BlendDerivatives(double* A, double* B) const {
  const int64_t N = num_rows;
  const size_t K = static_cast<size_t>(num_outputs);
  const int32_t P = num_candidates_;
  for (int64_t begin = 0; begin < N; begin += kGammaChunk) {
    const int64_t end = std::min(N, begin + kGammaChunk);
    double a[3] = {0.0, 0.0, 0.0};
    double b[3] = {0.0, 0.0, 0.0};
    for (int64_t r = begin; r < end; ++r) {
      const double* mix;
      const uint8_t* valid;
      MeansOfRow(r, mix, valid);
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
}

// Blends the rows whose mean exists; the residual and the rest of the work
// arrays stay as they are.
void BlockTrainer::BlendOutputs(int32_t candidate, double gamma) {
  const size_t K = static_cast<size_t>(num_outputs);
  for (int64_t r = 0; r < num_rows; ++r) {
    const double* mix;
    const uint8_t* valid;
    MeansOfRow(r, mix, valid);
    if (!valid[candidate]) continue;
    const double* m = mix + static_cast<size_t>(candidate) * K;
    double* f = work.output.data() + static_cast<size_t>(r) * K;
    for (size_t k = 0; k < K; ++k) f[k] = f[k] + (m[k] - f[k]) * gamma;
  }
}

}  // namespace orvane
