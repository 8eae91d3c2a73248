// Hand-built block models for the model-file tests, the serializer benchmark
// and the fuzz corpus generator. Models are made by filling the structs, so
// no trainer is involved; every model satisfies the limits the reader checks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "orvane/core/errors.h"
#include "orvane/engine/booster/model.h"
#include "orvane/model_io/header.h"
#include "orvane/model_io/serializer.h"

namespace orvane::test_models {

// A small deterministic stream of values; no dependence on the library's Rng.
struct Lcg {
  uint64_t s;
  explicit Lcg(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint32_t U32() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 32);
  }
  float F32() { return static_cast<float>(static_cast<int32_t>(U32())) * 1e-9f; }
};

// Grown by the growth rule: split i splits leaf U32() % leaves-so-far.
// `categorical` turns every third node into a categorical split.
inline Tree GrowTree(int leaves, int num_features, Lcg& rng, bool categorical) {
  Tree tree;
  for (int i = 1; i < leaves; ++i) {
    const int32_t leaf = static_cast<int32_t>(rng.U32() % static_cast<uint32_t>(tree.num_leaves));
    const int32_t node = tree.SplitLeaf(leaf, static_cast<int32_t>(rng.U32() % static_cast<uint32_t>(num_features)),
                                        static_cast<uint8_t>(1 + rng.U32() % 200), (rng.U32() & 1) != 0);
    if (categorical && node % 3 == 1) {
      tree.is_categorical[static_cast<size_t>(node)] = 1;
      tree.category_mask[static_cast<size_t>(node)] = (static_cast<uint64_t>(rng.U32()) << 32) | rng.U32();
    }
  }
  return tree;
}

inline std::vector<float> Values(size_t n, Lcg& rng) {
  std::vector<float> v(n);
  for (float& x : v) x = rng.F32();
  return v;
}

struct BlockShape {
  int tokens = 1, heads = 1, d_attn = 4, outputs = 1, tier = 0;
  int token_leaves = 4, gate_leaves = 3;
  bool score_tree = false;
  bool self_attn = false;  // tier 2 and 3: sa arrays, pair bias, token masks
  bool categorical = false;
};

inline AttentiveBlock MakeBlock(const BlockShape& s, int num_features, Lcg& rng) {
  AttentiveBlock b;
  b.num_tokens = s.tokens;
  b.num_heads = s.heads;
  b.num_outputs = s.outputs;
  b.d_attn = s.d_attn;
  b.tier = s.tier;
  b.attention_mode = s.score_tree ? "score_tree" : "qk_leaf";
  size_t sum_leaves = 0;
  for (int t = 0; t < s.tokens; ++t) {
    const int leaves = 2 + (s.token_leaves - 2 + t) % (s.token_leaves - 1);  // 2..token_leaves, varied
    b.token_trees.push_back(GrowTree(leaves, num_features, rng, s.categorical));
    b.leaves_per_token.push_back(leaves);
    sum_leaves += static_cast<size_t>(leaves);
  }
  b.gate_tree = GrowTree(s.gate_leaves, num_features, rng, s.categorical);
  b.gate_leaves = s.gate_leaves;
  const size_t t = static_cast<size_t>(s.tokens), h = static_cast<size_t>(s.heads);
  const size_t d = static_cast<size_t>(s.d_attn), g = static_cast<size_t>(s.gate_leaves);
  b.leaf_values = Values(static_cast<size_t>(s.outputs) * sum_leaves, rng);
  b.queries = Values(g * h * (s.score_tree ? t : d), rng);
  if (!s.score_tree) b.keys = Values(h * d * sum_leaves, rng);
  b.readout_bias = Values(h * t, rng);
  if (s.self_attn) {
    b.sa_queries = Values(h * d * sum_leaves, rng);
    b.sa_keys = Values(h * d * sum_leaves, rng);
    b.pair_bias = Values(h * t * t, rng);
    for (size_t j = 0; j < t; ++j) b.token_masks.push_back(rng.U32() | (1u << j));
  }
  for (size_t j = 0; j < h; ++j) {
    b.head_weights[j] = 1.0f / static_cast<float>(h);
    b.sa_head_weights[j] = rng.F32();
  }
  return b;
}

inline std::vector<BinMapper> MakeBinMappers(int num_features, Lcg& rng) {
  std::vector<BinMapper> mappers(static_cast<size_t>(num_features));
  for (size_t f = 0; f < mappers.size(); ++f) {
    BinMapper& m = mappers[f];
    if (f == 1) {  // one categorical feature, as a file may hold
      m.feature_type = FeatureType::Categorical;
      m.category_bins = {0, 2, 0, 1, 3, 0, 0, 4};
      m.max_category = 7;
      continue;
    }
    float bound = -3.0f;
    const int n = 1 + static_cast<int>(rng.U32() % 20);
    for (int i = 0; i < n; ++i) m.upper_bounds.push_back(bound += 0.25f + static_cast<float>(rng.U32() % 100) * 0.01f);
  }
  if (num_features > 2) mappers[2].upper_bounds.back() = std::numeric_limits<float>::infinity();
  return mappers;
}

// Tiers 0 to 3 in their typical shapes: tier 0 one token and one head, tier 1
// several tokens (and three outputs), tier 2 self-attention and token masks,
// tier 3 that plus the cross-sample blend and context rows.
inline Model MakeModel(int tier, int num_blocks, int num_features = 6, uint64_t seed = 1, int leaves = 5) {
  Lcg rng(seed + static_cast<uint64_t>(tier) * 1000);
  Model model;
  BlockShape s;
  s.tier = tier;
  s.token_leaves = leaves;
  s.gate_leaves = leaves > 3 ? leaves - 1 : leaves;
  switch (tier) {
    case 0: s.tokens = 1; s.heads = 1; s.d_attn = 4; break;
    case 1: s.tokens = 3; s.heads = 2; s.d_attn = 2; s.outputs = 3; s.score_tree = true; break;
    case 2: s.tokens = 4; s.heads = 2; s.d_attn = 3; s.self_attn = true; s.categorical = true; break;
    default: s.tokens = 3; s.heads = 4; s.d_attn = 2; s.self_attn = true; break;
  }
  model.num_outputs = s.outputs;
  model.config.objective = s.outputs > 1 ? "multiclass" : "binary";
  model.config.num_class = s.outputs;
  model.config.tier = tier;
  model.config.num_tokens = s.tokens;
  model.config.num_heads = s.heads;
  model.config.d_attn = s.d_attn;
  model.config.attention_mode = s.score_tree ? "score_tree" : "qk_leaf";
  for (int k = 0; k < s.outputs; ++k) model.init_score.push_back(0.25 * k - 0.125);
  for (int i = 0; i < num_blocks; ++i) {
    model.blocks.push_back(MakeBlock(s, num_features, rng));
    if (tier == 3) {
      model.blocks.back().cross_mix = 0.125f * static_cast<float>(i % 8);
      model.blocks.back().row_tau = 0.75f;
    }
  }
  model.bin_mappers = MakeBinMappers(num_features, rng);
  if (tier == 3) {
    model.context_rows = 4;
    for (int i = 0; i < 4 * num_features; ++i) model.context_bins.push_back(static_cast<uint8_t>(rng.U32()));
  }
  return model;
}

// Rewrites the checksum word after a change to the payload.
inline void FixCrc(std::vector<uint8_t>& file) {
  const size_t payload = file.size() - 4;
  const uint32_t crc = Serializer::CRC32(file.data(), payload);
  for (int i = 0; i < 4; ++i) file[payload + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

// Replaces the header text of a saved file and recomputes the checksum.
inline std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& file, const std::string& header) {
  size_t pos = 8;
  Serializer::ReadStr(file.data(), pos, file.size());
  std::vector<uint8_t> out(file.begin(), file.begin() + 8);
  Serializer::WriteStr(out, header);
  out.insert(out.end(), file.begin() + static_cast<long>(pos), file.end());
  FixCrc(out);
  return out;
}

// The IOError message of loading `file`, or "" when it loads.
inline std::string LoadError(const std::vector<uint8_t>& file) {
  try {
    Serializer::LoadFromBytes(file.data(), file.size());
    return "";
  } catch (const IOError& e) {
    return e.what();
  }
}

// A file of an older block version (2 or 3), as those writers laid it out:
// version 2 has four unused bytes in every tree node and no token masks;
// neither has cross_mix, row_tau or the context section.
inline std::vector<uint8_t> EncodeLegacy(const Model& model, uint32_t version) {
  using S = Serializer;
  std::vector<uint8_t> out = {'V', 'O', 'Z', 'U'};
  S::WriteU32(out, version);
  S::WriteStr(out, model_io::BlockHeaderText(model.config));
  S::WriteU32(out, static_cast<uint32_t>(model.num_outputs));
  S::WriteU32(out, static_cast<uint32_t>(model.init_score.size()));
  for (double v : model.init_score) S::WriteF64(out, v);
  S::WriteU32(out, static_cast<uint32_t>(model.blocks.size()));
  auto tree = [&](const Tree& t) {
    S::WriteU32(out, static_cast<uint32_t>(t.num_leaves));
    for (size_t i = 0; i + 1 < static_cast<size_t>(t.num_leaves); ++i) {
      S::WriteI32(out, t.split_feature[i]);
      out.push_back(t.threshold_bin[i]);
      out.push_back(t.default_left[i]);
      out.push_back(t.is_categorical[i]);
      if (version == 2) S::WriteU32(out, 0xDEADBEEFu);
      S::WriteU32(out, static_cast<uint32_t>(t.category_mask[i]));
      S::WriteU32(out, static_cast<uint32_t>(t.category_mask[i] >> 32));
      S::WriteI32(out, t.left_child[i]);
      S::WriteI32(out, t.right_child[i]);
    }
  };
  for (const AttentiveBlock& b : model.blocks) {
    for (int32_t v : {b.num_tokens, b.num_heads, b.num_outputs, b.d_attn, b.tier, b.gate_leaves}) S::WriteI32(out, v);
    S::WriteStr(out, b.attention_mode);
    for (int32_t l : b.leaves_per_token) S::WriteI32(out, l);
    for (const Tree& t : b.token_trees) tree(t);
    tree(b.gate_tree);
    const std::vector<float>* arrays[] = {&b.leaf_values, &b.queries, &b.keys, &b.readout_bias,
                                          &b.sa_queries, &b.sa_keys, &b.pair_bias};
    for (uint8_t tag = 1; tag <= 7; ++tag) S::WriteFloat32Array(out, *arrays[tag - 1], tag);
    for (int h = 0; h < b.num_heads; ++h) S::WriteF32(out, b.head_weights[h]);
    for (int h = 0; h < b.num_heads; ++h) S::WriteF32(out, b.sa_head_weights[h]);
    if (version == 3) {
      S::WriteU32(out, static_cast<uint32_t>(b.token_masks.size()));
      for (uint32_t m : b.token_masks) S::WriteU32(out, m);
    }
  }
  out.push_back(0x42);
  S::WriteU32(out, static_cast<uint32_t>(model.bin_mappers.size()));
  for (const BinMapper& m : model.bin_mappers) S::WriteBinMapper(out, m);
  S::WriteU32(out, 0);
  FixCrc(out);
  return out;
}

}  // namespace orvane::test_models
