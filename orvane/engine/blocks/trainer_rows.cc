// The block trainer's passes over the rows outside the forward pass and the
// refits (trainer_rows.h). A kernel source, compiled once per
// instruction-set level (orvane/core/isa.h): with AVX2 one output goes four
// rows to a register, and the score update's fused steps are one
// instruction, where the baseline calls libm for each.
#include "orvane/engine/blocks/trainer_rows.h"

#include <cmath>
#include <limits>

#include "orvane/core/block_limits.h"
#include "orvane/core/lanes.h"

namespace orvane {
inline namespace ORVANE_ISA {

namespace {

// Newton value of every leaf of every token, lambda_v only (no L1, no
// floor): values[t][l*K + k]. A leaf whose hessian sum and lambda_v add to
// exactly 0 gets 0 instead of 0/0.
std::vector<std::vector<double>> TokenLeafValues(const double* grad, const double* hess, const int16_t* leaf_ids,
                                                 size_t N, size_t K, const int32_t* leaves, size_t T,
                                                 double lambda_v) {
  std::vector<std::vector<double>> values(T);
  std::vector<double> hs;
  for (size_t t = 0; t < T; ++t) {
    const int64_t L = leaves[t];
    std::vector<double>& gs = values[t];
    gs.assign(static_cast<size_t>(L) * K, 0.0);
    hs.assign(gs.size(), 0.0);
    const int16_t* leaf = leaf_ids + t * N;
    for (size_t r = 0; r < N; ++r) {
      const int64_t l = leaf[r];
      if (l < 0 || l >= L) continue;
      const size_t base = static_cast<size_t>(l) * K;
      for (size_t k = 0; k < K; ++k) {
        gs[base + k] += grad[r * K + k];
        hs[base + k] += hess[r * K + k];
      }
    }
    for (size_t i = 0; i < gs.size(); ++i) {
      const double den = hs[i] + lambda_v;
      gs[i] = den == 0.0 ? 0.0 : -gs[i] / den;
    }
  }
  return values;
}

}  // namespace

// Per row: m_t = grad . v_t(leaf), the first-order change of the row's loss
// under token t alone; the target is the population standard deviation.
std::vector<double> GateTarget(const double* grad, const double* hess, const int16_t* leaf_ids, size_t N, size_t K,
                               const int32_t* leaves, size_t T, double lambda_v) {
  const std::vector<std::vector<double>> values = TokenLeafValues(grad, hess, leaf_ids, N, K, leaves, T, lambda_v);
  std::vector<double> target(N, 0.0);
  std::vector<double> m(T);
  size_t r = 0;
#if defined(__AVX2__)
  // One output: four rows side by side, each lane the scalar loop's steps
  // (groups with a leaf id outside its tree go through the scalar loop).
  if (K == 1 && T <= kMaxBlockTokens) {
    using lanes::D4;
    const D4 tokens = lanes::SplatD4(static_cast<double>(T));
    D4 mt[kMaxBlockTokens];
    for (; r + 4 <= N; r += 4) {
      const D4 g = lanes::LoadD4(grad + r);
      D4 sum = lanes::SplatD4(0.0);
      bool inside = true;
      for (size_t t = 0; t < T && inside; ++t) {
        const int16_t* ids = leaf_ids + t * N + r;
        const __m128i l = _mm_setr_epi32(ids[0], ids[1], ids[2], ids[3]);
        const int32_t L = leaves[t];
        inside = _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi32(l, _mm_setzero_si128()),
                                                _mm_cmpgt_epi32(l, _mm_set1_epi32(L - 1)))) == 0;
        const D4 v = _mm256_mask_i32gather_pd(lanes::SplatD4(0.0), values[t].data(), l,
                                              _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
        mt[t] = lanes::SplatD4(0.0) + g * v;
        sum = sum + mt[t];
      }
      if (!inside) break;
      const D4 mean = sum / tokens;
      D4 ss = lanes::SplatD4(0.0);
      for (size_t t = 0; t < T; ++t) {
        const D4 d = mt[t] - mean;
        ss = ss + d * d;
      }
      lanes::StoreD4(target.data() + r, _mm256_sqrt_pd(ss / tokens));
    }
  }
#endif
  for (; r < N; ++r) {
    const double* g = grad + r * K;
    double sum = 0.0;
    for (size_t t = 0; t < T; ++t) {
      const int64_t l = leaf_ids[t * N + r];
      double mt = 0.0;
      if (l >= 0 && l < leaves[t]) {
        const double* v = values[t].data() + static_cast<size_t>(l) * K;
        for (size_t k = 0; k < K; ++k) mt += g[k] * v[k];
      }
      m[t] = mt;
      sum += mt;
    }
    const double mean = sum / static_cast<double>(T);
    double ss = 0.0;
    for (size_t t = 0; t < T; ++t) {
      const double d = m[t] - mean;
      ss += d * d;
    }
    target[r] = std::sqrt(ss / static_cast<double>(T));
  }
  return target;
}

bool AddBlockToScores(const double* output, const double* leaf_output, const int16_t* leaf_ids, size_t N, size_t K,
                      double learning_rate, double* scores) {
  const double lr = learning_rate;
  bool finite = true;
  if (leaf_output == nullptr) {
    for (size_t i = 0; i < N * K; ++i) {
      scores[i] = std::fma(lr, output[i], scores[i]);
      finite &= std::isfinite(scores[i]);
    }
    return finite;
  }
  size_t r = 0;
#if defined(__AVX2__)
  // One output: four rows at a time, each lane the loop's own steps.
  if (K == 1) {
    const lanes::D4 rate = lanes::SplatD4(lr);
    __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
    for (; r + 4 <= N; r += 4) {
      const __m128i l = _mm_setr_epi32(leaf_ids[r], leaf_ids[r + 1], leaf_ids[r + 2], leaf_ids[r + 3]);
      const lanes::D4 f = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), leaf_output, l, all, 8);
      const lanes::D4 s = lanes::Fma(rate, f, lanes::LoadD4(scores + r));
      lanes::StoreD4(scores + r, s);
      // |s| <= the largest double: false for infinities and NaNs.
      all = _mm256_and_pd(all, _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), s), largest, _CMP_LE_OQ));
    }
    finite = _mm256_movemask_pd(all) == 0xF;
  }
#endif
  for (; r < N; ++r) {
    const double* f = leaf_output + static_cast<size_t>(leaf_ids[r]) * K;
    for (size_t k = 0; k < K; ++k) {
      const size_t i = r * K + k;
      scores[i] = std::fma(lr, f[k], scores[i]);
      finite &= std::isfinite(scores[i]);
    }
  }
  return finite;
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
