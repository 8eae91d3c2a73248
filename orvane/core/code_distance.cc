#include "orvane/core/code_distance.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "orvane/core/bin_codes.h"

namespace orvane {
inline namespace ORVANE_ISA {
namespace {

// Rows per block of the cross sums. A block of 512 columns as int16 is 1 MiB,
// which stays in the level-2 cache while every pair of columns is visited; a
// 16-bit lane product is at most 255 * 255 and a block sum at most
// 1024 * 65025, well inside int32.
constexpr int64_t kBlockRows = 1024;

// 4 x 2 tile of dot products over one block. The constant trip count lets the
// compiler turn each product sum into 16-bit multiply-adds without a tail.
void Tile(const int16_t* a, const int16_t* b, int64_t* out4x2, int64_t out_stride) {
  const int16_t* a0 = a;
  const int16_t* a1 = a + kBlockRows;
  const int16_t* a2 = a + 2 * kBlockRows;
  const int16_t* a3 = a + 3 * kBlockRows;
  const int16_t* b0 = b;
  const int16_t* b1 = b + kBlockRows;
  int32_t s00 = 0, s01 = 0, s10 = 0, s11 = 0, s20 = 0, s21 = 0, s30 = 0, s31 = 0;
  for (int64_t i = 0; i < kBlockRows; ++i) {
    const int32_t x0 = a0[i], x1 = a1[i], x2 = a2[i], x3 = a3[i];
    const int32_t y0 = b0[i], y1 = b1[i];
    s00 += x0 * y0;
    s01 += x0 * y1;
    s10 += x1 * y0;
    s11 += x1 * y1;
    s20 += x2 * y0;
    s21 += x2 * y1;
    s30 += x3 * y0;
    s31 += x3 * y1;
  }
  out4x2[0] += s00;
  out4x2[1] += s01;
  out4x2[out_stride] += s10;
  out4x2[out_stride + 1] += s11;
  out4x2[2 * out_stride] += s20;
  out4x2[2 * out_stride + 1] += s21;
  out4x2[3 * out_stride] += s30;
  out4x2[3 * out_stride + 1] += s31;
}

// 1 - |r| from the five sums, in the one order both versions share.
double Distance(double sx, double sy, double sxx_centred, double syy_centred, double sxy, double r_rows) {
  double r = 0.0;
  if (sxx_centred >= 1e-12 && syy_centred >= 1e-12) {
    r = (sxy - sx * sy / r_rows) / std::sqrt(sxx_centred * syy_centred);
    r = std::min(r, 1.0);
    r = std::max(r, -1.0);
  }
  return 1.0 - std::fabs(r);
}

std::vector<double> AllOnes(int64_t m) {
  std::vector<double> dist(static_cast<size_t>(m * m), 1.0);
  for (int64_t p = 0; p < m; ++p) dist[p * m + p] = 0.0;
  return dist;
}

}  // namespace

std::vector<double> CodeDistanceMatrix(const std::vector<const uint8_t*>& columns, int64_t rows) {
  const int64_t m = static_cast<int64_t>(columns.size());
  if (rows < 2) return AllOnes(m);
  const int64_t mp = (m + 3) / 4 * 4;  // padded with zero columns to whole tiles

  // Per-column sums from code counts.
  std::vector<double> sx(m), sxx_centred(m);
  const double r_rows = static_cast<double>(rows);
  for (int64_t p = 0; p < m; ++p) {
    std::array<int64_t, kMaxBins> counts{};
    for (int64_t r = 0; r < rows; ++r) ++counts[columns[p][r]];
    int64_t s = 0, ss = 0;
    for (int64_t c = 0; c < kMaxBins; ++c) {
      s += c * counts[c];
      ss += c * c * counts[c];
    }
    sx[p] = static_cast<double>(s);
    sxx_centred[p] = static_cast<double>(ss) - sx[p] * sx[p] / r_rows;
  }

  // Cross sums: mp x mp, only the tiles on or above the diagonal are filled.
  // They reach 100000 * 65025, so they are kept in 64 bits.
  std::vector<int64_t> cross(static_cast<size_t>(mp * mp), 0);
  std::vector<int16_t> block(static_cast<size_t>(mp * kBlockRows), 0);
  for (int64_t r0 = 0; r0 < rows; r0 += kBlockRows) {
    const int64_t len = std::min(kBlockRows, rows - r0);
    for (int64_t p = 0; p < m; ++p) {
      int16_t* dst = block.data() + p * kBlockRows;
      const uint8_t* src = columns[p] + r0;
      for (int64_t i = 0; i < len; ++i) dst[i] = src[i];
      std::fill(dst + len, dst + kBlockRows, int16_t{0});
    }
    for (int64_t p = 0; p < mp; p += 4) {
      for (int64_t q = p; q < mp; q += 2) {
        Tile(block.data() + p * kBlockRows, block.data() + q * kBlockRows, cross.data() + p * mp + q, mp);
      }
    }
  }

  std::vector<double> dist(static_cast<size_t>(m * m), 0.0);
  for (int64_t p = 0; p < m; ++p) {
    for (int64_t q = p + 1; q < m; ++q) {
      const double d = Distance(sx[p], sx[q], sxx_centred[p], sxx_centred[q],
                                static_cast<double>(cross[p * mp + q]), r_rows);
      dist[p * m + q] = d;
      dist[q * m + p] = d;
    }
  }
  return dist;
}

std::vector<double> CodeDistanceMatrixReference(const std::vector<const uint8_t*>& columns, int64_t rows) {
  const int64_t m = static_cast<int64_t>(columns.size());
  if (rows < 2) return AllOnes(m);
  const double r_rows = static_cast<double>(rows);
  std::vector<double> dist(static_cast<size_t>(m * m), 0.0);
  for (int64_t p = 0; p < m; ++p) {
    for (int64_t q = p + 1; q < m; ++q) {
      double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (int64_t r = 0; r < rows; ++r) {
        const double x = columns[p][r];
        const double y = columns[q][r];
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
      }
      const double d = Distance(sx, sy, sxx - sx * sx / r_rows, syy - sy * sy / r_rows, sxy, r_rows);
      dist[p * m + q] = d;
      dist[q * m + p] = d;
    }
  }
  return dist;
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
