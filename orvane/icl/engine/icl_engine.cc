// Engine set-up: the two constructors, the normalised view, context sampling
// and snapshots.
#include "orvane/icl/engine/icl_engine.h"

#include <algorithm>
#include <utility>

#include "orvane/core/errors.h"
#include "orvane/core/rng.h"
#include "orvane/icl/engine/normalized_view.h"
#include "orvane/icl/network/label_class.h"

namespace orvane::icl {

// The row check comes before FromConfig and the view, so both only ever see at least 8 rows.
IclEngine::IclEngine(const Config& cfg, const Dataset* train_set) : config(cfg), train(train_set) {
  if (train->NumData() < 8) throw DataError("tier=5 requires at least 8 training rows");
  dims = IclDims::FromConfig(config, train->NumFeatures());
  BuildNormalizedView();
}

// train stays null and norm_x empty here, so GatherRows and MakeSnapshot have no rows to read.
IclEngine::IclEngine(std::shared_ptr<IclSaved> saved_state) : saved(std::move(saved_state)) {
  config.tier = 5;
  config.objective = saved->objective;
  config.num_class = saved->num_class;
  dims = saved->model.dims;
}

IclEngine::~IclEngine() = default;

void IclEngine::BuildNormalizedView() { icl::BuildNormalizedView(*train, norm_x, missing); }

void IclEngine::FillRowFromRaw(const float* raw, int num_features, const std::vector<BinMapper>& mappers,
                               float* x_out, uint8_t* missing_out) {
  NormalizeRawRows(raw, 1, num_features, mappers, x_out, missing_out);
}

// The identity order is shuffled only when there are two or more rows. k is clamped to [0, N], and
// regression takes the shuffle's first k rows.
std::vector<int32_t> IclEngine::SampleContextRows(int k, uint64_t stream) const {
  const int32_t N = train->NumData();
  std::vector<int32_t> perm(static_cast<size_t>(N));
  for (int32_t i = 0; i < N; ++i) perm[static_cast<size_t>(i)] = i;
  if (N > 1) {
    Rng rng(config.seed ^ stream);
    rng.Shuffle(perm);
  }
  const size_t m = static_cast<size_t>(std::clamp(k, 0, N));
  if (!dims.is_classification) return std::vector<int32_t>(perm.begin(), perm.begin() + static_cast<int64_t>(m));

  const int32_t classes = std::max(dims.n_classes, 1);
  std::vector<std::vector<int32_t>> buckets(static_cast<size_t>(classes));
  // Each bucket keeps the shuffled order, so a class's first rows follow the shuffle.
  for (int32_t row : perm) {
    const int32_t c = LabelClass(train->labels[static_cast<size_t>(row)], classes);
    buckets[static_cast<size_t>(c)].push_back(row);
  }
  std::vector<int32_t> taken;
  taken.reserve(m);
  // Round i takes the i-th row of each class, in class order, until m rows are taken. With bucket
  // sizes 3 and 1 and m = 4, round 0 takes both first rows, and rounds 1 and 2 take the next rows
  // of class 0. A round that finds no i-th row in any bucket ends the loop.
  for (size_t i = 0; taken.size() < m; ++i) {
    bool any = false;
    for (const std::vector<int32_t>& bucket : buckets) {
      if (taken.size() >= m) break;
      if (i < bucket.size()) {
        taken.push_back(bucket[i]);
        any = true;
      }
    }
    if (!any) break;
  }
  return taken;
}

ContextSnapshot IclEngine::MakeSnapshot(const std::vector<int32_t>& rows) const {
  const int64_t F = dims.n_features;
  const int64_t n = static_cast<int64_t>(rows.size());
  ContextSnapshot snapshot;
  snapshot.n_rows = static_cast<int32_t>(n);
  snapshot.n_features = dims.n_features;
  snapshot.x.resize(static_cast<size_t>(n * F));
  snapshot.missing.resize(static_cast<size_t>(n * F));
  snapshot.y.resize(static_cast<size_t>(n));
  snapshot.row_ids.resize(static_cast<size_t>(n));
  // The snapshot's x, missing and y are sized first because GatherRows writes through raw
  // pointers.
  GatherRows(rows.data(), n, snapshot.x.data(), snapshot.missing.data(), snapshot.y.data());
  std::copy(rows.begin(), rows.end(), snapshot.row_ids.begin());
  return snapshot;
}

void IclEngine::GatherRows(const int32_t* rows, int64_t n, float* x, uint8_t* missing_out, float* y) const {
  const int64_t F = dims.n_features;
  for (int64_t i = 0; i < n; ++i) {
    // Each row index must lie in [0, N), since it offsets into the N x F view and into the labels.
    const int64_t r = rows[i];
    std::copy_n(norm_x.begin() + r * F, F, x + i * F);
    std::copy_n(missing.begin() + r * F, F, missing_out + i * F);
    y[i] = train->labels[static_cast<size_t>(r)];
  }
}

}  // namespace orvane::icl
