// The summation order behind every sum that decides training: 64 contiguous
// chunks of [0, n), chunk c covering [n*c/64, n*(c+1)/64), each summed in index
// order and the 64 partial sums added in chunk order. Fixing the order fixes
// the bits, whatever the number of rows; a vectorised or parallel evaluation
// must reproduce exactly this order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

inline constexpr int kSumChunks = 64;

inline int64_t ChunkBegin(int64_t n, int c) { return n * c / kSumChunks; }

// Four consecutive chunks c0 .. c0 + 3 side by side (vector lanes, one chunk
// each): their first rows, their row counts and the count all four reach.
// Chunks differ by at most one row.
struct ChunkQuad {
  size_t first[4];
  size_t count[4];
  size_t common;
};

inline ChunkQuad ChunkQuadAt(int64_t n, int c0) {
  ChunkQuad q;
  q.common = static_cast<size_t>(n);
  for (int j = 0; j < 4; ++j) {
    q.first[j] = static_cast<size_t>(ChunkBegin(n, c0 + j));
    q.count[j] = static_cast<size_t>(ChunkBegin(n, c0 + j + 1)) - q.first[j];
    if (q.count[j] < q.common) q.common = q.count[j];
  }
  return q;
}

template <typename Term>
double BlockedSum(int64_t n, Term&& term) {
  double total = 0.0;
  for (int c = 0; c < kSumChunks; ++c) {
    const int64_t end = ChunkBegin(n, c + 1);
    double partial = 0.0;
    for (int64_t i = ChunkBegin(n, c); i < end; ++i) partial += term(i);
    total += partial;
  }
  return total;
}

}  // namespace orvane
