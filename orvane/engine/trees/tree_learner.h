// Leaf-wise histogram tree learner: grows one Tree on per-row gradients and
// hessians over the data set's 8-bit bin codes, with one output (Grow) or K
// outputs sharing one structure (GrowMultiOutput).
//
// Growth keeps a max-heap of the best split of every leaf that may still be
// split. Splitting a leaf builds the histogram of its smaller child from that
// child's rows and turns the parent's histogram into the larger child's by
// subtraction, so each split costs one pass over at most half of its rows.
// Rows of a leaf always stay in ascending order (stable partition), which
// fixes the order of every sum and makes trees reproducible bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/engine/trees/histogram.h"
#include "orvane/engine/trees/split_sweep.h"
#include "orvane/engine/trees/tree.h"

namespace orvane {

class Dataset;

class TreeLearner {
 public:
  struct SplitCandidate {
    double gain = -1e18;
    int32_t leaf = 0;
    int32_t feature = -1;  // -1: no split
    int32_t threshold_bin = 0;
    int32_t default_left = 0;  // 1: missing values go left
    uint8_t is_categorical = 0;
    uint64_t category_mask = 0;
  };

  // Keeps references to config and bins ([feature][row], code 0 = missing);
  // both must outlive the learner. Also keeps a row-major copy of the codes
  // (N x 32 bytes for up to 32 features), which the histogram passes read.
  TreeLearner(const Config& config, const std::vector<std::vector<uint8_t>>& bins, int num_data,
              int num_features);
  TreeLearner(const Config& config, const Dataset& data);

  // grad/hess: N values; features: the columns the tree may split on, in the
  // order that settles ties; bag: empty = every row, else row r takes part
  // when bag[r] is set.
  Tree Grow(const std::vector<double>& grad, const std::vector<double>& hess,
            const std::vector<int32_t>& features, int num_leaves, const std::vector<bool>& bag);
  // On hessians hess[r] + hess_add (the tree an array of those sums gives),
  // without the array.
  Tree Grow(const std::vector<double>& grad, const std::vector<double>& hess, double hess_add,
            const std::vector<int32_t>& features, int num_leaves, const std::vector<bool>& bag);
  // On row r's pair {grad, hess} (the tree the two arrays give): a pass over
  // scattered rows reads one line a row instead of two.
  Tree Grow(const std::vector<GradHess>& pairs, const std::vector<int32_t>& features, int num_leaves,
            const std::vector<bool>& bag);
  // On hessians that are all 1 (the tree an array of ones gives): every
  // cell's hessian sum is its row count, so the passes keep half cells
  // {grad, count} and read no hessians.
  Tree GrowUnitHessian(const std::vector<double>& grad, const std::vector<int32_t>& features, int num_leaves,
                       const std::vector<bool>& bag);

  // grad/hess: row-major N x K.
  Tree GrowMultiOutput(const std::vector<double>& grad, const std::vector<double>& hess, int K,
                       const std::vector<int32_t>& features, int num_leaves,
                       const std::vector<bool>& bag);

  // The best threshold of one feature for a leaf with totals G, H and count;
  // ties between thresholds go to the smaller one.
  SplitCandidate SweepFeature(int leaf, int feature, const HistEntry* cells, int num_bins, double G,
                              double H, int64_t count, double parent_score, double min_hess) const;

  // hist: hist_offsets.back() cells, all written (need not arrive zeroed).
  SplitCandidate BuildRootAndSearch(std::span<const int32_t> rows, double G, double H,
                                    const std::vector<int32_t>& features,
                                    const std::vector<int32_t>& hist_offsets,
                                    const std::vector<double>& grad, const std::vector<double>& hess,
                                    std::vector<HistEntry>& hist) const;

  // Builds the smaller child's histogram from small_rows into small_hist,
  // turns parent_hist into the larger child's, and finds the best split of
  // each child whose search flag is set (the empty candidate otherwise).
  void EvalSplitChildren(std::span<const int32_t> small_rows, bool left_is_smaller, int left_leaf,
                         int right_leaf, double GL, double HL, double GR, double HR, int64_t countL,
                         int64_t countR, bool search_left, bool search_right,
                         const std::vector<int32_t>& features,
                         const std::vector<int32_t>& hist_offsets, const std::vector<double>& grad,
                         const std::vector<double>& hess, std::vector<HistEntry>& parent_hist,
                         std::vector<HistEntry>& small_hist, SplitCandidate& best_left,
                         SplitCandidate& best_right) const;

  // The same three over K outputs; histograms as three arrays (gradient and
  // hessian sums cells x K, counts per cell).
  SplitCandidate SweepFeatureMO(int leaf, int feature, const double* grad_cells,
                                const double* hess_cells, const int64_t* count_cells, int num_bins,
                                int K, double parent_score, double min_hess,
                                const std::vector<double>& G, const std::vector<double>& H,
                                int64_t count) const;

  SplitCandidate BuildRootAndSearchMO(std::span<const int32_t> rows, const std::vector<double>& G,
                                      const std::vector<double>& H,
                                      const std::vector<int32_t>& features,
                                      const std::vector<int32_t>& hist_offsets, int K,
                                      const std::vector<double>& grad,
                                      const std::vector<double>& hess,
                                      std::vector<double>& hist_grad,
                                      std::vector<double>& hist_hess,
                                      std::vector<int64_t>& hist_count) const;

  void EvalSplitChildrenMO(std::span<const int32_t> small_rows, bool left_is_smaller, int left_leaf,
                           int right_leaf, const std::vector<double>& GL,
                           const std::vector<double>& HL, const std::vector<double>& GR,
                           const std::vector<double>& HR, int64_t countL, int64_t countR,
                           bool search_left, bool search_right,
                           const std::vector<int32_t>& features,
                           const std::vector<int32_t>& hist_offsets, int K,
                           const std::vector<double>& grad, const std::vector<double>& hess,
                           std::vector<double>& parent_grad, std::vector<double>& parent_hess,
                           std::vector<int64_t>& parent_count, std::vector<double>& small_grad,
                           std::vector<double>& small_hess, std::vector<int64_t>& small_count,
                           SplitCandidate& best_left, SplitCandidate& best_right) const;

  // The rows of leaf `leaf` of the latest tree grown, ascending: the rows of
  // its bag (every row without one) that reach the leaf, as the final
  // partition holds them. Valid until the next tree is grown.
  std::span<const int32_t> LatestLeafRows(int leaf) const;

  // Rows a leaf needs before it may be split: 2 x min_data_in_leaf, in 64 bits
  // so that settings near the int32 limit do not wrap to a negative bound.
  static int64_t MinRowsToSplit(const Config& config);

  // Leaf score S(G, H) with the L1 soft threshold and lambda_v. Defined here
  // so that the split sweeps, which call it twice per threshold, inline it.
  double LeafScore(double G, double H) const {
    const double l1 = config.lambda_l1;
    double t = G;
    if (l1 > 0.0) t = G > l1 ? G - l1 : (G < -l1 ? G + l1 : 0.0);
    const double d = H + config.lambda_v;
    return d > 0.0 ? t * t / d : 0.0;
  }

  const Config& config;
  const std::vector<std::vector<uint8_t>>& bins;
  int32_t num_data;
  int32_t num_features;
  std::vector<int32_t> num_bins;  // per feature: max(2, largest code + 1), <= 256

 private:
  // Per-output-kind halves of leaf-wise growth: leaf sums, histograms and the
  // split search. The shared half (rows, heap, limits, tree) is GrowLeafWise.
  struct SingleOutput;
  struct MultiOutput;

  // A leaf owns rows [begin, begin + count) of one of two buffers, ascending.
  // A split reads the parent's range and writes it stably into the same range
  // of the other buffer, left child then right, so no row is copied back.
  struct LeafRows {
    int64_t begin = 0;
    int64_t count = 0;
    int32_t depth = 0;
    int32_t buffer = 0;
  };

  template <class Outputs>
  Tree GrowLeafWise(Outputs& outputs, const std::vector<int32_t>& features, int num_leaves,
                    const std::vector<bool>& bag);
  static SplitCandidate EmptyCandidate(int leaf);
  // best becomes c when c splits and beats it strictly (the first of equal
  // gains in list order stays).
  static void KeepBetter(SplitCandidate& best, const SplitCandidate& c);
  // The sweeps' update: threshold i becomes best when its gain is strictly larger.
  static void TakeIfBetter(SplitCandidate& best, double gain, int feature, int threshold, bool missing_left) {
    if (gain > best.gain) {
      best.gain = gain;
      best.feature = feature;
      best.threshold_bin = threshold;
      best.default_left = missing_left ? 1 : 0;
    }
  }
  // Best split of one leaf over the listed features of its histogram, in
  // either layout (the learner's own histograms are LeafCells).
  SplitCandidate SearchLeaf(int leaf, const HistEntry* hist, const std::vector<int32_t>& features,
                            const std::vector<int32_t>& hist_offsets, double G, double H,
                            int64_t count) const;
  SplitCandidate SearchLeaf(int leaf, const LeafCell* hist, const std::vector<int32_t>& features,
                            const std::vector<int32_t>& hist_offsets, double G, double H,
                            int64_t count) const;
  template <class Cell>
  SplitCandidate SearchCells(int leaf, const Cell* hist, const std::vector<int32_t>& features,
                             const std::vector<int32_t>& hist_offsets, double G, double H, int64_t count) const;
  // The same over K outputs (histogram arrays of one leaf, its K sums).
  SplitCandidate SearchLeafMO(int leaf, const double* hist_grad, const double* hist_hess,
                              const int64_t* hist_count, const std::vector<int32_t>& features,
                              const std::vector<int32_t>& hist_offsets, int K,
                              const std::vector<double>& G, const std::vector<double>& H,
                              int64_t count) const;
  // The smaller child's K-output histogram from its rows, with its K sums of
  // each kind in row order; the parent's arrays become the larger child's.
  void BuildSmallAndSubtractMO(std::span<const int32_t> small_rows,
                               const std::vector<int32_t>& features,
                               const std::vector<int32_t>& hist_offsets, int K,
                               const std::vector<double>& grad, const std::vector<double>& hess,
                               std::vector<double>& parent_grad, std::vector<double>& parent_hess,
                               std::vector<int64_t>& parent_count, std::vector<double>& small_grad,
                               std::vector<double>& small_hess, std::vector<int64_t>& small_count,
                               double* small_sum_grad, double* small_sum_hess) const;
  int64_t SelectRows(const std::vector<bool>& bag);
  std::span<const int32_t> RowsOf(const LeafRows& leaf) const;
  // Stable partition of a leaf's rows by the split, of which num_left go left
  // (known from the histogram); both sides move to the other buffer.
  void Partition(LeafRows& leaf, const SplitCandidate& split, int64_t num_left);
  int32_t AcquireHist(size_t cells);
  void ReleaseHist(int32_t& index);
  double MinHess() const;

  RowMajorBins row_bins_;
  // Per feature, the rows of each code over all rows (256 entries), and the
  // root pass's pointers into it for the listed features.
  std::vector<std::vector<int64_t>> all_row_counts_;
  std::vector<const int64_t*> root_counts_;
  // Scratch of the const search functions; a learner serves one caller at a time.
  mutable HistogramBuilder builder_;
  // SearchLeaf's scratch: the positions it sweeps, in sweep order, and each
  // position's best threshold.
  mutable std::vector<int32_t> sweep_order_;
  mutable std::vector<LaneSplit> sweep_results_;
  std::vector<int32_t> row_buffers_[2];
  // Partition's scratch: 1 where a row of the current piece goes left.
  static constexpr int64_t kSidePiece = 4096;
  // A leaf whose rows lie on average this many rows apart or more has its
  // side lookups prefetched.
  static constexpr int64_t kSparseRowGap = 16;
  std::vector<uint8_t> sides_;
  // Leaf histograms are recycled between trees: a 28 x 256-bin histogram is
  // 230 KiB, and fresh pages would be faulted in on every split.
  std::vector<std::vector<LeafCell>> hist_pool_;
  std::vector<int32_t> free_hists_;
  std::vector<LeafRows> latest_leaves_;  // the final partition of the latest tree
};

}  // namespace orvane
