// IclModel: the tier-5 network's parameter store. Every weight lives in one
// flat float array; a registry maps each tensor's name to its place in it.
//
// The registration order (tensor_layout.h) is the layout of the weights in a
// model file, which stores `params` as it stands and rebuilds the registry
// with Build, and the order in which Init draws. Matrices are stored [in][out]
// and applied to row vectors: y_k = sum_j x_j * W[j*out + k].
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane/core/rng.h"
#include "orvane/icl/network/icl_dims.h"

namespace orvane::icl {

struct IclModel {
  struct TensorInfo {
    std::string name;
    size_t offset = 0;  // index of the tensor's first float in params
    size_t size = 0;    // number of floats
    bool decay = false;  // whether weight decay applies
  };

  // What FloatCount returns for a shape whose count cannot be formed: a
  // negative size field, or more floats than 64 bits count.
  static constexpr uint64_t kCountOutOfRange = UINT64_MAX;

  // Regression labels are standardised with these inside the network. Set by
  // training and by the model reader; Build leaves them alone.
  double target_mean = 0.0;
  double target_scale = 1.0;
  // A regression label as the network sees it, in double. The label
  // embedding rounds it to float; the loss and the gradients keep it.
  double StandardizedLabel(float y) const { return (static_cast<double>(y) - target_mean) / target_scale; }
  IclDims dims;
  std::vector<float> params;
  std::vector<TensorInfo> tensors;
  std::vector<std::pair<std::string, size_t>> name_index;  // (name, index in tensors)

  // Appends one tensor of `size` zeros at the end of params.
  void Register(const std::string& name, size_t size, bool decay);
  // One attention group (ln_g, ln_b, Wq, Wk, Wv, Wo) of width w.
  void RegisterAttention(const std::string& prefix, size_t width);
  // One feed-forward group (ln_g, ln_b, W1, b1, W2, b2) of width w, hidden h.
  void RegisterFfn(const std::string& prefix, size_t width, size_t hidden);

  // Sets dims and registers the whole network afresh, every weight 0. Throws
  // TrainError, leaving the store as it was, for a shape FloatCount refuses.
  void Build(const IclDims& dims);

  // The number of floats Build(dims) registers, from the same layout code,
  // without allocating; kCountOutOfRange for a negative size field or a count
  // beyond 64 bits. Cheap for any shape, so a reader can test a stored weight
  // count against it before sizing anything.
  static uint64_t FloatCount(const IclDims& dims);

  // Offset of the named tensor in params (exact, case-sensitive match). Throws
  // TrainError "IclModel: unknown tensor '<name>'".
  size_t Off(const std::string& name) const;
  // The named tensor's first weight; throws as Off does.
  const float* Tensor(const std::string& name) const { return params.data() + Off(name); }

  // Initial weights of a freshly built store: one generator from seed ^ 0x1C1B5
  // runs through the tensors in registration order (tensor_layout.h).
  void Init(uint64_t seed);
};

// Writes count normal draws of standard deviation `std` at params[offset..],
// two uniforms per element from `rng` (Box-Muller, cosine branch).
void FillNormal(double std, float* params, Rng& rng, size_t offset, size_t count);

}  // namespace orvane::icl
