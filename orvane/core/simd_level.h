// The instruction-set level the vector kernels run at, chosen once.
//
// The library's baseline is the platform's (plain x86-64, SSE2, on x86; the
// base instruction set elsewhere); its vector kernels are also compiled for
// the wider x86 levels (orvane/core/isa.h, CMakeLists.txt), and each room of
// kernels keeps one table of function pointers per level. The first kernel
// call picks the highest level the processor runs, or the lower one that the
// environment variable ORVANE_SIMD names (portable, avx2 or avx512), for
// tests and for users who want it; nothing is chosen before (no static
// initialiser). Every level gives the same bits: each compiles the same
// per-element operations, and the tests run at every level the host has.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

enum class SimdLevel : int32_t {
  kPortable = 0,  // the baseline: no instruction beyond the platform's
  kAvx2 = 1,      // AVX2 with FMA
  kAvx512 = 2,    // AVX-512 F, BW, DQ and VL (with AVX2 and FMA)
};

// "portable", "avx2", "avx512".
const char* SimdLevelName(SimdLevel level);

// The highest level this processor runs and this build has kernels for.
SimdLevel HighestSimdLevel();

// The level for a request (the value of ORVANE_SIMD; null or empty: none),
// given the highest level available. Throws ConfigError for a value that
// names no level, and for a level above `highest`, naming both.
SimdLevel ChooseSimdLevel(const char* request, SimdLevel highest);

// The level every kernel table follows: ChooseSimdLevel(getenv("ORVANE_SIMD"),
// HighestSimdLevel()), taken on the first call and kept for the process. A
// refused request throws its ConfigError on every call.
SimdLevel ActiveSimdLevel();

}  // namespace orvane
