// Block evaluation on hand-built blocks: readout, token self-attention and
// its masks, token weights, the tables against the direct computation, and
// the tier-3 mixing with the context rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/blocks/random_block.h"
#include "engine/booster/booster_fixture.h"
#include "orvane/core/errors.h"
#include "orvane/engine/booster/readout_rows.h"

namespace orvane::booster_test {
namespace {

// T tokens, each a two-leaf tree on feature t (code 1 left, above right), a
// two-leaf gate on feature T; every attention parameter 0, heads weighted 1/H.
AttentiveBlock HandBlock(int T, int H, int K, int tier) {
  AttentiveBlock b;
  b.num_tokens = T;
  b.num_heads = H;
  b.num_outputs = K;
  b.d_attn = 4;
  b.attention_mode = "qk_leaf";
  b.tier = tier;
  for (int t = 0; t < T; ++t) {
    Tree tree;
    tree.SplitLeaf(0, t, 1, true);
    b.token_trees.push_back(tree);
    b.leaves_per_token.push_back(2);
  }
  b.gate_tree.SplitLeaf(0, T, 1, true);
  b.gate_leaves = 2;
  b.leaf_values.assign(static_cast<size_t>(T * 2 * K), 0.0f);
  b.queries.assign(static_cast<size_t>(2 * H * 4), 0.0f);
  b.keys.assign(static_cast<size_t>(T * 2 * H * 4), 0.0f);
  b.readout_bias.assign(static_cast<size_t>(H * T), 0.0f);
  for (int h = 0; h < H; ++h) b.head_weights[h] = 1.0f / static_cast<float>(H);
  if (tier >= 2) {
    b.sa_queries.assign(b.keys.size(), 0.0f);
    b.sa_keys.assign(b.keys.size(), 0.0f);
    b.pair_bias.assign(static_cast<size_t>(H * T * T), 0.0f);
    for (int h = 0; h < H; ++h) b.sa_head_weights[h] = 1.0f / static_cast<float>(H);
  }
  return b;
}

// Random values and attention parameters; the self-attention queries stay 0
// unless asked for.
void Randomise(AttentiveBlock& b, Rng& rng, bool sa_queries) {
  using block_fixture::Fill;
  Fill(b.leaf_values, rng, 1.0);
  Fill(b.queries, rng, 1.0);
  Fill(b.keys, rng, 1.0);
  Fill(b.readout_bias, rng, 0.5);
  Fill(b.sa_keys, rng, 2.0);
  Fill(b.pair_bias, rng, 1.0);
  if (sa_queries) Fill(b.sa_queries, rng, 1.0);
}

// A booster whose settings evaluation reads (eta_attn 0.5, learning_rate 0.5)
// and whose training set has F features.
struct Evaluator {
  explicit Evaluator(int F = 4) : table(20, F, "regression") {
    Config cfg = MakeConfig({{"objective", "regression"}, {"learning_rate", "0.5"}, {"eta_attn", "0.5"}});
    booster = MakeBooster(cfg, Build(table, cfg));
  }
  double Out(const AttentiveBlock& b, std::vector<int16_t> leaves, int16_t gate = 0, float* weights = nullptr,
             const Booster::BlockLUT* lut = nullptr) const {
    std::vector<double> out(static_cast<size_t>(b.num_outputs));
    booster->ComputeCarrier(b, leaves.data(), gate, out.data(), weights, lut);
    return out[0];
  }
  Table table;
  std::unique_ptr<Booster> booster;
};

TEST(BoosterEvalTest, OneTokenOneHeadGivesTheLeafValueTimesTheHeadWeight) {
  const Evaluator ev;
  for (int tier : {0, 1}) {
    SCOPED_TRACE(tier);
    AttentiveBlock b = HandBlock(1, 1, 1, tier);
    b.leaf_values = {2.0f, -4.0f};
    b.head_weights[0] = 0.75f;
    Booster::BlockLUT lut;
    Booster::BuildBlockLUT(b, lut, true);
    for (int16_t gate : {0, 1}) {
      EXPECT_EQ(ev.Out(b, {1}, gate), -3.0);
      EXPECT_EQ(ev.Out(b, {0}, gate, nullptr, &lut), 1.5);
    }
  }
}

TEST(BoosterEvalTest, TokenWeightsAccumulateAcrossCalls) {
  const Evaluator ev;
  AttentiveBlock b = HandBlock(2, 2, 1, 1);
  b.readout_bias = {0.0f, std::log(3.0f), 0.0f, 0.0f};  // head 0 favours token 1
  b.leaf_values = {1.0f, 1.0f, 3.0f, 3.0f};
  float w[2] = {0.0f, 0.0f};
  const double f = ev.Out(b, {0, 1}, 0, w);
  EXPECT_NEAR(w[0], 0.5f * 0.25f + 0.5f * 0.5f, 1e-6);
  EXPECT_NEAR(w[1], 0.5f * 0.75f + 0.5f * 0.5f, 1e-6);
  EXPECT_NEAR(f, w[0] * 1.0 + w[1] * 3.0, 1e-12);
  const float once[2] = {w[0], w[1]};
  ev.Out(b, {0, 1}, 0, w);
  EXPECT_EQ(w[0], once[0] + once[0]);
  EXPECT_EQ(w[1], once[1] + once[1]);
}

TEST(BoosterEvalTest, SelfAttentionFollowsTheMasks) {
  // Readout puts all weight on token 1 (token 0's score is -1e30), so the
  // output is x_1 = 0.5 v_1 + 0.5 sum_j A(1, j) v_j with v = (1, 3).
  const Evaluator ev;
  struct Case {
    const char* name;
    std::vector<uint32_t> masks;
    double expected;
  };
  const std::vector<Case> cases = {
      {"no masks: every token, itself included", {}, 2.5},
      {"every key masked: uniform", {0b11u, 0b00u}, 2.5},
      {"itself only", {0b11u, 0b10u}, 3.0},
      {"token 0 only", {0b11u, 0b01u}, 2.0},
  };
  // 300 outputs take the per-thread buffers instead of the stack.
  for (int K : {1, 300}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", K = " << K);
      AttentiveBlock b = HandBlock(2, 1, K, 2);
      b.readout_bias = {-1e30f, 0.0f};
      b.sa_head_weights[0] = 1.0f;
      b.head_weights[0] = 1.0f;
      std::fill(b.leaf_values.begin(), b.leaf_values.begin() + 2 * K, 1.0f);
      std::fill(b.leaf_values.begin() + 2 * K, b.leaf_values.end(), 3.0f);
      b.token_masks = c.masks;
      Booster::BlockLUT with_table, plain;
      Booster::BuildBlockLUT(b, with_table, true);
      Booster::BuildBlockLUT(b, plain, false);
      ASSERT_FALSE(plain.self_attn_weights.empty());
      with_table.self_attn_weights.clear();
      const std::vector<const Booster::BlockLUT*> luts = {nullptr, &plain, &with_table};
      for (const Booster::BlockLUT* lut : luts) {
        std::vector<double> out(static_cast<size_t>(K));
        double score[300] = {};
        const int16_t leaves[2] = {0, 1};
        ev.booster->ComputeCarrier(b, leaves, 0, out.data(), nullptr, lut);
        EXPECT_EQ(out, std::vector<double>(static_cast<size_t>(K), c.expected));
        ev.booster->ApplyBlock(b, leaves, 0, score, nullptr, lut, nullptr);
        EXPECT_EQ(score[K - 1], 0.5 * c.expected);
      }
    }
  }
}

TEST(BoosterEvalTest, LeafFreeSelfAttentionWeightsGiveTheSameBits) {
  const Evaluator ev;
  Rng rng(21);
  for (int trial = 0; trial < 20; ++trial) {
    AttentiveBlock b = HandBlock(5, 3, 2, 2);
    Randomise(b, rng, false);
    if (trial % 2 == 1) b.token_masks = {0b11111u, 0b00011u, 0b00000u, 0b10100u, 0b01000u};
    Booster::BlockLUT lut;
    Booster::BuildBlockLUT(b, lut, false);
    ASSERT_EQ(lut.self_attn_weights.size(), 3u * 5u * 5u);
    Booster::BlockLUT direct = lut;
    direct.self_attn_weights.clear();
    std::vector<int16_t> leaves(5);
    for (int16_t& l : leaves) l = static_cast<int16_t>(rng.Next() % 2);
    const auto gate = static_cast<int16_t>(rng.Next() % 2);
    double a[2], c[2];
    ev.booster->ComputeCarrier(b, leaves.data(), gate, a, nullptr, &lut);
    ev.booster->ComputeCarrier(b, leaves.data(), gate, c, nullptr, &direct);
    EXPECT_EQ(std::memcmp(a, c, sizeof a), 0);
  }
  // A non-zero query makes the weights depend on the leaves: no shortcut.
  AttentiveBlock b = HandBlock(2, 1, 1, 2);
  b.sa_queries[3] = 0.5f;
  Booster::BlockLUT lut;
  Booster::BuildBlockLUT(b, lut, false);
  EXPECT_TRUE(lut.self_attn_weights.empty());
}

// Readout-only blocks (no self-attention, no mixing) are evaluated eight
// rows at a time; every row gets ApplyBlock's scores and token weights, bit
// for bit, whatever the shape and however many rows the lanes leave over.
TEST(BoosterEvalTest, ReadoutRowsInLanesGiveApplyBlocksBits) {
  struct Shape {
    int T, H, K, G, L;
  };
  Evaluator ev;
  Rng rng(41);
  for (const Shape s : {Shape{1, 1, 1, 2, 3}, Shape{3, 2, 1, 5, 4}, Shape{8, 2, 3, 31, 31}, Shape{16, 4, 2, 7, 64}}) {
    for (const int n : {1, 7, 8, 61, 128}) {
      SCOPED_TRACE(testing::Message() << "T " << s.T << " H " << s.H << " K " << s.K << " rows " << n);
      AttentiveBlock b = HandBlock(s.T, s.H, s.K, 1);
      b.gate_leaves = s.G;
      b.leaves_per_token.assign(static_cast<size_t>(s.T), s.L);
      b.leaf_values.assign(static_cast<size_t>(s.T * s.L * s.K), 0.0f);
      b.queries.assign(static_cast<size_t>(s.G * s.H * 4), 0.0f);
      b.keys.assign(static_cast<size_t>(s.T * s.L * s.H * 4), 0.0f);
      Randomise(b, rng, false);
      for (int h = 0; h < s.H; ++h) b.head_weights[h] = static_cast<float>(rng.Uniform());
      Booster::BlockLUT lut;
      Booster::BuildBlockLUT(b, lut, false);
      const int64_t stride = Booster::kBatchRows;
      std::vector<int16_t> leaves(static_cast<size_t>(s.T * stride)), gate(static_cast<size_t>(stride));
      for (int16_t& l : leaves) l = static_cast<int16_t>(rng.Next() % static_cast<uint64_t>(s.L));
      for (int16_t& g : gate) g = static_cast<int16_t>(rng.Next() % static_cast<uint64_t>(s.G));
      std::vector<double> lanes(static_cast<size_t>(n * s.K)), rows(lanes.size());
      for (size_t i = 0; i < lanes.size(); ++i) lanes[i] = rows[i] = rng.Uniform();
      std::vector<float> lane_weights(static_cast<size_t>(n * s.T), 0.25f), row_weights(lane_weights);
      const ReadoutRows batch{&b, lut.readout_logits.data(), lut.max_leaves, leaves.data(), gate.data(), stride,
                              ev.booster->config.learning_rate};
      ApplyReadoutRows(batch, n, lanes.data(), lane_weights.data());
      std::vector<int16_t> row_leaves(static_cast<size_t>(s.T));
      for (int r = 0; r < n; ++r) {
        for (int t = 0; t < s.T; ++t) row_leaves[static_cast<size_t>(t)] = leaves[static_cast<size_t>(t * stride + r)];
        ev.booster->ApplyBlock(b, row_leaves.data(), gate[static_cast<size_t>(r)], rows.data() + r * s.K,
                               row_weights.data() + r * s.T, &lut, nullptr);
      }
      EXPECT_EQ(std::memcmp(lanes.data(), rows.data(), lanes.size() * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(lane_weights.data(), row_weights.data(), lane_weights.size() * sizeof(float)), 0);
      // Without token weights the scores are the same.
      std::vector<double> alone(rows.size());
      for (size_t i = 0; i < alone.size(); ++i) alone[i] = rows[i];
      ApplyReadoutRows(batch, n, alone.data(), nullptr);
      ApplyReadoutRows(batch, n, lanes.data(), nullptr);
      EXPECT_EQ(std::memcmp(lanes.data(), alone.data(), lanes.size() * sizeof(double)), 0);
    }
  }
}

TEST(BoosterEvalTest, TablesAgreeWithTheDirectScores) {
  // The tables fuse the readout's last step; the direct form does not.
  const Evaluator ev;
  Rng rng(4);
  for (const char* mode : {"qk_leaf", "score_tree"}) {
    SCOPED_TRACE(mode);
    AttentiveBlock b = HandBlock(4, 2, 1, 2);  // score_tree queries: G x H x T, as many as G x H x D here
    b.attention_mode = mode;
    Randomise(b, rng, true);
    Booster::BlockLUT lut;
    Booster::BuildBlockLUT(b, lut, true);
    for (int row = 0; row < 16; ++row) {
      const std::vector<int16_t> leaves = {static_cast<int16_t>(row & 1), static_cast<int16_t>(row >> 1 & 1),
                                           static_cast<int16_t>(row >> 2 & 1), static_cast<int16_t>(row >> 3 & 1)};
      const auto gate = static_cast<int16_t>(row % 3 == 0);
      EXPECT_NEAR(ev.Out(b, leaves, gate, nullptr, &lut), ev.Out(b, leaves, gate), 1e-5);
    }
  }
}

// Three context rows of a two-token tier-3 block over features (0, 1, 2):
//   row A codes (1, 1, 1) -> leaves (0, 0 | gate 0), output 5.5
//   row B codes (2, 1, 1) -> leaves (1, 0 | gate 0), output 6
//   row C codes (2, 2, 2) -> leaves (1, 1 | gate 1), output 11
struct Mixing : Evaluator {
  Mixing() : Evaluator(3), block(HandBlock(2, 1, 1, 3)) {
    block.head_weights[0] = 1.0f;
    block.leaf_values = {1.0f, 2.0f, 10.0f, 20.0f};
    block.cross_mix = 1.0f;
    booster->model.context_rows = 3;
    booster->model.context_bins = {1, 1, 1, 2, 1, 1, 2, 2, 2};
  }
  // The row's output after mixing, scores starting at 0, learning rate 0.5.
  double Mixed(std::vector<int16_t> leaves, int16_t gate) {
    Booster::BlockLUT lut;
    Booster::BuildBlockLUT(block, lut, false);
    booster->BuildBlockContext(block, lut, ctx);
    double score = 0.0;
    booster->ApplyBlock(block, leaves.data(), gate, &score, nullptr, &lut, &ctx);
    return score / 0.5;
  }
  AttentiveBlock block;
  Booster::BlockContext ctx;
};

TEST(BoosterEvalTest, ContextRowsAreGroupedByTheLeavesTheyReach) {
  Mixing m;
  m.Mixed({0, 0}, 0);
  EXPECT_EQ(m.ctx.num_context, 3);
  EXPECT_EQ(m.ctx.num_trees, 3);
  EXPECT_EQ(m.ctx.context_outputs, (std::vector<double>{5.5, 6.0, 11.0}));
  EXPECT_EQ(m.ctx.output_sum, (std::vector<double>{22.5}));
  EXPECT_EQ(m.ctx.index.tree_offsets, (std::vector<int32_t>{0, 2, 4, 6}));
  EXPECT_EQ(m.ctx.index.leaf_offsets, (std::vector<int32_t>{0, 1, 3, 5, 6, 8, 9}));
  EXPECT_EQ(m.ctx.index.leaf_rows, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(m.ctx.kernel, (std::vector<double>{1.0, std::exp(-1.0), std::exp(-2.0), std::exp(-3.0)}));
}

TEST(BoosterEvalTest, MixingWeighsContextRowsByTheTreesTheyShare) {
  // Row like A: A shares 3 trees (weight 1), B 2 (e^-1/tau), C none (e^-3/tau).
  for (const auto& [tau, kernel_tau] : std::vector<std::pair<float, double>>{{2.0f, 2.0}, {0.0f, 1.0}, {-3.0f, 1.0}}) {
    for (float gamma : {1.0f, 0.5f}) {
      SCOPED_TRACE(testing::Message() << "row_tau " << tau << " gamma " << gamma);
      Mixing m;
      m.block.row_tau = tau;
      m.block.cross_mix = gamma;
      const double e1 = std::exp(-1.0 / kernel_tau), e3 = std::exp(-3.0 / kernel_tau);
      const double mix = (5.5 + 6.0 * e1 + 11.0 * e3) / (1.0 + e1 + e3);
      EXPECT_NEAR(m.Mixed({0, 0}, 0), (1.0 - gamma) * 5.5 + gamma * mix, 1e-12);
    }
  }
  // Leaves outside their trees (or negative) are skipped: no row is touched,
  // c = 0 and the mix is the plain mean of the context outputs.
  Mixing m;
  m.Mixed({0, 0}, 0);
  const int16_t outside[2] = {5, -1};
  double delta = 100.0;
  m.booster->MixWithContext(m.ctx, outside, 7, 0.5f, 1, &delta);
  EXPECT_NEAR(delta, 0.5 * 100.0 + 0.5 * 7.5, 1e-12);
}

TEST(BoosterEvalTest, NoContextWithoutItsConditions) {
  struct Case {
    const char* name;
    void (*change)(Mixing&);
  };
  const std::vector<Case> cases = {
      {"cross_mix 0", [](Mixing& m) { m.block.cross_mix = 0.0f; }},
      {"tier 2 block", [](Mixing& m) { m.block.tier = 2; }},
      {"no context rows", [](Mixing& m) {
         m.booster->model.context_rows = 0;
         m.booster->model.context_bins.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mixing m;
    c.change(m);
    EXPECT_EQ(m.Mixed({0, 0}, 0), 5.5);
    EXPECT_EQ(m.ctx.num_context, 0);
    EXPECT_TRUE(m.ctx.context_outputs.empty());
  }
}

}  // namespace
}  // namespace orvane::booster_test
