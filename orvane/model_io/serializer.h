// Serializer: the binary model file and the text dump. No state, no
// instances; every operation is static.
//
// File layout (little-endian, no padding):
//   "VOZU" | U32 version | Str header | body | 0x42, U32 n, n BinMapper records
//   | U32 CRC-32 (polynomial 0xEDB88420) of every byte before it
// A block model (tiers 0 to 3) is written as version 5; versions 2, 3 and 5
// are read. A tier-5 model (the Model holds an IclSaved) is version 4. The
// bodies are described in block_body.h and icl_body.h, the headers in
// header.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/core/binning.h"
#include "orvane/engine/booster/model.h"
#include "orvane/engine/trees/tree.h"

namespace orvane {

class Serializer {
 public:
  Serializer() = delete;

  // Writes the file in one piece, then logs "Model saved to %s (%zu bytes)"
  // ("ICL model saved to ..." for a tier-5 model).
  // Throws IOError; an earlier file at `path` survives a failed write (see
  // model_io/file_io.h) and nothing is logged then.
  static void Save(const Model& model, const std::string& path);
  // Reads the whole file, checks it and logs "Model loaded from %s, %u blocks"
  // or, for a tier-5 model, "ICL model loaded from %s (%u params, context=%d rows)".
  // Throws IOError for every fault: a model that loads holds only what
  // training can write (settings a booster accepts, agreeing with the body,
  // finite values, nothing after the last section).
  static Model Load(const std::string& path);
  // A short text summary: title, block and output counts, one line per block.
  static void SaveText(const Model& model, const std::string& path);

  // The in-memory halves of Save and Load: the complete file image, without
  // touching a file or logging. Load reads the file and calls LoadFromBytes.
  static std::vector<uint8_t> SaveToBytes(const Model& model);
  static Model LoadFromBytes(const uint8_t* data, size_t size);

  // Encodings (little-endian; F64 and U64 as low then high U32 half).
  static void WriteU32(std::vector<uint8_t>& out, uint32_t v);
  static void WriteI32(std::vector<uint8_t>& out, int32_t v);
  static void WriteF32(std::vector<uint8_t>& out, float v);
  static void WriteF64(std::vector<uint8_t>& out, double v);
  static void WriteStr(std::vector<uint8_t>& out, const std::string& s);
  // Unchecked: the caller keeps pos + width inside the image.
  static uint32_t ReadU32(const uint8_t* data, size_t& pos);
  static int32_t ReadI32(const uint8_t* data, size_t& pos);
  static float ReadF32(const uint8_t* data, size_t& pos);
  static double ReadF64(const uint8_t* data, size_t& pos);
  // IOError "String read out of bounds" when the count or the bytes pass `size`.
  static std::string ReadStr(const uint8_t* data, size_t& pos, size_t size);
  static uint32_t CRC32(const uint8_t* data, size_t length);

  // Records. The readers check every read against `size` and refuse, with
  // IOError, values outside the limits evaluation relies on.
  static void WriteBinMapper(std::vector<uint8_t>& out, const BinMapper& mapper);
  static BinMapper ReadBinMapper(const uint8_t* data, size_t& pos, size_t size);
  static void WriteTree(std::vector<uint8_t>& out, const Tree& tree);
  static Tree ReadTree(const uint8_t* data, size_t& pos, size_t size, uint32_t version);
  static void WriteFloat32Array(std::vector<uint8_t>& out, const std::vector<float>& values, uint8_t tag);
  static std::vector<float> ReadFloat32Array(const uint8_t* data, size_t& pos, size_t size);

  // The raw text of one header value, or "" (see model_io/header.h).
  static std::string HeaderField(const std::string& header, const std::string& key);
};

}  // namespace orvane
