// Compiled for the avx512 level alone (ORVANE_AVX512_KERNEL_SOURCES): the
// kernels with a 512-bit path replace their avx2 forms in that level's table.
#include "orvane/dispatch/kernel_table.h"

namespace orvane {
inline namespace ORVANE_ISA {

void OverrideWide(KernelTable& table) {
  table.exp_array = &vmath::ExpArray;
  table.log_array = &vmath::LogArray;
  table.tanh_array = &vmath::TanhArray;
  table.apply_readout_rows = &ApplyReadoutRows;
  table.linear_map = &icl::LinearMap;
  table.weight_gradient = &icl::WeightGradient;
  table.bias_gradient = &icl::BiasGradient;
  table.input_gradient = &icl::InputGradient;
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
