// The frame of the model file (magic, version, header, bin-mapper section,
// checksum), the BinMapper record, the text dump and the public primitives.
#include "orvane/model_io/serializer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "orvane/core/bin_codes.h"
#include "orvane/core/errors.h"
#include "orvane/core/log.h"
#include "orvane/model_io/block_body.h"
#include "orvane/model_io/block_limits.h"
#include "orvane/model_io/bytes.h"
#include "orvane/model_io/crc.h"
#include "orvane/model_io/file_io.h"
#include "orvane/model_io/header.h"
#include "orvane/model_io/header_checks.h"
#include "orvane/model_io/icl_body.h"

namespace orvane {

using model_io::ByteReader;
using model_io::Bytes;

namespace {

// The four bytes every image written here starts with; LoadFromBytes refuses any other start
// before it computes the checksum.
constexpr uint8_t kMagic[4] = {'V', 'O', 'Z', 'U'};
// The byte after the body decides whether the loader reads a bin-mapper section, so an image whose
// body ends without it still loads.
constexpr uint8_t kBinMapperSection = 0x42;  // 'B'
// U8 type, I32 max_category, two empty U32 counts.
constexpr uint64_t kMinBinMapperBytes = 1 + 4 + 4 + 4;

// Every bin-mapper refusal shares the "Invalid model file: bin mapper" prefix, whether it comes
// from LoadFromBytes or from ReadBinMapper.
[[noreturn]] void RefuseBinMapper(const std::string& what) {
  throw IOError("Invalid model file: bin mapper " + what);
}

// The record TakeBinMapper reads, field for field: type byte (1 categorical, 0 numerical),
// max_category, bound count and bounds, code count and codes.
void PutBinMapper(Bytes& out, const BinMapper& m) {
  model_io::PutU8(out, m.feature_type == FeatureType::Categorical ? 1 : 0);
  model_io::PutI32(out, m.max_category);
  model_io::PutU32(out, model_io::CountU32(m.upper_bounds.size(), "upper_bounds"));
  model_io::PutF32s(out, m.upper_bounds.data(), m.upper_bounds.size());
  model_io::PutU32(out, model_io::CountU32(m.category_bins.size(), "category_bins"));
  for (int32_t code : m.category_bins) model_io::PutI32(out, code);
}

// Refuses what MapValue cannot serve: more than kMaxUpperBounds bounds, bounds
// that are not strictly ascending (NaN included), category codes outside
// 0..kMaxCode (bin_codes.h).
BinMapper TakeBinMapper(ByteReader& in) {
  BinMapper m;
  // Any type byte other than 1 reads as numerical, so a stored 2 loads as a numerical mapper.
  m.feature_type = in.U8("bin mapper") == 1 ? FeatureType::Categorical : FeatureType::Numerical;
  m.max_category = in.I32("bin mapper");
  const uint32_t n = in.U32("bin mapper bound count");
  // The count is limited before anything is sized from it, so a stored 4294967295 is refused
  // without an allocation.
  if (n > kMaxUpperBounds) {
    RefuseBinMapper("with " + std::to_string(n) + " upper bounds (at most " + std::to_string(kMaxUpperBounds) + ")");
  }
  const uint8_t* bounds = in.Take(static_cast<size_t>(n) * 4, "bin mapper bounds");
  m.upper_bounds.resize(n);
  model_io::LoadF32s(bounds, m.upper_bounds.data(), n);
  for (size_t i = 0; i < n; ++i) {
    // The negated comparison refuses equal neighbours as well as NaN: for bounds 1.0, 1.0 the
    // second fails 1.0 < 1.0, and a NaN at index 0, which has no neighbour before it, is caught by
    // isnan.
    if (std::isnan(m.upper_bounds[i]) || (i > 0 && !(m.upper_bounds[i - 1] < m.upper_bounds[i]))) {
      RefuseBinMapper("upper bounds are not ascending");
    }
  }
  const uint32_t count = in.U32("bin mapper category count");
  const uint8_t* codes = in.Take(static_cast<size_t>(count) * 4, "bin mapper categories");
  m.category_bins.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const int32_t code = model_io::LoadI32(codes + 4 * i);
    // For example, -1 or kMaxCode + 1 is refused; a code in range is kept as read.
    if (code < 0 || code > kMaxCode) {
      RefuseBinMapper("category code " + std::to_string(code) + " outside 0.." + std::to_string(kMaxCode));
    }
    m.category_bins[i] = code;
  }
  return m;
}

}  // namespace

// The presence of an IclSaved picks the version, header text and body; the bin-mapper section
// follows either body and is written even with no mappers, as the marker byte and a zero count.
std::vector<uint8_t> Serializer::SaveToBytes(const Model& model) {
  Bytes out(kMagic, kMagic + 4);
  if (model.icl_saved) {
    model_io::PutU32(out, model_io::kTier5ModelVersion);
    model_io::PutStr(out, model_io::Tier5HeaderText(*model.icl_saved));
    model_io::WriteIclBody(out, *model.icl_saved);
  } else {
    model_io::PutU32(out, model_io::kBlockModelVersion);
    model_io::PutStr(out, model_io::BlockHeaderText(model.config));
    model_io::WriteBlockBody(out, model);
  }
  model_io::PutU8(out, kBinMapperSection);
  model_io::PutU32(out, model_io::CountU32(model.bin_mappers.size(), "bin_mappers"));
  for (const BinMapper& m : model.bin_mappers) PutBinMapper(out, m);
  // The checksum covers every byte from the magic to the last record; LoadFromBytes recomputes it
  // over all but the final four bytes.
  model_io::PutU32(out, model_io::Crc32(out.data(), out.size()));
  return out;
}

Model Serializer::LoadFromBytes(const uint8_t* data, size_t size) {
  // Eight bytes are the magic plus the checksum word, so an image that passes has size - 4 of at
  // least 4 and the subtraction below cannot wrap.
  if (size < 8 || std::memcmp(data, kMagic, 4) != 0) throw IOError("Invalid model file (bad magic)");
  const size_t payload = size - 4;
  // Checked before any field is parsed, so a damaged or cut image is reported as such rather than
  // as whatever field it happens to break.
  if (model_io::Crc32(data, payload) != model_io::LoadU32(data + payload)) {
    throw IOError("Model file CRC mismatch (corrupted or truncated)");
  }
  // Every read below stays inside the payload: the checksum word is not data.
  ByteReader in(data, payload, 4);
  const uint32_t version = in.U32("version");
  // Version 4 takes the tier-5 path; 2, 3 and 5 take the block path, which gets the version for
  // its body format.
  if (version < 2 || version > 5) {
    throw IOError("Model version mismatch: got " + std::to_string(version) + " (supported: 2..5)");
  }
  const std::string header = in.Str();

  Model model;
  const bool tier5 = version == model_io::kTier5ModelVersion;
  // CheckTier5Header needs the network's dims, so it runs after the body is read; the objective
  // and num_class, which the body leaves unset, are then copied from the header into the state.
  if (tier5) {
    // The header's two settings, then the network and its context.
    model_io::ApplyTier5Header(header, model.config);
    model.icl_saved = model_io::ReadIclBody(in);
    model_io::CheckTier5Header(model.config, model.icl_saved->model.dims);
    model.icl_saved->objective = model.config.objective;
    model.icl_saved->num_class = model.config.num_class;
    model.num_outputs = model.icl_saved->model.dims.n_out;
  } else {
    model_io::ApplyBlockHeader(header, model.config);
    // The header passes its own checks before the body is read; agreement between the two is
    // checked only once the whole image is parsed.
    model_io::CheckBlockHeader(model.config);
    model_io::ReadBlockBody(in, version, model);
  }

  // The section is optional: any other next byte leaves the mappers empty and falls to the
  // trailing-bytes test below.
  if (in.remaining() >= 1 && in.data()[in.pos()] == kBinMapperSection) {
    in.Take(1, "bin mapper section");
    const uint32_t count = in.U32("bin mapper count");
    // Each record takes at least 13 bytes, so a count the remaining bytes cannot hold is refused
    // before resize allocates: 1000 mappers need at least 13000 bytes.
    in.Need(count, kMinBinMapperBytes, "bin mappers");
    model.bin_mappers.resize(count);
    for (uint32_t i = 0; i < count; ++i) model.bin_mappers[i] = TakeBinMapper(in);
  }
  // Nothing follows the last section: a header one byte too long once shifted
  // a body into another model that loaded.
  if (in.remaining() != 0) {
    // Any byte left after the last section refuses the image.
    throw IOError("Invalid model file: " + std::to_string(in.remaining()) + " bytes after the last section");
  }
  // Save spells "no binners" as a section with a zero count, so a zero count
  // reads like a file without the section: otherwise a model loaded from such
  // a file would save to one that no longer loads. Either way prediction uses
  // the training set's binners, and the booster bounds the split features.
  // A tier-5 model reads only its binners, which prediction bounds by the
  // network's feature count.
  if (tier5) return model;
  // -1 means no binners; a zero-count section and a missing section both give -1, as the note
  // above requires.
  const int64_t num_binners = model.bin_mappers.empty() ? -1 : static_cast<int64_t>(model.bin_mappers.size());
  model_io::CheckBlockModelLimits(model, num_binners);
  model_io::CheckBodyAgreesWithHeader(model);
  return model;
}

void Serializer::Save(const Model& model, const std::string& path) {
  // Encoding runs first, so a model that cannot be encoded throws before the file at path is
  // touched.
  const Bytes bytes = SaveToBytes(model);
  model_io::WriteFileReplacing(path, bytes.data(), bytes.size());
  if (model.icl_saved) {
    Log(kInfo, "ICL model saved to %s (%zu bytes)", path.c_str(), bytes.size());
  } else {
    Log(kInfo, "Model saved to %s (%zu bytes)", path.c_str(), bytes.size());
  }
}

Model Serializer::Load(const std::string& path) {
  const Bytes bytes = model_io::ReadRegularFile(path);
  // The same checks as an in-memory image; only the file reading and the log line are added.
  Model model = LoadFromBytes(bytes.data(), bytes.size());
  if (model.icl_saved) {
    Log(kInfo, "ICL model loaded from %s (%u params, context=%d rows)", path.c_str(),
        static_cast<unsigned>(model.icl_saved->model.params.size()), model.icl_saved->context.n_rows);
  } else {
    Log(kInfo, "Model loaded from %s, %u blocks", path.c_str(), static_cast<unsigned>(model.blocks.size()));
  }
  return model;
}

void Serializer::SaveText(const Model& model, const std::string& path) {
  // Opening with "w" empties an existing file before anything is written.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw IOError("Cannot open file: " + path);
  std::fprintf(f, "Orvane model dump\n");
  std::fprintf(f, "Blocks: %zu\n", model.blocks.size());
  std::fprintf(f, "C: %d\n", static_cast<int>(model.num_outputs));
  for (const AttentiveBlock& b : model.blocks) {
    std::fprintf(f, "Block P=%d H=%d gate_leaves=%d\n", static_cast<int>(b.num_tokens),
                 static_cast<int>(b.num_heads), static_cast<int>(b.gate_leaves));
  }
  // The error flag and errno are taken before fclose, which may change errno; the message names
  // the write error when writing failed, otherwise the close error.
  const bool write_failed = std::ferror(f) != 0;
  const int err = errno;
  if (std::fclose(f) != 0 || write_failed) {
    throw IOError("Failed to write file: " + path + " (" + std::strerror(write_failed ? err : errno) + ")");
  }
}

// Thin public wrappers over the model_io encoders, so external callers produce the same bytes as
// SaveToBytes.
void Serializer::WriteU32(std::vector<uint8_t>& out, uint32_t v) { model_io::PutU32(out, v); }
void Serializer::WriteI32(std::vector<uint8_t>& out, int32_t v) { model_io::PutI32(out, v); }
void Serializer::WriteF32(std::vector<uint8_t>& out, float v) { model_io::PutF32(out, v); }
void Serializer::WriteF64(std::vector<uint8_t>& out, double v) { model_io::PutF64(out, v); }
void Serializer::WriteStr(std::vector<uint8_t>& out, const std::string& s) { model_io::PutStr(out, s); }

namespace {

// The unchecked readers: the value at pos, then pos moves past it.
template <typename T>
T ReadRaw(const uint8_t* data, size_t& pos, T (*load)(const uint8_t*)) {
  // No bounds check: exactly sizeof(T) bytes are read at pos.
  const T v = load(data + pos);
  pos += sizeof(T);
  return v;
}

}  // namespace

uint32_t Serializer::ReadU32(const uint8_t* data, size_t& pos) { return ReadRaw(data, pos, model_io::LoadU32); }
int32_t Serializer::ReadI32(const uint8_t* data, size_t& pos) { return ReadRaw(data, pos, model_io::LoadI32); }
float Serializer::ReadF32(const uint8_t* data, size_t& pos) { return ReadRaw(data, pos, model_io::LoadF32); }
double Serializer::ReadF64(const uint8_t* data, size_t& pos) { return ReadRaw(data, pos, model_io::LoadF64); }

namespace {

// Runs a checked reader over data[pos, size) and moves pos past what it read.
template <typename Fn>
auto ReadAt(const uint8_t* data, size_t& pos, size_t size, Fn&& fn) {
  // A start past the end is refused before a ByteReader is built on it.
  if (pos > size) ByteReader::Truncated("a record");
  // The reader starts at pos inside [0, size), so every checked read is measured against size, not
  // against the bytes after pos.
  ByteReader in(data, size, pos);
  auto result = fn(in);
  // pos moves only when fn returns; on a throw the caller's pos is left where it was.
  pos = in.pos();
  return result;
}

}  // namespace

std::string Serializer::ReadStr(const uint8_t* data, size_t& pos, size_t size) {
  // Its own message for a start past size; reads past size inside Str raise the reader's error.
  if (pos > size) throw IOError("String read out of bounds");
  return ReadAt(data, pos, size, [](ByteReader& in) { return in.Str(); });
}

uint32_t Serializer::CRC32(const uint8_t* data, size_t length) { return model_io::Crc32(data, length); }

void Serializer::WriteBinMapper(std::vector<uint8_t>& out, const BinMapper& mapper) { PutBinMapper(out, mapper); }

BinMapper Serializer::ReadBinMapper(const uint8_t* data, size_t& pos, size_t size) {
  // The same limits as when a whole file is loaded: too many bounds, bounds out of order, codes
  // out of range.
  return ReadAt(data, pos, size, [](ByteReader& in) { return TakeBinMapper(in); });
}

void Serializer::WriteTree(std::vector<uint8_t>& out, const Tree& tree) { model_io::WriteTree(out, tree); }

Tree Serializer::ReadTree(const uint8_t* data, size_t& pos, size_t size, uint32_t version) {
  // The version picks the tree encoding, as it does for the body of a whole file.
  return ReadAt(data, pos, size, [version](ByteReader& in) { return model_io::ReadTree(in, version); });
}

void Serializer::WriteFloat32Array(std::vector<uint8_t>& out, const std::vector<float>& values, uint8_t tag) {
  model_io::WriteFloat32Array(out, values, tag);
}

std::vector<float> Serializer::ReadFloat32Array(const uint8_t* data, size_t& pos, size_t size) {
  return ReadAt(data, pos, size, [](ByteReader& in) { return model_io::ReadFloat32Array(in); });
}

std::string Serializer::HeaderField(const std::string& header, const std::string& key) {
  return model_io::HeaderField(header, key);
}

}  // namespace orvane
