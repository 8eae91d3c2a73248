// Layer norm of many vectors. The mean and the variance are serial double
// sums (index order is part of the result), so their cost is latency. Groups
// of kLaneRows vectors are transposed into columns of four, so that each
// double lane carries one vector's sums and four registers of four keep
// sixteen chains in flight; the vectors left over go four (then one) at a
// time through scalar chains. The per-element tail (xhat, out) has no chain
// and runs four elements to a register.
#include "orvane/icl/kernels/layer_norm.h"

#include <cmath>
#include <vector>

#include "orvane/core/lanes.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {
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
  const lanes::D4 mean4 = lanes::SplatD4(mean), r4 = lanes::SplatD4(r);
  int64_t k = 0;
  for (; k + 4 <= D; k += 4) {
    const lanes::F4 xh = lanes::ToF4((lanes::ToD4(lanes::LoadF4(v + k)) - mean4) * r4);
    if (xhat != nullptr) lanes::StoreF4(xhat + k, xh);
    if (out != nullptr) lanes::StoreF4(out + k, lanes::Fma(xh, lanes::LoadF4(g + k), lanes::LoadF4(b + k)));
  }
  for (; k < D; ++k) {
    const float xh = static_cast<float>((static_cast<double>(v[k]) - mean) * r);
    if (xhat != nullptr) xhat[k] = xh;
    if (out != nullptr) out[k] = std::fma(xh, g[k], b[k]);
  }
}

// Vectors in a transposed group: four columns of four.
constexpr int kLaneGroups = 4;
constexpr int64_t kLaneRows = 4 * kLaneGroups;

// Mean and rstd of the kLaneRows vectors v[0..kLaneRows) of width D, each lane
// with the chains of Statistics<1>; cols holds kLaneGroups x D columns.
void LaneStatistics(const float* const* v, int64_t D, lanes::F4* cols, double* mean, float* rstd) {
  for (int q = 0; q < kLaneGroups; ++q) lanes::LoadColumns(v + 4 * q, cols + q * D, static_cast<size_t>(D));
  lanes::D4 s[kLaneGroups], m[kLaneGroups];
  for (int q = 0; q < kLaneGroups; ++q) s[q] = lanes::SplatD4(0.0);
  for (int64_t k = 0; k < D; ++k) {
    for (int q = 0; q < kLaneGroups; ++q) s[q] += lanes::ToD4(cols[q * D + k]);
  }
  const lanes::D4 dD = lanes::SplatD4(static_cast<double>(D));
  for (int q = 0; q < kLaneGroups; ++q) {
    m[q] = s[q] / dD;
    s[q] = lanes::SplatD4(0.0);
  }
  for (int64_t k = 0; k < D; ++k) {
    for (int q = 0; q < kLaneGroups; ++q) {
      const lanes::D4 c = lanes::ToD4(cols[q * D + k]) - m[q];
      s[q] = lanes::Fma(c, c, s[q]);
    }
  }
  const lanes::D4 one = lanes::SplatD4(1.0), eps = lanes::SplatD4(kLayerNormEps);
  for (int q = 0; q < kLaneGroups; ++q) {
    const lanes::F4 r = lanes::ToF4(one / lanes::Sqrt(s[q] / dD + eps));
    for (int l = 0; l < 4; ++l) {
      mean[4 * q + l] = m[q][l];
      rstd[4 * q + l] = r[l];
    }
  }
}

}  // namespace

void LayerNorm(const float* v, int64_t count, int64_t D, const float* g, const float* b, float* out, float* xhat,
               float* rstd) {
  std::vector<lanes::F4> cols(count >= kLaneRows ? static_cast<size_t>(kLaneGroups * D) : 0);
  const float* vp[kLaneRows];
  double mean[kLaneRows];
  float rs[kLaneRows];
  for (int64_t i0 = 0; i0 < count;) {
    const int64_t left = count - i0;
    const int64_t n = left >= kLaneRows ? kLaneRows : (left < kBatch ? left : kBatch);
    for (int64_t i = 0; i < n; ++i) vp[i] = v + (i0 + i) * D;
    if (n == kLaneRows) {
      LaneStatistics(vp, D, cols.data(), mean, rs);
    } else if (n == kBatch) {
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
    i0 += n;
  }
}

void LayerNormOutput(const float* xhat, int64_t count, int64_t D, const float* g, const float* b, float* out) {
  for (int64_t i = 0; i < count; ++i) {
    const float* x = xhat + i * D;
    float* o = out + i * D;
    int64_t k = 0;
    for (; k + 4 <= D; k += 4) lanes::StoreF4(o + k, lanes::Fma(lanes::LoadF4(x + k), lanes::LoadF4(g + k), lanes::LoadF4(b + k)));
    for (; k < D; ++k) o[k] = std::fma(x[k], g[k], b[k]);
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

// CentringSums of kLaneRows vectors, one per double lane; zc and xc hold
// kLaneGroups x D columns each.
void LaneCentringSums(const float* const* dz, const float* const* xh, const float* g, int64_t D, lanes::F4* zc,
                      lanes::F4* xc, float* a, float* b) {
  for (int q = 0; q < kLaneGroups; ++q) {
    lanes::LoadColumns(dz + 4 * q, zc + q * D, static_cast<size_t>(D));
    lanes::LoadColumns(xh + 4 * q, xc + q * D, static_cast<size_t>(D));
  }
  lanes::D4 sa[kLaneGroups], sb[kLaneGroups];
  for (int q = 0; q < kLaneGroups; ++q) sa[q] = sb[q] = lanes::SplatD4(0.0);
  for (int64_t k = 0; k < D; ++k) {
    const lanes::F4 gk = lanes::SplatF4(g[k]);
    for (int q = 0; q < kLaneGroups; ++q) {
      const lanes::D4 t = lanes::ToD4(zc[q * D + k] * gk);
      sa[q] += t;
      sb[q] += t * lanes::ToD4(xc[q * D + k]);
    }
  }
  const lanes::D4 dD = lanes::SplatD4(static_cast<double>(D));
  for (int q = 0; q < kLaneGroups; ++q) {
    const lanes::F4 fa = lanes::ToF4(sa[q] / dD), fb = lanes::ToF4(sb[q] / dD);
    for (int l = 0; l < 4; ++l) {
      a[4 * q + l] = fa[l];
      b[4 * q + l] = fb[l];
    }
  }
}

// One vector's dx and its terms of the gain and bias sums.
void BackwardRow(const float* z, const float* x, float s, float a, float b, const float* g, int64_t D, float* d,
                 double* sg, double* sb) {
  const lanes::F4 s4 = lanes::SplatF4(s), a4 = lanes::SplatF4(a), b4 = lanes::SplatF4(b);
  int64_t k = 0;
  for (; k + 4 <= D; k += 4) {
    const lanes::F4 zk = lanes::LoadF4(z + k), xk = lanes::LoadF4(x + k);
    lanes::StoreF4(d + k, lanes::LoadF4(d + k) + s4 * ((zk * lanes::LoadF4(g + k) - a4) - xk * b4));
    const lanes::D4 zd = lanes::ToD4(zk);
    lanes::StoreD4(sg + k, lanes::LoadD4(sg + k) + zd * lanes::ToD4(xk));
    lanes::StoreD4(sb + k, lanes::LoadD4(sb + k) + zd);
  }
  for (; k < D; ++k) {
    d[k] = d[k] + s * ((z[k] * g[k] - a) - x[k] * b);
    sg[k] += static_cast<double>(z[k]) * static_cast<double>(x[k]);
    sb[k] += static_cast<double>(z[k]);
  }
}

}  // namespace

void LayerNormBackward(const float* dz, const float* xhat, const float* rstd, int64_t count, int64_t D, const float* g,
                       float* dx, float* grad_g, float* grad_b) {
  std::vector<double> sg(static_cast<size_t>(D), 0.0), sb(static_cast<size_t>(D), 0.0);
  std::vector<lanes::F4> cols(count >= kLaneRows ? static_cast<size_t>(2 * kLaneGroups * D) : 0);
  const float* dzp[kLaneRows];
  const float* xhp[kLaneRows];
  float a[kLaneRows], b[kLaneRows];
  for (int64_t i0 = 0; i0 < count;) {
    const int64_t left = count - i0;
    const int64_t n = left >= kLaneRows ? kLaneRows : (left < kBatch ? left : kBatch);
    for (int64_t i = 0; i < n; ++i) {
      dzp[i] = dz + (i0 + i) * D;
      xhp[i] = xhat + (i0 + i) * D;
    }
    if (n == kLaneRows) {
      LaneCentringSums(dzp, xhp, g, D, cols.data(), cols.data() + kLaneGroups * D, a, b);
    } else if (n == kBatch) {
      CentringSums<kBatch>(dzp, xhp, g, D, a, b);
    } else {
      for (int64_t i = 0; i < n; ++i) CentringSums<1>(dzp + i, xhp + i, g, D, a + i, b + i);
    }
    for (int64_t i = 0; i < n; ++i) {
      BackwardRow(dzp[i], xhp[i], rstd[i0 + i], a[i], b[i], g, D, dx + (i0 + i) * D, sg.data(), sb.data());
    }
    i0 += n;
  }
  for (int64_t k = 0; k < D; ++k) {
    grad_g[k] += static_cast<float>(sg[static_cast<size_t>(k)]);
    grad_b[k] += static_cast<float>(sb[static_cast<size_t>(k)]);
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
