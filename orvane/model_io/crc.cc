#include "orvane/model_io/crc.h"

#include "orvane/model_io/bytes.h"

namespace orvane::model_io {

namespace {

struct Crc32Tables {
  // t[0] is the byte table; t[k][i] is the CRC register after byte i is
  // followed by k zero bytes, which lets one step fold eight bytes at once.
  uint32_t t[8][256];

  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int round = 0; round < 8; ++round) c = (c & 1u) ? (c >> 1) ^ kCrc32Polynomial : c >> 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
      for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    }
  }
};

const Crc32Tables& Tables() {
  static const Crc32Tables tables;
  return tables;
}

}  // namespace

const uint32_t* Crc32Table() { return Tables().t[0]; }

uint32_t Crc32Bytewise(const uint8_t* data, size_t length) {
  const uint32_t* table = Crc32Table();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint32_t Crc32(const uint8_t* data, size_t length) {
  const auto& t = Tables().t;
  uint32_t crc = 0xFFFFFFFFu;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint32_t lo = LoadU32(data + i) ^ crc;
    const uint32_t hi = LoadU32(data + i + 4);
    crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
  }
  for (; i < length; ++i) crc = t[0][(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace orvane::model_io
