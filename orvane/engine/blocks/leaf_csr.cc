/*
 * Builds the leaf-to-rows index by counting sort: CountTree turns per-leaf row counts into prefix
 * offsets, and Build copies those offsets as cursors to place each row in its leaf's next slot.
 */
#include "orvane/engine/blocks/leaf_csr.h"

namespace orvane {

void LeafCSR::Build(const BlockWork& work, int T, int G, const std::vector<int32_t>& leaves_per_token,
                    int N) {
  offsets.assign(static_cast<size_t>(T) + 1, {});
  rows.assign(static_cast<size_t>(T) + 1, {});
  SetCounts(T, G, leaves_per_token);
  for (int t = 0; t <= T; ++t) {
    const int32_t L = leaf_counts[static_cast<size_t>(t)];
    const int16_t* ids = work.leaf_ids.data() + static_cast<int64_t>(t) * N;
    CountTree(t, L, ids, N);
    // Placement: each leaf's rows in ascending order.
    const std::vector<int32_t>& off = offsets[static_cast<size_t>(t)];
    std::vector<int32_t>& slots = rows[static_cast<size_t>(t)];
    slots.assign(static_cast<size_t>(N), 0);
    std::vector<int32_t> cursor(off.begin(), off.end());
    for (int r = 0; r < N; ++r) {
      const int l = ids[r];
      // Out-of-range ids get no slot, so the tail past offsets[L] stays zero.
      if (l >= 0 && l < L) slots[cursor[l]++] = r;
    }
  }
}

void LeafCSR::SetCounts(int T, int G, const std::vector<int32_t>& leaves_per_token) {
  num_tokens = T;
  leaf_counts.assign(leaves_per_token.begin(), leaves_per_token.begin() + T);
  // Index T holds the gate tree's G leaves.
  leaf_counts.push_back(G);
}

void LeafCSR::CountTree(int t, int L, const int16_t* ids, int N) {
  std::vector<int32_t>& off = offsets[static_cast<size_t>(t)];
  off.assign(static_cast<size_t>(L) + 1, 0);
  for (int r = 0; r < N; ++r) {
    const int l = ids[r];
    if (l >= 0 && l < L) ++off[l + 1];
  }
  // Counts sit one slot right, so counts 2, 0, 3 become offsets 0, 2, 2, 5.
  for (int l = 1; l <= L; ++l) off[l] += off[l - 1];
}

}  // namespace orvane
