// The body of a block-model file (tiers 0 to 3), between the header and the
// bin-mapper section:
//
//   U32 num_outputs | U32 n, n x F64 init_score | U32 B, B block records
//   | I32 context_rows, U32 L, L x U8 codes            (version 5 only)
//
// Block record: I32 T, H, K, D, tier, gate_leaves | Str attention_mode
//   | T x I32 leaves_per_token | T trees | gate tree
//   | float arrays tagged 1..7: leaf_values, queries, keys, readout_bias,
//     sa_queries, sa_keys, pair_bias (U8 tag, U32 n, n x F32)
//   | H x F32 head_weights | H x F32 sa_head_weights
//   | U32 m, m x U32 token_masks (versions 3, 5) | F32 cross_mix, F32 row_tau (5)
//
// Tree record: U32 num_leaves, then num_leaves - 1 nodes of
//   I32 split_feature, U8 threshold_bin, U8 default_left, U8 is_categorical,
//   [4 legacy bytes, version 2 only], U64 category_mask, I32 left, I32 right.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/engine/booster/model.h"
#include "orvane/model_io/bytes.h"

namespace orvane::model_io {

inline constexpr uint32_t kBlockModelVersion = 5;

void WriteTree(Bytes& out, const Tree& tree);
// Refuses a leaf count outside 1..64 before sizing anything, then a tree that
// breaks the Tree invariants (CheckTreeStructure).
Tree ReadTree(ByteReader& in, uint32_t version);

void WriteFloat32Array(Bytes& out, const std::vector<float>& values, uint8_t tag);
// Skips the tag byte without looking at it.
std::vector<float> ReadFloat32Array(ByteReader& in);

void WriteBlockBody(Bytes& out, const Model& model);
// Fills `model` (a default Model with the header applied) from the body of a
// version 2, 3 or 5 file. T and H are refused as soon as they are read; the
// remaining limits are CheckBlockModelLimits' once the file is read.
void ReadBlockBody(ByteReader& in, uint32_t version, Model& model);

}  // namespace orvane::model_io
