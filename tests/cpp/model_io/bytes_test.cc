/*
 * Pins the little-endian encodings of Serializer's scalar and string helpers. It also checks
 * ByteReader's bounded reads. Floats are stored by their bit patterns, so NaN payloads round-trip.
 * Every out-of-range read throws IOError with a fixed message, and ByteReader's message names the
 * item being read.
 */
#include "orvane/model_io/bytes.h"

#include <gtest/gtest.h>

#include "orvane/core/errors.h"
#include "orvane/model_io/serializer.h"

namespace orvane {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BytesTest, EncodingsAreLittleEndianBitPatterns) {
  Bytes out;
  Serializer::WriteF64(out, 1.0);
  // 1.0 is 0x3FF0000000000000, so the two top bytes come last.
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  size_t pos = 0;
  EXPECT_EQ(Serializer::ReadF64(out.data(), pos), 1.0);
  EXPECT_EQ(pos, 8u);

  out.clear();
  Serializer::WriteI32(out, -1);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  pos = 0;
  EXPECT_EQ(Serializer::ReadI32(out.data(), pos), -1);
  pos = 0;
  // The same four bytes read as unsigned give 2^32 - 1.
  EXPECT_EQ(Serializer::ReadU32(out.data(), pos), 4294967295u);
  EXPECT_EQ(pos, 4u);

  out.clear();
  Serializer::WriteU32(out, 0x04030201u);
  Serializer::WriteF32(out, -2.0f);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 0, 0, 0, 0xC0}));

  // NaN payloads survive: the bits are stored, not the value.
  out.clear();
  const float nan = std::bit_cast<float>(0x7FC01234u);
  Serializer::WriteF32(out, nan);
  pos = 0;
  EXPECT_EQ(std::bit_cast<uint32_t>(Serializer::ReadF32(out.data(), pos)), 0x7FC01234u);
}

TEST(BytesTest, ReadStrChecksItsBounds) {
  Bytes out;
  Serializer::WriteStr(out, "");
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0}));
  size_t pos = 0;
  EXPECT_EQ(Serializer::ReadStr(out.data(), pos, out.size()), "");
  EXPECT_EQ(pos, 4u);

  Bytes ten = {10, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  pos = 0;
  EXPECT_EQ(Serializer::ReadStr(ten.data(), pos, ten.size()), "abcdefghij");
  EXPECT_EQ(pos, ten.size());

  struct Case { size_t size; size_t pos; };
  // In order: the buffer is one byte short of the ten characters; the buffer holds less than the
  // length prefix; the prefix at 12 runs past the end at 14; the start is beyond the buffer. Each
  // gives the same message.
  for (Case c : {Case{13, 0}, Case{3, 0}, Case{ten.size(), 12}, Case{ten.size(), 99}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " pos " << c.pos);
    pos = c.pos;
    try {
      Serializer::ReadStr(ten.data(), pos, c.size);
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_STREQ(e.what(), "String read out of bounds");
    }
  }
}

TEST(BytesTest, ReaderRefusesReadsPastTheEndNamingTheItem) {
  const Bytes data = {1, 2, 3, 4, 5};
  model_io::ByteReader in(data.data(), data.size());
  EXPECT_EQ(in.U32("word"), 0x04030201u);
  EXPECT_EQ(in.remaining(), 1u);
  try {
    in.U32("tree leaf count");
    ADD_FAILURE() << "no error";
  } catch (const IOError& e) {
    EXPECT_STREQ(e.what(), "Model file truncated reading tree leaf count");
  }
  // A file-sized count is checked against what remains before any allocation.
  EXPECT_THROW(in.Need(0xFFFFFFFFu, 8, "init scores"), IOError);
  // One byte of one byte remains, so this Need passes and the last U8 reads the final 5.
  EXPECT_NO_THROW(in.Need(1, 1, "byte"));
  EXPECT_EQ(in.U8("byte"), 5);
}

}  // namespace
}  // namespace orvane
