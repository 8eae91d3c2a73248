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

#include "orvane/core/binning.h"
#include "orvane/core/code_distance.h"
#include "orvane/core/isa.h"
#include "orvane/core/vector_math.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/attention_lut.h"
#include "orvane/engine/blocks/cross_sample_rows.h"
#include "orvane/engine/blocks/objective_rows.h"
#include "orvane/engine/blocks/one_token_sums.h"
#include "orvane/engine/blocks/refit_passes.h"
#include "orvane/engine/blocks/refitter.h"
#include "orvane/engine/blocks/token_gradients.h"
#include "orvane/engine/blocks/trainer_rows.h"
#include "orvane/engine/booster/block_eval_rows.h"
#include "orvane/engine/booster/readout_rows.h"
#include "orvane/engine/trees/flat_tree.h"
#include "orvane/engine/trees/histogram.h"
#include "orvane/engine/trees/row_partition.h"
#include "orvane/engine/trees/split_sweep.h"
#include "orvane/icl/engine/adamw.h"
#include "orvane/icl/kernels/attention.h"
#include "orvane/icl/kernels/dropout.h"
#include "orvane/icl/kernels/gelu.h"
#include "orvane/icl/kernels/layer_norm.h"
#include "orvane/icl/kernels/linear_map.h"
#include "orvane/icl/network/backward_stages.h"
#include "orvane/icl/network/network_passes.h"
#include "orvane/icl/network/network_stages.h"

namespace orvane {

// Plain aggregate of function pointers with no constructor. A braced initializer fills the fields
// by position, in declaration order, and any field it leaves out is value-initialized to a null
// pointer. So adding, removing or reordering a field shifts every later positional initializer,
// while assignments by name, as in OverrideWide, are unaffected. Each pointer type must match its
// kernel's declaration exactly, or taking that kernel's address will not convert to the field.
struct KernelTable {
  // orvane/core/vector_math.h
  void (*exp_array)(const float* x, float* y, int64_t n);
  // Same shape as exp_array: n floats are read from x and n are written to y. The count is
  // int64_t, so arrays longer than the 32-bit range can be named.
  void (*log_array)(const float* x, float* y, int64_t n);
  void (*tanh_array)(const float* x, float* y, int64_t n);
  // orvane/engine/booster/readout_rows.h
  void (*apply_readout_rows)(const ReadoutRows& rows, int32_t n, double* scores, float* token_weights);
  // orvane/engine/booster/block_eval_rows.h
  void (*block_carrier)(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf,
                        const BlockEvalTables* tables, double eta, double* out, float* token_weights);
  // The three outputs come as bare float pointers, so the caller provides their storage; the table
  // does not record how much each one holds.
  void (*fill_block_tables)(const AttentiveBlock& block, int32_t max_leaves, float* readout_logits,
                            float* self_attn_weights, float* self_attn_logits);
  // orvane/engine/trees/split_sweep.h
  void (*sweep_four_entries)(const SweepSettings& s, const HistEntry* const cells[4], const int32_t num_bins[4],
                             LaneSplit out[4]);
  // Like sweep_four_entries, but over LeafCell histograms. The [4] bounds in these parameters
  // decay to plain pointers, so the compiler does not check that four features are actually
  // passed.
  void (*sweep_four_cells)(const SweepSettings& s, const LeafCell* const cells[4], const int32_t num_bins[4],
                           LaneSplit out[4]);
  // Unlike the four-feature forms, this takes a whole histogram with its per-feature offsets and a
  // list of positions. It writes through a bare results pointer whose length the table does not
  // record.
  void (*sweep_leaf_entries)(const SweepSettings& s, const HistEntry* hist, const std::vector<int32_t>& hist_offsets,
                             const std::vector<int32_t>& positions, LaneSplit* results);
  // The LeafCell counterpart of sweep_leaf_entries, with the same offsets and positions arguments.
  void (*sweep_leaf_cells)(const SweepSettings& s, const LeafCell* hist, const std::vector<int32_t>& hist_offsets,
                           const std::vector<int32_t>& positions, LaneSplit* results);
  // orvane/engine/trees/row_partition.h
  void (*partition_rows)(const int32_t* src, const uint8_t* side, int64_t count, int64_t num_left, int32_t* dst);
  // Works on n rows per call and takes the cursor by non-const reference, so each call can move
  // it. Unlike partition_rows, it is not given num_left up front.
  void (*partition_rows_piece)(const int32_t* src, const uint8_t* side, int64_t n, int32_t* dst, PartitionCursor& at);
  // Has exactly the same pointer type as partition_rows, so code that holds one partition pointer
  // can call either form on the same src, side and dst buffers.
  void (*partition_rows_reference)(const int32_t* src, const uint8_t* side, int64_t count, int64_t num_left,
                                   int32_t* dst);
  // The uint8_t side array it writes has the type that the partition entries read, so its output
  // can feed them directly.
  void (*sides_of_codes)(const uint8_t* codes, int64_t n, int threshold_bin, bool missing_left, uint8_t* side);
  // Same type as sides_of_codes, so the reference and fast forms are interchangeable through one
  // pointer type.
  void (*sides_of_codes_reference)(const uint8_t* codes, int64_t n, int threshold_bin, bool missing_left,
                                   uint8_t* side);
  // Receives everything through one LeafSplitRows reference and returns nothing, so its effects
  // can only go through what that reference points at.
  void (*partition_leaf)(const LeafSplitRows& split);
  // orvane/engine/trees/histogram.h
  void (*build_histogram_reference)(const std::vector<std::vector<uint8_t>>& columns,
                                    const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets,
                                    std::span<const int32_t> rows, const double* grad, const double* hess,
                                    HistEntry* hist);
  // The multi-output reference builder takes K and writes gradient, hessian and count into three
  // separate arrays instead of HistEntry cells.
  void (*build_histogram_reference_mo)(const std::vector<std::vector<uint8_t>>& columns,
                                       const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets,
                                       std::span<const int32_t> rows, int K, const double* grad, const double* hess,
                                       double* hist_grad, double* hist_hess, int64_t* hist_count);
  // Only parent is writable here and small is const, so the difference can only be written over
  // parent. num_cells is int64_t.
  void (*subtract_histogram)(HistEntry* parent, const HistEntry* small, int64_t num_cells);
  // The same contract as subtract_histogram, over LeafCell arrays.
  void (*subtract_leaf_cells)(LeafCell* parent, const LeafCell* small, int64_t num_cells);
  // The scratch-taking builders read the codes as RowMajorBins rather than as the column vectors
  // of the reference builders. They return their totals as a HistogramSums value; this form can
  // also write grad_hess_out.
  HistogramSums (*build_histogram_entries)(HistogramScratch& scratch, const RowMajorBins& codes,
                                           const std::vector<int32_t>& features,
                                           const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows,
                                           const PassInputs& inputs, GradHess* grad_hess_out,
                                           const int64_t* const* known_counts, HistEntry* hist);
  // Like build_histogram_entries, but it fills LeafCell cells and has no grad_hess_out parameter.
  HistogramSums (*build_histogram_leaf_cells)(HistogramScratch& scratch, const RowMajorBins& codes,
                                              const std::vector<int32_t>& features,
                                              const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows,
                                              const PassInputs& inputs, const int64_t* const* known_counts,
                                              LeafCell* hist);
  // Returns nothing. The totals come back through sum_grad and sum_hess, next to the three
  // per-cell arrays of the multi-output layout.
  void (*build_histogram_multi_output)(HistogramScratch& scratch, const RowMajorBins& codes,
                                       const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets,
                                       std::span<const int32_t> rows, int K, const double* grad, const double* hess,
                                       double* hist_grad, double* hist_hess, int64_t* hist_count, double* sum_grad,
                                       double* sum_hess);
  // orvane/engine/trees/flat_tree.h
  void (*find_flat_tree_leaves)(const FlatTree& tree, const uint8_t* codes, int64_t stride, int32_t n, int16_t* out);
  // orvane/engine/blocks/token_gradients.h
  void (*make_token_pair_rows)(const TokenShares& shares, const double* grad, const double* hess, int64_t n,
                               GradHess* pairs);
  // The gradient-only form: it leaves out hess and writes into a plain double array instead of
  // GradHess pairs.
  void (*make_token_gradient_rows)(const TokenShares& shares, const double* grad, int64_t n, double* token_grad);
  // The hessian-only counterpart of make_token_gradient_rows.
  void (*make_token_hessian_rows)(const TokenShares& shares, const double* hess, int64_t n, double* token_hess);
  // Takes K as int64_t and writes gradient and hessian into separate arrays.
  void (*make_token_rows_multi)(const TokenShares& shares, const double* grad, const double* hess, int64_t n,
                                int64_t K, double* token_grad, double* token_hess);
  // orvane/core/code_distance.h
  std::vector<double> (*code_distance_matrix)(const std::vector<const uint8_t*>& columns, int64_t rows);
  // Same type as code_distance_matrix. Both return the matrix as a std::vector by value, so the
  // caller owns the result.
  std::vector<double> (*code_distance_matrix_reference)(const std::vector<const uint8_t*>& columns, int64_t rows);
  // orvane/core/binning.h
  void (*fit_bin_mapper)(BinMapper& mapper, const float* values, int n, int max_bin, FeatureType type);
  void (*map_below_bounds)(const float* bounds, int64_t searched, const float* values, uint8_t* codes, int64_t n);
  // orvane/engine/blocks/attention_engine.h
  double (*block_forward_pass)(const AttentionEngine& engine, const BlockParams& params, const ReadoutLUT& readout,
                               const SelfAttnLUT& self_attention, const std::vector<double>& grad,
                               const std::vector<double>& hess, BlockWork& work, bool frozen, const ForwardOpts& opts,
                               bool with_q);
  // orvane/engine/blocks/attention_lut.h
  void (*fill_readout_table)(const BlockParams& params, ReadoutLUT& lut);
  // The self-attention counterpart of fill_readout_table: it reads params and writes the
  // SelfAttnLUT passed by reference.
  void (*fill_self_attn_table)(const BlockParams& params, SelfAttnLUT& lut);
  // orvane/engine/blocks/objective_rows.h
  double (*sum_objective_rows)(const ObjectiveRows& rows);
  // orvane/engine/blocks/refit_passes.h
  void (*sweep_leaf_values)(LeafValueSweep& sweep, bool last_pass);
  // Unlike sweep_leaf_values, it also reads the objective rows and returns a double.
  double (*apply_last_leaf_steps)(LeafValueSweep& sweep, const ObjectiveRows& rows);
  // num and den are non-const vector references that the kernel writes. N is int64_t here, while
  // the trainer-row entries below take size_t counts.
  void (*sum_readout_head_terms)(const BlockParams& params, const BlockWork& work, const std::vector<double>& hess,
                                 int64_t N, std::vector<double>& num, std::vector<double>& den);
  // Adds eta to the readout form's arguments; otherwise it has the same outputs through num and
  // den.
  void (*sum_self_attn_head_terms)(const BlockParams& params, const BlockWork& work, const std::vector<double>& hess,
                                   double eta, int64_t N, std::vector<double>& num, std::vector<double>& den);
  // params and biases are non-const references, so this entry updates both in place.
  void (*step_readout_scores)(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                              BiasSums& biases);
  // Writes steps through a non-const vector reference and reports its outcome as a bool.
  bool (*self_attn_bias_steps)(const Config& config, const BlockWork& work, std::vector<float>& steps);
  bool (*self_attn_systems_filled)(const Config& config, const BlockParams& params, bool queries,
                                   bool scores_finite);
  // The queries and fill flags select the variant within one pointer, and params is updated in
  // place.
  void (*step_self_attn_vectors)(const Config& config, const BlockWork& work, const LeafCSR& csr,
                                 BlockParams& params, bool queries, bool fill);
  // orvane/engine/blocks/refitter.h
  bool (*solve_cholesky)(const float* A, const float* b, float* x, int n);
  // orvane/engine/blocks/one_token_sums.h
  void (*one_token_row_pass)(OneTokenState* states, int count, bool sums, bool form_den, const int16_t* ids,
                             const double* grad, const double* hess, int64_t N, size_t K, double* den);
  // orvane/engine/blocks/trainer_rows.h
  std::vector<double> (*gate_target)(const double* grad, const double* hess, const int16_t* leaf_ids, size_t N,
                                     size_t K, const int32_t* leaves, size_t T, double lambda_v);
  // Takes N and K as size_t and writes scores through a bare pointer; it returns a bool.
  bool (*add_block_to_scores)(const double* output, const double* leaf_output, const int16_t* leaf_ids, size_t N,
                              size_t K, double learning_rate, double* scores);
  // orvane/engine/blocks/cross_sample_rows.h
  void (*context_means)(const ContextMeanInputs& in, const int32_t* group_rows, size_t groups,
                        const int32_t* context_rows, double* group_mix, uint8_t* group_valid, double* context_mix,
                        uint8_t* context_valid);
  // orvane/icl/kernels/linear_map.h
  void (*linear_map)(const float* x, int64_t rows, int64_t a, const float* W, int64_t o, const float* bias, float* y);
  // The gradient entries of linear_map share its dimension arguments; each one writes only its own
  // output array.
  void (*weight_gradient)(const float* a, int64_t rows, int64_t in, const float* g, int64_t o, float* grad_W);
  void (*bias_gradient)(const float* g, int64_t rows, int64_t o, float* grad_b);
  // The one gradient entry that also takes an icl::Into argument.
  void (*input_gradient)(const float* g, int64_t rows, int64_t o, const float* W, int64_t in, float* dx,
                         icl::Into into);
  // orvane/icl/kernels/layer_norm.h
  void (*layer_norm)(const float* v, int64_t count, int64_t D, const float* g, const float* b, float* out, float* xhat,
                     float* rstd);
  // Starts from xhat rather than v, so it has no xhat or rstd output of its own.
  void (*layer_norm_output)(const float* xhat, int64_t count, int64_t D, const float* g, const float* b, float* out);
  // Reads the xhat and rstd that the forward form produces and writes dx, grad_g and grad_b.
  void (*layer_norm_backward)(const float* dz, const float* xhat, const float* rstd, int64_t count, int64_t D,
                              const float* g, float* dx, float* grad_g, float* grad_b);
  // orvane/icl/kernels/gelu.h
  void (*gelu_array)(const float* u, float* a, int64_t n);
  // u is the only const input; a and d are both writable.
  void (*gelu_backward)(const float* u, float* a, float* d, int64_t n);
  // orvane/icl/kernels/dropout.h
  void (*apply_dropout)(float* b, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site);
  // All three dropout entries take the same p, seed, step and site arguments.
  void (*copy_with_dropout)(const float* src, float* dst, int64_t n, float p, uint64_t seed, uint64_t step,
                            uint64_t site);
  // Both branch and stream are writable.
  void (*dropout_and_add)(float* branch, float* stream, int64_t n, float p, uint64_t seed, uint64_t step,
                          uint64_t site);
  // orvane/icl/engine/adamw.h
  double (*gradient_norm)(const float* grad, int64_t n);
  // model and moments are non-const references, so both are updated in place; grad is read only.
  void (*adamw_step)(icl::IclModel& model, const std::vector<float>& grad, icl::AdamWMoments& moments,
                     const icl::AdamWStepSettings& step);
  // orvane/icl/kernels/attention.h
  void (*attention_softmax)(const float* s, int64_t n, float* p);
  // Takes its own key and value beside the shared keys, along with an explicit stride.
  void (*attend_one)(const float* q, const float* keys, const float* values, int64_t stride, int64_t nk,
                     const float* own_k, const float* own_v, int64_t dh, float scale, float* out, float* probs);
  // Covers nq query rows per call against icl::SharedKeys; the own flag controls whether own_k and
  // own_v take part.
  void (*attend_shared)(const float* q, const float* own_k, const float* own_v, float* out, int64_t row_stride,
                        int64_t nq, bool own, const icl::SharedKeys& keys, int64_t dh, float scale, float* probs);
  // scratch is a non-const std::vector, so the callee can size it itself.
  void (*attend_shared_backward)(const icl::AttentionRowsBackward& rows, int64_t nq, bool own,
                                 const icl::SharedKeys& keys, const icl::SharedKeyGrads& dkeys, int64_t dh,
                                 float scale, std::vector<float>& scratch);
  // orvane/icl/network/network_stages.h
  void (*feature_attention)(const icl::AttentionBuffers& b, int64_t rows, int64_t F, int64_t d, int64_t H);
  // Unlike feature_attention, it takes first_own, context keys and a probs output.
  void (*column_attention)(const icl::AttentionBuffers& b, int64_t rows, int64_t first_own, int64_t F, int64_t d,
                           int64_t H, const icl::ContextKeys& ctx, float* probs);
  // orvane/icl/network/backward_stages.h
  void (*masked_copy)(const float* d_stream, int64_t n, const icl::DropoutParams& drop, float* d_branch);
  // Both backward attention stages take a scratch vector by non-const reference.
  void (*column_attention_backward)(const icl::AttentionCacheView& c, const icl::AttentionGradBuffers& b, int64_t rows,
                                    int64_t first_own, int64_t F, int64_t d, int64_t H, std::vector<float>& scratch);
  void (*feature_attention_backward)(const icl::AttentionCacheView& c, const icl::AttentionGradBuffers& b,
                                     int64_t rows, int64_t F, int64_t d, int64_t H, std::vector<float>& scratch);
  // orvane/icl/network/network_passes.h
  void (*icl_forward_pass)(const icl::IclDims& dims, const icl::IclModel& model, const icl::Batch& batch,
                           icl::Workspace& ws, float p_dropout, uint64_t seed, uint64_t step);
  // Writes its gradient into grad, a non-const vector reference.
  void (*backward_pass)(const icl::IclDims& dims, const icl::IclModel& model, const icl::Batch& batch,
                        icl::Workspace& ws, const float* dlogits, std::vector<float>& grad, float p, uint64_t seed,
                        uint64_t step);
  // Fills the ContextCache from a ContextSnapshot, using CacheScratch as working space.
  void (*build_cache_in_chunks)(const icl::IclDims& dims, const icl::IclModel& model,
                                const icl::ContextSnapshot& snapshot, icl::IclNetwork::CacheScratch& scratch,
                                icl::ContextCache& cache);
  // Reads the cache that build_cache_in_chunks fills and writes out as double and attn as float.
  void (*predict_row_groups)(const icl::IclDims& dims, const icl::IclModel& model, const icl::ContextCache& cache,
                             const float* x, const uint8_t* missing, int64_t rows,
                             icl::IclNetwork::RowScratch& scratch, double* out, float* attn);
};

// The table of the active level, chosen at the first call (ActiveSimdLevel).
const KernelTable& Kernels();

// Each level's compile has its own ORVANE_ISA namespace, so kLevelKernels and OverrideWide are
// separate symbols per level. Because the namespace is inline, an unqualified use inside orvane
// names the current compile's symbol. Kernels() sits outside it, so only one is declared.
inline namespace ORVANE_ISA {
// A level's table (defined in kernel_table_level.cc, compiled per level).
extern const KernelTable kLevelKernels;
// Puts a level's 512-bit kernels into a table (kernel_table_avx512.cc).
void OverrideWide(KernelTable& table);
}  // inline namespace ORVANE_ISA

}  // namespace orvane
