/*
 * Checks AdamWStep against a plain double-precision version of the same update written in the
 * test, then checks GradientNorm against a chunked sum of squares, and GradientClipFactor at and
 * above its limit. The reference keeps its own first and second moments in double and performs
 * each fused multiply-add in the same order as the fast step, so parameters and moments must match
 * exactly after each of six steps. Decay applies only to tensors whose names match the listed
 * weight names.
 */
#include "orvane/icl/engine/adamw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "icl/dims_fixture.h"
#include "orvane/core/rng.h"

namespace orvane::icl {
namespace {

// The optimiser written out plainly in double, one parameter at a time, with
// the decay of each tensor looked up by name.
struct PlainAdamW {
  // First and second moments, one per parameter index, laid out like model.params and zero before
  // step 1.
  std::vector<double> m, v;
  // t counts steps from 1, so the bias corrections 1 - 0.9^t and 1 - 0.95^t are never zero; at t =
  // 1, m / b1 is the scaled gradient itself.
  void Step(IclModel& model, const std::vector<float>& grad, int64_t t, float clip, double f, double lr,
            double wd) {
    // Written as subtractions so the constants carry the rounding of 1.0 - 0.9 and 1.0 - 0.95,
    // which the first test pins to values that differ from 0.1 and 0.05.
    const double one_minus_b1 = 1.0 - 0.9, one_minus_b2 = 1.0 - 0.95;
    const double b1 = 1.0 - std::pow(0.9, static_cast<double>(t));
    const double b2 = 1.0 - std::pow(0.95, static_cast<double>(t));
    for (const auto& tensor : model.tensors) {
      // Only these weight matrices decay; every other tensor, such as a bias, gets a decay of 0
      // below.
      const bool decays = tensor.name.ends_with("Wq") || tensor.name.ends_with("Wk") ||
                          tensor.name.ends_with("Wv") || tensor.name.ends_with("Wo") ||
                          tensor.name.ends_with("W1") || tensor.name.ends_with("W2") || tensor.name == "rc.Wc" ||
                          tensor.name == "rc.Wz" || tensor.name == "hd.W";
      for (size_t j = tensor.offset; j < tensor.offset + tensor.size; ++j) {
        // The clip factor scales the gradient before it enters either moment.
        const double g = static_cast<double>(clip) * static_cast<double>(grad[j]);
        m[j] = std::fma(m[j], 0.9, g * one_minus_b1);
        v[j] = std::fma(v[j], 0.95, g * (one_minus_b2 * g));
        const double u = (m[j] / b1) / (std::sqrt(v[j] / b2) + 1e-8);
        const double p = model.params[j];
        const double decay = decays ? wd : 0.0;
        // Computes p - f * lr * (decay * p + u) as two fused steps, so f scales the whole learning
        // rate, decay included.
        model.params[j] = static_cast<float>(std::fma(f * -lr, std::fma(decay, p, u), p));
      }
    }
  }
};

TEST(AdamWTest, StepsMatchAPlainDoubleTranscription) {
  EXPECT_EQ(1.0 - 0.9, 0.09999999999999998);
  EXPECT_EQ(1.0 - 0.95, 0.050000000000000044);
  IclModel fast;
  fast.Build(testing_dims::SmallDims());
  fast.Init(3);
  IclModel plain = fast;
  const size_t n = fast.params.size();
  AdamWMoments moments{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  PlainAdamW reference{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  Rng rng(17);
  std::vector<float> grad(n);
  for (int64_t t = 1; t <= 6; ++t) {
    for (float& g : grad) g = static_cast<float>((rng.Uniform() - 0.5) * 4.0);
    // One gradient entry per step is zero, so the moments of that parameter only decay on that
    // step.
    grad[static_cast<size_t>(t)] = 0.0f;
    const float clip = t % 2 == 0 ? 1.0f : 0.37f;
    const double f = 0.25 * static_cast<double>(t);
    AdamWStep(fast, grad, moments, {t, clip, f, 3e-3, 0.01});
    reference.Step(plain, grad, t, clip, f, 3e-3, 0.01);
    SCOPED_TRACE(t);
    ASSERT_EQ(fast.params, plain.params);
    ASSERT_EQ(moments.m, reference.m);
    ASSERT_EQ(moments.v, reference.v);
  }
}

// Chunk c covers [n c / 64, n (c + 1) / 64); for n 65, chunks 0 to 62 hold one element each and
// chunk 63 holds two, and for n 0 every chunk is empty and the norm is 0.
TEST(AdamWTest, GradientNormSumsSquaresInSixtyFourChunks) {
  for (int64_t n : {0, 1, 63, 64, 65, 1000, 4099}) {
    SCOPED_TRACE(n);
    std::vector<float> g(static_cast<size_t>(n));
    Rng rng(static_cast<uint64_t>(n) + 1);
    for (float& x : g) x = static_cast<float>(rng.Uniform() * 2.0 - 1.0) * 1e3f;
    double total = 0.0;
    for (int c = 0; c < 64; ++c) {
      double part = 0.0;
      for (int64_t i = n * c / 64; i < n * (c + 1) / 64; ++i) part = std::fma(double{g[i]}, double{g[i]}, part);
      total += part;
    }
    EXPECT_EQ(GradientNorm(g.data(), n), std::sqrt(total));
  }
}

// The factor stays 1 while the norm is at or below the limit and is limit / norm in float above
// it, e.g. 2.5 / 10 = 0.25.
TEST(AdamWTest, ClipFactorIsOneUpToTheLimit) {
  EXPECT_EQ(GradientClipFactor(0.5, 1.0), 1.0f);
  EXPECT_EQ(GradientClipFactor(1.0, 1.0), 1.0f);
  EXPECT_EQ(GradientClipFactor(3.0, 1.0), static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(GradientClipFactor(10.0, 2.5), 0.25f);
}

}  // namespace
}  // namespace orvane::icl
