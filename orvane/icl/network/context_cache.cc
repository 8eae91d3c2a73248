// IclNetwork::BuildContextCache, two ways to the same bits, and the sizes of
// the cache and of the chunked form's scratch.
//
// The batch form runs one dropout-free Forward over the snapshot, every row a
// context row, and copies the keys and values of every layer out of the
// workspace. It needs the whole training workspace for every context row.
//
// The chunked form (context_cache_chunks.cc, compiled per instruction-set
// level) runs the same stages layer by layer over chunks of rows, through
// buffers of one chunk and the cache itself. Each element comes out of the
// same stage code with the same operands as in Forward, so both forms give
// the same bits (tests/cpp/icl/network/predict_row_test.cc).
//
// The grid keys are regrouped feature-major, so the context keys of one
// column, which a cell attends to, lie contiguously.
#include <algorithm>

#include "orvane/icl/network/context_snapshot.h"
#include "orvane/icl/network/network.h"
#include "orvane/icl/network/network_passes.h"

namespace orvane::icl {

void FeatureMajor(const float* src, int64_t j0, int64_t rows, int64_t n, int64_t F, int64_t d, float* dst) {
  for (int64_t f = 0; f < F; ++f) {
    for (int64_t j = 0; j < rows; ++j) {
      const float* from = src + (j * F + f) * d;
      std::copy(from, from + d, dst + (f * n + j0 + j) * d);
    }
  }
}

namespace {

void Resize(std::vector<float>& v, int64_t n) { v.resize(static_cast<size_t>(n)); }

// Each sizing step calls fit(buffer, length) for every buffer it sizes: the
// build resizes, CacheBuildBytes adds up the lengths, so the count follows
// the sizing wherever it changes.
//
// The cache's vectors for n context rows of dims, every earlier content gone.
template <class Fit>
void SizeCache(const IclDims& dims, int32_t n, ContextCache& cache, Fit&& fit) {
  const int64_t cells = int64_t{n} * dims.n_features * dims.d_model, rows = int64_t{n} * dims.row_dim;
  cache.n_ctx = n;
  cache.grid_k.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.grid_v.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.icl_k.assign(static_cast<size_t>(dims.icl_layers), {});
  cache.icl_v.assign(static_cast<size_t>(dims.icl_layers), {});
  for (auto* layers : {&cache.grid_k, &cache.grid_v}) {
    for (std::vector<float>& v : *layers) fit(v, cells);
  }
  for (auto* layers : {&cache.icl_k, &cache.icl_v}) {
    for (std::vector<float>& v : *layers) fit(v, rows);
  }
}

void SizeCache(const IclDims& dims, int32_t n, ContextCache& cache) { SizeCache(dims, n, cache, Resize); }

template <class Fit>
void SizeScratch(const IclDims& dims, int n, int chunk, IclNetwork::CacheScratch& s, Fit&& fit) {
  const int64_t F = dims.n_features, d = dims.d_model, r = dims.row_dim, m = dims.ffn_mult;
  const int64_t width = std::max(F * d, r);
  for (auto* buf : {&s.cell, &s.cell_q}) fit(*buf, int64_t{n} * F * d);
  for (auto* buf : {&s.row, &s.row_q}) fit(*buf, int64_t{n} * r);
  for (auto* buf : {&s.norm, &s.q, &s.k, &s.v, &s.ctx, &s.branch}) fit(*buf, chunk * width);
  for (auto* buf : {&s.pre, &s.act}) fit(*buf, chunk * width * m);
  fit(s.pooled, int64_t{chunk} * dims.cls_queries * d);
  fit(s.row_z, int64_t{chunk} * r);
}

// The chunk a build of n context rows takes: at least one row, at most n.
int ChunkFor(int chunk_rows, int32_t n) { return std::max(1, std::min(chunk_rows, n)); }

}  // namespace

void IclNetwork::CacheScratch::Ensure(const IclDims& dims, int n, int chunk) {
  SizeScratch(dims, n, chunk, *this, Resize);
  n_ctx = n;
  chunk_rows = chunk;
}

uint64_t IclNetwork::CacheBuildBytes(const IclDims& dims, int n_ctx, int chunk_rows) {
  uint64_t floats = 0;
  const auto count = [&floats](std::vector<float>&, int64_t n) { floats += static_cast<uint64_t>(n); };
  ContextCache cache;  // gets its empty layer records only
  SizeCache(dims, n_ctx, cache, count);
  CacheScratch scratch;
  SizeScratch(dims, n_ctx, ChunkFor(chunk_rows, n_ctx), scratch, count);
  return floats * sizeof(float);
}

void IclNetwork::BuildContextCache(const IclModel& model, const ContextSnapshot& snapshot, Workspace& ws,
                                   ContextCache& cache) const {
  Batch batch;
  batch.rows = snapshot.n_rows;
  batch.n_context = snapshot.n_rows;
  batch.x = snapshot.x.data();
  batch.missing = snapshot.missing.data();
  batch.y = snapshot.y.data();
  batch.w = nullptr;
  Forward(model, batch, ws, 0.0f, 0, 0);

  const int64_t n = snapshot.n_rows, r = dims.row_dim;
  SizeCache(dims, snapshot.n_rows, cache);
  for (size_t L = 0; L < cache.grid_k.size(); ++L) {
    const auto& c = ws.grid_cache[L];
    FeatureMajor(c.sa_k.data(), 0, n, n, dims.n_features, dims.d_model, cache.grid_k[L].data());
    FeatureMajor(c.sa_v.data(), 0, n, n, dims.n_features, dims.d_model, cache.grid_v[L].data());
  }
  for (size_t L = 0; L < cache.icl_k.size(); ++L) {
    const auto& c = ws.icl_cache[L];
    std::copy_n(c.at_k.begin(), n * r, cache.icl_k[L].begin());
    std::copy_n(c.at_v.begin(), n * r, cache.icl_v[L].begin());
  }
}

void IclNetwork::BuildContextCache(const IclModel& model, const ContextSnapshot& snapshot, int chunk_rows,
                                   CacheScratch& scratch, ContextCache& cache) const {
  scratch.Ensure(dims, snapshot.n_rows, ChunkFor(chunk_rows, snapshot.n_rows));
  SizeCache(dims, snapshot.n_rows, cache);
  BuildCacheInChunks(dims, model, snapshot, scratch, cache);
}

}  // namespace orvane::icl
