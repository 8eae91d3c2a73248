/*
 * Grows one decision tree leaf-wise from per-row gradients and hessians over 8-bit bin codes.
 * GrowLeafWise does the shared work: it selects the bagged rows, lays the listed features out as
 * consecutive histogram blocks, keeps a heap of each splittable leaf's best candidate, partitions
 * rows between two buffers and records each split in the Tree. An Outputs policy (SingleOutput for
 * scalar sums, MultiOutput for K outputs) supplies the root histogram, each split's left row
 * count, and the children's histograms and searches. Each split builds only the smaller child's
 * histogram and gets the larger one by subtracting it from the parent's. SearchCells sweeps
 * features sorted by bin count and picks among them in list order.
 */
#include "orvane/engine/trees/tree_learner.h"

#include <algorithm>
#include <queue>

#include "orvane/core/bin_codes.h"
#include "orvane/core/dataset.h"
#include "orvane/engine/trees/row_partition.h"

namespace orvane {

namespace {

using SplitCandidate = TreeLearner::SplitCandidate;

// Heap order: larger gain first, then the smaller feature index, then the
// smaller threshold. The leaf number takes no part.
struct RanksBelow {
  // std::priority_queue pops the element that nothing ranks above. So with equal gains of 0.5 on
  // features 3 and 7, the candidate on feature 3 is popped first.
  bool operator()(const SplitCandidate& a, const SplitCandidate& b) const {
    if (a.gain != b.gain) return a.gain < b.gain;
    if (a.feature != b.feature) return a.feature > b.feature;
    return a.threshold_bin > b.threshold_bin;
  }
};

// Rows a split sends left, from the leaf's row count of each bin of its feature.
template <class CountOf>
int64_t RowsGoingLeft(const SplitCandidate& c, CountOf count_of) {
  // Follows the numeric rule of Tree::GoesRight: bin 0 counts only when missing goes left, then
  // bins 1..threshold. With default_left 1 and threshold 2 this is count(0) + count(1) + count(2).
  int64_t n = c.default_left == 1 ? count_of(0) : 0;
  for (int b = 1; b <= c.threshold_bin; ++b) n += count_of(b);
  return n;
}

// A split as the output halves see it: leaf p keeps the left rows, the new
// leaf q takes the right ones; `small` holds the rows of the smaller child.
struct ChildSplit {
  // p and q are leaf numbers, nl and nr the left and right row counts, and the search flags say
  // which child's split is wanted.
  int p, q;
  std::span<const int32_t> small;
  bool left_is_smaller;
  int64_t nl, nr;
  bool search_left, search_right;
};

}  // namespace

// ---------------------------------------------------------------------------
// Single output: scalar leaf sums, one LeafCell histogram per leaf.

struct TreeLearner::SingleOutput {
  // Histograms live in the learner's pool. hist[leaf] is a pool index, or -1 once released. G and
  // H hold each leaf's gradient and hessian sums.
  TreeLearner& learner;
  PassInputs inputs;
  size_t cells = 0;
  std::vector<double> G, H;
  std::vector<int32_t> hist;

  explicit SingleOutput(TreeLearner& l) : learner(l) {}

  // Sized num_leaves + 1 like the leaves array; every hist entry starts at -1, so a Drop before
  // any acquire is a no-op.
  void Reset(int num_leaves, const std::vector<int32_t>& offsets) {
    cells = static_cast<size_t>(LeafCellCount(offsets));
    G.assign(static_cast<size_t>(num_leaves) + 1, 0.0);
    H.assign(static_cast<size_t>(num_leaves) + 1, 0.0);
    hist.assign(static_cast<size_t>(num_leaves) + 1, -1);
  }

  std::vector<LeafCell>& Pool(int32_t index) const {
    return learner.hist_pool_[static_cast<size_t>(index)];
  }

  // One histogram pass over rows into out; counts: the rows' counts per
  // cell when known (see HistogramBuilder).
  HistogramBuilder::Sums Pass(std::span<const int32_t> rows, const std::vector<int32_t>& features,
                              const std::vector<int32_t>& offsets, LeafCell* out,
                              const int64_t* const* counts) const {
    return learner.builder_.BuildLeaf(learner.row_bins_, features, offsets, rows, inputs, out, counts);
  }

  // The sums come from the histogram pass, which adds the rows in row order.
  SplitCandidate Root(std::span<const int32_t> rows, const std::vector<int32_t>& features,
                      const std::vector<int32_t>& offsets) {
    // The root takes a pool histogram; the pass writes every cell, so it needs no zeroing.
    hist[0] = learner.AcquireHist(cells);
    LeafCell* h = Pool(hist[0]).data();
    // A root of every row has the counts the learner took when it was made.
    const int64_t* const* counts = nullptr;
    // Only the row count is compared, so any bag that keeps every row also reuses the precomputed
    // code counts. root_counts_ points into all_row_counts_ in list order, so a feature listed
    // twice gets the same pointer twice.
    if (static_cast<int64_t>(rows.size()) == learner.num_data) {
      learner.root_counts_.resize(features.size());
      for (size_t i = 0; i < features.size(); ++i) {
        learner.root_counts_[i] = learner.all_row_counts_[static_cast<size_t>(features[i])].data();
      }
      counts = learner.root_counts_.data();
    }
    const auto sums = Pass(rows, features, offsets, h, counts);
    G[0] = sums.grad;
    H[0] = sums.hess;
    return learner.SearchLeaf(0, h, features, offsets, G[0], H[0],
                              static_cast<int64_t>(rows.size()));
  }

  // position is the feature's first place in the list, and its block in the leaf's histogram
  // starts at LeafCellStart. The count comes from histogram counts, so no row is read.
  int64_t LeftCount(int leaf, int32_t position, const std::vector<int32_t>& offsets,
                    const SplitCandidate& c) const {
    const LeafCell* h =
        Pool(hist[static_cast<size_t>(leaf)]).data() + LeafCellStart(offsets, static_cast<size_t>(position));
    return RowsGoingLeft(c, [h](int b) { return static_cast<int64_t>(h[b].count); });
  }

  void Split(const ChildSplit& split, const std::vector<int32_t>& features,
             const std::vector<int32_t>& offsets, SplitCandidate& best_left,
             SplitCandidate& best_right) {
    // The smaller child's histogram is built fresh. The parent's pool entry is then reduced in
    // place by subtraction and becomes the larger child's. Sums follow the same rule: pass sums
    // for the small side, parent minus small for the other. For example, parent G = 10 and
    // small-side G = 4 give 6 for the large side.
    const auto [p, q, small, left_is_smaller, nl, nr, search_left, search_right] = split;
    const size_t ps = static_cast<size_t>(p), qs = static_cast<size_t>(q);
    const int32_t small_hist = learner.AcquireHist(cells);
    const int32_t large_hist = hist[ps];
    const auto sums = Pass(small, features, offsets, Pool(small_hist).data(), nullptr);
    SubtractLeafCells(Pool(large_hist).data(), Pool(small_hist).data(), static_cast<int64_t>(cells));
    const double gb = G[ps] - sums.grad, hb = H[ps] - sums.hess;
    G[ps] = left_is_smaller ? sums.grad : gb;
    H[ps] = left_is_smaller ? sums.hess : hb;
    G[qs] = left_is_smaller ? gb : sums.grad;
    H[qs] = left_is_smaller ? hb : sums.hess;
    // Indices are swapped rather than data, so no histogram is copied. Each of the two pool
    // entries ends up owned by exactly one child.
    hist[ps] = left_is_smaller ? small_hist : large_hist;
    hist[qs] = left_is_smaller ? large_hist : small_hist;
    if (search_left) {
      best_left = learner.SearchLeaf(p, Pool(hist[ps]).data(), features, offsets, G[ps], H[ps], nl);
    } else {
      // ReleaseHist takes the entry by reference and sets it to -1, so a later Drop of this leaf
      // cannot free the index twice.
      learner.ReleaseHist(hist[ps]);
    }
    if (search_right) {
      best_right = learner.SearchLeaf(q, Pool(hist[qs]).data(), features, offsets, G[qs], H[qs], nr);
    } else {
      learner.ReleaseHist(hist[qs]);
    }
  }

  // Safe to repeat: a released leaf holds -1, which ReleaseHist ignores.
  void Drop(int leaf) { learner.ReleaseHist(hist[static_cast<size_t>(leaf)]); }
};

// ---------------------------------------------------------------------------

TreeLearner::TreeLearner(const Config& cfg, const std::vector<std::vector<uint8_t>>& bin_columns,
                         int n, int f)
    : config(cfg),
      bins(bin_columns),
      num_data(n),
      num_features(f),
      num_bins(static_cast<size_t>(std::max(f, 0)), 2),
      row_bins_(bin_columns, std::max(n, 0), std::max(f, 0)) {
  // The scan also counts each column's codes: every root without a bag holds
  // all rows, so its histogram's counts are these.
  all_row_counts_.assign(static_cast<size_t>(std::max(f, 0)), std::vector<int64_t>(kMaxBins, 0));
  // One pass per column finds the bin count and the per-code row counts. The bin count is max(2,
  // largest code + 1), capped at kMaxBins. For codes {0, 1, 5} it gives 6.
  for (int i = 0; i < f; ++i) {
    int c = 2;
    const uint8_t* col = bins[static_cast<size_t>(i)].data();
    int64_t* counts = all_row_counts_[static_cast<size_t>(i)].data();
    for (int64_t r = 0; r < n; ++r) {
      if (col[r] >= c) c = col[r] + 1;
      ++counts[col[r]];
    }
    num_bins[static_cast<size_t>(i)] = std::min(c, kMaxBins);
  }
  // Both partition buffers hold up to every row, since a split writes its whole range into the
  // other buffer.
  for (auto& b : row_buffers_) b.resize(static_cast<size_t>(std::max(n, 0)));
  sides_.resize(static_cast<size_t>(kPartitionPiece));
}

TreeLearner::TreeLearner(const Config& cfg, const Dataset& data)
    : TreeLearner(cfg, data.bins, data.NumData(), data.NumFeatures()) {}

// The default gain of -1e18 and feature -1 mark "no split". Such a candidate never enters the heap
// or wins KeepBetter.
SplitCandidate TreeLearner::EmptyCandidate(int leaf) {
  SplitCandidate c;
  c.leaf = leaf;
  return c;
}

void TreeLearner::KeepBetter(SplitCandidate& best, const SplitCandidate& c) {
  // A candidate with no feature never wins. A real candidate replaces an empty best whatever its
  // gain, and otherwise only on a strictly larger gain.
  if (c.feature >= 0 && (best.feature < 0 || c.gain > best.gain)) best = c;
}

int64_t TreeLearner::MinRowsToSplit(const Config& cfg) {
  // For example, min_data_in_leaf 20 gives 40, so both children can reach the minimum.
  return int64_t{2} * int64_t{cfg.min_data_in_leaf};
}

double TreeLearner::MinHess() const {
  // The larger of the two hessian floors is applied to each side of a split.
  return std::max(config.h_min, config.min_sum_hessian_in_leaf);
}

SplitCandidate TreeLearner::SweepFeature(int leaf, int feature, const HistEntry* cells,
                                         int nb, double G, double H, int64_t count,
                                         double parent_score, double min_hess) const {
  SplitCandidate best = EmptyCandidate(leaf);
  // Bin 0 is missing, and thresholds run from 1 to nb - 2 so the right side keeps at least one
  // ordered bin. With nb = 5 the thresholds are 1, 2 and 3; with nb < 3 there are none.
  if (nb < 3) return best;
  const int64_t min_data = config.min_data_in_leaf;
  const double Gm = cells[0].sum_grad, Hm = cells[0].sum_hess;
  const int64_t Cm = cells[0].count;
  double GL = 0.0, HL = 0.0;
  int64_t CL = 0;
  // GL, HL and CL accumulate the ordered bins 1..i without the missing bin; the missing bin's sums
  // (Gm, Hm, Cm) are added to one side per threshold.
  for (int i = 1; i <= nb - 2; ++i) {
    GL += cells[i].sum_grad;
    HL += cells[i].sum_hess;
    CL += cells[i].count;
    // Ordered bins alone below the hessian floor: go on, since later thresholds only add to HL.
    if (HL < min_hess) continue;
    const double HR = (H - HL) - Hm;
    const double GR = (G - GL) - Gm;
    // Missing values go to the side whose hessian without them is smaller, and to the left on a
    // tie.
    const bool missing_left = HL <= HR;
    const int64_t left = CL + (missing_left ? Cm : 0);
    const int64_t right = count - (Cm + CL) + (missing_left ? 0 : Cm);
    if (left < min_data || right < min_data) continue;
    double gain;
    // The gain is set to 0 instead of continuing at once, so that GL and HL are restored before
    // the next threshold. An early continue here would leave Gm added into GL.
    if (missing_left) {
      // The missing bin is added and then taken away again, so later
      // thresholds carry the rounding of both operations.
      GL += Gm;
      const double HL2 = HL + Hm;
      const bool ok = !(HL2 < min_hess || HR < min_hess);
      gain = ok ? 0.5 * (LeafScore(GL, HL2) + LeafScore(GR, HR) - parent_score) -
                      config.min_gain_to_split
                : 0.0;
      GL -= Gm;
      HL = HL2 - Hm;
      if (!ok) continue;
    } else {
      const double HR2 = Hm + HR;
      if (HR2 < min_hess) continue;
      gain = 0.5 * (LeafScore(GL, HL) + LeafScore(Gm + GR, HR2) - parent_score) -
             config.min_gain_to_split;
    }
    // The update is strict, so among equal gains the smallest threshold stays.
    TakeIfBetter(best, gain, feature, i, missing_left);
  }
  return best;
}

SplitCandidate TreeLearner::SearchLeaf(int leaf, const HistEntry* hist, const std::vector<int32_t>& features,
                                       const std::vector<int32_t>& hist_offsets, double G, double H,
                                       int64_t count) const {
  // Both layouts share the one SearchCells template.
  return SearchCells(leaf, hist, features, hist_offsets, G, H, count);
}

SplitCandidate TreeLearner::SearchLeaf(int leaf, const LeafCell* hist, const std::vector<int32_t>& features,
                                       const std::vector<int32_t>& hist_offsets, double G, double H,
                                       int64_t count) const {
  return SearchCells(leaf, hist, features, hist_offsets, G, H, count);
}

template <class Cell>
SplitCandidate TreeLearner::SearchCells(int leaf, const Cell* hist, const std::vector<int32_t>& features,
                                        const std::vector<int32_t>& hist_offsets, double G, double H,
                                        int64_t count) const {
  // The totals and limits are gathered once per leaf for all sweeps.
  SweepSettings s;
  s.G = G;
  s.H = H;
  s.count = count;
  s.parent_score = LeafScore(G, H);
  s.min_hess = MinHess();
  s.min_data = config.min_data_in_leaf;
  s.lambda_l1 = config.lambda_l1;
  s.lambda_v = config.lambda_v;
  s.min_gain_to_split = config.min_gain_to_split;
  // Features of at least 3 bins (others have no threshold), four to a sweep;
  // sorted by bin count so that the lanes of a sweep end together. The last
  // sweep repeats a feature in its spare lanes and drops their results.
  const size_t nf = features.size();
  // Positions with fewer than 3 bins are never swept, and their sweep_results_ entries stay
  // unfound.
  sweep_order_.clear();
  for (size_t i = 0; i < nf; ++i) {
    if (hist_offsets[i + 1] - hist_offsets[i] >= 3) sweep_order_.push_back(static_cast<int32_t>(i));
  }
  const auto bins_of = [&hist_offsets](int32_t i) { return hist_offsets[i + 1] - hist_offsets[i]; };
  // The sort is stable, so features with equal bin counts keep their list order within the sweeps.
  std::stable_sort(sweep_order_.begin(), sweep_order_.end(),
                   [&bins_of](int32_t a, int32_t b) { return bins_of(a) > bins_of(b); });
  sweep_results_.assign(nf, LaneSplit{});
  SweepLeafFeatures(s, hist, hist_offsets, sweep_order_, sweep_results_.data());
  // The features in list order: the first of equal gains wins.
  SplitCandidate best = EmptyCandidate(leaf);
  // The scan is by list position, not sweep order, and KeepBetter is strict. So a feature listed
  // twice, whose two results are equal, wins at its first position.
  for (size_t i = 0; i < nf; ++i) {
    const LaneSplit& r = sweep_results_[i];
    if (!r.found) continue;
    SplitCandidate c = EmptyCandidate(leaf);
    c.gain = r.gain;
    c.feature = features[i];
    c.threshold_bin = r.threshold;
    c.default_left = r.default_left;
    KeepBetter(best, c);
  }
  return best;
}

SplitCandidate TreeLearner::BuildRootAndSearch(std::span<const int32_t> rows, double G, double H,
                                               const std::vector<int32_t>& features,
                                               const std::vector<int32_t>& hist_offsets,
                                               const std::vector<double>& grad,
                                               const std::vector<double>& hess,
                                               std::vector<HistEntry>& hist) const {
  // G and H come from the caller; the pass does not produce them here. Leaf 0 is searched over the
  // full row count.
  builder_.BuildAndInterleave(row_bins_, features, hist_offsets, rows, grad.data(), hess.data(), nullptr,
                              hist.data());
  return SearchLeaf(0, hist.data(), features, hist_offsets, G, H, static_cast<int64_t>(rows.size()));
}

void TreeLearner::EvalSplitChildren(std::span<const int32_t> small_rows, bool left_is_smaller,
                                    int left_leaf, int right_leaf, double GL, double HL,
                                    double GR, double HR, int64_t countL, int64_t countR,
                                    bool search_left, bool search_right,
                                    const std::vector<int32_t>& features,
                                    const std::vector<int32_t>& hist_offsets,
                                    const std::vector<double>& grad,
                                    const std::vector<double>& hess,
                                    std::vector<HistEntry>& parent_hist,
                                    std::vector<HistEntry>& small_hist, SplitCandidate& best_left,
                                    SplitCandidate& best_right) const {
  // parent_hist is overwritten: after the subtraction over hist_offsets.back() cells it holds the
  // larger child's histogram, not the parent's.
  builder_.BuildAndInterleave(row_bins_, features, hist_offsets, small_rows, grad.data(), hess.data(), nullptr,
                              small_hist.data());
  SubtractHistogram(parent_hist.data(), small_hist.data(), hist_offsets.back());
  const HistEntry* left = left_is_smaller ? small_hist.data() : parent_hist.data();
  const HistEntry* right = left_is_smaller ? parent_hist.data() : small_hist.data();
  // A child that is not searched gets the empty candidate, which the heap push in growth never
  // accepts.
  best_left = search_left ? SearchLeaf(left_leaf, left, features, hist_offsets, GL, HL, countL)
                          : EmptyCandidate(left_leaf);
  best_right = search_right ? SearchLeaf(right_leaf, right, features, hist_offsets, GR, HR, countR)
                            : EmptyCandidate(right_leaf);
}

// ---------------------------------------------------------------------------
// Shared leaf-wise growth.

int64_t TreeLearner::SelectRows(const std::vector<bool>& bag) {
  // The selected rows always go into buffer 0 in ascending order, which sets the order of every
  // later sum.
  int32_t* rows = row_buffers_[0].data();
  if (bag.empty()) {
    for (int32_t r = 0; r < num_data; ++r) rows[r] = r;
    return num_data;
  }
  int64_t n = 0;
  // Rows at or past bag.size() are left out. For example, bag {1, 0, 1} with 5 rows selects rows 0
  // and 2, and n = 2.
  const int32_t limit = static_cast<int32_t>(std::min<int64_t>(num_data, bag.size()));
  for (int32_t r = 0; r < limit; ++r) {
    if (bag[static_cast<size_t>(r)]) rows[n++] = r;
  }
  return n;
}

std::span<const int32_t> TreeLearner::RowsOf(const LeafRows& leaf) const {
  // The view points into the live buffer, so a later Partition of this leaf changes what it shows.
  return {row_buffers_[leaf.buffer].data() + leaf.begin, static_cast<size_t>(leaf.count)};
}

void TreeLearner::Partition(LeafRows& leaf, const SplitCandidate& split, int64_t num_left) {
  LeafSplitRows rows;
  rows.column = bins[static_cast<size_t>(split.feature)].data();
  rows.num_data = num_data;
  rows.threshold_bin = split.threshold_bin;
  rows.missing_left = split.default_left == 1;
  rows.src = row_buffers_[leaf.buffer].data() + leaf.begin;
  rows.count = leaf.count;
  rows.num_left = num_left;
  // The destination is the same range of the other buffer, so the leaf keeps its begin. The left
  // rows come first and the right rows follow.
  rows.dst = row_buffers_[1 - leaf.buffer].data() + leaf.begin;
  rows.sides = sides_.data();
  PartitionLeaf(rows);
  // The right child must be built after this flip, which GrowLeafWise does, so that both children
  // read the new buffer.
  leaf.buffer = 1 - leaf.buffer;
}

int32_t TreeLearner::AcquireHist(size_t cells) {
  int32_t index;
  // Free indices are reused last-in first-out. New pool entries are added only when none are free.
  if (free_hists_.empty()) {
    index = static_cast<int32_t>(hist_pool_.size());
    hist_pool_.emplace_back();
  } else {
    index = free_hists_.back();
    free_hists_.pop_back();
  }
  // No zeroing: the histogram builder writes every cell.
  hist_pool_[static_cast<size_t>(index)].resize(cells);
  return index;
}

void TreeLearner::ReleaseHist(int32_t& index) {
  // Negative indices mean "none" and are ignored. Resetting to -1 keeps an index from entering the
  // free list twice.
  if (index >= 0) free_hists_.push_back(index);
  index = -1;
}

template <class Outputs>
Tree TreeLearner::GrowLeafWise(Outputs& outputs, const std::vector<int32_t>& features,
                               int num_leaves, const std::vector<bool>& bag) {
  Tree tree;
  const int64_t n = SelectRows(bag);
  const int64_t min_split = MinRowsToSplit(config);
  const int64_t min_data = config.min_data_in_leaf;
  // Set before the early return, so LatestLeafRows(0) gives the bagged rows even for a one-leaf
  // tree.
  latest_leaves_.assign(1, LeafRows{0, n, 0, 0});
  // A tree that may not split, or whose rows cannot fill two leaves, stays a single leaf 0.
  if (num_leaves < 2 || n < min_split) return tree;

  // The offsets are prefix sums of bin counts in list order. For features of 4 and 6 bins they are
  // {0, 4, 10}.
  std::vector<int32_t> offsets(features.size() + 1, 0);
  for (size_t i = 0; i < features.size(); ++i) {
    offsets[i + 1] = offsets[i] + num_bins[static_cast<size_t>(features[i])];
  }
  free_hists_.clear();
  // All pool histograms are free at the start of each tree; the pool itself is kept from earlier
  // trees.
  for (size_t i = 0; i < hist_pool_.size(); ++i) free_hists_.push_back(static_cast<int32_t>(i));
  outputs.Reset(num_leaves, offsets);

  // A feature may be listed twice; its first position serves the split.
  std::vector<int32_t> position(static_cast<size_t>(num_features), -1);
  // The reverse walk lets the first listed position overwrite the later ones. For features {3, 5,
  // 3}, position[3] = 0.
  for (size_t i = features.size(); i-- > 0;) position[static_cast<size_t>(features[i])] = static_cast<int32_t>(i);

  std::vector<LeafRows> leaves(static_cast<size_t>(num_leaves) + 1);
  leaves[0] = {0, n, 0, 0};

  std::priority_queue<SplitCandidate, std::vector<SplitCandidate>, RanksBelow> heap;
  const SplitCandidate root = outputs.Root(RowsOf(leaves[0]), features, offsets);
  // The root enters the heap only with a positive gain; otherwise the tree stays a single leaf.
  if (root.gain > 0.0) heap.push(root);

  while (!heap.empty() && tree.num_leaves < num_leaves) {
    const SplitCandidate c = heap.top();
    heap.pop();
    const int p = c.leaf;
    LeafRows& lp = leaves[static_cast<size_t>(p)];
    // A leaf popped with fewer rows than a split needs gives its histogram back and is not split.
    if (lp.count < min_split) {
      outputs.Drop(p);
      continue;
    }
    // nl comes from the histogram of the feature's first list position. This gives the size of the
    // left range before Partition needs it.
    const int64_t nl = outputs.LeftCount(p, position[static_cast<size_t>(c.feature)], offsets, c);
    const int64_t nr = lp.count - nl;
    if (nl < min_data || nr < min_data) {
      outputs.Drop(p);
      continue;
    }
    Partition(lp, c, nl);
    // The new right leaf takes the leaf count before the split, matching Tree::SplitLeaf's
    // numbering. The left child keeps p.
    const int q = tree.num_leaves;
    tree.SplitLeaf(p, c.feature, static_cast<uint8_t>(c.threshold_bin), c.default_left == 1);

    const int32_t depth = lp.depth + 1;
    // A negative max_depth means no limit. With max_depth 3, children at depth 3 are not searched,
    // so the tree never goes deeper than that.
    const bool may_search = config.max_depth < 0 || depth < config.max_depth;
    bool search_left = may_search && nl >= min_split;
    bool search_right = may_search && nr >= min_split;
    // After the last split no candidate is popped again: searching the
    // children could not change the tree.
    if (tree.num_leaves == num_leaves) search_left = search_right = false;

    LeafRows& lq = leaves[static_cast<size_t>(q)];
    // lq is set after Partition flipped lp.buffer, so the right child points at the buffer that
    // now holds its rows.
    lq = {lp.begin + nl, nr, depth, lp.buffer};
    lp.count = nl;
    lp.depth = depth;
    // True when nl <= nr, so on equal sizes the left child's histogram is the one built.
    const bool left_is_smaller = !(nr < nl);
    SplitCandidate best_left = EmptyCandidate(p), best_right = EmptyCandidate(q);
    const ChildSplit split{p, q, RowsOf(left_is_smaller ? lp : lq), left_is_smaller, nl, nr,
                           search_left, search_right};
    if (search_left || search_right) {
      outputs.Split(split, features, offsets, best_left, best_right);
    } else {
      outputs.Drop(p);  // neither child is ever split: no histogram needed
    }
    // Only real splits with positive gain are queued; children that were not searched keep the
    // empty candidate and are skipped.
    if (best_left.gain > 0.0 && best_left.feature >= 0) heap.push(best_left);
    if (best_right.gain > 0.0 && best_right.feature >= 0) heap.push(best_right);
  }
  // Only the first tree.num_leaves entries are kept. These are the ranges LatestLeafRows reads,
  // into buffers that the next Grow overwrites.
  latest_leaves_.assign(leaves.begin(), leaves.begin() + tree.num_leaves);
  return tree;
}

std::span<const int32_t> TreeLearner::LatestLeafRows(int leaf) const {
  // The leaf index must be below the latest tree's leaf count.
  return RowsOf(latest_leaves_[static_cast<size_t>(leaf)]);
}

Tree TreeLearner::Grow(const std::vector<double>& grad, const std::vector<double>& hess,
                       const std::vector<int32_t>& features, int num_leaves,
                       const std::vector<bool>& bag) {
  SingleOutput outputs(*this);
  // inputs.kind keeps its default here; only the two arrays are set.
  outputs.inputs.grad = grad.data();
  outputs.inputs.hess = hess.data();
  return GrowLeafWise(outputs, features, num_leaves, bag);
}

Tree TreeLearner::Grow(const std::vector<double>& grad, const std::vector<double>& hess, double hess_add,
                       const std::vector<int32_t>& features, int num_leaves, const std::vector<bool>& bag) {
  SingleOutput outputs(*this);
  // The extra hessian is given to the pass as one number, so no summed array is built.
  outputs.inputs.kind = PassInputs::Kind::kArraysPlus;
  outputs.inputs.grad = grad.data();
  outputs.inputs.hess = hess.data();
  outputs.inputs.hess_add = hess_add;
  return GrowLeafWise(outputs, features, num_leaves, bag);
}

Tree TreeLearner::Grow(const std::vector<GradHess>& pairs, const std::vector<int32_t>& features, int num_leaves,
                       const std::vector<bool>& bag) {
  SingleOutput outputs(*this);
  // The pass reads one {grad, hess} pair per row from a single array.
  outputs.inputs.kind = PassInputs::Kind::kPairs;
  outputs.inputs.pairs = pairs.data();
  return GrowLeafWise(outputs, features, num_leaves, bag);
}

Tree TreeLearner::GrowUnitHessian(const std::vector<double>& grad, const std::vector<int32_t>& features,
                                  int num_leaves, const std::vector<bool>& bag) {
  SingleOutput outputs(*this);
  // No hessian array is set for this kind.
  outputs.inputs.kind = PassInputs::Kind::kUnitHessian;
  outputs.inputs.grad = grad.data();
  return GrowLeafWise(outputs, features, num_leaves, bag);
}

// ---------------------------------------------------------------------------
// K outputs: vector leaf sums and the three-array histogram of each leaf; the
// search functions are in tree_learner_multi.cc.

struct TreeLearner::MultiOutput {
  // Each leaf owns its arrays outright. Splitting moves them between leaves instead of recycling
  // indices through a pool.
  struct Hist {
    std::vector<double> grad, hess;  // cells x K
    std::vector<int64_t> count;      // cells
  };

  TreeLearner& learner;
  const std::vector<double>& grad;
  const std::vector<double>& hess;
  const int K;
  size_t cells = 0;
  std::vector<std::vector<double>> G, H;
  std::vector<Hist> hist;  // by leaf; emptied when no longer needed

  MultiOutput(TreeLearner& l, const std::vector<double>& g, const std::vector<double>& h, int k)
      : learner(l), grad(g), hess(h), K(k) {}

  void Reset(int num_leaves, const std::vector<int32_t>& offsets) {
    // Unlike SingleOutput, the cell count here is the flat offset total, and each cell holds K
    // gradient and K hessian sums.
    cells = static_cast<size_t>(offsets.back());
    const size_t leaves = static_cast<size_t>(num_leaves) + 1;
    G.assign(leaves, std::vector<double>(static_cast<size_t>(K), 0.0));
    H.assign(leaves, std::vector<double>(static_cast<size_t>(K), 0.0));
    hist.assign(leaves, Hist{});
  }

  void Allocate(Hist& h) const {
    const size_t flat = cells * static_cast<size_t>(K);
    // These arrays are zero-filled when allocated, unlike the pool histograms of the single-output
    // path.
    h.grad.assign(flat, 0.0);
    h.hess.assign(flat, 0.0);
    h.count.assign(cells, 0);
  }

  // The sums come from the histogram pass, which adds the rows in row order.
  SplitCandidate Root(std::span<const int32_t> rows, const std::vector<int32_t>& features,
                      const std::vector<int32_t>& offsets) {
    Hist& h = hist[0];
    Allocate(h);
    // The pass also writes the root's K gradient and hessian totals into G[0] and H[0].
    learner.builder_.BuildMulti(learner.row_bins_, features, offsets, rows, K, grad.data(),
                                hess.data(), h.grad.data(), h.hess.data(), h.count.data(),
                                G[0].data(), H[0].data());
    return learner.SearchLeafMO(0, h.grad.data(), h.hess.data(), h.count.data(), features, offsets,
                                K, G[0], H[0], static_cast<int64_t>(rows.size()));
  }

  int64_t LeftCount(int leaf, int32_t position, const std::vector<int32_t>& offsets,
                    const SplitCandidate& c) const {
    // The count array is flat, so the feature's block starts directly at offsets[position].
    const int64_t* h = hist[static_cast<size_t>(leaf)].count.data() + offsets[static_cast<size_t>(position)];
    return RowsGoingLeft(c, [h](int b) { return h[b]; });
  }

  void Split(const ChildSplit& split, const std::vector<int32_t>& features,
             const std::vector<int32_t>& offsets, SplitCandidate& best_left,
             SplitCandidate& best_right) {
    const auto [p, q, small, left_is_smaller, nl, nr, search_left, search_right] = split;
    const size_t ps = static_cast<size_t>(p), qs = static_cast<size_t>(q);
    const size_t k_count = static_cast<size_t>(K);
    std::vector<double> gs(k_count), hs(k_count), gb(k_count), hb(k_count);
    Hist small_hist;
    Allocate(small_hist);
    Hist& parent = hist[ps];
    // After this call the parent's arrays hold the larger child's histogram, and gs and hs hold
    // the smaller child's K sums.
    learner.BuildSmallAndSubtractMO(small, features, offsets, K, grad, hess, parent.grad,
                                    parent.hess, parent.count, small_hist.grad, small_hist.hess,
                                    small_hist.count, gs.data(), hs.data());
    for (size_t k = 0; k < k_count; ++k) {
      gb[k] = G[ps][k] - gs[k];
      hb[k] = H[ps][k] - hs[k];
    }
    if (left_is_smaller) {
      G[ps] = gs, H[ps] = hs, G[qs] = gb, H[qs] = hb;
      // Left smaller: the reduced parent moves to the right leaf q, and the fresh one goes to p.
      // Otherwise the parent's arrays stay at p as the larger left child, and q gets the fresh
      // arrays.
      hist[qs] = std::move(parent);
      hist[ps] = std::move(small_hist);
    } else {
      G[ps] = gb, H[ps] = hb, G[qs] = gs, H[qs] = hs;
      hist[qs] = std::move(small_hist);
    }
    const Hist& hl = hist[ps];
    const Hist& hr = hist[qs];
    if (search_left) {
      best_left = learner.SearchLeafMO(p, hl.grad.data(), hl.hess.data(), hl.count.data(), features,
                                       offsets, K, G[ps], H[ps], nl);
    } else {
      // Frees the child's arrays at once when it will never be searched.
      Drop(p);
    }
    if (search_right) {
      best_right = learner.SearchLeafMO(q, hr.grad.data(), hr.hess.data(), hr.count.data(),
                                        features, offsets, K, G[qs], H[qs], nr);
    } else {
      Drop(q);
    }
  }

  // Replacing the arrays with empty ones frees the leaf's memory; dropping an already empty leaf
  // has no effect.
  void Drop(int leaf) { hist[static_cast<size_t>(leaf)] = Hist{}; }
};

Tree TreeLearner::GrowMultiOutput(const std::vector<double>& grad, const std::vector<double>& hess,
                                  int K, const std::vector<int32_t>& features, int num_leaves,
                                  const std::vector<bool>& bag) {
  // K is raised to at least 1, so the per-leaf sums and arrays always have a positive width.
  MultiOutput outputs(*this, grad, hess, std::max(K, 1));
  return GrowLeafWise(outputs, features, num_leaves, bag);
}

}  // namespace orvane
