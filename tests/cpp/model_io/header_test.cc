#include "orvane/model_io/header.h"

#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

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

TEST(HeaderTest, ApplyUnquotesStringsAndZeroesAbsentKeys) {
  Config c;
  model_io::ApplyBlockHeader("{\"objective\":\"binary\",\"attention_mode\":x,\"num_tokens\":}", c);
  EXPECT_EQ(c.objective, "binary");
  EXPECT_EQ(c.attention_mode, "x");
  EXPECT_EQ(c.num_tokens, 0);  // present but empty
  EXPECT_EQ(c.tier, 0);
  EXPECT_EQ(c.num_class, 0);
  EXPECT_EQ(c.learning_rate, 0.0);
  EXPECT_EQ(c.num_iterations, 1000);  // not a header key: keeps its default
}

TEST(HeaderTest, ApplyNumbersFollowStoiAndStod) {
  Config c;
  model_io::ApplyBlockHeader("{\"objective\":\",\"tier\": 3x,\"learning_rate\":1e-07}", c);
  EXPECT_EQ(c.objective, "");  // a single double quote becomes empty
  EXPECT_EQ(c.tier, 3);
  EXPECT_EQ(c.learning_rate, 1e-7);
}

TEST(HeaderTest, NonNumbersThrowTheConversionErrors) {
  Config c;
  EXPECT_THROW(model_io::ApplyBlockHeader("{\"num_class\":abc}", c), std::invalid_argument);
  EXPECT_THROW(model_io::ApplyBlockHeader("{\"eta_attn\":x}", c), std::invalid_argument);
  EXPECT_THROW(model_io::ApplyBlockHeader("{\"tier\":99999999999}", c), std::out_of_range);
  EXPECT_THROW(model_io::ApplyBlockHeader("{\"learning_rate\":1e999}", c), std::out_of_range);
}

}  // namespace
}  // namespace orvane
