/*
 * Checks IclEngine's prediction paths against a one-row-at-a-time reference. The reference
 * converts each raw row with FillRowFromRaw and runs PredictRow over a context cache it builds
 * itself. Batched scores must match it bit for bit. The tests also check that the cache is built
 * once and reused, that regression outputs land on the label scale, and that argument errors are
 * raised in a fixed order without touching caller buffers. PredictNeighbors must rank context rows
 * by attention weight, break ties by position, and pad unused slots with -1 and 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "icl/engine/engine_fixture.h"
#include "model_io/icl_fixtures.h"
#include "orvane/core/errors.h"
#include "orvane/core/rng.h"
#include "orvane/icl/engine/icl_engine.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {
namespace {

using test_models::IclShape;
using test_models::MakeIclSaved;
using testing_engine::BoundsBinner;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<BinMapper> Binners(int n) {
  std::vector<BinMapper> m;
  // Each feature gets its own binner argument (3, 8, 13 for features 0 to 2), so features do not
  // share bounds.
  for (int f = 0; f < n; ++f) m.push_back(BoundsBinner(3 + 5 * f));
  return m;
}

// Raw rows in [0, 20) with some NaN and some beyond every bound.
std::vector<float> RawRows(int rows, int F, uint64_t seed) {
  Rng rng(seed);
  std::vector<float> x(static_cast<size_t>(rows * F));
  for (float& v : x) v = static_cast<float>(rng.Uniform() * 20.0);
  // NaN fills every seventh value from index 0. The next line writes 1e30 over indices 3, 14, 25
  // and so on, so index 14 ends as 1e30, not NaN.
  for (size_t i = 0; i < x.size(); i += 7) x[i] = kNaN;
  for (size_t i = 3; i < x.size(); i += 11) x[i] = 1e30f;
  return x;
}

// One row at a time through FillRowFromRaw and PredictRow, against a cache
// built here: what the engine's batched calls must give bit for bit.
struct RowByRow {
  // The cache is built once, here, with a throwaway workspace, and every row in Scores reads it.
  explicit RowByRow(const IclSaved& saved) : s(saved), net(saved.model.dims) {
    Workspace ws;
    net.BuildContextCache(s.model, s.context, ws, cache);
  }
  std::vector<double> Scores(const std::vector<float>& raw, const std::vector<BinMapper>& m, std::vector<float>* attn = nullptr) {
    const int F = s.model.dims.n_features, K = s.model.dims.n_out, n = s.context.n_rows;
    const size_t rows = raw.size() / static_cast<size_t>(F);
    std::vector<double> out(rows * static_cast<size_t>(K));
    // attn holds n weights per row, one per context row. With an empty context, n is 0 and nothing
    // is written.
    if (attn != nullptr) attn->assign(rows * static_cast<size_t>(n), 0.0f);
    std::vector<float> x(F);
    std::vector<uint8_t> flags(F);
    IclNetwork::RowScratch scratch;
    for (size_t i = 0; i < rows; ++i) {
      // The x, flags and scratch buffers are reused across rows, so each row must fully overwrite
      // them.
      IclEngine::FillRowFromRaw(&raw[i * F], F, m, x.data(), flags.data());
      net.PredictRow(s.model, cache, x.data(), flags.data(), scratch, &out[i * K],
                     attn != nullptr ? &(*attn)[i * n] : nullptr);
    }
    return out;
  }
  const IclSaved& s;
  IclNetwork net;
  ContextCache cache;
};

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(IclPredictTest, PredictionsAreThoseOfTheOneRowPass) {
  // The fourth field is the context row count, so the last shape runs with an empty context.
  const IclShape shapes[] = {{3, 1, false, 5, 4}, {4, 3, false, 9, 8}, {2, 1, true, 6, 2}, {3, 1, false, 0, 6}};
  for (const IclShape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "classes " << shape.num_class << " regression " << shape.regression
                                    << " context " << shape.context_rows);
    const auto saved = MakeIclSaved(shape);
    const IclEngine engine(saved);
    const std::vector<BinMapper> binners = Binners(shape.features);
    const std::vector<float> raw = RawRows(300, shape.features, 3);  // more than one chunk of rows
    const std::vector<double> scores = engine.Predict(raw.data(), 300, shape.features, binners);
    EXPECT_EQ(scores.size(), 300u * static_cast<size_t>(saved->model.dims.n_out));
    EXPECT_TRUE(SameBits(scores, RowByRow(*saved).Scores(raw, binners)));
    // Keeping the cache pointer lets a later check show that the second Predict did not rebuild
    // it.
    const ContextCache* cache = engine.cache.get();
    EXPECT_TRUE(SameBits(engine.Predict(raw.data(), 300, shape.features, binners), scores));
    EXPECT_EQ(engine.cache.get(), cache);  // built once, then reused
    for (double v : scores) EXPECT_TRUE(std::isfinite(v));
  }
}

// The label scale comes from the one-row pass: target_mean + target_scale x
// the raw output, once.
TEST(IclPredictTest, RegressionOutputsAreOnTheLabelScale) {
  auto unit = MakeIclSaved({2, 1, true, 6, 2});
  unit->model.target_mean = 0.0;
  unit->model.target_scale = 1.0;
  // The copy differs from unit only in its target statistics and labels, so any change in output
  // comes from the rescaling alone.
  auto scaled = std::make_shared<IclSaved>(*unit);
  scaled->model.target_mean = -3.25;
  scaled->model.target_scale = 40.0;
  // The context labels are standardised with the same statistics.
  for (float& y : scaled->context.y) y = static_cast<float>(-3.25 + 40.0 * y);
  const std::vector<float> raw = RawRows(20, 2, 5);
  const std::vector<double> base = IclEngine(unit).Predict(raw.data(), 20, 2, Binners(2));
  const std::vector<double> out = IclEngine(scaled).Predict(raw.data(), 20, 2, Binners(2));
  // The tolerance is relative, so large rescaled outputs are not held to an absolute 1e-4.
  for (size_t i = 0; i < base.size(); ++i) EXPECT_NEAR(out[i], -3.25 + 40.0 * base[i], 1e-4 * (1 + std::fabs(out[i]))) << i;
}

TEST(IclPredictTest, ErrorsComeInOrderAndWriteNothing) {
  const auto saved = MakeIclSaved();
  const std::vector<float> raw = RawRows(4, 3, 1);
  // The sentinel values 77 and 7.0 reveal any write to the output buffers by a call that should
  // fail or do nothing.
  std::vector<int32_t> idx(8, 77);
  std::vector<float> w(8, 7.0f);
  // Returns an empty string when the call does not throw, so a missing error fails the comparison.
  const auto message = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  // An untrained engine: the feature count first, then the missing state,
  // even for no rows.
  const auto ds = testing_engine::LabelsDataset(std::vector<float>(10, 1.0f));
  // The dataset has one feature, so three features fail the count check before the untrained state
  // is even looked at.
  IclEngine untrained(Config(), ds.get());
  EXPECT_EQ(message([&] { untrained.Predict(raw.data(), 4, 3, Binners(3)); }),
            "Predict: num_features=3 does not match the 1 features the model was trained on");
  // With zero rows but a matching count of one feature, the untrained-state error comes next.
  EXPECT_EQ(message([&] { untrained.Predict(raw.data(), 0, 1, Binners(1)); }), "tier=5: model not trained/loaded");
  EXPECT_EQ(message([&] { untrained.PredictNeighbors(raw.data(), 2, 2, Binners(2), 2, idx.data(), w.data()); }),
            "PredictNeighbors: feature count mismatch");
  EXPECT_THROW(untrained.PredictNeighbors(raw.data(), 2, 1, Binners(1), 2, idx.data(), w.data()), TrainError);

  // Fewer binners than the network reads, after the cache is built.
  const IclEngine engine(saved);
  EXPECT_EQ(message([&] { engine.Predict(raw.data(), 4, 3, Binners(2)); }),
            "Predict: the model reads 3 features but the binners in use cover only 2");
  // The cache exists even though Predict threw, so the binner check runs after the cache is built.
  EXPECT_NE(engine.cache, nullptr);
  EXPECT_EQ(message([&] { engine.PredictNeighbors(raw.data(), 2, 3, {}, 2, idx.data(), w.data()); }),
            "PredictNeighbors: the model reads 3 features but the binners in use cover only 0");
  EXPECT_EQ(idx, std::vector<int32_t>(8, 77));
  EXPECT_EQ(w, std::vector<float>(8, 7.0f));
  EXPECT_TRUE(engine.Predict(raw.data(), 0, 3, Binners(3)).empty());
  // No slot for k 0 or a negative k from C++.
  for (int k : {0, -3}) engine.PredictNeighbors(raw.data(), 2, 3, Binners(3), k, idx.data(), w.data());
  EXPECT_EQ(idx, std::vector<int32_t>(8, 77));
}

// Reference order: weight descending, equal weights by the lower position.
std::vector<int32_t> Ranked(const float* w, int n) {
  std::vector<int32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // stable_sort with a strict greater-than keeps equal weights in index order, which gives the tie
  // rule.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return w[a] > w[b]; });
  return order;
}

TEST(IclPredictTest, NeighboursAreTheHeaviestContextRowsWithTiesByPosition) {
  auto saved = MakeIclSaved({3, 3, false, 8, 12});
  IclSaved& s = *saved;
  // Rows 1 and 6 are the same row, so every query weighs them equally; the
  // one at the lower position comes first whatever its training-row index.
  for (int f = 0; f < 3; ++f) {
    // Copying features, missing flags and the label makes row 6 identical to row 1, so every query
    // gives them equal attention.
    s.context.x[6 * 3 + f] = s.context.x[1 * 3 + f];
    s.context.missing[6 * 3 + f] = s.context.missing[1 * 3 + f];
  }
  s.context.y[6] = s.context.y[1];
  // Row 1 has id 900 and row 6 has id 5. Ordering by id would put 5 first, so this tells position
  // order apart from id order.
  s.context.row_ids = {40, 900, 41, 42, 43, 44, 5, 45};
  const IclEngine engine(saved);
  const std::vector<BinMapper> binners = Binners(3);
  const int rows = 30;
  const std::vector<float> raw = RawRows(rows, 3, 9);
  std::vector<float> attn;
  // The reference pass gives eight attention weights per query row, one per context row.
  RowByRow(s).Scores(raw, binners, &attn);
  // k of 3 truncates the list, 8 covers exactly the context, and 11 leaves slots 8 to 10 as
  // padding.
  for (int k : {3, 8, 11}) {
    SCOPED_TRACE(k);
    std::vector<int32_t> idx(static_cast<size_t>(rows * k));
    std::vector<float> w(static_cast<size_t>(rows * k));
    engine.PredictNeighbors(raw.data(), rows, 3, binners, k, idx.data(), w.data());
    for (int i = 0; i < rows; ++i) {
      const float* a = &attn[static_cast<size_t>(i * 8)];
      ASSERT_EQ(a[1], a[6]);
      const std::vector<int32_t> order = Ranked(a, 8);
      double sum = 0.0;
      for (int slot = 0; slot < k; ++slot) {
        const size_t at = static_cast<size_t>(i * k + slot);
        if (slot < 8) {
          EXPECT_EQ(idx[at], s.context.row_ids[static_cast<size_t>(order[static_cast<size_t>(slot)])]);
          // Weights must equal the reference attention exactly, not approximately.
          EXPECT_EQ(w[at], a[order[static_cast<size_t>(slot)]]);
          sum += w[at];
        } else {
          EXPECT_EQ(idx[at], -1);
          EXPECT_EQ(w[at], 0.0f);
        }
      }
      // The weights sum to about 1 only when all eight context rows are listed.
      if (k >= 8) {
        EXPECT_NEAR(sum, 1.0, 1e-5);
      }
      const int32_t* begin = &idx[static_cast<size_t>(i * k)];
      // If id 5 is listed, 900 must appear before it. If 900 is absent, find returns the end
      // pointer and the check fails.
      const int32_t* second = std::find(begin, begin + k, 5);
      if (second != begin + k) {
        EXPECT_LT(std::find(begin, begin + k, 900), second);
      }
    }
  }
}

TEST(IclPredictTest, AnEmptyContextNamesNoNeighbour) {
  const auto saved = MakeIclSaved({3, 1, false, 0, 6});
  const IclEngine engine(saved);
  const std::vector<float> raw = RawRows(2, 3, 1);
  std::vector<int32_t> idx(6, 77);
  std::vector<float> w(6, 7.0f);
  // Two rows with k of 3 fill all six slots, and each must become padding because there is no
  // context row to name.
  engine.PredictNeighbors(raw.data(), 2, 3, Binners(3), 3, idx.data(), w.data());
  EXPECT_EQ(idx, std::vector<int32_t>(6, -1));
  EXPECT_EQ(w, std::vector<float>(6, 0.0f));
}

}  // namespace
}  // namespace orvane::icl
