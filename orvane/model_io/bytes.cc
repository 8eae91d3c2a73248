/*
 * Encoding helpers for model files: counts narrowed to U32 with a save-time refusal,
 * length-prefixed strings, float arrays moved as little-endian bytes, and ByteReader's string read
 * and truncation error.
 */
#include "orvane/model_io/bytes.h"

#include "orvane/core/errors.h"

namespace orvane::model_io {

uint32_t CountU32(size_t n, const char* item) {
  // A size above 2^32 - 1 cannot be stored in a U32 count, so saving stops instead of writing a
  // wrapped count.
  if (n > UINT32_MAX) throw IOError(std::string("Cannot save model: too many entries in ") + item);
  return static_cast<uint32_t>(n);
}

void PutStr(Bytes& out, const std::string& s) {
  PutU32(out, CountU32(s.size(), "a string"));
  if (!s.empty()) std::memcpy(Extend(out, s.size()), s.data(), s.size());
}

// On a little-endian host the file layout is the memory layout, so arrays
// move with one memcpy; the loops are the portable form.
void PutF32s(Bytes& out, const float* values, size_t n) {
  if (n == 0) return;
  uint8_t* p = Extend(out, n * 4);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, values, n * 4);
  } else {
    for (size_t i = 0; i < n; ++i) StoreU32(p + 4 * i, std::bit_cast<uint32_t>(values[i]));
  }
}

void LoadF32s(const uint8_t* p, float* values, size_t n) {
  if (n == 0) return;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(values, p, n * 4);
  } else {
    for (size_t i = 0; i < n; ++i) values[i] = LoadF32(p + 4 * i);
  }
}

std::string ByteReader::Str() {
  if (remaining() < 4) throw IOError("String read out of bounds");
  const uint32_t n = LoadU32(data_ + pos_);
  pos_ += 4;
  // The length is compared with what remains after its own 4 bytes are consumed, so a string
  // claiming to run past the end throws before any copy.
  if (n > remaining()) throw IOError("String read out of bounds");
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

void ByteReader::Truncated(const char* item) {
  throw IOError(std::string("Model file truncated reading ") + item);
}

}  // namespace orvane::model_io
