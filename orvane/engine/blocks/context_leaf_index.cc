/*
 * Groups the context rows by global leaf with a counting sort. tree_offsets turn the per-tree leaf
 * counts into consecutive blocks of global ids. A first pass counts the context rows in each leaf,
 * and a running sum turns the counts into start offsets. A second pass writes each context index
 * at its leaf's cursor.
 */
#include "orvane/engine/blocks/context_leaf_index.h"

namespace orvane {

void ContextLeafIndex::Build(const std::vector<int32_t>& leaf_counts, const int16_t* leaf_ids, size_t stride,
                             const int32_t* rows, int64_t num_context) {
  const int32_t nt = static_cast<int32_t>(leaf_counts.size());
  auto leaf_of = [&](int32_t t, int64_t c) -> int32_t {
    const size_t row = rows != nullptr ? static_cast<size_t>(rows[static_cast<size_t>(c)]) : static_cast<size_t>(c);
    const int32_t l = leaf_ids[static_cast<size_t>(t) * stride + row];
    // Out-of-range ids map to -1, which both passes skip, so counting and placing agree on every
    // row.
    return (l >= 0 && l < leaf_counts[static_cast<size_t>(t)]) ? l : -1;
  };

  tree_offsets.assign(static_cast<size_t>(nt) + 1, 0);
  for (int32_t t = 0; t < nt; ++t) {
    const size_t ts = static_cast<size_t>(t);
    // Example: leaf counts {3, 2} give tree_offsets {0, 3, 5}, so leaf 1 of tree 1 is global id 4.
    tree_offsets[ts + 1] = tree_offsets[ts] + leaf_counts[ts];
  }

  // Counts, then their running sums: leaf_offsets[id + 1] ends leaf id.
  const int32_t total = tree_offsets[static_cast<size_t>(nt)];
  leaf_offsets.assign(static_cast<size_t>(total) + 1, 0);
  for (int32_t t = 0; t < nt; ++t) {
    for (int64_t c = 0; c < num_context; ++c) {
      const int32_t l = leaf_of(t, c);
      if (l >= 0) ++leaf_offsets[static_cast<size_t>(tree_offsets[static_cast<size_t>(t)] + l) + 1];
    }
  }
  for (size_t id = 0; id < static_cast<size_t>(total); ++id) leaf_offsets[id + 1] += leaf_offsets[id];

  // Placement in ascending c, so every group lists its rows in order.
  leaf_rows.assign(static_cast<size_t>(leaf_offsets[static_cast<size_t>(total)]), 0);
  // Each leaf's cursor starts at its offset and advances by one for each row placed.
  cursor.assign(leaf_offsets.begin(), leaf_offsets.end() - 1);
  for (int32_t t = 0; t < nt; ++t) {
    for (int64_t c = 0; c < num_context; ++c) {
      const int32_t l = leaf_of(t, c);
      if (l < 0) continue;
      const size_t id = static_cast<size_t>(tree_offsets[static_cast<size_t>(t)] + l);
      leaf_rows[static_cast<size_t>(cursor[id]++)] = static_cast<int32_t>(c);
    }
  }
}

}  // namespace orvane
