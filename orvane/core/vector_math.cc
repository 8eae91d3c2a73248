#include "orvane/core/vector_math.h"

#include <cmath>
#include <cstring>

namespace orvane::vmath {
inline namespace ORVANE_ISA {
namespace {

// Lanes past the end of a tail hold a value that takes each function's fast
// path (Log8 sends a vector with a zero lane through the scalar form).
template <F8 (*Lanes)(F8)>
void ApplyLanes(const float* x, float* y, int64_t n, float pad) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) StoreF8(y + i, Lanes(LoadF8(x + i)));
  if (i == n) return;
  const int64_t rest = n - i;
  alignas(32) float tail[8];
  for (int64_t j = 0; j < 8; ++j) tail[j] = j < rest ? x[i + j] : pad;
  StoreF8(tail, Lanes(LoadF8(tail)));
  std::memcpy(y + i, tail, static_cast<size_t>(rest) * sizeof(float));
}

}  // namespace

void ExpArray(const float* x, float* y, int64_t n) { ApplyLanes<Exp8>(x, y, n, 0.0f); }

void LogArray(const float* x, float* y, int64_t n) { ApplyLanes<Log8>(x, y, n, 1.0f); }

// Two vectors per step: Tanh8 is one long chain (a polynomial, two
// divisions), and two independent ones keep the vector units busy.
void TanhArray(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const F8 a = Tanh8(LoadF8(x + i)), b = Tanh8(LoadF8(x + i + 8));
    StoreF8(y + i, a);
    StoreF8(y + i + 8, b);
  }
  ApplyLanes<Tanh8>(x + i, y + i, n - i, 0.0f);
}

}  // inline namespace ORVANE_ISA
}  // namespace orvane::vmath
