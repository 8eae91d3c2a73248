// IclNetwork::Backward: equal to the plain float reference bit for bit in
// every gradient and in the input gradients of the in-context and grid
// stacks, on shapes with tails; the structure of the gradient (what must be
// exactly zero, what depends on what, masks regenerated); adding twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "icl/bits.h"
#include "icl/dims_fixture.h"
#include "icl/network/network_backward_reference.h"
#include "icl/network/network_reference.h"
#include "icl/network_fixture.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {
namespace {

using testing::BitsEqual;
using testing::RandomModel;
using testing::Rows;
using testing_dims::Dims;
using testing_dims::Shape;

// The forward pass's shapes, and heads of 32 and 24.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes = testing_dims::TailShapes();
  shapes.push_back({"wide_heads", Dims(3, 3, 3, 64, 48, 1, 1, 2, 2, 1, true)});
  return shapes;
}


// One Forward, Loss and Backward on the fast path.
struct FastRun {
  FastRun(const IclModel& model, const Batch& batch, float p, uint64_t seed, uint64_t step)
      : dlogits(static_cast<size_t>(batch.rows * model.dims.n_out)), grad(model.params.size(), 0.0f) {
    const IclNetwork net(model.dims);
    net.Forward(model, batch, ws, p, seed, step);
    loss = net.Loss(model, batch, ws, dlogits.data());
    net.Backward(model, batch, ws, dlogits.data(), grad, p, seed, step);
  }
  // The workspace outlives the run, so tests can read d_row_in, d_cell and the caches, and can
  // hand it to a second Backward.
  Workspace ws;
  std::vector<float> dlogits;
  std::vector<float> grad;
  double loss = 0.0;
};

// The first rows of a workspace buffer against a reference array.
::testing::AssertionResult Leading(const std::vector<float>& ws, const std::vector<float>& ref) {
  // Only the first ref.size() elements are compared, so a larger workspace buffer passes. A
  // shorter one fails here instead of being read past its end.
  if (ws.size() < ref.size()) return ::testing::AssertionFailure() << "buffer too small";
  return BitsEqual(ws.data(), ref.data(), static_cast<int64_t>(ref.size()));
}

void ExpectGradEqual(const IclModel& model, const std::vector<float>& got, const std::vector<float>& want) {
  // Comparing tensor by tensor tags a failure with the tensor's name. Elements outside every
  // tensor's [offset, offset + size) are never checked.
  for (const IclModel::TensorInfo& t : model.tensors) {
    EXPECT_TRUE(BitsEqual(got.data() + t.offset, want.data() + t.offset, static_cast<int64_t>(t.size))) << t.name;
  }
}

TEST(IclBackwardTest, EqualsTheFloatReferenceBitForBit) {
  for (const Shape& s : Shapes()) {
    const IclModel model = RandomModel(s.dims, 3);
    const Rows rows(s.dims, 37, 5), one = rows.Pick({5});
    // No, one, some and only context rows, and a batch of a single row.
    const std::pair<const Rows*, int32_t> batches[] = {{&rows, 0}, {&rows, 1}, {&rows, 20}, {&rows, 37},
                                                       {&one, 0},  {&one, 1}};
    for (const auto& [part, nc] : batches) {
      for (const float p : {0.0f, 0.1f}) {
        SCOPED_TRACE(s.name + " rows " + std::to_string(part->rows()) + " nc " + std::to_string(nc) + " p " +
                     std::to_string(p));
        // Only the batch with twenty context rows carries row weights.
        const Batch batch = part->AsBatch(nc, /*weights=*/nc == 20);
        // Both paths get seed 99 and step 4, so at p = 0.1 they draw the same dropout masks.
        const FastRun fast(model, batch, p, 99, 4);
        const std::vector<float> params = model.params;
        const reference::ForwardResult<float> fw = reference::Forward<float>(model, params, batch, p, 99, 4);
        std::vector<float> dlogits;
        const double loss = reference::Loss(model, batch, fw.logits, dlogits);
        // The double loss must match exactly, not just within a tolerance.
        EXPECT_EQ(loss, fast.loss);
        // ASSERT stops here, because gradients built from different dlogits would differ for that
        // reason alone.
        ASSERT_TRUE(BitsEqual(fast.dlogits, dlogits));
        const reference::BackwardResult<float> ref = reference::Backward(model, params, batch, fw, dlogits, p, 99, 4);
        ExpectGradEqual(model, fast.grad, ref.grad);
        EXPECT_TRUE(Leading(fast.ws.d_row_in, ref.d_row_in));
        EXPECT_TRUE(Leading(fast.ws.d_cell, ref.d_cell));
      }
    }
  }
}

// The size check comes first so that s.size() - tail.size() cannot wrap around. compare returns 0
// only on a match, e.g. "x.ln_g" ends with ".ln_g".
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Tensors whose gradient is one converted double sum added once.
bool AddedOnce(const std::string& name) {
  // These are suffix matches, so one entry covers every tensor whose name ends that way, whatever
  // its prefix.
  for (const char* tail :
       {".b1", ".b2", ".ln_g", ".ln_b", "hd.b", "rc.bz", "emb.u_miss", "lb.wy", "lb.by", "lb.u_null"}) {
    if (EndsWith(name, tail)) return true;
  }
  return false;
}

// Returns a copy of the named tensor's gradient. An unknown name records a failure and returns an
// empty vector; AllZero would accept that vector, but the test still fails.
std::vector<float> Slice(const IclModel& model, const std::vector<float>& grad, const std::string& name) {
  for (const IclModel::TensorInfo& t : model.tensors) {
    if (t.name != name) continue;
    const auto first = grad.begin() + static_cast<int64_t>(t.offset);
    return {first, first + static_cast<int64_t>(t.size)};
  }
  ADD_FAILURE() << "no tensor " << name;
  return {};
}

bool AllZero(const std::vector<float>& v) {
  for (float x : v) {
    // -0.0f == 0.0f, so negative zeros count as zero. A NaN compares unequal and makes the result
    // false.
    if (x != 0.0f) return false;
  }
  return true;
}

TEST(IclBackwardTest, WhatMustBeExactlyZero) {
  const IclDims tails = Shapes()[1].dims;
  {
    SCOPED_TRACE("every row a context row: no loss, no gradient");
    const IclModel model = RandomModel(tails, 21);
    const Rows rows(tails, 12, 22);
    // All 12 rows are context rows, so no query row feeds the loss. ASSERT_EQ against 0.0f accepts
    // both +0 and -0 in every element.
    const FastRun run(model, rows.AsBatch(12), 0.1f, 1, 2);
    for (size_t i = 0; i < run.grad.size(); ++i) ASSERT_EQ(run.grad[i], 0.0f) << i;
  }
  {
    SCOPED_TRACE("one feature: a single cell to pool and to attend to");
    IclDims dims = tails;
    // With a single feature, each attention in the grid attends to one cell. That softmax is
    // exactly 1 whatever the score, so the query and key weights get nothing while the value
    // weights still do.
    dims.n_features = 1;
    const IclModel model = RandomModel(dims, 23);
    const Rows rows(dims, 14, 24);
    const FastRun run(model, rows.AsBatch(8), 0.0f, 0, 0);
    EXPECT_TRUE(AllZero(Slice(model, run.grad, "rc.u")));
    for (int L = 0; L < dims.grid_layers; ++L) {
      EXPECT_TRUE(AllZero(Slice(model, run.grad, "g" + std::to_string(L) + ".fa.Wq")));
      EXPECT_TRUE(AllZero(Slice(model, run.grad, "g" + std::to_string(L) + ".fa.Wk")));
    }
    EXPECT_FALSE(AllZero(Slice(model, run.grad, "g0.fa.Wv")));
  }
  {
    SCOPED_TRACE("missing cells");
    const IclModel model = RandomModel(tails, 25);
    // none has no missing cell. all has every cell missing, with x zeroed as well. Each embedding
    // path must then be exactly silent in the batch that never uses it.
    Rows none(tails, 14, 26), all = none;
    for (size_t i = 0; i < none.x.size(); ++i) {
      none.missing[i] = 0;
      all.missing[i] = 1;
      all.x[i] = 0.0f;
    }
    const FastRun a(model, none.AsBatch(8), 0.0f, 0, 0), b(model, all.AsBatch(8), 0.0f, 0, 0);
    EXPECT_TRUE(AllZero(Slice(model, a.grad, "emb.u_miss")));
    EXPECT_FALSE(AllZero(Slice(model, a.grad, "emb.w_col")));
    EXPECT_TRUE(AllZero(Slice(model, b.grad, "emb.w_col")));
    EXPECT_FALSE(AllZero(Slice(model, b.grad, "emb.u_miss")));
  }
  {
    SCOPED_TRACE("classes absent from the context");
    const IclModel model = RandomModel(tails, 27);  // four classes
    Rows rows(tails, 14, 28);
    // Only labels 1 and 3 occur. With the first 8 rows as context, classes 0 and 2 never appear
    // there.
    for (int i = 0; i < 14; ++i) rows.y[static_cast<size_t>(i)] = i % 2 == 0 ? 1.0f : 3.0f;
    const FastRun run(model, rows.AsBatch(8), 0.0f, 0, 0);
    const std::vector<float> Wy = Slice(model, run.grad, "lb.Wy");
    const int64_t r = tails.row_dim;
    for (const int c : {0, 2}) {
      // lb.Wy holds one row of row_dim floats per class; class c spans [c*r, (c+1)*r). Absent
      // classes must keep an all-zero row.
      EXPECT_TRUE(AllZero(std::vector<float>(Wy.begin() + c * r, Wy.begin() + (c + 1) * r))) << "class " << c;
    }
    for (const int c : {1, 3}) {
      EXPECT_FALSE(AllZero(std::vector<float>(Wy.begin() + c * r, Wy.begin() + (c + 1) * r))) << "class " << c;
    }
  }
}

TEST(IclBackwardTest, ClassOfAContextRowSaturatesForLabelsBeyondTheIntegerRange) {
  // Each context label's row of d_row_in goes to its class's row of "lb.Wy",
  // one float addition per row in row order; labels past the int32 range
  // (where truncating y + 0.5 would be undefined) take the nearest class.
  IclDims dims = Shapes()[1].dims;
  dims.n_classes = 3;
  dims.n_out = 3;
  const IclModel model = RandomModel(dims, 29);
  Rows rows(dims, 9, 30);
  // Expected classes for these labels: 2.6 takes the last class, 2; 1.4 takes 1; -0.7 takes 0. 3e9
  // and 1e30 saturate to 2, and -3e9 saturates to 0.
  const float labels[] = {2.6f, 1.4f, -0.7f, 3e9f, -3e9f, 1e30f};
  const int classes[] = {2, 1, 0, 2, 0, 2};
  for (size_t i = 0; i < std::size(labels); ++i) rows.y[i] = labels[i];
  // The six labelled rows are the context rows; the remaining three are queries.
  const FastRun run(model, rows.AsBatch(static_cast<int32_t>(std::size(labels))), 0.0f, 0, 0);
  const int64_t r = dims.row_dim;
  // The expectation starts from zero and adds each context row's d_row_in with one float addition,
  // in row order. That mirrors the kernel's chain, so the comparison can be bit for bit.
  std::vector<float> want(static_cast<size_t>(3 * r), 0.0f);
  for (size_t i = 0; i < std::size(labels); ++i) {
    for (int64_t k = 0; k < r; ++k) {
      float& e = want[static_cast<size_t>(classes[i] * r + k)];
      e = e + run.ws.d_row_in[i * static_cast<size_t>(r) + static_cast<size_t>(k)];
    }
  }
  EXPECT_TRUE(BitsEqual(Slice(model, run.grad, "lb.Wy"), want));
}

TEST(IclBackwardTest, AQueryRowsInputGradientIgnoresOtherQueryRowsLabels) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const IclModel model = RandomModel(s.dims, 31);
    Rows rows(s.dims, 16, 32);
    // With 10 context rows out of 16, rows 10 to 15 are queries. Row 13 is the one whose label
    // changes.
    const FastRun a(model, rows.AsBatch(10), 0.0f, 0, 0);
    // Another class among those the loss tells apart (one per output, two for one logit).
    const int classes = s.dims.n_out == 1 ? 2 : std::min(s.dims.n_classes, s.dims.n_out);
    // The old label is clamped into [0, classes), so the modulo step below always moves to a
    // different valid class.
    const int was = std::min(static_cast<int>(rows.y[13]), classes - 1);
    // For classification the label moves to the next class, wrapping around, e.g. 2 of 3 becomes
    // 0. For regression it shifts by 2.
    rows.y[13] = s.dims.is_classification ? static_cast<float>((was + 1) % classes) : rows.y[13] + 2.0f;
    const FastRun b(model, rows.AsBatch(10), 0.0f, 0, 0);
    const int64_t r = s.dims.row_dim, cell_row = s.dims.n_features * s.dims.d_model;
    // The other query rows' input gradients, both row and cell, must stay identical bit for bit.
    // Row 13's own row gradient must change.
    for (const int64_t i : {10, 11, 12, 14, 15}) {
      EXPECT_TRUE(BitsEqual(a.ws.d_row_in.data() + i * r, b.ws.d_row_in.data() + i * r, r)) << "row " << i;
      EXPECT_TRUE(BitsEqual(a.ws.d_cell.data() + i * cell_row, b.ws.d_cell.data() + i * cell_row, cell_row))
          << "row " << i;
    }
    EXPECT_FALSE(BitsEqual(a.ws.d_row_in.data() + 13 * r, b.ws.d_row_in.data() + 13 * r, r));
  }
}

TEST(IclBackwardTest, MasksAreRegeneratedFromTheStep) {
  const IclDims dims = Shapes()[2].dims;
  const IclModel model = RandomModel(dims, 33);
  const Rows rows(dims, 20, 34);
  const Batch batch = rows.AsBatch(12);
  // Same seed and step must reproduce the gradient exactly. Step 4 instead of 3 must change it,
  // because the masks depend on the step.
  const FastRun a(model, batch, 0.2f, 7, 3), again(model, batch, 0.2f, 7, 3), next(model, batch, 0.2f, 7, 4);
  EXPECT_TRUE(BitsEqual(a.grad, again.grad));
  EXPECT_FALSE(BitsEqual(a.grad, next.grad));
  // Without dropout the step plays no part.
  const FastRun b(model, batch, 0.0f, 7, 3), c(model, batch, 0.0f, 8, 4);
  EXPECT_TRUE(BitsEqual(b.grad, c.grad));
}

TEST(IclBackwardTest, TwiceWithoutZeroingAddsTheGradientTwice) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const IclModel model = RandomModel(s.dims, 35);
    const Rows rows(s.dims, 23, 36);
    // The second argument turns on row weights, so weighted sums are also checked for doubling.
    const Batch batch = rows.AsBatch(15, true);
    FastRun run(model, batch, 0.1f, 5, 6);
    std::vector<float> twice = run.grad;
    // A second Backward on the same workspace and dlogits adds into twice, which already holds the
    // first pass's gradient.
    IclNetwork(s.dims).Backward(model, batch, run.ws, run.dlogits.data(), twice, 0.1f, 5, 6);
    for (const IclModel::TensorInfo& t : model.tensors) {
      // The chains of the other tensors continue from the first pass's sums,
      // so their rounding is relative to the terms: the tensor's largest
      // element bounds it.
      float scale = 0.0f;
      // scale is the tensor's largest |2g|, which sets the tolerance 1e-5 * scale for tensors
      // built from longer chains.
      for (size_t i = t.offset; i < t.offset + t.size; ++i) scale = std::max(scale, std::fabs(2.0f * run.grad[i]));
      for (size_t i = t.offset; i < t.offset + t.size; ++i) {
        if (AddedOnce(t.name)) {
          // A tensor fed by one converted sum s goes 0 + s = s after the first pass and s + s
          // after the second. s + s is exactly 2s in float, so these must match exactly.
          ASSERT_EQ(twice[i], 2.0f * run.grad[i]) << t.name << "[" << i - t.offset << "]";
        } else {
          ASSERT_NEAR(twice[i], 2.0f * run.grad[i], 1e-5 * scale) << t.name << "[" << i - t.offset << "]";
        }
      }
    }
  }
}

TEST(IclBackwardTest, LeavesWhatForwardKeptUnchanged) {
  // The next step's Forward overwrites the workspace, but the context cache
  // and the loss read it after a Backward too: the activations, the caches
  // and the logits must come out as Forward left them.
  const IclDims dims = Shapes()[1].dims;
  const IclModel model = RandomModel(dims, 37);
  const Rows rows(dims, 19, 38);
  const Batch batch = rows.AsBatch(11);
  const IclNetwork net(dims);
  Workspace ws;
  net.Forward(model, batch, ws, 0.1f, 3, 4);
  std::vector<float> dlogits(static_cast<size_t>(19 * dims.n_out)), grad(model.params.size(), 0.0f);
  net.Loss(model, batch, ws, dlogits.data());
  // A full copy taken before Backward, for member-by-member comparison afterwards.
  const Workspace before = ws;
  net.Backward(model, batch, ws, dlogits.data(), grad, 0.1f, 3, 4);
  // Pointers to members let one loop compare each named activation buffer of the copy and of the
  // live workspace.
  for (const auto member : {&Workspace::cell, &Workspace::cell_branch, &Workspace::rc_xhat, &Workspace::rc_rstd,
                            &Workspace::rc_value, &Workspace::rc_attn, &Workspace::rc_pooled, &Workspace::row_z,
                            &Workspace::row, &Workspace::row_branch, &Workspace::head_xhat, &Workspace::head_rstd,
                            &Workspace::logits}) {
    EXPECT_TRUE(BitsEqual(ws.*member, before.*member));
  }
  // Each grid layer's cached normalised inputs, projections, contexts and rstd values must also be
  // unchanged.
  for (size_t L = 0; L < ws.grid_cache.size(); ++L) {
    const auto& a = ws.grid_cache[L];
    const auto& b = before.grid_cache[L];
    for (const auto member : {&Workspace::GridLayerCache::fa_xhat, &Workspace::GridLayerCache::fa_q,
                              &Workspace::GridLayerCache::fa_k, &Workspace::GridLayerCache::fa_v,
                              &Workspace::GridLayerCache::fa_ctx, &Workspace::GridLayerCache::sa_xhat,
                              &Workspace::GridLayerCache::sa_q, &Workspace::GridLayerCache::sa_k,
                              &Workspace::GridLayerCache::sa_v, &Workspace::GridLayerCache::sa_ctx,
                              &Workspace::GridLayerCache::ff_xhat, &Workspace::GridLayerCache::ff_pre,
                              &Workspace::GridLayerCache::fa_rstd, &Workspace::GridLayerCache::sa_rstd,
                              &Workspace::GridLayerCache::ff_rstd}) {
      EXPECT_TRUE(BitsEqual(a.*member, b.*member)) << "grid layer " << L;
    }
  }
  // The same check for each in-context layer's attention and feed-forward caches.
  for (size_t L = 0; L < ws.icl_cache.size(); ++L) {
    const auto& a = ws.icl_cache[L];
    const auto& b = before.icl_cache[L];
    for (const auto member : {&Workspace::IclLayerCache::at_xhat, &Workspace::IclLayerCache::at_q,
                              &Workspace::IclLayerCache::at_k, &Workspace::IclLayerCache::at_v,
                              &Workspace::IclLayerCache::at_ctx, &Workspace::IclLayerCache::ff_xhat,
                              &Workspace::IclLayerCache::ff_pre, &Workspace::IclLayerCache::at_rstd,
                              &Workspace::IclLayerCache::ff_rstd}) {
      EXPECT_TRUE(BitsEqual(a.*member, b.*member)) << "in-context layer " << L;
    }
  }
}

}  // namespace
}  // namespace orvane::icl
