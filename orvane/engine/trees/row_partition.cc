#include "orvane/engine/trees/row_partition.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "orvane/core/bin_codes.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace orvane {
inline namespace ORVANE_ISA {

void PartitionRowsReference(const int32_t* src, const uint8_t* side, int64_t count, int64_t num_left,
                            int32_t* dst) {
  int64_t left = 0, right = num_left;
  for (int64_t i = 0; i < count; ++i) {
    if (side[i] != 0) {
      dst[left++] = src[i];
    } else {
      dst[right++] = src[i];
    }
  }
}

void SidesOfCodesReference(const uint8_t* codes, int64_t n, int threshold_bin, bool missing_left, uint8_t* side) {
  for (int64_t i = 0; i < n; ++i) {
    side[i] = codes[i] == 0 ? (missing_left ? 1 : 0) : (codes[i] <= threshold_bin ? 1 : 0);
  }
}

#if defined(__AVX2__)

void SidesOfCodes(const uint8_t* codes, int64_t n, int threshold_bin, bool missing_left, uint8_t* side) {
  // The unsigned byte comparison code <= t is min(code, t) == code; bin 0
  // then takes the missing side.
  const __m256i t = _mm256_set1_epi8(static_cast<char>(std::clamp(threshold_bin, 0, kMaxCode)));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i missing = _mm256_set1_epi8(missing_left ? 1 : 0);
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i));
    const __m256i below = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(c, t), c), one);
    const __m256i s = _mm256_blendv_epi8(below, missing, _mm256_cmpeq_epi8(c, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side + i), s);
  }
  SidesOfCodesReference(codes + i, n - i, threshold_bin, missing_left, side + i);
}

namespace {

// Entry m: the lanes whose bit is set in m, in lane order, then the others.
// Eight rows' indices permuted by it hold m's rows first, in order.
constexpr std::array<std::array<int32_t, 8>, 256> MakeSetLanesFirst() {
  std::array<std::array<int32_t, 8>, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int j = 0; j < 8; ++j) {
      if ((m >> j) & 1) t[m][k++] = j;
    }
    for (int j = 0; j < 8; ++j) {
      if (!((m >> j) & 1)) t[m][k++] = j;
    }
  }
  return t;
}

alignas(32) constexpr std::array<std::array<int32_t, 8>, 256> kSetLanesFirst = MakeSetLanesFirst();

}  // namespace

void PartitionRowsPiece(const int32_t* src, const uint8_t* side, int64_t n, int32_t* dst, PartitionCursor& at) {
  int64_t left = at.left, right = at.right, i = 0;
  // Each group stores eight lanes on either side, of which only its own rows
  // count; the later groups (of this piece or the next) overwrite the rest.
  // The vector steps stop while both sides still have room for eight, so no
  // store passes the side's end.
  for (; i + 8 <= n && left + 8 <= at.num_left && right + 8 <= at.count; i += 8) {
    uint64_t sides;
    std::memcpy(&sides, side + i, 8);
    // Nonzero side bytes to 0xFF, whose top bits movemask collects.
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(sides));
    const __m128i is_left = _mm_xor_si128(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()), _mm_set1_epi8(-1));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(is_left)) & 0xFFu;
    const __m256i rows = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i lefts =
        _mm256_permutevar8x32_epi32(rows, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSetLanesFirst[m].data())));
    const __m256i rights = _mm256_permutevar8x32_epi32(
        rows, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSetLanesFirst[~m & 0xFFu].data())));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + left), lefts);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + right), rights);
    const int64_t lefts_here = __builtin_popcount(m);
    left += lefts_here;
    right += 8 - lefts_here;
  }
  for (; i < n; ++i) {
    if (side[i] != 0) {
      dst[left++] = src[i];
    } else {
      dst[right++] = src[i];
    }
  }
  at.left = left;
  at.right = right;
}

#else

void SidesOfCodes(const uint8_t* codes, int64_t n, int threshold_bin, bool missing_left, uint8_t* side) {
  SidesOfCodesReference(codes, n, threshold_bin, missing_left, side);
}

void PartitionRowsPiece(const int32_t* src, const uint8_t* side, int64_t n, int32_t* dst, PartitionCursor& at) {
  for (int64_t i = 0; i < n; ++i) {
    if (side[i] != 0) {
      dst[at.left++] = src[i];
    } else {
      dst[at.right++] = src[i];
    }
  }
}

#endif

void PartitionRows(const int32_t* src, const uint8_t* side, int64_t count, int64_t num_left, int32_t* dst) {
  PartitionCursor at{0, num_left, num_left, count};
  PartitionRowsPiece(src, side, count, dst, at);
}

void PartitionLeaf(const LeafSplitRows& split) {
  const uint8_t* col = split.column;
  // Side of each code: a table keeps the loop free of branches, whose
  // mispredictions on a split near the median would cost more than the walk.
  uint8_t goes_left[kMaxBins];
  goes_left[0] = split.missing_left ? 1 : 0;
  for (int b = 1; b < kMaxBins; ++b) goes_left[b] = b <= split.threshold_bin ? 1 : 0;
  const int32_t* src = split.src;
  const int64_t count = split.count;
  // Rows of a leaf ascend, so the column is read forwards, which the
  // hardware prefetcher follows while the rows lie close; the lookups of a
  // sparse leaf (rows on average kSparseRowGap or more apart) are prefetched
  // ahead.
  constexpr int64_t kSparseRowGap = 16;
  const bool sparse = count * kSparseRowGap < split.num_data;
  // Consecutive rows (a root without a bag) have their codes side by side.
  const bool run = count > 0 && src[count - 1] - src[0] == count - 1;
  constexpr int64_t kAhead = 32;
  PartitionCursor at{0, split.num_left, split.num_left, count};
  uint8_t* side = split.sides;
  for (int64_t s = 0; s < count; s += kPartitionPiece) {
    const int64_t m = std::min(kPartitionPiece, count - s);
    const int32_t* piece = src + s;
    if (run) {
      SidesOfCodes(col + piece[0], m, split.threshold_bin, split.missing_left, side);
    } else if (sparse) {
      const int64_t ahead = std::min(kAhead, count - s - m) + m;
      for (int64_t i = 0; i < m; ++i) {
        if (i + kAhead < ahead) __builtin_prefetch(col + piece[i + kAhead]);
        side[i] = goes_left[col[piece[i]]];
      }
    } else {
      for (int64_t i = 0; i < m; ++i) side[i] = goes_left[col[piece[i]]];
    }
    PartitionRowsPiece(piece, side, m, split.dst, at);
  }
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
