#include "orvane/core/objectives/regression_helpers.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "orvane/core/blocked_sum.h"

namespace orvane {

namespace {

// Maps a double to an unsigned key whose order is IEEE totalOrder: negative
// values have every bit flipped, non-negative ones only the sign bit. Selecting
// on these keys is an integer nth_element with a strict weak order even when
// NaNs appear, where a plain `<` would leave the result (or memory safety of
// the partition) to the standard library.
inline uint64_t TotalOrderKey(double x) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  return (bits >> 63) ? ~bits : bits | 0x8000000000000000ULL;
}

inline double FromTotalOrderKey(uint64_t key) {
  return std::bit_cast<double>((key >> 63) ? key & 0x7FFFFFFFFFFFFFFFULL : ~key);
}

std::vector<double> Repeat(double value, int n) { return std::vector<double>(static_cast<size_t>(n), value); }

// value(i) for i in [0, n), n >= 1: one key array of n words and one selection.
template <typename Value>
double OrderStatistic(int64_t n, double level, Value&& value) {
  double pos = level * static_cast<double>(n - 1);
  if (!(pos > 0.0)) pos = 0.0;  // also a NaN level
  if (pos > static_cast<double>(n - 1)) pos = static_cast<double>(n - 1);
  const auto q = static_cast<int64_t>(pos);
  std::vector<uint64_t> keys(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) keys[i] = TotalOrderKey(value(i));
  std::nth_element(keys.begin(), keys.begin() + q, keys.end());
  return FromTotalOrderKey(keys[q]);
}

}  // namespace

std::vector<double> LabelQuantileInitScores(const Dataset& data, double level) {
  const int n = data.NumData();
  if (n <= 0) return {};
  const float* label = data.labels.data();
  return Repeat(OrderStatistic(n, level, [&](int64_t i) { return static_cast<double>(label[i]); }), n);
}

std::vector<double> MedianInitScores(const Dataset& data) { return LabelQuantileInitScores(data, 0.5); }

double AbsResidualQuantile(const double* score, const float* label, int n, double level) {
  return OrderStatistic(n, level, [&](int64_t i) { return std::fabs(score[i] - static_cast<double>(label[i])); });
}

double AdaptiveMadScale(const double* score, const float* label, int n) {
  if (n <= 0) return 1e-10;
  const double scale = AbsResidualQuantile(score, label, n, 0.5) * 1.4826;
  return scale >= 1e-10 ? scale : 1e-10;
}

double MeanAbsoluteErrorBlocked(const double* score, int n, const float* label) {
  const double sum =
      BlockedSum(n, [&](int64_t i) { return std::fabs(score[i] - static_cast<double>(label[i])); });
  return sum / static_cast<double>(n);
}

}  // namespace orvane
