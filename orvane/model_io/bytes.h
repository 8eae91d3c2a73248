// Encodings of the model file: little-endian integers, IEEE-754 bit patterns
// stored as integers, length-prefixed strings; no alignment, no padding.
//
// Writers append to a byte vector. Two kinds of reader: the raw Load* helpers
// check nothing (the caller has bounds-checked), and ByteReader walks an image
// of known size and refuses, with IOError, every read that would leave it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orvane::model_io {

using Bytes = std::vector<uint8_t>;

inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Low 32-bit half first, as two U32 words.
inline uint64_t LoadU64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}
inline int32_t LoadI32(const uint8_t* p) { return std::bit_cast<int32_t>(LoadU32(p)); }
inline float LoadF32(const uint8_t* p) { return std::bit_cast<float>(LoadU32(p)); }
inline double LoadF64(const uint8_t* p) { return std::bit_cast<double>(LoadU64(p)); }

inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreU64(uint8_t* p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Grows `out` by n bytes and returns the first new one.
inline uint8_t* Extend(Bytes& out, size_t n) {
  const size_t old = out.size();
  out.resize(old + n);
  return out.data() + old;
}

inline void PutU8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void PutU32(Bytes& out, uint32_t v) { StoreU32(Extend(out, 4), v); }
inline void PutI32(Bytes& out, int32_t v) { PutU32(out, std::bit_cast<uint32_t>(v)); }
inline void PutF32(Bytes& out, float v) { PutU32(out, std::bit_cast<uint32_t>(v)); }
inline void PutU64(Bytes& out, uint64_t v) { StoreU64(Extend(out, 8), v); }
inline void PutF64(Bytes& out, double v) { PutU64(out, std::bit_cast<uint64_t>(v)); }

// A count word for a vector of n elements; IOError when n does not fit in a U32.
uint32_t CountU32(size_t n, const char* item);
void PutStr(Bytes& out, const std::string& s);
// n values as n x F32, no count.
void PutF32s(Bytes& out, const float* values, size_t n);

// Copies n F32 values from p (bounds already checked).
void LoadF32s(const uint8_t* p, float* values, size_t n);

class ByteReader {
 public:
  // Reads data[pos, size): `size` is the end of the readable region (for a
  // model file, the payload before the checksum word).
  ByteReader(const uint8_t* data, size_t size, size_t pos = 0) : data_(data), size_(size), pos_(pos) {}

  size_t pos() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - pos_; }
  const uint8_t* data() const { return data_; }

  // Refuses, naming `item`, when count elements of elem_bytes each would not
  // fit in what remains. count comes from the file (at most 2^32 - 1) and
  // elem_bytes is small, so the 64-bit product cannot overflow.
  void Need(uint64_t count, uint64_t elem_bytes, const char* item) const {
    if (count * elem_bytes > remaining()) Truncated(item);
  }
  // Bounds-checks n bytes, advances past them and returns their start.
  const uint8_t* Take(size_t n, const char* item) {
    if (n > remaining()) Truncated(item);
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  uint8_t U8(const char* item) { return *Take(1, item); }
  uint32_t U32(const char* item) { return LoadU32(Take(4, item)); }
  int32_t I32(const char* item) { return LoadI32(Take(4, item)); }
  float F32(const char* item) { return LoadF32(Take(4, item)); }
  uint64_t U64(const char* item) { return LoadU64(Take(8, item)); }
  double F64(const char* item) { return LoadF64(Take(8, item)); }
  // A Str; "String read out of bounds" when the count word or the bytes
  // would end beyond size().
  std::string Str();

  // "Model file truncated reading " + item.
  [[noreturn]] static void Truncated(const char* item);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
};

}  // namespace orvane::model_io
