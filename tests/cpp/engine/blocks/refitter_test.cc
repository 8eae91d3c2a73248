// Leaf row index, block objective and the refit steps of one block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "engine/blocks/refit_fixture.h"
#include "orvane/engine/blocks/leaf_csr.h"
#include "orvane/engine/blocks/refitter.h"

namespace orvane::refit_test {
namespace {

TEST(LeafCSRTest, CountingSortKeepsRowsAscendingAndSkipsInvalidIds) {
  BlockWork work;
  work.Resize(6, 2, 1, 1, 1);
  // token 0 (3 leaves; leaf 1 empty; ids 3 and -1 belong to no leaf), token 1 (1 leaf), gate (2 leaves)
  const std::vector<int16_t> ids = {2, 0, 2, 3, -1, 0,  0, 0, 0, 0, 0, 0,  1, 0, 1, 1, 0, 1};
  work.leaf_ids = ids;
  LeafCSR csr;
  csr.Build(work, 2, 2, {3, 1}, 6);
  EXPECT_EQ(csr.num_tokens, 2);
  EXPECT_EQ(csr.leaf_counts, (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(csr.offsets[0], (std::vector<int32_t>{0, 2, 2, 4}));
  EXPECT_EQ(csr.rows[0], (std::vector<int32_t>{1, 5, 0, 2, 0, 0}));
  EXPECT_TRUE(csr.LeafRows(0, 1).empty());
  EXPECT_EQ(csr.offsets[1], (std::vector<int32_t>{0, 6}));
  EXPECT_EQ(csr.rows[1], (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(csr.offsets[2], (std::vector<int32_t>{0, 2, 6}));
  EXPECT_EQ(csr.rows[2], (std::vector<int32_t>{1, 4, 0, 2, 3, 5}));
}

// With no rows Q is the penalty sum alone; which arrays are penalised
// depends on the mode and the tier.
TEST(RefitterTest, EmptyBlockObjectiveIsThePenaltySum) {
  struct Case {
    const char* mode;
    int tier;
    double expected;
  };
  // leaf values {1, 2}, queries {1, 2, 2, 1 ...} set below; lambda_v 1, lambda_q 0.5,
  // lambda_k 0.25, lambda_z 2.
  Config base;
  base.lambda_v = 1.0;
  base.lambda_q = 0.5;
  base.lambda_k = 0.25;
  base.lambda_z = 2.0;
  base.lambda_ent = 0.5;
  for (const Case& c : {Case{"qk_leaf", 2, 0.5 * 5 + 0.25 * 4 + 0.125 * 9 + 0.25 * 16 + 0.125 * 36},
                        Case{"qk_leaf", 1, 0.5 * 5 + 0.25 * 4 + 0.125 * 9},
                        Case{"score_tree", 2, 0.5 * 5 + 1.0 * 4 + 0.25 * 16 + 0.125 * 36},
                        Case{"score_tree", 1, 0.5 * 5 + 1.0 * 4}}) {
    SCOPED_TRACE(std::string(c.mode) + " tier " + std::to_string(c.tier));
    const Shape s{.tier = c.tier, .T = 1, .H = 1, .D = 1, .leaves = {2}, .G = 1, .N = 0, .mode = c.mode};
    RefitBlock b(base, s);
    b.params.leaf_values = {1, 2};
    b.params.queries = {2};   // sum of squares 4
    b.params.keys = {-3, 0};  // 9
    // Below tier 2 these are not part of Q even when they hold values.
    b.params.sa_queries = {4, 0};  // 16
    b.params.sa_keys = {0, 6};     // 36
    EXPECT_EQ(b.refitter->EvaluateQ(), c.expected);
  }
}

TEST(RefitterTest, RowTermsFollowTheSecondOrderExpansionAndEntropy) {
  Config base;
  base.lambda_ent = 0.5;
  const Shape s{.tier = 1, .T = 2, .H = 1, .leaves = {1, 1}, .G = 1, .N = 2};
  RefitBlock b(base, s);
  b.params.leaf_values.assign(2, 0.0f);
  b.params.queries.assign(b.params.queries.size(), 0.0f);
  b.params.keys.assign(b.params.keys.size(), 0.0f);
  b.grad = {1.0, -2.0};
  b.hess = {2.0, 4.0};
  b.work.output = {0.5, 1.5};
  b.work.attn = {0.25f, 0.75f, 0.5f, 0.5f};
  b.work.log_attn = {-1.0f, -0.5f, -2.0f, 0.0f};
  const double rows = (1.0 * 0.5 + 0.5 * 2.0 * 0.25) + (-2.0 * 1.5 + 0.5 * 4.0 * 2.25);
  const double entropy = 0.5 * (0.25 * -1.0 + 0.75 * -0.5 + 0.5 * -2.0);
  EXPECT_DOUBLE_EQ(b.refitter->EvaluateQ(), rows + entropy);
  b.cfg.lambda_ent = 0.0;
  EXPECT_DOUBLE_EQ(b.refitter->EvaluateQ(), rows);
}

TEST(RefitterTest, SingleLeafValueTakesTheNewtonStep) {
  Config base;
  base.lambda_v = 1.0;
  base.eps_damping = 1e-6;
  const Shape s{.tier = 0, .T = 1, .H = 1, .leaves = {1}, .G = 1, .N = 2};
  RefitBlock b(base, s);
  b.grad = {1.0, 3.0};
  b.hess = {1.0, 1.0};
  b.params.leaf_values = {0.0f};
  b.RebuildAndForward(ForwardOpts::All());
  b.refitter->RefitValues();
  const float step = static_cast<float>(-4.0 / 3.0);
  EXPECT_EQ(b.params.leaf_values[0], step);
  for (int r = 0; r < 2; ++r) {
    const size_t i = static_cast<size_t>(r);
    EXPECT_EQ(b.work.output[i], static_cast<double>(step));
    EXPECT_EQ(b.work.residual[i], b.grad[i] + static_cast<double>(step));
  }
}

// Leaf values enter the output linearly with the token weights, so each leaf
// step is an exact Newton step on a convex quadratic: Q cannot grow beyond the
// rounding of the values to single precision, and the incremental outputs
// agree with a fresh forward pass. Away from the initial (unweighted Newton)
// values the first pass must gain clearly.
TEST(RefitterTest, RefitValuesNeverIncreasesQ) {
  for (int tier : {0, 1, 2}) {
    for (int K : {1, 3}) {
      for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("tier " + std::to_string(tier) + " K " + std::to_string(K) + " seed " +
                     std::to_string(seed));
        const bool one_token = tier == 0;
        const Shape s{.tier = tier,
                      .T = one_token ? 1 : 3,
                      .H = one_token ? 1 : 2,
                      .K = K,
                      .leaves = one_token ? std::vector<int32_t>{4} : std::vector<int32_t>{4, 1, 3},
                      .G = 3,
                      .N = 150};
        RefitBlock b(Config{}, s, seed);
        if (tier == 0) {
          for (float& v : b.params.leaf_values) v *= 0.5f;
          b.RebuildAndForward(ForwardOpts::All());
        }
        const double first = b.refitter->EvaluateQ();
        for (int step = 0; step < 3; ++step) {
          const double before = b.refitter->EvaluateQ();
          b.refitter->RefitValues();
          const double after = b.refitter->EvaluateQ();
          EXPECT_LE(after, before + 1e-7 * (1.0 + std::abs(before))) << "step " << step;
        }
        EXPECT_LT(b.refitter->EvaluateQ(), first - 1e-4);
        const std::vector<double> incremental = b.work.output;
        const std::vector<double> residual = b.work.residual;
        b.RebuildAndForward(ForwardOpts::All());
        for (size_t i = 0; i < incremental.size(); ++i) {
          // The forward pass rounds token outputs and products to single precision.
          ASSERT_NEAR(incremental[i], b.work.output[i], 1e-5);
          ASSERT_NEAR(residual[i], b.work.residual[i], 1e-5);
        }
      }
    }
  }
}

// A bias gradient that would move each bias by 5 (N = 4 rows of -1.25 and
// +1.25, no curvature, den = eps_damping = 1).
TEST(RefitterTest, BiasStepIsClippedOnlyWhenTheClipIsPositive) {
  for (const char* mode : {"qk_leaf", "score_tree"}) {
    for (double clip : {1.0, 0.0}) {
      SCOPED_TRACE(std::string(mode) + " clip " + std::to_string(clip));
      Config base;
      base.eps_damping = 1.0;
      base.attn_step_clip = clip;
      const Shape s{.tier = 1, .H = 1, .N = 4, .mode = mode};
      RefitBlock b(base, s);
      b.params.readout_bias = {{0.0f, 0.0f}};
      for (int r = 0; r < 4; ++r) {
        b.work.readout_grad[static_cast<size_t>(2 * r)] = -1.25f;
        b.work.readout_grad[static_cast<size_t>(2 * r + 1)] = 1.25f;
      }
      std::fill(b.work.readout_hess.begin(), b.work.readout_hess.end(), 0.0f);
      b.refitter->RefitReadout();
      const float moved = clip > 0 ? 1.0f : 5.0f;
      EXPECT_EQ(b.params.readout_bias[0], (std::vector<float>{moved, -moved}));
    }
  }
}

TEST(SolveCholeskyTest, SolvesPositiveDefiniteSystemsAndRefusesOthers) {
  const float A[] = {4, 2, 2, 3};
  const float b[] = {2, 1};
  float x[2] = {9, 9};
  ASSERT_TRUE(SolveCholesky(A, b, x, 2));
  EXPECT_FLOAT_EQ(x[0], 0.5f);
  EXPECT_NEAR(x[1], 0.0f, 1e-7);

  // Only the lower triangle is read.
  const float A_lower[] = {4, -100, 2, 3};
  float y[2];
  ASSERT_TRUE(SolveCholesky(A_lower, b, y, 2));
  EXPECT_EQ(y[0], x[0]);
  EXPECT_EQ(y[1], x[1]);

  float s = 0;
  const float one[] = {4}, rhs[] = {2};
  ASSERT_TRUE(SolveCholesky(one, rhs, &s, 1));
  EXPECT_EQ(s, 0.5f);
  EXPECT_TRUE(SolveCholesky(nullptr, nullptr, nullptr, 0));

  // Zero and negative pivots: false, x untouched.
  for (const std::vector<float>& bad : {std::vector<float>{1, 0, 0, 0}, std::vector<float>{1, 2, 2, 1},
                                        std::vector<float>{-1, 0, 0, 1}}) {
    float z[2] = {7, 7};
    EXPECT_FALSE(SolveCholesky(bad.data(), b, z, 2));
    EXPECT_EQ(z[0], 7.0f);
    EXPECT_EQ(z[1], 7.0f);
  }

  // An 8 x 8 system M M^T + I against a double-precision solve of the same.
  Rng rng(3);
  float M[64], S[64], rhs8[8], sol[8];
  for (float& v : M) v = static_cast<float>(rng.Uniform() - 0.5);
  for (int i = 0; i < 8; ++i) {
    rhs8[i] = static_cast<float>(rng.Uniform());
    for (int j = 0; j < 8; ++j) {
      double acc = i == j ? 1.0 : 0.0;
      for (int m = 0; m < 8; ++m) acc += static_cast<double>(M[i * 8 + m]) * M[j * 8 + m];
      S[i * 8 + j] = static_cast<float>(acc);
    }
  }
  ASSERT_TRUE(SolveCholesky(S, rhs8, sol, 8));
  for (int i = 0; i < 8; ++i) {
    double r = -rhs8[i];
    for (int j = 0; j < 8; ++j) r += static_cast<double>(S[i * 8 + j]) * sol[j];
    EXPECT_NEAR(r, 0.0, 1e-5);
  }
}

// The query and key systems scale a score gradient by s = 1/sqrt(D) in double
// and round to float; at D = 1 and 4 they multiply in float instead, which
// must give the same bits for every float: specials, subnormals (where the
// float product itself rounds), NaN payloads and a stride through all 2^32
// bit patterns.
TEST(SystemScaleTest, PowerOfTwoScaleGivesTheDoubleRoundingInFloat) {
  auto bits = [](float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
  };
  auto from_bits = [](uint32_t u) {
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  };
  std::vector<uint32_t> patterns = {0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x00000003u, 0x007fffffu,
                                    0x00800000u, 0x00800001u, 0x7f7fffffu, 0xff7fffffu, 0x7f800000u, 0xff800000u,
                                    0x7fc00000u, 0x7fc12345u, 0xffc00001u, 0x7fa00000u};
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 4093) patterns.push_back(static_cast<uint32_t>(u));
  for (const int D : {1, 4}) {
    SCOPED_TRACE(D);
    const double s = 1.0 / std::sqrt(static_cast<double>(D));
    const float sf = static_cast<float>(s);
    int64_t differing = 0;
    for (const uint32_t u : patterns) {
      const float x = from_bits(u);
      const float by_double = static_cast<float>(s * static_cast<double>(x));
      if (bits(by_double) != bits(x * sf)) ++differing;
    }
    EXPECT_EQ(differing, 0);
  }
  // The identity needs the power of two: at D = 2 the rounding differs somewhere.
  const double s2 = 1.0 / std::sqrt(2.0);
  int64_t differing = 0;
  for (const uint32_t u : patterns) {
    const float x = from_bits(u);
    if (std::isfinite(x) && static_cast<float>(s2 * static_cast<double>(x)) != x * static_cast<float>(s2)) ++differing;
  }
  EXPECT_GT(differing, 0);
}

// lambda_q = 0 and the keys (1, 0) and (2, 0): the query system is rank one,
// the factorisation meets a zero pivot, and the diagonal fallback moves
// component 0 by -b0 / A00 and component 1 (b1 = 0) not at all.
TEST(RefitterTest, SingularQuerySystemTakesTheDiagonalFallback) {
  Config base;
  base.lambda_q = 0.0;
  base.lambda_ent = 0.0;
  const Shape s{.tier = 1, .T = 2, .H = 1, .D = 2, .leaves = {1, 1}, .G = 1, .N = 30};
  RefitBlock b(base, s);
  b.params.keys = {1.0f, 0.0f, 2.0f, 0.0f};
  b.params.leaf_values = {0.5f, -0.5f};
  b.params.queries = {0.5f, -0.25f};
  b.params.readout_bias = {{0.0f, 0.7f}};
  b.RebuildAndForward(ForwardOpts::All());
  double b0 = 0.0, a00 = 0.0;
  for (size_t i = 0; i < b.work.readout_grad.size(); ++i) {
    const double k = i % 2 == 0 ? 1.0 : 2.0;
    b0 += b.work.readout_grad[i] * k / std::sqrt(2.0);
    a00 += b.work.readout_hess[i] * k * k / 2.0;
  }
  ASSERT_GT(std::abs(b0), 1e-6);
  b.refitter->RefitReadout();
  EXPECT_NEAR(b.params.queries[0], 0.5 - b0 / a00, 1e-5 * (1.0 + std::abs(b0 / a00)));
  EXPECT_EQ(b.params.queries[1], -0.25f);
}

// eps_damping = 0 lets a parameter without gradient and curvature reach 0/0:
// its step is 0, not NaN. A non-zero gradient over zero curvature keeps its
// infinite step, clipped to the bias clip.
TEST(RefitterTest, ZeroOverZeroStepIsZero) {
  Config base;
  base.eps_damping = 0.0;
  base.lambda_v = 0.0;
  base.lambda_q = 0.0;
  base.lambda_k = 0.0;
  base.lambda_ent = 0.0;
  const Shape s{.tier = 1, .T = 2, .H = 1, .D = 2, .leaves = {2, 1}, .G = 1, .N = 8};
  RefitBlock b(base, s);

  // Leaf values: token 0 has weight 0 in every row.
  for (int r = 0; r < s.N; ++r) b.work.token_weight[static_cast<size_t>(2 * r)] = 0.0f;
  const std::vector<float> before = b.params.leaf_values;
  b.refitter->RefitValues();
  EXPECT_EQ(b.params.leaf_values[0], before[0]);
  EXPECT_EQ(b.params.leaf_values[1], before[1]);
  EXPECT_TRUE(std::isfinite(b.params.leaf_values[2]));
  EXPECT_NE(b.params.leaf_values[2], before[2]);

  // Readout: no gradient and no curvature for token 0, a gradient without
  // curvature for token 1; the query and key systems are all zero.
  b.params.queries.assign(2, 0.0f);
  b.params.keys.assign(b.params.keys.size(), 0.0f);
  b.params.readout_bias = {{0.25f, 0.25f}};
  for (int r = 0; r < s.N; ++r) {
    b.work.readout_grad[static_cast<size_t>(2 * r)] = 0.0f;
    b.work.readout_grad[static_cast<size_t>(2 * r + 1)] = 1.0f;
  }
  std::fill(b.work.readout_hess.begin(), b.work.readout_hess.end(), 0.0f);
  b.refitter->RefitReadout();
  EXPECT_EQ(b.params.queries, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(b.params.keys, std::vector<float>(b.params.keys.size(), 0.0f));
  EXPECT_EQ(b.params.readout_bias[0], (std::vector<float>{0.25f, -0.75f}));

  // Head logit with H = 1: NUM = DEN = 0.
  const float logit = b.params.rho_logits[0];
  b.refitter->RefitHeads();
  EXPECT_EQ(b.params.rho_logits, (std::vector<float>{logit}));
  EXPECT_EQ(b.params.rho, (std::vector<float>{1.0f}));
}

TEST(RefitterTest, ZeroOverZeroScoreTreeStepIsZero) {
  Config base;
  base.eps_damping = 0.0;
  base.lambda_z = 0.0;
  const Shape s{.tier = 1, .H = 1, .N = 6, .mode = "score_tree"};
  RefitBlock b(base, s);
  b.params.queries = {0.5f, -0.5f, 0.125f, 0.0f};
  std::fill(b.work.readout_grad.begin(), b.work.readout_grad.end(), 0.0f);
  std::fill(b.work.readout_hess.begin(), b.work.readout_hess.end(), 0.0f);
  b.refitter->RefitReadout();
  EXPECT_EQ(b.params.queries, (std::vector<float>{0.5f, -0.5f, 0.125f, 0.0f}));
}

TEST(RefitterTest, TierOneSelfAttentionRefitDoesNothing) {
  const Shape s{.tier = 1};
  RefitBlock b(Config{}, s);
  // Values a tier-1 refit must not touch even when present.
  b.params.sa_queries.assign(b.params.keys.size(), 0.5f);
  b.params.sa_keys.assign(b.params.keys.size(), -0.5f);
  const BlockParams params = b.params;
  const std::vector<double> output = b.work.output;
  const std::vector<float> attn = b.work.attn, token_out = b.work.token_out;
  b.work.output.assign(output.size(), 123.0);  // a forward pass would overwrite this
  b.refitter->RefitSelfAttn();
  ExpectSameParams(b.params, params);
  EXPECT_EQ(b.work.output, std::vector<double>(output.size(), 123.0));
  EXPECT_EQ(b.work.attn, attn);
  EXPECT_EQ(b.work.token_out, token_out);
  EXPECT_TRUE(b.work.sa_attn.empty());
}

TEST(RefitterTest, SingleHeadLogitStaysZero) {
  for (int tier : {1, 2}) {
    for (double eps : {1e-6, 0.0}) {
      SCOPED_TRACE("tier " + std::to_string(tier) + " eps " + std::to_string(eps));
      Config base;
      base.eps_damping = eps;
      const Shape s{.tier = tier, .T = 3, .H = 1, .leaves = {2, 3, 2}};
      RefitBlock b(base, s);
      b.params.rho_logits = {0.0f};
      b.params.rhoA_logits = {0.0f};
      b.params.UpdateRho();
      b.params.UpdateRhoA();
      b.RebuildAndForward(ForwardOpts::All());
      b.refitter->RefitHeads();
      EXPECT_EQ(b.params.rho_logits, (std::vector<float>{0.0f}));
      EXPECT_EQ(b.params.rhoA_logits, (std::vector<float>{0.0f}));
      EXPECT_EQ(b.params.rho, (std::vector<float>{1.0f}));
    }
  }
}

TEST(RefitterTest, TierOneHeadRefitLeavesSelfAttentionWeights) {
  const Shape s{.tier = 1, .T = 3, .H = 3, .leaves = {2, 3, 2}};
  RefitBlock b(Config{}, s);
  const std::vector<float> logits = b.params.rho_logits;
  b.refitter->RefitHeads();
  EXPECT_NE(b.params.rho_logits, logits);
  EXPECT_EQ(b.params.rhoA_logits, std::vector<float>(3, 0.0f));
  EXPECT_EQ(b.params.rhoA, std::vector<float>(3, 1.0f / 3.0f));
}

// Leaf by leaf through the row index, the plain order of the self-attention
// query (queries = true) or key refit, for comparison with the refitter's
// single pass over the rows.
void ReferenceSelfAttnVectors(RefitBlock& b, bool queries) {
  const BlockParams& p = b.params;
  const int T = p.num_tokens, H = p.num_heads, D = p.d_attn;
  const double s = 1.0 / std::sqrt(static_cast<double>(D));
  const double lambda = queries ? b.cfg.lambda_q : b.cfg.lambda_k;
  const float eps = static_cast<float>(b.cfg.eps_damping);
  std::vector<float>& own = queries ? b.params.sa_queries : b.params.sa_keys;
  const std::vector<float>& other = queries ? p.sa_keys : p.sa_queries;
  auto at = [&](int t, int l, int h) { return static_cast<size_t>(p.key_offsets[t] + (l * H + h) * D); };
  for (int h = 0; h < H; ++h) {
    for (int t = 0; t < T; ++t) {
      for (int l = 0; l < p.leaves_per_token[static_cast<size_t>(t)]; ++l) {
        const std::span<const int32_t> rows = b.refitter->csr.LeafRows(t, l);
        if (rows.empty()) continue;
        std::vector<float> A(static_cast<size_t>(D * D), 0.0f), rhs(static_cast<size_t>(D), 0.0f), x(rhs);
        for (int i = 0; i < D; ++i) A[static_cast<size_t>(i * D + i)] = static_cast<float>(lambda);
        for (const int32_t r : rows) {
          for (int m = 0; m < T; ++m) {
            const size_t g = ((static_cast<size_t>(r) * H + h) * T + (queries ? t : m)) * T + (queries ? m : t);
            const float e = b.work.sa_grad[g], c = b.work.sa_hess[g];
            const float* v = other.data() + at(m, b.Leaf(m, r), h);
            for (int i = 0; i < D; ++i) {
              rhs[static_cast<size_t>(i)] += static_cast<float>(s * static_cast<double>(e * v[i]));
              for (int j = 0; j <= i; ++j) {
                float& a = A[static_cast<size_t>(i * D + j)];
                a = std::fma((c / static_cast<float>(D)) * v[i], v[j], a);
              }
            }
          }
        }
        float* q = own.data() + at(t, l, h);
        for (int i = 0; i < D; ++i) rhs[static_cast<size_t>(i)] += static_cast<float>(lambda * q[i]);
        const bool solved = SolveCholesky(A.data(), rhs.data(), x.data(), D);
        for (int i = 0; i < D; ++i) {
          const float diag = std::max(A[static_cast<size_t>(i * D + i)], eps);
          q[i] += solved ? -x[static_cast<size_t>(i)] : -rhs[static_cast<size_t>(i)] / diag;
        }
      }
    }
  }
}

TEST(RefitterTest, SelfAttentionSystemsMatchTheLeafByLeafOrder) {
  for (int D : {1, 3, 4}) {
    SCOPED_TRACE("D " + std::to_string(D));
    const Shape s{.tier = 2, .T = 3, .H = 2, .D = D, .leaves = {3, 1, 4}, .G = 2, .N = 120};
    RefitBlock b(Config{}, s);
    const BlockParams original = b.params;
    ReferenceSelfAttnVectors(b, true);
    ReferenceSelfAttnVectors(b, false);
    const BlockParams expected = b.params;
    b.params = original;
    b.refitter->RefitSelfAttn();
    EXPECT_NE(b.params.sa_keys, original.sa_keys);
    EXPECT_EQ(b.params.sa_queries, expected.sa_queries);
    EXPECT_EQ(b.params.sa_keys, expected.sa_keys);
  }
}

// Without per-row self-attention derivatives the pair biases take their sums
// from the readout refit's closing pass; queries and keys that are not zero
// (or a derivative that is not finite) make that pass run again keeping the
// rows. Either way the attention refits leave the bits they leave with the
// rows kept throughout.
TEST(RefitterTest, SelfAttentionRefitWithoutPerRowDerivatives) {
  for (const bool zero_queries : {true, false}) {
    for (const bool poison : {false, true}) {
      SCOPED_TRACE(testing::Message() << "zero queries " << zero_queries << " poison " << poison);
      const Shape s{.tier = 2, .T = 3, .H = 2, .D = 3, .leaves = {3, 1, 4}, .G = 2, .N = 150};
      RefitBlock kept(Config{}, s), summed(Config{}, s);
      for (RefitBlock* b : {&kept, &summed}) {
        if (zero_queries) {
          std::fill(b->params.sa_queries.begin(), b->params.sa_queries.end(), 0.0f);
          std::fill(b->params.sa_keys.begin(), b->params.sa_keys.end(), 0.0f);
        }
        if (poison) b->grad[17] = std::numeric_limits<double>::infinity();
        b->RebuildAndForward(ForwardOpts::All());
      }
      summed.work.sa_grad.clear();
      summed.work.sa_hess.clear();
      for (int step = 0; step < 2; ++step) {
        kept.RefitAttention();
        summed.RefitAttention();
      }
      // Bit for bit: the poisoned case is NaN almost everywhere.
      const auto bits = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
      };
      const BlockParams& p = summed.params;
      const BlockParams& q = kept.params;
      EXPECT_TRUE(bits(p.leaf_values, q.leaf_values) && bits(p.queries, q.queries) && bits(p.keys, q.keys));
      EXPECT_TRUE(bits(p.sa_queries, q.sa_queries) && bits(p.sa_keys, q.sa_keys));
      EXPECT_TRUE(bits(p.rho, q.rho) && bits(p.rhoA, q.rhoA));
      for (size_t h = 0; h < q.pair_bias.size(); ++h) {
        for (size_t t = 0; t < q.pair_bias[h].size(); ++t) EXPECT_TRUE(bits(p.pair_bias[h][t], q.pair_bias[h][t]));
      }
      for (size_t h = 0; h < q.readout_bias.size(); ++h) EXPECT_TRUE(bits(p.readout_bias[h], q.readout_bias[h]));
      EXPECT_TRUE(bits(summed.work.output, kept.work.output));
      EXPECT_TRUE(bits(summed.work.attn, kept.work.attn));
      EXPECT_TRUE(bits(summed.work.sa_attn, kept.work.sa_attn));
      // The rows come back only where a system needs them.
      EXPECT_EQ(summed.work.sa_grad.empty(), zero_queries && !poison);
    }
  }
}

// With the exact shortcuts the closing passes keep only what a later step
// reads (trials keep nothing, the readout refit's pass hands the head refit
// its sums below tier 2); inner steps as the trainer runs them, accepted,
// backtracked or rolled back, end in the bits of the general code.
TEST(RefitterTest, LeanPassesAndFoldedHeadSumsLeaveTheGeneralBits) {
  const auto bits = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  for (const int tier : {1, 2}) {
    for (const int K : {1, 3}) {
      for (const double q_offset : {0.0, -1e6}) {  // -1e6: every trial refused, the rollback
        SCOPED_TRACE(testing::Message() << "tier " << tier << " K " << K << " q offset " << q_offset);
        const Shape s{.tier = tier, .T = 3, .H = 2, .K = K, .D = 3, .leaves = {3, 2, 4}, .G = 3, .N = 130};
        RefitBlock general(Config{}, s), lean(Config{}, s);
        lean.refitter->exact_shortcuts = true;
        lean.search->exact_shortcuts = true;
        general.search->exact_shortcuts = true;  // the line search's own shortcuts on both
        for (int step = 0; step < 3; ++step) {
          const bool last = step == 2;
          for (RefitBlock* b : {&general, &lean}) {
            const double q0 = b->refitter->EvaluateQ() + q_offset;
            b->refitter->RefitValues();
            b->search->SaveState();
            b->refitter->RefitReadout();
            if (tier > 1) b->refitter->RefitSelfAttn();
            double q = 0.0;
            b->refitter->RefitHeads(&q);
            b->search->Check(q0, &q, last, true);
          }
          const BlockParams& p = lean.params;
          const BlockParams& g = general.params;
          EXPECT_TRUE(bits(p.leaf_values, g.leaf_values) && bits(p.queries, g.queries) && bits(p.keys, g.keys));
          EXPECT_TRUE(bits(p.rho_logits, g.rho_logits) && bits(p.rhoA_logits, g.rhoA_logits));
          for (size_t h = 0; h < g.readout_bias.size(); ++h) EXPECT_TRUE(bits(p.readout_bias[h], g.readout_bias[h]));
          // What the trainer reads after the last step.
          EXPECT_TRUE(bits(lean.work.output, general.work.output)) << "step " << step;
          EXPECT_TRUE(bits(lean.work.token_mix, general.work.token_mix)) << "step " << step;
        }
      }
    }
  }
}

// Leaves and gate leaves that no row reaches keep every parameter through a
// whole inner step.
TEST(RefitterTest, UnreachedLeavesKeepTheirParameters) {
  for (const char* mode : {"qk_leaf", "score_tree"}) {
    SCOPED_TRACE(mode);
    // token 0's leaf 2 and gate leaf 2 are never reached
    const Shape s{.tier = 2, .T = 2, .leaves = {3, 2}, .G = 3, .mode = mode};
    RefitBlock b(Config{}, s);
    const BlockParams before = b.params;
    b.refitter->RefitValues();
    b.RefitAttention();
    const int H = s.H, D = s.D, K = s.K;
    const size_t Q = static_cast<size_t>(b.params.query_width);
    for (int h = 0; h < H; ++h) {
      for (size_t j = 0; j < Q; ++j) {
        const size_t q = (static_cast<size_t>(2 * H + h)) * Q + j;
        EXPECT_EQ(b.params.queries[q], before.queries[q]);
      }
      for (int d = 0; d < D; ++d) {
        const size_t k = static_cast<size_t>((2 * H + h) * D + d);
        EXPECT_EQ(b.params.keys[k], before.keys[k]);
        EXPECT_EQ(b.params.sa_queries[k], before.sa_queries[k]);
        EXPECT_EQ(b.params.sa_keys[k], before.sa_keys[k]);
      }
    }
    for (int k = 0; k < K; ++k) {
      const size_t v = static_cast<size_t>(2 * K + k);
      EXPECT_EQ(b.params.leaf_values[v], before.leaf_values[v]);
    }
    EXPECT_NE(b.params.leaf_values, before.leaf_values);
    if (std::string(mode) == "score_tree") {
      EXPECT_EQ(b.params.keys, std::vector<float>(b.params.keys.size(), 0.0f));
    }
  }
}

}  // namespace
}  // namespace orvane::refit_test
