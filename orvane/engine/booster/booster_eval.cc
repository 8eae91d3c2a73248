// Block evaluation from leaf indices: the per-block score tables, the block
// output of one row, and validation scoring. Evaluation arithmetic differs
// from training's on purpose in the last bits (division in the softmax, a float
// reciprocal of a float square root in the tables, single-precision
// self-attention accumulation), so training-side code is not reused here.
#include <algorithm>
#include <cmath>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/core/vector_math.h"
#include "orvane/engine/booster/booster.h"
#include "orvane/engine/booster/readout_rows.h"

namespace orvane {

namespace {

// The per-row buffers (the self-attended token values, T x K floats, and the
// block output, K doubles) live on the stack up to this many values; larger
// ones (many outputs) are per-thread buffers that grow and never shrink.
constexpr int64_t kStackValues = 256;

template <typename V>
V* RowBuffer(V* stack, int64_t n) {
  if (n <= kStackValues) return stack;
  thread_local std::vector<V> heap;
  if (heap.size() < static_cast<size_t>(n)) heap.resize(static_cast<size_t>(n));
  return heap.data();
}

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

bool HasSelfAttention(const AttentiveBlock& block) { return block.tier > 1 && !block.sa_queries.empty(); }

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

// With every self-attention query 0 and every key finite, each score is
// (+-0) * s + pair bias, whatever the leaves and whichever scale is used, and
// a signed zero changes no exponential: the weights are those of leaf 0.
bool SelfAttnIsLeafFree(const AttentiveBlock& block) {
  return std::all_of(block.sa_queries.begin(), block.sa_queries.end(), [](float q) { return q == 0.0f; }) &&
         std::all_of(block.sa_keys.begin(), block.sa_keys.end(), [](float k) { return std::isfinite(k); });
}

int32_t MaxSplitFeature(const Tree& tree, int32_t acc) {
  for (int32_t f : tree.split_feature) acc = std::max(acc, f);
  return acc;
}

// Readout attention of one row and the token weights it gives: per head the
// softmax of the token scores (from the table when there is one, else from
// the parameters), w_t += rho_h A_h(t) in head order. s: the direct scale;
// e and a: T floats of scratch.
void ReadoutTokenWeights(const AttentiveBlock& block, const int32_t* offsets, const int16_t* token_leaves,
                         int16_t gate_leaf, const Booster::BlockLUT* lut, float s, float* e, float* a, float* w) {
  const int32_t T = block.num_tokens, H = block.num_heads, D = block.d_attn;
  const int64_t G = block.gate_leaves, g = gate_leaf;
  const bool use_table = lut != nullptr && !lut->readout_logits.empty();
  const bool score_tree = !use_table && block.attention_mode == "score_tree";
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t t = 0; t < T; ++t) {
      const int64_t l = token_leaves[t];
      if (use_table) {
        e[t] = lut->readout_logits[static_cast<size_t>(((int64_t{h} * T + t) * G + g) * lut->max_leaves + l)];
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
                      const float* const* v, const Booster::BlockLUT* lut, double eta, float s, float* e, float* a,
                      float* x) {
  const int32_t T = block.num_tokens, H = block.num_heads, K = block.num_outputs;
  const float keep = static_cast<float>(1.0 - eta);
  for (int32_t t = 0; t < T; ++t) {
    for (int32_t k = 0; k < K; ++k) x[int64_t{t} * K + k] = keep * v[t][k];
  }
  const bool weights_table = lut != nullptr && !lut->self_attn_weights.empty();
  const bool sa_table = !weights_table && lut != nullptr && !lut->self_attn_logits.empty();
  const int64_t L = lut != nullptr ? lut->max_leaves : 1;
  for (int32_t h = 0; h < H; ++h) {
    const float mix = static_cast<float>(eta * static_cast<double>(block.sa_head_weights[h]));
    for (int32_t i = 0; i < T; ++i) {
      const float* A = a;
      if (weights_table) {
        A = &lut->self_attn_weights[static_cast<size_t>((int64_t{h} * T + i) * T)];
      } else if (sa_table) {
        const int64_t li = token_leaves[i];
        const uint32_t mask = block.token_masks.empty() ? ~0u : block.token_masks[static_cast<size_t>(i)];
        for (int32_t j = 0; j < T; ++j) {
          e[j] = ((mask >> j) & 1u) == 0
                     ? -1e30f
                     : lut->self_attn_logits[static_cast<size_t>((((int64_t{h} * T + i) * T + j) * L + li) * L +
                                                                 token_leaves[j])];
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

// Leaves of rows 0..n-1 for one tree; codes[f * kBatchRows + r] is row r's
// code of feature f.
void WalkRows(const Tree& tree, const FlatTree& flat, const uint8_t* codes, int32_t n, int16_t* out) {
  constexpr int64_t R = Booster::kBatchRows;
  if (flat.usable) {
    flat.FindLeaves(codes, R, n, out);
    return;
  }
  for (int32_t r = 0; r < n; ++r) {
    out[r] = static_cast<int16_t>(tree.FindLeaf([codes, r](int32_t f) { return codes[f * R + r]; }));
  }
}

}  // namespace

void Booster::BuildBlockLUT(const AttentiveBlock& block, BlockLUT& lut, bool with_self_attn) {
  const int64_t T = block.num_tokens, H = block.num_heads, G = block.gate_leaves, D = block.d_attn;
  int32_t lmax = 1;
  for (int32_t l : block.leaves_per_token) lmax = std::max(lmax, l);
  lut.max_leaves = lmax;
  const int64_t L = lmax;
  int32_t offsets[kMaxBlockTokens];
  LeafOffsets(block, offsets);
  const float s = 1.0f / std::sqrt(static_cast<float>(D));
  const bool score_tree = block.attention_mode == "score_tree";

  lut.readout_logits.assign(static_cast<size_t>(T * H * G * L), 0.0f);
  for (int64_t h = 0; h < H; ++h) {
    for (int64_t t = 0; t < T; ++t) {
      const float bias = block.readout_bias[static_cast<size_t>(h * T + t)];
      const int64_t lt = block.leaves_per_token[static_cast<size_t>(t)];
      for (int64_t g = 0; g < G; ++g) {
        float* row = &lut.readout_logits[static_cast<size_t>(((h * T + t) * G + g) * L)];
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

  lut.self_attn_logits.clear();
  lut.self_attn_weights.clear();
  if (!HasSelfAttention(block)) return;
  if (SelfAttnIsLeafFree(block)) {
    const int16_t zeros[kMaxBlockTokens] = {};
    float e[kMaxBlockTokens];
    lut.self_attn_weights.assign(static_cast<size_t>(H * T * T), 0.0f);
    for (int32_t h = 0; h < H; ++h) {
      for (int32_t i = 0; i < T; ++i) {
        DirectSelfAttnScores(block, offsets, zeros, h, i, DirectScale(block.d_attn), e);
        Softmax(e, &lut.self_attn_weights[static_cast<size_t>((h * T + i) * T)], static_cast<int32_t>(T));
      }
    }
  }
  if (!with_self_attn) return;
  lut.self_attn_logits.assign(static_cast<size_t>(H * T * T * L * L), 0.0f);
  for (int64_t h = 0; h < H; ++h) {
    for (int64_t i = 0; i < T; ++i) {
      for (int64_t j = 0; j < T; ++j) {
        const float bias = block.pair_bias[static_cast<size_t>((h * T + i) * T + j)];
        const int64_t li = block.leaves_per_token[static_cast<size_t>(i)];
        const int64_t lj = block.leaves_per_token[static_cast<size_t>(j)];
        for (int64_t a = 0; a < li; ++a) {
          const float* q = &block.sa_queries[static_cast<size_t>(H * D * offsets[i] + (a * H + h) * D)];
          float* out = &lut.self_attn_logits[static_cast<size_t>((((h * T + i) * T + j) * L + a) * L)];
          for (int64_t b = 0; b < lj; ++b) {
            const float* k = &block.sa_keys[static_cast<size_t>(H * D * offsets[j] + (b * H + h) * D)];
            out[b] = Dot(q, k, static_cast<int32_t>(D)) * s + bias;
          }
        }
      }
    }
  }
}

void Booster::ComputeCarrier(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf,
                             double* out, float* token_weights, const BlockLUT* lut) const {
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
  ReadoutTokenWeights(block, offsets, token_leaves, gate_leaf, lut, s, e, a, w);
  if (token_weights != nullptr) {
    for (int32_t t = 0; t < T; ++t) token_weights[t] += w[t];
  }

  if (!HasSelfAttention(block)) {
    MixTokens(w, T, K, [&v](int32_t t, int32_t k) { return v[t][k]; }, out);
    return;
  }
  float stack_x[kStackValues];
  float* x = RowBuffer(stack_x, int64_t{T} * K);
  SelfAttendTokens(block, offsets, token_leaves, v, lut, config.eta_attn, s, e, a, x);
  MixTokens(w, T, K, [x, K](int32_t t, int32_t k) { return x[int64_t{t} * K + k]; }, out);
}

void Booster::ApplyBlock(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf, double* scores,
                         float* token_weights, const BlockLUT* lut, const BlockContext* ctx) const {
  const int32_t K = block.num_outputs;
  double stack_delta[kStackValues];
  double* delta = RowBuffer(stack_delta, K);
  ComputeCarrier(block, token_leaves, gate_leaf, delta, token_weights, lut);
  if (block.tier >= 3 && ctx != nullptr && block.cross_mix != 0.0f && ctx->num_context >= 1) {
    MixWithContext(*ctx, token_leaves, gate_leaf, block.cross_mix, K, delta);
  }
  const double lr = config.learning_rate;
  for (int32_t k = 0; k < K; ++k) scores[k] += lr * delta[k];
}

void Booster::BuildBlockWalk(const AttentiveBlock& block, const BlockLUT& lut, const BlockContext& ctx,
                             BlockWalk& walk) const {
  walk.token_trees.clear();
  for (const Tree& tree : block.token_trees) walk.token_trees.push_back(FlatTree::From(tree));
  walk.gate_tree = FlatTree::From(block.gate_tree);
  // One token: its readout attention is exp(0) / (1 + 1e-15f) = 1 for every
  // gate leaf as long as the score is finite; only tier-3 mixing reads the
  // gate leaf then.
  const bool gate_free = block.num_tokens == 1 && ctx.num_context == 0 && !lut.readout_logits.empty() &&
                         std::all_of(lut.readout_logits.begin(), lut.readout_logits.end(),
                                     [](float v) { return std::isfinite(v); });
  walk.needs_gate = gate_free ? 0 : 1;
  walk.leaf_outputs.clear();
  if (!gate_free) return;
  const int64_t K = block.num_outputs;
  const int32_t L = block.leaves_per_token[0];
  walk.leaf_outputs.assign(static_cast<size_t>(L * K), 0.0);
  for (int32_t l = 0; l < L; ++l) {
    const auto leaf = static_cast<int16_t>(l);
    ComputeCarrier(block, &leaf, 0, &walk.leaf_outputs[static_cast<size_t>(l * K)], nullptr, &lut);
  }
}

void Booster::ApplyBlockToRows(const AttentiveBlock& block, const BlockWalk& walk, const BlockLUT& lut,
                               const BlockContext& ctx, const uint8_t* codes, int32_t n, double* scores,
                               float* token_weights) const {
  const int32_t T = block.num_tokens;
  const int64_t K = block.num_outputs;
  int16_t leaves[(kMaxBlockTokens + 1) * kBatchRows];
  int16_t* gate = leaves + int64_t{kMaxBlockTokens} * kBatchRows;
  for (int32_t t = 0; t < T; ++t) {
    WalkRows(block.token_trees[static_cast<size_t>(t)], walk.token_trees[static_cast<size_t>(t)], codes, n,
             leaves + int64_t{t} * kBatchRows);
  }
  if (walk.needs_gate == 0 && token_weights == nullptr) {
    const double lr = config.learning_rate;
    const double* out = walk.leaf_outputs.data();
    for (int32_t r = 0; r < n; ++r) {
      const double* f = out + leaves[r] * K;
      double* row = scores + r * K;
      for (int64_t k = 0; k < K; ++k) row[k] += lr * f[k];
    }
    return;
  }
  if (walk.needs_gate != 0) {
    WalkRows(block.gate_tree, walk.gate_tree, codes, n, gate);
  } else {
    std::fill(gate, gate + n, int16_t{0});
  }
  // Readout attention alone: eight rows at a time (readout_rows.h).
  const bool mixes = block.tier >= 3 && block.cross_mix != 0.0f && ctx.num_context >= 1;
  if (!HasSelfAttention(block) && !mixes && !lut.readout_logits.empty()) {
    const ReadoutRows rows{&block, lut.readout_logits.data(), lut.max_leaves, leaves, gate, kBatchRows,
                           config.learning_rate};
    ApplyReadoutRows(rows, n, scores, token_weights);
    return;
  }
  int16_t row_leaves[kMaxBlockTokens];
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t t = 0; t < T; ++t) row_leaves[t] = leaves[int64_t{t} * kBatchRows + r];
    float* row_weights = token_weights != nullptr ? token_weights + int64_t{r} * T : nullptr;
    ApplyBlock(block, row_leaves, gate[r], scores + r * K, row_weights, &lut, &ctx);
  }
}

void Booster::CheckBlockLimits() const {
  const int32_t first_tokens = model.blocks.empty() ? 0 : model.blocks[0].num_tokens;
  for (size_t i = 0; i < model.blocks.size(); ++i) {
    const AttentiveBlock& b = model.blocks[i];
    const bool ok = b.num_tokens >= 1 && b.num_tokens <= kMaxBlockTokens && b.num_heads >= 1 &&
                    b.num_heads <= kMaxBlockHeads && b.num_tokens == first_tokens &&
                    b.num_outputs == model.num_outputs && b.token_trees.size() == static_cast<size_t>(b.num_tokens) &&
                    b.leaves_per_token.size() == static_cast<size_t>(b.num_tokens);
    if (!ok) {
      throw DataError("block " + std::to_string(i) + " has " + std::to_string(b.num_tokens) + " tokens, " +
                      std::to_string(b.num_heads) + " heads and " + std::to_string(b.num_outputs) +
                      " outputs: blocks of this model need " + std::to_string(first_tokens) + " tokens (at most " +
                      std::to_string(kMaxBlockTokens) + "), 1 to " + std::to_string(kMaxBlockHeads) + " heads and " +
                      std::to_string(model.num_outputs) + " outputs");
    }
  }
}

void Booster::EnsurePredictCache() const {
  if (predict_cache != nullptr && predict_cache->luts.size() == model.blocks.size()) return;
  CheckBlockLimits();
  auto cache = std::make_unique<PredictCache>();
  const size_t B = model.blocks.size();
  cache->luts.resize(B);
  cache->contexts.resize(B);
  cache->walks.resize(B);
  for (size_t i = 0; i < B; ++i) BuildBlockLUT(model.blocks[i], cache->luts[i], false);
  if (model.context_rows > 0) {
    for (size_t i = 0; i < B; ++i) BuildBlockContext(model.blocks[i], cache->luts[i], cache->contexts[i]);
  }
  for (size_t i = 0; i < B; ++i) {
    const AttentiveBlock& block = model.blocks[i];
    BuildBlockWalk(block, cache->luts[i], cache->contexts[i], cache->walks[i]);
    int32_t& max_feature = cache->max_split_feature;
    max_feature = MaxSplitFeature(block.gate_tree, max_feature);
    for (const Tree& tree : block.token_trees) max_feature = MaxSplitFeature(tree, max_feature);
  }
  predict_cache = std::move(cache);
}

void Booster::UpdateValidScores(const AttentiveBlock& block) {
  if (valid_data == nullptr) return;
  const Dataset& valid = *valid_data;
  BlockLUT lut;
  BuildBlockLUT(block, lut, true);
  BlockContext ctx;
  BuildBlockContext(block, lut, ctx);
  BlockWalk walk;
  BuildBlockWalk(block, lut, ctx, walk);
  const int64_t K = model.num_outputs;
  std::vector<uint8_t> codes(static_cast<size_t>(valid.NumFeatures()) * kBatchRows);
  for (int64_t r0 = 0; r0 < valid.NumData(); r0 += kBatchRows) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(kBatchRows, valid.NumData() - r0));
    for (int32_t f = 0; f < valid.NumFeatures(); ++f) {
      std::copy_n(valid.FeatureBins(f) + r0, n, codes.data() + int64_t{f} * kBatchRows);
    }
    ApplyBlockToRows(block, walk, lut, ctx, codes.data(), n, &valid_scores[static_cast<size_t>(r0 * K)], nullptr);
  }
}

}  // namespace orvane
