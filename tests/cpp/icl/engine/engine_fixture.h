// Data sets for the tier-5 engine tests: hand-built ones whose binners and
// codes the test chooses, and small random tables built the ordinary way.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/rng.h"

namespace orvane::icl::testing_engine {

// A numeric binner with u upper bounds 1, 2, ..., u.
inline BinMapper BoundsBinner(int u) {
  BinMapper m;
  for (int i = 1; i <= u; ++i) m.upper_bounds.push_back(static_cast<float>(i));
  return m;
}

// A data set assembled field by field: columns[f] holds the N codes of feature f.
inline std::shared_ptr<Dataset> HandDataset(std::vector<BinMapper> mappers, std::vector<std::vector<uint8_t>> columns,
                                            std::vector<float> labels) {
  auto ds = std::make_shared<Dataset>();
  ds->num_data = static_cast<int32_t>(labels.size());
  ds->num_features = static_cast<int32_t>(columns.size());
  ds->bins = std::move(columns);
  ds->labels = std::move(labels);
  ds->mappers = std::make_shared<const std::vector<BinMapper>>(std::move(mappers));
  return ds;
}

// One feature of codes 1..5 and the given labels.
inline std::shared_ptr<Dataset> LabelsDataset(const std::vector<float>& labels) {
  std::vector<uint8_t> codes(labels.size());
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(1 + i % 5);
  return HandDataset({BoundsBinner(5)}, {codes}, labels);
}

// Row-major N x F values in [-2, 2), labels made from them, and then every
// 5th cell of feature 1 missing; labels of the kind: "regression", "binary" (0/1) or "multiclass" (0..2).
struct RandomTable {
  RandomTable(int n, int f, const std::string& kind, uint64_t seed = 7) : num_rows(n), num_features(f) {
    Rng rng(seed);
    x.resize(static_cast<size_t>(n) * static_cast<size_t>(f));
    for (float& v : x) v = static_cast<float>(rng.Uniform() * 4.0 - 2.0);
    for (int r = 0; r < n; ++r) {
      const float* row = &x[static_cast<size_t>(r) * f];
      const double t = std::sin(2.0 * row[0]) + 0.5 * row[f - 1] + 0.2 * (rng.Uniform() - 0.5);
      float label = static_cast<float>(t);
      if (kind == "binary") label = t > 0.0 ? 1.0f : 0.0f;
      if (kind == "multiclass") label = t < -0.4 ? 0.0f : (t < 0.4 ? 1.0f : 2.0f);
      y.push_back(label);
    }
    for (int r = 0; r < n && f > 1; r += 5) x[static_cast<size_t>(r) * f + 1] = std::numeric_limits<float>::quiet_NaN();
  }
  std::shared_ptr<Dataset> Build(const Config& cfg = Config()) const {
    testing::internal::CaptureStderr();
    std::shared_ptr<Dataset> ds =
        Dataset::Build(x.data(), num_rows, num_features, y.data(), nullptr, nullptr, 0, cfg);
    testing::internal::GetCapturedStderr();
    return ds;
  }
  std::shared_ptr<Dataset> BuildLike(const Dataset& reference) const {
    return Dataset::BuildLike(reference, x.data(), num_rows, y.data(), nullptr, nullptr, 0);
  }
  int num_rows;
  int num_features;
  std::vector<float> x;
  std::vector<float> y;
};

// Tier-5 settings for a network small enough to train in a test: F any, d 8,
// r 8, 2 heads, one layer of each kind, Q 1, m 1, context 16; `extra`
// overrides or adds keys.
inline Config TinyConfig(const std::string& objective, const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> params = {
      {"objective", objective}, {"tier", "5"},         {"icl_d_model", "8"},        {"icl_row_dim", "8"},
      {"icl_heads", "2"},       {"icl_grid_layers", "1"}, {"icl_icl_layers", "1"}, {"icl_cls_queries", "1"},
      {"icl_ffn_mult", "1"},    {"context_size", "16"},  {"icl_episode_rows", "32"}, {"icl_epochs", "3"},
      {"icl_lr", "3e-3"},       {"seed", "5"}};
  for (const auto& [key, value] : extra) params[key] = value;
  return Config::FromMap(params);
}

}  // namespace orvane::icl::testing_engine
