#include "orvane/engine/leaf_csr.h"

namespace orvane {

void LeafCSR::Build(const BlockWork& work, int T, int G, const std::vector<int32_t>& leaves_per_token,
                    int N) {
  num_tokens = T;
  leaf_counts.assign(leaves_per_token.begin(), leaves_per_token.begin() + T);
  leaf_counts.push_back(G);
  offsets.assign(static_cast<size_t>(T) + 1, {});
  rows.assign(static_cast<size_t>(T) + 1, {});
  std::vector<int32_t> cursor;
  for (int t = 0; t <= T; ++t) {
    const int32_t L = leaf_counts[t];
    const int16_t* ids = work.leaf_ids.data() + static_cast<int64_t>(t) * N;
    std::vector<int32_t>& off = offsets[t];
    std::vector<int32_t>& slots = rows[t];
    off.assign(static_cast<size_t>(L) + 1, 0);
    slots.assign(static_cast<size_t>(N), 0);
    for (int r = 0; r < N; ++r) {
      const int l = ids[r];
      if (l >= 0 && l < L) ++off[l + 1];
    }
    for (int l = 1; l <= L; ++l) off[l] += off[l - 1];
    cursor.assign(off.begin(), off.end());
    for (int r = 0; r < N; ++r) {
      const int l = ids[r];
      if (l >= 0 && l < L) slots[cursor[l]++] = r;
    }
  }
}

}  // namespace orvane
