// Tier-3 cross-sample mixing in training, on hand-set leaves, outputs and
// gradients: leave-one-out kernel means, the closed-form blend weight, and a
// naive O(N x C) reference on random leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/blocks/trainer_fixture.h"
#include "orvane/engine/blocks/block_trainer.h"

namespace orvane::trainer_test {
namespace {

// A trainer with T tokens (T + 1 trees) whose work arrays the test fills.
struct Mixing {
  Mixing(int n, int T, int K = 1) {
    Config c;
    c.tier = 3;
    c.num_tokens = T;
    c.num_class = K;
    c.objective = "regression";  // never called: the test sets the gradients
    run = std::make_unique<TrainerRun>(c, n, 2);
    tr = run->trainer.get();
    std::fill(tr->hess.begin(), tr->hess.end(), 1.0);
  }
  void Leaf(int tree, int row, int leaf) {
    tr->work.leaf_ids[static_cast<size_t>(tree) * tr->num_rows + row] = static_cast<int16_t>(leaf);
  }
  Config& cfg() { return run->cfg; }
  std::unique_ptr<TrainerRun> run;
  BlockTrainer* tr;
};

TEST(CrossSampleTest, LeaveOneOutMeanWeighsMatchesAndExcludesTheRowItself) {
  // 5 rows, T = 1 (two trees, two leaves each), context rows 0, 1, 2.
  Mixing m(5, 1);
  // tree 0:  rows 0 1 2 3 4 -> 0 0 1 0 1; tree 1 (gate): 0 0 0 1 1
  const int t0[5] = {0, 0, 1, 0, 1}, t1[5] = {0, 0, 0, 1, 1};
  for (int r = 0; r < 5; ++r) {
    m.Leaf(0, r, t0[r]);
    m.Leaf(1, r, t1[r]);
  }
  const double out[5] = {1.0, 2.0, 4.0, 8.0, 16.0};
  for (int r = 0; r < 5; ++r) m.tr->work.output[r] = out[r];
  m.tr->context_rows = {0, 1, 2};
  m.tr->ApplyCrossSample({2, 2});
  const double e = std::exp(-1.0);  // tau 1: one missing match divides by e

  // Row 0 (context 0) leaves itself out: row 1 matches both trees (weight 1),
  // row 2 only the gate (weight e^-1).
  EXPECT_NEAR(m.tr->context_mix[0], (2.0 + 4.0 * e) / (1.0 + e), 1e-14);
  // Row 2 (context 2): rows 0 and 1 each match one tree: a plain mean.
  EXPECT_NEAR(m.tr->context_mix[2], 1.5, 1e-14);
  // Row 4 (no context row) shares only tree 0's leaf with row 2: weights
  // 1 for row 2 and e^-1 for rows 0 and 1.
  const double g4 = m.tr->group_mix[static_cast<size_t>(m.tr->row_group[4])];
  EXPECT_NEAR(g4, (4.0 + (1.0 + 2.0) * e) / (1.0 + 2.0 * e), 1e-14);
  // Row 3 shares tree 0's leaf with rows 0 and 1.
  const double g3 = m.tr->group_mix[static_cast<size_t>(m.tr->row_group[3])];
  EXPECT_NEAR(g3, (1.0 + 2.0 + 4.0 * e) / (2.0 + e), 1e-14);
  for (uint8_t v : m.tr->context_valid) EXPECT_EQ(v, 1);
}

TEST(CrossSampleTest, OneContextRowIsNeverBlendedAndIsEveryoneElsesMean) {
  Mixing m(4, 1);
  for (int r = 0; r < 4; ++r) {
    m.Leaf(0, r, r % 2);
    m.Leaf(1, r, 0);
  }
  const double out[4] = {3.0, 5.0, 7.0, 9.0};
  for (int r = 0; r < 4; ++r) {
    m.tr->work.output[r] = out[r];
    // g + f h = -(mix - f) h / 2: the best blend is gamma 0.5 for every row
    // that has a mean; the context row itself has none.
    m.tr->grad[r] = -out[r] - 0.5 * (5.0 - out[r]);
  }
  m.tr->context_rows = {1};
  m.tr->ApplyCrossSample({2, 1});
  EXPECT_EQ(m.tr->context_valid[0], 0);
  EXPECT_FLOAT_EQ(m.tr->cross_mix, 0.5f);
  EXPECT_EQ(m.tr->row_tau, 1.0f);
  const double expect[4] = {4.0, 5.0, 6.0, 7.0};
  for (int r = 0; r < 4; ++r) EXPECT_NEAR(m.tr->work.output[r], expect[r], 1e-12) << "row " << r;
}

TEST(CrossSampleTest, BlendWeightIsZeroWhenMixingCannotHelp) {
  struct Case {
    const char* name;
    double grad_sign;  // g + f h = sign x (mix - f): A has that sign
    bool zero_hess;
  };
  for (const Case& k : {Case{"mixing raises the objective", 1.0, false}, Case{"no curvature", -1.0, true}}) {
    SCOPED_TRACE(k.name);
    Mixing m(6, 1);
    for (int r = 0; r < 6; ++r) {
      m.Leaf(0, r, r % 3 == 0 ? 0 : 1);
      m.Leaf(1, r, 0);
      m.tr->work.output[r] = r;
    }
    m.tr->context_rows = {0, 2, 4};
    m.tr->ApplyCrossSample({2, 1});  // fills the means (and may blend)
    for (int r = 0; r < 6; ++r) {
      m.tr->work.output[r] = r;
      const int c = m.tr->row_context[r];
      const double mean = c >= 0 ? m.tr->context_mix[c] : m.tr->group_mix[m.tr->row_group[r]];
      m.tr->hess[r] = k.zero_hess ? 0.0 : 1.0;
      m.tr->grad[r] = k.grad_sign * (mean - r) - r * m.tr->hess[r];
    }
    m.tr->cross_mix = 0.0f;
    m.tr->ApplyCrossSample({2, 1});
    EXPECT_EQ(m.tr->cross_mix, 0.0f);
    EXPECT_EQ(m.tr->row_tau, 1.0f);
    for (int r = 0; r < 6; ++r) EXPECT_EQ(m.tr->work.output[r], r);
  }
}

// Every row in a leaf of its own: no row matches any context row (M = 0), so
// every temperature gives the same plain means and the same decrease. The tie
// keeps the first candidate, tau0 (with tau0 = 1e-6 the second candidate,
// max(5e-7, 1e-6), even equals it).
TEST(CrossSampleTest, TemperatureSearchTieKeepsTheFirstCandidate) {
  for (double tau0 : {1e-6, 1.0}) {
    SCOPED_TRACE("row_tau " + std::to_string(tau0));
    Mixing m(6, 1);
    m.cfg().row_tau_search = true;
    m.cfg().row_tau = tau0;
    for (int r = 0; r < 6; ++r) {
      m.Leaf(0, r, r);
      m.Leaf(1, r, r);
    }
    m.tr->context_rows = {0, 1, 2};
    const std::vector<int32_t> counts = {6, 6};
    for (int r = 0; r < 6; ++r) m.tr->work.output[r] = r;
    m.tr->ApplyCrossSample(counts);  // fills the means (and may blend)
    for (int r = 0; r < 6; ++r) {
      const int c = m.tr->row_context[r];
      const double* mix = c >= 0 ? &m.tr->context_mix[c * 3] : &m.tr->group_mix[m.tr->row_group[r] * 3];
      EXPECT_EQ(mix[0], mix[1]);
      EXPECT_EQ(mix[0], mix[2]);
      // g + f h = -(mix - f) h / 2: gamma 0.5 for every candidate.
      m.tr->work.output[r] = r;
      m.tr->grad[r] = -r - 0.5 * (mix[0] - r);
    }
    m.tr->ApplyCrossSample(counts);
    EXPECT_FLOAT_EQ(m.tr->cross_mix, 0.5f);
    EXPECT_EQ(m.tr->row_tau, static_cast<float>(tau0));
  }
}

// Naive reference: every mean from scratch over all context rows.
struct Reference {
  std::vector<double> means;  // N x P x K
  std::vector<uint8_t> valid;
};

Reference NaiveMeans(const BlockTrainer& tr, const std::vector<double>& outputs, int nt,
                     const std::vector<double>& taus) {
  const int N = tr.num_rows, K = tr.num_outputs, P = static_cast<int>(taus.size());
  const int C = static_cast<int>(tr.context_rows.size());
  Reference ref{std::vector<double>(static_cast<size_t>(N) * P * K, 0.0),
                std::vector<uint8_t>(static_cast<size_t>(N) * P, 0)};
  auto leaf = [&tr, N](int t, int r) { return tr.work.leaf_ids[static_cast<size_t>(t) * N + r]; };
  for (int r = 0; r < N; ++r) {
    std::vector<int> match(C, 0);
    int M = 0;
    bool any = false;
    for (int c = 0; c < C; ++c) {
      const int row = tr.context_rows[c];
      if (row == r) continue;
      any = true;
      for (int t = 0; t < nt; ++t) match[c] += leaf(t, r) == leaf(t, row);
      M = std::max(M, match[c]);
    }
    if (!any) continue;
    for (int u = 0; u < P; ++u) {
      double S = 0.0;
      std::vector<double> acc(K, 0.0);
      for (int c = 0; c < C; ++c) {
        const int row = tr.context_rows[c];
        if (row == r) continue;
        const double w = std::exp(-(M - match[c]) / taus[u]);
        S += w;
        for (int k = 0; k < K; ++k) acc[k] += w * outputs[static_cast<size_t>(row) * K + k];
      }
      for (int k = 0; k < K; ++k) ref.means[(static_cast<size_t>(r) * P + u) * K + k] = acc[k] / S;
      ref.valid[static_cast<size_t>(r) * P + u] = 1;
    }
  }
  return ref;
}

TEST(CrossSampleTest, MatchesANaiveReferenceOnRandomLeaves) {
  for (bool search : {false, true}) {
    SCOPED_TRACE(search ? "row_tau_search" : "one temperature");
    const int N = 300, T = 3, K = 2, nt = T + 1;
    Mixing m(N, T, K);
    m.cfg().row_tau_search = search;
    m.cfg().row_tau = 0.7;
    const std::vector<int32_t> counts = {4, 3, 5, 3};
    Rng rng(3);
    for (int t = 0; t < nt; ++t)
      for (int r = 0; r < N; ++r) m.Leaf(t, r, static_cast<int>(rng.Next() % static_cast<uint64_t>(counts[t])));
    for (double& f : m.tr->work.output) f = rng.Uniform() - 0.5;
    for (double& g : m.tr->grad) g = rng.Uniform() - 0.5;
    for (double& h : m.tr->hess) h = 0.5 + rng.Uniform();
    for (int c = 0; c < 40; ++c) m.tr->context_rows.push_back(c * 7 + 3);
    const std::vector<double> before = m.tr->work.output;
    m.tr->ApplyCrossSample(counts);

    const std::vector<double> taus =
        search ? std::vector<double>{0.7, 0.35, 1.4} : std::vector<double>{0.7};
    const Reference ref = NaiveMeans(*m.tr, before, nt, taus);
    const int P = static_cast<int>(taus.size());
    double A[3] = {}, B[3] = {};
    for (int r = 0; r < N; ++r) {
      const int c = m.tr->row_context[r];
      for (int u = 0; u < P; ++u) {
        const size_t src = c >= 0 ? static_cast<size_t>(c) * P + u : static_cast<size_t>(m.tr->row_group[r]) * P + u;
        const uint8_t v = c >= 0 ? m.tr->context_valid[src] : m.tr->group_valid[src];
        ASSERT_EQ(v, ref.valid[static_cast<size_t>(r) * P + u]);
        for (int k = 0; k < K; ++k) {
          const double mean = c >= 0 ? m.tr->context_mix[src * K + k] : m.tr->group_mix[src * K + k];
          const size_t i = static_cast<size_t>(r) * K + k;
          ASSERT_NEAR(mean, ref.means[(static_cast<size_t>(r) * P + u) * K + k], 1e-12);
          const double d = mean - before[i];
          A[u] += d * (m.tr->grad[i] + before[i] * m.tr->hess[i]);
          B[u] += d * d * m.tr->hess[i];
        }
      }
    }
    int best = 0;
    double best_dl = 0.0, best_gamma = 0.0;
    for (int u = 0; u < P; ++u) {
      const double gamma = std::clamp(-A[u] / B[u], 0.0, 1.0);
      const double dl = gamma * A[u] + 0.5 * B[u] * gamma * gamma;
      if (dl < best_dl - 1e-12) {
        best_dl = dl;
        best_gamma = gamma;
        best = u;
      }
    }
    ASSERT_GT(best_gamma, 0.0);
    EXPECT_NEAR(m.tr->cross_mix, best_gamma, 1e-6);
    EXPECT_EQ(m.tr->row_tau, static_cast<float>(taus[best]));
    for (int r = 0; r < N; ++r) {
      for (int k = 0; k < K; ++k) {
        const size_t i = static_cast<size_t>(r) * K + k;
        const double mean = ref.means[(static_cast<size_t>(r) * P + best) * K + k];
        EXPECT_NEAR(m.tr->work.output[i], before[i] + (mean - before[i]) * best_gamma, 1e-9);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::trainer_test
