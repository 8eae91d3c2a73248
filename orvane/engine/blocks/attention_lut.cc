#include "orvane/engine/blocks/attention_lut.h"

#include <cmath>

namespace orvane {

float AttnScale(int d) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(d))); }

}  // namespace orvane
