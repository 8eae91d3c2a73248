// The binned, read-only form of one table: column-major 8-bit codes, labels,
// optional weights and query boundaries, the binners and the token plan.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/core/binning.h"
#include "orvane/core/config.h"
#include "orvane/core/token_plan.h"

namespace orvane {

class Dataset {
 public:
  Dataset() = default;

  // Fits one numeric binner per feature of the row-major N x F matrix X and
  // plans the tokens from cfg. Throws DataError on N or F below 1, then on the
  // first non-finite label or weight, then on bad group sizes.
  static std::unique_ptr<Dataset> Build(const float* X, int num_data, int num_features, const float* labels,
                                        const float* weights_or_null, const int32_t* group_sizes_or_null,
                                        int num_groups, const Config& cfg);
  // Bins X (N x reference F) with the reference's binners in use, sharing them,
  // and copies its token plan. N may be 0; labels, weights and groups are
  // checked as in Build.
  static std::unique_ptr<Dataset> BuildLike(const Dataset& reference, const float* X, int num_data,
                                            const float* labels, const float* weights_or_null,
                                            const int32_t* group_sizes_or_null, int num_groups);
  // Every size at least 1 and their sum (in 64 bits) equal to num_data; a
  // count of 0 passes.
  static void ValidateGroups(int num_data, const int32_t* sizes, int count);

  int NumData() const { return num_data; }
  int NumFeatures() const { return num_features; }
  int NumBins(int i) const { return (*mappers)[i].NumBins(); }
  int NumBinsForFeature(int i) const { return NumBins(i); }
  const uint8_t* FeatureBins(int i) const { return bins[i].data(); }
  const BinMapper& GetBinMapper(int i) const { return (*mappers)[i]; }
  const std::vector<BinMapper>& GetBinMappers() const { return *mappers; }
  // The shared handle of the binners in use, for data sets built like this one.
  const std::shared_ptr<const std::vector<BinMapper>>& SharedBinMappers() const { return mappers; }
  const TokenPlan& GetTokenPlan() const { return token_plan; }
  bool IsCategorical(int i) const { return (*mappers)[i].feature_type == FeatureType::Categorical; }
  // Share of code 0 in feature i (0 when there are no rows); one pass over the column.
  double MissingRate(int i) const;

  // Fills bins from the row-major N x F matrix X with the binners in use.
  void BuildBins(const float* X);

  int32_t num_data = 0;
  int32_t num_features = 0;
  std::vector<std::vector<uint8_t>> bins;  // F columns of N codes
  std::vector<float> labels;
  std::vector<float> weights;  // empty = unweighted
  std::vector<int32_t> query_boundaries;  // empty, or 0, s0, s0 + s1, ..., N
  // The binners in use: this data set's own fitted binners (owns_mappers) or
  // those of the data set it was built like. Held by shared handle so that a
  // validation set keeps them alive after its reference is gone; the own
  // binners live in the shared vector itself, so they are never copied.
  bool owns_mappers = true;
  std::shared_ptr<const std::vector<BinMapper>> mappers;
  // Planned from the settings the data set was built with. A booster whose
  // num_tokens differs keeps its own count (see core/block_limits.h).
  TokenPlan token_plan;
};

}  // namespace orvane
