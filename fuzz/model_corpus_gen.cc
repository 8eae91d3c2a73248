// Writes the seed corpus of the model-file fuzzer into the folder given as
// the only argument: small saved models of every tier 0 to 3, a default
// model, version-2 and version-3 files and a file without binners.
#include <cstdio>
#include <string>
#include <vector>

#include "orvane/model_io/serializer.h"
#include "tests/cpp/model_io/model_fixtures.h"

namespace {

bool Write(const std::string& dir, const char* name, const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  using namespace orvane;
  const std::string dir = argv[1];
  bool ok = true;
  const char* names[] = {"tier0.bin", "tier1.bin", "tier2.bin", "tier3.bin"};
  for (int tier = 0; tier <= 3; ++tier) {
    ok &= Write(dir, names[tier], Serializer::SaveToBytes(test_models::MakeModel(tier, 2, 4, 7, 4)));
  }
  ok &= Write(dir, "default.bin", Serializer::SaveToBytes(Model()));
  const Model tier2 = test_models::MakeModel(2, 1, 4, 9, 3);
  ok &= Write(dir, "v2.bin", test_models::EncodeLegacy(tier2, 2));
  ok &= Write(dir, "v3.bin", test_models::EncodeLegacy(tier2, 3));
  Model bare = test_models::MakeModel(1, 1, 3, 11, 3);
  bare.bin_mappers.clear();
  ok &= Write(dir, "no_binners.bin", Serializer::SaveToBytes(bare));
  if (!ok) std::fprintf(stderr, "cannot write the corpus into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
