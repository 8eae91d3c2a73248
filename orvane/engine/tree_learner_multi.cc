// Split search of the multi-output learner: K gradient and hessian sums per
// cell in structure-of-arrays histograms, scores summed over the outputs and
// hessian limits applied to the total over the outputs.
#include <algorithm>

#include "orvane/engine/tree_learner.h"

namespace orvane {

namespace {

using SplitCandidate = TreeLearner::SplitCandidate;

// Cell (hist_offsets[i] + b) x K + k holds output k of bin b of the i-th listed
// feature, so a row's K sums are one contiguous run. Rows ascending per cell.
// kK > 0 fixes K at compile time (the common class counts), 0 reads it at run time.
template <int kK>
void AddRowsMO(const uint8_t* col, std::span<const int32_t> rows, int K, const double* grad,
               const double* hess, double* __restrict hist_grad, double* __restrict hist_hess,
               int64_t* __restrict hist_count) {
  // With kK above zero the per-row loop has a fixed trip count; kK 0 takes K from the argument, so
  // one body serves any output count.
  const size_t k_count = kK > 0 ? static_cast<size_t>(kK) : static_cast<size_t>(K);
  for (const int32_t r : rows) {
    // The row's bin code picks the cell. The caller has already moved hist_grad, hist_hess and
    // hist_count to this feature's bin 0.
    const size_t cell = col[r];
    // grad and hess are row-major N x K, so row r's K values start at r x K. For example, K 3 and
    // row 5 start at 15.
    const size_t src = static_cast<size_t>(r) * k_count;
    double* g = hist_grad + cell * k_count;
    double* h = hist_hess + cell * k_count;
    for (size_t k = 0; k < k_count; ++k) {
      g[k] += grad[src + k];
      h[k] += hess[src + k];
    }
    hist_count[cell] += 1;
  }
}

void BuildHistogramMO(const std::vector<std::vector<uint8_t>>& bins,
                      const std::vector<int32_t>& features,
                      const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows,
                      int K, const std::vector<double>& grad, const std::vector<double>& hess,
                      double* hist_grad, double* hist_hess, int64_t* hist_count) {
  using AddFn = void (*)(const uint8_t*, std::span<const int32_t>, int, const double*,
                         const double*, double*, double*, int64_t*);
  // Indexed by K: 1 to 4 get a compile-time width, and index 0 is the run-time one.
  static constexpr AddFn kByK[] = {AddRowsMO<0>, AddRowsMO<1>, AddRowsMO<2>, AddRowsMO<3>,
                                   AddRowsMO<4>};
  // Output counts above 4 share the run-time-width kernel.
  const AddFn add = K <= 4 ? kByK[K] : AddRowsMO<0>;
  const size_t k_count = static_cast<size_t>(K);
  // Chunks of rows keep their K gradients and hessians in cache while every
  // feature adds them; feature by feature over all rows would stream the
  // N x K arrays once per feature.
  constexpr size_t kChunk = 1024;
  // 2500 rows run as chunks of 1024, 1024 and 452. Cells are only ever added to, so the histogram
  // arrays must be zeroed before the call.
  for (size_t s = 0; s < rows.size(); s += kChunk) {
    const std::span<const int32_t> chunk = rows.subspan(s, std::min(kChunk, rows.size() - s));
    for (size_t i = 0; i < features.size(); ++i) {
      const size_t first = static_cast<size_t>(hist_offsets[i]);
      // Feature i's cells begin at hist_offsets[i]. Gradient and hessian slices are K doubles per
      // cell, and counts are one per cell.
      add(bins[static_cast<size_t>(features[i])].data(), chunk, K, grad.data(), hess.data(),
          hist_grad + first * k_count, hist_hess + first * k_count, hist_count + first);
    }
  }
}

// Sums in index order, so the same vector always gives the same total.
double Total(const std::vector<double>& v) {
  double t = 0.0;
  for (const double x : v) t += x;
  return t;
}

}  // namespace

// Cell 0 of a feature is the missing bin. Threshold i sends bins 1..i left and bins i+1..nb-1
// right, and the missing bin goes to whichever side has the smaller total hessian.
SplitCandidate TreeLearner::SweepFeatureMO(int leaf, int feature, const double* grad_cells,
                                           const double* hess_cells, const int64_t* count_cells,
                                           int nb, int K, double parent_score, double min_hess,
                                           const std::vector<double>& G,
                                           const std::vector<double>& H, int64_t count) const {
  SplitCandidate best = EmptyCandidate(leaf);
  // A split needs the missing bin plus at least two other bins.
  if (nb < 3) return best;
  const size_t k_count = static_cast<size_t>(K);
  const int64_t min_data = config.min_data_in_leaf;
  const double* Gm = grad_cells;
  const double* Hm = hess_cells;
  // Missing bin's sums: Gm, Hm and Cm are read once and added to one side per threshold.
  const int64_t Cm = count_cells[0];
  // Scratch of one sweep: a few vectors of K, allocated once per feature.
  std::vector<double> GL(k_count, 0.0), HL(k_count, 0.0), GR(k_count), HR(k_count),
      side(k_count);
  int64_t CL = 0;
  // Stops at nb-2 so the right side always keeps at least bin nb-1.
  for (int i = 1; i <= nb - 2; ++i) {
    const size_t cell = static_cast<size_t>(i) * k_count;
    for (size_t k = 0; k < k_count; ++k) {
      GL[k] += grad_cells[cell + k];
      HL[k] += hess_cells[cell + k];
    }
    CL += count_cells[i];
    // The prefix hessian without the missing bin is checked first. Adding the missing bin can only
    // be tried on a threshold that already passes.
    if (Total(HL) < min_hess) continue;
    for (size_t k = 0; k < k_count; ++k) {
      // The right side is the leaf total less the prefix less the missing bin.
      HR[k] = (H[k] - HL[k]) - Hm[k];
      GR[k] = (G[k] - GL[k]) - Gm[k];
    }
    const double hr_total = Total(HR);
    // Missing joins the lighter side, and ties go left.
    const bool missing_left = Total(HL) <= hr_total;
    // Example: count 100, Cm 10, CL 30 with missing left gives left 40 and right 100-(10+30)+0 =
    // 60.
    const int64_t left = CL + (missing_left ? Cm : 0);
    const int64_t right = count - (Cm + CL) + (missing_left ? 0 : Cm);
    if (left < min_data || right < min_data) continue;
    double pair_scores = 0.0;
    // GL briefly includes the missing bin for scoring.
    if (missing_left) {
      for (size_t k = 0; k < k_count; ++k) {
        GL[k] += Gm[k];
        side[k] = HL[k] + Hm[k];
      }
      // Both sides must reach min_hess in total over the outputs, not per output.
      const bool ok = !(Total(side) < min_hess || hr_total < min_hess);
      if (ok) {
        for (size_t k = 0; k < k_count; ++k) {
          pair_scores += LeafScore(GL[k], side[k]) + LeafScore(GR[k], HR[k]);
        }
      }
      // This runs before the skip on !ok, so GL and HL return to the prefix sums for the next
      // threshold.
      for (size_t k = 0; k < k_count; ++k) {
        GL[k] -= Gm[k];
        HL[k] = side[k] - Hm[k];
      }
      if (!ok) continue;
    } else {
      // Missing on the right: only the right side's hessian changes, so only it is rechecked.
      for (size_t k = 0; k < k_count; ++k) side[k] = Hm[k] + HR[k];
      if (Total(side) < min_hess) continue;
      for (size_t k = 0; k < k_count; ++k) {
        pair_scores += LeafScore(GL[k], HL[k]) + LeafScore(Gm[k] + GR[k], side[k]);
      }
    }
    // The children's scores are summed over the outputs, less the parent's, halved, less the
    // configured minimum gain.
    const double gain = 0.5 * (pair_scores - parent_score) - config.min_gain_to_split;
    // Records threshold i and the missing side; TakeIfBetter decides whether this gain replaces
    // the best.
    TakeIfBetter(best, gain, feature, i, missing_left);
  }
  return best;
}

SplitCandidate TreeLearner::BuildRootAndSearchMO(
    std::span<const int32_t> rows, const std::vector<double>& G, const std::vector<double>& H,
    const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets, int K,
    const std::vector<double>& grad, const std::vector<double>& hess,
    std::vector<double>& hist_grad, std::vector<double>& hist_hess,
    std::vector<int64_t>& hist_count) const {
  double parent_score = 0.0;
  // Root score is LeafScore summed over the K outputs.
  for (size_t k = 0; k < G.size(); ++k) parent_score += LeafScore(G[k], H[k]);
  const double min_hess = MinHess();
  // The root histogram covers every row in rows. hist_offsets needs features.size()+1 entries,
  // since bins per feature are differences of neighbours.
  BuildHistogramMO(bins, features, hist_offsets, rows, K, grad, hess, hist_grad.data(),
                   hist_hess.data(), hist_count.data());
  const size_t k_count = static_cast<size_t>(K);
  SplitCandidate best = EmptyCandidate(0);
  for (size_t i = 0; i < features.size(); ++i) {
    const size_t first = static_cast<size_t>(hist_offsets[i]);
    // Each feature sweeps its own slice. The leaf count is rows.size().
    KeepBetter(best, SweepFeatureMO(0, features[i], hist_grad.data() + first * k_count,
                                    hist_hess.data() + first * k_count,
                                    hist_count.data() + first,
                                    hist_offsets[i + 1] - hist_offsets[i], K, parent_score,
                                    min_hess, G, H, static_cast<int64_t>(rows.size())));
  }
  return best;
}

void TreeLearner::EvalSplitChildrenMO(
    std::span<const int32_t> small_rows, bool left_is_smaller, int left_leaf, int right_leaf,
    const std::vector<double>& GL, const std::vector<double>& HL, const std::vector<double>& GR,
    const std::vector<double>& HR, int64_t countL, int64_t countR, bool search_left,
    bool search_right, const std::vector<int32_t>& features,
    const std::vector<int32_t>& hist_offsets, int K, const std::vector<double>& grad,
    const std::vector<double>& hess, std::vector<double>& parent_grad,
    std::vector<double>& parent_hess, std::vector<int64_t>& parent_count,
    std::vector<double>& small_grad, std::vector<double>& small_hess,
    std::vector<int64_t>& small_count, SplitCandidate& best_left,
    SplitCandidate& best_right) const {
  double score_left = 0.0, score_right = 0.0;
  for (size_t k = 0; k < GL.size(); ++k) score_left += LeafScore(GL[k], HL[k]);
  for (size_t k = 0; k < GR.size(); ++k) score_right += LeafScore(GR[k], HR[k]);
  const double min_hess = MinHess();
  // Only the smaller child's rows are scanned.
  BuildHistogramMO(bins, features, hist_offsets, small_rows, K, grad, hess, small_grad.data(),
                   small_hess.data(), small_count.data());
  // The parent's arrays become the larger child's histogram in place, so they no longer hold the
  // parent after this call.
  for (size_t c = 0; c < parent_grad.size(); ++c) {
    parent_grad[c] -= small_grad[c];
    parent_hess[c] -= small_hess[c];
  }
  for (size_t c = 0; c < parent_count.size(); ++c) parent_count[c] -= small_count[c];

  // Maps smaller and larger back to left and right. The left side's histogram is small_* when
  // left_is_smaller, else the subtracted parent arrays.
  const auto& lg = left_is_smaller ? small_grad : parent_grad;
  const auto& lh = left_is_smaller ? small_hess : parent_hess;
  const auto& lc = left_is_smaller ? small_count : parent_count;
  const auto& rg = left_is_smaller ? parent_grad : small_grad;
  const auto& rh = left_is_smaller ? parent_hess : small_hess;
  const auto& rc = left_is_smaller ? parent_count : small_count;
  const size_t k_count = static_cast<size_t>(K);
  best_left = EmptyCandidate(left_leaf);
  best_right = EmptyCandidate(right_leaf);
  for (size_t i = 0; i < features.size(); ++i) {
    const size_t first = static_cast<size_t>(hist_offsets[i]);
    const int nb = hist_offsets[i + 1] - hist_offsets[i];
    // search_left and search_right skip sweeping a child, leaving its candidate at EmptyCandidate.
    if (search_left) {
      KeepBetter(best_left, SweepFeatureMO(left_leaf, features[i], lg.data() + first * k_count,
                                           lh.data() + first * k_count, lc.data() + first, nb, K,
                                           score_left, min_hess, GL, HL, countL));
    }
    if (search_right) {
      KeepBetter(best_right, SweepFeatureMO(right_leaf, features[i], rg.data() + first * k_count,
                                            rh.data() + first * k_count, rc.data() + first, nb,
                                            K, score_right, min_hess, GR, HR, countR));
    }
  }
}

}  // namespace orvane
