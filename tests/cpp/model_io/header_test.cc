#include "orvane/model_io/header.h"

#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <string>

#include "orvane/core/errors.h"

#include "orvane/model_io/serializer.h"

namespace orvane {
namespace {

TEST(HeaderTest, BlockHeaderTextOfDefaultBinary) {
  Config c;
  c.objective = "binary";
  EXPECT_EQ(model_io::BlockHeaderText(c),
            "{\"objective\":\"binary\",\"num_class\":1,\"tier\":2,\"num_tokens\":8,\"num_heads\":2,"
            "\"d_attn\":4,\"attention_mode\":\"qk_leaf\",\"eta_attn\":0.5,\"learning_rate\":0.05}");
}

TEST(HeaderTest, DoublesKeepSixSignificantDigits) {
  EXPECT_EQ(model_io::FormatG6(0.05), "0.05");
  EXPECT_EQ(model_io::FormatG6(0.123456789), "0.123457");
  EXPECT_EQ(model_io::FormatG6(1e-7), "1e-07");
  EXPECT_EQ(model_io::FormatG6(1234567.0), "1.23457e+06");
}

TEST(HeaderTest, CommaDecimalLocaleChangesNothing) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 not installed";
  Config c;
  c.learning_rate = 0.123456789;
  const std::string h = model_io::BlockHeaderText(c);
  Config back;
  model_io::ApplyBlockHeader(h, back);
  std::setlocale(LC_ALL, "C");
  EXPECT_NE(h.find("\"learning_rate\":0.123457}"), std::string::npos) << h;
  EXPECT_EQ(back.learning_rate, 0.123457);
  EXPECT_EQ(back.eta_attn, 0.5);
}

TEST(HeaderTest, HeaderFieldTakesTheRawValue) {
  struct Case { const char* header; const char* key; const char* value; };
  const Case cases[] = {
      {"{\"a\":1,\"b\":\"x\"}", "b", "\"x\""},
      {"{\"a\":1,\"b\":\"x\"}", "a", "1"},
      {"{\"a\": 7 }", "a", " 7 "},      // nothing trimmed
      {"{\"a\":12", "a", "12"},         // no terminator: up to the end
      {"{\"a\":1}", "c", ""},           // absent
      {"{\"ab\":1,\"b\":2}", "b", "2"}, // the key is matched between quotes
      {"{\"a\":1,\"a\":2}", "a", "1"},  // first occurrence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(Serializer::HeaderField(c.header, c.key), c.value);
  }
}

// A full header with some values replaced by `edits` (key -> raw text).
std::string Header(const std::map<std::string, std::string>& edits = {}) {
  std::map<std::string, std::string> v = {
      {"objective", "\"binary\""}, {"num_class", "1"},  {"tier", "2"},       {"num_tokens", "8"},
      {"num_heads", "2"},          {"d_attn", "4"},     {"attention_mode", "\"qk_leaf\""},
      {"eta_attn", "0.5"},         {"learning_rate", "0.05"}};
  for (const auto& [key, text] : edits) v[key] = text;
  std::string h = "{";
  for (const char* key : {"objective", "num_class", "tier", "num_tokens", "num_heads", "d_attn", "attention_mode",
                          "eta_attn", "learning_rate"}) {
    h += std::string(h.size() > 1 ? "," : "") + "\"" + key + "\":" + v[key];
  }
  return h + "}";
}

TEST(HeaderTest, ApplyUnquotesStrings) {
  Config c;
  model_io::ApplyBlockHeader(Header({{"attention_mode", "x"}, {"objective", "\"\""}}), c);
  EXPECT_EQ(c.objective, "");
  EXPECT_EQ(c.attention_mode, "x");  // no quotes: taken as it is
  EXPECT_EQ(c.num_tokens, 8);
  EXPECT_EQ(c.learning_rate, 0.05);
  EXPECT_EQ(c.num_iterations, 1000);  // not a header key: keeps its default
  model_io::ApplyBlockHeader(Header({{"objective", "\""}}), c);
  EXPECT_EQ(c.objective, "");  // a single double quote becomes empty
}

// Numbers follow strtol / strtod in the "C" locale, and a number is the
// whole value, white space around it aside, as in the settings: a value the
// writer never writes ("0.5abc", an integer "1x", "0x2" or "3.7") is refused
// rather than read by its prefix.
TEST(HeaderTest, ApplyNumbersAreWholeValues) {
  Config c;
  model_io::ApplyBlockHeader(Header({{"tier", " 3 "}, {"learning_rate", "1e-07"}, {"eta_attn", "0x1p-2"}}), c);
  EXPECT_EQ(c.tier, 3);
  EXPECT_EQ(c.learning_rate, 1e-7);
  EXPECT_EQ(c.eta_attn, 0.25);
  // Below the normal range: the value strtod gives, as Save writes it.
  model_io::ApplyBlockHeader(Header({{"learning_rate", "1e-310"}}), c);
  EXPECT_EQ(c.learning_rate, 1e-310);
  const struct {
    const char* key;
    const char* text;
    const char* message;
  } cases[] = {
      {"learning_rate", "0.5abc", "Invalid model file: header learning_rate=\"0.5abc\" has text after the number: \"abc\""},
      {"eta_attn", "0.5 x", "Invalid model file: header eta_attn=\"0.5 x\" has text after the number: \" x\""},
      {"num_class", "1x", "Invalid model file: header num_class=\"1x\" has text after the number: \"x\""},
      {"num_tokens", "0x2", "Invalid model file: header num_tokens=\"0x2\" has text after the number: \"x2\""},
      {"tier", "3.7", "Invalid model file: header tier=\"3.7\" has text after the number: \".7\""},
      {"tier", " 3x", "Invalid model file: header tier=\" 3x\" has text after the number: \"x\""},
      {"d_attn", "4e0", "Invalid model file: header d_attn=\"4e0\" has text after the number: \"e0\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    Config config;
    try {
      model_io::ApplyBlockHeader(Header({{k.key, k.text}}), config);
      ADD_FAILURE() << "accepted";
    } catch (const IOError& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
  // A tier-5 header's numbers, num_class and tier, follow the same rule.
  for (const char* header : {"{\"objective\":\"binary\",\"num_class\":2x,\"tier\":5}",
                             "{\"objective\":\"binary\",\"num_class\":1,\"tier\":5.0}"}) {
    SCOPED_TRACE(header);
    Config config;
    EXPECT_THROW(model_io::ApplyTier5Header(header, config), IOError);
  }
}

// Every key of a block header is required, and a number that does not
// convert is refused naming the key, with the reader's IOError.
TEST(HeaderTest, AbsentKeysAndNonNumbersAreRefused) {
  const struct {
    std::string header;
    const char* message;
  } cases[] = {
      {"{\"objective\":\"binary\"}", "Invalid model file: header has no \"num_class\""},
      {"{}", "Invalid model file: header has no \"objective\""},
      {Header({{"num_class", "abc"}}), "Invalid model file: header num_class=\"abc\" is not a number"},
      {Header({{"num_tokens", ""}}), "Invalid model file: header num_tokens=\"\" is not a number"},
      {Header({{"eta_attn", "x"}}), "Invalid model file: header eta_attn=\"x\" is not a number"},
      {Header({{"tier", "99999999999"}}), "Invalid model file: header tier=\"99999999999\" is out of range"},
      {Header({{"learning_rate", "1e999"}}), "Invalid model file: header learning_rate=\"1e999\" is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Config config;
    try {
      model_io::ApplyBlockHeader(c.header, config);
      ADD_FAILURE() << "accepted";
    } catch (const IOError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  std::string without = Header();
  without.erase(without.find(",\"learning_rate\""), std::string::npos);
  Config config;
  EXPECT_THROW(model_io::ApplyBlockHeader(without + "}", config), IOError);
}

}  // namespace
}  // namespace orvane
