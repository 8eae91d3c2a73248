// BlockTrainer's leaf ids: the leaf every row reaches in each of the block's
// trees (work.leaf_ids, read by the attention passes and the refit), from
// the learner's final partition or by walking the trees, and the refit's
// leaf-size index entries of each tree.
#include <algorithm>

#include "orvane/engine/blocks/block_trainer.h"
#include "orvane/engine/trees/flat_tree.h"

namespace orvane {

namespace {

// Rows walked together: their codes, F x kBatch bytes, stay in L1.
constexpr int64_t kBatch = 256;

// Leaf 0 for every row (the rows listed, or all N), the only leaf of a
// one-leaf tree.
void WriteLeafZero(int16_t* slot, int64_t N, const std::vector<int32_t>* rows) {
  if (rows == nullptr) {
    std::fill(slot, slot + N, int16_t{0});
  } else {
    for (const int32_t r : *rows) slot[r] = 0;
  }
}

// The codes of n rows from r0 (or of the n rows listed), feature-major:
// codes[f x kBatch + r].
void CopyBatchCodes(const std::vector<const uint8_t*>& columns, int64_t r0, int64_t n, const int32_t* listed,
                    uint8_t* codes) {
  const int64_t F = static_cast<int64_t>(columns.size());
  for (int64_t f = 0; f < F; ++f) {
    const uint8_t* column = columns[static_cast<size_t>(f)];
    uint8_t* dst = codes + f * kBatch;
    if (listed == nullptr) {
      std::copy(column + r0, column + r0 + n, dst);
    } else {
      for (int64_t r = 0; r < n; ++r) dst[r] = column[listed[r]];
    }
  }
}

// One tree's leaf for each of the batch's n rows.
void WalkBatch(const Tree& tree, const FlatTree& flat, const uint8_t* codes, int64_t n, int16_t* out) {
  if (tree.num_leaves == 1) {
    std::fill(out, out + n, int16_t{0});
  } else if (flat.usable) {
    flat.FindLeaves(codes, kBatch, static_cast<int32_t>(n), out);
  } else {
    for (int64_t r = 0; r < n; ++r) {
      out[r] = static_cast<int16_t>(tree.FindLeaf([codes, r](int32_t f) { return codes[f * kBatch + r]; }));
    }
  }
}

}  // namespace

// The trees are walked a batch of rows at a time: the batch's codes are
// copied once into a small feature-major buffer that stays in L1, and each
// tree's branch-free walk reads it (FlatTree; FindLeaf for trees it cannot
// take).
void BlockTrainer::WriteLeafIds(const Tree* trees, int count, int first_slot, const std::vector<int32_t>* rows) {
  const int64_t N = num_rows;
  // Trees of one leaf need no codes.
  if (std::all_of(trees, trees + count, [](const Tree& t) { return t.num_leaves == 1; })) {
    for (int i = 0; i < count; ++i) {
      WriteLeafZero(work.leaf_ids.data() + static_cast<size_t>(first_slot + i) * static_cast<size_t>(N), N, rows);
    }
    return;
  }
  const int64_t total = rows != nullptr ? static_cast<int64_t>(rows->size()) : N;
  const int64_t F = static_cast<int64_t>(columns_.size());
  std::vector<FlatTree> flat(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) flat[static_cast<size_t>(i)] = FlatTree::From(trees[i]);
  batch_codes_.resize(static_cast<size_t>(F * kBatch));
  uint8_t* codes = batch_codes_.data();
  int16_t ids[kBatch];
  for (int64_t r0 = 0; r0 < total; r0 += kBatch) {
    const int64_t n = std::min(kBatch, total - r0);
    const int32_t* listed = rows != nullptr ? rows->data() + r0 : nullptr;
    CopyBatchCodes(columns_, r0, n, listed, codes);
    for (int i = 0; i < count; ++i) {
      int16_t* slot = work.leaf_ids.data() + static_cast<size_t>(first_slot + i) * static_cast<size_t>(N);
      int16_t* out = listed == nullptr ? slot + r0 : ids;
      WalkBatch(trees[i], flat[static_cast<size_t>(i)], codes, n, out);
      if (listed != nullptr) {
        for (int64_t r = 0; r < n; ++r) slot[listed[r]] = ids[r];
      }
    }
  }
}

// The partition and the walk send a row the same way at every split (code 0
// by the missing side, else by the threshold), so the ids are the walk's.
void BlockTrainer::WriteLeafIdsFromPartition(const Tree& tree, int slot) {
  int16_t* out = work.leaf_ids.data() + static_cast<size_t>(slot) * static_cast<size_t>(num_rows);
  if (tree.num_leaves == 1) {
    std::fill(out, out + num_rows, int16_t{0});
    return;
  }
  for (int l = 0; l < tree.num_leaves; ++l) {
    for (const int32_t r : learner->LatestLeafRows(l)) out[r] = static_cast<int16_t>(l);
  }
  if (!bag.empty()) WriteLeafIds(&tree, 1, slot, &out_of_bag_);
}

// The refit reads leaf sizes only. Without a bag every row lies in the
// partition, whose leaves give them; grown: the learner grew this tree last
// (a gate skipped as one leaf was not grown and holds every row).
void BlockTrainer::AddTreeToCSR(const Tree& tree, int slot, bool grown) {
  leaf_index.rows[static_cast<size_t>(slot)].clear();
  if (!bag.empty() || (!grown && tree.num_leaves > 1)) {
    const int16_t* ids = work.leaf_ids.data() + static_cast<size_t>(slot) * static_cast<size_t>(num_rows);
    leaf_index.CountTree(slot, tree.num_leaves, ids, num_rows);
  } else if (!grown) {
    leaf_index.SetTreeSizes(slot, 1, [this](int) { return num_rows; });
  } else {
    leaf_index.SetTreeSizes(slot, tree.num_leaves, [this](int l) { return learner->LatestLeafRows(l).size(); });
  }
}

}  // namespace orvane
