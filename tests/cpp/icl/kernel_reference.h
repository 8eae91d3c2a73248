// Plain scalar reference of the tier-5 kernels, templated on the scalar type.
// With float it is the definition the fast kernels must reproduce bit for bit
// (every operation and summation order here is the one that decides
// results); with double it evaluates the same network in double precision,
// for finite-difference checks of gradients. The sums that the network keeps
// in double (layer-norm statistics, softmax normaliser) are double in both.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "orvane/core/vector_math.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"

namespace orvane::icl::reference {

template <typename S>
S HeadDot(const S* a, const S* b, int64_t L) {
  if (L < 4) {
    S acc = 0;
    for (int64_t i = 0; i < L; ++i) acc = std::fma(a[i], b[i], acc);
    return acc;
  }
  S lane[4] = {0, 0, 0, 0};
  const int64_t full = L - L % 4;
  for (int64_t i = 0; i < full; i += 4) {
    for (int l = 0; l < 4; ++l) lane[l] = std::fma(a[i + l], b[i + l], lane[l]);
  }
  S acc = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (int64_t i = full; i < L; ++i) acc = std::fma(a[i], b[i], acc);
  return acc;
}

// One vector of width D; xhat and rstd receive what the caches keep.
template <typename S>
void LayerNorm(const S* v, int64_t D, const S* g, const S* b, S* out, S* xhat, S* rstd) {
  double sum = 0.0;
  for (int64_t k = 0; k < D; ++k) sum += static_cast<double>(v[k]);
  const double mean = sum / static_cast<double>(D);
  double sq = 0.0;
  for (int64_t k = 0; k < D; ++k) {
    const double c = static_cast<double>(v[k]) - mean;
    sq = std::fma(c, c, sq);
  }
  const double var = sq / static_cast<double>(D);
  const S r = static_cast<S>(1.0 / std::sqrt(var + kLayerNormEps));
  for (int64_t k = 0; k < D; ++k) {
    const S xh = static_cast<S>((static_cast<double>(v[k]) - mean) * static_cast<double>(r));
    xhat[k] = xh;
    out[k] = std::fma(xh, g[k], b[k]);
  }
  *rstd = r;
}

// y = x·W (+ bias) row by row: j ascending, zero inputs passed over, bias last.
template <typename S>
void LinearMap(const S* x, int64_t rows, int64_t a, const S* W, int64_t o, const S* bias, S* y) {
  for (int64_t i = 0; i < rows; ++i) {
    S* yi = y + i * o;
    for (int64_t k = 0; k < o; ++k) yi[k] = 0;
    for (int64_t j = 0; j < a; ++j) {
      const S xj = x[i * a + j];
      if (xj == 0) continue;
      for (int64_t k = 0; k < o; ++k) yi[k] = std::fma(xj, W[j * o + k], yi[k]);
    }
    if (bias != nullptr) {
      for (int64_t k = 0; k < o; ++k) yi[k] = yi[k] + bias[k];
    }
  }
}

template <typename S>
void Softmax(const S* s, int64_t n, S* p) {
  S mx = s[0];
  for (int64_t i = 1; i < n; ++i) {
    if (s[i] > mx) mx = s[i];
  }
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    p[i] = std::exp(s[i] - mx);
    sum += static_cast<double>(p[i]);
  }
  const S inv = static_cast<S>(1.0 / (sum + 1e-30));
  for (int64_t i = 0; i < n; ++i) p[i] = p[i] * inv;
}

template <typename S>
S AttentionScale(int64_t dh) {
  return S(1) / std::sqrt(static_cast<S>(dh));
}

// One query over the ordered key list keys[0..nk) with values[0..nk), dh
// wide; probs receives the probabilities.
template <typename S>
void Attend(const S* q, const std::vector<const S*>& keys, const std::vector<const S*>& values, int64_t dh, S* out,
            std::vector<S>& probs) {
  const int64_t nk = static_cast<int64_t>(keys.size());
  const S scale = AttentionScale<S>(dh);
  probs.assign(static_cast<size_t>(nk), S(0));
  for (int64_t j = 0; j < nk; ++j) probs[static_cast<size_t>(j)] = scale * HeadDot(q, keys[static_cast<size_t>(j)], dh);
  for (int64_t e = 0; e < dh; ++e) out[e] = 0;
  if (nk == 0) return;
  Softmax(probs.data(), nk, probs.data());
  for (int64_t j = 0; j < nk; ++j) {
    for (int64_t e = 0; e < dh; ++e) out[e] = std::fma(probs[static_cast<size_t>(j)], values[static_cast<size_t>(j)][e], out[e]);
  }
}

// tanh in the float network is the kernels' tanhf, vmath::Tanh: libm's bits
// on x86-64 for every input (tests/cpp/core/vector_math_test.cc), and the
// same bits on platforms whose libm tanhf rounds otherwise (aarch64 glibc's
// differs at some inputs), so the reference holds the kernels to one result
// everywhere. The double network takes libm's tanh.
template <typename S>
S Tanh(S x) {
  if constexpr (std::is_same_v<S, float>) {
    return vmath::Tanh(x);
  } else {
    return std::tanh(x);
  }
}

template <typename S>
S Gelu(S x) {
  const S c = static_cast<S>(kGeluCubic);
  const S k = static_cast<S>(kGeluScale);
  return (x * S(0.5)) * (Tanh(std::fma(x * (x * c), x, x) * k) + S(1));
}

template <typename S>
void Dropout(S* b, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  if (!(p > 0.0f)) return;
  const S keep_scale = S(1) / (S(1) - static_cast<S>(p));
  for (int64_t i = 0; i < n; ++i) {
    const bool keep = DropoutKeep(seed, step, site, static_cast<uint64_t>(i), static_cast<double>(p));
    b[i] = keep ? b[i] * keep_scale : S(0);
  }
}

// The backward kernels.

// grad[k][j] += a[row][k] * g[row][j]: for each k, the rows in ascending
// order (rows with a[row][k] == 0 passed over), each element one fma chain.
template <typename S>
void WeightGradient(const S* a, int64_t rows, int64_t in, const S* g, int64_t o, S* grad) {
  for (int64_t k = 0; k < in; ++k) {
    for (int64_t i = 0; i < rows; ++i) {
      const S x = a[i * in + k];
      if (x == 0) continue;
      for (int64_t j = 0; j < o; ++j) grad[k * o + j] = std::fma(x, g[i * o + j], grad[k * o + j]);
    }
  }
}

// grad[j] += (S) of the double sum over the rows of g[row][j].
template <typename S>
void BiasGradient(const S* g, int64_t rows, int64_t o, S* grad) {
  for (int64_t j = 0; j < o; ++j) {
    double sum = 0.0;
    for (int64_t i = 0; i < rows; ++i) sum += static_cast<double>(g[i * o + j]);
    grad[j] += static_cast<S>(sum);
  }
}

// dx[row][k] (=, +=, *=) HeadDot(g[row], W[k]) over the o outputs.
template <typename S>
void InputGradient(const S* g, int64_t rows, int64_t o, const S* W, int64_t in, S* dx, Into into) {
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t k = 0; k < in; ++k) {
      const S dot = HeadDot(g + i * o, W + k * o, o);
      S& x = dx[i * in + k];
      x = into == Into::kStore ? dot : (into == Into::kAdd ? x + dot : dot * x);
    }
  }
}

// One vector of width D: dx += the layer norm's input gradient; gg and gb
// collect (in double, over the caller's vectors) the gain's and bias's sums.
template <typename S>
void LayerNormBackward(const S* dz, const S* xhat, S rstd, int64_t D, const S* g, S* dx, std::vector<double>& gg,
                       std::vector<double>& gb) {
  double A = 0.0, B = 0.0;
  for (int64_t k = 0; k < D; ++k) {
    const S t = dz[k] * g[k];
    A += static_cast<double>(t);
    B += static_cast<double>(t) * static_cast<double>(xhat[k]);
  }
  const S a = static_cast<S>(A / static_cast<double>(D));
  const S b = static_cast<S>(B / static_cast<double>(D));
  for (int64_t k = 0; k < D; ++k) {
    dx[k] = dx[k] + rstd * ((dz[k] * g[k] - a) - xhat[k] * b);
    gg[static_cast<size_t>(k)] += static_cast<double>(dz[k]) * static_cast<double>(xhat[k]);
    gb[static_cast<size_t>(k)] += static_cast<double>(dz[k]);
  }
}

template <typename S>
S GeluGrad(S u) {
  const S c = static_cast<S>(kGeluCubic);
  const S k = static_cast<S>(kGeluScale);
  const S c3 = S(3) * c;
  const S t = Tanh(k * std::fma(u * (u * u), c, u));
  return std::fma(t + S(1), S(0.5), std::fma(u * c3, u, S(1)) * (((u * S(0.5)) * std::fma(-t, t, S(1))) * k));
}

// The backward of Attend for one query: with dO the gradient of its output,
// dq += over the slots, and for each slot dk_j += and dv_j +=, in slot order.
template <typename S>
void AttendBackward(const S* q, const std::vector<const S*>& keys, const std::vector<const S*>& values, const S* dO,
                    int64_t dh, S* dq, const std::vector<S*>& dks, const std::vector<S*>& dvs) {
  const int64_t nk = static_cast<int64_t>(keys.size());
  if (nk == 0) return;
  const S scale = AttentionScale<S>(dh);
  std::vector<S> p(static_cast<size_t>(nk)), dP(p.size());
  for (int64_t j = 0; j < nk; ++j) p[static_cast<size_t>(j)] = scale * HeadDot(q, keys[static_cast<size_t>(j)], dh);
  Softmax(p.data(), nk, p.data());
  double centre = 0.0;
  for (int64_t j = 0; j < nk; ++j) {
    dP[static_cast<size_t>(j)] = HeadDot(dO, values[static_cast<size_t>(j)], dh);
    centre += static_cast<double>(dP[static_cast<size_t>(j)]) * static_cast<double>(p[static_cast<size_t>(j)]);
  }
  const S c = static_cast<S>(centre);
  for (int64_t j = 0; j < nk; ++j) {
    const size_t u = static_cast<size_t>(j);
    const S coef = scale * (p[u] * (dP[u] - c));
    for (int64_t e = 0; e < dh; ++e) dq[e] = std::fma(coef, keys[u][e], dq[e]);
    for (int64_t e = 0; e < dh; ++e) dks[u][e] = std::fma(coef, q[e], dks[u][e]);
    for (int64_t e = 0; e < dh; ++e) dvs[u][e] = std::fma(p[u], dO[e], dvs[u][e]);
  }
}

}  // namespace orvane::icl::reference
