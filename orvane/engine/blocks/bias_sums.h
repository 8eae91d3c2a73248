// BiasSums: the sums behind a bias refit, fed one row at a time so that they
// can ride along a pass over the rows that has the derivatives at hand.
//
// The class is shared by every instruction-set level (orvane/core/isa.h):
// ForwardOpts and the Refitter hand it across the kernel table, so it stays
// outside the levels' namespaces. Its inline row step compiles in the level
// of the kernel that feeds it (the forward pass, the readout refit); each
// wide level keeps private copies (cmake/localize_level.cmake).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/core/blocked_sum.h"
#include "orvane/core/lanes.h"
#include "orvane/engine/blocks/refitter.h"

namespace orvane {

// Bias refit over all rows, `width` scores per row: per score, num = the
// chunk sums of the gradients added in chunk order, den = eps + the chunk
// sums of the curvatures added one by one (the chunks of BlockedSum, rows in
// order within a chunk). Rows are fed in ascending order, each once, so that
// the sums can ride along another pass over the rows.
class BiasSums {
 public:
  BiasSums(int64_t N, size_t width, double eps)
      : N_(N), width_(width), num_(width, 0.0), den_(width, eps), pg_(width, 0.0), pc_(width, 0.0) {}

  [[gnu::always_inline]] void AddRow(size_t r, const float* g, const float* c) {
    while (static_cast<int64_t>(r) >= ChunkBegin(N_, chunk_ + 1)) Flush();
    size_t i = 0;
    for (; i + 4 <= width_; i += 4) {
      lanes::StoreD4(pg_.data() + i, lanes::LoadD4(pg_.data() + i) + lanes::ToD4(lanes::LoadF4(g + i)));
      lanes::StoreD4(pc_.data() + i, lanes::LoadD4(pc_.data() + i) + lanes::ToD4(lanes::LoadF4(c + i)));
    }
    for (; i < width_; ++i) {
      pg_[i] += g[i];
      pc_[i] += c[i];
    }
  }

  // The running sums of the chunk that holds rows first..last (ascending),
  // for a caller that adds those rows' values to them itself, element by
  // element in row order, instead of AddRow for each; false (the rows span
  // two chunks) when it cannot.
  bool ChunkSums(size_t first, size_t last, double*& g, double*& c) {
    while (static_cast<int64_t>(first) >= ChunkBegin(N_, chunk_ + 1)) Flush();
    if (static_cast<int64_t>(last) >= ChunkBegin(N_, chunk_ + 1)) return false;
    g = pg_.data();
    c = pc_.data();
    return true;
  }

  // The clipped steps, rounded to single precision, to apply(i, step).
  // Returns true when every num and den is finite, that is when every
  // gradient and curvature fed was finite (a double sum of floats cannot
  // overflow here, and an infinity or NaN never cancels).
  template <typename Apply>
  bool Finish(double clip, Apply&& apply) {
    while (chunk_ < kSumChunks) Flush();
    bool finite = true;
    for (size_t i = 0; i < width_; ++i) {
      finite = finite && std::isfinite(num_[i]) && std::isfinite(den_[i]);
      apply(i, static_cast<float>(ClipStep(NewtonStep(num_[i], den_[i]), clip)));
    }
    return finite;
  }

 private:
  void Flush() {
    for (size_t i = 0; i < width_; ++i) {
      num_[i] += pg_[i];
      den_[i] += pc_[i];
    }
    std::fill(pg_.begin(), pg_.end(), 0.0);
    std::fill(pc_.begin(), pc_.end(), 0.0);
    ++chunk_;
  }

  int64_t N_;
  size_t width_;
  int chunk_ = 0;
  std::vector<double> num_, den_, pg_, pc_;
};

}  // namespace orvane
