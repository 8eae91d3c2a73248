#include "orvane/core/memory_need.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "core/memory_limit_fixture.h"

namespace orvane {
namespace {

TEST(MemoryNeedTest, FormatBytes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {640ull << 20, "640 MiB"},
      {(3ull << 30) + (512ull << 20), "3.5 GiB"},
      {12345678901ull, "11.5 GiB"},
      {1000ull << 30, "1000 GiB"},
      {uint64_t{1} << 40, "1 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatBytes(bytes), text) << bytes;
}

// The refusal is a std::bad_alloc (what a failed allocation would have
// been) that names what was asked for, what it needs and the limit.
TEST(MemoryNeedTest, RequireMemoryRefusesWhatCannotFit) {
  EXPECT_NO_THROW(RequireMemory("x", 100, 100));
  try {
    RequireMemory("tier=5 training on 40 rows x 20000 features", 12345678901ull, 6ull << 30);
    FAIL() << "accepted";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(),
                 "tier=5 training on 40 rows x 20000 features needs 11.5 GiB, more than the 6 GiB of memory this "
                 "process can use");
  }
}

// The limit is the physical memory, lowered by the address-space limit.
TEST(MemoryNeedTest, TheLimitFollowsTheAddressSpaceLimit) {
  const uint64_t physical = MemoryLimitBytes();
  EXPECT_GT(physical, uint64_t{64} << 20);
  const std::string out = testing_memory::OutcomeUnderLimit(uint64_t{3} << 30, [] {
    RequireMemory("a run", (uint64_t{3} << 30) + 1);
  });
  if (physical < (uint64_t{3} << 30)) GTEST_SKIP() << "less physical memory than the limit";
  EXPECT_EQ(out, "a run needs 3 GiB, more than the 3 GiB of memory this process can use");
  EXPECT_EQ(testing_memory::OutcomeUnderLimit(uint64_t{3} << 30, [] { RequireMemory("a run", uint64_t{3} << 30); }),
            "no error");
}

}  // namespace
}  // namespace orvane
