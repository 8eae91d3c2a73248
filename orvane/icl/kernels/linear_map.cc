// LinearMap as a GEMM micro-kernel without its k-split: a register tile of
// kRows rows x kVecs vectors of outputs starts at zero, streams the inputs j in
// ascending order (one broadcast of x[r][j] and kVecs loads of W's row j per
// step) and adds the bias at the end, so every output element is the plain
// chain of the definition. W's rows are read contiguously; the x rows of a
// tile stay in L1 while the tile walks across the outputs.
//
// The zero rule is per row and per input, which a shared tile cannot follow
// step by step. Where W is finite it does not need to: fma(0, w, acc) adds a
// zero to acc, which leaves every acc but a zero unchanged, so the chain with
// the zero steps taken and the chain without them agree at every step except
// while both are zeros (of either sign, perhaps different). A tile whose
// inputs hold a zero therefore runs without the test and then redoes, by the
// scalar chain with the rule, just the outputs that came out zero (rare:
// a zero input row without bias, or products that underflow). With an
// infinite or NaN weight (0 x inf is NaN) such a tile goes row by row with
// the test in the loop. Ragged output columns (o not a multiple of the vector
// width) take the scalar chain.
#include "orvane/icl/kernels/linear_map.h"

#include <algorithm>
#include <cmath>

#include "orvane/icl/kernels/simd.h"
#include "orvane/icl/kernels/zero_scan.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {
namespace {

using simd::Fma;
using simd::Load;
using simd::Splat;
using simd::Store;
using simd::VF;
using simd::Zero;
constexpr int64_t kW = simd::kWidth;
constexpr int kRows = kW == 16 ? 6 : (kW == 8 ? 6 : 4);
constexpr int kVecs = kW == 16 ? 4 : 2;

struct Map {
  const float* x;
  int64_t a;
  const float* W;
  int64_t o;
  const float* bias;
  float* y;
  // Whether every weight is finite: -1 until a tile with a zero input asks.
  mutable int finite_w = -1;

  bool FiniteWeights() const {
    if (finite_w < 0) finite_w = AllFinite(W, a * o) ? 1 : 0;
    return finite_w == 1;
  }
};

// How a tile honours the zero rule: its inputs hold no zero; the test in
// the loop (one row); or the zero steps taken and the outputs that came out
// zero redone (finite weights only).
enum class Zeros { kNone, kTest, kRedo };

// The chain of output k of row r with the zero rule, from 0, before the bias.
float Chain(const Map& m, int64_t r, int64_t k) {
  const float* xr = m.x + r * m.a;
  float acc = 0.0f;
  for (int64_t j = 0; j < m.a; ++j) {
    if (xr[j] == 0.0f) continue;
    acc = std::fma(xr[j], m.W[j * m.o + k], acc);
  }
  return acc;
}

// Rows [r0, r0 + R) x columns [c0, c0 + V * kW). Zeros::kTest is used with
// R = 1 only.
template <int R, int V, Zeros kZeros>
void Tile(const Map& m, int64_t r0, int64_t c0) {
  VF acc[R][V];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) acc[r][v] = Zero();
  const float* xr[R];
  for (int r = 0; r < R; ++r) xr[r] = m.x + (r0 + r) * m.a;
  const float* w = m.W + c0;
  for (int64_t j = 0; j < m.a; ++j, w += m.o) {
    if constexpr (kZeros == Zeros::kTest) {
      if (xr[0][j] == 0.0f) continue;
    }
    VF wv[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) wv[v] = Load(w + v * kW);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const VF xv = Splat(xr[r][j]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[r][v] = Fma(xv, wv[v], acc[r][v]);
    }
  }
  if constexpr (kZeros == Zeros::kRedo) {
    for (int r = 0; r < R; ++r) {
      for (int v = 0; v < V; ++v) {
        if (!AnyLane(acc[r][v] == Zero())) continue;
        for (int l = 0; l < kW; ++l) {
          if (acc[r][v][l] == 0.0f) acc[r][v][l] = Chain(m, r0 + r, c0 + v * kW + l);
        }
      }
    }
  }
  if (m.bias != nullptr) {
    for (int v = 0; v < V; ++v) {
      const VF b = Load(m.bias + c0 + v * kW);
      for (int r = 0; r < R; ++r) acc[r][v] = acc[r][v] + b;
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) Store(m.y + (r0 + r) * m.o + c0 + v * kW, acc[r][v]);
}

// Columns [c0, o) of one row by the scalar chain.
void ScalarColumns(const Map& m, int64_t r, int64_t c0) {
  float* yr = m.y + r * m.o;
  for (int64_t k = c0; k < m.o; ++k) {
    const float acc = Chain(m, r, k);
    yr[k] = m.bias != nullptr ? acc + m.bias[k] : acc;
  }
}

// All vector columns of rows [r0, r0 + R).
template <int R, Zeros kZeros>
void RowBlock(const Map& m, int64_t r0) {
  const int64_t vec_cols = m.o - m.o % kW;
  int64_t c0 = 0;
  for (; c0 + kVecs * kW <= vec_cols; c0 += kVecs * kW) Tile<R, kVecs, kZeros>(m, r0, c0);
  for (; c0 < vec_cols; c0 += kW) Tile<R, 1, kZeros>(m, r0, c0);
  for (int r = 0; r < R; ++r) ScalarColumns(m, r0 + r, vec_cols);
}

template <Zeros kZeros>
void RowsOf(const Map& m, int64_t r0, int64_t count) {
  switch (count) {
    case 1: return RowBlock<1, kZeros>(m, r0);
    case 2: return RowBlock<2, kZeros>(m, r0);
    case 3: return RowBlock<3, kZeros>(m, r0);
    case 4: return RowBlock<4, kZeros>(m, r0);
    case 5: return RowBlock<5, kZeros>(m, r0);
    default: return RowBlock<kRows, kZeros>(m, r0);
  }
}

void Rows(const Map& m, int64_t r0, int64_t count) {
  if (!AnyZeroIn(m.x + r0 * m.a, count * m.a)) return RowsOf<Zeros::kNone>(m, r0, count);
  if (m.FiniteWeights()) return RowsOf<Zeros::kRedo>(m, r0, count);
  for (int64_t r = r0; r < r0 + count; ++r) RowBlock<1, Zeros::kTest>(m, r);
}
static_assert(kRows <= 6);

}  // namespace

void LinearMap(const float* x, int64_t rows, int64_t a, const float* W, int64_t o, const float* bias, float* y) {
  if (rows <= 0 || o <= 0) return;
  const Map m{x, a, W, o, bias, y};
  for (int64_t r0 = 0; r0 < rows; r0 += kRows) Rows(m, r0, std::min<int64_t>(kRows, rows - r0));
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
