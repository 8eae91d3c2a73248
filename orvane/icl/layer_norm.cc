// Layer norm of many vectors. The mean and the variance are serial double
// sums (index order is part of the result), so their cost is latency: four
// vectors go through side by side, each with its own chains, which keeps four
// sums in flight. The per-element tail (xhat, out) has no chain and is left to
// the compiler's vectoriser.
#include "orvane/icl/layer_norm.h"

#include <cmath>
#include <vector>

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

void LayerNormOutput(const float* xhat, int64_t count, int64_t D, const float* g, const float* b, float* out) {
  for (int64_t i = 0; i < count; ++i) {
    const float* x = xhat + i * D;
    float* o = out + i * D;
    for (int64_t k = 0; k < D; ++k) o[k] = std::fma(x[k], g[k], b[k]);
  }
}

namespace {

// The two double sums A and B of N vectors side by side (their chains are
// serial, so several in flight hide the latency).
template <int N>
void CentringSums(const float* const* dz, const float* const* xh, const float* g, int64_t D, float* a, float* b) {
  double sa[N], sb[N];
  for (int n = 0; n < N; ++n) sa[n] = sb[n] = 0.0;
  for (int64_t k = 0; k < D; ++k) {
    for (int n = 0; n < N; ++n) {
      const double t = static_cast<double>(dz[n][k] * g[k]);
      sa[n] += t;
      sb[n] += t * static_cast<double>(xh[n][k]);
    }
  }
  const double dD = static_cast<double>(D);
  for (int n = 0; n < N; ++n) {
    a[n] = static_cast<float>(sa[n] / dD);
    b[n] = static_cast<float>(sb[n] / dD);
  }
}

}  // namespace

void LayerNormBackward(const float* dz, const float* xhat, const float* rstd, int64_t count, int64_t D, const float* g,
                       float* dx, float* grad_g, float* grad_b) {
  std::vector<double> sg(static_cast<size_t>(D), 0.0), sb(static_cast<size_t>(D), 0.0);
  const float* dzp[kBatch];
  const float* xhp[kBatch];
  float a[kBatch], b[kBatch];
  for (int64_t i0 = 0; i0 < count; i0 += kBatch) {
    const int64_t n = count - i0 < kBatch ? count - i0 : kBatch;
    for (int64_t i = 0; i < n; ++i) {
      dzp[i] = dz + (i0 + i) * D;
      xhp[i] = xhat + (i0 + i) * D;
    }
    if (n == kBatch) {
      CentringSums<kBatch>(dzp, xhp, g, D, a, b);
    } else {
      for (int64_t i = 0; i < n; ++i) CentringSums<1>(dzp + i, xhp + i, g, D, a + i, b + i);
    }
    for (int64_t i = 0; i < n; ++i) {
      const float s = rstd[i0 + i];
      const float* z = dzp[i];
      const float* x = xhp[i];
      float* d = dx + (i0 + i) * D;
      for (int64_t k = 0; k < D; ++k) {
        d[k] = d[k] + s * ((z[k] * g[k] - a[i]) - x[k] * b[i]);
        sg[static_cast<size_t>(k)] += static_cast<double>(z[k]) * static_cast<double>(x[k]);
        sb[static_cast<size_t>(k)] += static_cast<double>(z[k]);
      }
    }
  }
  for (int64_t k = 0; k < D; ++k) {
    grad_g[k] += static_cast<float>(sg[static_cast<size_t>(k)]);
    grad_b[k] += static_cast<float>(sb[static_cast<size_t>(k)]);
  }
}

}  // namespace orvane::icl
