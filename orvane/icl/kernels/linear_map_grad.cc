// The gradients of the linear map.
//
// WeightGradient is a GEMM aᵀ·g without its split over rows: a register tile
// of kInTile inputs x kOutVecs vectors of outputs is loaded from grad_W,
// streams the rows of a block in ascending order (kInTile broadcasts of
// a[row][k] and kOutVecs loads of g's row per step) and is stored back, so
// each element's chain continues across blocks exactly as one chain. Blocks
// of RowBlock(o) rows keep their slices of a and g in L1/L2 while the tiles walk
// over grad_W. A block whose inputs hold a zero takes, where its slice of g
// is finite, the same tile without the zero test and then redoes by the
// scalar chain with the rule just the elements that came out zero (the two
// chains agree except while both are zeros: linear_map.cc says why); with an
// infinite or NaN gradient in the block, the tile with the zero test per
// (row, input).
//
// InputGradient transposes W once per call, so that the k of one output row
// are contiguous and the four lane sums of the head dot product, taken one
// lane at a time, run for kWidth values of k side by side, each its own sum
// in the scalar order.
#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane/core/lanes.h"
#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/linear_map.h"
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
constexpr int kInTile = kW == 4 ? 4 : 6;
constexpr int kOutVecs = kW == 16 ? 4 : 2;
// A block's slice of g (block rows x o floats) is read once per input tile;
// about 8192 floats a block measured best (bench/icl_kernels_bench.cc
// BM_WeightGradient: shorter blocks pay the tile's load and store of grad_W
// more often, at 16 rows a block about a fifth more time at o 256).
constexpr int64_t kBlockFloats = 8192;
constexpr int64_t kMinRowBlock = 16, kMaxRowBlock = 128;
int64_t RowBlock(int64_t o) { return std::clamp<int64_t>(kBlockFloats / std::max<int64_t>(o, 1), kMinRowBlock, kMaxRowBlock); }

struct WeightGrad {
  const float* a;
  int64_t in;
  const float* g;
  int64_t o;
  float* grad;
};

// How a block honours the zero rule: its inputs hold no zero; the test per
// (row, input); or the zero steps taken and the elements that came out zero
// redone (a finite slice of g only).
enum class Zeros { kNone, kTest, kRedo };

// Element (k, j) of grad_W continued over rows [r0, r1) with the zero rule,
// from what grad_W holds.
float Chain(const WeightGrad& m, int64_t k, int64_t j, int64_t r0, int64_t r1) {
  float acc = m.grad[k * m.o + j];
  for (int64_t r = r0; r < r1; ++r) {
    const float x = m.a[r * m.in + k];
    if (x == 0.0f) continue;
    acc = std::fma(x, m.g[r * m.o + j], acc);
  }
  return acc;
}

// Inputs [k0, k0 + KB) x outputs [c0, c0 + V * kW) over rows [r0, r1).
template <int KB, int V, Zeros kZeros>
void WeightTile(const WeightGrad& m, int64_t k0, int64_t c0, int64_t r0, int64_t r1) {
  VF acc[KB][V];
  for (int kk = 0; kk < KB; ++kk)
    for (int v = 0; v < V; ++v) acc[kk][v] = Load(m.grad + (k0 + kk) * m.o + c0 + v * kW);
  for (int64_t r = r0; r < r1; ++r) {
    const float* ar = m.a + r * m.in + k0;
    const float* gr = m.g + r * m.o + c0;
    VF gv[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) gv[v] = Load(gr + v * kW);
#pragma GCC unroll 6
    for (int kk = 0; kk < KB; ++kk) {
      if constexpr (kZeros == Zeros::kTest) {
        if (ar[kk] == 0.0f) continue;
      }
      const VF x = Splat(ar[kk]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[kk][v] = Fma(x, gv[v], acc[kk][v]);
    }
  }
  if constexpr (kZeros == Zeros::kRedo) {
    // grad_W still holds the block's starting values here.
    for (int kk = 0; kk < KB; ++kk) {
      for (int v = 0; v < V; ++v) {
        if (!AnyLane(acc[kk][v] == Zero())) continue;
        for (int l = 0; l < kW; ++l) {
          if (acc[kk][v][l] == 0.0f) acc[kk][v][l] = Chain(m, k0 + kk, c0 + v * kW + l, r0, r1);
        }
      }
    }
  }
  for (int kk = 0; kk < KB; ++kk)
    for (int v = 0; v < V; ++v) Store(m.grad + (k0 + kk) * m.o + c0 + v * kW, acc[kk][v]);
}

// Outputs [c0, o) of inputs [k0, k0 + KB) by the scalar chain.
void WeightColumns(const WeightGrad& m, int64_t k0, int64_t KB, int64_t c0, int64_t r0, int64_t r1) {
  if (c0 >= m.o) return;  // else the row loop below would still run for nothing
  for (int64_t k = k0; k < k0 + KB; ++k) {
    for (int64_t r = r0; r < r1; ++r) {
      const float x = m.a[r * m.in + k];
      if (x == 0.0f) continue;
      for (int64_t j = c0; j < m.o; ++j) m.grad[k * m.o + j] = std::fma(x, m.g[r * m.o + j], m.grad[k * m.o + j]);
    }
  }
}

template <int KB, Zeros kZeros>
void WeightInputs(const WeightGrad& m, int64_t k0, int64_t r0, int64_t r1) {
  const int64_t vec_cols = m.o - m.o % kW;
  int64_t c0 = 0;
  for (; c0 + kOutVecs * kW <= vec_cols; c0 += kOutVecs * kW) WeightTile<KB, kOutVecs, kZeros>(m, k0, c0, r0, r1);
  for (; c0 < vec_cols; c0 += kW) WeightTile<KB, 1, kZeros>(m, k0, c0, r0, r1);
  WeightColumns(m, k0, KB, vec_cols, r0, r1);
}

template <int KB>
void WeightInputsAny(const WeightGrad& m, int64_t k0, int64_t r0, int64_t r1, Zeros zeros) {
  switch (zeros) {
    case Zeros::kNone: return WeightInputs<KB, Zeros::kNone>(m, k0, r0, r1);
    case Zeros::kTest: return WeightInputs<KB, Zeros::kTest>(m, k0, r0, r1);
    case Zeros::kRedo: return WeightInputs<KB, Zeros::kRedo>(m, k0, r0, r1);
  }
}

// The count (< kInTile) inputs left from k0, as one tile of that height.
void WeightLastInputs(const WeightGrad& m, int64_t k0, int64_t count, int64_t r0, int64_t r1, Zeros zeros) {
  static_assert(kInTile <= 6);
  switch (count) {
    case 1: WeightInputsAny<1>(m, k0, r0, r1, zeros); break;
    case 2: WeightInputsAny<2>(m, k0, r0, r1, zeros); break;
    case 3: WeightInputsAny<3>(m, k0, r0, r1, zeros); break;
    case 4: WeightInputsAny<4>(m, k0, r0, r1, zeros); break;
    case 5: WeightInputsAny<5>(m, k0, r0, r1, zeros); break;
    default: break;
  }
}

struct InputGrad {
  const float* g;
  int64_t o;
  // o x in, W transposed with its rows in lane order: the row of output j <
  // full (the complete groups of four) at (j % 4) * (full / 4) + j / 4, so
  // that one lane's outputs are consecutive rows (four rows apart they were a
  // power-of-two stride that put a pass's rows into a few cache sets); the
  // rows of the remaining outputs follow in order.
  const float* WT;
  int64_t in;
  float* dx;
  Into into;
};

inline VF Combine(VF acc, const float* p, Into into) {
  switch (into) {
    case Into::kStore: return acc;
    case Into::kAdd: return Load(p) + acc;
    case Into::kMultiply: return acc * Load(p);
  }
  return acc;
}

inline float Combine(float acc, float prev, Into into) {
  switch (into) {
    case Into::kStore: return acc;
    case Into::kAdd: return prev + acc;
    case Into::kMultiply: return acc * prev;
  }
  return acc;
}

// Rows [r0, r0 + R) x inputs [k0, k0 + V * kW): four lane sums per element
// over the complete groups of four outputs, then the remaining outputs. The
// lane sums are taken one lane at a time (lane l over the outputs l, l + 4,
// ...), so the tile holds R x V accumulators rather than four times that:
// with 16 vector registers the four-lane tile would spill. Each finished lane
// waits in `part` until the four are combined.
template <int R, int V>
void InputTile(const InputGrad& m, int64_t r0, int64_t k0) {
  const float* gr[R];
  for (int r = 0; r < R; ++r) gr[r] = m.g + (r0 + r) * m.o;
  const bool lanes = m.o >= 4;
  const int64_t full = lanes ? m.o - m.o % 4 : 0;
  VF acc[R][V];
  if (lanes) {
    VF part[4][R][V];
    for (int l = 0; l < 4; ++l) {
      for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) acc[r][v] = Zero();
      const float* wt = m.WT + l * (full / 4) * m.in + k0;
      for (int64_t j = l; j < full; j += 4, wt += m.in) {
        VF w[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) w[v] = Load(wt + v * kW);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
          const VF x = Splat(gr[r][j]);
#pragma GCC unroll 4
          for (int v = 0; v < V; ++v) acc[r][v] = Fma(x, w[v], acc[r][v]);
        }
      }
      for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) part[l][r][v] = acc[r][v];
    }
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < V; ++v) acc[r][v] = (part[0][r][v] + part[1][r][v]) + (part[2][r][v] + part[3][r][v]);
  } else {
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < V; ++v) acc[r][v] = Zero();
  }
  for (int64_t j = full; j < m.o; ++j) {
    for (int r = 0; r < R; ++r) {
      const VF x = Splat(gr[r][j]);
      for (int v = 0; v < V; ++v) acc[r][v] = Fma(x, Load(m.WT + j * m.in + k0 + v * kW), acc[r][v]);
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < V; ++v) {
      float* p = m.dx + (r0 + r) * m.in + k0 + v * kW;
      Store(p, Combine(acc[r][v], p, m.into));
    }
  }
}

// The forward map's tile shape: R x V accumulators, V loads of WT and R
// broadcasts of g per output.
constexpr int kInputRows = kW == 4 ? 4 : 6;
constexpr int kInputVecs = kW == 16 ? 4 : 2;

template <int R>
void InputRows(const InputGrad& m, const float* W, int64_t r0) {
  const int64_t vec = m.in - m.in % kW;
  int64_t k0 = 0;
  for (; k0 + kInputVecs * kW <= vec; k0 += kInputVecs * kW) InputTile<R, kInputVecs>(m, r0, k0);
  for (; k0 < vec; k0 += kW) InputTile<R, 1>(m, r0, k0);
  for (int r = 0; r < R; ++r) {
    const int64_t row = r0 + r;
    for (int64_t k = vec; k < m.in; ++k) {
      float* p = m.dx + row * m.in + k;
      *p = Combine(HeadDot(m.g + row * m.o, W + k * m.o, m.o), *p, m.into);
    }
  }
}

}  // namespace

void WeightGradient(const float* a, int64_t rows, int64_t in, const float* g, int64_t o, float* grad_W) {
  if (rows <= 0 || in <= 0 || o <= 0) return;
  const WeightGrad m{a, in, g, o, grad_W};
  const int64_t block = RowBlock(o);
  for (int64_t r0 = 0; r0 < rows; r0 += block) {
    const int64_t r1 = std::min(rows, r0 + block);
    Zeros zeros = Zeros::kNone;
    if (AnyZeroIn(a + r0 * in, (r1 - r0) * in)) zeros = AllFinite(g + r0 * o, (r1 - r0) * o) ? Zeros::kRedo : Zeros::kTest;
    int64_t k0 = 0;
    for (; k0 + kInTile <= in; k0 += kInTile) WeightInputsAny<kInTile>(m, k0, r0, r1, zeros);
    WeightLastInputs(m, k0, in - k0, r0, r1, zeros);
  }
}

void BiasGradient(const float* g, int64_t rows, int64_t o, float* grad_b) {
  std::vector<double> sum(static_cast<size_t>(std::max<int64_t>(o, 0)), 0.0);
  double* s = sum.data();
  for (int64_t r = 0; r < rows; ++r) {
    const float* gr = g + r * o;
    int64_t j = 0;
    for (; j + 4 <= o; j += 4) lanes::StoreD4(s + j, lanes::LoadD4(s + j) + lanes::ToD4(lanes::LoadF4(gr + j)));
    for (; j < o; ++j) s[j] += static_cast<double>(gr[j]);
  }
  for (int64_t j = 0; j < o; ++j) grad_b[j] += static_cast<float>(sum[static_cast<size_t>(j)]);
}

void InputGradient(const float* g, int64_t rows, int64_t o, const float* W, int64_t in, float* dx, Into into) {
  if (rows <= 0 || in <= 0) return;
  std::vector<float> WT(static_cast<size_t>(o * in));
  const int64_t full = o >= 4 ? o - o % 4 : 0;
  for (int64_t j = 0; j < o; ++j) {
    const int64_t row = j < full ? (j % 4) * (full / 4) + j / 4 : j;
    for (int64_t k = 0; k < in; ++k) WT[static_cast<size_t>(row * in + k)] = W[k * o + j];
  }
  const InputGrad m{g, o, WT.data(), in, dx, into};
  int64_t r0 = 0;
  for (; r0 + kInputRows <= rows; r0 += kInputRows) InputRows<kInputRows>(m, W, r0);
  switch (rows - r0) {
    case 1: InputRows<1>(m, W, r0); break;
    case 2: InputRows<2>(m, W, r0); break;
    case 3: InputRows<3>(m, W, r0); break;
    case 4: InputRows<4>(m, W, r0); break;
    case 5: InputRows<5>(m, W, r0); break;
    default: break;
  }
  static_assert(kInputRows <= 6);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
