// Writes the seed corpus of the model-file fuzzer into the folder given as
// the only argument: models trained by the library at every block tier (0 to
// 3) with every objective family, small hand-built models of every tier, a
// default (untrained) model, version-2 and version-3 files, a file without
// binners, and tier-5 models, one of them trained.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/log.h"
#include "orvane/core/rng.h"
#include "orvane/engine/booster/booster.h"
#include "orvane/model_io/serializer.h"
#include "tests/cpp/model_io/icl_fixtures.h"
#include "tests/cpp/model_io/model_fixtures.h"

namespace {

using namespace orvane;

bool Write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

struct ObjectiveSeed {
  const char* objective;
  const char* num_class;
  const char* label;  // "value", "binary", "class" (0..2) or "relevance" (0..3, in query groups)
};

constexpr ObjectiveSeed kObjectives[] = {
    {"l2", "1", "value"},        {"mae", "1", "value"},        {"huber", "1", "value"},
    {"quantile", "1", "value"},  {"fair", "1", "value"},       {"cauchy", "1", "value"},
    {"student_t", "1", "value"}, {"log_cosh", "1", "value"},   {"binary", "1", "binary"},
    {"multiclass", "3", "class"}, {"lambdarank", "1", "relevance"},
};

// A small model trained by the library: few rows, features, tokens and
// leaves, so that every seed stays well inside the fuzzer's input limit, and
// no attention warm-up, so that the blocks hold fitted attention arrays.
std::vector<uint8_t> TrainedModel(int tier, const ObjectiveSeed& seed) {
  constexpr int kRows = 96, kFeatures = 3;
  Rng rng(static_cast<uint64_t>(tier) * 31 + 7);
  std::vector<float> x(kRows * kFeatures), y(kRows);
  for (float& v : x) v = static_cast<float>(rng.Uniform() * 4.0 - 2.0);
  const std::string label = seed.label;
  for (int r = 0; r < kRows; ++r) {
    const double t = x[r * kFeatures] + 0.5 * x[r * kFeatures + 1] * x[r * kFeatures + 2];
    if (label == "binary") y[r] = t > 0 ? 1.0f : 0.0f;
    else if (label == "class") y[r] = t < -0.5 ? 0.0f : (t < 0.5 ? 1.0f : 2.0f);
    else if (label == "relevance") y[r] = static_cast<float>(std::min(3, std::max(0, static_cast<int>(t + 1.5))));
    else y[r] = static_cast<float>(t);
  }
  const std::vector<int32_t> groups(8, kRows / 8);
  const bool ranking = label == "relevance";
  const std::map<std::string, std::string> params = {
      {"objective", seed.objective}, {"num_class", seed.num_class}, {"tier", std::to_string(tier)},
      {"num_iterations", "2"},       {"num_tokens", "2"},           {"num_heads", "2"},
      {"d_attn", "2"},               {"token_num_leaves", "3"},     {"gate_num_leaves", "3"},
      {"min_data_in_leaf", "5"},     {"attn_warmup", "0"},          {"row_context_size", "6"},
      {"attn_mask", tier >= 2 ? "feature_local" : "full"}};
  const Config cfg = Config::FromMap(params);
  std::shared_ptr<Dataset> train = Dataset::Build(x.data(), kRows, kFeatures, y.data(), nullptr,
                                                  ranking ? groups.data() : nullptr, ranking ? 8 : 0, cfg);
  Booster booster(cfg, std::move(train));
  booster.Train();
  return Serializer::SaveToBytes(booster.model);
}

// A small tier-5 network trained by the library for two epochs.
std::vector<uint8_t> TrainedTier5() {
  constexpr int kRows = 64, kFeatures = 3;
  Rng rng(5);
  std::vector<float> x(kRows * kFeatures), y(kRows);
  for (float& v : x) v = static_cast<float>(rng.Uniform() * 4.0 - 2.0);
  for (int r = 0; r < kRows; ++r) y[r] = x[r * kFeatures] + x[r * kFeatures + 1] > 0 ? 1.0f : 0.0f;
  const Config cfg = Config::FromMap({{"objective", "binary"}, {"tier", "5"}, {"icl_d_model", "8"},
                                      {"icl_row_dim", "8"}, {"icl_heads", "2"}, {"icl_grid_layers", "1"},
                                      {"icl_icl_layers", "1"}, {"icl_cls_queries", "1"}, {"icl_ffn_mult", "1"},
                                      {"context_size", "16"}, {"icl_epochs", "2"}});
  Booster booster(cfg, Dataset::Build(x.data(), kRows, kFeatures, y.data(), nullptr, nullptr, 0, cfg));
  booster.Train();
  return Serializer::SaveToBytes(booster.model);
}

// Tier-5 models: one trained, and hand-built ones: a classifier, a
// three-class one, a regression network, one without binners, one whose
// context has no rows and one whose scores overflow.
bool WriteTier5(const std::string& dir) {
  struct Seed {
    const char* name;
    test_models::IclShape shape;
    bool binners;
  };
  const Seed seeds[] = {
      {"t5_binary.bin", {3, 1, false, 6, 4}, true},     {"t5_three_classes.bin", {2, 3, false, 5, 5}, true},
      {"t5_regression.bin", {3, 1, true, 6, 6}, true},  {"t5_no_binners.bin", {4, 1, false, 4, 7}, false},
      {"t5_no_context.bin", {3, 1, false, 0, 8}, true},
  };
  bool ok = true;
  ok &= Write(dir, "t5_trained.bin", TrainedTier5());
  for (const Seed& s : seeds) {
    Model m;
    m.icl_saved = test_models::MakeIclSaved(s.shape);
    m.num_outputs = m.icl_saved->model.dims.n_out;
    test_models::Lcg rng(9);
    if (s.binners) m.bin_mappers = test_models::MakeBinMappers(s.shape.features, rng);
    ok &= Write(dir, s.name, Serializer::SaveToBytes(m));
  }
  // Finite weights whose attention scores overflow: the booster refuses
  // their predictions.
  Model loud;
  loud.icl_saved = test_models::MakeOverflowingIclSaved();
  loud.num_outputs = 1;
  ok &= Write(dir, "t5_overflow.bin", Serializer::SaveToBytes(loud));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  GlobalLogLevel() = kFatal + 1;  // no progress lines
  const std::string dir = argv[1];
  bool ok = true;
  for (int tier = 0; tier <= 3; ++tier) {
    for (const ObjectiveSeed& seed : kObjectives) {
      if (tier == 3 && std::string(seed.objective) == "lambdarank") continue;  // not a tier-3 objective
      try {
        ok &= Write(dir, "trained_t" + std::to_string(tier) + "_" + seed.objective + ".bin", TrainedModel(tier, seed));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tier %d %s: %s\n", tier, seed.objective, e.what());
        ok = false;
      }
    }
  }
  for (int tier = 0; tier <= 3; ++tier) {
    ok &= Write(dir, "built_t" + std::to_string(tier) + ".bin",
                Serializer::SaveToBytes(test_models::MakeModel(tier, 2, 4, 7, 4)));
  }
  ok &= Write(dir, "default.bin", Serializer::SaveToBytes(Model()));
  const Model tier2 = test_models::MakeModel(2, 1, 4, 9, 3);
  ok &= Write(dir, "v2.bin", test_models::EncodeLegacy(tier2, 2));
  ok &= Write(dir, "v3.bin", test_models::EncodeLegacy(tier2, 3));
  Model bare = test_models::MakeModel(1, 1, 3, 11, 3);
  bare.bin_mappers.clear();
  ok &= Write(dir, "no_binners.bin", Serializer::SaveToBytes(bare));
  ok &= WriteTier5(dir);
  if (!ok) std::fprintf(stderr, "cannot write the corpus into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
