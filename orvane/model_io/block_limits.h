// The limits that block evaluation relies on without checking, applied to a
// block model read from a file before any other part of the library sees it.
// Every failure is an IOError "Invalid model file: ..." naming the item.
#pragma once

#include <cstdint>

#include "orvane/core/block_limits.h"
#include "orvane/engine/booster/model.h"
#include "orvane/engine/trees/tree.h"

namespace orvane::model_io {

// Checked as soon as the values are read, before anything is sized by them:
// the reader applies CheckTokensAndHeads to every block it reads, so no later
// check repeats it.
void CheckLeafCount(int64_t num_leaves);
void CheckTokensAndHeads(const AttentiveBlock& block, size_t index);

// The Tree invariants: 1 to 64 leaves, seven node vectors of num_leaves - 1
// entries, child links forming a tree rooted at node 0 in which every leaf
// number occurs exactly once, and no negative split feature. O(num_leaves).
void CheckTreeStructure(const Tree& tree);

// Everything else once the whole file is read: counts, shapes and array sizes
// of every block and the context section, and every stored value prediction
// reads finite (init scores, the seven arrays, head weights, cross_mix; a
// tier-3 row_tau above 0). `num_binners` is the number of the
// model's binners, or -1 when it has none (then split features are bounded
// only below, and context rows are refused).
void CheckBlockModelLimits(const Model& model, int64_t num_binners);

}  // namespace orvane::model_io
