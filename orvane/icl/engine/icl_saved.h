// IclSaved: the trained tier-5 state that outlives training. The engine, the
// booster's Model and the model writer share one instance; nobody changes it
// once it has been handed over.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/icl/network/context_snapshot.h"
#include "orvane/icl/network/icl_model.h"

namespace orvane {

struct IclSaved {
  icl::IclModel model;            // dimensions, target statistics and every weight
  icl::ContextSnapshot context;   // the rows the network attends to at prediction
  std::string objective;          // the settings' objective at training time
  int32_t num_class = 1;          // the settings' num_class at training time
};

}  // namespace orvane
