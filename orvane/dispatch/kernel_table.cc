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

}  // inline namespace ORVANE_ISA
}  // namespace icl
}  // namespace orvane
