// IclNetwork::BuildContextCache: one dropout-free Forward over the snapshot,
// every row a context row, then the keys and values of every layer copied
// out. The grid keys are regrouped feature-major, so the context keys of one
// column, which a predicted row's cell attends to, lie contiguously.
#include <algorithm>

#include "orvane/icl/context_snapshot.h"
#include "orvane/icl/network.h"

namespace orvane::icl {

namespace {

// The first n rows' cells of src ([row][feature][d]) into dst as
// [feature][row][d].
void FeatureMajor(const std::vector<float>& src, int64_t n, int64_t F, int64_t d, std::vector<float>& dst) {
  dst.resize(static_cast<size_t>(n * F * d));
  for (int64_t f = 0; f < F; ++f) {
    for (int64_t j = 0; j < n; ++j) {
      const float* from = src.data() + (j * F + f) * d;
      std::copy(from, from + d, dst.data() + (f * n + j) * d);
    }
  }
}

}  // namespace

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

  const int64_t n = snapshot.n_rows, F = dims.n_features, d = dims.d_model, r = dims.row_dim;
  cache.n_ctx = snapshot.n_rows;
  cache.grid_k.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.grid_v.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.icl_k.assign(static_cast<size_t>(dims.icl_layers), {});
  cache.icl_v.assign(static_cast<size_t>(dims.icl_layers), {});
  for (size_t L = 0; L < cache.grid_k.size(); ++L) {
    const auto& c = ws.grid_cache[L];
    FeatureMajor(c.sa_k, n, F, d, cache.grid_k[L]);
    FeatureMajor(c.sa_v, n, F, d, cache.grid_v[L]);
  }
  for (size_t L = 0; L < cache.icl_k.size(); ++L) {
    const auto& c = ws.icl_cache[L];
    cache.icl_k[L].assign(c.at_k.begin(), c.at_k.begin() + n * r);
    cache.icl_v[L].assign(c.at_v.begin(), c.at_v.begin() + n * r);
  }
}

}  // namespace orvane::icl
