/*
 * Checks the binary layout of the model file's block body through Serializer. It covers tree
 * records, float arrays, older versions read back, the counts and shapes refused on load, and the
 * optional bin-mapper and context sections at the file's end. Tests that corrupt a saved file find
 * byte offsets by walking the format with the reader's own functions. They then recompute the
 * checksum with FixCrc, so the load reaches the corrupted field instead of failing on the
 * checksum. LoadError returns the load's error text, or an empty string when the load succeeds.
 */
#include "orvane/model_io/block_body.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model_io/model_fixtures.h"
#include "orvane/core/errors.h"
#include "orvane/model_io/serializer.h"

namespace orvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test_models::FixCrc;
using test_models::LoadError;
using test_models::MakeModel;

// One call to SplitLeaf turns the single leaf into one node on feature 3 at bin 7 with
// default_left set; its children are leaf 0 and leaf 1, stored as ~0 = -1 and ~1 = -2.
Tree TwoLeafTree() {
  Tree t;
  t.SplitLeaf(0, 3, 7, true);
  return t;
}

TEST(BlockBodyTest, TreeRecordLayout) {
  Bytes out;
  Serializer::WriteTree(out, Tree());
  // A one-leaf tree is only its u32 leaf count; with no nodes, nothing else is written.
  EXPECT_EQ(out, (Bytes{1, 0, 0, 0}));
  size_t pos = 0;
  // The last argument is the format version being read.
  const Tree single = Serializer::ReadTree(out.data(), pos, out.size(), 5);
  EXPECT_EQ(single.num_leaves, 1);
  EXPECT_TRUE(single.split_feature.empty());
  EXPECT_EQ(pos, 4u);

  out.clear();
  Serializer::WriteTree(out, TwoLeafTree());
  // Each node is laid out as i32 split_feature, u8 threshold_bin, u8 default_left, u8
  // is_categorical, u64 category_mask, then i32 left and right children. That makes 23 bytes per
  // node, and 4 + 23 = 27 bytes here.
  const Bytes expected = {2, 0, 0, 0, 3, 0, 0, 0, 7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(out, expected);

  // Version 2 has four more bytes after is_categorical; reading skips them.
  Bytes v2 = expected;
  // Offset 11 is just after is_categorical at offset 10, so the category mask moves to offsets
  // 15..22 and the record grows to 31 bytes.
  v2.insert(v2.begin() + 11, {0xAA, 0xBB, 0xCC, 0xDD});
  v2[15] = 0x08;  // low byte of the category mask
  pos = 0;
  const Tree t = Serializer::ReadTree(v2.data(), pos, v2.size(), 2);
  EXPECT_EQ(pos, 31u);
  EXPECT_EQ(t.split_feature, std::vector<int32_t>{3});
  EXPECT_EQ(t.threshold_bin, std::vector<uint8_t>{7});
  EXPECT_EQ(t.default_left, std::vector<uint8_t>{1});
  EXPECT_EQ(t.category_mask, std::vector<uint64_t>{8});
  EXPECT_EQ(t.left_child, std::vector<int32_t>{-1});
  EXPECT_EQ(t.right_child, std::vector<int32_t>{-2});
}

TEST(BlockBodyTest, TreesBreakingTheInvariantsAreRefused) {
  // Four leaves: node 0 splits into leaf 0 and node 1, node 1 into node 2 and
  // leaf 1, node 2 into leaves 2 and 3.
  Tree good;
  // The good tree has three nodes (0..2) and four leaves (~0..~3), so node index 3 and leaf ~4 are
  // both one past the end.
  good.SplitLeaf(0, 0, 5, false);
  good.SplitLeaf(1, 1, 5, false);
  good.SplitLeaf(1, 2, 5, false);
  struct Case { const char* name; std::function<void(Tree&)> edit; };
  const Case cases[] = {
      {"root as a child", [](Tree& t) { t.left_child[2] = 0; }},
      {"node shared", [](Tree& t) { t.left_child[0] = 2; }},
      {"node out of range", [](Tree& t) { t.right_child[0] = 3; }},
      {"leaf twice", [](Tree& t) { t.right_child[2] = t.left_child[2]; }},
      {"leaf out of range", [](Tree& t) { t.right_child[2] = ~4; }},
      {"negative split feature", [](Tree& t) { t.split_feature[1] = -1; }},
      // Every node has one parent and every leaf occurs once, but nodes 1 and
      // 2 form a cycle that the root never reaches.
      {"detached cycle", [](Tree& t) {
         t.left_child = {~0, 2, 1};
         t.right_child = {~1, ~2, ~3};
       }},
  };
  Bytes bytes;
  Serializer::WriteTree(bytes, good);
  size_t pos = 0;
  // The unedited tree must load first, so each failure below comes from its single edit.
  EXPECT_NO_THROW(Serializer::ReadTree(bytes.data(), pos, bytes.size(), 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy and writes it with WriteTree, which accepts the broken tree;
    // only ReadTree refuses it.
    Tree bad = good;
    c.edit(bad);
    bytes.clear();
    Serializer::WriteTree(bytes, bad);
    pos = 0;
    EXPECT_THROW(Serializer::ReadTree(bytes.data(), pos, bytes.size(), 5), IOError);
  }
  for (uint32_t leaves : {0u, 65u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(leaves);
    // The buffer holds 64 nodes of 23 bytes, exactly what 65 leaves need. So 65 is refused by the
    // leaf count itself, not by running out of bytes.
    bytes.assign(4 + 64 * 23, 0);
    // The leaf count is written little-endian into the first four bytes, over the zero-filled
    // buffer.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(leaves >> (8 * i));
    pos = 0;
    EXPECT_THROW(Serializer::ReadTree(bytes.data(), pos, bytes.size(), 5), IOError);
  }
  // A leaf count of 3 means two 23-byte nodes, but only three bytes follow.
  bytes = {3, 0, 0, 0, 1, 2, 3};  // two nodes announced, a few bytes present
  pos = 0;
  EXPECT_THROW(Serializer::ReadTree(bytes.data(), pos, bytes.size(), 5), IOError);
}

TEST(BlockBodyTest, FloatArrayRecord) {
  Bytes out;
  Serializer::WriteFloat32Array(out, {}, 5);
  // The record is a one-byte tag, then a u32 count, then the float bits; the tag is written as
  // given.
  EXPECT_EQ(out, (Bytes{5, 0, 0, 0, 0}));
  size_t pos = 0;
  EXPECT_TRUE(Serializer::ReadFloat32Array(out.data(), pos, out.size()).empty());

  out.clear();
  Serializer::WriteFloat32Array(out, {1.0f, -0.5f}, 9);
  // 1.0f is 0x3F800000 and -0.5f is 0xBF000000, each stored low byte first.
  EXPECT_EQ(out, (Bytes{9, 2, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xBF}));
  pos = 0;
  EXPECT_EQ(Serializer::ReadFloat32Array(out.data(), pos, out.size()), (std::vector<float>{1.0f, -0.5f}));

  // A count of 0xFFFFFFFF with four bytes left must be refused instead of sized into a vector.
  const Bytes huge = {1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  pos = 0;
  EXPECT_THROW(Serializer::ReadFloat32Array(huge.data(), pos, huge.size()), IOError);
}

TEST(BlockBodyTest, OlderVersionsRead) {
  const Model model = MakeModel(2, 3);
  ASSERT_FALSE(model.blocks[0].token_masks.empty());
  // v5 is the current save, used as the reference encoding.
  const Bytes v5 = Serializer::SaveToBytes(model);
  // Version 3 lacks only what a tier-2 model leaves at its defaults.
  const Bytes v3 = test_models::EncodeLegacy(model, 3);
  const Model from_v3 = Serializer::LoadFromBytes(v3.data(), v3.size());
  EXPECT_EQ(Serializer::SaveToBytes(from_v3), v5);

  Model without_masks = MakeModel(2, 3);
  for (AttentiveBlock& b : without_masks.blocks) b.token_masks.clear();
  // The masked model is encoded as version 2; it must read back like the same model with its masks
  // cleared.
  const Bytes v2 = test_models::EncodeLegacy(model, 2);
  const Model from_v2 = Serializer::LoadFromBytes(v2.data(), v2.size());
  EXPECT_EQ(Serializer::SaveToBytes(from_v2), Serializer::SaveToBytes(without_masks));

  // Tier-3 fields fall back to a new block's values.
  const Model tier3 = MakeModel(3, 2);
  const Bytes t3 = test_models::EncodeLegacy(tier3, 3);
  const Model back = Serializer::LoadFromBytes(t3.data(), t3.size());
  // These tier-3 fields do not exist in version 3, so they come back with a new block's values.
  EXPECT_EQ(back.blocks[1].cross_mix, 0.0f);
  EXPECT_EQ(back.blocks[1].row_tau, 1.0f);
  EXPECT_EQ(back.context_rows, 0);
  EXPECT_TRUE(back.context_bins.empty());
}

// Offset of block 0 in a saved file.
size_t FirstBlockOffset(const Bytes& file) {
  // The first eight bytes are skipped unread; the header string follows them.
  size_t pos = 8;
  const std::string header = Serializer::ReadStr(file.data(), pos, file.size());
  pos += 4;  // num_outputs
  // n is the number of init scores, each eight bytes. A u32 block count follows them, then block
  // 0.
  const uint32_t n = Serializer::ReadU32(file.data(), pos);
  // With MakeModel(1, 2) and three init scores, the block starts 4 + 24 + 4 bytes after the init
  // score count. That is why the cases below reach that count at block - 8 - 3 * 8.
  return pos + 8 * n + 4;
}

// Offset of the tag byte of block 0's float array `index` (0 = leaf_values).
size_t FloatArrayOffset(const Bytes& file, int index) {
  size_t pos = FirstBlockOffset(file);
  const int32_t tokens = Serializer::ReadI32(file.data(), pos);
  // num_tokens is followed by 20 more bytes of fixed fields, num_heads being the first of them at
  // block + 4.
  pos += 20;
  Serializer::ReadStr(file.data(), pos, file.size());
  pos += 4 * static_cast<size_t>(tokens);
  // Walks tokens + 1 tree records: one per token plus one more.
  for (int32_t t = 0; t <= tokens; ++t) Serializer::ReadTree(file.data(), pos, file.size(), 5);
  // Skips whole float array records to land on the tag of array `index`.
  for (int i = 0; i < index; ++i) Serializer::ReadFloat32Array(file.data(), pos, file.size());
  return pos;
}

// Writes v little-endian over four bytes, then recomputes the checksum so that only the patched
// field differs.
void PatchU32(Bytes& file, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  FixCrc(file);
}

TEST(BlockBodyTest, ArrayTagsAreNotChecked) {
  const Model model = MakeModel(2, 2);
  Bytes file = Serializer::SaveToBytes(model);
  const size_t a = FloatArrayOffset(file, 1), b = FloatArrayOffset(file, 4);
  // Arrays 1 and 4 carry tags 2 and 5; the asserts pin that down before the swap.
  ASSERT_EQ(file[a], 2);
  ASSERT_EQ(file[b], 5);
  std::swap(file[a], file[b]);
  FixCrc(file);
  // After the tags are swapped, the arrays still load into the same fields, so reading assigns
  // arrays by position and ignores the tag byte.
  const Model back = Serializer::LoadFromBytes(file.data(), file.size());
  EXPECT_EQ(back.blocks[0].queries, model.blocks[0].queries);
  EXPECT_EQ(back.blocks[0].sa_queries, model.blocks[0].sa_queries);
}

TEST(BlockBodyTest, CountsAndShapesAreRefusedWhenRead) {
  const Bytes file = Serializer::SaveToBytes(MakeModel(1, 2));
  const size_t block = FirstBlockOffset(file);
  struct Case { const char* name; size_t at; uint32_t value; const char* message; };
  // num_heads -1 is 0xFFFFFFFF read as signed. The huge block, init score and float array counts
  // must fail as truncation, checked against the bytes left, before anything is allocated.
  const Case cases[] = {
      {"num_tokens 0", block, 0, "block 0 num_tokens=0 (allowed 1..16)"},
      {"num_tokens 17", block, 17, "block 0 num_tokens=17 (allowed 1..16)"},
      {"num_heads 5", block + 4, 5, "block 0 num_heads=5 (allowed 1..4)"},
      {"num_heads -1", block + 4, 0xFFFFFFFFu, "block 0 num_heads=-1 (allowed 1..4)"},
      {"block count", block - 4, 0xFFFFFFFFu, "Model file truncated reading blocks"},
      {"init score count", block - 8 - 3 * 8, 0x7FFFFFFFu, "Model file truncated reading init scores"},
      {"float array count", FloatArrayOffset(file, 2) + 1, 0xFFFFFFF0u,
       "Model file truncated reading float array values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = file;
    PatchU32(bad, c.at, c.value);
    // LoadError runs twice only so that a failing check prints the full message.
    EXPECT_NE(LoadError(bad).find(c.message), std::string::npos) << LoadError(bad);
  }
}

TEST(BlockBodyTest, ModelsOutsideTheLimitsAreRefused) {
  struct Case { const char* name; int tier; std::function<void(Model&)> edit; const char* message; };
  const Case cases[] = {
      {"num_outputs 0", 0, [](Model& m) { m.num_outputs = 0; }, "num_outputs=0"},
      {"num_tokens differs", 1, [](Model& m) {
         AttentiveBlock& b = m.blocks[1];
         b.token_trees.pop_back();
         b.leaves_per_token.pop_back();
         b.num_tokens = 2;
       }, "block 1 num_tokens=2 differs from the first block's 3"},
      // The counts of every block, not only the first, are refused as they
      // are read, so the checks after the read need not repeat them.
      {"num_tokens 17 in block 1", 1, [](Model& m) {
         AttentiveBlock& b = m.blocks[1];
         b.token_trees.resize(17, b.token_trees[0]);
         b.leaves_per_token.resize(17, b.leaves_per_token[0]);
         b.num_tokens = 17;
       }, "block 1 num_tokens=17 (allowed 1..16)"},
      {"num_tokens 0 in block 1", 1, [](Model& m) {
         AttentiveBlock& b = m.blocks[1];
         b.token_trees.clear();
         b.leaves_per_token.clear();
         b.num_tokens = 0;
       }, "block 1 num_tokens=0 (allowed 1..16)"},
      {"d_attn 0", 0, [](Model& m) { m.blocks[0].d_attn = 0; }, "block 0 d_attn=0"},
      {"d_attn 9", 0, [](Model& m) { m.blocks[1].d_attn = 9; }, "block 1 d_attn=9"},
      {"block outputs", 1, [](Model& m) { m.blocks[0].num_outputs = 1; }, "num_outputs=1 differs"},
      {"leaves_per_token", 1, [](Model& m) { m.blocks[0].leaves_per_token[2] += 1; }, "leaves_per_token[2]"},
      {"gate_leaves", 0, [](Model& m) { m.blocks[0].gate_leaves = 2; }, "gate_leaves=2"},
      {"leaf_values", 1, [](Model& m) { m.blocks[1].leaf_values.pop_back(); }, "block 1 leaf_values has"},
      {"queries", 0, [](Model& m) { m.blocks[0].queries.pop_back(); }, "queries has"},
      {"score_tree queries", 1, [](Model& m) { m.blocks[0].queries.pop_back(); }, "queries has"},
      {"keys", 0, [](Model& m) { m.blocks[0].keys.pop_back(); }, "keys has"},
      {"readout_bias", 2, [](Model& m) { m.blocks[0].readout_bias.pop_back(); }, "readout_bias has"},
      {"sa_keys", 2, [](Model& m) { m.blocks[0].sa_keys.pop_back(); }, "sa_keys has"},
      {"pair_bias", 3, [](Model& m) { m.blocks[0].pair_bias.pop_back(); }, "pair_bias has"},
      {"token_masks", 2, [](Model& m) { m.blocks[0].token_masks.pop_back(); }, "3 token masks for 4 tokens"},
      {"split beyond binners", 0, [](Model& m) { m.blocks[1].gate_tree.split_feature[0] = 6; },
       "block 1 splits on feature 6 but the model has 6 binners"},
      {"negative split", 0, [](Model& m) { m.blocks[0].token_trees[0].split_feature[0] = -2; },
       "negative split feature -2"},
      {"context_rows", 3, [](Model& m) { m.context_rows = -1; }, "context_rows=-1"},
      {"context codes", 3, [](Model& m) { m.context_bins.pop_back(); }, "context section holds 23 codes, expected 24"},
      {"huge K", 1, [](Model& m) {
         // With INT32_MAX outputs, the leaf_values length the load expects is far beyond what was
         // written, and the load reports a mismatch.
         m.num_outputs = INT32_MAX;
         for (AttentiveBlock& b : m.blocks) b.num_outputs = INT32_MAX;
       }, "leaf_values has"},
  };
  // Each model loads cleanly before its edit, and SaveToBytes writes the edited model unchecked.
  // So every message comes from the load, with the "Invalid model file: " prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model = MakeModel(c.tier, 2);
    EXPECT_EQ(LoadError(Serializer::SaveToBytes(model)), "");
    c.edit(model);
    const std::string error = LoadError(Serializer::SaveToBytes(model));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.rfind("Invalid model file: ", 0), 0u) << error;
  }
  // Score-tree blocks need no keys, and self-attention arrays are optional.
  Model model = MakeModel(2, 2);
  model.blocks[0].sa_queries.clear();
  model.blocks[0].sa_keys.clear();
  model.blocks[0].pair_bias.clear();
  EXPECT_EQ(LoadError(Serializer::SaveToBytes(model)), "");
  // A tier-1 model is built with no keys at all.
  EXPECT_TRUE(MakeModel(1, 1).blocks[0].keys.empty());
}

// A file without the bin-mapper section: the zero-count section of a model
// without binners is cut out.
Bytes WithoutBinnerSection(const Model& model) {
  Model copy = model;
  copy.bin_mappers.clear();
  Bytes file = Serializer::SaveToBytes(copy);
  // The zero-count section is five bytes just before the four-byte checksum. Erasing them leaves a
  // file that ends in payload and then checksum.
  file.erase(file.end() - 9, file.end() - 4);
  FixCrc(file);
  return file;
}

TEST(BlockBodyTest, FileWithoutBinnerSection) {
  Model model = MakeModel(2, 2);
  // Without binners, no feature count bounds split features, so this value loads as written.
  model.blocks[0].gate_tree.split_feature[0] = 1000000;  // unbounded without binners
  const Bytes file = WithoutBinnerSection(model);
  const Model back = Serializer::LoadFromBytes(file.data(), file.size());
  EXPECT_TRUE(back.bin_mappers.empty());
  EXPECT_EQ(back.blocks[0].gate_tree.split_feature[0], 1000000);

  EXPECT_NE(LoadError(WithoutBinnerSection(MakeModel(3, 1))).find("context rows without binners"),
            std::string::npos);

  // A zero count is how Save writes a model without binners: it reads as no
  // section, so such a model saves and loads again.
  Model no_binners = MakeModel(2, 2);
  no_binners.bin_mappers.clear();
  const Bytes zero_count = Serializer::SaveToBytes(no_binners);
  EXPECT_EQ(LoadError(zero_count), "");
  EXPECT_EQ(Serializer::SaveToBytes(Serializer::LoadFromBytes(zero_count.data(), zero_count.size())), zero_count);

  // The section is looked for in the payload only: a checksum starting with
  // 0x42 is not a section.
  Model probe = MakeModel(0, 1);
  Bytes with_b;
  // The checksum changes with init_score. The loop tries values until the checksum's first byte is
  // 0x42, up to 5000 attempts.
  for (int i = 0; i < 5000; ++i) {
    probe.init_score[0] = i;
    with_b = WithoutBinnerSection(probe);
    if (with_b[with_b.size() - 4] == 0x42) break;
  }
  ASSERT_EQ(with_b[with_b.size() - 4], 0x42);
  EXPECT_TRUE(Serializer::LoadFromBytes(with_b.data(), with_b.size()).bin_mappers.empty());
}

TEST(BlockBodyTest, ContextSectionOutOfBounds) {
  const Model model = MakeModel(3, 1);
  Bytes file = Serializer::SaveToBytes(model);
  Bytes section;
  for (const BinMapper& m : model.bin_mappers) Serializer::WriteBinMapper(section, m);
  // Counting back from the end: a four-byte checksum, the binner section (five bytes plus the
  // mappers), then one byte per context code.
  const size_t codes_at = file.size() - 4 - (5 + section.size()) - model.context_bins.size();
  // The u32 just before the codes is their count. At 1000000 it reaches past the section, and the
  // load must say so exactly.
  PatchU32(file, codes_at - 4, 1000000);
  EXPECT_EQ(LoadError(file), "Model context section out of bounds");
}

}  // namespace
}  // namespace orvane
