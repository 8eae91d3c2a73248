#include "orvane/engine/trees/histogram.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace orvane {

namespace {

// GCC/Clang vector types: portable to x86-64 and Arm, each lane a plain IEEE
// double add, so a vector add rounds exactly as the scalar adds would.
typedef double V4 __attribute__((vector_size(32), __may_alias__));
// The cell vector of a kernel: {grad, hess, count, 0}, or with kHalf a half
// cell {grad, hess} for passes whose row counts per cell are known. Named
// through a class so that the types keep their may_alias attribute (a
// template argument would drop it).
template <bool kHalf>
struct CellVector {
  typedef double V __attribute__((vector_size(32), __may_alias__));
};
template <>
struct CellVector<true> {
  typedef double V __attribute__((vector_size(16), __may_alias__));
};

// Rows per chunk: the chunk's gradient pairs (32 bytes a row) and code lines
// stay in L2 while every feature group walks them.
constexpr int64_t kChunkRows = 2048;
// Working cells of one group: about L1 (48 KiB here). Six 256-bin features
// (50 KiB) measured best: fewer leave too little independent work per row to
// hide the store-to-load chain when consecutive rows hit the same cell
// (skewed columns), more spill to L2 on spread columns.
constexpr int64_t kGroupBytes = 50 * 1024;
constexpr int kMaxGroup = 8;
// Two spare cells between features shift each feature's cells by 64 bytes
// (or more) modulo 4 KiB, so the hot cells of neighbouring features do not
// 4K-alias; four half cells do the same.
constexpr int64_t kFeaturePad = kLeafCellPad;
constexpr int64_t kHalfCellPad = 4;
// How far ahead the gather prefetches a scattered row.
constexpr int64_t kPrefetchRows = 16;

// Adds the m rows of a chunk into the G features of a group. Row k's codes
// start at codes + k * stride; cols[i] is feature i's byte in a row (for a
// contiguous group, cols[0] + i); cells[i] points at feature i's bin 0.
// One output (kNarrow): row k's pair is the 16-byte {grad, hess} at
// pairs + k, and a cell is a half cell {grad, hess} (kHalf) or a full cell
// {grad, hess, count, 0}, for which the pair becomes {grad, hess, 1, 0} in a
// register (half the chunk's bytes that a 32-byte vector per row would take).
// Otherwise row k's kLanes vectors are at pairs + k * kLanes and a cell is
// kLanes vectors.
template <bool kHalf, int G, bool kContiguous, int kLanes, bool kNarrow>
void AddChunk(const uint8_t* codes, int64_t stride, const int32_t* cols, const void* pairs,
              int64_t m, int /*lanes*/, int /*size*/, void* const* cells) {
  using V = typename CellVector<kHalf>::V;
  using P = typename CellVector<kHalf || kNarrow>::V;
  V* w[G];
  int64_t col[G];
  for (int i = 0; i < G; ++i) {
    w[i] = static_cast<V*>(cells[i]);
    col[i] = cols[i];
  }
  if (kContiguous) codes += col[0];
  const P* p = static_cast<const P*>(pairs);
  for (int64_t k = 0; k < m; ++k, codes += stride, p += kLanes) {
    // Loaded once: the cells may alias the pairs as far as the compiler knows.
    V v[kLanes];
    if constexpr (kNarrow && !kHalf) {
      v[0] = __builtin_shufflevector(p[0], (P){1.0, 0.0}, 0, 1, 2, 3);
    } else {
      for (int l = 0; l < kLanes; ++l) v[l] = p[l];
    }
#pragma GCC unroll 8
    for (int i = 0; i < G; ++i) {
      V* c = w[i] + static_cast<int64_t>(codes[kContiguous ? i : col[i]]) * kLanes;
      for (int l = 0; l < kLanes; ++l) c[l] += v[l];
    }
  }
}

// Any number of vectors per cell and features per group (many outputs).
template <bool kContiguous>
void AddChunkAnyLanes(const uint8_t* codes, int64_t stride, const int32_t* cols, const void* pairs,
                      int64_t m, int lanes, int size, void* const* cells) {
  const V4* p = static_cast<const V4*>(pairs);
  for (int64_t k = 0; k < m; ++k, codes += stride, p += lanes) {
    for (int i = 0; i < size; ++i) {
      const int64_t code = codes[kContiguous ? cols[0] + i : cols[i]];
      V4* c = static_cast<V4*>(cells[i]) + code * lanes;
      for (int l = 0; l < lanes; ++l) c[l] += p[l];
    }
  }
}

using AddChunkFn = void (*)(const uint8_t*, int64_t, const int32_t*, const void*, int64_t, int,
                            int, void* const*);

int64_t PaddedStride(int64_t num_features) {
  if (num_features > 64) return (num_features + 63) / 64 * 64;
  int64_t stride = 16;
  while (stride < num_features) stride *= 2;
  return stride;
}

// Copies one row of a multiple of 16 bytes; fixed-size pieces compile to
// vector moves, where a memcpy of a run-time size would be a library call.
// Inlined by force: the gather that calls it is compiled with other options
// (GatherChunk), which GCC otherwise will not inline into.
__attribute__((always_inline)) inline void CopyRow(uint8_t* out, const uint8_t* row, int64_t stride) {
  switch (stride) {
    case 16:
      std::memcpy(out, row, 16);
      return;
    case 32:
      std::memcpy(out, row, 32);
      return;
    case 64:
      std::memcpy(out, row, 64);
      return;
    default:
      for (int64_t o = 0; o < stride; o += 16) std::memcpy(out + o, row + o, 16);
  }
}

template <bool kHalf, bool kContiguous, int kLanes, bool kNarrow = false>
AddChunkFn AddChunkOfSize(int size) {
  static constexpr AddChunkFn kTable[kMaxGroup + 1] = {
      nullptr,
      AddChunk<kHalf, 1, kContiguous, kLanes, kNarrow>,
      AddChunk<kHalf, 2, kContiguous, kLanes, kNarrow>,
      AddChunk<kHalf, 3, kContiguous, kLanes, kNarrow>,
      AddChunk<kHalf, 4, kContiguous, kLanes, kNarrow>,
      AddChunk<kHalf, 5, kContiguous, kLanes, kNarrow>,
      AddChunk<kHalf, 6, kContiguous, kLanes, kNarrow>,
      AddChunk<kHalf, 7, kContiguous, kLanes, kNarrow>,
      AddChunk<kHalf, 8, kContiguous, kLanes, kNarrow>};
  return kTable[size];
}

// Up to four vectors per cell (seven outputs) the cell width is fixed at
// compile time; wider cells take the generic loop. lanes 0: half cells;
// narrow: one output's 16-byte pairs in the chunk.
template <bool kContiguous>
AddChunkFn AddChunkFor(int lanes, int size, bool narrow) {
  switch (lanes) {
    case 0: return AddChunkOfSize<true, kContiguous, 1, true>(size);
    case 1:
      return narrow ? AddChunkOfSize<false, kContiguous, 1, true>(size) : AddChunkOfSize<false, kContiguous, 1>(size);
    case 2: return AddChunkOfSize<false, kContiguous, 2>(size);
    case 3: return AddChunkOfSize<false, kContiguous, 3>(size);
    case 4: return AddChunkOfSize<false, kContiguous, 4>(size);
    default: return AddChunkAnyLanes<kContiguous>;
  }
}

}  // namespace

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

void BuildHistogramReference(const std::vector<std::vector<uint8_t>>& columns,
                             const std::vector<int32_t>& features,
                             const std::vector<int32_t>& hist_offsets,
                             std::span<const int32_t> rows, const double* grad,
                             const double* hess, HistEntry* hist) {
  for (size_t i = 0; i < features.size(); ++i) {
    const uint8_t* col = columns[static_cast<size_t>(features[i])].data();
    HistEntry* cells = hist + hist_offsets[i];
    for (const int32_t r : rows) {
      HistEntry& e = cells[col[r]];
      e.sum_grad += grad[r];
      e.sum_hess += hess[r];
      e.count += 1;
    }
  }
}

void BuildHistogramReferenceMO(const std::vector<std::vector<uint8_t>>& columns,
                               const std::vector<int32_t>& features,
                               const std::vector<int32_t>& hist_offsets,
                               std::span<const int32_t> rows, int K, const double* grad,
                               const double* hess, double* hist_grad, double* hist_hess,
                               int64_t* hist_count) {
  const size_t k_count = static_cast<size_t>(K);
  for (size_t i = 0; i < features.size(); ++i) {
    const uint8_t* col = columns[static_cast<size_t>(features[i])].data();
    const size_t first = static_cast<size_t>(hist_offsets[i]);
    for (const int32_t r : rows) {
      const size_t cell = first + col[r];
      const size_t src = static_cast<size_t>(r) * k_count;
      for (size_t k = 0; k < k_count; ++k) {
        hist_grad[cell * k_count + k] += grad[src + k];
        hist_hess[cell * k_count + k] += hess[src + k];
      }
      hist_count[cell] += 1;
    }
  }
}

void SubtractLeafCells(LeafCell* parent, const LeafCell* small, int64_t num_cells) {
  // Each lane an exact IEEE subtraction, as the scalar form (the counts are
  // integers far below 2^53).
  for (int64_t i = 0; i < num_cells; ++i) {
    V4& p = *reinterpret_cast<V4*>(&parent[i]);
    p -= *reinterpret_cast<const V4*>(&small[i]);
  }
}

void SubtractHistogram(HistEntry* parent, const HistEntry* small, int64_t num_cells) {
  for (int64_t i = 0; i < num_cells; ++i) {
    parent[i].sum_grad -= small[i].sum_grad;
    parent[i].sum_hess -= small[i].sum_hess;
    parent[i].count -= small[i].count;
  }
}

namespace {

// Working-cell vectors per histogram cell with K outputs: {grad_0..K-1,
// hess_0..K-1, count} in 32-byte vectors.
int MultiLanes(int K) { return static_cast<int>((2 * static_cast<int64_t>(K) + 1 + 3) / 4); }

// The chunk's rows, lanes vectors each.
size_t ChunkVectors(int lanes) { return static_cast<size_t>(kChunkRows * lanes); }

}  // namespace

uint64_t HistogramBuilder::MultiScratchBytes(int64_t num_features, int64_t num_cells, int K) {
  const uint64_t lanes = static_cast<uint64_t>(MultiLanes(K));
  const uint64_t work_cells = static_cast<uint64_t>(num_cells + kFeaturePad * num_features) * lanes;
  return (work_cells + ChunkVectors(static_cast<int>(lanes))) * sizeof(WorkCell);
}

void HistogramBuilder::Plan(const RowMajorBins& codes, const std::vector<int32_t>& features,
                            const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows, int lanes,
                            bool narrow, bool own_cells) {
  const size_t nf = features.size();
  lanes_ = lanes;
  narrow_ = narrow;
  // A run of consecutive rows (a root without a bag) is read where it lies.
  // Otherwise a list covering at least half of each row copies whole rows,
  // and a narrow token list of a wide table gathers only its codes.
  direct_ = !rows.empty() && rows.back() - rows.front() + int64_t{1} == static_cast<int64_t>(rows.size());
  copy_rows_ = !direct_ && static_cast<int64_t>(nf) * 2 >= codes.stride();
  chunk_stride_ = direct_ || copy_rows_ ? codes.stride() : PaddedStride(static_cast<int64_t>(nf));
  columns_.resize(nf);
  for (size_t i = 0; i < nf; ++i) columns_[i] = direct_ || copy_rows_ ? features[i] : static_cast<int32_t>(i);

  // Offsets in cells of cell_bytes: lanes working-cell vectors, or a half
  // cell (lanes 0).
  const int64_t cell_bytes =
      lanes == 0 ? int64_t{sizeof(CellVector<true>::V)} : static_cast<int64_t>(sizeof(WorkCell)) * lanes;
  const int64_t pad = lanes == 0 ? kHalfCellPad : kFeaturePad;
  work_offsets_.assign(nf + 1, 0);
  for (size_t i = 0; i < nf; ++i) {
    work_offsets_[i + 1] = work_offsets_[i] + (hist_offsets[i + 1] - hist_offsets[i]) + pad;
  }
  // As few groups as the budget allows, filled evenly: 28 features of 256 bins
  // make five groups of 5 or 6 rather than 6, 6, 6, 6, 4.
  int64_t remaining = work_offsets_[nf] * cell_bytes;
  int64_t groups_left = std::max<int64_t>((remaining + kGroupBytes - 1) / kGroupBytes,
                                          (static_cast<int64_t>(nf) + kMaxGroup - 1) / kMaxGroup);
  groups_.clear();
  int64_t group_bytes = 0, target = 0;
  for (size_t i = 0; i < nf; ++i) {
    const int64_t bytes = (work_offsets_[i + 1] - work_offsets_[i]) * cell_bytes;
    if (groups_.empty() || groups_.back().size == kMaxGroup ||
        group_bytes + bytes > std::min(kGroupBytes, target + bytes / 2)) {
      target = remaining / std::max<int64_t>(groups_left--, 1);
      groups_.push_back({static_cast<int32_t>(i), 0, true});
      group_bytes = 0;
    }
    Group& g = groups_.back();
    if (columns_[i] != columns_[static_cast<size_t>(g.first)] + g.size) g.contiguous = false;
    ++g.size;
    group_bytes += bytes;
    remaining -= bytes;
  }
  work_bytes_ = work_offsets_[nf] * cell_bytes;
  const size_t work_cells =
      static_cast<size_t>((work_bytes_ + int64_t{sizeof(WorkCell)} - 1) / int64_t{sizeof(WorkCell)});
  if (own_cells && work_.size() < work_cells) work_.resize(work_cells);
  pairs_.resize(ChunkVectors(std::max(lanes, 1)));
  if (!direct_) chunk_codes_.resize(static_cast<size_t>(kChunkRows * chunk_stride_));
}

template <class Source>
HistogramBuilder::Sums HistogramBuilder::Accumulate(const RowMajorBins& codes, const std::vector<int32_t>& features,
                                                    std::span<const int32_t> rows, const Source& source,
                                                    WorkCell* work) {
  Sums sums;
  // The spare cells between features are cleared too, so that the whole
  // range is defined (a leaf histogram is subtracted as one array).
  std::memset(static_cast<void*>(work), 0, static_cast<size_t>(work_bytes_));
  // A row's vectors in the chunk: lanes_ working-cell vectors, or one pair.
  const int64_t lanes = std::max(lanes_, 1);
  HalfCell* half = reinterpret_cast<HalfCell*>(work);

  const int64_t n = static_cast<int64_t>(rows.size());
  typename Source::Vector* pairs = reinterpret_cast<typename Source::Vector*>(pairs_.data());
  void* cells[kMaxGroup];
  for (int64_t s = 0; s < n; s += kChunkRows) {
    const int64_t m = std::min(kChunkRows, n - s);
    const int32_t* chunk = rows.data() + s;
    const uint8_t* chunk_codes = direct_ ? codes.Row(chunk[0]) : chunk_codes_.data();
    sums = GatherChunk(codes, features, source, chunk, m, std::min(kPrefetchRows, n - s - m) + m, pairs, lanes, sums);
    for (const Group& g : groups_) {
      for (int i = 0; i < g.size; ++i) {
        const int64_t first = work_offsets_[static_cast<size_t>(g.first + i)];
        cells[i] = lanes_ == 0 ? static_cast<void*>(half + first) : static_cast<void*>(work + first * lanes);
      }
      const AddChunkFn add = g.contiguous ? AddChunkFor<true>(lanes_, g.size, narrow_)
                                          : AddChunkFor<false>(lanes_, g.size, narrow_);
      add(chunk_codes, chunk_stride_, columns_.data() + g.first, pairs_.data(), m, lanes_, g.size, cells);
    }
  }
  return sums;
}

// The chunk's pairs (and, unless the rows are read in place, their codes),
// the sums carried on. The two running sums must stay in registers: GCC's
// straight-line vectorizer packs them into one vector that it keeps on the
// stack, and each row's sums then wait on the previous row's store (about 9
// cycles a row; bench/tree_learner_bench.cc, BM_HistogramPass kernel 3).
#if defined(__GNUC__) && !defined(__clang__)
#define ORVANE_SUMS_IN_REGISTERS __attribute__((noinline, optimize("no-tree-slp-vectorize")))
#else
#define ORVANE_SUMS_IN_REGISTERS __attribute__((noinline))
#endif
template <class Source>
ORVANE_SUMS_IN_REGISTERS HistogramBuilder::Sums HistogramBuilder::GatherChunk(
    const RowMajorBins& codes, const std::vector<int32_t>& features, const Source& source, const int32_t* chunk,
    int64_t m, int64_t prefetch_end, typename Source::Vector* pairs, int64_t lanes, Sums sums) {
  double sum_grad = sums.grad, sum_hess = sums.hess;
  if (direct_) {
    for (int64_t k = 0; k < m; ++k) {
      const GradHess gh = source.Load(chunk[k], pairs + k * lanes);
      sum_grad += gh.grad;
      sum_hess += gh.hess;
    }
    return Sums{sum_grad, sum_hess};
  }
  const size_t nf = features.size();
  uint8_t* out = chunk_codes_.data();
  for (int64_t k = 0; k < m; ++k, out += chunk_stride_) {
    // prefetch_end: the rows of this chunk and the next that may be read.
    if (k + kPrefetchRows < prefetch_end) {
      const int32_t ahead = chunk[k + kPrefetchRows];
      __builtin_prefetch(codes.Row(ahead));
      source.Prefetch(ahead);
    }
    const int32_t r = chunk[k];
    const GradHess gh = source.Load(r, pairs + k * lanes);
    sum_grad += gh.grad;
    sum_hess += gh.hess;
    const uint8_t* row = codes.Row(r);
    if (copy_rows_) {
      CopyRow(out, row, chunk_stride_);
    } else {
      for (size_t i = 0; i < nf; ++i) out[i] = row[features[i]];
    }
  }
  return Sums{sum_grad, sum_hess};
}

namespace {

// One output: a row's pair as the 16-byte {grad, hess} (a full cell's pass
// makes it {grad, hess, 1, 0} in a register); the pairs are summed in row
// order on the way.
template <class PairOf>
struct PairSource {
  using Vector = CellVector<true>::V;
  PairOf pair_of;
  // Writes row r's vector and returns its pair, for the caller's sums.
  GradHess Load(int32_t r, Vector* out) const {
    const GradHess gh = pair_of(r);
    *out = Vector{gh.grad, gh.hess};
    return gh;
  }
  void Prefetch(int32_t r) const { pair_of.Prefetch(r); }
};

// K outputs: {grad_0..grad_K-1, hess_0..hess_K-1, 1, 0...} over `lanes`
// vectors; the K sums of each kind are taken in row order on the way.
struct OutputsSource {
  using Vector = CellVector<false>::V;
  const double* grad;
  const double* hess;
  size_t K;
  int64_t lanes;
  double* sum_grad;
  double* sum_hess;
  // The K sums of each kind go to sum_grad and sum_hess; the pair returned
  // (for one output's sums) is not used.
  GradHess Load(int32_t r, V4* out) const {
    const double* g = grad + static_cast<size_t>(r) * K;
    const double* h = hess + static_cast<size_t>(r) * K;
    for (int64_t l = 0; l < lanes; ++l) out[l] = V4{0.0, 0.0, 0.0, 0.0};
    for (size_t k = 0; k < K; ++k) {
      out[k / 4][k % 4] = g[k];
      out[(K + k) / 4][(K + k) % 4] = h[k];
      sum_grad[k] += g[k];
      sum_hess[k] += h[k];
    }
    out[(2 * K) / 4][(2 * K) % 4] = 1.0;
    return {0.0, 0.0};
  }
  void Prefetch(int32_t r) const {
    __builtin_prefetch(grad + static_cast<size_t>(r) * K);
    __builtin_prefetch(hess + static_cast<size_t>(r) * K);
  }
};

// A cell of the two output layouts: a HistEntry at hist_offsets[i] + b, or a
// LeafCell at LeafCellStart(hist_offsets, i) + b.
inline HistEntry& OutputCell(HistEntry* hist, const std::vector<int32_t>& hist_offsets, size_t i, int32_t b) {
  return hist[hist_offsets[i] + b];
}
inline LeafCell& OutputCell(LeafCell* hist, const std::vector<int32_t>& hist_offsets, size_t i, int32_t b) {
  return hist[LeafCellStart(hist_offsets, i) + b];
}
inline void SetCell(HistEntry& e, double g, double h, double count) { e = {g, h, static_cast<int64_t>(count)}; }
inline void SetCell(HistEntry& e, double g, double h, int64_t count) { e = {g, h, count}; }
inline void SetCell(LeafCell& e, double g, double h, double count) { e = {g, h, count, 0.0}; }
inline void SetCell(LeafCell& e, double g, double h, int64_t count) { e = {g, h, static_cast<double>(count), 0.0}; }

}  // namespace

template <class PairOf, class Cell>
HistogramBuilder::Sums HistogramBuilder::BuildWith(const RowMajorBins& codes,
                                                   const std::vector<int32_t>& features,
                                                   const std::vector<int32_t>& hist_offsets,
                                                   std::span<const int32_t> rows, PairOf pair_of,
                                                   const int64_t* const* known_counts, Cell* hist) {
  constexpr bool kLeafCells = std::is_same_v<Cell, LeafCell>;
  // With unit hessians a half cell's hessian sum is its row count (sums of
  // ones are exact).
  if (known_counts != nullptr || PairOf::kUnitHessian) {
    Plan(codes, features, hist_offsets, rows, 0, true, true);
    const Sums sums = Accumulate(codes, features, rows, PairSource<PairOf>{pair_of}, work_.data());
    if constexpr (kLeafCells) {
      std::memset(static_cast<void*>(hist), 0, sizeof(LeafCell) * static_cast<size_t>(LeafCellCount(hist_offsets)));
    }
    for (size_t i = 0; i < features.size(); ++i) {
      const int32_t num_cells = hist_offsets[i + 1] - hist_offsets[i];
      const HalfCell* w = HalfCells() + work_offsets_[i];
      for (int32_t b = 0; b < num_cells; ++b) {
        Cell& e = OutputCell(hist, hist_offsets, i, b);
        if (PairOf::kUnitHessian) {
          SetCell(e, w[b][0], w[b][1], w[b][1]);
        } else {
          SetCell(e, w[b][0], w[b][1], known_counts[i][b]);
        }
      }
    }
    return sums;
  }
  // Full cells are a leaf histogram's own layout: the pass adds into it.
  Plan(codes, features, hist_offsets, rows, 1, true, !kLeafCells);
  if constexpr (kLeafCells) {
    return Accumulate(codes, features, rows, PairSource<PairOf>{pair_of}, reinterpret_cast<WorkCell*>(hist));
  } else {
    const Sums sums = Accumulate(codes, features, rows, PairSource<PairOf>{pair_of}, work_.data());
    for (size_t i = 0; i < features.size(); ++i) {
      const int32_t num_cells = hist_offsets[i + 1] - hist_offsets[i];
      const WorkCell* w = &work_[static_cast<size_t>(work_offsets_[i])];
      for (int32_t b = 0; b < num_cells; ++b) SetCell(hist[hist_offsets[i] + b], w[b].lane[0], w[b].lane[1], w[b].lane[2]);
    }
    return sums;
  }
}

void HistogramBuilder::BuildMulti(const RowMajorBins& codes, const std::vector<int32_t>& features,
                                  const std::vector<int32_t>& hist_offsets,
                                  std::span<const int32_t> rows, int K, const double* grad,
                                  const double* hess, double* hist_grad, double* hist_hess,
                                  int64_t* hist_count, double* sum_grad, double* sum_hess) {
  const size_t k_count = static_cast<size_t>(K);
  const int lanes = MultiLanes(K);
  Plan(codes, features, hist_offsets, rows, lanes, false, true);
  std::fill_n(sum_grad, k_count, 0.0);
  std::fill_n(sum_hess, k_count, 0.0);
  OutputsSource source{grad, hess, k_count, lanes, sum_grad, sum_hess};
  Accumulate(codes, features, rows, source, work_.data());
  const auto lane = [](const WorkCell* cell, size_t j) { return cell[j / 4].lane[j % 4]; };
  for (size_t i = 0; i < features.size(); ++i) {
    const int32_t num_cells = hist_offsets[i + 1] - hist_offsets[i];
    const WorkCell* w = &work_[static_cast<size_t>(work_offsets_[i] * lanes)];
    for (int32_t b = 0; b < num_cells; ++b, w += lanes) {
      const size_t cell = static_cast<size_t>(hist_offsets[i] + b);
      for (size_t k = 0; k < k_count; ++k) {
        hist_grad[cell * k_count + k] = lane(w, k);
        hist_hess[cell * k_count + k] = lane(w, k_count + k);
      }
      hist_count[cell] = static_cast<int64_t>(lane(w, 2 * k_count));
    }
  }
}

namespace {

struct FromPairs {
  static constexpr bool kUnitHessian = false;
  const GradHess* pairs;
  GradHess operator()(int32_t r) const { return pairs[r]; }
  void Prefetch(int32_t r) const { __builtin_prefetch(pairs + r); }
};

struct FromArrays {
  static constexpr bool kUnitHessian = false;
  const double* grad;
  const double* hess;
  GradHess* out;
  GradHess operator()(int32_t r) const {
    const GradHess gh{grad[r], hess[r]};
    if (out != nullptr) out[r] = gh;
    return gh;
  }
  void Prefetch(int32_t r) const {
    __builtin_prefetch(grad + r);
    __builtin_prefetch(hess + r);
  }
};

struct FromArraysPlus {
  static constexpr bool kUnitHessian = false;
  const double* grad;
  const double* hess;
  double hess_add;
  GradHess* out;
  GradHess operator()(int32_t r) const {
    const GradHess gh{grad[r], hess[r] + hess_add};
    if (out != nullptr) out[r] = gh;
    return gh;
  }
  void Prefetch(int32_t r) const {
    __builtin_prefetch(grad + r);
    __builtin_prefetch(hess + r);
  }
};

struct FromGradients {
  static constexpr bool kUnitHessian = true;
  const double* grad;
  GradHess operator()(int32_t r) const { return {grad[r], 1.0}; }
  void Prefetch(int32_t r) const { __builtin_prefetch(grad + r); }
};

}  // namespace

HistogramBuilder::Sums HistogramBuilder::Build(const RowMajorBins& codes,
                                               const std::vector<int32_t>& features,
                                               const std::vector<int32_t>& hist_offsets,
                                               std::span<const int32_t> rows, const GradHess* grad_hess,
                                               HistEntry* hist, const int64_t* const* known_counts) {
  return BuildWith(codes, features, hist_offsets, rows, FromPairs{grad_hess}, known_counts, hist);
}

HistogramBuilder::Sums HistogramBuilder::BuildUnitHessian(const RowMajorBins& codes,
                                                          const std::vector<int32_t>& features,
                                                          const std::vector<int32_t>& hist_offsets,
                                                          std::span<const int32_t> rows, const double* grad,
                                                          HistEntry* hist) {
  return BuildWith(codes, features, hist_offsets, rows, FromGradients{grad}, nullptr, hist);
}

HistogramBuilder::Sums HistogramBuilder::BuildAndInterleave(
    const RowMajorBins& codes, const std::vector<int32_t>& features,
    const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows, const double* grad,
    const double* hess, GradHess* grad_hess_out, HistEntry* hist, const int64_t* const* known_counts) {
  return BuildWith(codes, features, hist_offsets, rows, FromArrays{grad, hess, grad_hess_out}, known_counts, hist);
}

HistogramBuilder::Sums HistogramBuilder::BuildAndInterleave(
    const RowMajorBins& codes, const std::vector<int32_t>& features,
    const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows, const double* grad,
    const double* hess, double hess_add, GradHess* grad_hess_out, HistEntry* hist,
    const int64_t* const* known_counts) {
  return BuildWith(codes, features, hist_offsets, rows, FromArraysPlus{grad, hess, hess_add, grad_hess_out},
                   known_counts, hist);
}

HistogramBuilder::Sums HistogramBuilder::BuildLeaf(const RowMajorBins& codes, const std::vector<int32_t>& features,
                                                   const std::vector<int32_t>& hist_offsets,
                                                   std::span<const int32_t> rows, const PassInputs& in, LeafCell* hist,
                                                   const int64_t* const* known_counts) {
  switch (in.kind) {
    case PassInputs::Kind::kPairs:
      return BuildWith(codes, features, hist_offsets, rows, FromPairs{in.pairs}, known_counts, hist);
    case PassInputs::Kind::kArraysPlus:
      return BuildWith(codes, features, hist_offsets, rows, FromArraysPlus{in.grad, in.hess, in.hess_add, nullptr},
                       known_counts, hist);
    case PassInputs::Kind::kUnitHessian:
      return BuildWith(codes, features, hist_offsets, rows, FromGradients{in.grad}, nullptr, hist);
    case PassInputs::Kind::kArrays:
      break;
  }
  return BuildWith(codes, features, hist_offsets, rows, FromArrays{in.grad, in.hess, nullptr}, known_counts, hist);
}

}  // namespace orvane
