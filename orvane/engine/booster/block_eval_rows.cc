// Evaluation arithmetic differs from training's on purpose in the last bits
// (division in the softmax, a float reciprocal of a float square root in the
// tables, single-precision self-attention accumulation), so training-side
// code is not reused here.
#include "orvane/engine/booster/block_eval_rows.h"

#include <algorithm>
#include <cmath>

#include "orvane/core/vector_math.h"

namespace orvane {
inline namespace ORVANE_ISA {
namespace {

// Offsets P_t: the number of leaves of the tokens before t.
void LeafOffsets(const AttentiveBlock& block, int32_t* offsets) {
  int32_t acc = 0;
  for (int32_t t = 0; t < block.num_tokens; ++t) {
    offsets[t] = acc;
    acc += block.leaves_per_token[static_cast<size_t>(t)];
  }
}

float Dot(const float* a, const float* b, int32_t d) {
  float s = 0.0f;
  for (int32_t i = 0; i < d; ++i) s += a[i] * b[i];
  return s;
}

// Softmax with the evaluation's normalisation: exp(e - max) / (sum + 1e-15),
// expf by the library's own form (the same bits on every processor; libm's
// differ at a few inputs on Arm and on x86-64 without FMA).
void Softmax(const float* e, float* a, int32_t n) {
  float m = e[0];
  for (int32_t i = 1; i < n; ++i) m = std::max(m, e[i]);
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    a[i] = vmath::Exp(e[i] - m);
    sum += a[i];
  }
  const float denom = sum + 1e-15f;
  for (int32_t i = 0; i < n; ++i) a[i] = a[i] / denom;
}

// Scale of the directly computed query-key products: 1/sqrt(D) in double,
// rounded once.
float DirectScale(int32_t d) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(d))); }

// Self-attention scores of query token i over the key tokens, computed from
// the block's parameters; masked keys get -1e30.
void DirectSelfAttnScores(const AttentiveBlock& block, const int32_t* offsets, const int16_t* leaves, int32_t h,
                          int32_t i, float s, float* e) {
  const int64_t T = block.num_tokens, H = block.num_heads, D = block.d_attn;
  const uint32_t mask = block.token_masks.empty() ? ~0u : block.token_masks[static_cast<size_t>(i)];
  const float* q = &block.sa_queries[static_cast<size_t>(H * D * offsets[i] + (leaves[i] * H + h) * D)];
  for (int64_t j = 0; j < T; ++j) {
    if (((mask >> j) & 1u) == 0) {
      e[j] = -1e30f;
      continue;
    }
    const float* k = &block.sa_keys[static_cast<size_t>(H * D * offsets[j] + (leaves[j] * H + h) * D)];
    e[j] = Dot(q, k, static_cast<int32_t>(D)) * s + block.pair_bias[static_cast<size_t>((h * T + i) * T + j)];
  }
}

// Readout attention of one row and the token weights it gives: per head the
// softmax of the token scores (from the table when there is one, else from
// the parameters), w_t += rho_h A_h(t) in head order. s: the direct scale;
// e and a: T floats of scratch.
void ReadoutTokenWeights(const AttentiveBlock& block, const int32_t* offsets, const int16_t* token_leaves,
                         int16_t gate_leaf, const BlockEvalTables* tables, float s, float* e, float* a, float* w) {
  const int32_t T = block.num_tokens, H = block.num_heads, D = block.d_attn;
  const int64_t G = block.gate_leaves, g = gate_leaf;
  const bool use_table = tables != nullptr && tables->readout_logits != nullptr;
  const bool score_tree = !use_table && block.attention_mode == "score_tree";
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t t = 0; t < T; ++t) {
      const int64_t l = token_leaves[t];
      if (use_table) {
        e[t] = tables->readout_logits[((int64_t{h} * T + t) * G + g) * tables->max_leaves + l];
        continue;
      }
      const float bias = block.readout_bias[static_cast<size_t>(int64_t{h} * T + t)];
      if (score_tree) {
        e[t] = block.queries[static_cast<size_t>((g * H + h) * T + t)] + bias;
      } else {
        const float* q = &block.queries[static_cast<size_t>((g * H + h) * D)];
        const float* k = &block.keys[static_cast<size_t>(int64_t{H} * D * offsets[t] + (l * H + h) * D)];
        e[t] = Dot(q, k, D) * s + bias;
      }
    }
    Softmax(e, a, T);
    for (int32_t t = 0; t < T; ++t) w[t] += block.head_weights[h] * a[t];
  }
}

// Token self-attention (tier 2 and above): x_i = (1 - eta) v_i + sum over
// heads and key tokens of (eta * rhoA_h) * A_h(i, j) * v_j, T x K floats.
// The weights A_h come from the leaf-free table, else the softmax of the
// tabled scores, else of scores from the parameters. s: the direct scale;
// e and a: T floats of scratch.
void SelfAttendTokens(const AttentiveBlock& block, const int32_t* offsets, const int16_t* token_leaves,
                      const float* const* v, const BlockEvalTables* tables, double eta, float s, float* e, float* a,
                      float* x) {
  const int32_t T = block.num_tokens, H = block.num_heads, K = block.num_outputs;
  const float keep = static_cast<float>(1.0 - eta);
  for (int32_t t = 0; t < T; ++t) {
    for (int32_t k = 0; k < K; ++k) x[int64_t{t} * K + k] = keep * v[t][k];
  }
  const bool weights_table = tables != nullptr && tables->self_attn_weights != nullptr;
  const bool sa_table = !weights_table && tables != nullptr && tables->self_attn_logits != nullptr;
  const int64_t L = tables != nullptr ? tables->max_leaves : 1;
  for (int32_t h = 0; h < H; ++h) {
    const float mix = static_cast<float>(eta * static_cast<double>(block.sa_head_weights[h]));
    for (int32_t i = 0; i < T; ++i) {
      const float* A = a;
      if (weights_table) {
        A = &tables->self_attn_weights[(int64_t{h} * T + i) * T];
      } else if (sa_table) {
        const int64_t li = token_leaves[i];
        const uint32_t mask = block.token_masks.empty() ? ~0u : block.token_masks[static_cast<size_t>(i)];
        for (int32_t j = 0; j < T; ++j) {
          e[j] = ((mask >> j) & 1u) == 0
                     ? -1e30f
                     : tables->self_attn_logits[(((int64_t{h} * T + i) * T + j) * L + li) * L + token_leaves[j]];
        }
        Softmax(e, a, T);
      } else {
        DirectSelfAttnScores(block, offsets, token_leaves, h, i, s, e);
        Softmax(e, a, T);
      }
      float* xi = x + int64_t{i} * K;
      for (int32_t j = 0; j < T; ++j) {
        const float c = A[j] * mix;
        const float* vj = v[j];
        for (int32_t k = 0; k < K; ++k) xi[k] += c * vj[k];
      }
    }
  }
}

// out[k] = sum over tokens, in order, of w_t x value(t, k), in double.
template <typename TokenValue>
void MixTokens(const float* w, int32_t T, int32_t K, TokenValue value, double* out) {
  for (int32_t k = 0; k < K; ++k) {
    double f = 0.0;
    for (int32_t t = 0; t < T; ++t) f += static_cast<double>(w[t]) * static_cast<double>(value(t, k));
    out[k] = f;
  }
}

}  // namespace

void BlockCarrier(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf,
                  const BlockEvalTables* tables, double eta, double* out, float* token_weights) {
  const int32_t T = block.num_tokens, K = block.num_outputs;
  int32_t offsets[kMaxBlockTokens];
  LeafOffsets(block, offsets);
  const float* v[kMaxBlockTokens];  // token values: K floats per token
  for (int32_t t = 0; t < T; ++t) {
    v[t] = &block.leaf_values[static_cast<size_t>(K) * static_cast<size_t>(offsets[t] + token_leaves[t])];
  }

  float w[kMaxBlockTokens] = {};
  float e[kMaxBlockTokens] = {}, a[kMaxBlockTokens];
  const float s = DirectScale(block.d_attn);
  ReadoutTokenWeights(block, offsets, token_leaves, gate_leaf, tables, s, e, a, w);
  if (token_weights != nullptr) {
    for (int32_t t = 0; t < T; ++t) token_weights[t] += w[t];
  }

  if (!HasSelfAttention(block)) {
    MixTokens(w, T, K, [&v](int32_t t, int32_t k) { return v[t][k]; }, out);
    return;
  }
  float stack_x[kStackValues];
  float* x = RowBuffer(stack_x, int64_t{T} * K);
  SelfAttendTokens(block, offsets, token_leaves, v, tables, eta, s, e, a, x);
  MixTokens(w, T, K, [x, K](int32_t t, int32_t k) { return x[int64_t{t} * K + k]; }, out);
}

void FillBlockTables(const AttentiveBlock& block, int32_t max_leaves, float* readout_logits, float* self_attn_weights,
                     float* self_attn_logits) {
  const int64_t T = block.num_tokens, H = block.num_heads, G = block.gate_leaves, D = block.d_attn;
  const int64_t L = max_leaves;
  int32_t offsets[kMaxBlockTokens];
  LeafOffsets(block, offsets);
  const float s = 1.0f / std::sqrt(static_cast<float>(D));
  const bool score_tree = block.attention_mode == "score_tree";

  for (int64_t h = 0; h < H; ++h) {
    for (int64_t t = 0; t < T; ++t) {
      const float bias = block.readout_bias[static_cast<size_t>(h * T + t)];
      const int64_t lt = block.leaves_per_token[static_cast<size_t>(t)];
      for (int64_t g = 0; g < G; ++g) {
        float* row = readout_logits + ((h * T + t) * G + g) * L;
        for (int64_t l = 0; l < lt; ++l) {
          if (score_tree) {
            row[l] = block.queries[static_cast<size_t>((g * H + h) * T + t)] + bias;
          } else {
            const float* q = &block.queries[static_cast<size_t>((g * H + h) * D)];
            const float* k = &block.keys[static_cast<size_t>(H * D * offsets[t] + (l * H + h) * D)];
            row[l] = std::fma(Dot(q, k, static_cast<int32_t>(D)), s, bias);
          }
        }
      }
    }
  }

  if (self_attn_weights != nullptr) {
    const int16_t zeros[kMaxBlockTokens] = {};
    float e[kMaxBlockTokens];
    for (int32_t h = 0; h < H; ++h) {
      for (int32_t i = 0; i < T; ++i) {
        DirectSelfAttnScores(block, offsets, zeros, h, i, DirectScale(block.d_attn), e);
        Softmax(e, self_attn_weights + (h * T + i) * T, static_cast<int32_t>(T));
      }
    }
  }
  if (self_attn_logits == nullptr) return;
  for (int64_t h = 0; h < H; ++h) {
    for (int64_t i = 0; i < T; ++i) {
      for (int64_t j = 0; j < T; ++j) {
        const float bias = block.pair_bias[static_cast<size_t>((h * T + i) * T + j)];
        const int64_t li = block.leaves_per_token[static_cast<size_t>(i)];
        const int64_t lj = block.leaves_per_token[static_cast<size_t>(j)];
        for (int64_t a = 0; a < li; ++a) {
          const float* q = &block.sa_queries[static_cast<size_t>(H * D * offsets[i] + (a * H + h) * D)];
          float* out = self_attn_logits + (((h * T + i) * T + j) * L + a) * L;
          for (int64_t b = 0; b < lj; ++b) {
            const float* k = &block.sa_keys[static_cast<size_t>(H * D * offsets[j] + (b * H + h) * D)];
            out[b] = Dot(q, k, static_cast<int32_t>(D)) * s + bias;
          }
        }
      }
    }
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
