// The tier-3 context means (cross_sample_rows.h). A kernel source, compiled
// once per instruction-set level (orvane/core/isa.h): the means are chains
// of fused steps, one instruction each from avx2 on, where the baseline
// calls libm (bench: tier-3 iterations spend about half their time here).
#include "orvane/engine/blocks/cross_sample_rows.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvane {
inline namespace ORVANE_ISA {

namespace {

// The context means of one row for every temperature candidate (mix: P x K,
// valid: P). self: the row's own context index, left out of its mean, or
// -1. counters (C entries, all 0) and touched are scratch and come back
// cleared.
void MixRowFromContext(const ContextMeanInputs& in, int32_t row, int32_t self, std::vector<uint8_t>& counters,
                       std::vector<int32_t>& touched, double* mix, uint8_t* valid) {
  const size_t N = in.N;
  const size_t K = in.K;
  const int64_t C = in.num_context;
  const int32_t P = in.candidates;
  const size_t width = static_cast<size_t>(in.num_trees) + 1;

  // Matches with every context row sharing a leaf.
  touched.clear();
  for (int32_t t = 0; t < in.num_trees; ++t) {
    const int32_t l = in.leaf_ids[static_cast<size_t>(t) * N + static_cast<size_t>(row)];
    in.index->CountMatches(t, l, counters.data(), touched);
  }

  // Best match count among the others.
  int32_t M = 0;
  for (int32_t c : touched) {
    if (c != self) M = std::max<int32_t>(M, counters[static_cast<size_t>(c)]);
  }
  const int64_t n_other = self >= 0 ? C - 1 : C;

  // Kernel means: every context row starts at weight w0 = kernel[M] through
  // the column sums; rows sharing leaves add their weight above w0.
  // Evaluation's mean (Booster::MixWithContext) differs on purpose: here a
  // context row is left out of its own mean, where it would otherwise weigh
  // the most and pull the blend weight up, and the sums are fused and scaled
  // by 1 / S where evaluation's are not. Trained blend weights and saved
  // predictions depend on each rounding as it is, so the two stay apart.
  for (int32_t u = 0; u < P; ++u) {
    valid[u] = 0;
    if (n_other <= 0) continue;
    const double* kernel = in.kernels + static_cast<size_t>(u) * width;
    double* m = mix + static_cast<size_t>(u) * K;
    const double w0 = kernel[M];
    for (size_t k = 0; k < K; ++k) m[k] = w0 * in.output_sum[k];
    if (self >= 0) {
      const double* own = in.context_outputs + static_cast<size_t>(self) * K;
      for (size_t k = 0; k < K; ++k) m[k] = std::fma(-w0, own[k], m[k]);
    }
    double S = w0 * static_cast<double>(n_other);
    for (int32_t c : touched) {
      if (c == self) continue;
      const double diff = kernel[M - counters[static_cast<size_t>(c)]] - w0;
      S += diff;
      const double* out = in.context_outputs + static_cast<size_t>(c) * K;
      for (size_t k = 0; k < K; ++k) m[k] = std::fma(diff, out[k], m[k]);
    }
    if (S > 1e-300) {
      const double inv = 1.0 / S;
      for (size_t k = 0; k < K; ++k) m[k] = m[k] * inv;
      valid[u] = 1;
    }
  }

  // Counters back to 0 for the next row.
  for (int32_t c : touched) counters[static_cast<size_t>(c)] = 0;
}

}  // namespace

void ContextMeans(const ContextMeanInputs& in, const int32_t* group_rows, size_t groups, const int32_t* context_rows,
                  double* group_mix, uint8_t* group_valid, double* context_mix, uint8_t* context_valid) {
  const size_t C = static_cast<size_t>(in.num_context);
  const size_t ps = static_cast<size_t>(in.candidates);
  const size_t pk = ps * in.K;
  std::vector<uint8_t> counters(C, 0);
  std::vector<int32_t> touched;
  touched.reserve(C);
  for (size_t g = 0; g < groups; ++g) {
    MixRowFromContext(in, group_rows[g], -1, counters, touched, group_mix + g * pk, group_valid + g * ps);
  }
  for (size_t c = 0; c < C; ++c) {
    MixRowFromContext(in, context_rows[c], static_cast<int32_t>(c), counters, touched, context_mix + c * pk,
                      context_valid + c * ps);
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
