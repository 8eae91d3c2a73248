// The row passes of one-token mode (one_token_sums.h): per state, Q's row
// terms and the leaf-value refit's sums, one pass over the rows for up to two
// states. A kernel source, compiled once per instruction-set level
// (orvane/core/isa.h): every term is a fused step, one instruction from avx2
// on and a libm call at the x86-64 baseline.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "orvane/core/blocked_sum.h"
#include "orvane/engine/blocks/one_token_sums.h"

namespace orvane {
inline namespace ORVANE_ISA {

namespace {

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

void OneTokenRowPass(OneTokenState* states, int count, bool sums, bool form_den, const int16_t* ids,
                     const double* grad, const double* hess, int64_t N, size_t K, double* den) {
  if (count == 2) {
    K == 1 ? PassOf<2, true>(sums, form_den, states, ids, grad, hess, N, K, den)
           : PassOf<2, false>(sums, form_den, states, ids, grad, hess, N, K, den);
  } else {
    K == 1 ? PassOf<1, true>(sums, form_den, states, ids, grad, hess, N, K, den)
           : PassOf<1, false>(sums, form_den, states, ids, grad, hess, N, K, den);
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
