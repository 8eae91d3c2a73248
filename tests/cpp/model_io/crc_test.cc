/*
 * Checks the CRC-32 used for model checksums against a bit-at-a-time reference defined here. The
 * reference starts from all ones, shifts right, XORs the polynomial constant when the low bit is
 * set, and inverts the result. The table-driven and slicing-by-eight versions must match it for
 * every alignment and for lengths around multiples of eight.
 */
#include "orvane/model_io/crc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/model_io/serializer.h"

namespace orvane {
namespace {

// The definition, one bit at a time, with no table.
uint32_t BitwiseCrc(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88420u : crc >> 1;
  }
  return ~crc;
}

TEST(Crc32Test, KnownValues) {
  const std::string abc = "abc";
  const auto* p = reinterpret_cast<const uint8_t*>(abc.data());
  EXPECT_EQ(Serializer::CRC32(p, 3), 0x87554568u);
  EXPECT_EQ(BitwiseCrc(p, 3), 0x87554568u);
  // With no input the all-ones start is only inverted, which gives 0.
  EXPECT_EQ(Serializer::CRC32(p, 0), 0u);
  // Entry 128 is byte 0x80: seven shifts bring it down to 1, and the eighth XORs in the
  // polynomial, so the entry equals the constant.
  EXPECT_EQ(model_io::Crc32Table()[128], 0xEDB88420u);

  const std::string digits = "123456789";
  const auto* d = reinterpret_cast<const uint8_t*>(digits.data());
  EXPECT_EQ(Serializer::CRC32(d, digits.size()), BitwiseCrc(d, digits.size()));
  EXPECT_NE(Serializer::CRC32(d, digits.size()), 0xCBF43926u);  // zlib's polynomial gives this
}

TEST(Crc32Test, SlicingByEightEqualsTheByteLoop) {
  std::vector<uint8_t> data(4096 + 16);
  uint32_t s = 12345;
  for (uint8_t& b : data) b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 23);
  // Offsets 0..7 start the data at every alignment. The lengths straddle multiples of 8, so each
  // tail handled byte by byte is covered.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4096}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << n);
      const uint8_t* p = data.data() + offset;
      const uint32_t bytewise = model_io::Crc32Bytewise(p, n);
      EXPECT_EQ(model_io::Crc32(p, n), bytewise);
      // Lengths over 1000 are checked only against Crc32Bytewise.
      if (n <= 1000) {
        EXPECT_EQ(bytewise, BitwiseCrc(p, n));
      }
    }
  }
}

}  // namespace
}  // namespace orvane
