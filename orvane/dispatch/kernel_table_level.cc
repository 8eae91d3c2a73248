// Compiled once per level (CMakeLists.txt, ORVANE_KERNEL_SOURCES): the
// level's table holds the level's own functions.
#include "orvane/dispatch/kernel_table.h"

namespace orvane {
inline namespace ORVANE_ISA {

extern const KernelTable kLevelKernels = {
    &vmath::ExpArray,
    &vmath::LogArray,
    &vmath::TanhArray,
    &ApplyReadoutRows,
    &icl::LinearMap,
    &icl::WeightGradient,
    &icl::BiasGradient,
    &icl::InputGradient,
    &icl::LayerNorm,
    &icl::LayerNormOutput,
    &icl::LayerNormBackward,
    &icl::GeluArray,
    &icl::GeluBackward,
    &icl::ApplyDropout,
    &icl::CopyWithDropout,
    &icl::DropoutAndAdd,
    &icl::GradientNorm,
    &icl::AdamWStep,
    &icl::FeatureAttention,
    &icl::ColumnAttention,
    &icl::MaskedCopy,
    &icl::ColumnAttentionBackward,
    &icl::FeatureAttentionBackward,
    &icl::ForwardPass,
    &icl::BackwardPass,
    &icl::BuildCacheInChunks,
    &icl::PredictRowGroups,
};

}  // inline namespace ORVANE_ISA
}  // namespace orvane
