#include "orvane/core/dataset.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/core/log.h"
#include "orvane/core/number_text.h"

namespace orvane {
namespace {

// Rows per tile when binning. A tile of the row-major input (kTileRows x F
// floats, 448 KiB for F = 28) stays in cache while its F column segments are
// gathered in turn, so the input is streamed from memory once instead of once
// per feature. Codes are per value, so the tiling changes no code.
constexpr int64_t kTileRows = 4096;

// Gathers rows [begin, end) of feature f from the row-major N x F matrix.
// Flat indices are 64-bit: r * F + f passes 2^31 well before N and F do.
void GatherColumn(const float* X, int64_t num_features, int f, int64_t begin, int64_t end, float* out) {
  const float* p = X + begin * num_features + f;
  for (int64_t r = begin; r < end; ++r, p += num_features) *out++ = *p;
}

// Features gathered per pass over the input for fitting, bounded so that the
// column buffers stay near 64 MiB whatever N is. One pass per feature would
// stream the whole matrix from memory F times; batching cuts that to F / 8
// (bench/dataset_bench.cc).
constexpr int64_t kFitBatchBytes = int64_t{64} << 20;
constexpr int kMaxFitBatch = 8;

int FitBatch(int64_t num_data, int num_features) {
  const int64_t by_memory = kFitBatchBytes / (num_data * static_cast<int64_t>(sizeof(float)));
  return static_cast<int>(std::clamp<int64_t>(by_memory, 1, std::min(kMaxFitBatch, num_features)));
}

// Refuses the first row whose value is not finite or, when `non_negative`,
// below zero.
void CheckRows(const float* values, int n, const char* what, bool non_negative) {
  for (int r = 0; r < n; ++r) {
    const float v = values[r];
    if (std::isfinite(v) && !(non_negative && v < 0.0f)) continue;
    const std::string row = std::string(what) + " at row " + std::to_string(r);
    if (std::isfinite(v)) throw DataError(row + " is negative (" + FormatG(v, 9) + ")");
    const char* text = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
    throw DataError(row + " is not finite (" + text + ")");
  }
}

// Steps shared by Build and BuildLike: the per-row vectors and their checks.
// Labels and weights must be finite because the objectives sort and sum them;
// a negative weight would turn a hessian negative and the Newton steps of
// training away from the minimum.
void CopyRows(Dataset& ds, int num_data, const float* labels, const float* weights_or_null,
              const int32_t* group_sizes_or_null, int num_groups) {
  const size_t n = static_cast<size_t>(num_data);
  ds.labels.assign(labels, labels + n);
  if (weights_or_null != nullptr) ds.weights.assign(weights_or_null, weights_or_null + n);
  CheckRows(ds.labels.data(), num_data, "label", false);
  if (!ds.weights.empty()) CheckRows(ds.weights.data(), num_data, "weight", true);
  if (group_sizes_or_null != nullptr && num_groups > 0) {
    Dataset::ValidateGroups(num_data, group_sizes_or_null, num_groups);
    // The sizes sum to N, so every prefix sum fits in int32.
    ds.query_boundaries.resize(static_cast<size_t>(num_groups) + 1);
    ds.query_boundaries[0] = 0;
    for (int g = 0; g < num_groups; ++g) ds.query_boundaries[g + 1] = ds.query_boundaries[g] + group_sizes_or_null[g];
  }
}

}  // namespace

std::unique_ptr<Dataset> Dataset::Build(const float* X, int num_data, int num_features, const float* labels,
                                        const float* weights_or_null, const int32_t* group_sizes_or_null,
                                        int num_groups, const Config& cfg) {
  if (num_data < 1) throw DataError("num_data must be > 0");
  if (num_features < 1) throw DataError("num_features must be > 0");

  auto ds = std::make_unique<Dataset>();
  ds->num_data = num_data;
  ds->num_features = num_features;
  ds->owns_mappers = true;
  CopyRows(*ds, num_data, labels, weights_or_null, group_sizes_or_null, num_groups);

  // Columns [f0, f0 + batch) are gathered together, tile by tile, into
  // columns[c * N ...], then fitted one by one.
  auto fitted = std::make_shared<std::vector<BinMapper>>(static_cast<size_t>(num_features));
  const int64_t n = num_data;
  const int batch = FitBatch(n, num_features);
  std::vector<float> columns(static_cast<size_t>(batch * n));
  for (int f0 = 0; f0 < num_features; f0 += batch) {
    const int count = std::min(batch, num_features - f0);
    for (int64_t begin = 0; begin < n; begin += kTileRows) {
      const int64_t end = std::min(n, begin + kTileRows);
      for (int c = 0; c < count; ++c) GatherColumn(X, num_features, f0 + c, begin, end, &columns[c * n + begin]);
    }
    for (int c = 0; c < count; ++c) {
      (*fitted)[f0 + c].Fit(&columns[c * n], num_data, cfg.max_bin, FeatureType::Numerical);
    }
  }
  ds->mappers = std::move(fitted);
  ds->BuildBins(X);

  std::vector<bool> is_categorical(static_cast<size_t>(num_features));
  std::vector<double> missing_rate(static_cast<size_t>(num_features));
  for (int f = 0; f < num_features; ++f) {
    is_categorical[f] = ds->IsCategorical(f);
    missing_rate[f] = ds->MissingRate(f);
  }
  ds->token_plan = TokenPlanner::Build(ds->bins, num_data, num_features, cfg, is_categorical, missing_rate);
  Log(kInfo, "Dataset built: %d samples, %d features, %d tokens", num_data, num_features,
      ds->token_plan.num_tokens);
  return ds;
}

std::unique_ptr<Dataset> Dataset::BuildLike(const Dataset& reference, const float* X, int num_data,
                                            const float* labels, const float* weights_or_null,
                                            const int32_t* group_sizes_or_null, int num_groups) {
  // A negative count would size every vector below from garbage.
  if (num_data < 0) throw DataError("num_data must be >= 0");
  auto ds = std::make_unique<Dataset>();
  ds->num_data = num_data;
  ds->num_features = reference.num_features;
  ds->owns_mappers = false;
  ds->mappers = reference.mappers;
  CopyRows(*ds, num_data, labels, weights_or_null, group_sizes_or_null, num_groups);
  ds->BuildBins(X);
  ds->token_plan = reference.token_plan;
  return ds;
}

void Dataset::ValidateGroups(int num_data, const int32_t* sizes, int count) {
  if (count <= 0) return;
  int64_t sum = 0;
  for (int g = 0; g < count; ++g) {
    if (sizes[g] < 1) throw DataError("Group size must be positive");
    sum += sizes[g];
  }
  if (sum != num_data) throw DataError("Sum of group sizes must equal num_data");
}

double Dataset::MissingRate(int i) const {
  if (num_data == 0) return 0.0;
  const uint8_t* codes = FeatureBins(i);
  const int64_t missing = std::count(codes, codes + num_data, uint8_t{0});
  return static_cast<double>(missing) / num_data;
}

void Dataset::BuildBins(const float* X) {
  const int64_t n = num_data;
  bins.assign(static_cast<size_t>(num_features), std::vector<uint8_t>(static_cast<size_t>(n)));
  std::vector<float> segment(static_cast<size_t>(std::min(n, kTileRows)));
  for (int64_t begin = 0; begin < n; begin += kTileRows) {
    const int64_t end = std::min(n, begin + kTileRows);
    for (int f = 0; f < num_features; ++f) {
      GatherColumn(X, num_features, f, begin, end, segment.data());
      (*mappers)[f].MapArray(segment.data(), bins[f].data() + begin, static_cast<int>(end - begin));
    }
  }
}

}  // namespace orvane
