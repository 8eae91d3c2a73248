// Block evaluation against a plain transcription of its arithmetic: the
// table entries (fused readout step, float reciprocal of a float square root),
// the direct scores (1/sqrt(D) in double, rounded once), the softmax by
// division, and the self-attention accumulated in single precision. D = 6 and
// 7 are among the cases because there the two scales differ in the last place.
// Every table and shortcut that ComputeCarrier may take must give the bits of
// this reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/blocks/block_eval_reference.h"
#include "engine/blocks/random_block.h"
#include "engine/booster/booster_fixture.h"

namespace orvane::booster_test {
namespace {

using eval_reference::Dot;

// std::to_string turns 0.3 into "0.300000", which parses back to the same double; the assertion
// after the booster is built checks that round trip.
constexpr double kEta = 0.3;  // not a binary fraction: 1 - eta and eta * rho round
// Scales the block output added to the scores in the ApplyBlock check.
constexpr double kLearningRate = 0.1;

// T tokens, H heads, D attention width and K outputs per block; mode selects dot-product readout
// (qk_leaf) or per-token query values (score_tree).
struct Shape {
  int tier, T, H, D, K;
  const char* mode;
  bool sa_queries;  // random self-attention queries (else 0, as training leaves them)
  bool masks;
};

// Only the arrays evaluation reads; leaf counts 1 to 5 per token, 1 to 4 gate leaves.
AttentiveBlock RandomBlock(const Shape& s, Rng& rng) {
  // Counts and shapes are set first because SizePackedArrays sizes the parameter arrays from them
  // before DrawPackedParams fills them.
  AttentiveBlock b;
  b.tier = s.tier;
  b.num_tokens = s.T;
  b.num_heads = s.H;
  b.num_outputs = s.K;
  b.d_attn = s.D;
  b.attention_mode = s.mode;
  b.gate_leaves = 1 + static_cast<int32_t>(rng.Next() % 4);
  for (int t = 0; t < s.T; ++t) b.leaves_per_token.push_back(1 + static_cast<int32_t>(rng.Next() % 5));
  block_fixture::SizePackedArrays(b);
  block_fixture::DrawPackedParams(b, rng,
                                  {.leaf_values = 2.0,
                                   .queries = 1.5,
                                   .keys = 1.5,
                                   .readout_bias = 1.0,
                                   .sa_queries = 1.5,
                                   .sa_keys = 1.5,
                                   .pair_bias = 1.0,
                                   .head_weight_low = 0.1f});
  // With zero self-attention queries the self-attention weights no longer depend on the leaves,
  // which is the case where the prediction table stores them ahead of time.
  if (!s.sa_queries) std::fill(b.sa_queries.begin(), b.sa_queries.end(), 0.0f);
  // Bit t is always set for the other tokens, so each token with a nonzero mask can attend to
  // itself; with T = 6, token 3 gets mask 0.
  if (s.masks) {
    for (int t = 0; t < s.T; ++t) {
      // Every fourth query token may attend nothing: uniform weights.
      b.token_masks.push_back(t % 4 == 3 ? 0u : static_cast<uint32_t>(rng.Next()) | (1u << t));
    }
  }
  return b;
}

// memcmp compares exact bit patterns, so +0 and -0 differ; the empty check keeps memcmp away from
// the data pointers of empty vectors.
bool SameFloatBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Eight shapes for each of four widths, 32 in all, covering tiers 0 to 2, both attention modes,
// masks, random self-attention queries and sixteen tokens.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  for (int D : {1, 6, 7, 8}) {
    shapes.push_back({0, 1, 1, D, 1, "qk_leaf", false, false});
    shapes.push_back({1, 5, 3, D, 2, "qk_leaf", false, false});
    shapes.push_back({1, 4, 2, D, 1, "score_tree", false, false});
    shapes.push_back({2, 1, 2, D, 1, "qk_leaf", false, false});
    shapes.push_back({2, 6, 4, D, 3, "qk_leaf", false, true});
    shapes.push_back({2, 6, 4, D, 3, "qk_leaf", true, true});
    shapes.push_back({2, 16, 2, D, 1, "qk_leaf", true, false});
    shapes.push_back({2, 16, 4, D, 2, "score_tree", false, true});
  }
  return shapes;
}

// Readable label for SCOPED_TRACE, so a failure names the shape it came from.
std::string Name(const Shape& s) {
  return "tier " + std::to_string(s.tier) + " T " + std::to_string(s.T) + " H " + std::to_string(s.H) + " D " +
         std::to_string(s.D) + " K " + std::to_string(s.K) + " " + s.mode + (s.sa_queries ? " sa_queries" : "") +
         (s.masks ? " masks" : "");
}

TEST(BoosterEvalReferenceTest, TableEntriesFollowTheirRounding) {
  Rng rng(31);
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(Name(shape));
    const AttentiveBlock b = RandomBlock(shape, rng);
    Booster::BlockLUT lut;
    // True asks for the validation table, which also holds the self-attention logits checked
    // below.
    Booster::BuildBlockLUT(b, lut, true);
    const int T = b.num_tokens, H = b.num_heads, D = b.d_attn, G = b.gate_leaves;
    // Tables are padded to the largest leaf count per token; the reference leaves padding entries
    // at 0.0f, so the table must hold zeros there too.
    const int L = *std::max_element(b.leaves_per_token.begin(), b.leaves_per_token.end());
    ASSERT_EQ(lut.max_leaves, L);
    // Float reciprocal of a float square root, unlike the direct scores, which use 1/sqrt(D) in
    // double; the two differ for D = 6 and 7.
    const float s = 1.0f / std::sqrt(static_cast<float>(D));
    std::vector<int> P(static_cast<size_t>(T), 0);
    // Prefix sums of leaf counts give each token's first leaf, for example counts {3, 1, 4} give
    // offsets {0, 3, 4}.
    for (int t = 1; t < T; ++t) P[t] = P[t - 1] + b.leaves_per_token[static_cast<size_t>(t - 1)];

    std::vector<float> readout(static_cast<size_t>(T * H * G * L), 0.0f);
    for (int h = 0; h < H; ++h) {
      for (int t = 0; t < T; ++t) {
        const float bias = b.readout_bias[static_cast<size_t>(h * T + t)];
        for (int g = 0; g < G; ++g) {
          for (int l = 0; l < b.leaves_per_token[static_cast<size_t>(t)]; ++l) {
            float& out = readout[static_cast<size_t>(((h * T + t) * G + g) * L + l)];
            // Score-tree mode has no dot product: the entry is the stored query value for gate
            // leaf, head and token, plus the bias.
            if (b.attention_mode == "score_tree") {
              out = b.queries[static_cast<size_t>((g * H + h) * T + t)] + bias;
            } else {
              // Keys are stored per token at offset H*D*P[t], then by leaf and head, each D floats
              // long.
              const float dot = Dot(&b.queries[static_cast<size_t>((g * H + h) * D)],
                                    &b.keys[static_cast<size_t>(H * D * P[t] + (l * H + h) * D)], D);
              // fma rounds once, the fused readout step; a separate multiply and add can differ in
              // the last bit.
              out = std::fma(dot, s, bias);
            }
          }
        }
      }
    }
    EXPECT_TRUE(SameFloatBits(lut.readout_logits, readout));

    // Below tier 2 there is no self-attention, so that table must be empty.
    if (shape.tier < 2) {
      EXPECT_TRUE(lut.self_attn_logits.empty());
      continue;
    }
    std::vector<float> sa(static_cast<size_t>(H * T * T * L * L), 0.0f);
    for (int h = 0; h < H; ++h) {
      for (int i = 0; i < T; ++i) {
        for (int j = 0; j < T; ++j) {
          for (int a = 0; a < b.leaves_per_token[static_cast<size_t>(i)]; ++a) {
            for (int c = 0; c < b.leaves_per_token[static_cast<size_t>(j)]; ++c) {
              const float dot = Dot(&b.sa_queries[static_cast<size_t>(H * D * P[i] + (a * H + h) * D)],
                                    &b.sa_keys[static_cast<size_t>(H * D * P[j] + (c * H + h) * D)], D);
              // A plain multiply then add, two roundings, unlike the fused readout entries above.
              sa[static_cast<size_t>((((h * T + i) * T + j) * L + a) * L + c)] =
                  dot * s + b.pair_bias[static_cast<size_t>((h * T + i) * T + j)];
            }
          }
        }
      }
    }
    EXPECT_TRUE(SameFloatBits(lut.self_attn_logits, sa));
  }
}

TEST(BoosterEvalReferenceTest, EveryTableAndShortcutGivesTheBitsOfThePlainArithmetic) {
  // The booster's data set is only a carrier for the config; the blocks evaluated below are
  // random, not trained on it.
  const Table table(20, 4, "regression");
  const Config cfg = MakeConfig({{"objective", "regression"},
                                 {"eta_attn", std::to_string(kEta)},
                                 {"learning_rate", std::to_string(kLearningRate)}});
  const std::unique_ptr<Booster> booster = MakeBooster(cfg, Build(table, cfg));
  ASSERT_EQ(booster->config.eta_attn, kEta);
  Rng rng(57);
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(Name(shape));
    const AttentiveBlock b = RandomBlock(shape, rng);
    // Prediction's table (readout only, plus the self-attention weights when
    // they cannot depend on the leaves) and validation's (with the
    // self-attention scores), the latter also without its shortcut.
    Booster::BlockLUT prediction, validation, validation_plain;
    Booster::BuildBlockLUT(b, prediction, false);
    Booster::BuildBlockLUT(b, validation, true);
    // A copy with the precomputed weights cleared forces the per-row self-attention path, while
    // the reference still uses validation's logits.
    validation_plain = validation;
    validation_plain.self_attn_weights.clear();
    // The prediction table holds precomputed self-attention weights exactly when the tier has
    // self-attention and the queries are zero.
    EXPECT_EQ(!prediction.self_attn_weights.empty(), shape.tier >= 2 && !shape.sa_queries);
    struct Lut {
      const char* name;
      const Booster::BlockLUT* used;
      const Booster::BlockLUT* reference;
    };
    const std::vector<Lut> luts = {{"no table", nullptr, nullptr},
                                   {"prediction table", &prediction, &prediction},
                                   {"validation table", &validation, &validation},
                                   {"validation table, no shortcut", &validation_plain, &validation}};
    for (int row = 0; row < 8; ++row) {
      std::vector<int16_t> leaves;
      // One leaf index per token, each in [0, leaves of that token).
      for (int32_t lt : b.leaves_per_token) leaves.push_back(static_cast<int16_t>(rng.Next() % static_cast<uint64_t>(lt)));
      const auto gate = static_cast<int16_t>(rng.Next() % static_cast<uint64_t>(b.gate_leaves));
      std::vector<float> start(static_cast<size_t>(b.num_tokens));
      block_fixture::Fill(start, rng, 0.5);
      for (const Lut& lut : luts) {
        SCOPED_TRACE(lut.name);
        // Weights are read and updated in place by both calls, so each gets its own copy of the
        // same starting values.
        std::vector<float> expected_weights = start, weights = start;
        const std::vector<double> expected =
            eval_reference::BlockOutput(b, leaves.data(), gate, kEta, lut.reference, expected_weights.data());
        std::vector<double> out(static_cast<size_t>(b.num_outputs));
        booster->ComputeCarrier(b, leaves.data(), gate, out.data(), weights.data(), lut.used);
        EXPECT_TRUE(SameBits(out, expected));
        EXPECT_TRUE(SameFloatBits(weights, expected_weights));

        // Scores start at 0.25 so the check covers adding learning_rate times the output to
        // existing scores, not just writing it.
        std::vector<double> scores(out.size(), 0.25), expected_scores(out.size(), 0.25);
        for (size_t k = 0; k < out.size(); ++k) expected_scores[k] += kLearningRate * expected[k];
        booster->ApplyBlock(b, leaves.data(), gate, scores.data(), nullptr, lut.used, nullptr);
        EXPECT_TRUE(SameBits(scores, expected_scores));
      }
    }
  }
}

}  // namespace
}  // namespace orvane::booster_test
