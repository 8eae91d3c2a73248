// Plain evaluation of a packed block for one row, from its stored arrays only:
// the direct scores (1/sqrt(D) in double, rounded once), the softmax by
// division, and the self-attention accumulated in single precision. The
// booster's evaluation must give its bits (booster_eval_reference_test.cc),
// and the trainer's own output must match it up to last-bit differences
// (block_trainer_test.cc).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane/engine/blocks/attentive_block.h"
#include "orvane/engine/booster/booster.h"

namespace orvane::eval_reference {

inline float Dot(const float* a, const float* b, int d) {
  float s = 0.0f;
  for (int i = 0; i < d; ++i) s += a[i] * b[i];
  return s;
}

inline std::vector<float> Softmax(const std::vector<float>& e) {
  const float m = *std::max_element(e.begin(), e.end());
  std::vector<float> a(e.size());
  float sum = 0.0f;
  for (size_t i = 0; i < e.size(); ++i) {
    a[i] = std::exp(e[i] - m);
    sum += a[i];
  }
  for (float& x : a) x = x / (sum + 1e-15f);
  return a;
}

// The K outputs of one row with token leaves l[0..T) and gate leaf g. The
// tables are read when given (no self-attention weight shortcut), else every
// score is direct. The row's token weights are added to token_weights when it
// is given.
template <typename Leaf>
std::vector<double> BlockOutput(const AttentiveBlock& b, const Leaf* l, int g, double eta,
                                const Booster::BlockLUT* lut = nullptr, float* token_weights = nullptr) {
  const int T = b.num_tokens, H = b.num_heads, K = b.num_outputs, D = b.d_attn, G = b.gate_leaves;
  std::vector<int> P(static_cast<size_t>(T), 0);
  for (int t = 1; t < T; ++t) P[t] = P[t - 1] + b.leaves_per_token[static_cast<size_t>(t - 1)];
  const auto v = [&](int t, int k) { return b.leaf_values[static_cast<size_t>(K * P[t] + K * l[t] + k)]; };
  const auto at = [&](const std::vector<float>& arr, int t, int leaf, int h) {
    return &arr[static_cast<size_t>(H * D * P[t] + (leaf * H + h) * D)];
  };
  const float s = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));

  std::vector<float> w(static_cast<size_t>(T), 0.0f);
  for (int h = 0; h < H; ++h) {
    std::vector<float> e(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) {
      const float bias = b.readout_bias[static_cast<size_t>(h * T + t)];
      if (lut != nullptr && !lut->readout_logits.empty()) {
        e[t] = lut->readout_logits[static_cast<size_t>(((h * T + t) * G + g) * lut->max_leaves + l[t])];
      } else if (b.attention_mode == "score_tree") {
        e[t] = b.queries[static_cast<size_t>((g * H + h) * T + t)] + bias;
      } else {
        e[t] = Dot(&b.queries[static_cast<size_t>((g * H + h) * D)], at(b.keys, t, l[t], h), D) * s + bias;
      }
    }
    const std::vector<float> a = Softmax(e);
    for (int t = 0; t < T; ++t) w[t] += b.head_weights[h] * a[t];
  }
  if (token_weights != nullptr) {
    for (int t = 0; t < T; ++t) token_weights[t] += w[t];
  }

  std::vector<float> x(static_cast<size_t>(T * K));
  for (int t = 0; t < T; ++t) {
    for (int k = 0; k < K; ++k) x[t * K + k] = v(t, k);
  }
  if (b.tier > 1 && !b.sa_queries.empty()) {
    const float keep = static_cast<float>(1.0 - eta);
    for (int t = 0; t < T; ++t) {
      for (int k = 0; k < K; ++k) x[t * K + k] = keep * v(t, k);
    }
    for (int h = 0; h < H; ++h) {
      const float mix = static_cast<float>(eta * static_cast<double>(b.sa_head_weights[h]));
      for (int i = 0; i < T; ++i) {
        std::vector<float> e(static_cast<size_t>(T));
        for (int j = 0; j < T; ++j) {
          const bool allowed = b.token_masks.empty() || ((b.token_masks[i] >> j) & 1u) != 0;
          if (!allowed) {
            e[j] = -1e30f;
          } else if (lut != nullptr && !lut->self_attn_logits.empty()) {
            const int L = lut->max_leaves;
            e[j] = lut->self_attn_logits[static_cast<size_t>((((h * T + i) * T + j) * L + l[i]) * L + l[j])];
          } else {
            e[j] = Dot(at(b.sa_queries, i, l[i], h), at(b.sa_keys, j, l[j], h), D) * s +
                   b.pair_bias[static_cast<size_t>((h * T + i) * T + j)];
          }
        }
        const std::vector<float> A = Softmax(e);
        for (int j = 0; j < T; ++j) {
          const float c = A[j] * mix;
          for (int k = 0; k < K; ++k) x[i * K + k] += c * v(j, k);
        }
      }
    }
  }
  std::vector<double> f(static_cast<size_t>(K), 0.0);
  for (int k = 0; k < K; ++k) {
    for (int t = 0; t < T; ++t) f[k] += static_cast<double>(w[t]) * static_cast<double>(x[t * K + k]);
  }
  return f;
}

}  // namespace orvane::eval_reference
