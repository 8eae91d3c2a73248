// The library's one table of vector kernels: a function pointer per kernel
// entry point, one table per instruction-set level (orvane/core/isa.h,
// orvane/core/simd_level.h).
//
// A kernel source is compiled once per level; there its entry points are
// functions of the level's namespace (lvl_portable, lvl_avx2, lvl_avx512).
// kernel_table_level.cc, compiled with them, fills the level's table with its
// own functions; kernel_table_avx512.cc replaces the entries of the kernels
// that have a 512-bit path. Everywhere else (lvl_entry) the same declarations
// name the entry points of kernel_table.cc, which call through the table of
// the level chosen at the first call. A kernel calls the others of its level
// directly, so the choice is made once per entry-point call, never per row.
#pragma once

#include <cstdint>

#include "orvane/core/isa.h"
#include "orvane/core/vector_math.h"
#include "orvane/engine/booster/readout_rows.h"
#include "orvane/icl/adamw.h"
#include "orvane/icl/backward_stages.h"
#include "orvane/icl/dropout.h"
#include "orvane/icl/gelu.h"
#include "orvane/icl/layer_norm.h"
#include "orvane/icl/linear_map.h"
#include "orvane/icl/network_passes.h"
#include "orvane/icl/network_stages.h"

namespace orvane {

struct KernelTable {
  // orvane/core/vector_math.h
  void (*exp_array)(const float* x, float* y, int64_t n);
  void (*log_array)(const float* x, float* y, int64_t n);
  void (*tanh_array)(const float* x, float* y, int64_t n);
  // orvane/engine/booster/readout_rows.h
  void (*apply_readout_rows)(const ReadoutRows& rows, int32_t n, double* scores, float* token_weights);
  // orvane/icl/linear_map.h
  void (*linear_map)(const float* x, int64_t rows, int64_t a, const float* W, int64_t o, const float* bias, float* y);
  void (*weight_gradient)(const float* a, int64_t rows, int64_t in, const float* g, int64_t o, float* grad_W);
  void (*bias_gradient)(const float* g, int64_t rows, int64_t o, float* grad_b);
  void (*input_gradient)(const float* g, int64_t rows, int64_t o, const float* W, int64_t in, float* dx,
                         icl::Into into);
  // orvane/icl/layer_norm.h
  void (*layer_norm)(const float* v, int64_t count, int64_t D, const float* g, const float* b, float* out, float* xhat,
                     float* rstd);
  void (*layer_norm_output)(const float* xhat, int64_t count, int64_t D, const float* g, const float* b, float* out);
  void (*layer_norm_backward)(const float* dz, const float* xhat, const float* rstd, int64_t count, int64_t D,
                              const float* g, float* dx, float* grad_g, float* grad_b);
  // orvane/icl/gelu.h
  void (*gelu_array)(const float* u, float* a, int64_t n);
  void (*gelu_backward)(const float* u, float* a, float* d, int64_t n);
  // orvane/icl/dropout.h
  void (*apply_dropout)(float* b, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site);
  void (*copy_with_dropout)(const float* src, float* dst, int64_t n, float p, uint64_t seed, uint64_t step,
                            uint64_t site);
  void (*dropout_and_add)(float* branch, float* stream, int64_t n, float p, uint64_t seed, uint64_t step,
                          uint64_t site);
  // orvane/icl/adamw.h
  double (*gradient_norm)(const float* grad, int64_t n);
  void (*adamw_step)(icl::IclModel& model, const std::vector<float>& grad, icl::AdamWMoments& moments,
                     const icl::AdamWStepSettings& step);
  // orvane/icl/network_stages.h
  void (*feature_attention)(const icl::AttentionBuffers& b, int64_t rows, int64_t F, int64_t d, int64_t H);
  void (*column_attention)(const icl::AttentionBuffers& b, int64_t rows, int64_t first_own, int64_t F, int64_t d,
                           int64_t H, const icl::ContextKeys& ctx, float* probs);
  // orvane/icl/backward_stages.h
  void (*masked_copy)(const float* d_stream, int64_t n, const icl::DropoutParams& drop, float* d_branch);
  void (*column_attention_backward)(const icl::AttentionCacheView& c, const icl::AttentionGradBuffers& b, int64_t rows,
                                    int64_t first_own, int64_t F, int64_t d, int64_t H, std::vector<float>& scratch);
  void (*feature_attention_backward)(const icl::AttentionCacheView& c, const icl::AttentionGradBuffers& b,
                                     int64_t rows, int64_t F, int64_t d, int64_t H, std::vector<float>& scratch);
  // orvane/icl/network_passes.h
  void (*forward_pass)(const icl::IclDims& dims, const icl::IclModel& model, const icl::Batch& batch,
                       icl::Workspace& ws, float p_dropout, uint64_t seed, uint64_t step);
  void (*backward_pass)(const icl::IclDims& dims, const icl::IclModel& model, const icl::Batch& batch,
                        icl::Workspace& ws, const float* dlogits, std::vector<float>& grad, float p, uint64_t seed,
                        uint64_t step);
  void (*build_cache_in_chunks)(const icl::IclDims& dims, const icl::IclModel& model,
                                const icl::ContextSnapshot& snapshot, icl::IclNetwork::CacheScratch& scratch,
                                icl::ContextCache& cache);
  void (*predict_row_groups)(const icl::IclDims& dims, const icl::IclModel& model, const icl::ContextCache& cache,
                             const float* x, const uint8_t* missing, int64_t rows,
                             icl::IclNetwork::RowScratch& scratch, double* out, float* attn);
};

// The table of the active level, chosen at the first call (ActiveSimdLevel).
const KernelTable& Kernels();

inline namespace ORVANE_ISA {
// A level's table (defined in kernel_table_level.cc, compiled per level).
extern const KernelTable kLevelKernels;
// Puts a level's 512-bit kernels into a table (kernel_table_avx512.cc).
void OverrideWide(KernelTable& table);
}  // inline namespace ORVANE_ISA

}  // namespace orvane
