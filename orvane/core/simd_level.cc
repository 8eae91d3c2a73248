#include "orvane/core/simd_level.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "orvane/core/errors.h"

namespace orvane {
namespace {

// What the processor runs. GCC's and Clang's __builtin_cpu_supports read
// CPUID and, for the wide registers, whether the operating system saves them
// (XGETBV), so a level it reports can be used.
SimdLevel ProcessorLevel() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  if (avx512) return SimdLevel::kAvx512;
  if (avx2) return SimdLevel::kAvx2;
#endif
  return SimdLevel::kPortable;
}

// What this build compiled kernels for (CMakeLists.txt defines the macros).
SimdLevel BuiltLevel() {
#if defined(ORVANE_WITH_AVX512)
  return SimdLevel::kAvx512;
#elif defined(ORVANE_WITH_AVX2)
  return SimdLevel::kAvx2;
#else
  return SimdLevel::kPortable;
#endif
}

// The chosen level, or the message that refused the request.
struct Choice {
  SimdLevel level = SimdLevel::kPortable;
  std::optional<std::string> refusal;
};

Choice MakeChoice() {
  Choice choice;
  try {
    choice.level = ChooseSimdLevel(std::getenv("ORVANE_SIMD"), HighestSimdLevel());
  } catch (const ConfigError& e) {
    choice.refusal = e.what();
  }
  return choice;
}

}  // namespace

const char* SimdLevelName(SimdLevel level) {
  switch (level) {
    case SimdLevel::kAvx512:
      return "avx512";
    case SimdLevel::kAvx2:
      return "avx2";
    case SimdLevel::kPortable:
      break;
  }
  return "portable";
}

SimdLevel HighestSimdLevel() {
  const SimdLevel cpu = ProcessorLevel(), built = BuiltLevel();
  return cpu < built ? cpu : built;
}

SimdLevel ChooseSimdLevel(const char* request, SimdLevel highest) {
  if (request == nullptr || request[0] == '\0') return highest;
  for (const SimdLevel level : {SimdLevel::kPortable, SimdLevel::kAvx2, SimdLevel::kAvx512}) {
    if (std::strcmp(request, SimdLevelName(level)) != 0) continue;
    if (level > highest) {
      throw ConfigError(std::string("ORVANE_SIMD=") + request + " asks for instructions that this processor or build " +
                        "lacks (the highest level here is " + SimdLevelName(highest) + ")");
    }
    return level;
  }
  throw ConfigError(std::string("ORVANE_SIMD=") + request + " is not a level (portable, avx2 or avx512)");
}

SimdLevel ActiveSimdLevel() {
  // Made on the first call, not at load time; thread-safe by the language.
  static const Choice choice = MakeChoice();
  if (choice.refusal) throw ConfigError(*choice.refusal);
  return choice.level;
}

}  // namespace orvane
