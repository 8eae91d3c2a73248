#include "orvane/icl/network/icl_model.h"

#include <string_view>

#include "orvane/core/errors.h"
#include "orvane/icl/network/tensor_layout.h"

namespace orvane::icl {

static_assert(sizeof(size_t) == sizeof(uint64_t), "tensor offsets and sizes are 64-bit");

namespace {

// Registers every tensor the walk visits, loop by loop over the layers.
struct Registrar {
  IclModel& model;

  void Tensor(const TensorName& name, uint64_t size, bool decay) { model.Register(name.Joined(), size, decay); }

  template <class Body>
  void Layers(char letter, int32_t count, Body body) {
    for (int32_t i = 0; i < count; ++i) body(*this, LayerPrefix(letter, i));
  }
};

// Adds up the sizes the walk visits: one layer of each kind, times the count,
// so that even a wild layer count costs nothing.
struct FloatCounter {
  uint64_t floats = 0;

  void Tensor(const TensorName&, uint64_t size, bool) { floats = SaturatingAdd(floats, size); }

  template <class Body>
  void Layers(char, int32_t count, Body body) {
    if (count <= 0) return;
    FloatCounter layer;
    body(layer, std::string_view());
    floats = SaturatingAdd(floats, SaturatingMul(static_cast<uint64_t>(count), layer.floats));
  }
};

bool HasNegativeSize(const IclDims& d) {
  return d.n_features < 0 || (d.is_classification && d.n_classes < 0) || d.n_out < 0 || d.d_model < 0 ||
         d.row_dim < 0 || d.grid_layers < 0 || d.icl_layers < 0 || d.cls_queries < 0 || d.ffn_mult < 0;
}

}  // namespace

void IclModel::Register(const std::string& name, size_t size, bool decay) {
  const size_t offset = params.size();
  // Grow first: a size that cannot be held throws before the registry changes,
  // and the saturated sum makes an overflowing one throw instead of shrinking.
  params.resize(SaturatingAdd(offset, size), 0.0f);
  tensors.push_back(TensorInfo{name, offset, size, decay});
  name_index.emplace_back(name, tensors.size() - 1);
}

void IclModel::RegisterAttention(const std::string& prefix, size_t width) {
  Registrar registrar{*this};
  WalkAttention(registrar, prefix, {}, width);
}

void IclModel::RegisterFfn(const std::string& prefix, size_t width, size_t hidden) {
  Registrar registrar{*this};
  WalkFfn(registrar, prefix, {}, width, hidden);
}

uint64_t IclModel::FloatCount(const IclDims& dims) {
  if (HasNegativeSize(dims)) return kCountOutOfRange;
  FloatCounter counter;
  WalkNetwork(dims, counter);
  return counter.floats;
}

void IclModel::Build(const IclDims& new_dims) {
  const uint64_t count = FloatCount(new_dims);
  if (count == kCountOutOfRange) {
    throw TrainError("IclModel: network shape out of range (a negative dimension or more than 2^64 floats)");
  }
  // Registered into a fresh store and swapped in, so that an allocation failure
  // leaves this one as it was.
  IclModel fresh;
  fresh.params.reserve(count);
  Registrar registrar{fresh};
  WalkNetwork(new_dims, registrar);
  dims = new_dims;
  params = std::move(fresh.params);
  tensors = std::move(fresh.tensors);
  name_index = std::move(fresh.name_index);
}

size_t IclModel::Off(const std::string& name) const {
  for (const auto& [entry, index] : name_index) {
    if (entry == name) return tensors[index].offset;
  }
  throw TrainError("IclModel: unknown tensor '" + name + "'");
}

}  // namespace orvane::icl
