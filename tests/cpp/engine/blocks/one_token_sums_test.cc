/*
 * Checks OneTokenSums against a row-by-row reference: for each state placed in its slots, Run must
 * produce q_rows and each leaf output's numerator and denominator with exactly the bits the
 * reference gets. Rows holds the shared ids, gradients and hessians, and Rows::State draws each
 * state's leaf outputs, starts, rule and weight. The second test treats the slots as a cache: Find
 * returns a slot only for an exact state of the latest Run, with the kind of sums it asks for.
 */
#include "orvane/engine/blocks/one_token_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/rng.h"

namespace orvane {
namespace {

// Compares bit patterns, so unlike == it tells -0.0 from +0.0; every sum here must agree to the
// last bit.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gradients and hessians are row-major: row r, output k sits at r*K + k, and each row has one id
// below L.
struct Rows {
  Rows(int64_t n, int k, int l, uint64_t seed) : N(n), K(k), L(l), ids(n), grad(n * k), hess(n * k) {
    Rng rng(seed);
    for (int16_t& id : ids) id = static_cast<int16_t>(rng.Next() % static_cast<uint64_t>(L));
    for (double& g : grad) g = rng.Uniform() - 0.5;
    for (double& h : hess) h = rng.Uniform() * 0.25;
  }
  // Leaf outputs and starts are leaf-major (leaf l, output k at l*K + k); the same seed always
  // gives the same state, so a copy can later be matched against a slot.
  OneTokenState State(bool fused, double w, uint64_t seed) const {
    Rng rng(seed);
    OneTokenState s;
    s.leaf_output.resize(static_cast<size_t>(L * K));
    s.start.resize(s.leaf_output.size());
    for (double& f : s.leaf_output) f = rng.Uniform() - 0.5;
    for (float& v : s.start) v = static_cast<float>(rng.Uniform() - 0.5);
    s.fused = fused;
    s.w = w;
    return s;
  }
  int64_t N;
  int K, L;
  std::vector<int16_t> ids;
  std::vector<double> grad, hess;
};

// The sums as the block objective and the leaf-value refit form them row by
// row: Q's terms in BlockedSum's order, each leaf's sums in row order.
void ExpectReference(const Rows& d, const OneTokenState& s, double lambda_v) {
  const size_t K = static_cast<size_t>(d.K);
  // Each output's term goes straight into its chunk's running sum.
  double q = 0.0;
  // Q is summed inside each chunk first, then the chunk partials are added in chunk order, so the
  // result depends on kSumChunks and ChunkBegin's boundaries and must not be regrouped.
  for (int c = 0; c < kSumChunks; ++c) {
    double partial = 0.0;
    for (int64_t r = ChunkBegin(d.N, c); r < ChunkBegin(d.N, c + 1); ++r) {
      for (size_t k = 0; k < K; ++k) {
        const size_t i = static_cast<size_t>(r) * K + k;
        const double f = s.leaf_output[static_cast<size_t>(d.ids[r]) * K + k];
        // Each term is g f + f (f h/2) in exactly this grouping; g = 0.1, f = 2, h = 0.2 gives 0.2
        // + 2 × 0.2 = 0.6.
        partial += d.grad[i] * f + f * (f * (d.hess[i] * 0.5));
      }
    }
    q += partial;
  }
  EXPECT_TRUE(SameBits(s.q_rows, q)) << s.q_rows << " vs " << q;
  // Each leaf output starts from the lambda_v prior: lambda_v times its start on top, lambda_v
  // alone below.
  std::vector<double> num(s.leaf_output.size()), den(num.size());
  for (size_t i = 0; i < num.size(); ++i) {
    num[i] = lambda_v * static_cast<double>(s.start[i]);
    den[i] = lambda_v;
  }
  for (int64_t r = 0; r < d.N; ++r) {
    for (size_t k = 0; k < K; ++k) {
      const size_t i = static_cast<size_t>(r) * K + k;
      // Row r, output k feeds leaf output j = id × K + k; with K = 3, id 4 and k = 1 that is 13.
      const size_t j = static_cast<size_t>(d.ids[r]) * K + k;
      const double f = s.leaf_output[j], g = d.grad[i], h = d.hess[i];
      // The fused rule rounds h f + g once, the other rounds the product first, so two states of
      // one pass can differ in their last bits.
      const double res = s.fused ? std::fma(h, f, g) : g + f * h;
      num[j] = std::fma(s.w, res, num[j]);
      den[j] = std::fma(s.w * s.w, h, den[j]);
    }
  }
  for (size_t j = 0; j < num.size(); ++j) {
    EXPECT_TRUE(SameBits(s.num[j], num[j])) << "leaf output " << j;
    EXPECT_TRUE(SameBits(s.den[j], den[j])) << "leaf output " << j;
  }
}

TEST(OneTokenSumsTest, OnePassFormsEachStatesSumsInTheirOrder) {
  struct Shape {
    int64_t N;
    int K, L;
  };
  for (const Shape shape : {Shape{1000, 1, 7}, Shape{67, 1, 3}, Shape{5, 1, 2}, Shape{301, 3, 5}}) {
    for (const bool same_w : {true, false}) {
      SCOPED_TRACE(testing::Message() << "N " << shape.N << " K " << shape.K << " same w " << same_w);
      const Rows d(shape.N, shape.K, shape.L, 7);
      OneTokenSums sums;
      OneTokenState* slots = sums.Slots();
      slots[0] = d.State(true, 1.0, 1);
      // The second state differs in rule, seed and, when same_w is false, weight, so one pass must
      // keep each state's sums apart.
      slots[1] = d.State(false, same_w ? 1.0 : 0.75, 2);
      sums.Run(slots, 2, d.ids.data(), d.grad.data(), d.hess.data(), d.N, d.K, d.L, 0.5);
      ExpectReference(d, slots[0], 0.5);
      ExpectReference(d, slots[1], 0.5);
      // Curvature sums kept from the first pass, then formed for another
      // lambda_v and another weight.
      for (const double lambda_v : {0.5, 1.0}) {
        // Each one-state pass changes only lambda_v or w, and the reference still demands exact
        // bits.
        for (const double w : {1.0, 0.75}) {
          slots[0] = d.State(false, w, 3);
          sums.Run(slots, 1, d.ids.data(), d.grad.data(), d.hess.data(), d.N, d.K, d.L, lambda_v);
          ExpectReference(d, slots[0], lambda_v);
        }
      }
    }
  }
}

TEST(OneTokenSumsTest, TheCacheAnswersOnlyTheExactStatesOfTheLatestPass) {
  const Rows d(200, 1, 4, 9);
  OneTokenSums sums;
  OneTokenState* slots = sums.Slots();
  slots[0] = d.State(true, 1.0, 1);
  slots[1] = d.State(false, 1.0, 2);
  const OneTokenState a = slots[0], b = slots[1];
  // Before any Run nothing is cached.
  EXPECT_EQ(sums.Find(a.leaf_output, a.fused, true, a.w, a.start), nullptr);
  sums.Run(slots, 2, d.ids.data(), d.grad.data(), d.hess.data(), d.N, d.K, d.L, 1.0);
  EXPECT_EQ(sums.Find(a.leaf_output, true, true, 1.0, a.start), &slots[0]);
  EXPECT_EQ(sums.Find(b.leaf_output, false, true, 1.0, b.start), &slots[1]);
  // Another rule, weight, start or output (by one bit, or -0 for +0) misses.
  EXPECT_EQ(sums.Find(a.leaf_output, false, true, 1.0, a.start), nullptr);
  EXPECT_EQ(sums.Find(a.leaf_output, true, true, 0.5, a.start), nullptr);
  std::vector<float> start = a.start;
  start[2] = std::nextafter(start[2], 1.0f);
  EXPECT_EQ(sums.Find(a.leaf_output, true, true, 1.0, start), nullptr);
  std::vector<double> out = a.leaf_output;
  // out[0] becomes +0.0; negative_zero equals it under == but differs in its sign bit, so the
  // lookup has to compare bits.
  out[0] = 0.0;
  std::vector<double> negative_zero = out;
  negative_zero[0] = -0.0;
  slots[0].leaf_output = out;
  sums.Run(slots, 1, d.ids.data(), d.grad.data(), d.hess.data(), d.N, d.K, d.L, 1.0);
  EXPECT_NE(sums.Find(out, true, true, 1.0, a.start), nullptr);
  EXPECT_EQ(sums.Find(negative_zero, true, true, 1.0, a.start), nullptr);
  // A pass of Q alone answers Q only.
  slots[0].sums = false;
  // With sums false the pass forms Q alone, so a request that wants the sums (third argument true)
  // misses while one for Q only hits.
  sums.Run(slots, 1, d.ids.data(), d.grad.data(), d.hess.data(), d.N, d.K, d.L, 1.0);
  EXPECT_EQ(sums.Find(out, true, true, 1.0, a.start), nullptr);
  EXPECT_EQ(sums.Find(out, true, false, 1.0, a.start), &slots[0]);
  // A one-state pass drops the second state; Clear drops everything.
  EXPECT_EQ(sums.Find(b.leaf_output, false, true, 1.0, b.start), nullptr);
  sums.Clear();
  EXPECT_EQ(sums.Find(out, true, false, 1.0, a.start), nullptr);
}

}  // namespace
}  // namespace orvane
