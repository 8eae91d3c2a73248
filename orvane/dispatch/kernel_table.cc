#include "orvane/dispatch/kernel_table.h"

#include "orvane/core/simd_level.h"

namespace orvane {

namespace lvl_portable {
extern const KernelTable kLevelKernels;
}
#if defined(ORVANE_WITH_AVX2)
namespace lvl_avx2 {
extern const KernelTable kLevelKernels;
}
#endif
#if defined(ORVANE_WITH_AVX512)
namespace lvl_avx512 {
void OverrideWide(KernelTable& table);
}
#endif

namespace {

KernelTable TableFor(SimdLevel level) {
  switch (level) {
#if defined(ORVANE_WITH_AVX512)
    case SimdLevel::kAvx512: {
      KernelTable table = lvl_avx2::kLevelKernels;
      lvl_avx512::OverrideWide(table);
      return table;
    }
#endif
#if defined(ORVANE_WITH_AVX2)
    case SimdLevel::kAvx2:
      return lvl_avx2::kLevelKernels;
#endif
    default:
      return lvl_portable::kLevelKernels;
  }
}

}  // namespace

const KernelTable& Kernels() {
  // Filled at the first call; a refused ORVANE_SIMD throws from
  // ActiveSimdLevel and leaves it to the next call to try again.
  static const KernelTable table = TableFor(ActiveSimdLevel());
  return table;
}

// The entry points that code outside the kernels calls.
namespace vmath {
inline namespace ORVANE_ISA {
void ExpArray(const float* x, float* y, int64_t n) { Kernels().exp_array(x, y, n); }
void LogArray(const float* x, float* y, int64_t n) { Kernels().log_array(x, y, n); }
void TanhArray(const float* x, float* y, int64_t n) { Kernels().tanh_array(x, y, n); }
}  // inline namespace ORVANE_ISA
}  // namespace vmath

inline namespace ORVANE_ISA {

void ApplyReadoutRows(const ReadoutRows& rows, int32_t n, double* scores, float* token_weights) {
  Kernels().apply_readout_rows(rows, n, scores, token_weights);
}

}  // inline namespace ORVANE_ISA

namespace icl {
inline namespace ORVANE_ISA {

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

void LayerNorm(const float* v, int64_t count, int64_t D, const float* g, const float* b, float* out, float* xhat,
               float* rstd) {
  Kernels().layer_norm(v, count, D, g, b, out, xhat, rstd);
}
void LayerNormOutput(const float* xhat, int64_t count, int64_t D, const float* g, const float* b, float* out) {
  Kernels().layer_norm_output(xhat, count, D, g, b, out);
}
void LayerNormBackward(const float* dz, const float* xhat, const float* rstd, int64_t count, int64_t D, const float* g,
                       float* dx, float* grad_g, float* grad_b) {
  Kernels().layer_norm_backward(dz, xhat, rstd, count, D, g, dx, grad_g, grad_b);
}

void GeluArray(const float* u, float* a, int64_t n) { Kernels().gelu_array(u, a, n); }
void GeluBackward(const float* u, float* a, float* d, int64_t n) { Kernels().gelu_backward(u, a, d, n); }

void ApplyDropout(float* b, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  Kernels().apply_dropout(b, n, p, seed, step, site);
}
void CopyWithDropout(const float* src, float* dst, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  Kernels().copy_with_dropout(src, dst, n, p, seed, step, site);
}
void DropoutAndAdd(float* branch, float* stream, int64_t n, float p, uint64_t seed, uint64_t step, uint64_t site) {
  Kernels().dropout_and_add(branch, stream, n, p, seed, step, site);
}

double GradientNorm(const float* grad, int64_t n) { return Kernels().gradient_norm(grad, n); }
void AdamWStep(IclModel& model, const std::vector<float>& grad, AdamWMoments& moments, const AdamWStepSettings& step) {
  Kernels().adamw_step(model, grad, moments, step);
}

void FeatureAttention(const AttentionBuffers& b, int64_t rows, int64_t F, int64_t d, int64_t H) {
  Kernels().feature_attention(b, rows, F, d, H);
}
void ColumnAttention(const AttentionBuffers& b, int64_t rows, int64_t first_own, int64_t F, int64_t d, int64_t H,
                     const ContextKeys& ctx, float* probs) {
  Kernels().column_attention(b, rows, first_own, F, d, H, ctx, probs);
}

void MaskedCopy(const float* d_stream, int64_t n, const DropoutParams& drop, float* d_branch) {
  Kernels().masked_copy(d_stream, n, drop, d_branch);
}
void ColumnAttentionBackward(const AttentionCacheView& c, const AttentionGradBuffers& b, int64_t rows,
                             int64_t first_own, int64_t F, int64_t d, int64_t H, std::vector<float>& scratch) {
  Kernels().column_attention_backward(c, b, rows, first_own, F, d, H, scratch);
}
void FeatureAttentionBackward(const AttentionCacheView& c, const AttentionGradBuffers& b, int64_t rows, int64_t F,
                              int64_t d, int64_t H, std::vector<float>& scratch) {
  Kernels().feature_attention_backward(c, b, rows, F, d, H, scratch);
}

void ForwardPass(const IclDims& dims, const IclModel& model, const Batch& batch, Workspace& ws, float p_dropout,
                 uint64_t seed, uint64_t step) {
  Kernels().forward_pass(dims, model, batch, ws, p_dropout, seed, step);
}
void BackwardPass(const IclDims& dims, const IclModel& model, const Batch& batch, Workspace& ws, const float* dlogits,
                  std::vector<float>& grad, float p, uint64_t seed, uint64_t step) {
  Kernels().backward_pass(dims, model, batch, ws, dlogits, grad, p, seed, step);
}
void BuildCacheInChunks(const IclDims& dims, const IclModel& model, const ContextSnapshot& snapshot,
                        IclNetwork::CacheScratch& scratch, ContextCache& cache) {
  Kernels().build_cache_in_chunks(dims, model, snapshot, scratch, cache);
}
void PredictRowGroups(const IclDims& dims, const IclModel& model, const ContextCache& cache, const float* x,
                      const uint8_t* missing, int64_t rows, IclNetwork::RowScratch& scratch, double* out,
                      float* attn) {
  Kernels().predict_row_groups(dims, model, cache, x, missing, rows, scratch, out, attn);
}

}  // inline namespace ORVANE_ISA
}  // namespace icl
}  // namespace orvane
