// BlockTrainer's sampling: the iteration's row bag and the feature subsets
// each tree is grown on, both drawn from the iteration's generator (the order
// of the draws is in block_trainer.h), and the rows the bag leaves out.
#include <algorithm>
#include <cmath>

#include "orvane/engine/blocks/block_trainer.h"

namespace orvane {

std::vector<int32_t> BlockTrainer::SubsampleFeatures(Rng& rng, const std::vector<int32_t>& features,
                                                     double fraction) {
  if (fraction >= 0.999999999 || features.size() < 2) return features;
  std::vector<int32_t> kept = features;
  rng.Shuffle(kept);
  const double n = static_cast<double>(kept.size());
  // std::round rounds half away from zero; the bounds also catch a NaN
  // fraction, which the settings checks refuse.
  double keep = std::round(n * fraction);
  if (!(keep >= 1.0)) keep = 1.0;
  if (keep > n) keep = n;
  kept.resize(static_cast<size_t>(keep));
  std::sort(kept.begin(), kept.end());
  return kept;
}

void BlockTrainer::DrawBag(int iter, Rng& rng) {
  const double f = config.bagging_fraction;
  if (f <= 0.0 || f >= 0.999999999) {
    bag.clear();
    return;
  }
  if (!bag.empty() && (iter - 1) % std::max(config.bagging_freq, 1) != 0) return;
  // A NaN fraction selects no row here and therefore every row.
  bag.assign(static_cast<size_t>(num_rows), false);
  bool any = false;
  for (size_t r = 0; r < bag.size(); ++r) {
    if (rng.Uniform() < f) {
      bag[r] = true;
      any = true;
    }
  }
  if (!any) bag.assign(static_cast<size_t>(num_rows), true);
}

void BlockTrainer::ListOutOfBagRows() {
  out_of_bag_.clear();
  for (int32_t r = 0; r < num_rows; ++r) {
    if (static_cast<size_t>(r) >= bag.size() || !bag[static_cast<size_t>(r)]) out_of_bag_.push_back(r);
  }
}

}  // namespace orvane
