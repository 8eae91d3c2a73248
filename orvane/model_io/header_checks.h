// The settings a block-model file's header stores, checked as a booster
// checks them (the rules of core/setting_rules.h) and against the body they
// describe, so that a loaded model holds only what training could have
// written. A tier-5 header, with keys of its own, gets checks of its own
// beside these. Every failure is an IOError "Invalid model file: ...".
#pragma once

#include "orvane/core/config.h"
#include "orvane/engine/booster/model.h"
#include "orvane/icl/network/icl_dims.h"

namespace orvane::model_io {

// Before the body is read: each header setting passes the booster's rule
// for it, the tier is a block-model tier (0 to 3), and the objective names
// an objective whose output count fits num_class. An empty objective is the
// untrained model's (a booster saved before any training).
void CheckBlockHeader(const Config& config);

// Once the body is read: num_outputs is what the header's objective and
// num_class give, init_score holds one value per output (the untrained
// model none, and no blocks), and every block has the header's tier, d_attn
// and attention mode, and its token and head counts (one each at tier 0).
void CheckBodyAgreesWithHeader(const Model& model);

// A tier-5 model once its body is read: the header's tier is 5 (the writer
// stores nothing else; a block header in a version-4 file says another),
// num_class passes the booster's rule,
// the objective holds no double quote (a name with one could read back as
// another key's value) and is not the ranking one (tier 5 refuses it), and the
// network's kind, class count and output count are what the header's
// objective and num_class give.
void CheckTier5Header(const Config& config, const icl::IclDims& dims);

}  // namespace orvane::model_io
