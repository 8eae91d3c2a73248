// A small tier-5 network with every weight random (gains, biases and the
// missing and null-label vectors too, so that none of them hides behind its
// initial 0 or 1), and random batches of rows with missing cells.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/rng.h"
#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/workspace.h"

namespace orvane::icl::testing {

inline IclModel RandomModel(const IclDims& dims, uint64_t seed) {
  IclModel model;
  model.Build(dims);
  model.Init(seed);
  Rng rng(seed + 17);
  for (const IclModel::TensorInfo& t : model.tensors) {
    const bool gain = t.name.size() > 5 && t.name.compare(t.name.size() - 5, 5, ".ln_g") == 0;
    for (size_t i = 0; i < t.size; ++i) {
      float& w = model.params[t.offset + i];
      const float u = static_cast<float>(rng.Uniform() - 0.5);
      w = gain ? 1.0f + u : w + 0.3f * u;
    }
  }
  if (!dims.is_classification) {
    model.target_mean = 1.5;
    model.target_scale = 2.5;
  }
  return model;
}

// Rows of a batch, owned: normalised values in (-1, 1], about one cell in
// eight missing (value 0, flag 1), labels as the shape asks.
struct Rows {
  Rows(const IclDims& dims, int32_t n, uint64_t seed) : F(dims.n_features) {
    Rng rng(seed);
    x.resize(static_cast<size_t>(n) * static_cast<size_t>(F));
    missing.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      missing[i] = rng.Uniform() < 0.125 ? 1 : 0;
      x[i] = missing[i] != 0 ? 0.0f : static_cast<float>(1.0 - 2.0 * rng.Uniform());
    }
    y.resize(static_cast<size_t>(n));
    for (float& v : y) {
      v = dims.is_classification ? static_cast<float>(rng.Next() % static_cast<uint64_t>(dims.n_classes))
                                 : static_cast<float>(4.0 * rng.Uniform() - 1.0);
    }
    w.resize(static_cast<size_t>(n));
    for (float& v : w) v = static_cast<float>(0.5 + rng.Uniform());
  }

  int32_t rows() const { return static_cast<int32_t>(y.size()); }

  // Rows picked by index, in the given order.
  Rows Pick(const std::vector<int32_t>& idx) const {
    Rows out = *this;
    out.x.clear();
    out.missing.clear();
    out.y.clear();
    out.w.clear();
    for (int32_t i : idx) {
      const size_t b = static_cast<size_t>(i) * static_cast<size_t>(F);
      out.x.insert(out.x.end(), x.begin() + static_cast<int64_t>(b), x.begin() + static_cast<int64_t>(b + F));
      out.missing.insert(out.missing.end(), missing.begin() + static_cast<int64_t>(b),
                         missing.begin() + static_cast<int64_t>(b + F));
      out.y.push_back(y[static_cast<size_t>(i)]);
      out.w.push_back(w[static_cast<size_t>(i)]);
    }
    return out;
  }

  Batch AsBatch(int32_t n_context, bool weights = false) const {
    Batch b;
    b.rows = rows();
    b.n_context = n_context;
    b.x = x.data();
    b.missing = missing.data();
    b.y = y.data();
    b.w = weights ? w.data() : nullptr;
    return b;
  }

  int32_t F;
  std::vector<float> x;
  std::vector<uint8_t> missing;
  std::vector<float> y;
  std::vector<float> w;
};

}  // namespace orvane::icl::testing
