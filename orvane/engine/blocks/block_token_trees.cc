// BlockTrainer's token trees: each token's share of the gradients and
// hessians (the row passes in token_gradients.cc) and the tree the learner
// grows on it, token by token with the leaf ids and index entries of each
// (block_leaf_ids.cc).
#include "orvane/engine/blocks/block_trainer.h"
#include "orvane/engine/trees/huge_pages.h"

namespace orvane {

TokenShares BlockTrainer::SharesOf(int token, const std::vector<float>& carrier) const {
  TokenShares shares;
  shares.carrier = carrier.empty() ? nullptr : carrier.data();
  shares.num_tokens = num_tokens;
  shares.token = token;
  shares.beta = config.beta_uniform_mix;
  shares.h_min = config.h_min;
  return shares;
}

void BlockTrainer::MakeTokenGH(int token, const std::vector<float>& carrier) {
  token_grad.resize(static_cast<size_t>(num_rows));
  MakeTokenGradientRows(SharesOf(token, carrier), grad.data(), num_rows, token_grad.data());
}

// The hessian is scaled by w^2 as the gradient by w. Without the carrier the
// one-output rule is (h + h_min) / T, unlike the several-output h / T + h_min.
void BlockTrainer::MakeTokenHessian(int token, const std::vector<float>& carrier) {
  token_hess.resize(static_cast<size_t>(num_rows));
  MakeTokenHessianRows(SharesOf(token, carrier), hess.data(), num_rows, token_hess.data());
}

// MakeTokenGH and MakeTokenHessian in one pass, as the pairs the learner
// reads (a scattered histogram pass then reads one line a row): each row's
// share is formed (and its carrier entry read) once.
void BlockTrainer::MakeTokenPairs(int token, const std::vector<float>& carrier) {
  const size_t N = static_cast<size_t>(num_rows);
  if (token_pairs_.size() != N) AssignInHugePages(token_pairs_, N, GradHess{});
  MakeTokenPairRows(SharesOf(token, carrier), grad.data(), hess.data(), num_rows, token_pairs_.data());
}

void BlockTrainer::MakeTokenGHMulti(int token, const std::vector<float>& carrier) {
  const size_t nk = static_cast<size_t>(num_rows) * static_cast<size_t>(num_outputs);
  token_grad_mo.resize(nk);
  token_hess_mo.resize(nk);
  MakeTokenRowsMulti(SharesOf(token, carrier), grad.data(), hess.data(), num_rows, num_outputs, token_grad_mo.data(),
                     token_hess_mo.data());
}

Tree BlockTrainer::GrowTokenTree(int token, const std::vector<float>& share, const std::vector<int32_t>& features) {
  const int K = num_outputs;
  if (K != 1) {
    MakeTokenGHMulti(token, share);
    return learner->GrowMultiOutput(token_grad_mo, token_hess_mo, K, features, config.token_num_leaves, bag);
  }
  // One token without a carrier: its share is 1 / 1, so the token gradient
  // is 1 x g = g and the hessian (h + h_min) / 1 = h + h_min, which the
  // learner forms itself.
  if (exact_shortcuts && num_tokens == 1 && share.empty()) {
    return learner->Grow(grad, hess, config.h_min, features, config.token_num_leaves, bag);
  }
  if (exact_shortcuts) {
    MakeTokenPairs(token, share);
    return learner->Grow(token_pairs_, features, config.token_num_leaves, bag);
  }
  MakeTokenGH(token, share);
  MakeTokenHessian(token, share);
  return learner->Grow(token_grad, token_hess, features, config.token_num_leaves, bag);
}

std::vector<Tree> BlockTrainer::GrowTokenTrees(Rng& rng, const TokenPlan& plan, const std::vector<float>& share) {
  const int T = num_tokens;
  std::vector<Tree> trees(static_cast<size_t>(T));
  features_used.assign(static_cast<size_t>(T) + 1, {});
  if (exact_shortcuts && !bag.empty()) ListOutOfBagRows();
  leaf_index.offsets.resize(static_cast<size_t>(T) + 1);
  leaf_index.rows.resize(static_cast<size_t>(T) + 1);
  for (int j = 0; j < T; ++j) {
    const size_t js = static_cast<size_t>(j);
    const std::vector<int32_t>& list = js < plan.token_features.size() ? plan.token_features[js] : all_features_;
    features_used[js] = SubsampleFeatures(rng, list, config.feature_fraction);
    trees[js] = GrowTokenTree(j, share, features_used[js]);
    if (exact_shortcuts) {
      WriteLeafIdsFromPartition(trees[js], j);
      AddTreeToCSR(trees[js], j, true);
    }
  }
  if (!exact_shortcuts) WriteLeafIds(trees.data(), T, 0);
  return trees;
}

}  // namespace orvane
