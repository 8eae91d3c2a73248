// The tensors of a layer looked up by name (network_stages.h), once per layer
// and pass: string work, compiled at the library's baseline.
#include "orvane/icl/network/network_stages.h"

#include <string>
#include <string_view>

#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/tensor_layout.h"

namespace orvane::icl {

namespace {

// Joins the layer prefix, the group and each leaf into a tensor name, e.g. "g0" + ".fa" + ".Wq"
// gives "g0.fa.Wq", the same name the registration walk builds from these constants.
AttentionWeights FindAttention(const IclModel& model, const std::string& layer, std::string_view group) {
  const std::string prefix = layer + std::string(group);
  return {model.Tensor(prefix + ".ln_g"), model.Tensor(prefix + ".ln_b"), model.Tensor(prefix + ".Wq"),
          model.Tensor(prefix + ".Wk"),   model.Tensor(prefix + ".Wv"),   model.Tensor(prefix + ".Wo")};
}

FfnWeights FindFfn(const IclModel& model, const std::string& layer) {
  const std::string prefix = layer + std::string(kFeedForward);
  return {model.Tensor(prefix + ".ln_g"), model.Tensor(prefix + ".ln_b"), model.Tensor(prefix + ".W1"),
          model.Tensor(prefix + ".b1"),   model.Tensor(prefix + ".W2"),   model.Tensor(prefix + ".b2")};
}

}  // namespace

// Layer L's prefix is "g<L>"; the three groups are looked up in the field order of
// GridLayerWeights: feature attention, sample attention, feed-forward.
GridLayerWeights FindGridLayer(const IclModel& model, int layer) {
  const std::string prefix = LayerPrefix(kGridLayer, layer);
  return {FindAttention(model, prefix, kFeatureAttention), FindAttention(model, prefix, kSampleAttention),
          FindFfn(model, prefix)};
}

// In-context layers use the prefix "t<L>" and hold only an attention group ".at" and a
// feed-forward group.
RowLayerWeights FindRowLayer(const IclModel& model, int layer) {
  const std::string prefix = LayerPrefix(kRowLayer, layer);
  return {FindAttention(model, prefix, kRowAttention), FindFfn(model, prefix)};
}

// The head names are written out here, so they must match the "hd." literals that WalkNetwork
// registers.
HeadWeights FindHead(const IclModel& model) {
  return {model.Tensor("hd.ln_g"), model.Tensor("hd.ln_b"), model.Tensor("hd.W"), model.Tensor("hd.b")};
}

}  // namespace orvane::icl
