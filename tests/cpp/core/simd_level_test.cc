/*
 * Tests how the SIMD level is chosen from an ORVANE_SIMD request and the highest level available.
 * A null or empty request yields the highest level. A known name is accepted only up to the
 * highest. Anything else throws ConfigError with a message naming the request. The last test ties
 * the process's active level to the environment it runs in.
 */
#include "orvane/core/simd_level.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>

#include "orvane/core/errors.h"

namespace orvane {
namespace {

// Short aliases keep the case tables on a few lines.
constexpr SimdLevel kPortable = SimdLevel::kPortable, kAvx2 = SimdLevel::kAvx2, kAvx512 = SimdLevel::kAvx512;

// No request, null or empty, picks the highest level; a named level at or below the highest is
// taken as asked, even when it is lower.
TEST(SimdLevelTest, ARequestChoosesALevelUpToTheHighest) {
  struct Case {
    const char* request;
    SimdLevel highest, chosen;
  };
  const Case cases[] = {
      {nullptr, kAvx2, kAvx2},           {"", kAvx512, kAvx512},         {"portable", kAvx512, kPortable},
      {"avx2", kAvx512, kAvx2},          {"avx2", kAvx2, kAvx2},         {"avx512", kAvx512, kAvx512},
      {"portable", kPortable, kPortable}, {nullptr, kPortable, kPortable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseSimdLevel(c.request, c.highest), c.chosen) << (c.request ? c.request : "(none)");
  }
}

// Names must match exactly: wrong case and a trailing space are refused as unknown, distinct from
// a known level the host lacks.
TEST(SimdLevelTest, ALevelAboveTheHighestOrNoLevelIsRefusedByName) {
  struct Case {
    const char* request;
    SimdLevel highest;
    const char* message;
  };
  const Case cases[] = {
      {"avx512", kAvx2,
       "ORVANE_SIMD=avx512 asks for instructions that this processor or build lacks (the highest level here is "
       "avx2)"},
      {"avx2", kPortable,
       "ORVANE_SIMD=avx2 asks for instructions that this processor or build lacks (the highest level here is "
       "portable)"},
      {"AVX2", kAvx512, "ORVANE_SIMD=AVX2 is not a level (portable, avx2 or avx512)"},
      {"sse2", kAvx512, "ORVANE_SIMD=sse2 is not a level (portable, avx2 or avx512)"},
      {"avx2 ", kAvx512, "ORVANE_SIMD=avx2  is not a level (portable, avx2 or avx512)"},
  };
  for (const Case& c : cases) {
    try {
      ChooseSimdLevel(c.request, c.highest);
      // Reached only if nothing was thrown, which counts as a failure.
      ADD_FAILURE() << c.request << " was accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The process's level is the one ORVANE_SIMD asks for (the test runs are made
// at each level the host has), and never above what the host runs.
TEST(SimdLevelTest, TheActiveLevelFollowsTheEnvironment) {
  // Set from the environment for the whole process, so it is compared against whatever this run
  // was started with.
  const SimdLevel active = ActiveSimdLevel();
  EXPECT_LE(active, HighestSimdLevel());
  const char* request = std::getenv("ORVANE_SIMD");
  if (request != nullptr && request[0] != '\0') EXPECT_STREQ(SimdLevelName(active), request);
  else EXPECT_EQ(active, HighestSimdLevel());
}

}  // namespace
}  // namespace orvane
