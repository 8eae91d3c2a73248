// HistogramBuilder's members and the row-major codes, compiled at the
// baseline: each pass is one call of a kernel of the table (histogram.cc).
#include "orvane/engine/trees/histogram.h"

#include <algorithm>

namespace orvane {

RowMajorBins::RowMajorBins(const std::vector<std::vector<uint8_t>>& columns, int64_t num_rows,
                           int64_t num_features)
    : codes_(static_cast<size_t>(num_rows * PaddedStride(num_features))),
      stride_(PaddedStride(num_features)) {
  // Blocks of rows keep the written lines in cache while each column is read.
  constexpr int64_t kBlock = 4096;
  for (int64_t r0 = 0; r0 < num_rows; r0 += kBlock) {
    const int64_t r1 = std::min(num_rows, r0 + kBlock);
    for (int64_t f = 0; f < num_features; ++f) {
      const uint8_t* col = columns[static_cast<size_t>(f)].data();
      uint8_t* out = codes_.data() + r0 * stride_ + f;
      for (int64_t r = r0; r < r1; ++r, out += stride_) *out = col[r];
    }
  }
}

HistogramBuilder::Sums HistogramBuilder::Build(const RowMajorBins& codes, const std::vector<int32_t>& features,
                                               const std::vector<int32_t>& hist_offsets,
                                               std::span<const int32_t> rows, const GradHess* grad_hess,
                                               HistEntry* hist, const int64_t* const* known_counts) {
  PassInputs in;
  in.kind = PassInputs::Kind::kPairs;
  in.pairs = grad_hess;
  return BuildHistogramEntries(scratch_, codes, features, hist_offsets, rows, in, nullptr, known_counts, hist);
}

HistogramBuilder::Sums HistogramBuilder::BuildUnitHessian(const RowMajorBins& codes,
                                                          const std::vector<int32_t>& features,
                                                          const std::vector<int32_t>& hist_offsets,
                                                          std::span<const int32_t> rows, const double* grad,
                                                          HistEntry* hist) {
  PassInputs in;
  in.kind = PassInputs::Kind::kUnitHessian;
  in.grad = grad;
  return BuildHistogramEntries(scratch_, codes, features, hist_offsets, rows, in, nullptr, nullptr, hist);
}

HistogramBuilder::Sums HistogramBuilder::BuildAndInterleave(
    const RowMajorBins& codes, const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets,
    std::span<const int32_t> rows, const double* grad, const double* hess, GradHess* grad_hess_out, HistEntry* hist,
    const int64_t* const* known_counts) {
  PassInputs in;
  in.grad = grad;
  in.hess = hess;
  return BuildHistogramEntries(scratch_, codes, features, hist_offsets, rows, in, grad_hess_out, known_counts, hist);
}

HistogramBuilder::Sums HistogramBuilder::BuildAndInterleave(
    const RowMajorBins& codes, const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets,
    std::span<const int32_t> rows, const double* grad, const double* hess, double hess_add, GradHess* grad_hess_out,
    HistEntry* hist, const int64_t* const* known_counts) {
  PassInputs in;
  in.kind = PassInputs::Kind::kArraysPlus;
  in.grad = grad;
  in.hess = hess;
  in.hess_add = hess_add;
  return BuildHistogramEntries(scratch_, codes, features, hist_offsets, rows, in, grad_hess_out, known_counts, hist);
}

HistogramBuilder::Sums HistogramBuilder::BuildLeaf(const RowMajorBins& codes, const std::vector<int32_t>& features,
                                                   const std::vector<int32_t>& hist_offsets,
                                                   std::span<const int32_t> rows, const PassInputs& inputs,
                                                   LeafCell* hist, const int64_t* const* known_counts) {
  return BuildHistogramLeafCells(scratch_, codes, features, hist_offsets, rows, inputs, known_counts, hist);
}

void HistogramBuilder::BuildMulti(const RowMajorBins& codes, const std::vector<int32_t>& features,
                                  const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows, int K,
                                  const double* grad, const double* hess, double* hist_grad, double* hist_hess,
                                  int64_t* hist_count, double* sum_grad, double* sum_hess) {
  BuildHistogramMultiOutput(scratch_, codes, features, hist_offsets, rows, K, grad, hess, hist_grad, hist_hess,
                            hist_count, sum_grad, sum_hess);
}

// Bytes of scratch for a multi-output pass over K outputs: one WorkCell per lane for every
// histogram cell, plus kFeaturePad extra cells per feature, plus one chunk of kChunkRows rows'
// vectors. For example, num_cells 100 and 2 features give (100 + 2 * kFeaturePad) * lanes work
// cells.
uint64_t HistogramBuilder::MultiScratchBytes(int64_t num_features, int64_t num_cells, int K) {
  const uint64_t lanes = static_cast<uint64_t>(HistogramScratch::MultiLanes(K));
  const uint64_t work_cells = static_cast<uint64_t>(num_cells + HistogramScratch::kFeaturePad * num_features) * lanes;
  const uint64_t chunk_vectors = static_cast<uint64_t>(HistogramScratch::kChunkRows) * lanes;
  return (work_cells + chunk_vectors) * sizeof(HistogramScratch::WorkCell);
}

}  // namespace orvane
