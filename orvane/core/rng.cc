/*
 * Shuffles in place by Fisher-Yates from the end, each swap drawing one Next().
 */
#include "orvane/core/rng.h"

#include <utility>

namespace orvane {

void Rng::Shuffle(std::vector<int32_t>& v) {
  for (uint64_t i = v.size(); i >= 2; --i) {
    const uint64_t j = Next() % i;
    std::swap(v[i - 1], v[j]);
  }
}

}  // namespace orvane
