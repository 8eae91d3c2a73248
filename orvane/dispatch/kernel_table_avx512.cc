// Compiled for the avx512 level alone (ORVANE_AVX512_KERNEL_SOURCES): the
// kernels with a 512-bit path replace their avx2 forms in that level's table.
#include "orvane/dispatch/kernel_table.h"

namespace orvane {
inline namespace ORVANE_ISA {

// Assigns fields by name, so only the listed entries change. Every other field, including the
// split sweeps, histograms, partitions, token rows, refit entries, gradient_norm and adamw_step,
// keeps the value the table already had. The table must be writable, so a const kLevelKernels has
// to be copied first.
void OverrideWide(KernelTable& table) {
  // Inside this inline namespace, compiled for the avx512 level, these names resolve to that
  // level's functions.
  table.exp_array = &vmath::ExpArray;
  table.log_array = &vmath::LogArray;
  table.tanh_array = &vmath::TanhArray;
  table.apply_readout_rows = &ApplyReadoutRows;
  table.find_flat_tree_leaves = &FindFlatTreeLeaves;
  table.block_forward_pass = &forward::RunPass;
  table.linear_map = &icl::LinearMap;
  table.weight_gradient = &icl::WeightGradient;
  table.bias_gradient = &icl::BiasGradient;
  table.input_gradient = &icl::InputGradient;
  table.layer_norm = &icl::LayerNorm;
  table.layer_norm_output = &icl::LayerNormOutput;
  table.layer_norm_backward = &icl::LayerNormBackward;
  table.gelu_array = &icl::GeluArray;
  table.gelu_backward = &icl::GeluBackward;
  table.apply_dropout = &icl::ApplyDropout;
  table.copy_with_dropout = &icl::CopyWithDropout;
  table.dropout_and_add = &icl::DropoutAndAdd;
  // The cast names the exact type of attention_softmax, so the address taken is the Softmax of
  // that type.
  table.attention_softmax = static_cast<void (*)(const float*, int64_t, float*)>(&icl::Softmax);
  table.attend_one = &icl::AttendOne;
  table.attend_shared = &icl::AttendShared;
  table.attend_shared_backward = &icl::AttendSharedBackward;
  table.feature_attention = &icl::FeatureAttention;
  table.column_attention = &icl::ColumnAttention;
  table.masked_copy = &icl::MaskedCopy;
  table.column_attention_backward = &icl::ColumnAttentionBackward;
  table.feature_attention_backward = &icl::FeatureAttentionBackward;
  table.icl_forward_pass = &icl::ForwardPass;
  table.backward_pass = &icl::BackwardPass;
  table.build_cache_in_chunks = &icl::BuildCacheInChunks;
  table.predict_row_groups = &icl::PredictRowGroups;
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane
