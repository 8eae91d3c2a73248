// Split search of the multi-output learner: K gradient and hessian sums per
// cell in structure-of-arrays histograms, scores summed over the outputs and
// hessian limits applied to the total over the outputs.
#include <algorithm>

#include "orvane/engine/trees/tree_learner.h"

namespace orvane {

namespace {

using SplitCandidate = TreeLearner::SplitCandidate;

// Sums the entries in index order, and an empty vector gives 0. The hessian limits are checked
// against this total over the K outputs, not against any single output.
double Total(const std::vector<double>& v) {
  double t = 0.0;
  for (const double x : v) t += x;
  return t;
}

}  // namespace

// Bin 0 of the feature is the missing bin, and bin b's K outputs sit at b * K. Each threshold i
// from 1 to nb - 2 puts bins 1..i on the left and bins i+1..nb-1 on the right. The missing bin
// then goes to the side with the smaller hessian total, or to the left on a tie.
SplitCandidate TreeLearner::SweepFeatureMO(int leaf, int feature, const double* grad_cells,
                                           const double* hess_cells, const int64_t* count_cells,
                                           int nb, int K, double parent_score, double min_hess,
                                           const std::vector<double>& G,
                                           const std::vector<double>& H, int64_t count) const {
  SplitCandidate best = EmptyCandidate(leaf);
  // A feature needs the missing bin plus at least two other bins to offer one threshold.
  if (nb < 3) return best;
  const size_t k_count = static_cast<size_t>(K);
  const int64_t min_data = config.min_data_in_leaf;
  const double* Gm = grad_cells;
  const double* Hm = hess_cells;
  const int64_t Cm = count_cells[0];
  // Scratch of one sweep: a few vectors of K, allocated once per feature.
  std::vector<double> GL(k_count, 0.0), HL(k_count, 0.0), GR(k_count), HR(k_count),
      side(k_count);
  int64_t CL = 0;
  for (int i = 1; i <= nb - 2; ++i) {
    const size_t cell = static_cast<size_t>(i) * k_count;
    for (size_t k = 0; k < k_count; ++k) {
      GL[k] += grad_cells[cell + k];
      HL[k] += hess_cells[cell + k];
    }
    CL += count_cells[i];
    // GL and HL are running prefix sums over bins 1..i. A threshold whose left bins alone fall
    // below min_hess is skipped before the missing bin is placed.
    if (Total(HL) < min_hess) continue;
    for (size_t k = 0; k < k_count; ++k) {
      // This is the right side without the missing bin: the parent totals minus the left bins
      // minus the missing bin.
      HR[k] = (H[k] - HL[k]) - Hm[k];
      GR[k] = (G[k] - GL[k]) - Gm[k];
    }
    const double hr_total = Total(HR);
    const bool missing_left = Total(HL) <= hr_total;
    const int64_t left = CL + (missing_left ? Cm : 0);
    // Example: with count 100, Cm 10 and CL 30, a missing-left split gives left 40 and right 60,
    // and a missing-right split gives 30 and 70.
    const int64_t right = count - (Cm + CL) + (missing_left ? 0 : Cm);
    if (left < min_data || right < min_data) continue;
    double pair_scores = 0.0;
    if (missing_left) {
      for (size_t k = 0; k < k_count; ++k) {
        // The missing bin is added into GL for this threshold only, and side holds HL plus the
        // missing hessian for each output.
        GL[k] += Gm[k];
        side[k] = HL[k] + Hm[k];
      }
      const bool ok = !(Total(side) < min_hess || hr_total < min_hess);
      if (ok) {
        for (size_t k = 0; k < k_count; ++k) {
          pair_scores += LeafScore(GL[k], side[k]) + LeafScore(GR[k], HR[k]);
        }
      }
      // Restores GL and HL to the prefix over bins 1..i before any continue. Otherwise the missing
      // bin would be counted again at every later threshold.
      for (size_t k = 0; k < k_count; ++k) {
        GL[k] -= Gm[k];
        HL[k] = side[k] - Hm[k];
      }
      if (!ok) continue;
    } else {
      // When missing goes right, the right child takes the missing bin's hessian here and its
      // gradient in the score below.
      for (size_t k = 0; k < k_count; ++k) side[k] = Hm[k] + HR[k];
      if (Total(side) < min_hess) continue;
      for (size_t k = 0; k < k_count; ++k) {
        pair_scores += LeafScore(GL[k], HL[k]) + LeafScore(Gm[k] + GR[k], side[k]);
      }
    }
    // Example: pair_scores 10, parent_score 6 and min_gain_to_split 0.5 give 0.5 * 4 - 0.5 = 1.5.
    const double gain = 0.5 * (pair_scores - parent_score) - config.min_gain_to_split;
    // The gain is offered to TakeIfBetter with bin i as the threshold and the chosen missing side.
    TakeIfBetter(best, gain, feature, i, missing_left);
  }
  return best;
}

// hist_offsets[i] is the first bin of feature i and hist_offsets[i + 1] ends it, so hist_offsets
// needs one more entry than features. The gradient and hessian pointers advance by bins times K,
// and the count pointer advances by bins.
SplitCandidate TreeLearner::SearchLeafMO(int leaf, const double* hist_grad,
                                         const double* hist_hess, const int64_t* hist_count,
                                         const std::vector<int32_t>& features,
                                         const std::vector<int32_t>& hist_offsets, int K,
                                         const std::vector<double>& G,
                                         const std::vector<double>& H, int64_t count) const {
  double parent_score = 0.0;
  // The parent score is summed over the outputs once and shared by every feature's sweep. G and H
  // must hold K entries each.
  for (size_t k = 0; k < G.size(); ++k) parent_score += LeafScore(G[k], H[k]);
  const double min_hess = MinHess();
  const size_t k_count = static_cast<size_t>(K);
  SplitCandidate best = EmptyCandidate(leaf);
  for (size_t i = 0; i < features.size(); ++i) {
    const size_t first = static_cast<size_t>(hist_offsets[i]);
    KeepBetter(best, SweepFeatureMO(leaf, features[i], hist_grad + first * k_count,
                                    hist_hess + first * k_count, hist_count + first,
                                    hist_offsets[i + 1] - hist_offsets[i], K, parent_score,
                                    min_hess, G, H, count));
  }
  return best;
}

// Builds the smaller child's histogram from its rows, then subtracts it cell by cell from the
// parent buffers. The parent buffers then hold the larger sibling's histogram without a second
// pass over its rows. They must hold the parent leaf's histogram in the same layout on entry.
void TreeLearner::BuildSmallAndSubtractMO(
    std::span<const int32_t> small_rows, const std::vector<int32_t>& features,
    const std::vector<int32_t>& hist_offsets, int K, const std::vector<double>& grad,
    const std::vector<double>& hess, std::vector<double>& parent_grad,
    std::vector<double>& parent_hess, std::vector<int64_t>& parent_count,
    std::vector<double>& small_grad, std::vector<double>& small_hess,
    std::vector<int64_t>& small_count, double* small_sum_grad, double* small_sum_hess) const {
  builder_.BuildMulti(row_bins_, features, hist_offsets, small_rows, K, grad.data(), hess.data(),
                      small_grad.data(), small_hess.data(), small_count.data(), small_sum_grad,
                      small_sum_hess);
  // Gradient and hessian buffers have K entries per bin and counts have one, so two loops are
  // needed. The small buffers must be at least as long as the parent buffers.
  for (size_t c = 0; c < parent_grad.size(); ++c) {
    parent_grad[c] -= small_grad[c];
    parent_hess[c] -= small_hess[c];
  }
  for (size_t c = 0; c < parent_count.size(); ++c) parent_count[c] -= small_count[c];
}

// Builds leaf 0's histogram over all rows and searches it with a count equal to the number of
// rows.
SplitCandidate TreeLearner::BuildRootAndSearchMO(
    std::span<const int32_t> rows, const std::vector<double>& G, const std::vector<double>& H,
    const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets, int K,
    const std::vector<double>& grad, const std::vector<double>& hess,
    std::vector<double>& hist_grad, std::vector<double>& hist_hess,
    std::vector<int64_t>& hist_count) const {
  std::vector<double> sum_grad(static_cast<size_t>(K)), sum_hess(static_cast<size_t>(K));
  builder_.BuildMulti(row_bins_, features, hist_offsets, rows, K, grad.data(), hess.data(),
                      hist_grad.data(), hist_hess.data(), hist_count.data(), sum_grad.data(),
                      sum_hess.data());
  return SearchLeafMO(0, hist_grad.data(), hist_hess.data(), hist_count.data(), features,
                      hist_offsets, K, G, H, static_cast<int64_t>(rows.size()));
}

// Gets both children's histograms from one build of the smaller child. Each child whose flag is
// set is searched, and an unsearched child gets an empty candidate. The parent buffers are
// overwritten with the larger child.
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
  std::vector<double> sum_grad(static_cast<size_t>(K)), sum_hess(static_cast<size_t>(K));
  BuildSmallAndSubtractMO(small_rows, features, hist_offsets, K, grad, hess, parent_grad,
                          parent_hess, parent_count, small_grad, small_hess, small_count,
                          sum_grad.data(), sum_hess.data());
  // After the subtraction the parent buffers hold the larger child. The smaller side therefore
  // reads small_* and the other side reads parent_*.
  const auto& lg = left_is_smaller ? small_grad : parent_grad;
  const auto& lh = left_is_smaller ? small_hess : parent_hess;
  const auto& lc = left_is_smaller ? small_count : parent_count;
  const auto& rg = left_is_smaller ? parent_grad : small_grad;
  const auto& rh = left_is_smaller ? parent_hess : small_hess;
  const auto& rc = left_is_smaller ? parent_count : small_count;
  best_left = search_left ? SearchLeafMO(left_leaf, lg.data(), lh.data(), lc.data(), features,
                                         hist_offsets, K, GL, HL, countL)
                          : EmptyCandidate(left_leaf);
  best_right = search_right ? SearchLeafMO(right_leaf, rg.data(), rh.data(), rc.data(), features,
                                           hist_offsets, K, GR, HR, countR)
                            : EmptyCandidate(right_leaf);
}

}  // namespace orvane
