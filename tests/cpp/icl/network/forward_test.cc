// IclNetwork::Forward: equal to the plain reference in every activation it
// keeps, on shapes with tails; the visibility rules (query rows independent of
// each other, context rows of the queries); the label, missing-cell, softmax
// and dropout rules on values that show them exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "icl/bits.h"
#include "icl/dims_fixture.h"
#include "icl/network/network_reference.h"
#include "icl/network_fixture.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {
namespace {

using testing::BitsEqual;
using testing::RandomModel;
using testing::Rows;
using testing_dims::Dims;
using testing_dims::Shape;

std::vector<Shape> Shapes() { return testing_dims::TailShapes(); }


// The first n rows of a workspace buffer against a reference array.
::testing::AssertionResult Same(const std::vector<float>& ws, const std::vector<float>& ref) {
  // Workspace buffers may be longer than the reference arrays, so only the reference's length is
  // compared, bit for bit. A shorter buffer fails here instead of reading past its end.
  if (ws.size() < ref.size()) return ::testing::AssertionFailure() << "buffer too small";
  return BitsEqual(ws.data(), ref.data(), static_cast<int64_t>(ref.size()));
}

// Checks every activation the forward pass keeps against the reference with exact bit equality,
// not a tolerance. The order is: each grid layer's feature-attention (fa), self-attention (sa) and
// feed-forward caches; then the cell embeddings, the row compression and row_z; then each
// in-context layer; and last the row, the head norm and the logits.
void ExpectWorkspaceEqualsReference(const Workspace& ws, const reference::ForwardResult<float>& ref) {
  // The loop runs over the reference's grid layer count and indexes ws.grid_cache with the same L,
  // so the workspace must hold at least that many layer caches.
  for (size_t L = 0; L < ref.grid.size(); ++L) {
    SCOPED_TRACE("grid layer " + std::to_string(L));
    const auto& c = ws.grid_cache[L];
    const auto& g = ref.grid[L];
    EXPECT_TRUE(Same(c.fa_xhat, g.fa_xhat));
    EXPECT_TRUE(Same(c.fa_rstd, g.fa_rstd));
    EXPECT_TRUE(Same(c.fa_q, g.fa_q));
    EXPECT_TRUE(Same(c.fa_k, g.fa_k));
    EXPECT_TRUE(Same(c.fa_v, g.fa_v));
    EXPECT_TRUE(Same(c.fa_ctx, g.fa_ctx));
    EXPECT_TRUE(Same(c.sa_xhat, g.sa_xhat));
    EXPECT_TRUE(Same(c.sa_rstd, g.sa_rstd));
    EXPECT_TRUE(Same(c.sa_q, g.sa_q));
    EXPECT_TRUE(Same(c.sa_k, g.sa_k));
    EXPECT_TRUE(Same(c.sa_v, g.sa_v));
    EXPECT_TRUE(Same(c.sa_ctx, g.sa_ctx));
    EXPECT_TRUE(Same(c.ff_xhat, g.ff_xhat));
    EXPECT_TRUE(Same(c.ff_rstd, g.ff_rstd));
    EXPECT_TRUE(Same(c.ff_pre, g.ff_pre));
  }
  EXPECT_TRUE(Same(ws.cell, ref.cell));
  EXPECT_TRUE(Same(ws.rc_xhat, ref.rc_xhat));
  EXPECT_TRUE(Same(ws.rc_rstd, ref.rc_rstd));
  EXPECT_TRUE(Same(ws.rc_value, ref.rc_value));
  EXPECT_TRUE(Same(ws.rc_attn, ref.rc_attn));
  EXPECT_TRUE(Same(ws.rc_pooled, ref.rc_pooled));
  EXPECT_TRUE(Same(ws.row_z, ref.row_z));
  // The in-context layers are walked by the reference's count as well, so ws.icl_cache must be at
  // least as long as ref.rows.
  for (size_t L = 0; L < ref.rows.size(); ++L) {
    SCOPED_TRACE("in-context layer " + std::to_string(L));
    const auto& c = ws.icl_cache[L];
    const auto& t = ref.rows[L];
    EXPECT_TRUE(Same(c.at_xhat, t.at_xhat));
    EXPECT_TRUE(Same(c.at_rstd, t.at_rstd));
    EXPECT_TRUE(Same(c.at_q, t.at_q));
    EXPECT_TRUE(Same(c.at_k, t.at_k));
    EXPECT_TRUE(Same(c.at_v, t.at_v));
    EXPECT_TRUE(Same(c.at_ctx, t.at_ctx));
    EXPECT_TRUE(Same(c.ff_xhat, t.ff_xhat));
    EXPECT_TRUE(Same(c.ff_rstd, t.ff_rstd));
    EXPECT_TRUE(Same(c.ff_pre, t.ff_pre));
  }
  EXPECT_TRUE(Same(ws.row, ref.row));
  EXPECT_TRUE(Same(ws.head_xhat, ref.head_xhat));
  EXPECT_TRUE(Same(ws.head_rstd, ref.head_rstd));
  EXPECT_TRUE(Same(ws.logits, ref.logits));
}

TEST(IclForwardTest, EqualsTheFloatReferenceInEveryKeptActivation) {
  for (const Shape& s : Shapes()) {
    const IclModel model = RandomModel(s.dims, 3);
    // one is a single-row set built from row 5 alone, used to test the smallest batch.
    const Rows rows(s.dims, 37, 5), one = rows.Pick({5});
    // No, some and only context rows, and a batch of a single row.
    const std::pair<const Rows*, int32_t> batches[] = {{&rows, 0}, {&rows, 20}, {&rows, 37}, {&one, 0}, {&one, 1}};
    // nc is the number of leading context rows. With 37 every row is context; with the single row,
    // nc 1 makes it context and nc 0 makes it a query.
    for (const auto& [part, nc] : batches) {
      // Both sides get the same p, 99 and 4, so at p 0.1 the dropout masks must match exactly for
      // the bit comparison to hold.
      for (const float p : {0.0f, 0.1f}) {
        SCOPED_TRACE(s.name + " rows " + std::to_string(part->rows()) + " nc " + std::to_string(nc) + " p " +
                     std::to_string(p));
        const Batch batch = part->AsBatch(nc);
        Workspace ws;
        IclNetwork(s.dims).Forward(model, batch, ws, p, 99, 4);
        ExpectWorkspaceEqualsReference(ws, reference::Forward<float>(model, batch, p, 99, 4));
      }
    }
  }
}

TEST(IclForwardTest, TheDoubleReferenceIsTheSameNetwork) {
  // The double instance (for gradient checks) differs from the float pass only
  // by rounding: every logit within a few float ulps of a unit-sized value.
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const IclModel model = RandomModel(s.dims, 41);
    const Rows rows(s.dims, 21, 43);
    for (const float p : {0.0f, 0.25f}) {
      const Batch batch = rows.AsBatch(13);
      Workspace ws;
      IclNetwork(s.dims).Forward(model, batch, ws, p, 3, 2);
      const reference::ForwardResult<double> ref = reference::Forward<double>(model, batch, p, 3, 2);
      // The double reference must produce n_out logits for each of the 21 rows.
      ASSERT_EQ(ref.logits.size(), static_cast<size_t>(21 * s.dims.n_out));
      for (size_t i = 0; i < ref.logits.size(); ++i) {
        // The tolerance is relative with a floor of one. For example, a reference logit of 2.0
        // allows a gap of 3e-4, and a logit near 0 allows 1e-4.
        EXPECT_NEAR(ws.logits[i], ref.logits[i], 1e-4 * (1.0 + std::fabs(ref.logits[i]))) << i;
      }
    }
  }
}

// Row r's K logits are the contiguous slice [r*K, (r+1)*K). For example, row 2 with K 3 gives
// elements 6, 7 and 8.
std::vector<float> LogitsOf(const Workspace& ws, int64_t row, int64_t K) {
  return {ws.logits.begin() + row * K, ws.logits.begin() + (row + 1) * K};
}

TEST(IclForwardTest, QueryRowsAreIndependentOfEachOtherAndContextRowsOfQueries) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const IclModel model = RandomModel(s.dims, 7);
    const IclNetwork net(s.dims);
    const int64_t K = s.dims.n_out;
    const Rows all(s.dims, 40, 9);
    // 12 context rows (0..11) and query rows from 12..39.
    std::vector<int32_t> base(12);
    // base is rows 0..11, which serve as the shared context in all three batches.
    for (int32_t i = 0; i < 12; ++i) base[static_cast<size_t>(i)] = i;
    std::vector<int32_t> a = base, b = base;
    for (int32_t i = 12; i < 30; ++i) a.push_back(i);                    // 18 queries
    // Position j in this list lands at batch row 12 + j. For example, 12 is at j 4, so it sits at
    // row 16 of b.
    for (int32_t i : {29, 14, 35, 36, 12, 37, 38, 39, 20}) b.push_back(i);  // other queries, other order
    Workspace wa, wb, wc;
    const Rows ra = all.Pick(a), rb = all.Pick(b), rc = all.Pick(base);
    net.Forward(model, ra.AsBatch(12), wa, 0.0f, 0, 0);
    net.Forward(model, rb.AsBatch(12), wb, 0.0f, 0, 0);
    // wc holds the context rows alone with no queries, so it is the baseline for what context rows
    // see.
    net.Forward(model, rc.AsBatch(12), wc, 0.0f, 0, 0);
    // Query row 29 is at 12 + 17 in a and 12 + 0 in b, and so on.
    const std::pair<int, int> same[] = {{12 + 17, 12}, {12 + 2, 13}, {12 + 0, 16}, {12 + 8, 20}};
    // EXPECT_EQ on whole vectors demands identical floats. A query's logits must not change with
    // which other queries share the batch or with their order.
    for (const auto& [ia, ib] : same) EXPECT_EQ(LogitsOf(wa, ia, K), LogitsOf(wb, ib, K)) << ia << " " << ib;
    // Context rows must give the same logits whether or not queries follow them. If any context
    // row attended to a query, these comparisons would differ.
    for (int64_t i = 0; i < 12; ++i) {
      EXPECT_EQ(LogitsOf(wa, i, K), LogitsOf(wc, i, K)) << "context row " << i;
      EXPECT_EQ(LogitsOf(wb, i, K), LogitsOf(wc, i, K)) << "context row " << i;
    }
  }
}

TEST(IclForwardTest, WithoutContextEveryRowAttendsToItselfWithProbabilityOne) {
  const IclDims dims = Shapes()[1].dims;
  const IclModel model = RandomModel(dims, 11);
  const Rows rows(dims, 9, 13);
  Workspace ws;
  IclNetwork(dims).Forward(model, rows.AsBatch(0), ws, 0.0f, 0, 0);
  // p = 1 exactly, so the attention output is fma(1, v, 0) = v.
  for (const auto& c : ws.grid_cache) EXPECT_TRUE(Same(c.sa_ctx, c.sa_v));
  // With zero context rows, the in-context attention follows the same rule. Each row's output must
  // equal its own value vector bit for bit.
  for (const auto& c : ws.icl_cache) EXPECT_TRUE(Same(c.at_ctx, c.at_v));
}

TEST(IclForwardTest, MissingCellsEmbedToTheColumnBiasPlusTheMissingVector) {
  IclDims dims = testing_dims::SmallDims();
  dims.grid_layers = 0;  // the cells reach the row compression as embedded
  const IclModel model = RandomModel(dims, 15);
  Rows rows(dims, 6, 17);
  // All missing flags are cleared first, so the one cell set below is the only missing cell.
  rows.missing.assign(rows.missing.size(), 0);
  rows.missing[4] = 1;  // row 1, feature 1
  rows.x[4] = 0.0f;
  Workspace ws;
  IclNetwork(dims).Forward(model, rows.AsBatch(3), ws, 0.0f, 0, 0);
  const int64_t d = dims.d_model;
  // Per-column parameters are stored as d floats per column, so column 1 starts at offset d.
  const float* b_col = model.params.data() + model.Off("emb.b_col") + 1 * d;
  const float* w_col = model.params.data() + model.Off("emb.w_col") + 1 * d;
  const float* u = model.params.data() + model.Off("emb.u_miss");
  for (int64_t k = 0; k < d; ++k) {
    // The cell buffer holds d floats per cell, so cell 4 starts at 4*d. The expected value is the
    // float sum of the column bias and u_miss, with no weight term.
    EXPECT_EQ(ws.cell[static_cast<size_t>(4 * d + k)], b_col[k] + u[k]);
    // A present cell of the same column: its value times the weight, plus the bias.
    EXPECT_EQ(ws.cell[static_cast<size_t>(1 * d + k)], std::fma(rows.x[1], w_col[k], b_col[k]));
  }
}

TEST(IclForwardTest, LabelsSelectTheirEmbedding) {
  struct Case {
    float y;
    int want3, want5;  // class with C = 3 and with C = 5
  };
  // The table expects rounding to the nearest class, clamped to [0, C-1]. For example, 2.6 gives 3
  // with C 5 but clamps to 2 with C 3; -1.6 clamps to 0; 3e9 gives C-1; 1.49 gives 1.
  const Case cases[] = {{2.6f, 2, 3}, {-0.4f, 0, 0}, {-1.6f, 0, 0}, {3e9f, 2, 4}, {1.49f, 1, 1}, {0.0f, 0, 0}};
  for (const int C : {3, 5}) {
    IclDims dims = testing_dims::SmallDims();
    dims.n_classes = C;
    dims.n_out = C;
    dims.icl_layers = 0;  // the rows reach the head as embedded
    const IclModel model = RandomModel(dims, 19);
    Rows rows(dims, 8, 21);
    // Only the first six rows get labels, and the batch uses six context rows. Rows 6 and 7 are
    // therefore queries.
    for (size_t i = 0; i < std::size(cases); ++i) rows.y[i] = cases[i].y;
    Workspace ws;
    IclNetwork(dims).Forward(model, rows.AsBatch(static_cast<int32_t>(std::size(cases))), ws, 0.0f, 0, 0);
    const int64_t r = dims.row_dim;
    const float* Wy = model.params.data() + model.Off("lb.Wy");
    const float* u_null = model.params.data() + model.Off("lb.u_null");
    for (size_t i = 0; i < std::size(cases); ++i) {
      const int c = C == 3 ? cases[i].want3 : cases[i].want5;
      SCOPED_TRACE("C " + std::to_string(C) + " y " + std::to_string(cases[i].y));
      for (int64_t k = 0; k < r; ++k) {
        // Each context row is row_z plus row c of lb.Wy, added in one float step. ASSERT stops at
        // the first mismatch, so one bad row cannot flood the log.
        ASSERT_EQ(ws.row[i * r + k], ws.row_z[i * r + k] + Wy[c * r + k]);
      }
    }
    // Query rows carry no label, so they get lb.u_null in place of a class embedding.
    for (int64_t i = static_cast<int64_t>(std::size(cases)); i < 8; ++i) {
      for (int64_t k = 0; k < r; ++k) ASSERT_EQ(ws.row[i * r + k], ws.row_z[i * r + k] + u_null[k]) << "query row";
    }
  }
}

TEST(IclForwardTest, ARegressionLabelAtTheTargetMeanAddsOnlyTheLabelBias) {
  IclDims dims = Shapes()[2].dims;
  dims.icl_layers = 0;
  const IclModel model = RandomModel(dims, 23);
  Rows rows(dims, 4, 25);
  // Row 1 is a context row (nc 3) whose label equals target_mean. The expectation is that only
  // lb.by is added, so whatever multiplies the label must contribute nothing at that value.
  rows.y[1] = static_cast<float>(model.target_mean);
  Workspace ws;
  IclNetwork(dims).Forward(model, rows.AsBatch(3), ws, 0.0f, 0, 0);
  const int64_t r = dims.row_dim;
  const float* by = model.params.data() + model.Off("lb.by");
  // The offset r selects row 1's slice of row and row_z.
  for (int64_t k = 0; k < r; ++k) EXPECT_EQ(ws.row[r + k], ws.row_z[r + k] + by[k]);
}

TEST(IclForwardTest, DropoutZeroesItsShareAndScalesTheRest) {
  IclDims dims = Shapes()[2].dims;
  // A row_dim of 64 over 100 rows gives 6400 branch elements, enough for the zero-share estimate
  // below.
  dims.row_dim = 64;
  const IclModel model = RandomModel(dims, 27);
  const Rows rows(dims, 100, 29);
  const IclNetwork net(dims);
  const float p = 0.1f;
  Workspace ws;
  net.Forward(model, rows.AsBatch(60), ws, p, 5, 8);
  // The last in-context feed-forward branch before dropout, from the GELU
  // activations it leaves behind.
  const int64_t n = 100, r = dims.row_dim, h = r * dims.ffn_mult;
  // This names the last in-context layer's feed-forward block. For example, icl_layers 2 gives
  // "t1.ff".
  const std::string pre = "t" + std::to_string(dims.icl_layers - 1) + ".ff";
  std::vector<float> branch(static_cast<size_t>(n * r));
  // The pre-dropout branch is recomputed with the same LinearMap kernel from the stored GELU
  // output, so kept elements can be compared exactly.
  LinearMap(ws.hidden_act.data(), n, h, model.params.data() + model.Off(pre + ".W2"), r,
            model.params.data() + model.Off(pre + ".b2"), branch.data());
  int64_t zeros = 0;
  // The keep scale is 1/(1-p) with p 0.1, rounded to float as the expected multiplier.
  const float keep_scale = static_cast<float>(1.0f / 0.9f);
  for (size_t i = 0; i < branch.size(); ++i) {
    // Any exact zero counts as dropped. Every other element must equal the branch value times the
    // keep scale exactly.
    if (ws.row_branch[i] == 0.0f) {
      ++zeros;
    } else {
      ASSERT_EQ(ws.row_branch[i], branch[i] * keep_scale) << i;
    }
  }
  // Over 6400 elements, 0.1 ± 0.015 accepts between 544 and 736 zeros.
  EXPECT_NEAR(static_cast<double>(zeros) / static_cast<double>(branch.size()), 0.1, 0.015);
  // Another step draws other masks; the same step the same ones.
  Workspace again, next;
  // Repeating step 8 must reproduce the masks and logits exactly. Step 9 must draw different masks
  // and so different logits.
  net.Forward(model, rows.AsBatch(60), again, p, 5, 8);
  net.Forward(model, rows.AsBatch(60), next, p, 5, 9);
  EXPECT_EQ(again.logits, ws.logits);
  EXPECT_EQ(again.row_branch, ws.row_branch);
  EXPECT_NE(next.row_branch, ws.row_branch);
  EXPECT_NE(next.logits, ws.logits);
}

}  // namespace
}  // namespace orvane::icl
