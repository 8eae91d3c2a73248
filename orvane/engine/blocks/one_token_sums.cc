// The cache of one-token row passes; the passes themselves run in the
// kernels of one_token_rows.cc.
#include "orvane/engine/blocks/one_token_sums.h"

#include <cstring>
#include <utility>

namespace orvane {

namespace {

template <typename V>
bool SameBits(const std::vector<V>& a, const std::vector<V>& b) {
  // The size test comes first, so memcmp only reads equal lengths; two empty vectors match.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(V)) == 0;
}

// Compares bytes, not values: +0 and -0 differ, and a NaN matches only a NaN with the same bits.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

const OneTokenState* OneTokenSums::Find(const std::vector<double>& leaf_output, bool fused, bool want_sums, double w,
                                        const std::vector<float>& start) const {
  for (int s = 0; s < count_; ++s) {
    const OneTokenState& st = slots_[s];
    // A slot formed without refit sums answers only a request that does not want them; one with
    // sums answers both.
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
  // The first state decides for all states whether the refit sums are formed.
  const bool sums = states[0].sums;
  for (int s = 0; s < count; ++s) {
    OneTokenState& st = states[s];
    st.sums = sums;
    if (!sums) continue;
    st.num.resize(lk);
    for (size_t i = 0; i < lk; ++i) st.num[i] = lambda_v * static_cast<double>(st.start[i]);
  }
  // The curvature sums are reused when the earlier ones had bit-equal weight and lambda_v and size
  // L x K; otherwise they restart at lambda_v.
  const bool form_den = sums && !(den_known_ && SameBits(den_w_, states[0].w) && SameBits(den_lambda_, lambda_v) &&
                                  den_.size() == lk);
  if (form_den) den_.assign(lk, lambda_v);
  OneTokenRowPass(states, count, sums, form_den, ids, grad, hess, N, static_cast<size_t>(K), den_.data());
  if (form_den) {
    den_known_ = true;
    den_w_ = states[0].w;
    den_lambda_ = lambda_v;
  }
  // Every state gets its own copy of the shared curvature sums.
  for (int s = 0; s < count && sums; ++s) states[s].den = den_;
  count_ = states == slots_ ? count : 0;
}

}  // namespace orvane
