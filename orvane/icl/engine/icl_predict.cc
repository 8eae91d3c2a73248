// Prediction and neighbours: raw rows binned with the binners the booster
// hands over, normalised like the training view, and run through the
// one-row network against the saved context's cached keys and values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/icl/engine/icl_engine.h"
#include "orvane/icl/engine/normalized_view.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {

namespace {

// Rows normalised and predicted together: one group of the network, which
// shares each cached block among its rows, so the buffers the engine keeps
// stay small whatever the call.
constexpr int64_t kGroupRows = IclNetwork::kGroupRows;

// A model file may carry fewer binners than the network reads (a short or no
// binner section, then a smaller training set's): refuse instead of reading
// past them.
void CheckBinners(const char* op, int64_t F, const std::vector<BinMapper>& mappers) {
  if (static_cast<int64_t>(mappers.size()) < F) {
    throw DataError(std::string(op) + ": the model reads " + std::to_string(F) +
                    " features but the binners in use cover only " + std::to_string(mappers.size()));
  }
}

// Neighbour weights ordered by weight descending, equal weights by the lower
// context position; NaN (a network gone non-finite) ranks below every number,
// so the order stays a strict weak ordering.
struct ByWeight {
  const float* w;
  bool operator()(int32_t a, int32_t b) const {
    const float wa = std::isnan(w[a]) ? -std::numeric_limits<float>::infinity() : w[a];
    const float wb = std::isnan(w[b]) ? -std::numeric_limits<float>::infinity() : w[b];
    return wa > wb || (wa == wb && a < b);
  }
};

// One row's k slots from its n neighbour weights w: the kk (<= k, <= n)
// heaviest context positions as training-row ids and weights, then padding
// (-1, 0). order is a scratch of n positions.
void TopNeighbours(const float* w, int64_t kk, int64_t k, const std::vector<int32_t>& row_ids,
                   std::vector<int32_t>& order, int32_t* idx, float* wt) {
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + kk, order.end(), ByWeight{w});
  for (int64_t s = 0; s < k; ++s) {
    const bool filled = s < kk;
    idx[s] = filled ? row_ids[static_cast<size_t>(order[static_cast<size_t>(s)])] : -1;
    wt[s] = filled ? w[order[static_cast<size_t>(s)]] : 0.0f;
  }
}

}  // namespace

void IclEngine::EnsureCache() const {
  if (cache != nullptr) return;
  if (saved == nullptr) throw TrainError("tier=5: model not trained/loaded");
  auto built = std::make_unique<ContextCache>();
  IclNetwork::CacheScratch scratch;
  IclNetwork(dims).BuildContextCache(saved->model, saved->context, IclNetwork::kCacheChunkRows, scratch, *built);
  cache = std::move(built);
}

void IclEngine::PredictScratch::Ensure(const IclDims& dims, int64_t n_ctx, bool neighbours) {
  x.resize(static_cast<size_t>(kGroupRows * dims.n_features));
  missing.resize(x.size());
  if (!neighbours) return;
  out.resize(static_cast<size_t>(kGroupRows * dims.n_out));
  attn.resize(static_cast<size_t>(kGroupRows * n_ctx));
  order.resize(static_cast<size_t>(n_ctx));
}

std::vector<double> IclEngine::Predict(const float* X, int num_rows, int num_features,
                                       const std::vector<BinMapper>& mappers) const {
  const int64_t F = dims.n_features;
  const int64_t K = dims.n_out;
  if (num_features != F) {
    throw DataError("Predict: num_features=" + std::to_string(num_features) + " does not match the " +
                    std::to_string(F) + " features the model was trained on");
  }
  EnsureCache();
  CheckBinners("Predict", F, mappers);
  std::vector<double> result(static_cast<size_t>(int64_t{num_rows} * K), 0.0);
  const IclNetwork network(dims);
  PredictScratch& s = predict_scratch;
  s.Ensure(dims, cache->n_ctx, false);
  for (int64_t r0 = 0; r0 < num_rows; r0 += kGroupRows) {
    const int64_t n = std::min<int64_t>(kGroupRows, num_rows - r0);
    NormalizeRawRows(X + r0 * F, n, F, mappers, s.x.data(), s.missing.data());
    network.PredictRows(saved->model, *cache, s.x.data(), s.missing.data(), n, s.rows,
                        &result[static_cast<size_t>(r0 * K)], nullptr);
  }
  return result;
}

void IclEngine::PredictNeighbors(const float* X, int num_rows, int num_features, const std::vector<BinMapper>& mappers,
                                 int k, int32_t* indices, float* weights) const {
  const int64_t F = dims.n_features;
  if (num_features != F) throw DataError("PredictNeighbors: feature count mismatch");
  EnsureCache();
  CheckBinners("PredictNeighbors", F, mappers);
  if (num_rows <= 0 || k <= 0) return;
  const ContextSnapshot& context = saved->context;
  const int64_t n = context.n_rows;
  const int64_t kk = std::min<int64_t>(n, k);
  if (kk == 0) {  // no context row to name: every slot is padding
    std::fill_n(indices, int64_t{num_rows} * k, -1);
    std::fill_n(weights, int64_t{num_rows} * k, 0.0f);
    return;
  }
  const IclNetwork network(dims);
  PredictScratch& s = predict_scratch;
  s.Ensure(dims, n, true);
  for (int64_t r0 = 0; r0 < num_rows; r0 += kGroupRows) {
    const int64_t rows = std::min<int64_t>(kGroupRows, num_rows - r0);
    NormalizeRawRows(X + r0 * F, rows, F, mappers, s.x.data(), s.missing.data());
    network.PredictRows(saved->model, *cache, s.x.data(), s.missing.data(), rows, s.rows, s.out.data(),
                        s.attn.data());
    for (int64_t i = 0; i < rows; ++i) {
      TopNeighbours(s.attn.data() + i * n, kk, k, context.row_ids, s.order, indices + (r0 + i) * k,
                    weights + (r0 + i) * k);
    }
  }
}

}  // namespace orvane::icl
