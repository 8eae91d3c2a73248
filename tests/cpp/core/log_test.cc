#include "orvane/core/log.h"

#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>
#include <string>

#include "orvane/core/errors.h"

namespace orvane {
namespace {

std::string Captured(void (*write)()) {
  testing::internal::CaptureStderr();
  write();
  return testing::internal::GetCapturedStderr();
}

TEST(LogTest, PrefixesAndThreshold) {
  EXPECT_EQ(GlobalLogLevel(), 1);
  EXPECT_EQ(Captured([] { Log(0, "hidden %d", 1); }), "");
  EXPECT_EQ(Captured([] { Log(-1, "hidden"); }), "");
  EXPECT_EQ(Captured([] { Log(1, "Dataset built: %d samples, %d features, %d tokens", 3, 2, 1); }),
            "[ORVANE INFO]  Dataset built: 3 samples, 2 features, 1 tokens\n");
  EXPECT_EQ(Captured([] { Log(2, "w"); }), "[ORVANE WARN]  w\n");
  EXPECT_EQ(Captured([] { Log(3, "f"); }), "[ORVANE FATAL] f\n");
  EXPECT_EQ(Captured([] { Log(7, "bare"); }), "bare\n");
}

TEST(LogTest, FormatsNumbersInTheCLocaleWhateverTheProcessLocale) {
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (set == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  const std::string out = Captured([] { Log(1, "%.2f", 0.05); });
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(out, "[ORVANE INFO]  0.05\n");
}

TEST(ErrorsTest, CarryTheirMessage) {
  EXPECT_STREQ(ConfigError("a").what(), "a");
  EXPECT_STREQ(DataError(std::string("b")).what(), "b");
  EXPECT_STREQ(TrainError("c").what(), "c");
  EXPECT_STREQ(IOError("d").what(), "d");
  const std::runtime_error& base = DataError("e");
  EXPECT_STREQ(base.what(), "e");
}

}  // namespace
}  // namespace orvane
