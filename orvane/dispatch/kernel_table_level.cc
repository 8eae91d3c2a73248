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
    &SweepFourFeatures,
    &SweepFourFeatures,
    &SweepLeafFeatures,
    &SweepLeafFeatures,
    &PartitionRows,
    &PartitionRowsPiece,
    &PartitionRowsReference,
    &SidesOfCodes,
    &SidesOfCodesReference,
    &PartitionLeaf,
    &BuildHistogramReference,
    &BuildHistogramReferenceMO,
    &SubtractHistogram,
    &SubtractLeafCells,
    &BuildHistogramEntries,
    &BuildHistogramLeafCells,
    &BuildHistogramMultiOutput,
    &FindFlatTreeLeaves,
    &MakeTokenPairRows,
    &MakeTokenGradientRows,
    &MakeTokenHessianRows,
    &MakeTokenRowsMulti,
    &CodeDistanceMatrix,
    &CodeDistanceMatrixReference,
    &FitBinMapper,
    &MapBelowBounds,
    &forward::RunPass,
    &AttnDot,
    &FillReadoutTable,
    &FillSelfAttnTable,
    static_cast<double (*)(const ObjectiveRows&)>(&SumObjectiveRows),
    &SweepLeafValues,
    &ApplyLastLeafSteps,
    &SumReadoutHeadTerms,
    &SumSelfAttnHeadTerms,
    &StepReadoutScores,
    &SelfAttnBiasSteps,
    &SelfAttnSystemsFilled,
    &StepSelfAttnVectors,
    &SolveCholesky,
    &OneTokenRowPass,
    &GateTarget,
    &AddBlockToScores,
    &ContextMeans,
};

}  // inline namespace ORVANE_ISA
}  // namespace orvane
