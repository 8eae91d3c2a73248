// The body of a tier-5 model file (version 4), between the header and the
// bin-mapper section:
//
//   U8 engine tag (1)
//   | I32 n_features, n_classes, n_out, d_model, row_dim, grid_layers,
//     icl_layers, heads, cls_queries, ffn_mult   (the IclDims field order)
//   | U8 is_classification | F64 target_mean | F64 target_scale
//   | U32 n, n x F32 weights   (registration order of IclModel::Build)
//   | I32 rows, I32 cols | rows x cols F32 x | rows x cols U8 missing
//   | rows F32 y | rows I32 row_ids          (no counts before the four blocks)
//
// The tensor table is not stored: the reader rebuilds it from the dims.
#pragma once

#include <memory>

#include "orvane/icl/engine/icl_saved.h"
#include "orvane/model_io/bytes.h"

namespace orvane::model_io {

inline constexpr uint32_t kTier5ModelVersion = 4;

// IOError "Cannot save model: ..." for a state whose arrays disagree with its
// own counts, which would be written as a file that no longer reads.
void WriteIclBody(Bytes& out, const IclSaved& saved);

// A new state from the body; its objective and num_class are left to the
// header. Every value the network, the context cache and prediction rely on
// is checked before anything is sized by it: the dims against the settings'
// ranges, the stored weight count against the dims' float count (in 64 bits,
// before IclModel::Build) and against the bytes left, each snapshot block
// against the bytes left; a regression network's target statistics finite
// with a positive scale; weights, context values and labels finite; the
// context's row ids distinct training-row indices (0 to 2^31 - 2). Throws
// IOError.
std::shared_ptr<IclSaved> ReadIclBody(ByteReader& in);

}  // namespace orvane::model_io
