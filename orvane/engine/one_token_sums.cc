/*
 * Computes, for one or two candidate leaf-output states at once, the row part of Q and the
 * per-leaf Newton sums num and den in a single pass over the rows. Run seeds num and den with the
 * lambda_v penalty. It then picks a Pass instantiation by the number of states, whether there is
 * one output, and whether all weights share the same bits. States run in the object's own slots
 * are kept for Find, which returns one whose fused flag, weight, leaf outputs and start values
 * match bit for bit.
 */
#include "orvane/engine/one_token_sums.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "orvane/core/blocked_sum.h"

namespace orvane {

namespace {

template <typename V>
bool SameBits(const std::vector<V>& a, const std::vector<V>& b) {
  // Compares bytes, so 0.0 and -0.0 differ while NaNs with equal bits match.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(V)) == 0;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// f(0) .. f(S - 1) with compile-time indices: the per-state values stay in
// registers.
template <int S, typename F>
inline void EachState(F&& f) {
  [&]<int... I>(std::integer_sequence<int, I...>) {
    (f(std::integral_constant<int, I>{}), ...);
  }(std::make_integer_sequence<int, S>{});
}

// The pass for S states; K1: one output; same_w: every state's weight is the
// first's, so one curvature sum serves all (copied after the pass). Rows
// ascending, each chunk's terms of Q in its own running sum per state. A
// leaf's sums are a chain in row order (through memory); the chains of
// different leaves, and of the states, overlap.
template <int S, bool K1, bool same_w>
void Pass(OneTokenState* states, const int16_t* ids, const double* grad, const double* hess, int64_t N, size_t K) {
  const double* f[S];
  double* num[S];
  double* den[S];
  double w[S], w2[S];
  bool fused[S];
  double total[S];
  EachState<S>([&](auto s) {
    f[s] = states[s].leaf_output.data();
    num[s] = states[s].num.data();
    den[s] = states[s].den.data();
    w[s] = states[s].w;
    w2[s] = w[s] * w[s];
    fused[s] = states[s].fused;
    total[s] = 0.0;
  });
  const size_t nk = K1 ? 1 : K;
  for (int c = 0; c < kSumChunks; ++c) {
    const int64_t end = ChunkBegin(N, c + 1);
    double part[S];
    EachState<S>([&](auto s) { part[s] = 0.0; });
    for (int64_t r = ChunkBegin(N, c); r < end; ++r) {
      const size_t l = static_cast<size_t>(ids[r]);
      for (size_t k = 0; k < nk; ++k) {
        const size_t i = static_cast<size_t>(r) * nk + k;
        const size_t j = l * nk + k;
        const double g = grad[i], h = hess[i];
        const double half_h = h * 0.5;
        EachState<S>([&](auto s) {
          const double fs = f[s][j];
          part[s] += g * fs + fs * (fs * half_h);
          // The fused flag selects a single-rounding fma for g + f h instead of rounding the
          // product before the sum.
          const double res = fused[s] ? std::fma(h, fs, g) : g + fs * h;
          num[s][j] = std::fma(w[s], res, num[s][j]);
          // With equal weights, w2 and h are the same for every state, so only state 0 accumulates
          // den and the others copy it after the pass.
          if (!same_w || s == 0) den[s][j] = std::fma(w2[s], h, den[s][j]);
        });
      }
    }
    // Chunk partials go into total in chunk order, so the rounding order is fixed by the chunk
    // bounds.
    EachState<S>([&](auto s) { total[s] += part[s]; });
  }
  EachState<S>([&](auto s) {
    states[s].q_rows = total[s];
    if (same_w && s > 0) states[s].den = states[0].den;
  });
}

template <int S, bool K1>
void PassOf(OneTokenState* states, const int16_t* ids, const double* grad, const double* hess, int64_t N, size_t K) {
  bool same_w = true;
  // Bit comparison, so weights that differ only in the sign of zero take the general pass.
  for (int s = 1; s < S; ++s) same_w = same_w && SameBits(states[s].w, states[0].w);
  if (same_w) {
    Pass<S, K1, true>(states, ids, grad, hess, N, K);
  } else {
    Pass<S, K1, false>(states, ids, grad, hess, N, K);
  }
}

}  // namespace

const OneTokenState* OneTokenSums::Find(const std::vector<double>& leaf_output, bool fused, double w,
                                        const std::vector<float>& start) const {
  for (int s = 0; s < count_; ++s) {
    const OneTokenState& st = slots_[s];
    if (st.fused == fused && SameBits(st.w, w) && SameBits(st.leaf_output, leaf_output) && SameBits(st.start, start)) {
      return &st;
    }
  }
  return nullptr;
}

void OneTokenSums::Run(OneTokenState* states, int count, const int16_t* ids, const double* grad, const double* hess,
                       int64_t N, int K, int L, double lambda_v) {
  const size_t lk = static_cast<size_t>(L) * static_cast<size_t>(K);
  for (int s = 0; s < count; ++s) {
    OneTokenState& st = states[s];
    st.num.resize(lk);
    st.den.resize(lk);
    for (size_t i = 0; i < lk; ++i) {
      // Penalty terms come first. For example, lambda_v = 1 and start 0.5 give num 0.5 and den 1
      // before the rows add w·res and w²·h.
      st.num[i] = lambda_v * static_cast<double>(st.start[i]);
      st.den[i] = lambda_v;
    }
  }
  const size_t nk = static_cast<size_t>(K);
  // Any count other than 2 runs the one-state pass.
  if (count == 2) {
    K == 1 ? PassOf<2, true>(states, ids, grad, hess, N, nk) : PassOf<2, false>(states, ids, grad, hess, N, nk);
  } else {
    K == 1 ? PassOf<1, true>(states, ids, grad, hess, N, nk) : PassOf<1, false>(states, ids, grad, hess, N, nk);
  }
  // Find only sees states that live in slots_. A run on other storage empties the cache.
  count_ = states == slots_ ? count : 0;
}

}  // namespace orvane
