// The backward kernels of the tier-5 network against their plain float
// references, bit for bit, on shapes with tails in every dimension, with the
// inputs their special rules are about: zero inputs beside infinite output
// gradients (the weight rule passes them over), chains that continue what a
// buffer already holds, fewer than four outputs (a plain chain), every way an
// input gradient is combined, and the attention's shared and own keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "icl/bits.h"
#include "icl/kernel_reference.h"
#include "orvane/core/rng.h"
#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"

namespace orvane::icl {
namespace {

using testing::BitsEqual;
using testing::Random;

struct MapShape {
  int64_t rows, in, out;
};
const MapShape kMapShapes[] = {{1, 1, 1},   {7, 5, 3},     {13, 17, 33}, {20, 64, 64}, {300, 64, 128},
                               {6, 128, 19}, {25, 3, 200}, {37, 24, 80}, {5, 256, 130}, {260, 7, 16},
                               {9, 13, 1},  {11, 40, 2},   {3, 6, 4}};

TEST(IclBackwardKernelsTest, WeightAndBiasGradientsEqualReference) {
  Rng rng(3);
  for (const MapShape& s : kMapShapes) {
    // zeros 1 with an infinite output gradient, 2 and 3 with every one
    // finite, 3 with products that underflow to zeros of either sign and
    // chains that start at +0 or -0.
    for (int zeros = 0; zeros < 4; ++zeros) {
      SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.in) + "->" + std::to_string(s.out) + " zeros " +
                   std::to_string(zeros));
      std::vector<float> a = Random(rng, s.rows * s.in);
      std::vector<float> g = Random(rng, s.rows * s.out);
      if (zeros >= 1) {
        // Scattered zeros of both signs and a whole zero row; an infinite
        // output gradient in a row whose inputs are all zero, which only the
        // zero rule keeps out of every chain.
        for (float& x : a) {
          if (rng.Uniform() < 0.1) x = rng.Uniform() < 0.5 ? 0.0f : -0.0f;
        }
        const int64_t zr = s.rows / 2;
        for (int64_t k = 0; k < s.in; ++k) a[static_cast<size_t>(zr * s.in + k)] = 0.0f;
        if (zeros == 1) g[static_cast<size_t>(zr * s.out)] = std::numeric_limits<float>::infinity();
      }
      if (zeros == 3) {
        for (float& x : a) x = x * 1e-30f;
        for (float& x : g) x = x * 1e-20f;
      }
      // The chains continue what grad already holds.
      std::vector<float> start = Random(rng, s.in * s.out);
      if (zeros == 3) {
        for (size_t i = 0; i < start.size(); ++i) start[i] = i % 3 == 0 ? -0.0f : (i % 3 == 1 ? 0.0f : start[i] * 1e-45f);
      }
      std::vector<float> got = start, want = start;
      WeightGradient(a.data(), s.rows, s.in, g.data(), s.out, got.data());
      reference::WeightGradient(a.data(), s.rows, s.in, g.data(), s.out, want.data());
      EXPECT_TRUE(BitsEqual(got, want));
      if (zeros >= 1) {
        for (float x : got) ASSERT_TRUE(std::isfinite(x));
      }
      std::vector<float> gb = Random(rng, s.out), wb = gb;
      BiasGradient(g.data(), s.rows, s.out, gb.data());
      reference::BiasGradient(g.data(), s.rows, s.out, wb.data());
      EXPECT_TRUE(BitsEqual(gb, wb));
    }
  }
}

TEST(IclBackwardKernelsTest, InputGradientEqualsReferenceInEveryMode) {
  Rng rng(5);
  for (const MapShape& s : kMapShapes) {
    SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.out) + "->" + std::to_string(s.in));
    const std::vector<float> g = Random(rng, s.rows * s.out, -2.0, 2.0);
    const std::vector<float> W = Random(rng, s.in * s.out);
    const std::vector<float> start = Random(rng, s.rows * s.in);
    for (const Into into : {Into::kStore, Into::kAdd, Into::kMultiply}) {
      std::vector<float> got = start, want = start;
      InputGradient(g.data(), s.rows, s.out, W.data(), s.in, got.data(), into);
      reference::InputGradient(g.data(), s.rows, s.out, W.data(), s.in, want.data(), into);
      EXPECT_TRUE(BitsEqual(got, want)) << "mode " << static_cast<int>(into);
    }
  }
}

TEST(IclBackwardKernelsTest, LayerNormBackwardEqualsReference) {
  Rng rng(7);
  for (const int64_t D : {1, 3, 4, 16, 17, 64, 130}) {
    for (const int64_t count : {1, 3, 4, 5, 9, 16, 21, 37}) {
      SCOPED_TRACE("D " + std::to_string(D) + " count " + std::to_string(count));
      const std::vector<float> v = Random(rng, count * D, -3.0, 5.0);
      const std::vector<float> g = Random(rng, D, 0.5, 1.5), b = Random(rng, D);
      std::vector<float> out(v.size()), xhat(v.size()), rstd(static_cast<size_t>(count));
      LayerNorm(v.data(), count, D, g.data(), b.data(), out.data(), xhat.data(), rstd.data());
      std::vector<float> recomputed(v.size());
      LayerNormOutput(xhat.data(), count, D, g.data(), b.data(), recomputed.data());
      EXPECT_TRUE(BitsEqual(recomputed, out));
      const std::vector<float> dz = Random(rng, count * D), start = Random(rng, count * D);
      std::vector<float> dx = start, gg = Random(rng, D), gb = Random(rng, D);
      std::vector<float> want_dx = start, want_gg = gg, want_gb = gb;
      LayerNormBackward(dz.data(), xhat.data(), rstd.data(), count, D, g.data(), dx.data(), gg.data(), gb.data());
      std::vector<double> sg(static_cast<size_t>(D), 0.0), sb(static_cast<size_t>(D), 0.0);
      for (int64_t i = 0; i < count; ++i) {
        reference::LayerNormBackward(dz.data() + i * D, xhat.data() + i * D, rstd[static_cast<size_t>(i)], D, g.data(),
                                     want_dx.data() + i * D, sg, sb);
      }
      for (int64_t k = 0; k < D; ++k) {
        want_gg[static_cast<size_t>(k)] += static_cast<float>(sg[static_cast<size_t>(k)]);
        want_gb[static_cast<size_t>(k)] += static_cast<float>(sb[static_cast<size_t>(k)]);
      }
      EXPECT_TRUE(BitsEqual(dx, want_dx));
      EXPECT_TRUE(BitsEqual(gg, want_gg));
      EXPECT_TRUE(BitsEqual(gb, want_gb));
    }
  }
}

// GeluBackward runs eight elements at a time with the vector tanhf and
// takes one tanhf for the eight when the two arguments agree in every lane:
// a long run, then every length up to 40 ending at three places among the
// special inputs, nothing written past n.
TEST(IclBackwardKernelsTest, GeluBackwardEqualsReference) {
  Rng rng(13);
  std::vector<float> u = Random(rng, 20001, -12.0, 12.0);
  u.insert(u.end(), {0.0f, -0.0f, -20.0f, 20.0f, 1e-20f, -1e-20f, std::numeric_limits<float>::infinity(),
                     -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()});
  std::vector<float> a(u.size()), d(u.size());
  GeluBackward(u.data(), a.data(), d.data(), static_cast<int64_t>(u.size()));
  std::vector<float> want_a(u.size()), want_d(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    want_a[i] = reference::Gelu(u[i]);
    want_d[i] = reference::GeluGrad(u[i]);
  }
  EXPECT_TRUE(BitsEqual(a, want_a));
  EXPECT_TRUE(BitsEqual(d, want_d));
  constexpr float kSentinel = -1234.5f;
  for (int64_t n = 0; n <= 40; ++n) {
    for (int64_t off = 0; off < 3; ++off) {
      SCOPED_TRACE("n " + std::to_string(n) + " offset " + std::to_string(off));
      const int64_t at = static_cast<int64_t>(u.size()) - n - off;  // ends at the specials
      std::vector<float> va(static_cast<size_t>(n + 8), kSentinel), vd(va);
      GeluBackward(u.data() + at, va.data(), vd.data(), n);
      EXPECT_TRUE(BitsEqual(va.data(), want_a.data() + at, n));
      EXPECT_TRUE(BitsEqual(vd.data(), want_d.data() + at, n));
      for (int64_t i = n; i < n + 8; ++i) {
        ASSERT_EQ(va[static_cast<size_t>(i)], kSentinel);
        ASSERT_EQ(vd[static_cast<size_t>(i)], kSentinel);
      }
    }
  }
  EXPECT_EQ(GeluGrad(0.0f), 0.5f);
  EXPECT_EQ(GeluGrad(20.0f), 1.0f);
  EXPECT_EQ(GeluGrad(-20.0f), 0.0f);
}

struct AttentionCase {
  int64_t nq, nk, dh;
  bool own;
};

TEST(IclBackwardKernelsTest, AttentionBackwardEqualsReference) {
  const AttentionCase cases[] = {{1, 1, 1, false},   {1, 0, 4, true},    {5, 3, 3, true},    {17, 7, 5, true},
                                 {16, 64, 16, false}, {33, 101, 16, true}, {9, 40, 32, true}, {20, 13, 13, false},
                                 {3, 2, 8, true},    {40, 9, 2, true},   {5, 30, 35, true},  {2, 9, 21, false},
                                 {48, 20, 32, true},  {10, 10, 16, false},
                                 // From 64 keys the kernel packs them and keeps their gradients
                                 // transposed (eight lanes); ragged heads and key counts.
                                 {11, 70, 13, true},  {12, 66, 8, true},   {9, 96, 32, false}, {19, 130, 40, true}};
  Rng rng(11);
  for (const AttentionCase& c : cases) {
    SCOPED_TRACE("nq " + std::to_string(c.nq) + " nk " + std::to_string(c.nk) + " dh " + std::to_string(c.dh) +
                 " own " + std::to_string(c.own));
    const int64_t stride = c.dh + 3;
    const int64_t kn = std::max<int64_t>(c.nk, 1) * stride, qn = c.nq * stride;
    const std::vector<float> keys = Random(rng, kn, -2.0, 2.0), vals = Random(rng, kn);
    const std::vector<float> q = Random(rng, qn, -2.0, 2.0), dO = Random(rng, qn, -2.0, 2.0);
    const std::vector<float> ok = Random(rng, qn, -2.0, 2.0), ov = Random(rng, qn);
    // Shared key gradients continue what they hold; the per-query ones are written.
    const std::vector<float> dk0 = Random(rng, kn), dv0 = Random(rng, kn);
    std::vector<float> dk = dk0, dv = dv0, dq(q.size(), 9.0f), dok(q.size(), 9.0f), dov(q.size(), 9.0f);
    std::vector<float> scratch;
    AttendSharedBackward(AttentionRowsBackward{q.data(), dO.data(), dq.data(), ok.data(), ov.data(), dok.data(),
                                               dov.data(), stride},
                         c.nq, c.own, SharedKeys{keys.data(), vals.data(), stride, c.nk},
                         SharedKeyGrads{dk.data(), dv.data()}, c.dh, AttentionScale(c.dh), scratch);
    std::vector<float> want_dk = dk0, want_dv = dv0;
    for (int64_t i = 0; i < c.nq; ++i) {
      std::vector<const float*> kl, vl;
      std::vector<float*> dkl, dvl;
      std::vector<float> own_dk(static_cast<size_t>(c.dh), 0.0f), own_dv(own_dk.size(), 0.0f);
      for (int64_t j = 0; j < c.nk; ++j) {
        kl.push_back(keys.data() + j * stride);
        vl.push_back(vals.data() + j * stride);
        dkl.push_back(want_dk.data() + j * stride);
        dvl.push_back(want_dv.data() + j * stride);
      }
      if (c.own) {
        kl.push_back(ok.data() + i * stride);
        vl.push_back(ov.data() + i * stride);
        dkl.push_back(own_dk.data());
        dvl.push_back(own_dv.data());
      }
      std::vector<float> want_dq(static_cast<size_t>(c.dh), 0.0f);
      reference::AttendBackward(q.data() + i * stride, kl, vl, dO.data() + i * stride, c.dh, want_dq.data(), dkl, dvl);
      ASSERT_TRUE(BitsEqual(dq.data() + i * stride, want_dq.data(), c.dh)) << "query " << i;
      if (c.own) {
        ASSERT_TRUE(BitsEqual(dok.data() + i * stride, own_dk.data(), c.dh)) << "query " << i;
        ASSERT_TRUE(BitsEqual(dov.data() + i * stride, own_dv.data(), c.dh)) << "query " << i;
      }
      for (int64_t e = c.dh; e < stride; ++e) ASSERT_EQ(dq[static_cast<size_t>(i * stride + e)], 9.0f);
    }
    EXPECT_TRUE(BitsEqual(dk, want_dk));
    EXPECT_TRUE(BitsEqual(dv, want_dv));
  }
}

}  // namespace
}  // namespace orvane::icl
