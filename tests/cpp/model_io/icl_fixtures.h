// Hand-made tier-5 states for the model-file tests, the fuzz corpus and the
// booster tests: a small network with seeded weights and a snapshot of
// random rows, no training involved.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "orvane/core/rng.h"
#include "orvane/icl/engine/icl_saved.h"
#include "tests/cpp/icl/dims_fixture.h"

namespace orvane::test_models {

struct IclShape {
  int32_t features = 3;
  int32_t num_class = 1;     // 1 binary, above 1 multiclass
  bool regression = false;
  int32_t context_rows = 5;
  uint64_t seed = 4;
};

// d 8, r 8, 2 heads, one layer of each kind, Q 2, m 1.
inline std::shared_ptr<IclSaved> MakeIclSaved(const IclShape& s = {}) {
  auto saved = std::make_shared<IclSaved>();
  icl::IclDims d = icl::testing_dims::DefaultDims(s.features, !s.regression, s.num_class);
  d.d_model = 8;
  d.row_dim = 8;
  d.grid_layers = 1;
  d.icl_layers = 1;
  d.heads = 2;
  d.cls_queries = 2;
  d.ffn_mult = 1;
  saved->model.Build(d);
  saved->model.Init(s.seed);
  if (s.regression) {
    saved->model.target_mean = 0.3125;
    saved->model.target_scale = 1.7;
  }
  saved->objective = s.regression ? "regression" : (s.num_class > 1 ? "multiclass" : "binary");
  saved->num_class = s.num_class;
  icl::ContextSnapshot& ctx = saved->context;
  ctx.n_rows = s.context_rows;
  ctx.n_features = s.features;
  Rng rng(s.seed + 100);
  for (int32_t i = 0; i < s.context_rows * s.features; ++i) {
    const bool missing = rng.Next() % 5 == 0;
    ctx.missing.push_back(missing ? 1 : 0);
    ctx.x.push_back(missing ? 0.0f : static_cast<float>(rng.Uniform() * 2.0 - 1.0));
  }
  for (int32_t i = 0; i < s.context_rows; ++i) {
    ctx.y.push_back(s.regression ? static_cast<float>(rng.Uniform() * 3.0)
                                 : static_cast<float>(rng.Next() % static_cast<uint64_t>(d.n_classes)));
    // Distinct, as a training set's rows are (the reader refuses repeats).
    ctx.row_ids.push_back(static_cast<int32_t>(1000 * i + rng.Next() % 1000));
  }
  return saved;
}

// MakeIclSaved's network with the in-context queries and keys near the float
// limit: every value finite, so a file of it loads, but the attention scores
// overflow and the network gives NaN.
inline std::shared_ptr<IclSaved> MakeOverflowingIclSaved() {
  auto saved = MakeIclSaved();
  for (const char* tensor : {"t0.at.Wq", "t0.at.Wk"}) {
    const size_t at = saved->model.Off(tensor);
    std::fill_n(saved->model.params.begin() + static_cast<long>(at), 64, 3e38f);
  }
  return saved;
}

// Every stored field equal bit for bit.
inline void ExpectSameIclState(const IclSaved& a, const IclSaved& b) {
  EXPECT_EQ(a.model.dims, b.model.dims);
  EXPECT_EQ(std::memcmp(&a.model.target_mean, &b.model.target_mean, 8), 0);
  EXPECT_EQ(std::memcmp(&a.model.target_scale, &b.model.target_scale, 8), 0);
  ASSERT_EQ(a.model.params.size(), b.model.params.size());
  EXPECT_EQ(std::memcmp(a.model.params.data(), b.model.params.data(), 4 * a.model.params.size()), 0);
  EXPECT_EQ(a.model.tensors.size(), b.model.tensors.size());
  EXPECT_EQ(a.context.n_rows, b.context.n_rows);
  EXPECT_EQ(a.context.n_features, b.context.n_features);
  EXPECT_EQ(a.context.x, b.context.x);
  EXPECT_EQ(a.context.missing, b.context.missing);
  EXPECT_EQ(a.context.y, b.context.y);
  EXPECT_EQ(a.context.row_ids, b.context.row_ids);
}

}  // namespace orvane::test_models
