#include "orvane/engine/blocks/one_token_sums.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "orvane/core/blocked_sum.h"

namespace orvane {

namespace {

template <typename V>
bool SameBits(const std::vector<V>& a, const std::vector<V>& b) {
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

// The pass for S states; K1: one output; kNum: the leaf sums of the
// gradients; kDen: the curvature sums (of the first state's weight, which
// every state shares). Rows ascending, each chunk's terms of Q in its own
// running sum per state. A leaf's sums are a chain in row order (through
// memory); the chains of different leaves, and of the states, overlap.
template <int S, bool K1, bool kNum, bool kDen>
void Pass(OneTokenState* states, const int16_t* ids, const double* grad, const double* hess, int64_t N, size_t K,
          double* den) {
  const double* f[S];
  double* num[S];
  double w[S];
  bool fused[S];
  double total[S];
  EachState<S>([&](auto s) {
    f[s] = states[s].leaf_output.data();
    num[s] = states[s].num.data();
    w[s] = states[s].w;
    fused[s] = states[s].fused;
    total[s] = 0.0;
  });
  const double w2 = w[0] * w[0];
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
        if (kDen) den[j] = std::fma(w2, h, den[j]);
        EachState<S>([&](auto s) {
          const double fs = f[s][j];
          part[s] += g * fs + fs * (fs * half_h);
          if (kNum) {
            const double res = fused[s] ? std::fma(h, fs, g) : g + fs * h;
            num[s][j] = std::fma(w[s], res, num[s][j]);
          }
        });
      }
    }
    EachState<S>([&](auto s) { total[s] += part[s]; });
  }
  EachState<S>([&](auto s) { states[s].q_rows = total[s]; });
}

template <int S, bool K1>
void PassOf(bool sums, bool form_den, OneTokenState* states, const int16_t* ids, const double* grad,
            const double* hess, int64_t N, size_t K, double* den) {
  if (!sums) {
    Pass<S, K1, false, false>(states, ids, grad, hess, N, K, den);
  } else if (form_den) {
    Pass<S, K1, true, true>(states, ids, grad, hess, N, K, den);
  } else {
    Pass<S, K1, true, false>(states, ids, grad, hess, N, K, den);
  }
}

}  // namespace

const OneTokenState* OneTokenSums::Find(const std::vector<double>& leaf_output, bool fused, bool want_sums, double w,
                                        const std::vector<float>& start) const {
  for (int s = 0; s < count_; ++s) {
    const OneTokenState& st = slots_[s];
    if (st.fused == fused && (st.sums || !want_sums) && SameBits(st.w, w) && SameBits(st.leaf_output, leaf_output) &&
        SameBits(st.start, start)) {
      return &st;
    }
  }
  return nullptr;
}

void OneTokenSums::Run(OneTokenState* states, int count, const int16_t* ids, const double* grad, const double* hess,
                       int64_t N, int K, int L, double lambda_v) {
  // States of different weights (never in training) go one pass each.
  if (count == 2 && !SameBits(states[0].w, states[1].w)) {
    OneTokenState second = states[1];
    Run(states, 1, ids, grad, hess, N, K, L, lambda_v);
    Run(&second, 1, ids, grad, hess, N, K, L, lambda_v);
    states[1] = std::move(second);
    count_ = states == slots_ ? 2 : 0;
    return;
  }
  const size_t lk = static_cast<size_t>(L) * static_cast<size_t>(K);
  const bool sums = states[0].sums;
  for (int s = 0; s < count; ++s) {
    OneTokenState& st = states[s];
    st.sums = sums;
    if (!sums) continue;
    st.num.resize(lk);
    for (size_t i = 0; i < lk; ++i) st.num[i] = lambda_v * static_cast<double>(st.start[i]);
  }
  const bool form_den = sums && !(den_known_ && SameBits(den_w_, states[0].w) && SameBits(den_lambda_, lambda_v) &&
                                  den_.size() == lk);
  if (form_den) den_.assign(lk, lambda_v);
  const size_t nk = static_cast<size_t>(K);
  if (count == 2) {
    K == 1 ? PassOf<2, true>(sums, form_den, states, ids, grad, hess, N, nk, den_.data())
           : PassOf<2, false>(sums, form_den, states, ids, grad, hess, N, nk, den_.data());
  } else {
    K == 1 ? PassOf<1, true>(sums, form_den, states, ids, grad, hess, N, nk, den_.data())
           : PassOf<1, false>(sums, form_den, states, ids, grad, hess, N, nk, den_.data());
  }
  if (form_den) {
    den_known_ = true;
    den_w_ = states[0].w;
    den_lambda_ = lambda_v;
  }
  for (int s = 0; s < count && sums; ++s) states[s].den = den_;
  count_ = states == slots_ ? count : 0;
}

}  // namespace orvane
