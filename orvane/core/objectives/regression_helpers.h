// Pieces shared by the robust regression losses: order statistics (median
// starting score, adaptive scale, Huber's delta) and the chunked mean absolute
// error that serves as their metric.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/dataset.h"

namespace orvane {

// Order statistics below take the element of rank
//   q = floor(clamp(level * (n - 1), 0, n - 1))
// in ascending order, found by partial selection. The order is total over the
// bit patterns (-0 before +0, NaNs at the ends), so candidates that compare
// equal are bitwise identical and the chosen value is the same on every
// standard library.

// N copies of the lower median of the labels (weights ignored).
std::vector<double> MedianInitScores(const Dataset& data);
// N copies of the labels' element of rank for `level` (weights ignored).
std::vector<double> LabelQuantileInitScores(const Dataset& data, double level);

// 1.4826 times the lower median of |score - label|, at least 1e-10 (also for
// n = 0). Costs one array of n doubles and one selection.
double AdaptiveMadScale(const double* score, const float* label, int n);

// The element of rank for `level` of |score - label| over n >= 1 rows.
double AbsResidualQuantile(const double* score, const float* label, int n, double level);

// BlockedSum of |score - label| divided by n (NaN for n = 0).
double MeanAbsoluteErrorBlocked(const double* score, int n, const float* label);

}  // namespace orvane
