// Layer norm of many vectors. The mean and the variance are serial double
// sums (index order is part of the result), so their cost is latency: four
// vectors go through side by side, each with its own chains, which keeps four
// sums in flight. The per-element tail (xhat, out) has no chain and is left to
// the compiler's vectoriser.
#include "orvane/icl/layer_norm.h"

#include <cmath>

namespace orvane::icl {

namespace {

constexpr int kBatch = 4;

// Mean and rstd of N vectors v[0..N) of width D.
template <int N>
void Statistics(const float* const* v, int64_t D, double* mean, float* rstd) {
  double s[N];
  for (int b = 0; b < N; ++b) s[b] = 0.0;
  for (int64_t k = 0; k < D; ++k) {
    for (int b = 0; b < N; ++b) s[b] += static_cast<double>(v[b][k]);
  }
  const double dD = static_cast<double>(D);
  for (int b = 0; b < N; ++b) mean[b] = s[b] / dD;
  for (int b = 0; b < N; ++b) s[b] = 0.0;
  for (int64_t k = 0; k < D; ++k) {
    for (int b = 0; b < N; ++b) {
      const double c = static_cast<double>(v[b][k]) - mean[b];
      s[b] = std::fma(c, c, s[b]);
    }
  }
  for (int b = 0; b < N; ++b) rstd[b] = static_cast<float>(1.0 / std::sqrt(s[b] / dD + kLayerNormEps));
}

void Normalise(const float* v, int64_t D, double mean, float rstd, const float* g, const float* b, float* out,
               float* xhat) {
  const double r = static_cast<double>(rstd);
  for (int64_t k = 0; k < D; ++k) {
    const float xh = static_cast<float>((static_cast<double>(v[k]) - mean) * r);
    if (xhat != nullptr) xhat[k] = xh;
    if (out != nullptr) out[k] = std::fma(xh, g[k], b[k]);
  }
}

}  // namespace

void LayerNorm(const float* v, int64_t count, int64_t D, const float* g, const float* b, float* out, float* xhat,
               float* rstd) {
  const float* vp[kBatch];
  double mean[kBatch];
  float rs[kBatch];
  for (int64_t i0 = 0; i0 < count; i0 += kBatch) {
    const int64_t n = count - i0 < kBatch ? count - i0 : kBatch;
    for (int64_t i = 0; i < n; ++i) vp[i] = v + (i0 + i) * D;
    if (n == kBatch) {
      Statistics<kBatch>(vp, D, mean, rs);
    } else {
      for (int64_t i = 0; i < n; ++i) Statistics<1>(vp + i, D, mean + i, rs + i);
    }
    for (int64_t i = 0; i < n; ++i) {
      const int64_t off = (i0 + i) * D;
      Normalise(vp[i], D, mean[i], rs[i], g, b, out != nullptr ? out + off : nullptr,
                xhat != nullptr ? xhat + off : nullptr);
      if (rstd != nullptr) rstd[i0 + i] = rs[i];
    }
  }
}

}  // namespace orvane::icl
