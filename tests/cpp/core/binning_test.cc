/*
 * Tests BinMapper on numeric and categorical columns. Numeric fitting is checked in two ways:
 * against a table of edge cases, and bit for bit against SortedReferenceBounds on random columns
 * holding NaN, infinities and signed zeros. Numeric codes run from 1, for values at or below the
 * first bound, up to the bound count, and NaN takes 0. MapArray is compared with MapValue value by
 * value. Categorical fitting is checked against hand-worked tables in which the most frequent keys
 * take the lowest codes.
 */
#include "orvane/core/binning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "orvane/core/rng.h"

namespace orvane {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

BinMapper FitNumeric(const std::vector<float>& values, int max_bin) {
  BinMapper b;
  b.Fit(values.data(), static_cast<int>(values.size()), max_bin, FeatureType::Numerical);
  return b;
}

std::vector<float> Range(int lo, int hi) {
  std::vector<float> v;
  for (int i = lo; i <= hi; ++i) v.push_back(static_cast<float>(i));
  return v;
}

// The quantile rule over a fully sorted copy (equal values ordered -0 first).
std::vector<float> SortedReferenceBounds(const std::vector<float>& values, int max_bin) {
  std::vector<float> s;
  for (float v : values) {
    if (!std::isnan(v)) s.push_back(v);
  }
  // An empty or all-NaN column gets the single bound 0, as the table's empty and only-NaN cases
  // expect.
  if (s.empty()) return {0.0f};
  // Ties put -0 before +0, so a quantile index that lands in a run of zeros picks a definite sign,
  // which ExpectSameBits then compares.
  std::sort(s.begin(), s.end(), [](float a, float b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
  const int64_t m = static_cast<int64_t>(s.size());
  // nb is the number of quantile picks: max_bin 3 over 1..4 gives nb = min(2, 4) = 2, while
  // max_bin 0 or 1 makes nb non-positive and skips the loop.
  const int64_t nb = std::min<int64_t>(std::min(max_bin, kMaxBins) - 1, m);
  std::vector<float> bounds;
  for (int64_t j = 1; j <= nb; ++j) {
    // Worked: with m = 4 and nb = 2 the indices are 4/2*1-1 = 1 and 4/2*2-1 = 3, giving the values
    // 2 and 4. The double product can fall just short of a whole number and truncate one index
    // lower.
    int64_t idx = static_cast<int64_t>(static_cast<double>(m) / static_cast<double>(nb) * static_cast<double>(j)) - 1;
    idx = std::clamp<int64_t>(idx, 0, m - 1);
    // Equal picks merge, so {1,1,1,1,2,3} with nb 2 gives 1, then 1 again (dropped), then 3. The
    // != test also treats -0 and +0 as one value.
    if (bounds.empty() || bounds.back() != s[idx]) bounds.push_back(s[idx]);
  }
  // The maximum is appended when the picks stop short of it and the cap still has room. With no
  // picks at all, as max_bin 0 gives, it becomes the only bound.
  if (bounds.empty() || (bounds.back() < s.back() && bounds.size() < static_cast<size_t>(kMaxUpperBounds))) bounds.push_back(s.back());
  return bounds;
}

// Same floats bit for bit (so -0 and +0 differ).
void ExpectSameBits(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Checked before equality because == holds between -0 and +0.
    ASSERT_EQ(std::signbit(a[i]), std::signbit(b[i])) << "bound " << i;
    ASSERT_EQ(a[i], b[i]) << "bound " << i;
  }
}

TEST(BinningTest, NumericBoundsTable) {
  struct Case {
    const char* name;
    std::vector<float> values;
    int max_bin;
    std::vector<float> bounds;
  };
  const std::vector<Case> cases = {
      {"1..10", Range(1, 10), 255, Range(1, 10)},
      {"one distinct value", {2.5f, 2.5f, kNaN, 2.5f}, 255, {2.5f}},
      {"max_bin 2", Range(1, 10), 2, {10.0f}},
      {"max_bin 3", Range(1, 4), 3, {2.0f, 4.0f}},
      {"max_bin 1", Range(1, 10), 1, {10.0f}},
      {"max_bin 0", Range(1, 10), 0, {10.0f}},
      {"max_bin INT_MIN", Range(1, 10), std::numeric_limits<int>::min(), {10.0f}},
      {"empty", {}, 255, {0.0f}},
      {"only NaN", {kNaN, kNaN}, 255, {0.0f}},
      {"+inf", {1.0f, kInf, 2.0f, kNaN}, 255, {1.0f, 2.0f, kInf}},
      {"-inf", {-kInf, 3.0f}, 255, {-kInf, 3.0f}},
      {"duplicates merge", {1, 1, 1, 1, 2, 3}, 3, {1.0f, 3.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BinMapper b = FitNumeric(c.values, c.max_bin);
    EXPECT_EQ(b.feature_type, FeatureType::Numerical);
    EXPECT_EQ(b.upper_bounds, c.bounds);
    // NumBins counts the bound codes plus code 0, which NaN takes.
    EXPECT_EQ(b.NumBins(), static_cast<int>(c.bounds.size()) + 1);
  }
}

TEST(BinningTest, CodesOfOneToTen) {
  const BinMapper b = FitNumeric(Range(1, 10), 255);
  // A value maps to one plus the index of the first bound at or above it: 1.5 lies above bound 1
  // and at most bound 2, so it gets code 2. Values above every bound, such as 11 and +inf, take
  // the last code, 10.
  const std::vector<std::pair<float, int>> cases = {
      {-kInf, 1}, {0.0f, 1}, {1.0f, 1}, {1.5f, 2}, {2.0f, 2}, {9.0f, 9},
      {9.5f, 10}, {10.0f, 10}, {11.0f, 10}, {kInf, 10}, {kNaN, 0}};
  for (const auto& [x, code] : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(b.MapValue(x), code);
  }
  // A single bound or max_bin <= 2: every non-NaN value has code 1.
  for (const BinMapper& one : {FitNumeric({4.0f}, 255), FitNumeric(Range(1, 10), 2), FitNumeric({kNaN}, 255)}) {
    EXPECT_EQ(one.MapValue(-kInf), 1);
    EXPECT_EQ(one.MapValue(1e30f), 1);
    EXPECT_EQ(one.MapValue(kNaN), 0);
  }
  // max_bin 3 over 1..4: bounds {2, 4}.
  const BinMapper three = FitNumeric(Range(1, 4), 3);
  // 2.0 sits on bound 2 and takes code 1; anything above 2, even past the last bound 4, takes code
  // 2.
  EXPECT_EQ(three.MapValue(2.0f), 1);
  EXPECT_EQ(three.MapValue(2.01f), 2);
  EXPECT_EQ(three.MapValue(100.0f), 2);
  // +inf in the column: it is the last bound and takes the last code.
  const BinMapper inf = FitNumeric({1.0f, kInf, 2.0f}, 255);
  EXPECT_EQ(inf.MapValue(kInf), 3);
}

TEST(BinningTest, FloatingPointStepAddsTheMaximumAsSeparateBound) {
  // m = 16325 with nb = 255: the last quantile index is m - 2, so the quantile
  // bounds end at the second largest value and the 255-bound cap keeps the
  // maximum out. m = 4069 with nb = 254: the maximum is appended as the 255th.
  const std::vector<float> values = Range(0, 16324);
  for (int max_bin : {256, 1000}) {
    SCOPED_TRACE(max_bin);
    const BinMapper b = FitNumeric(values, max_bin);
    ASSERT_EQ(b.upper_bounds.size(), 255u);
    EXPECT_EQ(b.upper_bounds.back(), 16323.0f);
    std::vector<uint8_t> codes(values.size());
    b.MapArray(values.data(), codes.data(), static_cast<int>(values.size()));
    // No value is NaN, so the codes span 1 to 255, and the maximum, above the last bound 16323,
    // still maps into code 255.
    EXPECT_EQ(*std::min_element(codes.begin(), codes.end()), 1);
    EXPECT_EQ(*std::max_element(codes.begin(), codes.end()), 255);
    EXPECT_EQ(b.MapValue(16324.0f), 255);
  }
  const BinMapper b = FitNumeric(Range(0, 4068), 255);
  ASSERT_EQ(b.upper_bounds.size(), 255u);
  EXPECT_EQ(b.upper_bounds[253], 4067.0f);
  EXPECT_EQ(b.upper_bounds[254], 4068.0f);
}

// Roughly 3% NaN, 1% infinities, 2% signed zeros, and the rest multiples of 0.37 over distinct
// whole steps centred on zero. With distinct 1 << 30, repeats are rare.
std::vector<float> RandomColumn(Rng& rng, int n, int distinct) {
  std::vector<float> v(n);
  for (float& x : v) {
    const double u = rng.Uniform();
    if (u < 0.03) {
      x = kNaN;
    } else if (u < 0.04) {
      x = rng.Uniform() < 0.5 ? kInf : -kInf;
    } else if (u < 0.06) {
      x = rng.Uniform() < 0.5 ? 0.0f : -0.0f;
    } else {
      x = static_cast<float>(static_cast<int64_t>(rng.Next() % distinct) - distinct / 2) * 0.37f;
    }
  }
  return v;
}

TEST(BinningTest, FitMatchesSortedReference) {
  Rng rng(11);
  // Sizes on both sides of the switch from comparison sort to radix sort.
  for (int n : {7, 500, 1023, 1024, 5000, 100000}) {
    for (int distinct : {3, 300, 1 << 30}) {
      for (int max_bin : {2, 17, 255, 256}) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " distinct=" << distinct << " max_bin=" << max_bin);
        const std::vector<float> v = RandomColumn(rng, n, distinct);
        ExpectSameBits(FitNumeric(v, max_bin).upper_bounds, SortedReferenceBounds(v, max_bin));
      }
    }
  }
}

TEST(BinningTest, MapArrayMatchesMapValue) {
  Rng rng(5);
  // Compared bounds (one fewer than these) just below, at and above block edges of 16.
  for (int bounds : {1, 2, 3, 4, 16, 17, 18, 32, 33, 128, 129, 200, 240, 241, 255}) {
    SCOPED_TRACE(bounds);
    BinMapper b;
    // Bounds ascend from -40 in steps of 1.5, so the random multiples of 0.37 fall below, among
    // and above them.
    for (int i = 0; i < bounds; ++i) b.upper_bounds.push_back(static_cast<float>(i) * 1.5f - 40.0f);
    std::vector<float> v = RandomColumn(rng, 20000, 400);
    // Every bound itself, and its neighbours.
    for (float u : b.upper_bounds) {
      v.push_back(u);
      v.push_back(std::nextafter(u, -kInf));
      v.push_back(std::nextafter(u, kInf));
    }
    std::vector<uint8_t> codes(v.size());
    b.MapArray(v.data(), codes.data(), static_cast<int>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(codes[i], b.MapValue(v[i])) << "value " << v[i];
  }
  // Fitted binners, and an infinite last bound.
  for (int max_bin : {3, 64, 255}) {
    const std::vector<float> v = RandomColumn(rng, 30000, 1 << 20);
    const BinMapper b = FitNumeric(v, max_bin);
    std::vector<uint8_t> codes(v.size());
    b.MapArray(v.data(), codes.data(), static_cast<int>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(codes[i], b.MapValue(v[i]));
  }
}

TEST(BinningTest, CategoricalFit) {
  const std::vector<float> v = {3, 3, 3, 7, 7, -1, kNaN};
  BinMapper b;
  b.Fit(v.data(), static_cast<int>(v.size()), 255, FeatureType::Categorical);
  EXPECT_EQ(b.feature_type, FeatureType::Categorical);
  // category_bins is indexed by the truncated key from 0 to max_category. Key 3, seen three times,
  // takes code 1, and key 7 takes code 2; negative and NaN values get no slot.
  EXPECT_EQ(b.category_bins, (std::vector<int32_t>{0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(b.max_category, 7);
  EXPECT_TRUE(b.upper_bounds.empty());
  // NumBins stays one more than the empty bound list, whatever the number of category codes.
  EXPECT_EQ(b.NumBins(), 1);
  const std::vector<std::pair<float, int>> cases = {
      {3.0f, 1}, {3.9f, 1}, {7.9f, 2}, {100.0f, 0}, {-1.0f, 0}, {0.0f, 0}, {kNaN, 0}, {kInf, 0}, {-kInf, 0}};
  for (const auto& [x, code] : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(b.MapValue(x), code);
  }
  std::vector<uint8_t> codes(v.size());
  b.MapArray(v.data(), codes.data(), static_cast<int>(v.size()));
  EXPECT_EQ(codes, (std::vector<uint8_t>{1, 1, 1, 2, 2, 0, 0}));
}

TEST(BinningTest, CategoricalTiesAndCodeLimit) {
  // Equal counts take codes in ascending key order; -1.5 truncates to -1 and
  // is counted but gets no code; max_bin caps the number of codes.
  const std::vector<float> v = {9, 2, 5, 9, 2, 5, 4, -1.5f, -1};
  struct Case {
    int max_bin;
    std::vector<int32_t> bins;
    int32_t max_category;
  };
  // With max_bin 255 the counts are 9:2, 2:2, 5:2 and 4:1, so key 2 gets code 1, 5 gets 2, 9 gets
  // 3 and 4 gets 4. max_bin 3 leaves room for max_bin - 1 = 2 codes, for keys 2 and 5, which
  // shrinks max_category to 5. max_bin 1 leaves no codes and an empty table.
  for (const Case& c : std::vector<Case>{{255, {0, 0, 1, 0, 4, 2, 0, 0, 0, 3}, 9},
                                         {3, {0, 0, 1, 0, 0, 2}, 5},
                                         {1, {}, 0}}) {
    SCOPED_TRACE(c.max_bin);
    BinMapper b;
    b.Fit(v.data(), static_cast<int>(v.size()), c.max_bin, FeatureType::Categorical);
    EXPECT_EQ(b.category_bins, c.bins);
    EXPECT_EQ(b.max_category, c.max_category);
  }
}

}  // namespace
}  // namespace orvane
