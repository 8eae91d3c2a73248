/*
 * Checks the number parsers, which read in the C locale. The Parse functions read a leading number
 * and ignore what follows, in the way of std::stoi, std::stod and std::stoull, throwing
 * std::invalid_argument or std::out_of_range. The Scan functions report the value, the number of
 * characters consumed and an out-of-range flag instead of throwing. The ParseWhole functions also
 * refuse text after the number, except trailing whitespace, and name the key and the leftover text
 * in the message.
 */
#include "orvane/core/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvane {
namespace {

TEST(NumberTextTest, Int32FollowsStoiRules) {
  EXPECT_EQ(ParseInt32("42"), 42);
  // Leading whitespace is skipped, and parsing stops at the first character that cannot continue
  // the number.
  EXPECT_EQ(ParseInt32("  12abc"), 12);
  EXPECT_EQ(ParseInt32("-7"), -7);
  EXPECT_EQ(ParseInt32("+2147483647"), 2147483647);
  EXPECT_THROW(ParseInt32("abc"), std::invalid_argument);
  EXPECT_THROW(ParseInt32(""), std::invalid_argument);
  // 2147483648 is one past INT32_MAX.
  EXPECT_THROW(ParseInt32("2147483648"), std::out_of_range);
  EXPECT_THROW(ParseInt32("-2147483649"), std::out_of_range);
  EXPECT_THROW(ParseInt32("99999999999999999999999"), std::out_of_range);
}

TEST(NumberTextTest, DoubleFollowsStodRules) {
  EXPECT_EQ(ParseDouble("0.05"), 0.05);
  EXPECT_EQ(ParseDouble(" 1e3x"), 1000.0);
  // A hex float: 1 times 2^-2.
  EXPECT_EQ(ParseDouble("0x1p-2"), 0.25);
  EXPECT_EQ(ParseDouble("INF"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseDouble("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(ParseDouble("nan")));
  EXPECT_TRUE(std::isnan(ParseDouble("NaN")));
  EXPECT_THROW(ParseDouble("x1"), std::invalid_argument);
  EXPECT_THROW(ParseDouble("1e999"), std::out_of_range);
}

TEST(NumberTextTest, Uint64NegatesAndRefusesOverflow) {
  EXPECT_EQ(ParseUint64("18446744073709551615"), 18446744073709551615ULL);
  // "-1" is negated in unsigned 64-bit arithmetic, which gives 2^64 - 1.
  EXPECT_EQ(ParseUint64("-1"), 18446744073709551615ULL);
  EXPECT_EQ(ParseUint64(" 7z"), 7u);
  EXPECT_THROW(ParseUint64("18446744073709551616"), std::out_of_range);
  EXPECT_THROW(ParseUint64("seed"), std::invalid_argument);
}

TEST(NumberTextTest, ScanReportsWhereTheNumberEnds) {
  const NumberPrefix<double> d = ScanDouble(" 1e3x");
  EXPECT_EQ(d.value, 1000.0);
  // The length counts the leading space and "1e3", but not the 'x'.
  EXPECT_EQ(d.length, 4u);
  EXPECT_FALSE(d.out_of_range);
  EXPECT_EQ(ScanInt32("abc").length, 0u);
  // Overflow gives an infinity, underflow a value below the normal range.
  const NumberPrefix<double> big = ScanDouble("1e999");
  EXPECT_TRUE(big.out_of_range);
  EXPECT_TRUE(std::isinf(big.value));
  const NumberPrefix<double> tiny = ScanDouble("1e-400");
  EXPECT_TRUE(tiny.out_of_range);
  // Underflow sets the flag but leaves a finite value.
  EXPECT_FALSE(std::isinf(tiny.value));
  EXPECT_TRUE(ScanInt32("2147483648").out_of_range);
  // INT32_MIN itself fits.
  EXPECT_EQ(ScanInt32("-2147483648").value, INT32_MIN);
}

TEST(NumberTextTest, WholeNumbersRefuseTrailingText) {
  // Whitespace around the number is accepted.
  EXPECT_EQ(ParseWholeInt32("k", " 12\t"), 12);
  EXPECT_EQ(ParseWholeDouble("k", "0x1p-2 "), 0.25);
  EXPECT_EQ(ParseWholeUint64("k", "-1"), 18446744073709551615ULL);
  EXPECT_THROW(ParseWholeInt32("k", "12abc"), std::invalid_argument);
  EXPECT_THROW(ParseWholeDouble("k", "0.5.5"), std::invalid_argument);
  EXPECT_THROW(ParseWholeUint64("k", "7z"), std::invalid_argument);
  // A NUL inside the text is text after the number, not its end.
  EXPECT_THROW(ParseWholeInt32("k", std::string("12\0" "3", 4)), std::invalid_argument);
  EXPECT_THROW(ParseWholeInt32("k", "99999999999"), std::out_of_range);
  try {
    ParseWholeInt32("tier", "2.5");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The message gives the key, the quoted input and the quoted text left after the number.
    EXPECT_STREQ(e.what(), "tier: \"2.5\" has text after the number: \".5\"");
  }
}

TEST(NumberTextTest, IgnoresTheProcessLocale) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 not installed";
  // The German locale uses a comma as the decimal separator, yet "0.05" must still read as 0.05;
  // the locale is restored before the check.
  const double v = ParseDouble("0.05");
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(v, 0.05);
}

}  // namespace
}  // namespace orvane
