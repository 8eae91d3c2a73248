// Gradient histograms over 8-bit bin codes: the cell type, the row-major code
// matrix the fast kernel reads, the fast kernel itself, a plain reference
// kernel with the same bits, and histogram subtraction.
//
// A leaf histogram holds, one after another, the cells of each listed feature:
//
//   hist_offsets[0]=0   hist_offsets[1]            hist_offsets[2]
//   | f0: bin 0 | bin 1 | ... | f1: bin 0 | bin 1 | ... | f2: ...
//
// Cell b of a feature sums the rows whose code is b (bin 0 = missing). Every
// cell receives its rows in ascending row order; that order, not the order
// across cells or features, fixes the bits, so the fast kernel is free to walk
// rows and features in any interleaving that keeps it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/engine/trees/huge_pages.h"

namespace orvane {

struct HistEntry {
  double sum_grad = 0.0;
  double sum_hess = 0.0;
  int64_t count = 0;
};

// A leaf histogram's cell as the tree learner keeps it: the two sums and the
// row count (a double, exact far beyond 2^31 rows) in one 32-byte vector. A
// pass adds a row into it with one vector add and no copy afterwards, and the
// larger child's histogram is the parent's minus the smaller's, four lanes at
// a time. Feature i's bin b is cell LeafCellStart(hist_offsets, i) + b: the
// features' cells lie kLeafCellPad spare (zero) cells apart, which shifts
// neighbouring features by 64 bytes modulo 4 KiB so that their hot cells do
// not 4K-alias.
struct alignas(32) LeafCell {
  double sum_grad;
  double sum_hess;
  double count;
  double unused;
};

constexpr int64_t kLeafCellPad = 2;

inline int64_t LeafCellStart(const std::vector<int32_t>& hist_offsets, size_t i) {
  return hist_offsets[i] + kLeafCellPad * static_cast<int64_t>(i);
}
// The cells of a leaf histogram over the listed features, spare cells included.
inline int64_t LeafCellCount(const std::vector<int32_t>& hist_offsets) {
  return LeafCellStart(hist_offsets, hist_offsets.size() - 1);
}

// A row's gradient and hessian side by side: the histogram pass moves them as
// one 16-byte load, and a scattered row costs one cache line instead of two.
struct GradHess {
  double grad;
  double hess;
};

template <class Pairs>
void InterleaveGradHess(const double* grad, const double* hess, int64_t n, Pairs& out) {
  out.resize(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r) out[static_cast<size_t>(r)] = {grad[r], hess[r]};
}

// Row-major copy of column-major bin codes: code of row r, feature f at
// Row(r)[f]. Rows are padded to a power of two up to 64 bytes (then to a
// multiple of 64), so a row of up to 64 features never straddles two cache
// lines: a pass over a scattered row list then reads one line per row instead
// of one per feature.
class RowMajorBins {
 public:
  RowMajorBins() = default;
  RowMajorBins(const std::vector<std::vector<uint8_t>>& columns, int64_t num_rows, int64_t num_features);

  const uint8_t* Row(int64_t r) const { return codes_.data() + r * stride_; }
  int64_t stride() const { return stride_; }

 private:
  std::vector<uint8_t, HugePageAllocator<uint8_t>> codes_;
  int64_t stride_ = 0;
};

// Adds rows (ascending) into hist, feature by feature, row by row: the plain
// definition the fast kernel is tested against.
void BuildHistogramReference(const std::vector<std::vector<uint8_t>>& columns,
                             const std::vector<int32_t>& features,
                             const std::vector<int32_t>& hist_offsets,
                             std::span<const int32_t> rows, const double* grad,
                             const double* hess, HistEntry* hist);

// K outputs per row: grad and hess are row-major N x K; cell c holds its K
// gradient sums at hist_grad[c * K + k], its K hessian sums likewise in
// hist_hess, and one row count at hist_count[c]. Adds rows (ascending) into
// the three arrays, which must arrive zeroed: the plain definition
// HistogramBuilder::BuildMulti is tested against.
void BuildHistogramReferenceMO(const std::vector<std::vector<uint8_t>>& columns,
                               const std::vector<int32_t>& features,
                               const std::vector<int32_t>& hist_offsets,
                               std::span<const int32_t> rows, int K, const double* grad,
                               const double* hess, double* hist_grad, double* hist_hess,
                               int64_t* hist_count);

// parent[i] -= small[i] for every cell (sums and count).
void SubtractHistogram(HistEntry* parent, const HistEntry* small, int64_t num_cells);
void SubtractLeafCells(LeafCell* parent, const LeafCell* small, int64_t num_cells);

// Where a learner's pass takes the rows' gradients and hessians from: two
// arrays, the same with hessians hess[r] + hess_add (formed as they are
// read), interleaved pairs, or the gradients alone with every hessian 1.
struct PassInputs {
  enum class Kind { kArrays, kArraysPlus, kPairs, kUnitHessian };
  Kind kind = Kind::kArrays;
  const double* grad = nullptr;
  const double* hess = nullptr;
  double hess_add = 0.0;
  const GradHess* pairs = nullptr;
};

// The fast kernel. Its result equals BuildHistogramReference into a zeroed
// histogram bit for bit; it writes every cell of `hist` (hist need not be
// zeroed). It also returns the rows' gradient and hessian sums, taken in row
// order while the rows are gathered. Scratch buffers are kept between calls,
// so one builder serves a whole training run without allocating per pass.
//
// Layout and cost (bench/tree_learner_bench.cc): a cell update is one load of
// a 32-byte working cell {grad, hess, count, 0} (a LeafCell), one vector add
// and one store; a half cell {grad, hess} (counts known) is 16 bytes. Rows
// are taken in chunks. One pass over a chunk's (scattered) rows gathers their
// 16-byte gradient pairs and codes into compact buffers that stay in L2; then
// each group of features, whose working cells (at most kGroupBytes) stay in
// L1, adds the whole chunk. A learner's full-cell pass adds straight into the
// leaf's histogram (BuildLeaf), so nothing is copied afterwards.
//
// With K outputs (BuildMulti) a working cell is ceil((2K + 1) / 4) such
// 32-byte vectors, {grad_0..grad_K-1, hess_0..hess_K-1, count, 0...}: one
// row's update of one feature is that many vector adds, and every lane still
// receives its rows in ascending order (tree_learner_multi_bench.cc).
class HistogramBuilder {
 public:
  struct Sums {
    double grad = 0.0;
    double hess = 0.0;
  };

  Sums Build(const RowMajorBins& codes, const std::vector<int32_t>& features,
             const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows,
             const GradHess* grad_hess, HistEntry* hist, const int64_t* const* known_counts = nullptr);
  // As Build with every hessian 1, from the gradients alone: half cells
  // {grad, hess}, each cell's count its hessian sum (a sum of ones is exact).
  Sums BuildUnitHessian(const RowMajorBins& codes, const std::vector<int32_t>& features,
                        const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows, const double* grad,
                        HistEntry* hist);

  // As Build, from separate gradient and hessian arrays; also stores each
  // listed row's pair in grad_hess_out[r] for later passes over those rows
  // unless grad_hess_out is null.
  //
  // known_counts, when given, holds for the i-th listed feature its cells'
  // row counts over these rows (as a learner knows them for its root): the
  // working cells are then half cells {grad, hess}, 16 bytes, so that twice
  // as many features' cells stay in L1 per group, and the counts are copied.
  Sums BuildAndInterleave(const RowMajorBins& codes, const std::vector<int32_t>& features,
                          const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows,
                          const double* grad, const double* hess, GradHess* grad_hess_out,
                          HistEntry* hist, const int64_t* const* known_counts = nullptr);
  // The same with hessians hess[r] + hess_add, formed as the pairs are stored
  // (one rounding, as a caller's own array of those sums would hold).
  Sums BuildAndInterleave(const RowMajorBins& codes, const std::vector<int32_t>& features,
                          const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows,
                          const double* grad, const double* hess, double hess_add, GradHess* grad_hess_out,
                          HistEntry* hist, const int64_t* const* known_counts = nullptr);

  // The same passes into a leaf histogram of LeafCells (every cell written,
  // the spare ones zero), with the same sums. Full cells are accumulated in
  // place; half cells (counts given, or unit hessians) are copied in.
  Sums BuildLeaf(const RowMajorBins& codes, const std::vector<int32_t>& features,
                 const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows, const PassInputs& inputs,
                 LeafCell* hist, const int64_t* const* known_counts = nullptr);

  // K outputs, in the layout of BuildHistogramReferenceMO, with the same bits;
  // every cell of the three arrays is written (they need not be zeroed).
  // sum_grad and sum_hess (K each) receive the rows' sums per output, taken
  // in row order while the rows are gathered.
  void BuildMulti(const RowMajorBins& codes, const std::vector<int32_t>& features,
                  const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows, int K,
                  const double* grad, const double* hess, double* hist_grad, double* hist_hess,
                  int64_t* hist_count, double* sum_grad, double* sum_hess);

  // The bytes of the working cells and of the chunk's row vectors that
  // BuildMulti over `num_cells` cells of `num_features` features sizes (the
  // chunk's codes aside): what a caller checks before asking for them. The
  // chunk's vectors do not depend on the rows, so they dominate for large K.
  static uint64_t MultiScratchBytes(int64_t num_features, int64_t num_cells, int K);

 private:
  struct WorkCell;
  // Cell: HistEntry or LeafCell, the layout written.
  template <class PairOf, class Cell>
  Sums BuildWith(const RowMajorBins& codes, const std::vector<int32_t>& features,
                 const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows,
                 PairOf pair_of, const int64_t* const* known_counts, Cell* hist);
  // Clears the working cells work (the plan's layout) and fills them from the
  // rows; source writes a row's vectors and prefetches its inputs. Returns
  // the rows' gradient and hessian sums in row order (one output).
  template <class Source>
  Sums Accumulate(const RowMajorBins& codes, const std::vector<int32_t>& features, std::span<const int32_t> rows,
                  const Source& source, WorkCell* work);
  template <class Source>
  Sums GatherChunk(const RowMajorBins& codes, const std::vector<int32_t>& features, const Source& source,
                   const int32_t* chunk, int64_t m, int64_t prefetch_end, typename Source::Vector* pairs,
                   int64_t lanes, Sums sums);
  // lanes: working-cell vectors per histogram cell, 0 for half cells;
  // narrow: one output's 16-byte pairs in the chunk; own_cells: the working
  // cells are the builder's (else the caller's leaf histogram).
  void Plan(const RowMajorBins& codes, const std::vector<int32_t>& features,
            const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows, int lanes, bool narrow,
            bool own_cells);
  // work_ seen as half cells {grad, hess}.
  typedef double HalfCell __attribute__((vector_size(16), __may_alias__));
  HalfCell* HalfCells() { return reinterpret_cast<HalfCell*>(work_.data()); }

  // {sum_grad, sum_hess, count, unused}: one vector add updates a cell;
  // counts stay exact in a double far beyond 2^31 rows.
  struct alignas(32) WorkCell {
    double lane[4];
  };
  struct Group {
    int32_t first;  // position in the feature list
    int32_t size;
    bool contiguous;  // columns[first + i] == columns[first] + i
  };
  std::vector<Group> groups_;
  int lanes_ = 1;                      // working-cell vectors per histogram cell, 0: half cells
  bool narrow_ = true;                 // the chunk's rows as 16-byte pairs (one output)
  int64_t work_bytes_ = 0;             // bytes of the working cells the plan lays out
  std::vector<int64_t> work_offsets_;  // per listed feature, in cells of lanes_ vectors
  std::vector<WorkCell> work_;
  std::vector<WorkCell> pairs_;        // the chunk's rows: 16-byte pairs (narrow_), else lanes_ vectors each
  std::vector<uint8_t> chunk_codes_;   // the chunk's rows, chunk_stride_ bytes each
  std::vector<int32_t> columns_;       // per listed feature: its byte in a chunk row
  int64_t chunk_stride_ = 0;
  bool copy_rows_ = true;              // whole rows, else only the listed codes
  bool direct_ = false;                // consecutive rows, read in place
};

}  // namespace orvane
