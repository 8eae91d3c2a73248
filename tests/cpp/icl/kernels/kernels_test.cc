// The fast tier-5 kernels against the plain float reference, bit for bit, on
// shapes with tails in every dimension (rows, inputs, outputs, head width,
// keys, queries), with the inputs that the special rules are about: zero
// inputs beside an infinite weight, zero vectors, overflowing scores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "icl/bits.h"
#include "icl/kernel_reference.h"
#include "orvane/core/rng.h"
#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"

namespace orvane::icl {
namespace {

using testing::BitsEqual;
using testing::Random;

TEST(IclKernelsTest, LinearMapEqualsReference) {
  struct Shape {
    int64_t rows, a, o;
  };
  const Shape shapes[] = {{1, 1, 1},    {7, 5, 3},    {13, 17, 33}, {20, 64, 64},  {11, 64, 128},
                          {6, 128, 19}, {25, 3, 200}, {37, 24, 80}, {5, 256, 130}, {64, 7, 16}};
  Rng rng(3);
  for (const Shape& s : shapes) {
    // zeros 1 and 2 with an infinite weight (the tiles with zero inputs go row
    // by row), 3 and 4 the same inputs with every weight finite (the tiles
    // run without the test and redo the outputs that come out zero).
    for (int zeros = 0; zeros < 5; ++zeros) {
      SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.a) + "->" + std::to_string(s.o) + " zeros " +
                   std::to_string(zeros));
      std::vector<float> x = Random(rng, s.rows * s.a);
      std::vector<float> W = Random(rng, s.a * s.o);
      const std::vector<float> b = Random(rng, s.o);
      if (zeros >= 1) {
        // Scattered zeros (and negative zeros), a whole zero row, and an
        // infinite weight that only the zero rule keeps out of the sums.
        for (size_t i = 0; i < x.size(); ++i) {
          if (rng.Uniform() < 0.1) x[i] = rng.Uniform() < 0.5 ? 0.0f : -0.0f;
        }
        for (int64_t j = 0; j < s.a; ++j) x[static_cast<size_t>(j)] = 0.0f;
        for (int64_t i = 0; i < s.rows; ++i) x[static_cast<size_t>(i * s.a + s.a - 1)] = 0.0f;
        if (zeros <= 2) W[static_cast<size_t>((s.a - 1) * s.o)] = std::numeric_limits<float>::infinity();
      }
      if (zeros == 2 || zeros == 4) {
        // Products that underflow to -0 keep their sign only if no +0 is added.
        for (float& v : x) v = v * 1e-30f;
        for (float& v : W) v = v * 1e-20f;
      }
      for (const bool with_bias : {false, true}) {
        std::vector<float> got(static_cast<size_t>(s.rows * s.o), 7.0f), want(got.size());
        LinearMap(x.data(), s.rows, s.a, W.data(), s.o, with_bias ? b.data() : nullptr, got.data());
        reference::LinearMap(x.data(), s.rows, s.a, W.data(), s.o, with_bias ? b.data() : nullptr, want.data());
        EXPECT_TRUE(BitsEqual(got, want)) << "bias " << with_bias;
        if (zeros >= 1) {
          EXPECT_TRUE(std::isfinite(got[0]));
        }
      }
    }
  }
}

TEST(IclKernelsTest, LayerNormEqualsReference) {
  Rng rng(5);
  for (const int64_t D : {1, 3, 4, 16, 17, 64, 130}) {
    for (const int64_t count : {1, 3, 4, 5, 9, 16, 21, 37}) {
      SCOPED_TRACE("D " + std::to_string(D) + " count " + std::to_string(count));
      std::vector<float> v = Random(rng, count * D, -3.0, 5.0);
      for (int64_t k = 0; k < D; ++k) v[static_cast<size_t>(k)] = 0.0f;  // a zero vector: var 0
      const std::vector<float> g = Random(rng, D, 0.5, 1.5), b = Random(rng, D);
      std::vector<float> out(v.size()), xhat(v.size()), rstd(static_cast<size_t>(count));
      LayerNorm(v.data(), count, D, g.data(), b.data(), out.data(), xhat.data(), rstd.data());
      std::vector<float> rout(v.size()), rxhat(v.size()), rrstd(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) {
        reference::LayerNorm(v.data() + i * D, D, g.data(), b.data(), rout.data() + i * D, rxhat.data() + i * D,
                             rrstd.data() + i);
      }
      EXPECT_TRUE(BitsEqual(out, rout));
      EXPECT_TRUE(BitsEqual(xhat, rxhat));
      EXPECT_TRUE(BitsEqual(rstd, rrstd));
      EXPECT_EQ(rstd[0], static_cast<float>(1.0 / std::sqrt(kLayerNormEps)));
    }
  }
}

TEST(IclKernelsTest, HeadDotAndSoftmaxEqualReference) {
  Rng rng(7);
  for (const int64_t L : {1, 2, 3, 4, 5, 7, 8, 13, 16, 32, 33}) {
    SCOPED_TRACE("L " + std::to_string(L));
    const std::vector<float> a = Random(rng, L, -4.0, 4.0), b = Random(rng, L, -4.0, 4.0);
    const float got = HeadDot(a.data(), b.data(), L), want = reference::HeadDot(a.data(), b.data(), L);
    EXPECT_TRUE(BitsEqual(&got, &want, 1));
    std::vector<float> p(a.size()), rp(a.size());
    Softmax(a.data(), L, p.data());
    reference::Softmax(a.data(), L, rp.data());
    EXPECT_TRUE(BitsEqual(p, rp));
  }
  // A single score gives exactly 1 * (float)(1 / (1 + 1e-30)) = 1.
  const float one_score = 3.5f;
  float p = 0.0f;
  Softmax(&one_score, 1, &p);
  EXPECT_EQ(p, 1.0f);
}

// Keys and values of nk context slots in a strided buffer, queries with their
// own key and value in another: the shapes of sample and in-context attention.
struct AttentionCase {
  int64_t nq, nk, dh;
  bool own;
};

TEST(IclKernelsTest, AttentionEqualsReferenceForEveryQuery) {
  const AttentionCase cases[] = {{1, 1, 1, false}, {1, 0, 4, true},   {5, 3, 3, true},    {17, 7, 5, true},
                                 {16, 64, 16, false}, {33, 101, 16, true}, {9, 40, 32, true}, {20, 13, 13, false},
                                 {3, 2, 8, true},   {40, 9, 2, true},  {5, 30, 35, true}, {2, 9, 21, false},
                                 // From 64 keys the kernel packs them; ragged heads and key counts.
                                 {11, 70, 13, true}, {12, 66, 8, true}, {9, 96, 32, false}, {19, 130, 40, true}};
  Rng rng(11);
  for (const AttentionCase& c : cases) {
    SCOPED_TRACE("nq " + std::to_string(c.nq) + " nk " + std::to_string(c.nk) + " dh " + std::to_string(c.dh) +
                 " own " + std::to_string(c.own));
    const int64_t stride = c.dh + 3;  // rows wider than one head, as with several heads
    const std::vector<float> keys = Random(rng, std::max<int64_t>(c.nk, 1) * stride, -2.0, 2.0);
    const std::vector<float> vals = Random(rng, std::max<int64_t>(c.nk, 1) * stride);
    const std::vector<float> q = Random(rng, c.nq * stride, -2.0, 2.0);
    const std::vector<float> ok = Random(rng, c.nq * stride, -2.0, 2.0), ov = Random(rng, c.nq * stride);
    const int64_t slots = c.nk + (c.own ? 1 : 0);
    const float scale = AttentionScale(c.dh);
    ASSERT_EQ(scale, reference::AttentionScale<float>(c.dh));
    std::vector<float> out(q.size(), 9.0f), probs(static_cast<size_t>(c.nq * slots));
    AttendShared(q.data(), ok.data(), ov.data(), out.data(), stride, c.nq, c.own,
                 SharedKeys{keys.data(), vals.data(), stride, c.nk}, c.dh, scale, probs.data());
    std::vector<float> one(static_cast<size_t>(c.dh)), one_probs(static_cast<size_t>(slots));
    for (int64_t i = 0; i < c.nq; ++i) {
      std::vector<const float*> kl, vl;
      for (int64_t j = 0; j < c.nk; ++j) {
        kl.push_back(keys.data() + j * stride);
        vl.push_back(vals.data() + j * stride);
      }
      if (c.own) {
        kl.push_back(ok.data() + i * stride);
        vl.push_back(ov.data() + i * stride);
      }
      std::vector<float> want(static_cast<size_t>(c.dh)), want_probs;
      reference::Attend(q.data() + i * stride, kl, vl, c.dh, want.data(), want_probs);
      ASSERT_TRUE(BitsEqual(out.data() + i * stride, want.data(), c.dh)) << "query " << i;
      ASSERT_TRUE(BitsEqual(probs.data() + i * slots, want_probs.data(), slots)) << "query " << i;
      // The one-query kernel gives the same bits.
      AttendOne(q.data() + i * stride, keys.data(), vals.data(), stride, c.nk, c.own ? ok.data() + i * stride : nullptr,
                c.own ? ov.data() + i * stride : nullptr, c.dh, scale, one.data(), one_probs.data());
      ASSERT_TRUE(BitsEqual(one, want)) << "query " << i;
      // Columns between the heads are left alone.
      for (int64_t e = c.dh; e < stride; ++e) ASSERT_EQ(out[static_cast<size_t>(i * stride + e)], 9.0f);
    }
  }
}

TEST(IclKernelsTest, AttentionSurvivesScoresThatOverflowTheExponential) {
  // Scores of 400 and -400: the maximum is subtracted first, so the winner
  // takes probability 1 and the others underflow to 0, with no infinity.
  const int64_t dh = 4;
  const std::vector<float> keys = {10, 10, 10, 10, -10, -10, -10, -10, 0, 0, 0, 0};
  const std::vector<float> vals = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<float> q = {20, 20, 20, 20};
  std::vector<float> out(4), probs(3);
  AttendShared(q.data(), nullptr, nullptr, out.data(), dh, 1, false, SharedKeys{keys.data(), vals.data(), dh, 3}, dh,
               AttentionScale(dh), probs.data());
  EXPECT_EQ(probs, (std::vector<float>{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
}

// GeluArray runs eight elements at a time with the vector tanhf, the
// reference calls libm's: every length up to 40 (tails of 0 to 7), windows at
// every offset, in place, nothing written past n; the inputs mix GELU's range
// with zeros, tiny and huge values, infinities and NaNs.
TEST(IclKernelsTest, GeluEqualsReference) {
  Rng rng(13);
  std::vector<float> u = Random(rng, 1001, -12.0, 12.0);
  const float specials[] = {0.0f, -0.0f, -20.0f, 20.0f, 1e-20f, -3e-9f, 1e-40f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 9.5f, -9.5f};
  for (size_t i = 0; i < std::size(specials); ++i) u[i * 7 + 3] = specials[i];
  std::vector<float> a(u.size()), want(u.size());
  GeluArray(u.data(), a.data(), static_cast<int64_t>(u.size()));
  for (size_t i = 0; i < u.size(); ++i) want[i] = reference::Gelu(u[i]);
  EXPECT_TRUE(BitsEqual(a, want));
  constexpr float kSentinel = -1234.5f;
  for (int64_t n = 0; n <= 40; ++n) {
    for (int64_t off = 0; off < 3; ++off) {
      SCOPED_TRACE("n " + std::to_string(n) + " offset " + std::to_string(off));
      const float* in = u.data() + off + 3 * n;
      std::vector<float> out(static_cast<size_t>(n + 8), kSentinel);
      GeluArray(in, out.data(), n);
      std::vector<float> in_place(in, in + n);
      GeluArray(in_place.data(), in_place.data(), n);
      EXPECT_TRUE(BitsEqual(out.data(), want.data() + off + 3 * n, n));
      EXPECT_TRUE(BitsEqual(in_place.data(), want.data() + off + 3 * n, n));
      for (int64_t i = n; i < n + 8; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], kSentinel);
    }
  }
  EXPECT_EQ(Gelu(0.0f), 0.0f);
  EXPECT_EQ(Gelu(-20.0f), 0.0f);
  EXPECT_EQ(Gelu(20.0f), 20.0f);
}

TEST(IclKernelsTest, DropoutEqualsReferenceAndFollowsItsRate) {
  const int64_t n = 200003;
  const uint64_t seed = 42, step = 7, site = DropoutSite(2, kSiteSampleAttention);
  EXPECT_EQ(site, (uint64_t{2} << 51) + (uint64_t{1} << 48));
  EXPECT_EQ(DropoutSite(1, kSiteRowFfn), uint64_t{1009} << 48);
  const std::vector<float> ones(static_cast<size_t>(n), 1.0f);
  struct Rate {
    float p;
    bool applied;
  };
  // 1e-20 puts the keep threshold below one unit of the hash's 53 bits, 1 keeps nothing.
  const Rate rates[] = {{0.1f, true},  {0.5f, true},  {0.0f, false}, {-0.2f, false},
                        {1e-20f, true}, {0.999f, true}, {1.0f, true},  {std::numeric_limits<float>::quiet_NaN(), false}};
  Rng rng(5);
  const std::vector<float> values = Random(rng, n);
  for (const Rate& r : rates) {
    SCOPED_TRACE("p " + std::to_string(r.p));
    std::vector<float> b = ones, want = ones;
    ApplyDropout(b.data(), n, r.p, seed, step, site);
    reference::Dropout(want.data(), n, r.p, seed, step, site);
    EXPECT_TRUE(BitsEqual(b, want));
    // The copying form on other values and on lengths with every tail.
    for (const int64_t len : {n, int64_t{7}, int64_t{13}}) {
      std::vector<float> copied(static_cast<size_t>(len), -1.0f);
      std::vector<float> in_place(values.begin(), values.begin() + len);
      CopyWithDropout(values.data(), copied.data(), len, r.p, seed, step, site);
      reference::Dropout(in_place.data(), len, r.p, seed, step, site);
      EXPECT_TRUE(BitsEqual(copied, in_place)) << len;
      // The residual form: the branch masked in place, then added to the stream.
      std::vector<float> branch(values.begin(), values.begin() + len);
      std::vector<float> stream(values.rbegin(), values.rbegin() + len), want_stream = stream;
      DropoutAndAdd(branch.data(), stream.data(), len, r.p, seed, step, site);
      for (int64_t i = 0; i < len; ++i) want_stream[static_cast<size_t>(i)] = in_place[static_cast<size_t>(i)] + want_stream[static_cast<size_t>(i)];
      EXPECT_TRUE(BitsEqual(branch, in_place)) << len;
      EXPECT_TRUE(BitsEqual(stream, want_stream)) << len;
    }
    int64_t zeros = 0;
    for (float v : b) {
      if (v == 0.0f) {
        ++zeros;
      } else {
        ASSERT_EQ(v, r.applied ? 1.0f / (1.0f - r.p) : 1.0f);
      }
    }
    const double rate = r.applied ? r.p : 0.0;
    EXPECT_NEAR(static_cast<double>(zeros) / static_cast<double>(n), rate, 0.005);
  }
  // The mask is a function of (seed, step, site, index): another step, seed or
  // site draws another mask, the same ones the same.
  auto mask = [&](uint64_t sd, uint64_t st, uint64_t si) {
    std::vector<float> b(1000, 1.0f);
    ApplyDropout(b.data(), 1000, 0.3f, sd, st, si);
    return b;
  };
  EXPECT_EQ(mask(seed, step, site), mask(seed, step, site));
  EXPECT_NE(mask(seed, step, site), mask(seed, step + 1, site));
  EXPECT_NE(mask(seed, step, site), mask(seed + 1, step, site));
  EXPECT_NE(mask(seed, step, site), mask(seed, step, DropoutSite(2, kSiteGridFfn)));
  // The key formula itself, for one element.
  const uint64_t key = (step * 0x100000001B3ULL) ^ site ^ seed ^ 5;
  const double u = static_cast<double>(Mix64(key + 0x9E3779B97F4A7C15ULL) >> 11) * 0x1.0p-53;
  EXPECT_EQ(DropoutKeep(seed, step, site, 5, u), true);
  EXPECT_EQ(DropoutKeep(seed, step, site, 5, std::nextafter(u, 2.0)), false);
}

}  // namespace
}  // namespace orvane::icl
