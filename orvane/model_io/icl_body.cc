#include "orvane/model_io/icl_body.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orvane/core/errors.h"
#include "orvane/core/setting_rules.h"

namespace orvane::model_io {

namespace {

constexpr uint8_t kEngineTag = 1;

// The dims' I32 fields in their stored order, for the writer (const dims) and
// the reader alike.
template <class Dims>
auto DimsFields(Dims& d) {
  return std::array{&d.n_features, &d.n_classes,    &d.n_out, &d.d_model,     &d.row_dim,
                    &d.grid_layers, &d.icl_layers, &d.heads, &d.cls_queries, &d.ffn_mult};
}
constexpr size_t kDimsBytes = 4 * std::tuple_size_v<decltype(DimsFields(std::declval<icl::IclDims&>()))>;

[[noreturn]] void Refuse(const std::string& what) { throw IOError("Invalid model file: tier-5 " + what); }
[[noreturn]] void TruncatedSnapshot() { throw IOError("v4 model: truncated snapshot"); }

// The shape limits the settings checks give a trained network, with the
// settings' own rules; the network passes, the context cache and prediction
// rely on them without checking.
void CheckDims(const icl::IclDims& d) {
  namespace rules = setting_rules;
  const auto require = [](const char* fault, const char* field, int32_t value) {
    if (fault != nullptr) Refuse(std::string(field) + "=" + std::to_string(value) + " (" + fault + ")");
  };
  require(d.n_features >= 1 ? nullptr : "at least 1", "n_features", d.n_features);
  require(d.n_out >= 1 ? nullptr : "at least 1", "n_out", d.n_out);
  require(!d.is_classification || d.n_classes >= 2 ? nullptr : "a classifier has at least 2", "n_classes",
          d.n_classes);
  require(rules::IclHeads(d.heads), "heads", d.heads);
  require(rules::IclDModel(d.d_model, d.heads), "d_model", d.d_model);
  require(rules::IclRowDim(d.row_dim, d.heads), "row_dim", d.row_dim);
  require(rules::IclGridLayers(d.grid_layers), "grid_layers", d.grid_layers);
  require(rules::IclIclLayers(d.icl_layers), "icl_layers", d.icl_layers);
  require(rules::IclFfnMult(d.ffn_mult), "ffn_mult", d.ffn_mult);
  require(rules::IclClsQueries(d.cls_queries), "cls_queries", d.cls_queries);
}

void RequireFinite(const float* values, size_t n, const char* item) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) Refuse(std::string(item) + " " + std::to_string(i) + " is not finite");
  }
}

// The bytes of one snapshot block of `count` elements, refused before
// anything is sized when they are not all there. count < 2^62, so the
// division keeps the test exact.
const uint8_t* TakeSnapshotBlock(ByteReader& in, uint64_t count, size_t elem_bytes) {
  if (count > in.remaining() / elem_bytes) TruncatedSnapshot();
  return in.Take(static_cast<size_t>(count) * elem_bytes, "v4 snapshot");
}

// The context arrays must hold what the counts before them announce.
void CheckContextArrays(const icl::ContextSnapshot& ctx) {
  const uint64_t cells = ctx.n_rows > 0 && ctx.n_features > 0
                             ? static_cast<uint64_t>(ctx.n_rows) * static_cast<uint64_t>(ctx.n_features)
                             : 0;
  const uint64_t rows = ctx.n_rows > 0 ? static_cast<uint64_t>(ctx.n_rows) : 0;
  if (ctx.x.size() != cells || ctx.missing.size() != cells || ctx.y.size() != rows || ctx.row_ids.size() != rows) {
    throw IOError("Cannot save model: the tier-5 context arrays do not hold n_rows x n_features entries");
  }
}

void PutDims(Bytes& out, const icl::IclDims& d) {
  for (const int32_t* field : DimsFields(d)) PutI32(out, *field);
  PutU8(out, d.is_classification ? 1 : 0);
}

void PutNetwork(Bytes& out, const icl::IclModel& model) {
  PutF64(out, model.target_mean);
  PutF64(out, model.target_scale);
  PutU32(out, CountU32(model.params.size(), "the tier-5 weights"));
  PutF32s(out, model.params.data(), model.params.size());
}

void PutContext(Bytes& out, const icl::ContextSnapshot& ctx) {
  PutI32(out, ctx.n_rows);
  PutI32(out, ctx.n_features);
  PutF32s(out, ctx.x.data(), ctx.x.size());
  out.insert(out.end(), ctx.missing.begin(), ctx.missing.end());
  PutF32s(out, ctx.y.data(), ctx.y.size());
  for (int32_t id : ctx.row_ids) PutI32(out, id);
}

void ReadEngineTag(ByteReader& in) {
  if (in.remaining() < 1 || in.U8("engine tag") != kEngineTag) {
    throw IOError("v4 model: unknown engine_tag (expected 1 = ICL)");
  }
}

icl::IclDims ReadDims(ByteReader& in) {
  icl::IclDims dims;
  const uint8_t* p = in.Take(kDimsBytes, "v4 dims");
  for (int32_t* field : DimsFields(dims)) {
    *field = LoadI32(p);
    p += 4;
  }
  dims.is_classification = in.U8("v4 is_classification") != 0;
  CheckDims(dims);
  return dims;
}

// Target statistics, then the weights. The weight count is tied to the dims
// and to the bytes present before Build sizes anything from them.
void ReadNetwork(ByteReader& in, const icl::IclDims& dims, icl::IclModel& model) {
  model.target_mean = in.F64("v4 target_mean");
  model.target_scale = in.F64("v4 target_scale");
  if (!dims.is_classification &&
      !(std::isfinite(model.target_mean) && std::isfinite(model.target_scale) && model.target_scale > 0.0)) {
    Refuse("regression target statistics must be finite with a positive scale");
  }
  const uint32_t n = in.U32("v4 weight count");
  if (icl::IclModel::FloatCount(dims) != n) throw IOError("v4 model: weight count mismatch (corrupted dims?)");
  in.Need(n, 4, "v4 weights");
  model.Build(dims);
  LoadF32s(in.Take(static_cast<size_t>(n) * 4, "v4 weights"), model.params.data(), n);
  RequireFinite(model.params.data(), n, "weight");
}

// The ids are what predict_neighbors returns as training rows. Training
// draws the context from a shuffle of the rows 0..N-1, N < 2^31: each id
// lies in [0, 2^31 - 2] and none appears twice.
void CheckRowIds(const std::vector<int32_t>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0 || ids[i] == std::numeric_limits<int32_t>::max()) {
      Refuse("context row id " + std::to_string(ids[i]) + " at position " + std::to_string(i) +
             " is no training row");
    }
  }
  std::vector<int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
  if (twice != sorted.end()) Refuse("context row id " + std::to_string(*twice) + " appears twice");
}

void ReadContext(ByteReader& in, const icl::IclDims& dims, icl::ContextSnapshot& ctx) {
  ctx.n_rows = in.I32("v4 snapshot rows");
  ctx.n_features = in.I32("v4 snapshot cols");
  if (ctx.n_rows < 0 || ctx.n_features != dims.n_features) {
    throw IOError("v4 model: context snapshot shape mismatch");
  }
  const uint64_t rows = static_cast<uint64_t>(ctx.n_rows);
  const uint64_t cells = rows * static_cast<uint64_t>(ctx.n_features);
  const uint8_t* x = TakeSnapshotBlock(in, cells, 4);
  ctx.x.resize(cells);
  LoadF32s(x, ctx.x.data(), cells);
  RequireFinite(ctx.x.data(), cells, "context value");
  const uint8_t* missing = TakeSnapshotBlock(in, cells, 1);
  ctx.missing.assign(missing, missing + cells);
  const uint8_t* y = TakeSnapshotBlock(in, rows, 4);
  ctx.y.resize(rows);
  LoadF32s(y, ctx.y.data(), rows);
  RequireFinite(ctx.y.data(), rows, "context label");
  const uint8_t* ids = TakeSnapshotBlock(in, rows, 4);
  ctx.row_ids.resize(rows);
  for (size_t i = 0; i < rows; ++i) ctx.row_ids[i] = LoadI32(ids + 4 * i);
  CheckRowIds(ctx.row_ids);
}

}  // namespace

void WriteIclBody(Bytes& out, const IclSaved& saved) {
  CheckContextArrays(saved.context);
  PutU8(out, kEngineTag);
  PutDims(out, saved.model.dims);
  PutNetwork(out, saved.model);
  PutContext(out, saved.context);
}

std::shared_ptr<IclSaved> ReadIclBody(ByteReader& in) {
  ReadEngineTag(in);
  auto saved = std::make_shared<IclSaved>();
  const icl::IclDims dims = ReadDims(in);
  ReadNetwork(in, dims, saved->model);
  ReadContext(in, dims, saved->context);
  return saved;
}

}  // namespace orvane::model_io
