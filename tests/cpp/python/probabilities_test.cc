// predict_proba's conversion of raw scores.
#include "python/probabilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvane::python {
namespace {

TEST(ProbabilitiesTest, OneOutputGivesTheLogisticAndItsComplement) {
  const std::vector<double> raw = {0.0, 2.0, -1000.0, 1000.0};
  std::vector<double> p(8);
  // With one output each row gets two columns, the complement first: score 2 gives p[3] =
  // 1/(e^-2+1) and p[2] = 1 - p[3].
  ScoresToProbabilities(raw.data(), 4, 1, p.data());
  EXPECT_EQ(p[0], 0.5);
  EXPECT_EQ(p[1], 0.5);
  EXPECT_EQ(p[3], 1.0 / (std::exp(-2.0) + 1.0));
  EXPECT_EQ(p[2], 1.0 - p[3]);
  // Scores of ±1000 give exactly 0 and 1 in each column.
  EXPECT_EQ(p[5], 0.0);
  EXPECT_EQ(p[4], 1.0);
  EXPECT_EQ(p[7], 1.0);
  EXPECT_EQ(p[6], 0.0);
}

TEST(ProbabilitiesTest, SeveralOutputsGiveASoftmaxWithoutOverflow) {
  const std::vector<double> raw = {1000.0, 0.0, 0.0, 0.0, std::log(2.0), std::log(5.0)};
  std::vector<double> p(6);
  ScoresToProbabilities(raw.data(), 2, 3, p.data());
  // A score of 1000 would overflow a direct exp, yet row 0 comes out 1, 0, 0.
  EXPECT_EQ(p[0], 1.0);
  EXPECT_EQ(p[1], 0.0);
  EXPECT_EQ(p[2], 0.0);
  // Row 1's exponentials are 1, 2 and 5, summing to 8.
  EXPECT_NEAR(p[3], 0.125, 1e-15);
  EXPECT_NEAR(p[4], 0.25, 1e-15);
  EXPECT_NEAR(p[5], 0.625, 1e-15);
}

}  // namespace
}  // namespace orvane::python
