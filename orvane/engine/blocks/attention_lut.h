// Score tables of the attention block. Every training row falls into one leaf
// of each tree, so the forward pass reads attention scores from these tables
// instead of computing a dot product per row. Each token's part is padded to
// Lmax leaves so a score's position follows from the leaf numbers alone.
//
//   ReadoutLUT::table  [((h*T + t)*G + g)*Lmax + l]                 H x T x G x Lmax
//   SelfAttnLUT::table [(((h*T + t)*T + m)*Lmax + l)*Lmax + l']     H x T x T x Lmax x Lmax
// Padding entries (leaves beyond a token's count) are 0 and never read.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/core/head_dot.h"
#include "orvane/core/isa.h"
#include "orvane/engine/blocks/block_params.h"

namespace orvane {

struct ReadoutLUT {
  int32_t num_heads = 0;
  int32_t num_tokens = 0;
  int32_t gate_leaves = 0;
  int32_t max_leaves = 0;
  std::vector<int32_t> leaves_per_token;
  std::vector<float> table;

  float At(int h, int t, int g, int l) const {
    return table[((static_cast<size_t>(h) * num_tokens + t) * gate_leaves + g) * max_leaves + l];
  }
};

struct SelfAttnLUT {
  int32_t num_heads = 0;
  int32_t num_tokens = 0;
  int32_t max_leaves = 0;
  std::vector<int32_t> leaves_per_token;
  std::vector<float> table;

  // Score with which token t in leaf l attends token m in leaf lm, head h.
  float At(int h, int t, int m, int l, int lm) const {
    const size_t L = static_cast<size_t>(max_leaves);
    return table[(((static_cast<size_t>(h) * num_tokens + t) * num_tokens + m) * L + l) * L + lm];
  }
};

// Scores of both tables are AttnDot(q, k, D) (orvane/core/head_dot.h).

// 1/sqrt(D) taken in double and rounded once to single precision.
inline float AttnScale(int d) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(d))); }

// The entries of tables that AttentionEngine::BuildReadoutLUT and
// BuildSelfAttnLUT have sized and zeroed, from the parameters: the readout
// scores q[t] + bias (score_tree) or fma(AttnDot(q, k, D), AttnScale(D),
// bias), the self-attention scores the latter. Kernels of the table
// (orvane/dispatch/kernel_table.h): a level with FMA takes one instruction
// for each fused step, where the baseline calls libm.
inline namespace ORVANE_ISA {
void FillReadoutTable(const BlockParams& params, ReadoutLUT& lut);
void FillSelfAttnTable(const BlockParams& params, SelfAttnLUT& lut);
}  // inline namespace ORVANE_ISA

}  // namespace orvane
