/*
 * Picks one table of kernel functions for the program's SIMD level and sends every public entry
 * point through it. TableFor maps the level from ActiveSimdLevel to a table: the portable one, the
 * AVX2 one, or for AVX-512 a copy of the AVX2 table with some entries replaced by OverrideWide.
 * Kernels builds that table once, at its first call, and keeps it for the rest of the run. Every
 * wrapper below is a single call through one member of that table, with its arguments and result
 * passed on unchanged. The wrappers sit in the level's inline namespace, as the vector math does.
 */
#include "orvane/dispatch/kernel_table.h"

#include "orvane/core/simd_level.h"

namespace orvane {

namespace lvl_portable {
// The fallback table: TableFor returns it for every level that has no case of its own compiled
// into this build.
extern const KernelTable kLevelKernels;
}
#if defined(ORVANE_WITH_AVX2)
namespace lvl_avx2 {
extern const KernelTable kLevelKernels;
}
#endif
#if defined(ORVANE_WITH_AVX512)
namespace lvl_avx512 {
// Takes a table by reference and rewrites some of its entries in place; any entry it leaves alone
// keeps its AVX2 kernel.
void OverrideWide(KernelTable& table);
}
#endif

namespace {

// Returns a table by value, so the AVX-512 case can build its own copy without touching the const
// level tables.
KernelTable TableFor(SimdLevel level) {
  switch (level) {
#if defined(ORVANE_WITH_AVX512)
    case SimdLevel::kAvx512: {
      // The copy is needed because kLevelKernels is const; OverrideWide then changes only the
      // copy.
      KernelTable table = lvl_avx2::kLevelKernels;
      lvl_avx512::OverrideWide(table);
      return table;
    }
#endif
#if defined(ORVANE_WITH_AVX2)
    case SimdLevel::kAvx2:
      return lvl_avx2::kLevelKernels;
#endif
    // Reached by any level whose case was not compiled in. For example, if ActiveSimdLevel returns
    // kAvx512 in a build that defines only ORVANE_WITH_AVX2, no kAvx512 case exists, so the
    // portable table is used, not the AVX2 one.
    default:
      return lvl_portable::kLevelKernels;
  }
}

}  // namespace

// The reference stays valid for the whole run, and every later call returns the same table. The
// language runs a function-local static's initializer once, even when several threads make the
// first call, and runs it again if it throws.
const KernelTable& Kernels() {
  // Filled at the first call; a refused ORVANE_SIMD throws from
  // ActiveSimdLevel and leaves it to the next call to try again.
  static const KernelTable table = TableFor(ActiveSimdLevel());
  return table;
}

// The entry points that code outside the kernels calls.
namespace vmath {
inline namespace ORVANE_ISA {
// The array forms of exp, log and tanh go to the active level's kernels. How n of zero or a
// negative n is handled depends on the kernel, since the wrapper passes it on unchanged.
void ExpArray(const float* x, float* y, int64_t n) { Kernels().exp_array(x, y, n); }
void LogArray(const float* x, float* y, int64_t n) { Kernels().log_array(x, y, n); }
void TanhArray(const float* x, float* y, int64_t n) { Kernels().tanh_array(x, y, n); }
}  // inline namespace ORVANE_ISA
}  // namespace vmath

inline namespace ORVANE_ISA {

// Passes scores and token_weights on as output pointers; what is written to them, and how far, is
// up to the kernel.
void ApplyReadoutRows(const ReadoutRows& rows, int32_t n, double* scores, float* token_weights) {
  Kernels().apply_readout_rows(rows, n, scores, token_weights);
}

// tables may be null here as far as this wrapper goes; it passes every pointer and eta on
// unchanged.
void BlockCarrier(const AttentiveBlock& block, const int16_t* token_leaves, int16_t gate_leaf,
                  const BlockEvalTables* tables, double eta, double* out, float* token_weights) {
  Kernels().block_carrier(block, token_leaves, gate_leaf, tables, eta, out, token_weights);
}
// The three float pointers are outputs for the kernel to fill, sized in the kernel's terms of
// max_leaves.
void FillBlockTables(const AttentiveBlock& block, int32_t max_leaves, float* readout_logits, float* self_attn_weights,
                     float* self_attn_logits) {
  Kernels().fill_block_tables(block, max_leaves, readout_logits, self_attn_weights, self_attn_logits);
}

// Two overloads share this name. The type of cells picks the table entry: HistEntry goes to
// sweep_four_entries and LeafCell to sweep_four_cells. Each takes four features at once through
// arrays of four.
void SweepFourFeatures(const SweepSettings& s, const HistEntry* const cells[4], const int32_t num_bins[4],
                       LaneSplit out[4]) {
  Kernels().sweep_four_entries(s, cells, num_bins, out);
}
void SweepFourFeatures(const SweepSettings& s, const LeafCell* const cells[4], const int32_t num_bins[4],
                       LaneSplit out[4]) {
  Kernels().sweep_four_cells(s, cells, num_bins, out);
}
void SweepLeafFeatures(const SweepSettings& s, const HistEntry* hist, const std::vector<int32_t>& hist_offsets,
                       const std::vector<int32_t>& positions, LaneSplit* results) {
  Kernels().sweep_leaf_entries(s, hist, hist_offsets, positions, results);
}
void SweepLeafFeatures(const SweepSettings& s, const LeafCell* hist, const std::vector<int32_t>& hist_offsets,
                       const std::vector<int32_t>& positions, LaneSplit* results) {
  Kernels().sweep_leaf_cells(s, hist, hist_offsets, positions, results);
}

// The whole-array partition; PartitionRowsPiece below carries its progress between calls in the
// caller's PartitionCursor.
void PartitionRows(const int32_t* src, const uint8_t* side, int64_t count, int64_t num_left, int32_t* dst) {
  Kernels().partition_rows(src, side, count, num_left, dst);
}
// at is passed by reference, so the kernel can advance it and the next call can carry on from
// where this one stopped.
void PartitionRowsPiece(const int32_t* src, const uint8_t* side, int64_t n, int32_t* dst, PartitionCursor& at) {
  Kernels().partition_rows_piece(src, side, n, dst, at);
}
// The Reference wrappers also go through the table, so they run the active level's entry, just as
// the other wrappers do.
void PartitionRowsReference(const int32_t* src, const uint8_t* side, int64_t count, int64_t num_left,
                            int32_t* dst) {
  Kernels().partition_rows_reference(src, side, count, num_left, dst);
}
// Writes one side byte per code into side, n of them, as the kernel decides from threshold_bin and
// missing_left.
void SidesOfCodes(const uint8_t* codes, int64_t n, int threshold_bin, bool missing_left, uint8_t* side) {
  Kernels().sides_of_codes(codes, n, threshold_bin, missing_left, side);
}
void SidesOfCodesReference(const uint8_t* codes, int64_t n, int threshold_bin, bool missing_left, uint8_t* side) {
  Kernels().sides_of_codes_reference(codes, n, threshold_bin, missing_left, side);
}
// Everything the kernel needs comes in the one LeafSplitRows argument.
void PartitionLeaf(const LeafSplitRows& split) { Kernels().partition_leaf(split); }

// Reads its columns and feature lists as std::vector and its rows as a span, all passed on by
// reference or view without copying.
void BuildHistogramReference(const std::vector<std::vector<uint8_t>>& columns, const std::vector<int32_t>& features,
                             const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows,
                             const double* grad, const double* hess, HistEntry* hist) {
  Kernels().build_histogram_reference(columns, features, hist_offsets, rows, grad, hess, hist);
}
// The multi-output form: K, and separate grad, hess and count outputs, take the place of HistEntry
// cells.
void BuildHistogramReferenceMO(const std::vector<std::vector<uint8_t>>& columns, const std::vector<int32_t>& features,
                               const std::vector<int32_t>& hist_offsets, std::span<const int32_t> rows, int K,
                               const double* grad, const double* hess, double* hist_grad, double* hist_hess,
                               int64_t* hist_count) {
  Kernels().build_histogram_reference_mo(columns, features, hist_offsets, rows, K, grad, hess, hist_grad, hist_hess,
                                         hist_count);
}
// parent is changed in place with small; num_cells counts the cells for the kernel.
void SubtractHistogram(HistEntry* parent, const HistEntry* small, int64_t num_cells) {
  Kernels().subtract_histogram(parent, small, num_cells);
}
// The LeafCell form of the subtraction, with its own table entry.
void SubtractLeafCells(LeafCell* parent, const LeafCell* small, int64_t num_cells) {
  Kernels().subtract_leaf_cells(parent, small, num_cells);
}
// Returns the HistogramSums that the kernel computes; scratch is passed by reference so the kernel
// can reuse it between calls.
HistogramSums BuildHistogramEntries(HistogramScratch& scratch, const RowMajorBins& codes,
                                    const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets,
                                    std::span<const int32_t> rows, const PassInputs& inputs,
                                    GradHess* grad_hess_out, const int64_t* const* known_counts, HistEntry* hist) {
  return Kernels().build_histogram_entries(scratch, codes, features, hist_offsets, rows, inputs, grad_hess_out,
                                           known_counts, hist);
}
// Same as the HistEntry build above but for LeafCell histograms, and with no grad_hess_out
// argument.
HistogramSums BuildHistogramLeafCells(HistogramScratch& scratch, const RowMajorBins& codes,
                                      const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets,
                                      std::span<const int32_t> rows, const PassInputs& inputs,
                                      const int64_t* const* known_counts, LeafCell* hist) {
  return Kernels().build_histogram_leaf_cells(scratch, codes, features, hist_offsets, rows, inputs, known_counts,
                                              hist);
}
// Sums come back through sum_grad and sum_hess, not as a return value as in the two builds above.
void BuildHistogramMultiOutput(HistogramScratch& scratch, const RowMajorBins& codes,
                               const std::vector<int32_t>& features, const std::vector<int32_t>& hist_offsets,
                               std::span<const int32_t> rows, int K, const double* grad, const double* hess,
                               double* hist_grad, double* hist_hess, int64_t* hist_count, double* sum_grad,
                               double* sum_hess) {
  Kernels().build_histogram_multi_output(scratch, codes, features, hist_offsets, rows, K, grad, hess, hist_grad,
                                         hist_hess, hist_count, sum_grad, sum_hess);
}

// Writes n leaf ids into out as int16_t; stride is passed on for the kernel to read codes with.
void FindFlatTreeLeaves(const FlatTree& tree, const uint8_t* codes, int64_t stride, int32_t n, int16_t* out) {
  Kernels().find_flat_tree_leaves(tree, codes, stride, n, out);
}

// Four token-row makers, each a separate table entry: pairs, gradient only, hessian only, and the
// multi-output form with K.
void MakeTokenPairRows(const TokenShares& shares, const double* grad, const double* hess, int64_t n,
                       GradHess* pairs) {
  Kernels().make_token_pair_rows(shares, grad, hess, n, pairs);
}
void MakeTokenGradientRows(const TokenShares& shares, const double* grad, int64_t n, double* token_grad) {
  Kernels().make_token_gradient_rows(shares, grad, n, token_grad);
}
void MakeTokenHessianRows(const TokenShares& shares, const double* hess, int64_t n, double* token_hess) {
  Kernels().make_token_hessian_rows(shares, hess, n, token_hess);
}
void MakeTokenRowsMulti(const TokenShares& shares, const double* grad, const double* hess, int64_t n, int64_t K,
                        double* token_grad, double* token_hess) {
  Kernels().make_token_rows_multi(shares, grad, hess, n, K, token_grad, token_hess);
}

// Returns the kernel's vector by value; the Reference form below differs only in its table entry.
std::vector<double> CodeDistanceMatrix(const std::vector<const uint8_t*>& columns, int64_t rows) {
  return Kernels().code_distance_matrix(columns, rows);
}
std::vector<double> CodeDistanceMatrixReference(const std::vector<const uint8_t*>& columns, int64_t rows) {
  return Kernels().code_distance_matrix_reference(columns, rows);
}

// mapper is filled in place by the kernel for the given type and max_bin.
void FitBinMapper(BinMapper& mapper, const float* values, int n, int max_bin, FeatureType type) {
  Kernels().fit_bin_mapper(mapper, values, n, max_bin, type);
}
// Only searched bounds are handed to the kernel along with the n values to map into codes.
void MapBelowBounds(const float* bounds, int64_t searched, const float* values, uint8_t* codes, int64_t n) {
  Kernels().map_below_bounds(bounds, searched, values, codes, n);
}


// The two table fills take only the block's parameters and write the lookup table passed in.
void FillReadoutTable(const BlockParams& params, ReadoutLUT& lut) { Kernels().fill_readout_table(params, lut); }

void FillSelfAttnTable(const BlockParams& params, SelfAttnLUT& lut) { Kernels().fill_self_attn_table(params, lut); }

// Returns the kernel's double unchanged.
double SumObjectiveRows(const ObjectiveRows& rows) { return Kernels().sum_objective_rows(rows); }

// last_pass is passed to the kernel, which decides what changes on the final pass.
void SweepLeafValues(LeafValueSweep& sweep, bool last_pass) { Kernels().sweep_leaf_values(sweep, last_pass); }

// Changes sweep through its reference and returns the kernel's double.
double ApplyLastLeafSteps(LeafValueSweep& sweep, const ObjectiveRows& rows) {
  return Kernels().apply_last_leaf_steps(sweep, rows);
}

// num and den are vectors the kernel writes; N is passed on beside hess unchanged.
void SumReadoutHeadTerms(const BlockParams& params, const BlockWork& work, const std::vector<double>& hess,
                         int64_t N, std::vector<double>& num, std::vector<double>& den) {
  Kernels().sum_readout_head_terms(params, work, hess, N, num, den);
}

// The self-attention form of the head sums also takes eta.
void SumSelfAttnHeadTerms(const BlockParams& params, const BlockWork& work, const std::vector<double>& hess,
                          double eta, int64_t N, std::vector<double>& num, std::vector<double>& den) {
  Kernels().sum_self_attn_head_terms(params, work, hess, eta, N, num, den);
}

// Updates params and biases in place through their references.
void StepReadoutScores(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                       BiasSums& biases) {
  Kernels().step_readout_scores(config, work, csr, params, biases);
}

// The bool results of this entry and of SelfAttnSystemsFilled are returned exactly as the kernel
// gives them.
bool SelfAttnBiasSteps(const Config& config, const BlockWork& work, std::vector<float>& steps) {
  return Kernels().self_attn_bias_steps(config, work, steps);
}

bool SelfAttnSystemsFilled(const Config& config, const BlockParams& params, bool queries, bool scores_finite) {
  return Kernels().self_attn_systems_filled(config, params, queries, scores_finite);
}

// queries and fill are flags passed straight to step_self_attn_vectors.
void StepSelfAttnVectors(const Config& config, const BlockWork& work, const LeafCSR& csr, BlockParams& params,
                         bool queries, bool fill) {
  Kernels().step_self_attn_vectors(config, work, csr, params, queries, fill);
}

// Returns the kernel's bool; x is the output the kernel writes.
bool SolveCholesky(const float* A, const float* b, float* x, int n) { return Kernels().solve_cholesky(A, b, x, n); }

// states holds count entries for the kernel; the flags sums and form_den are passed on unchanged.
void OneTokenRowPass(OneTokenState* states, int count, bool sums, bool form_den, const int16_t* ids,
                     const double* grad, const double* hess, int64_t N, size_t K, double* den) {
  Kernels().one_token_row_pass(states, count, sums, form_den, ids, grad, hess, N, K, den);
}

// Returns the kernel's vector by value.
std::vector<double> GateTarget(const double* grad, const double* hess, const int16_t* leaf_ids, size_t N, size_t K,
                               const int32_t* leaves, size_t T, double lambda_v) {
  return Kernels().gate_target(grad, hess, leaf_ids, N, K, leaves, T, lambda_v);
}

// Returns the kernel's bool; scores is the output it adds into.
bool AddBlockToScores(const double* output, const double* leaf_output, const int16_t* leaf_ids, size_t N, size_t K,
                      double learning_rate, double* scores) {
  return Kernels().add_block_to_scores(output, leaf_output, leaf_ids, N, K, learning_rate, scores);
}

// The valid arrays are byte outputs written beside the mix outputs.
void ContextMeans(const ContextMeanInputs& in, const int32_t* group_rows, size_t groups, const int32_t* context_rows,
                  double* group_mix, uint8_t* group_valid, double* context_mix, uint8_t* context_valid) {
  Kernels().context_means(in, group_rows, groups, context_rows, group_mix, group_valid, context_mix, context_valid);
}

}  // inline namespace ORVANE_ISA

namespace forward {
inline namespace ORVANE_ISA {
// Entry name and table member differ: RunPass calls block_forward_pass.
double RunPass(const AttentionEngine& engine, const BlockParams& params, const ReadoutLUT& readout,
               const SelfAttnLUT& self_attention, const std::vector<double>& grad, const std::vector<double>& hess,
               BlockWork& work, bool frozen, const ForwardOpts& opts, bool with_q) {
  return Kernels().block_forward_pass(engine, params, readout, self_attention, grad, hess, work, frozen, opts, with_q);
}
}  // inline namespace ORVANE_ISA
}  // namespace forward
namespace icl {
inline namespace ORVANE_ISA {

// The dense layer and its three gradients, each a separate table entry.
void LinearMap(const float* x, int64_t rows, int64_t a, const float* W, int64_t o, const float* bias, float* y) {
  Kernels().linear_map(x, rows, a, W, o, bias, y);
}
void WeightGradient(const float* a, int64_t rows, int64_t in, const float* g, int64_t o, float* grad_W) {
  Kernels().weight_gradient(a, rows, in, g, o, grad_W);
}
void BiasGradient(const float* g, int64_t rows, int64_t o, float* grad_b) { Kernels().bias_gradient(g, rows, o, grad_b); }
void InputGradient(const float* g, int64_t rows, int64_t o, const float* W, int64_t in, float* dx, Into into) {
  Kernels().input_gradient(g, rows, o, W, in, dx, into);
}

// The LayerNorm forward writes out, xhat and rstd; LayerNormOutput rebuilds out from a stored
// xhat.
void LayerNorm(const float* v, int64_t count, int64_t D, const float* g, const float* b, float* out, float* xhat,
               float* rstd) {
  Kernels().layer_norm(v, count, D, g, b, out, xhat, rstd);
}
void LayerNormOutput(const float* xhat, int64_t count, int64_t D, const float* g, const float* b, float* out) {
  Kernels().layer_norm_output(xhat, count, D, g, b, out);
}
// Takes xhat and rstd as saved by LayerNorm and writes dx, grad_g and grad_b.
void LayerNormBackward(const float* dz, const float* xhat, const float* rstd, int64_t count, int64_t D, const float* g,
                       float* dx, float* grad_g, float* grad_b) {
  Kernels().layer_norm_backward(dz, xhat, rstd, count, D, g, dx, grad_g, grad_b);
}

// GeluBackward takes a as a writable pointer too, passed on unchanged.
void GeluArray(const float* u, float* a, int64_t n) { Kernels().gelu_array(u, a, n); }
void GeluBackward(const float* u, float* a, float* d, int64_t n) { Kernels().gelu_backward(u, a, d, n); }

// seed, step and site go unchanged to each of the three dropout kernels.
void ApplyDropout(float* b, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  Kernels().apply_dropout(b, n, p, seed, step, site);
}
void CopyWithDropout(const float* src, float* dst, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  Kernels().copy_with_dropout(src, dst, n, p, seed, step, site);
}
void DropoutAndAdd(float* branch, float* stream, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  Kernels().dropout_and_add(branch, stream, n, p, seed, step, site);
}

// Returns the kernel's double, and AdamWStep changes model and moments in place.
double GradientNorm(const float* grad, int64_t n) { return Kernels().gradient_norm(grad, n); }
void AdamWStep(IclModel& model, const std::vector<float>& grad, AdamWMoments& moments, const AdamWStepSettings& step) {
  Kernels().adamw_step(model, grad, moments, step);
}

// Entry name and table member differ: Softmax calls attention_softmax.
void Softmax(const float* s, int64_t n, float* p) { Kernels().attention_softmax(s, n, p); }
// probs is an output pointer that is passed along with out.
void AttendOne(const float* q, const float* keys, const float* values, int64_t stride, int64_t nk, const float* own_k,
               const float* own_v, int64_t dh, float scale, float* out, float* probs) {
  Kernels().attend_one(q, keys, values, stride, nk, own_k, own_v, dh, scale, out, probs);
}
void AttendShared(const float* q, const float* own_k, const float* own_v, float* out, int64_t row_stride, int64_t nq,
                  bool own, const SharedKeys& keys, int64_t dh, float scale, float* probs) {
  Kernels().attend_shared(q, own_k, own_v, out, row_stride, nq, own, keys, dh, scale, probs);
}
void AttendSharedBackward(const AttentionRowsBackward& rows, int64_t nq, bool own, const SharedKeys& keys,
                          const SharedKeyGrads& dkeys, int64_t dh, float scale, std::vector<float>& scratch) {
  Kernels().attend_shared_backward(rows, nq, own, keys, dkeys, dh, scale, scratch);
}

// All buffers arrive in one AttentionBuffers value; ColumnAttention also takes ContextKeys and
// probs.
void FeatureAttention(const AttentionBuffers& b, int64_t rows, int64_t F, int64_t d, int64_t H) {
  Kernels().feature_attention(b, rows, F, d, H);
}
void ColumnAttention(const AttentionBuffers& b, int64_t rows, int64_t first_own, int64_t F, int64_t d, int64_t H,
                     const ContextKeys& ctx, float* probs) {
  Kernels().column_attention(b, rows, first_own, F, d, H, ctx, probs);
}

// Entry name and table member differ less here: MaskedCopy calls masked_copy with the dropout
// settings in one DropoutParams.
void MaskedCopy(const float* d_stream, int64_t n, const DropoutParams& drop, float* d_branch) {
  Kernels().masked_copy(d_stream, n, drop, d_branch);
}
// Both attention backward passes take a scratch vector by reference, for the kernel to use between
// calls.
void ColumnAttentionBackward(const AttentionCacheView& c, const AttentionGradBuffers& b, int64_t rows,
                             int64_t first_own, int64_t F, int64_t d, int64_t H, std::vector<float>& scratch) {
  Kernels().column_attention_backward(c, b, rows, first_own, F, d, H, scratch);
}
void FeatureAttentionBackward(const AttentionCacheView& c, const AttentionGradBuffers& b, int64_t rows, int64_t F,
                              int64_t d, int64_t H, std::vector<float>& scratch) {
  Kernels().feature_attention_backward(c, b, rows, F, d, H, scratch);
}

// Entry name and table member differ: ForwardPass calls icl_forward_pass, while BackwardPass calls
// backward_pass.
void ForwardPass(const IclDims& dims, const IclModel& model, const Batch& batch, Workspace& ws, float p_dropout,
                 uint64_t seed, uint64_t step) {
  Kernels().icl_forward_pass(dims, model, batch, ws, p_dropout, seed, step);
}
void BackwardPass(const IclDims& dims, const IclModel& model, const Batch& batch, Workspace& ws, const float* dlogits,
                  std::vector<float>& grad, float p, uint64_t seed, uint64_t step) {
  Kernels().backward_pass(dims, model, batch, ws, dlogits, grad, p, seed, step);
}
// Fills cache through its reference, with scratch from the network.
void BuildCacheInChunks(const IclDims& dims, const IclModel& model, const ContextSnapshot& snapshot,
                        IclNetwork::CacheScratch& scratch, ContextCache& cache) {
  Kernels().build_cache_in_chunks(dims, model, snapshot, scratch, cache);
}
// Writes its predictions to out and attn from a cache built by BuildCacheInChunks.
void PredictRowGroups(const IclDims& dims, const IclModel& model, const ContextCache& cache, const float* x,
                      const uint8_t* missing, int64_t rows, IclNetwork::RowScratch& scratch, double* out,
                      float* attn) {
  Kernels().predict_row_groups(dims, model, cache, x, missing, rows, scratch, out, attn);
}

}  // inline namespace ORVANE_ISA
}  // namespace icl
}  // namespace orvane
