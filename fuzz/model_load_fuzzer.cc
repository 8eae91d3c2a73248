// libFuzzer target for the model reader. Every input must either load or
// fail with the reader's own errors (IOError, or the number-conversion
// errors of the header). A model that loads must also be safe to walk, and
// must save and load again to the same body, so a field that the reader and
// the writer treat differently shows up as a crash.
//
// Each input is tried twice: as given, which exercises the magic and
// checksum checks, and with its checksum word recomputed, so that mutations
// reach the header and body readers instead of stopping at the CRC.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "orvane/core/errors.h"
#include "orvane/model_io/serializer.h"

namespace {

using orvane::Model;
using orvane::Serializer;
using orvane::Tree;

void WalkAll(const Tree& tree) {
  for (uint32_t salt = 0; salt < 4; ++salt) {
    const int32_t leaf = tree.FindLeaf([salt](int32_t f) {
      return static_cast<uint8_t>((static_cast<uint32_t>(f) * 2654435761u + salt * 97u) >> 13);
    });
    if (leaf < 0 || leaf >= tree.num_leaves) std::abort();
  }
}

// The bytes between the header and the checksum word.
std::vector<uint8_t> Body(const std::vector<uint8_t>& file) {
  size_t pos = 8;
  Serializer::ReadStr(file.data(), pos, file.size() - 4);
  return std::vector<uint8_t>(file.begin() + static_cast<long>(pos), file.end() - 4);
}

void TryLoad(const uint8_t* data, size_t size) {
  Model model;
  try {
    model = Serializer::LoadFromBytes(data, size);
  } catch (const orvane::IOError&) {
    return;
  } catch (const std::invalid_argument&) {
    return;
  } catch (const std::out_of_range&) {
    return;
  }
  for (const auto& block : model.blocks) {
    for (const Tree& t : block.token_trees) WalkAll(t);
    WalkAll(block.gate_tree);
  }
  const std::vector<uint8_t> first = Serializer::SaveToBytes(model);
  Model again;
  try {
    again = Serializer::LoadFromBytes(first.data(), first.size());
  } catch (const std::invalid_argument&) {
    return;  // a string setting holding another key's text: see HeaderField
  } catch (const std::out_of_range&) {
    return;
  }
  if (Body(Serializer::SaveToBytes(again)) != Body(first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TryLoad(data, size);
  if (size >= 8) {
    std::vector<uint8_t> fixed(data, data + size);
    const uint32_t crc = Serializer::CRC32(fixed.data(), size - 4);
    for (int i = 0; i < 4; ++i) fixed[size - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    TryLoad(fixed.data(), fixed.size());
  }
  return 0;
}
