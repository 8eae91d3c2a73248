// The tier-5 network's tensors in registration order with their float counts.
// This walk is the only definition of that layout: IclModel::Build registers
// what it visits and IclModel::FloatCount adds up the same sizes, so a model
// file's stored weight count is checked against exactly the layout Build makes.
//
// A sink provides
//   void Tensor(const TensorName& name, uint64_t size, bool decay);
//   template <class Body> void Layers(char letter, int32_t count, Body body);
// where Layers calls body(sink_for_the_layer, layer_prefix) for the layers it
// needs (LayerPrefix: "g0", "g1", ... or "t0", ...). Every layer of a kind has the same
// sizes, so a counting sink may visit one layer and multiply by the count.
//
// Sizes saturate at kSizeSaturated instead of wrapping, so that a shape read
// from a damaged file can never come out as a small, plausible count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/icl/network/icl_dims.h"

namespace orvane::icl {

inline constexpr uint64_t kSizeSaturated = UINT64_MAX;

// The names of the layered tensors: layer L of the grid is "g<L>" and of the
// in-context stack "t<L>", in plain decimal; a grid layer holds the groups
// ".fa" (feature attention), ".sa" (sample attention) and ".ff", an
// in-context layer ".at" and ".ff". The walk below registers them and the
// passes look them up (network_stages.h), both through these.
inline constexpr char kGridLayer = 'g';
inline constexpr char kRowLayer = 't';
inline constexpr std::string_view kFeatureAttention = ".fa";
inline constexpr std::string_view kSampleAttention = ".sa";
inline constexpr std::string_view kRowAttention = ".at";
inline constexpr std::string_view kFeedForward = ".ff";

inline std::string LayerPrefix(char kind, int32_t layer) { return kind + std::to_string(layer); }

// min(a·b, kSizeSaturated) and min(a + b, kSizeSaturated). A saturated operand
// stands for "at least kSizeSaturated", and both stay exact in that reading.
inline uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kSizeSaturated : out;
}
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? kSizeSaturated : out;
}

// A tensor name in three parts (layer prefix, group, leaf), joined only by a
// sink that needs the string; counting builds none.
struct TensorName {
  explicit TensorName(std::string_view whole) : leaf(whole) {}
  TensorName(std::string_view layer_, std::string_view group_, std::string_view leaf_)
      : layer(layer_), group(group_), leaf(leaf_) {}

  std::string_view layer;
  std::string_view group;
  std::string_view leaf;
  std::string Joined() const {
    std::string name;
    name.reserve(layer.size() + group.size() + leaf.size());
    name.append(layer).append(group).append(leaf);
    return name;
  }
};

// One attention group of width w: layer norm, then the four square projections.
template <class Sink>
void WalkAttention(Sink& sink, std::string_view layer, std::string_view group, uint64_t w) {
  const uint64_t square = SaturatingMul(w, w);
  sink.Tensor(TensorName(layer, group, ".ln_g"), w, false);
  sink.Tensor(TensorName(layer, group, ".ln_b"), w, false);
  sink.Tensor(TensorName(layer, group, ".Wq"), square, true);
  sink.Tensor(TensorName(layer, group, ".Wk"), square, true);
  sink.Tensor(TensorName(layer, group, ".Wv"), square, true);
  sink.Tensor(TensorName(layer, group, ".Wo"), square, true);
}

// One feed-forward group of width w and hidden width h.
template <class Sink>
void WalkFfn(Sink& sink, std::string_view layer, std::string_view group, uint64_t w, uint64_t h) {
  const uint64_t wh = SaturatingMul(w, h);
  sink.Tensor(TensorName(layer, group, ".ln_g"), w, false);
  sink.Tensor(TensorName(layer, group, ".ln_b"), w, false);
  sink.Tensor(TensorName(layer, group, ".W1"), wh, true);
  sink.Tensor(TensorName(layer, group, ".b1"), h, false);
  sink.Tensor(TensorName(layer, group, ".W2"), wh, true);
  sink.Tensor(TensorName(layer, group, ".b2"), w, false);
}

// The whole network. The caller makes sure no size field is negative.
template <class Sink>
void WalkNetwork(const IclDims& dims, Sink& sink) {
  const uint64_t F = static_cast<uint64_t>(dims.n_features);
  const uint64_t C = static_cast<uint64_t>(dims.n_classes);
  const uint64_t K = static_cast<uint64_t>(dims.n_out);
  const uint64_t d = static_cast<uint64_t>(dims.d_model);
  const uint64_t r = static_cast<uint64_t>(dims.row_dim);
  const uint64_t Q = static_cast<uint64_t>(dims.cls_queries);
  const uint64_t m = static_cast<uint64_t>(dims.ffn_mult);
  const uint64_t dm = SaturatingMul(d, m);
  const uint64_t rm = SaturatingMul(r, m);

  // Cell embedding.
  sink.Tensor(TensorName("emb.w_col"), SaturatingMul(F, d), false);
  sink.Tensor(TensorName("emb.b_col"), SaturatingMul(F, d), false);
  sink.Tensor(TensorName("emb.u_miss"), d, false);
  // Grid layers: feature attention, sample attention, feed-forward.
  sink.Layers(kGridLayer, dims.grid_layers, [&](auto& layer_sink, std::string_view layer) {
    WalkAttention(layer_sink, layer, kFeatureAttention, d);
    WalkAttention(layer_sink, layer, kSampleAttention, d);
    WalkFfn(layer_sink, layer, kFeedForward, d, dm);
  });
  // Row compression.
  sink.Tensor(TensorName("rc.ln_g"), d, false);
  sink.Tensor(TensorName("rc.ln_b"), d, false);
  sink.Tensor(TensorName("rc.u"), SaturatingMul(Q, d), false);
  sink.Tensor(TensorName("rc.Wc"), SaturatingMul(d, d), true);
  sink.Tensor(TensorName("rc.Wz"), SaturatingMul(SaturatingMul(Q, d), r), true);
  sink.Tensor(TensorName("rc.bz"), r, false);
  // Label embedding: one vector per class, or a weight and bias of the value.
  if (dims.is_classification) {
    sink.Tensor(TensorName("lb.Wy"), SaturatingMul(C, r), false);
  } else {
    sink.Tensor(TensorName("lb.wy"), r, false);
    sink.Tensor(TensorName("lb.by"), r, false);
  }
  sink.Tensor(TensorName("lb.u_null"), r, false);
  // In-context layers: attention across rows, feed-forward.
  sink.Layers(kRowLayer, dims.icl_layers, [&](auto& layer_sink, std::string_view layer) {
    WalkAttention(layer_sink, layer, kRowAttention, r);
    WalkFfn(layer_sink, layer, kFeedForward, r, rm);
  });
  // Head.
  sink.Tensor(TensorName("hd.ln_g"), r, false);
  sink.Tensor(TensorName("hd.ln_b"), r, false);
  sink.Tensor(TensorName("hd.W"), SaturatingMul(r, K), true);
  sink.Tensor(TensorName("hd.b"), K, false);
}

}  // namespace orvane::icl
