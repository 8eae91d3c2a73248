// libFuzzer target for the model reader. Every input must either load or
// fail with the reader's own IOError. A model that loads must be safe to
// use: its trees walk to a leaf, it saves and loads again to the same bytes,
// and a booster that installs it predicts finite scores and token weights
// for rows of NaN, infinities and extreme values, or refuses with one of the
// library's errors.
//
// Each input is tried twice: as given, which exercises the magic and
// checksum checks, and with its checksum word recomputed, so that mutations
// reach the header and body readers instead of stopping at the CRC.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/errors.h"
#include "orvane/core/log.h"
#include "orvane/engine/booster/booster.h"
#include "orvane/model_io/serializer.h"

namespace {

using orvane::Booster;
using orvane::Model;
using orvane::Serializer;
using orvane::Tree;

constexpr int kTrainFeatures = 4;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "model_load_fuzzer: %s\n", what);
  std::abort();
}

void WalkAll(const Tree& tree) {
  for (uint32_t salt = 0; salt < 4; ++salt) {
    const int32_t leaf = tree.FindLeaf([salt](int32_t f) {
      return static_cast<uint8_t>((static_cast<uint32_t>(f) * 2654435761u + salt * 97u) >> 13);
    });
    if (leaf < 0 || leaf >= tree.num_leaves) Fail("a tree walk left the leaves");
  }
}

// One booster for the whole run, on a small training set whose binners
// serve models that carry none. Installing a model is what LoadModel does
// after a successful read.
Booster& Predictor() {
  static std::unique_ptr<Booster> booster = [] {
    orvane::GlobalLogLevel() = orvane::kFatal + 1;  // no INFO lines in the fuzz log
    std::vector<float> x(64 * kTrainFeatures), y(64);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 23) - 11.0f;
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i % 2);
    orvane::Config cfg = orvane::Config::FromMap({{"objective", "binary"}, {"tier", "1"}});
    std::shared_ptr<orvane::Dataset> train =
        orvane::Dataset::Build(x.data(), 64, kTrainFeatures, y.data(), nullptr, nullptr, 0, cfg);
    return std::make_unique<Booster>(cfg, std::move(train));
  }();
  return *booster;
}

// Rows of NaN, both infinities, the float extremes, and a mix of them with
// ordinary values.
std::vector<float> OddRows(int64_t features, int32_t& rows) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float fill[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, std::numeric_limits<float>::max(),
                        -std::numeric_limits<float>::max()};
  const float mixed[] = {0.0f, std::numeric_limits<float>::denorm_min(), -1.0f, 1e30f, kInf, -0.0f, 3.5f,
                         std::numeric_limits<float>::quiet_NaN()};
  rows = static_cast<int32_t>(std::size(fill)) + 1;
  std::vector<float> x;
  x.reserve(static_cast<size_t>(rows * features));
  for (float v : fill) x.insert(x.end(), static_cast<size_t>(features), v);
  for (int64_t f = 0; f < features; ++f) x.push_back(mixed[f % static_cast<int64_t>(std::size(mixed))]);
  return x;
}

// A tier-5 model builds its context cache and predicts the rows with its
// network's feature count, which binners too few for it refuse; the booster
// returns finite scores and neighbour weights or refuses weights that
// overflow.
void PredictTier5(const Booster& b) {
  const int64_t features = b.model.icl_saved->model.dims.n_features;
  int32_t rows = 0;
  const std::vector<float> x = OddRows(features, rows);
  try {
    const std::vector<double> scores = b.Predict(x.data(), rows, static_cast<int32_t>(features));
    if (scores.size() != static_cast<size_t>(rows) * static_cast<size_t>(b.model.num_outputs)) Fail("score count");
    for (double s : scores) {
      if (!std::isfinite(s)) Fail("a loaded tier-5 model predicted a non-finite score");
    }
    constexpr int32_t k = 3;
    std::vector<int32_t> indices(static_cast<size_t>(rows * k), -2);
    std::vector<float> weights(static_cast<size_t>(rows * k));
    b.PredictNeighbors(x.data(), rows, static_cast<int32_t>(features), k, indices.data(), weights.data());
    // A neighbour is a context row's training-row id: one of the ids the
    // context holds, each of which a training set can give (0 .. 2^31 - 2);
    // slots past the context are -1.
    const auto& ids = b.model.icl_saved->context.row_ids;
    for (size_t i = 0; i < indices.size(); ++i) {
      const bool padding = i % k >= ids.size();
      if (padding ? indices[i] != -1 : std::find(ids.begin(), ids.end(), indices[i]) == ids.end()) {
        Fail("a neighbour that is no context row");
      }
      if (!padding && (indices[i] < 0 || indices[i] == std::numeric_limits<int32_t>::max())) {
        Fail("a neighbour id outside the training rows");
      }
      if (!std::isfinite(weights[i])) Fail("a loaded tier-5 model gave a non-finite neighbour weight");
    }
  } catch (const orvane::DataError&) {
  } catch (const orvane::TrainError&) {
  }
}

void PredictWith(Model model) {
  Booster& b = Predictor();
  b.model = std::move(model);
  b.config = b.model.config;
  b.predict_cache.reset();
  b.icl_engine.reset();
  if (b.model.icl_saved) {
    b.icl_engine = std::make_unique<orvane::icl::IclEngine>(b.model.icl_saved);
    PredictTier5(b);
    return;
  }
  const int64_t features =
      b.model.bin_mappers.empty() ? kTrainFeatures : static_cast<int64_t>(b.model.bin_mappers.size());
  int32_t rows = 0;
  const std::vector<float> x = OddRows(features, rows);
  try {
    std::vector<float> contrib;
    const std::vector<double> scores = b.PredictContrib(x.data(), rows, static_cast<int32_t>(features), &contrib);
    if (scores.size() != static_cast<size_t>(rows) * static_cast<size_t>(b.model.num_outputs)) Fail("score count");
    for (double s : scores) {
      if (!std::isfinite(s)) Fail("a loaded model predicted a non-finite score");
    }
    for (float w : contrib) {
      if (!std::isfinite(w)) Fail("a loaded model gave a non-finite token weight");
    }
  } catch (const orvane::DataError&) {
  } catch (const orvane::TrainError&) {
  }
}

void TryLoad(const uint8_t* data, size_t size) {
  Model model;
  try {
    model = Serializer::LoadFromBytes(data, size);
  } catch (const orvane::IOError&) {
    return;
  }
  for (const auto& block : model.blocks) {
    for (const Tree& t : block.token_trees) WalkAll(t);
    WalkAll(block.gate_tree);
  }
  // What loads holds only what training writes, so it saves to a file that
  // loads again, byte for byte the same.
  const std::vector<uint8_t> first = Serializer::SaveToBytes(model);
  Model again = Serializer::LoadFromBytes(first.data(), first.size());
  if (Serializer::SaveToBytes(again) != first) Fail("save, load, save changed the bytes");
  PredictWith(std::move(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TryLoad(data, size);
  if (size >= 8) {
    std::vector<uint8_t> fixed(data, data + size);
    const uint32_t crc = Serializer::CRC32(fixed.data(), size - 4);
    for (int i = 0; i < 4; ++i) fixed[size - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    TryLoad(fixed.data(), fixed.size());
  }
  return 0;
}
