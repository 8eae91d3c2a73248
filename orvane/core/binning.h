// Per-feature binning: maps a feature value to an 8-bit bin code.
// Code 0 always means missing (NaN) or a category without a code.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "orvane/core/bin_codes.h"
#include "orvane/core/isa.h"

namespace orvane {

enum class FeatureType : int32_t { Numerical = 0, Categorical = 1 };

struct BinMapper {
  FeatureType feature_type = FeatureType::Numerical;
  // Ascending, distinct upper bounds of the numeric bins (at most
  // kMaxUpperBounds, bin_codes.h). The last one is the largest training value
  // and never separates two codes.
  std::vector<float> upper_bounds;
  // Categorical only: entry v is the code of category v (0 = no code).
  std::vector<int32_t> category_bins;
  int32_t max_category = 0;

  // Fits this (fresh) binner to n values; a max_bin above kMaxBins acts as kMaxBins.
  // Numeric bounds are order statistics of the non-NaN values; equal values
  // are ordered by their bits (-0 before +0), so the bounds are the same
  // whatever sorting or selection method finds them. One call of the kernel
  // FitBinMapper.
  void Fit(const float* values, int n, int max_bin, FeatureType type);
  // The reference rule, one binary search per value; prediction bins rows with it.
  uint8_t MapValue(float x) const;
  // MapValue of every value: the same codes, through a branch-free search of a
  // padded copy of the bounds (bench/binning_bench.cc).
  void MapArray(const float* values, uint8_t* codes, int n) const;
  // upper_bounds.size() + 1, for every feature type.
  int NumBins() const { return static_cast<int>(upper_bounds.size()) + 1; }

  // A category's value: truncation toward zero, saturating at the int32
  // limits (x is not NaN).
  static int32_t SaturatingInt32(float x) {
    if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (x < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
  }
};

// Kernels of the table (orvane/dispatch/kernel_table.h; binning.cc).
inline namespace ORVANE_ISA {
// BinMapper::Fit.
void FitBinMapper(BinMapper& mapper, const float* values, int n, int max_bin, FeatureType type);
// MapArray's numeric codes: codes[i] = 1 + the count of bounds[0, searched)
// below values[i] (searched < kMaxUpperBounds, bounds ascending), 0 for NaN.
void MapBelowBounds(const float* bounds, int64_t searched, const float* values, uint8_t* codes, int64_t n);
}  // inline namespace ORVANE_ISA

}  // namespace orvane
