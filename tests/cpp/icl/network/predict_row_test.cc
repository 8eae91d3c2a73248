// Prediction against a cached context: activations bit-identical to Forward's
// for query rows whose context rows are the snapshot, the head within float
// rounding, the cache (built by the batch pass and chunk by chunk) and the
// neighbour weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "icl/bits.h"
#include "icl/dims_fixture.h"
#include "icl/kernel_reference.h"
#include "icl/network_fixture.h"
#include "orvane/icl/network/context_snapshot.h"
#include "orvane/icl/network/network.h"

namespace orvane::icl {
namespace {

using testing::BitsEqual;
using testing::RandomModel;
using testing::Rows;
using testing_dims::Shape;

// Q = 2 and m = 2 throughout: prediction's stages are those of the batch
// pass, whose own tests sweep them.
IclDims Dims(int F, int C, int K, int d, int r, int G, int T, int H, bool cls) {
  return testing_dims::Dims(F, C, K, d, r, G, T, H, 2, 2, cls);
}

std::vector<Shape> Shapes() {
  return {
      {"multiclass", Dims(5, 3, 3, 12, 20, 2, 2, 2, true)},
      {"regression", Dims(4, 0, 1, 8, 16, 1, 2, 4, false)},
      {"binary, in-context head width 32", Dims(3, 2, 1, 8, 64, 1, 1, 2, true)},
      {"one head", Dims(2, 0, 1, 5, 7, 1, 1, 1, false)},
      {"one feature, head widths 1 and 3", Dims(1, 3, 3, 8, 24, 1, 1, 8, true)},
      {"three heads", Dims(3, 4, 4, 12, 18, 1, 2, 3, true)},
  };
}

ContextSnapshot Snapshot(const Rows& rows) {
  ContextSnapshot s;
  s.n_rows = rows.rows();
  s.n_features = rows.F;
  s.x = rows.x;
  s.missing = rows.missing;
  s.y = rows.y;
  s.row_ids.resize(static_cast<size_t>(s.n_rows));
  std::iota(s.row_ids.begin(), s.row_ids.end(), 0);
  return s;
}

// The snapshot's rows followed by the query rows, as one batch's rows.
Rows Joined(const Rows& context, const Rows& queries) {
  Rows all = context;
  all.x.insert(all.x.end(), queries.x.begin(), queries.x.end());
  all.missing.insert(all.missing.end(), queries.missing.begin(), queries.missing.end());
  all.y.insert(all.y.end(), queries.y.begin(), queries.y.end());
  all.w.insert(all.w.end(), queries.w.begin(), queries.w.end());
  return all;
}

// PredictRow and PredictRows of kQueries query rows (more than one prediction
// group, one of them equal to the first context row) against a snapshot of
// n_context rows, beside Forward of the same rows as query rows of one batch.
void ExpectPredictionsMatchForward(const IclDims& dims, int32_t n_context) {
  const IclModel model = RandomModel(dims, 31);
  const IclNetwork net(dims);
  const Rows context(dims, n_context, 33);
  constexpr int kQueries = IclNetwork::kGroupRows + 6;
  Rows queries(dims, kQueries, 35);
  if (n_context > 0) {
    std::copy(context.x.begin(), context.x.begin() + dims.n_features, queries.x.begin() + 5 * dims.n_features);
    std::copy(context.missing.begin(), context.missing.begin() + dims.n_features,
              queries.missing.begin() + 5 * dims.n_features);
  }
  Workspace ws;
  ContextCache cache;
  net.BuildContextCache(model, Snapshot(context), ws, cache);
  Workspace batch_ws;
  const Rows all = Joined(context, queries);
  net.Forward(model, all.AsBatch(context.rows()), batch_ws, 0.0f, 0, 0);

  const int64_t r = dims.row_dim, K = dims.n_out, n = context.rows(), F = dims.n_features;
  IclNetwork::RowScratch scratch;
  std::vector<double> out(static_cast<size_t>(K)), batched(static_cast<size_t>(kQueries * K));
  std::vector<float> attn(static_cast<size_t>(n)), batched_attn(static_cast<size_t>(kQueries * n));
  net.PredictRows(model, cache, queries.x.data(), queries.missing.data(), kQueries, scratch, batched.data(),
                  batched_attn.data());
  for (int64_t i = 0; i < kQueries; ++i) {
    net.PredictRow(model, cache, queries.x.data() + i * F, queries.missing.data() + i * F, scratch, out.data(),
                   attn.data());
    const int64_t b = n + i;
    // Before the head: the row stream and the head's layer-norm output.
    ASSERT_TRUE(BitsEqual(scratch.row.data(), batch_ws.row.data() + b * r, r)) << "row " << i;
    ASSERT_TRUE(BitsEqual(scratch.row_norm.data(), batch_ws.row_norm.data() + b * r, r)) << "row " << i;
    for (int64_t k = 0; k < K; ++k) {
      // Forward's float head against the double head: float rounding of a
      // sum of r products of O(1) terms.
      const double raw = dims.is_classification ? out[k] : (out[k] - model.target_mean) / model.target_scale;
      EXPECT_NEAR(raw, batch_ws.logits[static_cast<size_t>(b * K + k)], 1e-5 * (1.0 + std::fabs(raw)));
      EXPECT_EQ(out[k], batched[static_cast<size_t>(i * K + k)]);
    }
    ASSERT_TRUE(BitsEqual(attn.data(), batched_attn.data() + i * n, n));
  }
}

TEST(IclPredictRowTest, ActivationsEqualForwardForQueryRowsAgainstTheSnapshot) {
  for (const Shape& s : Shapes()) {
    // A snapshot of rows, and an empty one: every row then attends to itself alone.
    for (const int32_t n_context : {23, 0}) {
      SCOPED_TRACE(s.name + ", context rows " + std::to_string(n_context));
      ExpectPredictionsMatchForward(s.dims, n_context);
    }
  }
}

TEST(IclPredictRowTest, RegressionOutputsAreOnTheLabelScale) {
  const IclDims dims = Shapes()[1].dims;
  const IclModel model = RandomModel(dims, 37);
  const IclNetwork net(dims);
  const Rows context(dims, 12, 39), query(dims, 1, 41);
  Workspace ws;
  ContextCache cache;
  net.BuildContextCache(model, Snapshot(context), ws, cache);
  IclNetwork::RowScratch scratch;
  double out = 0.0;
  net.PredictRow(model, cache, query.x.data(), query.missing.data(), scratch, &out, nullptr);
  // The double head by hand, then mean + scale * raw in one fused step.
  const float* W = model.params.data() + model.Off("hd.W");
  double raw = model.params[model.Off("hd.b")];
  for (int64_t e = 0; e < dims.row_dim; ++e) raw = std::fma(static_cast<double>(scratch.row_norm[e]), W[e], raw);
  EXPECT_EQ(out, std::fma(model.target_scale, raw, model.target_mean));
}

TEST(IclPredictRowTest, TheCacheHoldsTheSnapshotsKeysAndValuesAndIsRebuiltTheSame) {
  const IclDims dims = Shapes()[0].dims;
  const IclModel model = RandomModel(dims, 43);
  const IclNetwork net(dims);
  const Rows context(dims, 17, 45);
  Workspace ws, plain;
  ContextCache a, b;
  net.BuildContextCache(model, Snapshot(context), ws, a);
  net.BuildContextCache(model, Snapshot(context), ws, b);
  EXPECT_EQ(a.n_ctx, 17);
  EXPECT_EQ(a.grid_k, b.grid_k);
  EXPECT_EQ(a.grid_v, b.grid_v);
  EXPECT_EQ(a.icl_k, b.icl_k);
  EXPECT_EQ(a.icl_v, b.icl_v);
  // The workspace is that of a dropout-free Forward over the snapshot, every
  // row a context row; the grid keys come out feature-major.
  net.Forward(model, context.AsBatch(17), plain, 0.0f, 0, 0);
  EXPECT_EQ(ws.logits, plain.logits);
  EXPECT_EQ(ws.row, plain.row);
  const int64_t F = dims.n_features, d = dims.d_model, n = 17;
  ASSERT_EQ(a.grid_k.size(), 2u);
  ASSERT_EQ(a.icl_k.size(), 2u);
  for (size_t L = 0; L < 2; ++L) {
    ASSERT_EQ(a.grid_k[L].size(), static_cast<size_t>(n * F * d));
    for (int64_t f = 0; f < F; ++f) {
      for (int64_t j = 0; j < n; ++j) {
        for (int64_t k = 0; k < d; ++k) {
          ASSERT_EQ(a.grid_k[L][(f * n + j) * d + k], plain.grid_cache[L].sa_k[(j * F + f) * d + k]);
          ASSERT_EQ(a.grid_v[L][(f * n + j) * d + k], plain.grid_cache[L].sa_v[(j * F + f) * d + k]);
        }
      }
    }
    const std::vector<float> at_k(plain.icl_cache[L].at_k.begin(),
                                  plain.icl_cache[L].at_k.begin() + n * dims.row_dim);
    EXPECT_EQ(a.icl_k[L], at_k);
  }
}

// Floats held (by size) in the cache and in the scratch of a chunked build.
uint64_t BuildFloats(const ContextCache& cache, const IclNetwork::CacheScratch& s) {
  uint64_t n = 0;
  for (const auto* layers : {&cache.grid_k, &cache.grid_v, &cache.icl_k, &cache.icl_v}) {
    for (const std::vector<float>& v : *layers) n += v.size();
  }
  for (const std::vector<float>* v : {&s.cell, &s.cell_q, &s.row, &s.row_q, &s.norm, &s.q, &s.k, &s.v, &s.ctx,
                                      &s.branch, &s.pre, &s.act, &s.pooled, &s.row_z}) {
    n += v->size();
  }
  return n;
}

void ExpectSameLayers(const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& want,
                      const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t L = 0; L < got.size(); ++L) EXPECT_TRUE(BitsEqual(got[L], want[L])) << what << " layer " << L;
}

// The chunked build against the batch pass's, over chunk sizes that leave
// tails, chunks of one row (a query alone, not in a group of vector lanes), a
// context smaller than one chunk and an empty one; one scratch and one cache
// serve every build of a shape, so each build also discards the last one's.
// What a build holds is what CacheBuildBytes counts beforehand.
TEST(IclPredictRowTest, TheChunkedCacheIsTheBatchPassCacheBitForBit) {
  std::vector<Shape> shapes = testing_dims::TailShapes();
  shapes.push_back({"default head widths 16 and 32", testing_dims::Dims(3, 2, 1, 64, 128, 2, 2, 4, 2, 2, true)});
  shapes.push_back({"no in-context layer", testing_dims::Dims(3, 3, 3, 8, 16, 2, 0, 2, 2, 2, true)});
  shapes.push_back({"no grid layer", testing_dims::Dims(3, 0, 1, 8, 16, 0, 2, 2, 2, 2, false)});
  struct Case {
    int32_t context_rows;
    int chunk_rows;
  };
  const Case cases[] = {{23, 1}, {23, 4}, {23, 7}, {23, 8}, {23, 22}, {23, 23}, {5, 64}, {0, 8}, {17, 16}};
  for (const Shape& s : shapes) {
    const IclModel model = RandomModel(s.dims, 71);
    const IclNetwork net(s.dims);
    IclNetwork::CacheScratch scratch;
    ContextCache chunked;
    for (const Case& c : cases) {
      SCOPED_TRACE(s.name + ", context rows " + std::to_string(c.context_rows) + ", chunks of " +
                   std::to_string(c.chunk_rows));
      const ContextSnapshot snapshot = Snapshot(Rows(s.dims, c.context_rows, 73 + c.context_rows));
      Workspace ws;
      ContextCache batch;
      net.BuildContextCache(model, snapshot, ws, batch);
      net.BuildContextCache(model, snapshot, c.chunk_rows, scratch, chunked);
      EXPECT_EQ(chunked.n_ctx, c.context_rows);
      ExpectSameLayers(chunked.grid_k, batch.grid_k, "grid keys");
      ExpectSameLayers(chunked.grid_v, batch.grid_v, "grid values");
      ExpectSameLayers(chunked.icl_k, batch.icl_k, "in-context keys");
      ExpectSameLayers(chunked.icl_v, batch.icl_v, "in-context values");
      EXPECT_EQ(4 * BuildFloats(chunked, scratch), IclNetwork::CacheBuildBytes(s.dims, c.context_rows, c.chunk_rows));
    }
  }
}

// The neighbour weights from the last layer's probabilities of the same rows
// as query rows of a batch: per head in order, attn[j] += p_j / H in float,
// then a rescale by the float reciprocal of their double sum (+ 1e-30).
std::vector<float> ExpectedNeighbours(const IclDims& dims, const Workspace& batch_ws, int64_t n, int64_t row) {
  const auto& last = batch_ws.icl_cache.back();
  const int64_t r = dims.row_dim, H = dims.heads, dh = r / H;
  std::vector<float> attn(static_cast<size_t>(n), 0.0f);
  for (int64_t h = 0; h < H; ++h) {
    std::vector<const float*> keys, vals;
    for (int64_t j = 0; j <= n; ++j) {
      const int64_t at = (j < n ? j : row) * r + h * dh;
      keys.push_back(last.at_k.data() + at);
      vals.push_back(last.at_v.data() + at);
    }
    std::vector<float> ctx(static_cast<size_t>(dh)), p;
    reference::Attend(last.at_q.data() + row * r + h * dh, keys, vals, dh, ctx.data(), p);
    for (int64_t j = 0; j < n; ++j) attn[static_cast<size_t>(j)] += p[static_cast<size_t>(j)] / static_cast<float>(H);
  }
  double sum = 0.0;
  for (float a : attn) sum += static_cast<double>(a);
  const float inv = static_cast<float>(1.0 / (sum + 1e-30));
  for (float& a : attn) a = a * inv;
  return attn;
}

TEST(IclPredictRowTest, NeighbourWeightsAreZeroWhenEveryContextProbabilityUnderflows) {
  // One head, and the last layer's queries and keys a large multiple of its
  // plain layer-norm output, whose length is about sqrt(r) in every row: a
  // row's own score then exceeds every context score by far more than expf's
  // range, its own probability is 1, and the weights stay 0.
  const IclDims dims = Shapes()[3].dims;
  IclModel model = RandomModel(dims, 59);
  const int64_t r = dims.row_dim;
  const std::string last = "t" + std::to_string(dims.icl_layers - 1) + ".at";
  for (const char* leaf : {".Wq", ".Wk"}) {
    float* W = model.params.data() + model.Off(last + leaf);
    for (int64_t j = 0; j < r; ++j) {
      for (int64_t k = 0; k < r; ++k) W[j * r + k] = j == k ? 100.0f : 0.0f;
    }
  }
  std::fill_n(model.params.begin() + static_cast<int64_t>(model.Off(last + ".ln_g")), r, 1.0f);
  std::fill_n(model.params.begin() + static_cast<int64_t>(model.Off(last + ".ln_b")), r, 0.0f);
  const IclNetwork net(dims);
  const Rows context(dims, 15, 61), queries(dims, 5, 63);
  Workspace ws;
  ContextCache cache;
  net.BuildContextCache(model, Snapshot(context), ws, cache);
  std::vector<double> out(static_cast<size_t>(5 * dims.n_out));
  std::vector<float> attn(static_cast<size_t>(5 * 15), 7.0f);
  IclNetwork::RowScratch scratch;
  net.PredictRows(model, cache, queries.x.data(), queries.missing.data(), 5, scratch, out.data(), attn.data());
  for (float a : attn) EXPECT_EQ(a, 0.0f);
}

TEST(IclPredictRowTest, NeighbourWeightsSumToOneAndAreTheContextShareAtOneHead) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const IclDims& dims = s.dims;
    const IclModel model = RandomModel(dims, 47);
    const IclNetwork net(dims);
    const Rows context(dims, 19, 49), queries(dims, 6, 51);
    Workspace ws, batch_ws;
    ContextCache cache;
    net.BuildContextCache(model, Snapshot(context), ws, cache);
    const int64_t n = 19, r = dims.row_dim;
    std::vector<double> out(static_cast<size_t>(6 * dims.n_out));
    std::vector<float> attn(static_cast<size_t>(6 * n));
    IclNetwork::RowScratch scratch;
    net.PredictRows(model, cache, queries.x.data(), queries.missing.data(), 6, scratch, out.data(), attn.data());
    net.Forward(model, Joined(context, queries).AsBatch(19), batch_ws, 0.0f, 0, 0);
    const auto& last = batch_ws.icl_cache.back();
    for (int64_t i = 0; i < 6; ++i) {
      double sum = 0.0;
      for (int64_t j = 0; j < n; ++j) sum += attn[static_cast<size_t>(i * n + j)];
      EXPECT_NEAR(sum, 1.0, 1e-6);
      EXPECT_TRUE(BitsEqual(attn.data() + i * n, ExpectedNeighbours(dims, batch_ws, n, n + i).data(), n)) << i;
      if (dims.heads != 1) continue;
      // One head: the last layer's probabilities of the context slots over
      // their total 1 - p_self.
      std::vector<const float*> keys, vals;
      for (int64_t j = 0; j <= n; ++j) {
        const int64_t row = j < n ? j : n + i;
        keys.push_back(last.at_k.data() + row * r);
        vals.push_back(last.at_v.data() + row * r);
      }
      std::vector<float> ctx(static_cast<size_t>(r)), p;
      reference::Attend(last.at_q.data() + (n + i) * r, keys, vals, r, ctx.data(), p);
      for (int64_t j = 0; j < n; ++j) {
        EXPECT_NEAR(attn[static_cast<size_t>(i * n + j)], p[static_cast<size_t>(j)] / (1.0 - p[static_cast<size_t>(n)]),
                    1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::icl
