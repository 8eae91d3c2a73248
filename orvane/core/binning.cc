// Fitting the bins and MapArray's search, a kernel source compiled once per
// instruction-set level (orvane/core/isa.h); BinMapper's members
// (bin_mapper.cc) call them through the kernel table.
#include "orvane/core/binning.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace orvane {
inline namespace ORVANE_ISA {
namespace {

// Order-preserving map of a non-NaN float to an unsigned key: negative values
// have all bits flipped, the others only the sign bit. Equal keys are equal
// bit patterns, and -0 sorts before +0, so any correct sort or selection of
// the keys yields the same sequence of floats.
uint32_t FloatKey(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint32_t mask = static_cast<uint32_t>(-static_cast<int32_t>(bits >> 31)) | 0x80000000u;
  return bits ^ mask;
}

float KeyFloat(uint32_t key) {
  const uint32_t mask = (key >> 31) ? 0x80000000u : 0xFFFFFFFFu;
  const uint32_t bits = key ^ mask;
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// LSD radix sort of 32-bit keys in three 11-bit passes; a pass whose digit is
// the same for every key is skipped. A column of a million values fits about
// 10x faster than std::sort sorts it (bench/binning_bench.cc: BM_Fit against
// BM_FullSortBaseline).
void RadixSort(std::vector<uint32_t>& keys) {
  constexpr int kDigitBits = 11;
  constexpr uint32_t kBuckets = 1u << kDigitBits;
  const size_t m = keys.size();
  std::vector<uint32_t> counts(3 * kBuckets, 0);
  for (const uint32_t k : keys) {
    ++counts[k & (kBuckets - 1)];
    ++counts[kBuckets + ((k >> kDigitBits) & (kBuckets - 1))];
    ++counts[2 * kBuckets + (k >> (2 * kDigitBits))];
  }
  std::vector<uint32_t> other(m);
  for (int pass = 0; pass < 3; ++pass) {
    uint32_t* c = counts.data() + pass * kBuckets;
    const int shift = pass * kDigitBits;
    if (c[(keys[0] >> shift) & (kBuckets - 1)] == m) continue;
    uint32_t offset = 0;
    for (uint32_t b = 0; b < kBuckets; ++b) offset += std::exchange(c[b], offset);
    for (const uint32_t k : keys) other[c[(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(other);
  }
}

void SortKeys(std::vector<uint32_t>& keys) {
  if (keys.size() < 1024) {
    std::sort(keys.begin(), keys.end());
  } else {
    RadixSort(keys);
  }
}

// MapArray's search: the compared bounds padded with +inf, seen as up to 16
// blocks of 16. The count of bounds below x is 16 b + c, with b the
// number of blocks whose last entry is below x and c the count below x within
// block b; both are 16 independent compares that the compiler turns into
// vector compares, with no branch and no dependent load chain beyond one.
struct PaddedBounds {
  static constexpr int kBlock = 16;
  alignas(64) float bounds[kBlock * kBlock];
  alignas(64) float block_last[kBlock];
};

void SearchPadded(const PaddedBounds& pb, const float* values, uint8_t* codes, int64_t n) {
  constexpr int kBlock = PaddedBounds::kBlock;
  for (int64_t i = 0; i < n; ++i) {
    const float x = values[i];
    int32_t b = 0;
    for (int j = 0; j < kBlock; ++j) b += pb.block_last[j] < x;
    const float* block = pb.bounds + kBlock * b;
    int32_t c = 0;
    for (int j = 0; j < kBlock; ++j) c += block[j] < x;
    // NaN compares false everywhere and takes code 0.
    codes[i] = x == x ? static_cast<uint8_t>(kBlock * b + c + 1) : uint8_t{0};
  }
}

// Codes 1, 2, ... to the non-negative categories by descending count, equal
// counts by ascending category; negative categories are counted but get none.
void FitCategorical(BinMapper& mapper, const float* values, int n, int64_t max_bins) {
  std::vector<int32_t> keys;
  keys.reserve(std::max(n, 0));
  for (int i = 0; i < n; ++i) {
    if (!std::isnan(values[i])) keys.push_back(BinMapper::SaturatingInt32(values[i]));
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<int64_t, int32_t>> by_count;  // (count, category)
  for (size_t i = 0; i < keys.size();) {
    size_t j = i;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    by_count.emplace_back(static_cast<int64_t>(j - i), keys[i]);
    i = j;
  }
  std::sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& c) {
    return a.first != c.first ? a.first > c.first : a.second < c.second;
  });
  const int64_t num_codes = std::min<int64_t>(max_bins - 1, static_cast<int64_t>(by_count.size()));
  mapper.max_category = 0;
  int64_t code = 1;
  for (const auto& [count, key] : by_count) {
    if (code > num_codes) break;
    if (key < 0) continue;
    const size_t needed = static_cast<size_t>(key) + 1;
    if (mapper.category_bins.size() < needed) mapper.category_bins.resize(needed, 0);
    mapper.category_bins[key] = static_cast<int32_t>(code);
    mapper.max_category = std::max(mapper.max_category, key);
    ++code;
  }
}

// Bounds at the quantile ranks of the sorted non-NaN values, then the maximum.
void FitNumerical(BinMapper& mapper, const float* values, int n, int64_t max_bins) {
  std::vector<float>& bounds = mapper.upper_bounds;
  std::vector<uint32_t> keys;
  keys.reserve(std::max(n, 0));
  for (int i = 0; i < n; ++i) {
    if (!std::isnan(values[i])) keys.push_back(FloatKey(values[i]));
  }
  const int64_t m = static_cast<int64_t>(keys.size());
  bounds.clear();
  if (m == 0) {
    bounds.push_back(0.0f);
    return;
  }
  SortKeys(keys);
  const int64_t nb = std::min(max_bins - 1, m);
  if (nb >= 1) {
    // The rank comes from a double product truncated toward zero: for some m
    // the last one is m - 2, and the maximum is appended below.
    const double step = static_cast<double>(m) / static_cast<double>(nb);
    for (int64_t j = 1; j <= nb; ++j) {
      int64_t idx = static_cast<int64_t>(step * static_cast<double>(j)) - 1;
      idx = std::max<int64_t>(std::min(idx, m - 1), 0);
      const float v = KeyFloat(keys[idx]);
      if (bounds.empty() || bounds.back() != v) bounds.push_back(v);
    }
  }
  const float largest = KeyFloat(keys[m - 1]);
  if (bounds.empty() || (bounds.back() < largest && bounds.size() < static_cast<size_t>(kMaxUpperBounds))) {
    bounds.push_back(largest);
  }
}

}  // namespace

void FitBinMapper(BinMapper& mapper, const float* values, int n, int max_bin, FeatureType type) {
  mapper.feature_type = type;
  const int64_t max_bins = std::min<int64_t>(max_bin, kMaxBins);
  if (type == FeatureType::Categorical) {
    FitCategorical(mapper, values, n, max_bins);
  } else {
    FitNumerical(mapper, values, n, max_bins);
  }
}

void MapBelowBounds(const float* bounds, int64_t searched, const float* values, uint8_t* codes, int64_t n) {
  // Built afresh on every call (some 25 ns): a cache kept in the binner would
  // go stale when its fields are written directly (the model reader does) and
  // would be shared by concurrent readers. Entry `searched` and every later
  // one count as +inf, so b never exceeds searched / 16 and only the blocks up
  // to that one are written. The block ends are read from the source bounds,
  // not from the padded copy, so the search does not wait on the stores that
  // fill it.
  constexpr int64_t kBlock = PaddedBounds::kBlock;
  const float inf = std::numeric_limits<float>::infinity();
  PaddedBounds pb;
  for (int64_t j = 0; j < kBlock; ++j) {
    const int64_t last = kBlock * j + kBlock - 1;
    pb.block_last[j] = last < searched ? bounds[last] : inf;
  }
  const int64_t reach = (searched / kBlock + 1) * kBlock;
  std::copy(bounds, bounds + searched, pb.bounds);
  std::fill(pb.bounds + searched, pb.bounds + reach, inf);
  SearchPadded(pb, values, codes, n);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
