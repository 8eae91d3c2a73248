// Model files of a fixed table of trainings, pinned by their checksum.
//
// Training is reproducible bit for bit, and speed work and reorganisations
// promise to keep every model-file byte. This test holds them to it: each row
// trains a small model and compares a 64-bit FNV-1a hash of its file (the
// file's own CRC would not do: a CRC over data and its own CRC is a
// constant) and its length with what this library wrote when the row was added. The values are this platform's
// (glibc's libm decides the last bits of exp and log); every instruction-set
// path of a build gives the same bits. A change that is meant to alter the
// models a training writes must say so and update the table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "booster_fixture.h"

namespace orvane::booster_test {
namespace {

struct Case {
  const char* name;
  std::map<std::string, std::string> params;
  const char* kind;
  bool missing;  // every seventh cell becomes NaN
  uint64_t hash;
  size_t length;
};

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ULL;
  return h;
}

std::vector<Case> Cases() {
  const std::map<std::string, std::string> small = {{"num_iterations", "4"}, {"token_num_leaves", "7"},
                                                    {"gate_num_leaves", "3"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> p = small;
    for (auto& [k, v] : extra) p[k] = v;
    return p;
  };
  const std::map<std::string, std::string> tier5 = {
      {"tier", "5"},           {"icl_d_model", "8"},      {"icl_row_dim", "8"},  {"icl_heads", "2"},
      {"icl_grid_layers", "1"}, {"icl_icl_layers", "1"},  {"icl_cls_queries", "1"}, {"icl_ffn_mult", "1"},
      {"icl_epochs", "2"},     {"icl_episode_rows", "64"}, {"context_size", "32"}};
  auto t5 = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> p = tier5;
    for (auto& [k, v] : extra) p[k] = v;
    return p;
  };
  return {
      {"tier0_binary", with({{"tier", "0"}, {"objective", "binary"}}), "binary", false, 0x640F6FE8450B9B5CULL, 6662},
      {"tier0_l2_bagging", with({{"tier", "0"}, {"objective", "l2"}, {"bagging_fraction", "0.7"},
                                 {"bagging_freq", "1"}}), "regression", false, 0xB2D088D0DD01C358ULL, 6572},
      {"tier1_multiclass", with({{"tier", "1"}, {"objective", "multiclass"}, {"num_class", "3"}}), "multiclass",
       false, 0x28B7AF2BF7A68C74ULL, 12613},
      {"tier1_huber_missing", with({{"tier", "1"}, {"objective", "huber"}, {"feature_fraction", "0.7"}}),
       "regression", true, 0x6AB70BEE7A9189E5ULL, 14978},
      {"tier1_one_token", with({{"tier", "1"}, {"objective", "binary"}, {"num_tokens", "1"}, {"num_heads", "1"}}),
       "binary", false, 0x67170B74528CD8C6ULL, 6662},
      {"tier2_binary_missing", with({{"tier", "2"}, {"objective", "binary"}}), "binary", true,
       0x635438446E533316ULL, 27929},
      {"tier2_l2_gain", with({{"tier", "2"}, {"objective", "l2"}, {"min_gain_to_split", "0.01"}}), "regression",
       false, 0x083F64473FF49627ULL, 27255},
      {"tier3_multiclass", with({{"tier", "3"}, {"objective", "multiclass"}, {"num_class", "3"},
                                 {"row_context_size", "32"}}), "multiclass", false, 0x8D8AB01E319CACBDULL, 18064},
      {"tier3_l2", with({{"tier", "3"}, {"objective", "l2"}, {"row_context_size", "32"}}), "regression", true,
       0x0FB8CC7B9118DE56ULL, 28080},
      {"tier5_binary", t5({{"objective", "binary"}}), "binary", true, 0x73E63EE2FDCFCB6EULL, 11101},
      {"tier5_l2", t5({{"objective", "l2"}}), "regression", false, 0xDB26AFFB526D86E1ULL, 11785},
      {"tier5_multiclass", t5({{"objective", "multiclass"}, {"num_class", "3"}}), "multiclass", false,
       0x516AF57C1FCC8B5BULL, 11897},
  };
}

TEST(ModelFileBytesTest, TrainingsWriteThePinnedFiles) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Table table(240, 5, c.kind);
    if (c.missing) {
      for (size_t i = 0; i < table.x.size(); i += 7) table.x[i] = std::nanf("");
    }
    const Config cfg = MakeConfig(c.params);
    auto booster = MakeBooster(cfg, Build(table, cfg));
    TrainQuietly(*booster);
    const std::vector<uint8_t> bytes = Serializer::SaveToBytes(booster->model);
    EXPECT_EQ(bytes.size(), c.length);
    EXPECT_EQ(Fnv1a(bytes), c.hash) << std::hex << "0x" << Fnv1a(bytes) << std::dec << ", " << bytes.size();
  }
}

}  // namespace
}  // namespace orvane::booster_test
