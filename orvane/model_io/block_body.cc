/*
 * Writes and reads the block-model body laid out in the header. WriteBlockBody refuses blocks
 * whose head count or tree vectors would make it read past their end, then emits every field in
 * file order. ReadBlockBody reads the same fields back, using ReadBlock for each block, ReadTree
 * for each tree and ReadFloat32Array for each array. While reading, token, head and leaf counts
 * are checked before they size anything, and each tree's structure is checked once it is filled.
 * The writer always emits the token masks and the two trailing floats, which is the version 5
 * layout.
 */
#include "orvane/model_io/block_body.h"

#include "orvane/core/errors.h"
#include "orvane/model_io/block_limits.h"

namespace orvane::model_io {

namespace {

// 4 + 1 + 1 + 1 + 8 + 4 + 4: split feature, three flag bytes, category mask and two child links.
constexpr size_t kNodeBytes = 23;
constexpr size_t kLegacyNodeBytes = 27;  // version 2: four unused bytes after is_categorical
// The smallest block record: six I32, an empty Str, the gate tree's leaf
// count and seven empty float arrays. Bounds the block count a file may claim.
constexpr uint64_t kMinBlockBytes = 6 * 4 + 4 + 4 + 7 * 5;

// Errors on the save side carry this prefix, unlike the reader's "Invalid model file" refusals.
[[noreturn]] void RefuseToSave(const std::string& what) { throw IOError("Cannot save model: " + what); }

// Save writes these fields by count, so a block that breaks them would be
// read out of bounds here rather than refused later by the reader.
void CheckWritable(const AttentiveBlock& blk, size_t b) {
  const std::string name = "block " + std::to_string(b);
  // Only the upper bound is checked here; a negative head count makes the writer emit no head
  // weights.
  if (blk.num_heads > kMaxBlockHeads) RefuseToSave(name + " has num_heads=" + std::to_string(blk.num_heads));
  const size_t t = blk.num_tokens > 0 ? static_cast<size_t>(blk.num_tokens) : 0;
  // leaves_per_token may be longer than the tree list; the writer emits only one count per tree,
  // so extra entries are dropped.
  if (blk.token_trees.size() != t || blk.leaves_per_token.size() < t) {
    RefuseToSave(name + " does not hold num_tokens trees and leaf counts");
  }
}

void ReadBlock(ByteReader& in, uint32_t version, AttentiveBlock& blk, size_t b) {
  // Six I32 fields, read as one 24-byte run and decoded by offset.
  const uint8_t* head = in.Take(24, "block record");
  blk.num_tokens = LoadI32(head);
  blk.num_heads = LoadI32(head + 4);
  blk.num_outputs = LoadI32(head + 8);
  blk.d_attn = LoadI32(head + 12);
  blk.tier = LoadI32(head + 16);
  blk.gate_leaves = LoadI32(head + 20);
  // Runs before t and h size any vector or read, so a corrupt count fails here instead of driving
  // a huge allocation.
  CheckTokensAndHeads(blk, b);
  blk.attention_mode = in.Str();

  const size_t t = static_cast<size_t>(blk.num_tokens);
  const uint8_t* lpt = in.Take(t * 4, "leaves_per_token");
  blk.leaves_per_token.resize(t);
  for (size_t j = 0; j < t; ++j) blk.leaves_per_token[j] = LoadI32(lpt + 4 * j);
  blk.token_trees.resize(t);
  for (size_t j = 0; j < t; ++j) blk.token_trees[j] = ReadTree(in, version);
  blk.gate_tree = ReadTree(in, version);

  blk.leaf_values = ReadFloat32Array(in);
  blk.queries = ReadFloat32Array(in);
  blk.keys = ReadFloat32Array(in);
  blk.readout_bias = ReadFloat32Array(in);
  blk.sa_queries = ReadFloat32Array(in);
  blk.sa_keys = ReadFloat32Array(in);
  blk.pair_bias = ReadFloat32Array(in);

  // h is already within 1..kMaxBlockHeads, so both weight reads stay within that many floats.
  const size_t h = static_cast<size_t>(blk.num_heads);
  LoadF32s(in.Take(h * 4, "head_weights"), blk.head_weights, h);
  LoadF32s(in.Take(h * 4, "sa_head_weights"), blk.sa_head_weights, h);

  // Versions 3 and 5 carry token masks; a version 2 block keeps whatever the Model held by
  // default.
  if (version > 2) {
    const uint32_t m = in.U32("token mask count");
    // m is widened to size_t before multiplying, so a count near 2^32 cannot wrap the byte length.
    const uint8_t* p = in.Take(static_cast<size_t>(m) * 4, "token masks");
    blk.token_masks.resize(m);
    for (size_t j = 0; j < m; ++j) blk.token_masks[j] = LoadU32(p + 4 * j);
  }
  // Only version 5 stores these two floats; older files leave the defaults in place.
  if (version == 5) {
    blk.cross_mix = in.F32("cross_mix");
    blk.row_tau = in.F32("row_tau");
  }
}

}  // namespace

void WriteTree(Bytes& out, const Tree& tree) {
  PutU32(out, static_cast<uint32_t>(tree.num_leaves));
  // A tree with fewer than two leaves is written as its leaf count alone, with no node records.
  if (tree.num_leaves < 2) return;
  const size_t nodes = static_cast<size_t>(tree.num_leaves - 1);
  if (tree.split_feature.size() < nodes || tree.threshold_bin.size() < nodes || tree.default_left.size() < nodes ||
      tree.is_categorical.size() < nodes || tree.left_child.size() < nodes || tree.right_child.size() < nodes) {
    RefuseToSave("tree node vectors shorter than num_leaves - 1");
  }
  // A tree whose category masks are shorter than its node list writes a zero mask for every node.
  const bool has_masks = tree.category_mask.size() >= nodes;
  // The output is grown once for all nodes, then p advances 23 bytes per node, with fields at
  // offsets 0, 4, 5, 6, 7, 15 and 19.
  uint8_t* p = Extend(out, nodes * kNodeBytes);
  for (size_t i = 0; i < nodes; ++i, p += kNodeBytes) {
    StoreU32(p, static_cast<uint32_t>(tree.split_feature[i]));
    p[4] = tree.threshold_bin[i];
    p[5] = tree.default_left[i];
    p[6] = tree.is_categorical[i];
    StoreU64(p + 7, has_masks ? tree.category_mask[i] : 0);
    StoreU32(p + 15, static_cast<uint32_t>(tree.left_child[i]));
    StoreU32(p + 19, static_cast<uint32_t>(tree.right_child[i]));
  }
}

Tree ReadTree(ByteReader& in, uint32_t version) {
  const uint32_t leaves = in.U32("tree leaf count");
  CheckLeafCount(leaves);
  Tree tree;
  tree.num_leaves = static_cast<int32_t>(leaves);
  // CheckLeafCount has bounded leaves to 1..64, so this cannot underflow and gives at most 63
  // nodes.
  const size_t nodes = leaves - 1;
  const size_t node_bytes = version <= 2 ? kLegacyNodeBytes : kNodeBytes;
  // In the legacy layout the four unused bytes come after is_categorical, which moves the mask
  // from 7 to 11; the child links always follow the mask at +8 and +12.
  const size_t mask_at = version <= 2 ? 11 : 7;
  const uint8_t* p = in.Take(nodes * node_bytes, "tree nodes");
  tree.split_feature.resize(nodes);
  tree.threshold_bin.resize(nodes);
  tree.default_left.resize(nodes);
  tree.is_categorical.resize(nodes);
  tree.category_mask.resize(nodes);
  tree.left_child.resize(nodes);
  tree.right_child.resize(nodes);
  for (size_t i = 0; i < nodes; ++i, p += node_bytes) {
    tree.split_feature[i] = LoadI32(p);
    tree.threshold_bin[i] = p[4];
    tree.default_left[i] = p[5];
    tree.is_categorical[i] = p[6];
    tree.category_mask[i] = LoadU64(p + mask_at);
    tree.left_child[i] = LoadI32(p + mask_at + 8);
    tree.right_child[i] = LoadI32(p + mask_at + 12);
  }
  // The node vectors are filled first, then the links are checked, so a tree that fails is never
  // returned.
  CheckTreeStructure(tree);
  return tree;
}

void WriteFloat32Array(Bytes& out, const std::vector<float>& values, uint8_t tag) {
  PutU8(out, tag);
  PutU32(out, CountU32(values.size(), "a float array"));
  PutF32s(out, values.data(), values.size());
}

std::vector<float> ReadFloat32Array(ByteReader& in) {
  in.Take(1, "float array tag");
  const uint32_t n = in.U32("float array count");
  // The count is widened before multiplying by 4; Take checks the byte length against what
  // remains.
  const uint8_t* p = in.Take(static_cast<size_t>(n) * 4, "float array values");
  std::vector<float> values(n);
  LoadF32s(p, values.data(), n);
  return values;
}

namespace {

// The body's size give or take a few bytes, so Save grows its vector once.
size_t EstimatedBodyBytes(const Model& model) {
  // Fixed 32 bytes for the model counts, 8 per init score and 1 per context code.
  size_t n = 32 + 8 * model.init_score.size() + model.context_bins.size();
  for (const AttentiveBlock& blk : model.blocks) {
    // A flat 128 bytes per block stands for its fixed fields, head weights and floats, plus the
    // variable parts counted exactly.
    n += 128 + blk.attention_mode.size() + 4 * blk.leaves_per_token.size() + 4 * blk.token_masks.size();
    n += 4 * (blk.leaf_values.size() + blk.queries.size() + blk.keys.size() + blk.readout_bias.size() +
              blk.sa_queries.size() + blk.sa_keys.size() + blk.pair_bias.size());
    // split_feature.size() is used as each tree's node count.
    for (const Tree& tree : blk.token_trees) n += 4 + kNodeBytes * tree.split_feature.size();
    n += 4 + kNodeBytes * blk.gate_tree.split_feature.size();
  }
  return n;
}

}  // namespace

void WriteBlockBody(Bytes& out, const Model& model) {
  // The extra 64 bytes absorb the estimate's slack, so the writes below should not reallocate.
  out.reserve(out.size() + EstimatedBodyBytes(model) + 64);
  PutU32(out, static_cast<uint32_t>(model.num_outputs));
  PutU32(out, CountU32(model.init_score.size(), "init_score"));
  for (double v : model.init_score) PutF64(out, v);
  PutU32(out, CountU32(model.blocks.size(), "blocks"));
  for (size_t b = 0; b < model.blocks.size(); ++b) {
    const AttentiveBlock& blk = model.blocks[b];
    CheckWritable(blk, b);
    PutI32(out, blk.num_tokens);
    PutI32(out, blk.num_heads);
    PutI32(out, blk.num_outputs);
    PutI32(out, blk.d_attn);
    PutI32(out, blk.tier);
    PutI32(out, blk.gate_leaves);
    PutStr(out, blk.attention_mode);
    // CheckWritable ensured leaves_per_token holds at least one entry per tree, so this index
    // stays in range.
    for (size_t j = 0; j < blk.token_trees.size(); ++j) PutI32(out, blk.leaves_per_token[j]);
    for (const Tree& tree : blk.token_trees) WriteTree(out, tree);
    WriteTree(out, blk.gate_tree);
    WriteFloat32Array(out, blk.leaf_values, 1);
    WriteFloat32Array(out, blk.queries, 2);
    WriteFloat32Array(out, blk.keys, 3);
    WriteFloat32Array(out, blk.readout_bias, 4);
    WriteFloat32Array(out, blk.sa_queries, 5);
    WriteFloat32Array(out, blk.sa_keys, 6);
    WriteFloat32Array(out, blk.pair_bias, 7);
    // A negative head count gives zero here, matching the check in CheckWritable.
    const size_t h = blk.num_heads > 0 ? static_cast<size_t>(blk.num_heads) : 0;
    PutF32s(out, blk.head_weights, h);
    PutF32s(out, blk.sa_head_weights, h);
    PutU32(out, CountU32(blk.token_masks.size(), "token_masks"));
    for (uint32_t m : blk.token_masks) PutU32(out, m);
    // Written for every block whatever its tier, as the version 5 reader expects.
    PutF32(out, blk.cross_mix);
    PutF32(out, blk.row_tau);
  }
  PutI32(out, model.context_rows);
  PutU32(out, CountU32(model.context_bins.size(), "context_bins"));
  // An empty section writes only its count, so memcpy is never given an empty vector's data
  // pointer.
  if (!model.context_bins.empty()) {
    std::memcpy(Extend(out, model.context_bins.size()), model.context_bins.data(), model.context_bins.size());
  }
}

void ReadBlockBody(ByteReader& in, uint32_t version, Model& model) {
  model.num_outputs = static_cast<int32_t>(in.U32("num_outputs"));
  const uint32_t n = in.U32("init score count");
  // The widened product n * 8 cannot wrap, and Take refuses a length beyond the input.
  const uint8_t* scores = in.Take(static_cast<size_t>(n) * 8, "init scores");
  model.init_score.resize(n);
  for (size_t i = 0; i < n; ++i) model.init_score[i] = LoadF64(scores + 8 * i);

  const uint32_t num_blocks = in.U32("block count");
  // Requires room for num_blocks minimal records before the resize, so a claimed count larger than
  // the file allows is refused before allocating.
  in.Need(num_blocks, kMinBlockBytes, "blocks");
  model.blocks.resize(num_blocks);
  for (size_t b = 0; b < num_blocks; ++b) ReadBlock(in, version, model.blocks[b], b);

  // Only version 5 files carry the context section; older ones keep the Model's default context.
  if (version == 5) {
    model.context_rows = in.I32("context_rows");
    const uint32_t len = in.U32("context code count");
    // Rejects a code count longer than the remaining bytes with its own message before Take is
    // asked for it.
    if (len > in.remaining()) throw IOError("Model context section out of bounds");
    const uint8_t* codes = in.Take(len, "context codes");
    model.context_bins.assign(codes, codes + len);
  }
}

}  // namespace orvane::model_io
