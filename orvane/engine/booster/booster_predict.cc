// Prediction: raw scores, per-token attention contributions, and the
// neighbour query that only tier-5 models answer. A booster holding a tier-5
// engine hands every row to it with the binners in use.
//
// Rows go through in batches of kBatchRows: the batch is binned feature by
// feature into column-major codes, then each block walks all its trees for
// the whole batch and adds its step to every row. Every row still sees its
// blocks in model order, so the results are those of a row-by-row loop.
#include <algorithm>
#include <cmath>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/engine/booster/booster.h"

namespace orvane {

namespace {

// Training never keeps a non-finite score, but a model file may hold finite
// values whose products overflow in evaluation's single precision (two keys
// near the float limit, say). Such a score, or a tier-5 neighbour weight, is
// refused, never returned. `values` holds n rows of K.
template <typename T>
void RefuseNonFinite(const char* op, const T* values, int64_t n, int64_t K, int64_t first_row,
                     const char* what = "score") {
  for (int64_t i = 0; i < n * K; ++i) {
    if (std::isfinite(values[i])) continue;
    throw TrainError(std::string(op) + ": the model gives a non-finite " + what + " for row " +
                     std::to_string(first_row + i / K) + " (its stored values overflow in evaluation)");
  }
}

}  // namespace

const std::vector<BinMapper>& Booster::PredictBinMappers() const {
  return model.bin_mappers.empty() ? train_data->GetBinMappers() : model.bin_mappers;
}

void Booster::CheckPredictFeatures(const char* op, int32_t num_features) const {
  const size_t binners = PredictBinMappers().size();
  if (num_features < 0 || static_cast<size_t>(num_features) != binners) {
    throw DataError(std::string(op) + ": num_features=" + std::to_string(num_features) + " does not match the " +
                    std::to_string(binners) + " features the model was trained on");
  }
  EnsurePredictCache();
  if (predict_cache->max_split_feature >= num_features) {
    throw DataError(std::string(op) + ": the model splits on feature " +
                    std::to_string(predict_cache->max_split_feature) + " but the binners in use cover only " +
                    std::to_string(binners) + " features");
  }
}

std::vector<double> Booster::Predict(const float* rows, int32_t num_rows, int32_t num_features) const {
  if (icl_engine != nullptr) {
    std::vector<double> scores = icl_engine->Predict(rows, num_rows, num_features, PredictBinMappers());
    RefuseNonFinite("Predict", scores.data(), num_rows, icl_engine->dims.n_out, 0);
    return scores;
  }
  return PredictContrib(rows, num_rows, num_features, nullptr, "Predict");
}

std::vector<double> Booster::PredictContrib(const float* rows, int32_t num_rows, int32_t num_features,
                                            std::vector<float>* contrib) const {
  if (icl_engine != nullptr) {
    throw ConfigError("predict_contrib is not supported for tier=5; use PredictNeighbors (context_neighbors) instead");
  }
  return PredictContrib(rows, num_rows, num_features, contrib, "PredictContrib");
}

std::vector<double> Booster::PredictContrib(const float* rows, int32_t num_rows, int32_t num_features,
                                            std::vector<float>* contrib, const char* op) const {
  CheckPredictFeatures(op, num_features);
  const std::vector<BinMapper>& binners = PredictBinMappers();
  const PredictCache& cache = *predict_cache;
  const int64_t K = model.num_outputs;
  const int64_t F = num_features;
  const size_t B = model.blocks.size();
  const int64_t T = B > 0 ? model.blocks[0].num_tokens : 0;
  constexpr int64_t R = kBatchRows;

  std::vector<double> result(static_cast<size_t>(int64_t{num_rows} * K), 0.0);
  if (contrib != nullptr) contrib->assign(static_cast<size_t>(int64_t{num_rows} * T), 0.0f);
  // Batch buffers, made once per call: codes F x R (column-major), one
  // feature's values, scores R x K and the token-weight accumulator R x T.
  std::vector<uint8_t> codes(static_cast<size_t>(F * R));
  std::vector<float> values(static_cast<size_t>(R));
  std::vector<double> scores(static_cast<size_t>(R * K));
  std::vector<float> acc(static_cast<size_t>(R * std::max<int64_t>(T, 1)));
  float* weights = contrib != nullptr && T >= 1 ? acc.data() : nullptr;

  for (int64_t r0 = 0; r0 < num_rows; r0 += R) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(R, num_rows - r0));
    const float* batch = rows + r0 * F;
    for (int64_t f = 0; f < F; ++f) {
      for (int32_t r = 0; r < n; ++r) values[static_cast<size_t>(r)] = batch[r * F + f];
      binners[static_cast<size_t>(f)].MapArray(values.data(), codes.data() + f * R, n);
    }
    for (int32_t r = 0; r < n; ++r) {
      for (int64_t k = 0; k < K; ++k) {
        scores[static_cast<size_t>(r * K + k)] =
            static_cast<size_t>(k) < model.init_score.size() ? model.init_score[static_cast<size_t>(k)] : 0.0;
      }
    }
    if (weights != nullptr) std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t i = 0; i < B; ++i) {
      ApplyBlockToRows(model.blocks[i], cache.walks[i], cache.luts[i], cache.contexts[i], codes.data(), n,
                       scores.data(), weights);
    }
    RefuseNonFinite(op, scores.data(), n, K, r0);
    std::copy(scores.begin(), scores.begin() + n * K, result.begin() + r0 * K);
    if (weights != nullptr && B >= 1) {
      for (int64_t i = 0; i < n * T; ++i) {
        (*contrib)[static_cast<size_t>(r0 * T + i)] = acc[static_cast<size_t>(i)] / static_cast<float>(B);
      }
    }
  }
  return result;
}

void Booster::PredictNeighbors(const float* rows, int32_t num_rows, int32_t num_features, int32_t k,
                               int32_t* indices, float* weights) const {
  if (icl_engine == nullptr) throw ConfigError("PredictNeighbors is only available for tier=5 models");
  icl_engine->PredictNeighbors(rows, num_rows, num_features, PredictBinMappers(), k, indices, weights);
  if (k > 0) RefuseNonFinite("PredictNeighbors", weights, num_rows, k, 0, "weight");
}

}  // namespace orvane
