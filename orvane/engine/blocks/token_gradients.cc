/*
 * Scales the objective's per-row gradients and hessians by one token's share of each row, giving
 * the inputs of that token's tree. Share computes the share from the carrier; each maker uses the
 * uniform 1 / T instead when the carrier is null. The pair, gradient-only and hessian-only makers
 * cover one output, and MakeTokenRowsMulti covers K outputs laid out row-major.
 */
#include "orvane/engine/blocks/token_gradients.h"

#include <cmath>

namespace orvane {
inline namespace ORVANE_ISA {
namespace {

double Share(const TokenShares& s, int64_t r) {
  // carrier is N x T, row-major, so row r's entry for this token sits at r x T + token.
  const double c = s.carrier[static_cast<size_t>(r * s.num_tokens + s.token)];
  // For example, T = 4, beta = 0.5 and carrier 0.2 give 0.5 x 0.2 + 0.5 / 4 = 0.225.
  return std::fma(1.0 - s.beta, c, s.beta * (1.0 / s.num_tokens));
}

}  // namespace

void MakeTokenPairRows(const TokenShares& s, const double* grad, const double* hess, int64_t n, GradHess* pairs) {
  if (s.carrier == nullptr) {
    const double share = 1.0 / s.num_tokens;
    // The uniform hessian divides h + h_min by T, so h_min is scaled too; the carrier branch adds
    // h_min unscaled.
    for (int64_t r = 0; r < n; ++r) pairs[r] = {share * grad[r], (hess[r] + s.h_min) / s.num_tokens};
    return;
  }
  for (int64_t r = 0; r < n; ++r) {
    const double w = Share(s, r);
    pairs[r] = {w * grad[r], std::fma(w * w, hess[r], s.h_min)};
  }
}

void MakeTokenGradientRows(const TokenShares& s, const double* grad, int64_t n, double* token_grad) {
  if (s.carrier == nullptr) {
    const double share = 1.0 / s.num_tokens;
    for (int64_t r = 0; r < n; ++r) token_grad[r] = share * grad[r];
    return;
  }
  for (int64_t r = 0; r < n; ++r) token_grad[r] = Share(s, r) * grad[r];
}

void MakeTokenHessianRows(const TokenShares& s, const double* hess, int64_t n, double* token_hess) {
  if (s.carrier == nullptr) {
    for (int64_t r = 0; r < n; ++r) token_hess[r] = (hess[r] + s.h_min) / s.num_tokens;
    return;
  }
  for (int64_t r = 0; r < n; ++r) {
    const double w = Share(s, r);
    token_hess[r] = std::fma(w * w, hess[r], s.h_min);
  }
}

void MakeTokenRowsMulti(const TokenShares& s, const double* grad, const double* hess, int64_t n, int64_t K,
                        double* token_grad, double* token_hess) {
  const double uniform = 1.0 / s.num_tokens;
  const size_t k_count = static_cast<size_t>(K);
  for (int64_t r = 0; r < n; ++r) {
    double c = uniform;
    // With the uniform share, c2 stays 1 / T rather than its square, and h_min is added unscaled.
    double c2 = uniform;
    if (s.carrier != nullptr) {
      c = Share(s, r);
      c2 = c * c;
    }
    const size_t base = static_cast<size_t>(r) * k_count;
    for (size_t k = 0; k < k_count; ++k) {
      token_grad[base + k] = c * grad[base + k];
      token_hess[base + k] = std::fma(c2, hess[base + k], s.h_min);
    }
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
