/*
 * Builds the leaf row index of a block. SetCounts records each tree's leaf count, with the gate
 * tree last. BuildTree then counting-sorts each of the T + 1 trees' leaf ids into offsets and
 * rows. SetSingleLeaf instead gives tree t one leaf that holds rows 0..N-1 in order.
 */
#include "orvane/engine/leaf_csr.h"

namespace orvane {

void LeafCSR::Build(const BlockWork& work, int T, int G, const std::vector<int32_t>& leaves_per_token,
                    int N) {
  offsets.assign(static_cast<size_t>(T) + 1, {});
  rows.assign(static_cast<size_t>(T) + 1, {});
  // Must come before the loop, which reads leaf_counts[t], the gate tree's G included.
  SetCounts(T, G, leaves_per_token);
  for (int t = 0; t <= T; ++t) {
    // Tree t's ids start at t * N, so leaf_ids must hold (T + 1) x N ids.
    BuildTree(t, leaf_counts[static_cast<size_t>(t)], work.leaf_ids.data() + static_cast<int64_t>(t) * N, N);
  }
}

void LeafCSR::SetCounts(int T, int G, const std::vector<int32_t>& leaves_per_token) {
  num_tokens = T;
  leaf_counts.assign(leaves_per_token.begin(), leaves_per_token.begin() + T);
  leaf_counts.push_back(G);
}

void LeafCSR::SetSingleLeaf(int t, int N) {
  offsets[static_cast<size_t>(t)].assign({0, N});
  std::vector<int32_t>& slots = rows[static_cast<size_t>(t)];
  slots.resize(static_cast<size_t>(N));
  for (int r = 0; r < N; ++r) slots[static_cast<size_t>(r)] = r;
}

// Counting sort: one pass counts, one places the rows, ascending per leaf.
void LeafCSR::BuildTree(int t, int L, const int16_t* ids, int N) {
  std::vector<int32_t>& off = offsets[static_cast<size_t>(t)];
  std::vector<int32_t>& slots = rows[static_cast<size_t>(t)];
  off.assign(static_cast<size_t>(L) + 1, 0);
  slots.assign(static_cast<size_t>(N), 0);
  for (int r = 0; r < N; ++r) {
    const int l = ids[r];
    if (l >= 0 && l < L) ++off[l + 1];
  }
  // Prefix sum turns the counts into starts. For example, ids {1,0,1} with L = 2 give off {0,1,3}.
  for (int l = 1; l <= L; ++l) off[l] += off[l - 1];
  std::vector<int32_t> cursor(off.begin(), off.end());
  for (int r = 0; r < N; ++r) {
    const int l = ids[r];
    // Placing through a copy keeps off intact. Rows go in ascending order, so ids {1,0,1} give
    // rows {1,0,2}.
    if (l >= 0 && l < L) slots[cursor[l]++] = r;
  }
}

}  // namespace orvane
