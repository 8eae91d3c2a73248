// Small synthetic tables and boosters for the booster tests, a scripted
// objective that drives the training loop with chosen metrics, and the plain
// row-by-row prediction that the batched one must match bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/objectives/objective.h"
#include "orvane/core/rng.h"
#include "orvane/engine/booster/booster.h"
#include "orvane/model_io/serializer.h"

namespace orvane::booster_test {

// Row-major features in [-2, 2) and a label of the chosen kind:
// "regression" (smooth target), "binary" (0/1), "multiclass" (0, 1, 2).
struct Table {
  Table(int n, int f, const std::string& kind, uint64_t seed = 3) : num_rows(n), num_features(f) {
    Rng rng(seed);
    x.resize(static_cast<size_t>(n) * static_cast<size_t>(f));
    for (float& v : x) v = static_cast<float>(rng.Uniform() * 4.0 - 2.0);
    for (int r = 0; r < n; ++r) {
      const float* row = &x[static_cast<size_t>(r) * static_cast<size_t>(f)];
      const double t = std::sin(2.0 * row[0]) + row[1 % f] * row[2 % f] + 0.3 * (rng.Uniform() - 0.5);
      float label = static_cast<float>(t);
      if (kind == "binary") label = t > 0.0 ? 1.0f : 0.0f;
      if (kind == "multiclass") label = t < -0.4 ? 0.0f : (t < 0.4 ? 1.0f : 2.0f);
      y.push_back(label);
    }
  }
  int num_rows;
  int num_features;
  std::vector<float> x;
  std::vector<float> y;
};

inline Config MakeConfig(const std::map<std::string, std::string>& params) {
  return Config::FromMap(params);
}

// Data sets and boosters log INFO lines; the tests that read the log capture
// it themselves.
inline std::shared_ptr<Dataset> Build(const Table& t, const Config& cfg) {
  testing::internal::CaptureStderr();
  std::shared_ptr<Dataset> ds =
      Dataset::Build(t.x.data(), t.num_rows, t.num_features, t.y.data(), nullptr, nullptr, 0, cfg);
  testing::internal::GetCapturedStderr();
  return ds;
}

inline std::shared_ptr<Dataset> BuildLike(const Dataset& ref, const Table& t) {
  return Dataset::BuildLike(ref, t.x.data(), t.num_rows, t.y.data(), nullptr, nullptr, 0);
}

inline std::unique_ptr<Booster> MakeBooster(const Config& cfg, std::shared_ptr<Dataset> train) {
  testing::internal::CaptureStderr();
  auto booster = std::make_unique<Booster>(cfg, std::move(train));
  testing::internal::GetCapturedStderr();
  return booster;
}

// Whatever a training leaves, finished or stopped by an error, must load
// again and save to the same bytes: the model reader refuses nothing that
// training writes.
inline void ExpectModelRoundTrips(const Model& model) {
  const std::vector<uint8_t> bytes = Serializer::SaveToBytes(model);
  try {
    const Model back = Serializer::LoadFromBytes(bytes.data(), bytes.size());
    EXPECT_EQ(Serializer::SaveToBytes(back), bytes) << "the reloaded model saves other bytes";
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the trained model does not load: " << e.what();
  }
}

// Runs fn with the log captured and dropped (saving and loading write INFO
// lines).
template <typename Fn>
void Quietly(Fn&& fn) {
  testing::internal::CaptureStderr();
  try {
    fn();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  testing::internal::GetCapturedStderr();
}

// Trains and returns the log.
inline std::string TrainQuietly(Booster& booster) {
  testing::internal::CaptureStderr();
  try {
    booster.Train();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    ExpectModelRoundTrips(booster.model);
    throw;
  }
  ExpectModelRoundTrips(booster.model);
  return testing::internal::GetCapturedStderr();
}

// A trained booster on its own table.
struct Trained {
  Trained(const std::map<std::string, std::string>& params, const std::string& kind, int n = 300, int f = 6)
      : table(n, f, kind), cfg(MakeConfig(params)) {
    train = Build(table, cfg);
    booster = MakeBooster(cfg, train);
    log = TrainQuietly(*booster);
  }
  Table table;
  Config cfg;
  std::shared_ptr<Dataset> train;
  std::unique_ptr<Booster> booster;
  std::string log;
};

// Gradients, initial scores and Init of the named objective; the metrics come
// from scripts (the training set's by call, the validation set's by call,
// told apart by their row counts), and from iteration nan_from on the
// gradients are NaN.
class ScriptedObjective : public Objective {
 public:
  ScriptedObjective(const Config& cfg, int train_rows, std::vector<double> train_metrics,
                    std::vector<double> valid_metrics = {}, int nan_from = 1 << 30)
      : inner_(Objective::Create(cfg)),
        train_rows_(train_rows),
        train_metrics_(std::move(train_metrics)),
        valid_metrics_(std::move(valid_metrics)),
        nan_from_(nan_from) {}

  void Init(const Dataset& train) override { inner_->Init(train); }
  std::vector<double> InitScores(const Dataset& data) const override { return inner_->InitScores(data); }
  void GetGradients(const double* score, int n, const float* label, const float* weight, double* grad,
                    double* hess) const override {
    inner_->GetGradients(score, n, label, weight, grad, hess);
    if (++gradient_calls_ >= nan_from_) {
      for (int i = 0; i < n * NumOutputs(); ++i) grad[i] = std::nan("");
    }
  }
  double EvalMetric(const double*, int n, const float*, const std::vector<int32_t>*) const override {
    const bool is_train = n == train_rows_;
    const std::vector<double>& script = is_train ? train_metrics_ : valid_metrics_;
    size_t& next = is_train ? train_calls_ : valid_calls_;
    const double v = next < script.size() ? script[next] : (script.empty() ? 1.0 : script.back());
    ++next;
    return v;
  }
  std::string MetricName() const override { return "scripted"; }
  int32_t NumOutputs() const override { return inner_->NumOutputs(); }

 private:
  std::unique_ptr<Objective> inner_;
  int train_rows_;
  std::vector<double> train_metrics_, valid_metrics_;
  int nan_from_;
  mutable int gradient_calls_ = 0;
  mutable size_t train_calls_ = 0, valid_calls_ = 0;
};

// Prediction as written: each row binned with MapValue, then block after
// block every tree walked with Tree::FindLeaf (the gate always) and
// ApplyBlock with a table that has no shortcut and the block's context.
inline std::vector<double> ReferencePredict(const Booster& b, const std::vector<float>& x, int n,
                                            std::vector<float>* contrib = nullptr) {
  const Model& m = b.model;
  const std::vector<BinMapper>& binners = m.bin_mappers.empty() ? b.train_data->GetBinMappers() : m.bin_mappers;
  const int64_t F = static_cast<int64_t>(binners.size());
  const int64_t K = m.num_outputs;
  const size_t B = m.blocks.size();
  const int64_t T = B > 0 ? m.blocks[0].num_tokens : 0;
  std::vector<Booster::BlockLUT> luts(B);
  std::vector<Booster::BlockContext> contexts(B);
  for (size_t i = 0; i < B; ++i) {
    Booster::BuildBlockLUT(m.blocks[i], luts[i], false);
    luts[i].self_attn_weights.clear();
    b.BuildBlockContext(m.blocks[i], luts[i], contexts[i]);
  }
  std::vector<double> out(static_cast<size_t>(n * K));
  if (contrib != nullptr) contrib->assign(static_cast<size_t>(n * T), 0.0f);
  std::vector<uint8_t> codes(static_cast<size_t>(F));
  std::vector<float> acc(static_cast<size_t>(std::max<int64_t>(T, 1)));
  for (int64_t r = 0; r < n; ++r) {
    for (int64_t f = 0; f < F; ++f) {
      codes[static_cast<size_t>(f)] = binners[static_cast<size_t>(f)].MapValue(x[static_cast<size_t>(r * F + f)]);
    }
    double* s = &out[static_cast<size_t>(r * K)];
    for (size_t k = 0; k < static_cast<size_t>(K); ++k) s[k] = k < m.init_score.size() ? m.init_score[k] : 0.0;
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t i = 0; i < B; ++i) {
      const AttentiveBlock& block = m.blocks[i];
      const uint8_t* row = codes.data();
      int16_t leaves[kMaxBlockTokens];
      for (int t = 0; t < block.num_tokens; ++t) {
        leaves[t] = static_cast<int16_t>(block.token_trees[static_cast<size_t>(t)].FindLeaf(row));
      }
      const auto gate = static_cast<int16_t>(block.gate_tree.FindLeaf(row));
      b.ApplyBlock(block, leaves, gate, s, contrib != nullptr ? acc.data() : nullptr, &luts[i], &contexts[i]);
    }
    if (contrib != nullptr && B >= 1) {
      for (int64_t t = 0; t < T; ++t) {
        (*contrib)[static_cast<size_t>(r * T + t)] = acc[static_cast<size_t>(t)] / static_cast<float>(B);
      }
    }
  }
  return out;
}

inline bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace orvane::booster_test
