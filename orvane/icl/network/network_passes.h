// The passes behind IclNetwork's members (network.h), as kernels of the table
// (orvane/dispatch/kernel_table.h): each is compiled once per instruction-set
// level with every stage and kernel it runs, which then call each other at
// that level, so one pass makes one choice of level. The members, compiled at
// the library's baseline, size the buffers and call these.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/isa.h"
#include "orvane/icl/network/context_cache.h"
#include "orvane/icl/network/context_snapshot.h"
#include "orvane/icl/network/icl_model.h"
#include "orvane/icl/network/network.h"
#include "orvane/icl/network/workspace.h"

namespace orvane::icl {
inline namespace ORVANE_ISA {

// IclNetwork::Forward on a workspace sized for the batch.
void ForwardPass(const IclDims& dims, const IclModel& model, const Batch& batch, Workspace& ws, float p_dropout,
                 uint64_t seed, uint64_t step);

// IclNetwork::Backward.
void BackwardPass(const IclDims& dims, const IclModel& model, const Batch& batch, Workspace& ws, const float* dlogits,
                  std::vector<float>& grad, float p, uint64_t seed, uint64_t step);

// The chunked IclNetwork::BuildContextCache, into a scratch and a cache sized
// for the snapshot.
void BuildCacheInChunks(const IclDims& dims, const IclModel& model, const ContextSnapshot& snapshot,
                        IclNetwork::CacheScratch& scratch, ContextCache& cache);

// IclNetwork::PredictRows for rows > 0, the scratch sized for
// min(rows, IclNetwork::kGroupRows) rows (with probabilities when attn is not
// null).
void PredictRowGroups(const IclDims& dims, const IclModel& model, const ContextCache& cache, const float* x,
                      const uint8_t* missing, int64_t rows, IclNetwork::RowScratch& scratch, double* out,
                      float* attn);

}  // inline namespace ORVANE_ISA
}  // namespace orvane::icl
