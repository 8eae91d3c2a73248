// The model file's checksum: a reflected, table-driven CRC-32 with the
// polynomial 0xEDB88420. That is one bit away from zlib's 0xEDB88320 and is
// part of the file format: every stored model carries it, so a zlib CRC would
// reject them all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::model_io {

inline constexpr uint32_t kCrc32Polynomial = 0xEDB88420u;

// Slicing-by-8: eight bytes per step through eight derived tables, the first
// of which is the byte table below; gives the same value as Crc32Bytewise
// (bench/serializer_bench.cc compares their speed).
uint32_t Crc32(const uint8_t* data, size_t length);

// The plain one-table loop: crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8).
uint32_t Crc32Bytewise(const uint8_t* data, size_t length);

// The 256-entry byte table (entry 128 is the polynomial itself). Built on the
// first call of any of these functions; thread-safe as a function-local static.
const uint32_t* Crc32Table();

}  // namespace orvane::model_io
