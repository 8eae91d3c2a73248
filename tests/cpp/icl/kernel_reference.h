// Plain scalar reference of the tier-5 kernels, templated on the scalar type.
// With float it is the definition the fast kernels must reproduce bit for bit
// (every operation and summation order here is the one that decides
// results); with double it evaluates the same network in double precision,
// for finite-difference checks of gradients. The sums that the network keeps
// in double (layer-norm statistics, softmax normaliser) are double in both.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane/icl/dropout.h"
#include "orvane/icl/gelu.h"
#include "orvane/icl/layer_norm.h"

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

template <typename S>
S Gelu(S x) {
  const S c = static_cast<S>(kGeluCubic);
  const S k = static_cast<S>(kGeluScale);
  return (x * S(0.5)) * (std::tanh(std::fma(x * (x * c), x, x) * k) + S(1));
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

}  // namespace orvane::icl::reference
