/*
 * Tests Workspace::Ensure and Workspace::BytesFor. Ensure sizes each buffer for a row count and a
 * shape. A call with fewer rows of the same shape keeps the buffers and their contents. A call
 * with more rows keeps the leading contents and zeroes the layer caches. Any change of shape or
 * layer count rebuilds the buffers. ExpectSizedFor derives each expected size from the dims,
 * Scribble writes known values that later checks look for, ExpectCachesZero reads them back, and
 * HeldBytes sums capacities so they can be compared with BytesFor.
 */
#include "orvane/icl/network/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "icl/dims_fixture.h"

namespace orvane::icl {
namespace {

using testing_dims::SmallDims;

// Every buffer has the size of n rows of dims.
void ExpectSizedFor(const Workspace& ws, const IclDims& dims, size_t n) {
  // Short names for the shape, used only to derive the expected sizes below.
  const size_t F = dims.n_features, d = dims.d_model, r = dims.row_dim, Q = dims.cls_queries, m = dims.ffn_mult,
               K = dims.n_out;
  // c counts cell values (rows × features × width), b counts per-cell scalars, and e counts row
  // values. g and f are the hidden widths of the grid and in-context feed-forwards. With the shape
  // of the test below, 100 rows × 3 features × width 4 gives c = 1200.
  const size_t c = n * F * d, b = n * F, e = n * r, g = c * m, f = e * m;
  EXPECT_EQ(ws.capacity_rows, static_cast<int32_t>(n));
  EXPECT_EQ(ws.capacity_dims, dims);
  for (const std::vector<float>* v : {&ws.cell, &ws.cell_norm, &ws.cell_branch, &ws.rc_xhat, &ws.rc_value, &ws.d_cell,
                                      &ws.d_cell_norm, &ws.d_cell_q, &ws.d_cell_k, &ws.d_cell_v, &ws.d_cell_ctx,
                                      &ws.d_cell_branch, &ws.d_rc_value}) {
    EXPECT_EQ(v->size(), c);
  }
  for (const std::vector<float>* v : {&ws.row_z, &ws.row, &ws.row_norm, &ws.row_branch, &ws.head_xhat, &ws.d_row,
                                      &ws.d_row_norm, &ws.d_row_q, &ws.d_row_k, &ws.d_row_v, &ws.d_row_ctx,
                                      &ws.d_row_branch, &ws.d_row_in}) {
    EXPECT_EQ(v->size(), e);
  }
  // One hidden buffer serves both feed-forwards, so it must hold the larger of the two. For 1024
  // rows, 5 features, width 64, row width 128 and multiplier 2, g = 655360 beats f = 262144.
  EXPECT_EQ(ws.hidden_act.size(), std::max(f, g));
  EXPECT_EQ(ws.rc_rstd.size(), b);
  EXPECT_EQ(ws.rc_attn.size(), n * Q * F);
  EXPECT_EQ(ws.rc_dscore.size(), n * Q * F);
  EXPECT_EQ(ws.rc_pooled.size(), n * Q * d);
  EXPECT_EQ(ws.d_rc_pooled.size(), n * Q * d);
  EXPECT_EQ(ws.head_rstd.size(), n);
  EXPECT_EQ(ws.logits.size(), n * K);
  EXPECT_EQ(ws.d_cell_hidden.size(), g);
  EXPECT_EQ(ws.d_row_hidden.size(), f);
  // ASSERT stops the test on a wrong layer count, since the loop below would otherwise check only
  // the layers that exist.
  ASSERT_EQ(ws.grid_cache.size(), static_cast<size_t>(dims.grid_layers));
  for (const Workspace::GridLayerCache& l : ws.grid_cache) {
    for (const std::vector<float>* v : {&l.fa_xhat, &l.fa_q, &l.fa_k, &l.fa_v, &l.fa_ctx, &l.sa_xhat, &l.sa_q,
                                        &l.sa_k, &l.sa_v, &l.sa_ctx, &l.ff_xhat}) {
      EXPECT_EQ(v->size(), c);
    }
    EXPECT_EQ(l.ff_pre.size(), g);
    EXPECT_EQ(l.fa_rstd.size(), b);
    EXPECT_EQ(l.sa_rstd.size(), b);
    EXPECT_EQ(l.ff_rstd.size(), b);
  }
  ASSERT_EQ(ws.icl_cache.size(), static_cast<size_t>(dims.icl_layers));
  for (const Workspace::IclLayerCache& l : ws.icl_cache) {
    for (const std::vector<float>* v : {&l.at_xhat, &l.at_q, &l.at_k, &l.at_v, &l.at_ctx, &l.ff_xhat}) {
      EXPECT_EQ(v->size(), e);
    }
    EXPECT_EQ(l.ff_pre.size(), f);
    EXPECT_EQ(l.at_rstd.size(), n);
    EXPECT_EQ(l.ff_rstd.size(), n);
  }
}

bool AllZero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

void ExpectCachesZero(const Workspace& ws) {
  for (const Workspace::GridLayerCache& l : ws.grid_cache) {
    // Checks the same four buffers per layer that Scribble fills, so a zero here means Ensure
    // cleared them.
    EXPECT_TRUE(AllZero(l.fa_q) && AllZero(l.sa_k) && AllZero(l.ff_pre) && AllZero(l.ff_rstd));
  }
  for (const Workspace::IclLayerCache& l : ws.icl_cache) {
    EXPECT_TRUE(AllZero(l.at_k) && AllZero(l.at_v) && AllZero(l.ff_pre) && AllZero(l.ff_rstd));
  }
}

void Scribble(Workspace& ws) {
  // Writes i + 1 so every cell is non-zero and tells its own index. For example, cell[799] holds
  // 800.
  for (size_t i = 0; i < ws.cell.size(); ++i) ws.cell[i] = static_cast<float>(i + 1);
  for (Workspace::GridLayerCache& l : ws.grid_cache) {
    std::fill(l.fa_q.begin(), l.fa_q.end(), 2.0f);
    std::fill(l.sa_k.begin(), l.sa_k.end(), 2.0f);
    std::fill(l.ff_pre.begin(), l.ff_pre.end(), 2.0f);
    std::fill(l.ff_rstd.begin(), l.ff_rstd.end(), 2.0f);
  }
  for (Workspace::IclLayerCache& l : ws.icl_cache) {
    std::fill(l.at_k.begin(), l.at_k.end(), 3.0f);
    std::fill(l.at_v.begin(), l.at_v.end(), 3.0f);
    std::fill(l.ff_pre.begin(), l.ff_pre.end(), 3.0f);
    std::fill(l.ff_rstd.begin(), l.ff_rstd.end(), 3.0f);
  }
}

// The bytes every buffer of the workspace holds, by capacity.
uint64_t HeldBytes(const Workspace& ws) {
  uint64_t bytes = 0;
  // Counts capacity, not size, so memory that is reserved but unused also counts. sizeof does not
  // evaluate v[0], so an empty vector adds 0.
  const auto add = [&bytes](const auto& v) { bytes += v.capacity() * sizeof(v[0]); };
  for (const std::vector<float>* v :
       {&ws.cell, &ws.cell_norm, &ws.cell_branch, &ws.hidden_act, &ws.rc_xhat, &ws.rc_rstd, &ws.rc_value, &ws.rc_attn,
        &ws.rc_pooled, &ws.rc_dscore, &ws.row_z, &ws.row, &ws.row_norm, &ws.row_branch, &ws.head_xhat,
        &ws.head_rstd, &ws.logits, &ws.d_cell, &ws.d_cell_norm, &ws.d_cell_q, &ws.d_cell_k, &ws.d_cell_v,
        &ws.d_cell_ctx, &ws.d_cell_branch, &ws.d_cell_hidden, &ws.d_row, &ws.d_row_norm, &ws.d_row_q, &ws.d_row_k,
        &ws.d_row_v, &ws.d_row_ctx, &ws.d_row_branch, &ws.d_row_hidden, &ws.d_row_in, &ws.d_rc_pooled,
        &ws.d_rc_value}) {
    add(*v);
  }
  for (const Workspace::GridLayerCache& l : ws.grid_cache) {
    for (const std::vector<float>* v : {&l.fa_xhat, &l.fa_q, &l.fa_k, &l.fa_v, &l.fa_ctx, &l.sa_xhat, &l.sa_q,
                                        &l.sa_k, &l.sa_v, &l.sa_ctx, &l.ff_xhat, &l.ff_pre, &l.fa_rstd, &l.sa_rstd,
                                        &l.ff_rstd}) {
      add(*v);
    }
  }
  for (const Workspace::IclLayerCache& l : ws.icl_cache) {
    for (const std::vector<float>* v :
         {&l.at_xhat, &l.at_q, &l.at_k, &l.at_v, &l.at_ctx, &l.ff_xhat, &l.ff_pre, &l.at_rstd, &l.ff_rstd}) {
      add(*v);
    }
  }
  return bytes;
}

// A run checks BytesFor before it sizes its workspace: it must be what
// Ensure then allocates, for every shape.
TEST(WorkspaceTest, BytesForIsWhatEnsureAllocates) {
  IclDims wide = SmallDims();
  // The wide shape changes features, multiplier and both layer counts, so a size term missed by
  // BytesFor would show in at least one case.
  wide.n_features = 37;
  wide.ffn_mult = 4;
  wide.grid_layers = 3;
  wide.icl_layers = 2;
  for (const IclDims& dims : {SmallDims(), wide}) {
    // 1 row, a row count that is not a power of two, and a larger batch.
    for (int rows : {1, 7, 64}) {
      SCOPED_TRACE(rows);
      Workspace ws;
      ws.Ensure(dims, rows);
      EXPECT_EQ(Workspace::BytesFor(dims, rows), HeldBytes(ws));
      // Rules out BytesFor and HeldBytes agreeing only because both are zero.
      EXPECT_GT(HeldBytes(ws), 0u);
    }
  }
}

TEST(WorkspaceTest, NewWorkspaceIsEmpty) {
  const Workspace ws;
  // A new workspace holds no rows, so the first Ensure must size every buffer.
  EXPECT_EQ(ws.capacity_rows, 0);
  EXPECT_TRUE(ws.cell.empty() && ws.grid_cache.empty() && ws.icl_cache.empty() && ws.d_rc_value.empty());
}

TEST(WorkspaceTest, FewerRowsOfTheSameShapeChangeNothing) {
  const IclDims dims = SmallDims();
  Workspace ws;
  ws.Ensure(dims, 100);
  ExpectSizedFor(ws, dims, 100);
  Scribble(ws);
  const float* cell = ws.cell.data();
  // Asking for fewer rows must neither shrink nor clear anything. The next call, back to 100 rows,
  // must then find the old buffers, at the same address and with the scribbled values.
  ws.Ensure(dims, 40);
  ws.Ensure(dims, 100);
  ExpectSizedFor(ws, dims, 100);
  EXPECT_EQ(ws.cell.data(), cell);
  EXPECT_EQ(ws.cell[799], 800.0f);
  // Layer caches also keep their contents when no resize happens.
  EXPECT_EQ(ws.grid_cache[0].sa_k[5], 2.0f);
  EXPECT_EQ(ws.icl_cache[0].at_v[5], 3.0f);
}

TEST(WorkspaceTest, MoreRowsKeepLeadingContentsAndZeroTheCaches) {
  const IclDims dims = SmallDims();
  Workspace ws;
  ws.Ensure(dims, 100);
  Scribble(ws);
  // Growing from 100 to 150 rows reallocates all buffers.
  ws.Ensure(dims, 150);
  ExpectSizedFor(ws, dims, 150);
  const size_t cells_100 = 100 * 3 * 4;  // rows x F x d
  // The first 100 × 3 × 4 cells keep their values i + 1, and every cell after them reads 0.
  for (size_t i = 0; i < cells_100; ++i) ASSERT_EQ(ws.cell[i], static_cast<float>(i + 1)) << i;
  for (size_t i = cells_100; i < ws.cell.size(); ++i) ASSERT_EQ(ws.cell[i], 0.0f) << i;
  // Caches hold state tied to a row count, so growth zeroes them instead of keeping them.
  ExpectCachesZero(ws);
}

TEST(WorkspaceTest, ChangedLayerCountsRebuild) {
  const IclDims dims = SmallDims();
  {
    SCOPED_TRACE("one more grid layer, same rows");
    Workspace ws;
    ws.Ensure(dims, 100);
    Scribble(ws);
    IclDims deeper = dims;
    // One more grid layer rebuilds the buffers even though the row count does not change.
    deeper.grid_layers += 1;
    ws.Ensure(deeper, 100);
    ExpectSizedFor(ws, deeper, 100);
    ExpectCachesZero(ws);
  }
  {
    SCOPED_TRACE("other in-context layers, fewer rows");
    Workspace ws;
    ws.Ensure(dims, 100);
    Scribble(ws);
    IclDims other = dims;
    other.icl_layers = 3;
    // A different in-context layer count rebuilds the buffers even though 10 rows fit in the 100
    // already held, and the capacity drops to 10.
    ws.Ensure(other, 10);
    ExpectSizedFor(ws, other, 10);
    ExpectCachesZero(ws);
  }
}

// Buffers sized for one shape are too short for a wider one: any change of the
// shape must resize, even with fewer rows than the workspace holds.
TEST(WorkspaceTest, ChangedShapeResizes) {
  struct Case {
    const char* what;
    // A pointer to a member lets one loop change each dimension in turn.
    int32_t IclDims::*field;
    int32_t value;
  };
  const Case cases[] = {
      {"wider F", &IclDims::n_features, 5},  {"narrower F", &IclDims::n_features, 2},
      {"wider d", &IclDims::d_model, 8},    {"wider r", &IclDims::row_dim, 16},
      {"more Q", &IclDims::cls_queries, 4},  {"larger m", &IclDims::ffn_mult, 3},
      {"more K", &IclDims::n_out, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace ws;
    ws.Ensure(SmallDims(), 100);
    IclDims changed = SmallDims();
    changed.*c.field = c.value;
    // After the shape changes, capacity follows the 40 rows now asked for, not the 100 held
    // before.
    ws.Ensure(changed, 40);
    ExpectSizedFor(ws, changed, 40);
    ws.Ensure(changed, 30);
    // A later call with 30 rows of the changed shape keeps the capacity at 40.
    ExpectSizedFor(ws, changed, 40);
  }
}

TEST(WorkspaceTest, HiddenActivationsFitTheLargerFeedForward) {
  IclDims dims;
  dims.n_features = 5;
  dims.d_model = 64;
  dims.ffn_mult = 2;
  dims.row_dim = 128;
  Workspace ws;
  ws.Ensure(dims, 1024);
  EXPECT_EQ(ws.hidden_act.size(), 655360u);  // grid: 1024 * 5 * 64 * 2
  // With one feature, the grid needs 1024 × 1 × 64 × 2 = 131072, so the in-context size of 262144
  // becomes the larger. Changing the feature count is a change of shape, so the buffer is resized
  // down to that size.
  dims.n_features = 1;
  ws.Ensure(dims, 1024);
  EXPECT_EQ(ws.hidden_act.size(), 262144u);  // in-context: 1024 * 128 * 2
}

}  // namespace
}  // namespace orvane::icl
