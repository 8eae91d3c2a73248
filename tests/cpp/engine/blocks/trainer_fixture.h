// A small regression data set and a block trainer over it, for the trainer
// and cross-sample tests. The data set is built with the trainer's own
// settings, so its token plan (and masks) match the trainer's T.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/dataset.h"
#include "orvane/core/objectives/objective.h"
#include "orvane/core/rng.h"
#include "orvane/engine/blocks/block_trainer.h"

namespace orvane::trainer_test {

// Not copyable or movable: the trainer holds references into it.
struct TrainerRun {
  TrainerRun(const Config& c, int n, int f, uint64_t data_seed = 11, double label_scale = 1.0) : cfg(c) {
    if (cfg.objective.empty()) cfg.objective = "regression";
    std::vector<float> x(static_cast<size_t>(n) * static_cast<size_t>(f));
    std::vector<float> y(static_cast<size_t>(n));
    Rng rng(data_seed);
    for (float& v : x) v = static_cast<float>(rng.Uniform() * 4.0 - 2.0);
    for (int r = 0; r < n; ++r) {
      const float* row = &x[static_cast<size_t>(r) * static_cast<size_t>(f)];
      double t = 2.0 * std::sin(row[0]) + 0.5 * row[1 % f] * row[2 % f] + 0.25 * row[3 % f];
      t += 0.1 * (rng.Uniform() - 0.5);
      // Multiclass: the band of t among num_class equal bands over [-3, 3].
      const int classes = cfg.objective == "multiclass" ? cfg.num_class : 1;
      y[static_cast<size_t>(r)] =
          classes > 1 ? static_cast<float>(std::clamp(static_cast<int>((t + 3.0) / 6.0 * classes), 0, classes - 1))
                      : static_cast<float>(label_scale * t);
    }
    testing::internal::CaptureStderr();  // the data set's INFO line
    data = Dataset::Build(x.data(), n, f, y.data(), nullptr, nullptr, 0, cfg);
    testing::internal::GetCapturedStderr();
    objective = Objective::Create(cfg);
    objective->Init(*data);
    scores = objective->InitScores(*data);
    trainer = std::make_unique<BlockTrainer>(cfg, *data, *objective);
  }
  TrainerRun(const TrainerRun&) = delete;
  TrainerRun& operator=(const TrainerRun&) = delete;

  // One iteration as the booster runs it: the token mix becomes the carrier.
  AttentiveBlock Step(int iter) {
    AttentiveBlock block = trainer->TrainOneIter(iter, scores, carrier);
    carrier = trainer->work.token_mix;
    return block;
  }

  double Metric() const { return objective->EvalMetric(scores.data(), data->num_data, data->labels.data(), nullptr); }

  Config cfg;
  std::unique_ptr<Dataset> data;
  std::unique_ptr<Objective> objective;
  std::unique_ptr<BlockTrainer> trainer;
  std::vector<double> scores;
  std::vector<float> carrier;
};

}  // namespace orvane::trainer_test
