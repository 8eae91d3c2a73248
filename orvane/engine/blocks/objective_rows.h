// The row part of the block objective Q from the work arrays:
//   sum over rows of [ sum_k (g f + f (f h / 2)) + lambda_ent sum_{h,t} A log A ]
// in the chunked order of BlockedSum, each row's terms added one by one to
// its chunk's running sum (outputs first, then heads x tokens). Shared by the
// refitter (Refitter::EvaluateQ and the leaf-value refit's last pass) and by
// forward passes that write their rows before summing them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/isa.h"
#include "orvane/core/lanes.h"

namespace orvane {

struct ObjectiveRows {
  int64_t N = 0;
  size_t K = 0;   // outputs
  size_t ht = 0;  // heads x tokens
  double lambda_ent = 0.0;
  bool entropy = false;  // the entropy terms count
  const double* grad = nullptr;
  const double* hess = nullptr;
  const double* output = nullptr;
  const float* attn = nullptr;
  const float* log_attn = nullptr;

  // Row i's terms added to its chunk's running sum.
  double AddRow(double partial, size_t i) const {
    for (size_t k = 0; k < K; ++k) {
      const double fk = output[i * K + k];
      partial += grad[i * K + k] * fk + fk * (fk * (hess[i * K + k] * 0.5));
    }
    if (entropy) {
      for (size_t j = 0; j < ht; ++j) {
        partial += (lambda_ent * static_cast<double>(attn[i * ht + j])) * static_cast<double>(log_attn[i * ht + j]);
      }
    }
    return partial;
  }
};

// The vector sums compile per instruction-set level (orvane/core/isa.h);
// ObjectiveRows itself is plain data that every level shares.
inline namespace ORVANE_ISA {

// The sum over every row: four chunks at a time, one per lane: each lane
// adds its chunk's terms in row order, as the scalar loop does (the latency
// of one running sum no longer bounds the pass). Chunks differ by at most one
// row; a lane's extra last row follows in scalar code. before_row(r) runs on
// each row just before its terms are read (a pass that finishes the rows as
// it sums them).
template <typename BeforeRow>
double SumObjectiveRows(const ObjectiveRows& rows, BeforeRow&& before_row) {
  using lanes::D4;
  using lanes::F4;
  const int64_t N = rows.N;
  const size_t K = rows.K, ht = rows.ht;
  const bool entropy = rows.entropy;
  const double* g = rows.grad;
  const double* h = rows.hess;
  const double* f = rows.output;
  const float* attn = rows.attn;
  const float* log_attn = rows.log_attn;
  double chunk_sum[kSumChunks];
  for (int c0 = 0; c0 < kSumChunks; c0 += 4) {
    const ChunkQuad quad = ChunkQuadAt(N, c0);
    const size_t* first = quad.first;
    const int64_t count[4] = {static_cast<int64_t>(quad.count[0]), static_cast<int64_t>(quad.count[1]),
                              static_cast<int64_t>(quad.count[2]), static_cast<int64_t>(quad.count[3])};
    const int64_t common = static_cast<int64_t>(quad.common);
    D4 acc = lanes::SplatD4(0.0);
    const D4 half = lanes::SplatD4(0.5);
    const D4 lent = lanes::SplatD4(rows.lambda_ent);
    for (int64_t n = 0; n < common; ++n) {
      const size_t r0 = first[0] + static_cast<size_t>(n), r1 = first[1] + static_cast<size_t>(n);
      const size_t r2 = first[2] + static_cast<size_t>(n), r3 = first[3] + static_cast<size_t>(n);
      before_row(r0);
      before_row(r1);
      before_row(r2);
      before_row(r3);
      for (size_t k = 0; k < K; ++k) {
        const D4 gk = D4{g[r0 * K + k], g[r1 * K + k], g[r2 * K + k], g[r3 * K + k]};
        const D4 hk = D4{h[r0 * K + k], h[r1 * K + k], h[r2 * K + k], h[r3 * K + k]};
        const D4 fk = D4{f[r0 * K + k], f[r1 * K + k], f[r2 * K + k], f[r3 * K + k]};
        acc = acc + (gk * fk + fk * (fk * (hk * half)));
      }
      if (!entropy) continue;
      size_t j = 0;
      for (; j + 4 <= ht; j += 4) {
        F4 a0 = lanes::LoadF4(attn + r0 * ht + j), a1 = lanes::LoadF4(attn + r1 * ht + j);
        F4 a2 = lanes::LoadF4(attn + r2 * ht + j), a3 = lanes::LoadF4(attn + r3 * ht + j);
        F4 l0 = lanes::LoadF4(log_attn + r0 * ht + j), l1 = lanes::LoadF4(log_attn + r1 * ht + j);
        F4 l2 = lanes::LoadF4(log_attn + r2 * ht + j), l3 = lanes::LoadF4(log_attn + r3 * ht + j);
        lanes::Transpose4(a0, a1, a2, a3);
        lanes::Transpose4(l0, l1, l2, l3);
        acc = acc + (lent * lanes::ToD4(a0)) * lanes::ToD4(l0);
        acc = acc + (lent * lanes::ToD4(a1)) * lanes::ToD4(l1);
        acc = acc + (lent * lanes::ToD4(a2)) * lanes::ToD4(l2);
        acc = acc + (lent * lanes::ToD4(a3)) * lanes::ToD4(l3);
      }
      for (; j < ht; ++j) {
        const D4 a = D4{attn[r0 * ht + j], attn[r1 * ht + j], attn[r2 * ht + j], attn[r3 * ht + j]};
        const D4 la = D4{log_attn[r0 * ht + j], log_attn[r1 * ht + j], log_attn[r2 * ht + j], log_attn[r3 * ht + j]};
        acc = acc + (lent * a) * la;
      }
    }
    for (int j = 0; j < 4; ++j) {
      double partial = acc[j];
      for (int64_t n = common; n < count[j]; ++n) {
        const size_t r = first[j] + static_cast<size_t>(n);
        before_row(r);
        partial = rows.AddRow(partial, r);
      }
      chunk_sum[c0 + j] = partial;
    }
  }
  double total = 0.0;
  for (int c = 0; c < kSumChunks; ++c) total += chunk_sum[c];
  return total;
}

// The same without a per-row step: Refitter::EvaluateQ's sum, a kernel of
// the table (orvane/dispatch/kernel_table.h; defined in refit_rows.cc).
double SumObjectiveRows(const ObjectiveRows& rows);

}  // inline namespace ORVANE_ISA
}  // namespace orvane
