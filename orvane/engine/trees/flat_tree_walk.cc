// FindFlatTreeLeaves: the branch-free walk of FlatTree::FindLeavesScalar
// with one row per vector lane (16 with AVX-512, 8 with AVX2) over the packed
// 32-bit entries. Each step is two gathers, the row's entry and then its code,
// and their latency bounds a lone vector: four vectors walk side by side so
// that the gathers overlap. Every lane takes the scalar walk's steps, so the
// leaves are the same (tests/cpp/engine/trees/flat_tree_test.cc).
//
// A code is read as the aligned four bytes that hold it, then shifted: with a
// stride that is a multiple of four those bytes lie in the row's feature
// column, so nothing past the caller's codes is read.
#include <cstdint>

#include "orvane/engine/trees/flat_tree.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace orvane {
inline namespace ORVANE_ISA {
namespace {

#if defined(__AVX2__)

// Lane arithmetic as vector extensions (GCC 12 flags the plain AVX-512
// intrinsics' undefined operands); the gathers, masked with every lane on,
// and the narrowing stores as intrinsics.
#if defined(__AVX512F__)
constexpr int32_t kLanes = 16;
typedef int32_t V __attribute__((vector_size(64)));
typedef uint32_t U __attribute__((vector_size(64)));
inline V Gather(const uint32_t* base, V index) {
  return reinterpret_cast<V>(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF,
                                                         reinterpret_cast<__m512i>(index), base, 4));
}
inline void Store(int16_t* out, V leaf, int32_t count) {
  const __m256i narrow = _mm512_maskz_cvtepi32_epi16(0xFFFF, reinterpret_cast<__m512i>(leaf));
  _mm256_mask_storeu_epi16(out, static_cast<__mmask16>((1u << count) - 1u), narrow);
}
#else
constexpr int32_t kLanes = 8;
typedef int32_t V __attribute__((vector_size(32)));
typedef uint32_t U __attribute__((vector_size(32)));
inline V Gather(const uint32_t* base, V index) {
  return reinterpret_cast<V>(_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(base),
                                                         reinterpret_cast<__m256i>(index), _mm256_set1_epi32(-1), 4));
}
inline void Store(int16_t* out, V leaf, int32_t count) {
  for (int32_t j = 0; j < count; ++j) out[j] = static_cast<int16_t>(leaf[j]);
}
#endif

inline V Splat(int32_t x) {
  V v;
  for (int32_t j = 0; j < kLanes; ++j) v[j] = x;
  return v;
}
inline V LaneIndex() {
  V v;
  for (int32_t j = 0; j < kLanes; ++j) v[j] = j;
  return v;
}
inline V ShiftRight(V a, int k) { return reinterpret_cast<V>(reinterpret_cast<U>(a) >> k); }
inline V ShiftRightBy(V a, V k) { return reinterpret_cast<V>(reinterpret_cast<U>(a) >> reinterpret_cast<U>(k)); }

// right ? r : l, right = code > threshold or (code == 0 and missing goes right).
inline V Choose(V code, V threshold, V missing_right, V l, V r) {
  const V right = (code > threshold) | ((code == 0) & (missing_right != 0));
  return right ? r : l;
}

// G vectors of rows r0 + g * kLanes + lane, lanes at or past n repeating row
// n - 1 (and not stored).
// kShift: the column of feature f starts at word f << column (a power of
// two: a shift, one cycle, where a multiplication would lengthen every step).
template <int G, bool kShift>
void Walk(const FlatTree& tree, const uint32_t* codes, int32_t column, int32_t r0, int32_t n, int16_t* out) {
  const uint32_t* nodes = tree.packed.data();
  const V byte = Splat(0xFF);
  V p[G], word[G], shift[G];
  for (int g = 0; g < G; ++g) {
    const V at = LaneIndex() + Splat(r0 + g * kLanes);
    const V row = at < Splat(n - 1) ? at : Splat(n - 1);
    p[g] = Splat(0);
    word[g] = ShiftRight(row, 2);
    shift[g] = (row & 3) * 8;
  }
  for (int32_t d = 0; d < tree.depth; ++d) {
    for (int g = 0; g < G; ++g) {
      const V node = Gather(nodes, p[g]);
      const V feature = node & 0x7F;
      const V at = (kShift ? feature << column : feature * column) + word[g];
      const V code = ShiftRightBy(Gather(codes, at), shift[g]) & byte;
      p[g] = Choose(code, ShiftRight(node, 8) & byte, node & 0x80, ShiftRight(node, 16) & byte, ShiftRight(node, 24));
    }
  }
  for (int g = 0; g < G; ++g) {
    const int32_t first = r0 + g * kLanes;
    if (first >= n) break;
    const int32_t count = n - first < kLanes ? n - first : kLanes;
    Store(out + first, p[g] - tree.first_leaf, count);
  }
}

#endif

// The walk in vector lanes; false, with nothing written, where the level
// has no vector gathers or the stride does not fit.
bool FindLeavesWide(const FlatTree& tree, const uint8_t* codes, int64_t stride, int32_t n, int16_t* out) {
#if defined(__AVX2__)
  if (stride % 4 != 0 || stride / 4 > INT32_MAX / 128) return false;
  const auto* words = reinterpret_cast<const uint32_t*>(codes);
  const auto quarter = static_cast<int32_t>(stride / 4);
  int32_t shift = 0;
  while ((int32_t{1} << shift) < quarter) ++shift;
  const bool power = (int32_t{1} << shift) == quarter;
  constexpr int32_t kBlock = 4 * kLanes;
  int32_t r = 0;
  if (power) {
    for (; r + kBlock <= n; r += kBlock) Walk<4, true>(tree, words, shift, r, n, out);
    for (; r < n; r += kLanes) Walk<1, true>(tree, words, shift, r, n, out);
  } else {
    for (; r + kBlock <= n; r += kBlock) Walk<4, false>(tree, words, quarter, r, n, out);
    for (; r < n; r += kLanes) Walk<1, false>(tree, words, quarter, r, n, out);
  }
  return true;
#else
  (void)tree;
  (void)codes;
  (void)stride;
  (void)n;
  (void)out;
  return false;
#endif
}

}  // namespace

void FindFlatTreeLeaves(const FlatTree& tree, const uint8_t* codes, int64_t stride, int32_t n, int16_t* out) {
  if (!tree.packed.empty() && stride % 4 == 0 && FindLeavesWide(tree, codes, stride, n, out)) return;
  tree.FindLeavesScalar(codes, stride, n, out);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
