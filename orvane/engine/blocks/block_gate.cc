// BlockTrainer's gate tree: its feature subset, the tree grown on the gate
// target (MakeGateGH, block_packing.cc), or the one-leaf tree when no split
// can gain, and its leaf ids and index entries.
#include "orvane/engine/blocks/block_trainer.h"

namespace orvane {

// With one token every row's gate target is 0 (its one change of loss is
// the mean), so every split gains 0 - min_gain_to_split: none is taken when
// min_gain_to_split >= 0, and the tree is the one-leaf tree that growing it
// would return. A non-finite target gives NaN gains, which no split takes
// either.
Tree BlockTrainer::GrowGate(const std::vector<Tree>& trees, const std::vector<int32_t>& features, bool& grown) {
  grown = !(exact_shortcuts && num_tokens == 1 && !(config.min_gain_to_split < 0.0));
  if (!grown) return Tree();
  const std::vector<double> gate_grad = MakeGateGH(trees);
  // The gate's hessians are all 1, which the learner can take as given.
  if (exact_shortcuts) return learner->GrowUnitHessian(gate_grad, features, config.gate_num_leaves, bag);
  const std::vector<double> gate_hess(static_cast<size_t>(num_rows), 1.0);
  return learner->Grow(gate_grad, gate_hess, features, config.gate_num_leaves, bag);
}

Tree BlockTrainer::GrowGateTree(Rng& rng, const std::vector<Tree>& trees) {
  const int T = num_tokens;
  features_used[static_cast<size_t>(T)] = SubsampleFeatures(rng, all_features_, config.feature_fraction);
  bool gate_grown = true;
  Tree gate = GrowGate(trees, features_used[static_cast<size_t>(T)], gate_grown);
  if (exact_shortcuts && gate_grown) {
    WriteLeafIdsFromPartition(gate, T);
  } else {
    WriteLeafIds(&gate, 1, T);
  }
  if (exact_shortcuts) AddTreeToCSR(gate, T, gate_grown);
  return gate;
}

}  // namespace orvane
