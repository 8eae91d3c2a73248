/*
 * Checks Log and the error types. Log writes a line to stderr only at levels above 0, puts a
 * prefix in front that depends on the level, formats numbers in the C locale, and keeps lines from
 * concurrent threads whole. Every check captures stderr around the calls. ErrorsTest checks that
 * the four error types keep their message and that a DataError can be held as a
 * std::runtime_error.
 */
#include "orvane/core/log.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvane/core/errors.h"

namespace orvane {
namespace {

// A plain function pointer is enough because the lambdas passed in capture nothing.
std::string Captured(void (*write)()) {
  testing::internal::CaptureStderr();
  write();
  return testing::internal::GetCapturedStderr();
}

TEST(LogTest, PrefixesAndThreshold) {
  // The global level is 1, so levels 0 and -1 print nothing.
  EXPECT_EQ(GlobalLogLevel(), 1);
  EXPECT_EQ(Captured([] { Log(0, "hidden %d", 1); }), "");
  EXPECT_EQ(Captured([] { Log(-1, "hidden"); }), "");
  EXPECT_EQ(Captured([] { Log(1, "Dataset built: %d samples, %d features, %d tokens", 3, 2, 1); }),
            "[ORVANE INFO]  Dataset built: 3 samples, 2 features, 1 tokens\n");
  EXPECT_EQ(Captured([] { Log(2, "w"); }), "[ORVANE WARN]  w\n");
  EXPECT_EQ(Captured([] { Log(3, "f"); }), "[ORVANE FATAL] f\n");
  // Level 7 gets no prefix at all, only the text and a newline.
  EXPECT_EQ(Captured([] { Log(7, "bare"); }), "bare\n");
}

TEST(LogTest, FormatsNumbersInTheCLocaleWhateverTheProcessLocale) {
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  // setlocale returns null when the locale is not installed, and then the test is skipped.
  if (set == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  const std::string out = Captured([] { Log(1, "%.2f", 0.05); });
  // The C locale is restored before the check, so later tests run in it whatever the outcome.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(out, "[ORVANE INFO]  0.05\n");
}

// Trainings in several threads log at once: every line must arrive whole,
// prefix, text and newline together, whatever the other threads write.
TEST(LogTest, LinesOfConcurrentThreadsNeverMix) {
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  const std::string long_text(3000, 'y');  // longer than the formatting buffer on the stack
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &long_text] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 100 == 99) {
          Log(kWarn, "thread %d line %d %s", t, i, long_text.c_str());
        } else {
          Log(kInfo, "thread %d line %d %.3f", t, i, 0.5 * i);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStderr();

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    int t = -1, i = -1;
    // The buffer holds 15 characters plus the terminator, matching the %15s width.
    char rest[16] = {};
    // A line that parses to three fields is an INFO line and must match its own formatting
    // exactly; any other line must be a whole WARN line.
    if (std::sscanf(line.c_str(), "[ORVANE INFO]  thread %d line %d %15s", &t, &i, rest) == 3) {
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
      char expected[64];
      std::snprintf(expected, sizeof expected, "[ORVANE INFO]  thread %d line %d %.3f", t, i, 0.5 * i);
      ASSERT_EQ(line, expected);
    } else {
      ASSERT_EQ(std::sscanf(line.c_str(), "[ORVANE WARN]  thread %d line %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads && i % 100 == 99) << line;
      ASSERT_EQ(line, "[ORVANE WARN]  thread " + std::to_string(t) + " line " + std::to_string(i) + " " + long_text);
    }
    // A line seen twice, or a torn line that happened to parse, would fail here.
    ASSERT_FALSE(seen[t][i]) << line;
    seen[t][i] = true;
  }
  // The line count must be exact, so no line may be lost or split in two.
  EXPECT_EQ(count, kThreads * kLines);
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
