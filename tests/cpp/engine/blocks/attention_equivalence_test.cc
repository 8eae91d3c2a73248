// The optimised forward pass, refits and line search against the plain
// reference (attention_reference.h, refit_reference.h): every work array,
// every parameter, every table and every Q must agree bit for bit after each
// call, on random blocks across tiers, shapes, masks, modes and settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/blocks/attention_reference.h"
#include "engine/blocks/random_block.h"
#include "engine/blocks/refit_reference.h"
#include "orvane/core/rng.h"
#include "orvane/engine/blocks/attention_engine.h"
#include "orvane/engine/blocks/line_search.h"
#include "orvane/engine/blocks/refitter.h"

namespace orvane {
namespace {

struct Case {
  std::string name;
  int tier = 2;
  int T = 4;
  int H = 2;
  int K = 1;
  int D = 4;
  int G = 5;
  int N = 300;
  std::vector<int32_t> leaves = {};  // empty: 2 + t % 5 leaves for token t
  std::string mode = "qk_leaf";
  bool masks = false;
  bool frozen = false;          // the first pass and the refit steps as in a frozen iteration
  double lambda_ent = 0.001;
  double lambda_div = 0.001;
  double eta = 0.5;
  double clip = 1.0;
  double eps = 1e-6;
  double lambda_v = 1.0;
  double lambda_q = 0.1;
  int max_backtrack = 5;
  double beta_ls = 0.5;
  uint64_t seed = 1;
  bool zero_sa = false;  // self-attention queries and keys at zero, as training keeps them
  bool poison = false;   // an infinite gradient and an infinite hessian
  bool share_maps = false;  // maps every row has are kept once (BlockWork::share_maps)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Bit equality, except that any NaN equals any NaN: which NaN an operation
// with NaN operands returns depends on the operand order the compiler picks.
template <typename T>
bool SameBits(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a) && std::isnan(b)) return true;
  }
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
void ExpectBits(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!SameBits(got[i], want[i])) {
      ADD_FAILURE() << what << "[" << i << "] of " << got.size() << ": " << +got[i] << " vs " << +want[i];
      return;
    }
  }
}

template <typename T>
void ExpectBits(const std::vector<std::vector<T>>& got, const std::vector<std::vector<T>>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ExpectBits(got[i], want[i], what);
}

void ExpectSameDouble(double got, double want, const char* what) {
  EXPECT_TRUE(SameBits(got, want)) << what << ": " << got << " vs " << want;
}

// The state of one block: parameters, work arrays, tables and gradients.
using State = block_fixture::BlockState;

State MakeState(const Case& c) {
  std::vector<int32_t> leaves = c.leaves;
  if (leaves.empty()) {
    for (int t = 0; t < c.T; ++t) leaves.push_back(2 + t % 5);
  }
  State s;
  s.Init(c.tier, c.T, c.H, c.K, c.D, c.mode, c.G, leaves, c.N);
  Config& cfg = s.cfg;
  cfg.lambda_ent = c.lambda_ent;
  cfg.lambda_div = c.lambda_div;
  cfg.eta_attn = c.eta;
  cfg.attn_step_clip = c.clip;
  cfg.eps_damping = c.eps;
  cfg.lambda_v = c.lambda_v;
  cfg.lambda_q = c.lambda_q;
  cfg.max_backtrack = c.max_backtrack;
  cfg.beta_ls = c.beta_ls;
  cfg.attn_mask = c.masks ? "feature_local" : "full";
  Rng rng(c.seed);
  if (c.masks) {
    // Token 1 may attend nothing: its scores are all -1e30f.
    for (int t = 0; t < c.T; ++t) {
      uint32_t m = static_cast<uint32_t>(rng.Next()) | (1u << t);
      if (t == 1) m = 0;
      s.plan.token_masks.push_back(m);
    }
  }
  s.DrawLeafIds(rng, block_fixture::LeafReach::kAllButLast);
  s.DrawGradients(rng, 1.0);
  s.hess.resize(s.grad.size());
  for (size_t i = 0; i < s.hess.size(); ++i) s.hess[i] = i % 17 == 3 ? 0.0 : 0.25 + rng.Uniform();
  s.DrawParams(rng, {.leaf_values = 1.0,
                     .queries = 0.7,
                     .keys = c.mode == "qk_leaf" ? 0.7 : 0.0,
                     .sa = c.zero_sa ? 0.0 : 0.5,
                     .pair_bias = 0.3,
                     .readout_bias = 0.3,
                     .rho_logits = 0.5,
                     .rhoA_logits = c.tier >= 2 ? 0.5 : 0.0});
  if (c.poison && c.N > 7) {
    s.grad[5] = std::numeric_limits<double>::infinity();
    s.hess[7] = std::numeric_limits<double>::infinity();
  }
  s.params.UpdateRho();
  s.params.UpdateRhoA();
  s.work.share_maps = c.share_maps;
  // Work arrays start with values that options which do not recompute them keep.
  for (auto* a : {&s.work.attn, &s.work.log_attn, &s.work.token_mix, &s.work.sa_attn, &s.work.token_weight,
                  &s.work.token_out, &s.work.readout_grad, &s.work.readout_hess, &s.work.sa_grad, &s.work.sa_hess}) {
    block_fixture::Fill(*a, rng, 0.5);
  }
  return s;
}

void ExpectSameParamBits(const BlockParams& p, const BlockParams& q) {
  ExpectBits(p.leaf_values, q.leaf_values, "leaf_values");
  ExpectBits(p.queries, q.queries, "queries");
  ExpectBits(p.keys, q.keys, "keys");
  ExpectBits(p.sa_queries, q.sa_queries, "sa_queries");
  ExpectBits(p.sa_keys, q.sa_keys, "sa_keys");
  ExpectBits(p.readout_bias, q.readout_bias, "readout_bias");
  ASSERT_EQ(p.pair_bias.size(), q.pair_bias.size());
  for (size_t h = 0; h < p.pair_bias.size(); ++h) ExpectBits(p.pair_bias[h], q.pair_bias[h], "pair_bias");
  ExpectBits(p.rho, q.rho, "rho");
  ExpectBits(p.rhoA, q.rhoA, "rhoA");
  ExpectBits(p.rho_logits, q.rho_logits, "rho_logits");
  ExpectBits(p.rhoA_logits, q.rhoA_logits, "rhoA_logits");
}

void ExpectSameState(const State& got, const State& want) {
  const BlockWork& a = got.work;
  const BlockWork& b = want.work;
  ExpectBits(a.leaf_ids, b.leaf_ids, "leaf_ids");
  ExpectBits(a.attn, b.attn, "attn");
  ExpectBits(a.log_attn, b.log_attn, "log_attn");
  ExpectBits(a.token_mix, b.token_mix, "token_mix");
  if (a.maps_shared) {
    // Every row's maps are the shared ones.
    ASSERT_EQ(a.sa_attn.size(), b.sa_attn.size());
    const size_t htt = static_cast<size_t>(b.H) * static_cast<size_t>(b.T) * static_cast<size_t>(b.T);
    std::vector<float> rows(b.sa_attn.size());
    for (size_t r = 0; r < static_cast<size_t>(a.N); ++r) std::memcpy(&rows[r * htt], a.RowMaps(r), htt * sizeof(float));
    ExpectBits(rows, b.sa_attn, "shared sa_attn");
  } else {
    ExpectBits(a.sa_attn, b.sa_attn, "sa_attn");
  }
  ExpectBits(a.token_weight, b.token_weight, "token_weight");
  ExpectBits(a.token_out, b.token_out, "token_out");
  ExpectBits(a.output, b.output, "output");
  ExpectBits(a.residual, b.residual, "residual");
  ExpectBits(a.readout_grad, b.readout_grad, "readout_grad");
  ExpectBits(a.readout_hess, b.readout_hess, "readout_hess");
  ExpectBits(a.sa_grad, b.sa_grad, "sa_grad");
  ExpectBits(a.sa_hess, b.sa_hess, "sa_hess");
  ExpectBits(a.head_maps, b.head_maps, "head_maps");
  EXPECT_EQ(a.has_head_maps, b.has_head_maps);
  ExpectSameParamBits(got.params, want.params);
  ExpectBits(got.readout.table, want.readout.table, "readout table");
  ExpectBits(got.self_attention.table, want.self_attention.table, "self-attention table");
  EXPECT_EQ(got.readout.max_leaves, want.readout.max_leaves);
  EXPECT_EQ(got.self_attention.max_leaves, want.self_attention.max_leaves);
}

// The library's objects and the reference over two copies of one state.
struct Pair {
  explicit Pair(const Case& c)
      : lib(MakeState(c)),
        ref(lib),
        engine(lib.cfg, lib.N, lib.plan),
        refitter(lib.cfg, lib.grad, lib.hess, lib.work, lib.params, engine, lib.readout, lib.self_attention),
        search(lib.cfg, refitter, lib.params, lib.work, engine, lib.readout, lib.self_attention, lib.grad, lib.hess),
        model{ref.cfg, ref.plan, ref.grad, ref.hess, ref.work, ref.params, ref.readout, ref.self_attention, {}, {},
              ref.N} {}

  void BuildTables() {
    engine.BuildReadoutLUT(lib.params, lib.readout);
    reference::BuildReadoutLUT(ref.params, ref.readout);
    if (lib.cfg.tier >= 2) {
      engine.BuildSelfAttnLUT(lib.params, lib.self_attention);
      reference::BuildSelfAttnLUT(ref.params, ref.self_attention);
    }
  }

  void Forward(bool frozen, const ForwardOpts& opts) {
    engine.Forward(lib.params, lib.readout, lib.self_attention, lib.grad, lib.hess, lib.work, frozen, opts);
    model.Forward(frozen, opts);
  }

  void Q(const char* what) { ExpectSameDouble(refitter.EvaluateQ(), model.EvaluateQ(), what); }

  State lib;
  State ref;
  AttentionEngine engine;
  Refitter refitter;
  LineSearch search;
  reference::Refit model;
};

ForwardOpts OptsFromBits(int bits) {
  ForwardOpts o;
  o.readout = bits & 1;
  o.self_attn = bits & 2;
  o.token_weights = bits & 4;
  o.grad_readout = bits & 8;
  o.grad_self_attn = bits & 16;
  o.head_stats = bits & 32;
  return o;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&cases](Case c) { cases.push_back(std::move(c)); };
  add({.name = "tier1", .tier = 1});
  add({.name = "tier1_T8_H2_defaults", .tier = 1, .T = 8, .H = 2, .G = 31, .N = 2000, .leaves = std::vector<int32_t>(8, 31)});
  add({.name = "tier1_K3", .tier = 1, .K = 3});
  add({.name = "tier1_frozen", .tier = 1, .frozen = true});
  add({.name = "tier1_score_tree", .tier = 1, .mode = "score_tree"});
  add({.name = "tier1_no_entropy_D3", .tier = 1, .D = 3, .lambda_ent = 0.0});
  add({.name = "tier0", .tier = 0, .T = 1, .H = 1, .frozen = true});
  add({.name = "tier2", .tier = 2});
  add({.name = "tier2_K3_masks", .tier = 2, .K = 3, .masks = true});
  add({.name = "tier2_frozen", .tier = 2, .frozen = true});
  add({.name = "tier2_score_tree_masks", .tier = 2, .mode = "score_tree", .masks = true});
  add({.name = "tier2_T16_H4_D8", .tier = 2, .T = 16, .H = 4, .D = 8, .G = 9, .N = 500});
  add({.name = "tier2_D1_eta1_noclip", .tier = 2, .D = 1, .eta = 1.0, .clip = 0.0});
  add({.name = "tier2_D5_eta0_nodiv", .tier = 2, .D = 5, .lambda_div = 0.0, .eta = 0.0});
  add({.name = "tier2_H1", .tier = 2, .H = 1});
  add({.name = "tier2_T1", .tier = 2, .T = 1, .leaves = {3}});
  add({.name = "tier2_64_leaves", .tier = 2, .T = 3, .G = 64, .N = 700, .leaves = {64, 2, 1}});
  add({.name = "tier2_singular_eps0", .tier = 2, .eps = 0.0, .lambda_v = 0.0, .lambda_q = 0.0});
  add({.name = "tier2_no_backtrack", .tier = 2, .max_backtrack = 0});
  add({.name = "tier3_K3_masks_D8", .tier = 3, .T = 5, .K = 3, .D = 8, .masks = true, .seed = 5});
  add({.name = "tier3_small_N", .tier = 3, .N = 37});
  add({.name = "tier2_zero_sa", .tier = 2, .T = 8, .G = 31, .N = 1000, .leaves = std::vector<int32_t>(8, 31), .zero_sa = true});
  add({.name = "tier2_zero_sa_masks_K3", .tier = 2, .K = 3, .masks = true, .zero_sa = true});
  add({.name = "tier2_zero_sa_poison", .tier = 2, .zero_sa = true, .poison = true});
  add({.name = "tier2_zero_sa_shared", .tier = 2, .T = 8, .G = 31, .N = 1000, .leaves = std::vector<int32_t>(8, 31),
       .zero_sa = true, .share_maps = true});
  add({.name = "tier2_zero_sa_masks_K3_shared", .tier = 2, .K = 3, .masks = true, .zero_sa = true, .share_maps = true});
  add({.name = "tier2_shared", .tier = 2, .share_maps = true});
  add({.name = "tier3_zero_sa_shared_H1", .tier = 3, .H = 1, .zero_sa = true, .share_maps = true});
  add({.name = "tier2_poison", .tier = 2, .poison = true});
  add({.name = "tier1_poison", .tier = 1, .poison = true});
  // Enough rows for the chunk lanes' blocks of eight rows (64 chunks of 8 or
  // more), with several outputs, an odd head count (a head without a pair)
  // and token trees of more than 32 leaves.
  add({.name = "tier1_K3_H3_blocks", .tier = 1, .T = 5, .H = 3, .K = 3, .G = 7, .N = 1100});
  add({.name = "tier2_H3_40_leaves_blocks", .tier = 2, .T = 4, .H = 3, .G = 33, .N = 1300, .leaves = {40, 3, 31, 33}});
  add({.name = "tier2_D9", .tier = 2, .D = 9, .N = 100});
  add({.name = "tier2_one_row", .tier = 2, .N = 1});
  add({.name = "tier2_no_rows", .tier = 2, .N = 0});
  return cases;
}

class AttentionEquivalenceTest : public testing::TestWithParam<Case> {};

TEST_P(AttentionEquivalenceTest, ForwardUnderEveryOptionCombination) {
  const Case& c = GetParam();
  Pair p(c);
  p.BuildTables();
  ExpectSameState(p.lib, p.ref);
  // A fixed walk through all 64 option sets, frozen and not, so that each
  // call starts from whatever the earlier ones left.
  bool shared = false;
  for (int i = 0; i < 128; ++i) {
    const int bits = (i * 37 + 11) % 64;
    const bool frozen = i % 5 == 2;
    SCOPED_TRACE(testing::Message() << "call " << i << " options " << bits << " frozen " << frozen);
    if (i % 3 == 1) {
      // The pass that also sums Q's row terms leaves the same state and the
      // same Q as a pass followed by EvaluateQ.
      const double rows = p.engine.ForwardRowObjective(p.lib.params, p.lib.readout, p.lib.self_attention, p.lib.grad,
                                                        p.lib.hess, p.lib.work, frozen, OptsFromBits(bits));
      p.model.Forward(frozen, OptsFromBits(bits));
      ExpectSameDouble(p.refitter.ObjectiveFromRows(rows), p.model.EvaluateQ(), "Q from the pass");
    } else {
      p.Forward(frozen, OptsFromBits(bits));
    }
    ExpectSameState(p.lib, p.ref);
    shared = shared || p.lib.work.maps_shared;
    if (HasFailure()) return;
  }
  p.Q("Q");
  // Uniform maps with every leaf in range are kept once when they may be.
  EXPECT_EQ(shared, c.share_maps && c.zero_sa && c.tier >= 2);
}

// Passes that keep little (as the trainer's line-search trials and closing
// passes do) sum Q in the chunk lanes, eight chunks side by side; what they
// keep and the Q they sum agree with the full reference pass.
TEST_P(AttentionEquivalenceTest, LeanPassesSumQAndKeepOutputsAsTheFullPass) {
  const Case& c = GetParam();
  Pair p(c);
  p.BuildTables();
  p.Forward(c.frozen, ForwardOpts::All());
  const uint8_t keeps[] = {0, kKeepMix | kKeepOutput, kKeepOutput, kKeepMix};
  for (int i = 0; i < 12; ++i) {
    ForwardOpts opts;
    opts.readout = i % 3 != 2;
    opts.self_attn = i % 2 == 0;
    opts.keep = keeps[i % 4];
    const bool frozen = c.frozen && i % 5 == 0;
    SCOPED_TRACE(testing::Message() << "pass " << i);
    const double rows = p.engine.ForwardRowObjective(p.lib.params, p.lib.readout, p.lib.self_attention, p.lib.grad,
                                                      p.lib.hess, p.lib.work, frozen, opts);
    p.model.Forward(frozen, opts);
    ExpectSameDouble(p.refitter.ObjectiveFromRows(rows), p.model.EvaluateQ(), "Q from the pass");
    if (opts.keep & kKeepOutput) ExpectBits(p.lib.work.output, p.ref.work.output, "output");
    if (opts.keep & kKeepMix) ExpectBits(p.lib.work.token_mix, p.ref.work.token_mix, "token_mix");
    if (HasFailure()) return;
  }
}

TEST_P(AttentionEquivalenceTest, InnerRefitStepsAndLineSearch) {
  const Case& c = GetParam();
  Pair p(c);
  p.BuildTables();
  p.Forward(c.frozen, ForwardOpts::All());
  p.refitter.BuildCSR();
  p.model.BuildCSR();
  ExpectBits(p.refitter.csr.leaf_counts, p.model.csr.leaf_counts, "csr leaf_counts");
  ExpectBits(p.refitter.csr.offsets, p.model.csr.offsets, "csr offsets");
  ExpectBits(p.refitter.csr.rows, p.model.csr.rows, "csr rows");
  ExpectSameState(p.lib, p.ref);
  // Q0 as the trainer takes it, then one forcing the backtracking (and, with
  // Q still too high, the rollback), then one accepted at once.
  const double shifts[] = {0.0, -1e-3, -1e9, std::numeric_limits<double>::infinity(), 0.0};
  for (int step = 0; step < 5; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    const double q0 = p.refitter.EvaluateQ();
    ExpectSameDouble(q0, p.model.EvaluateQ(), "q0");
    p.refitter.RefitValues();
    p.model.RefitValues();
    ExpectSameState(p.lib, p.ref);
    p.search.SaveState();
    p.model.SaveState();
    if (!c.frozen) {
      p.refitter.RefitReadout();
      p.model.RefitReadout();
      {
        SCOPED_TRACE("RefitReadout");
        ExpectSameState(p.lib, p.ref);
      }
      p.refitter.RefitSelfAttn();
      p.model.RefitSelfAttn();
      {
        SCOPED_TRACE("RefitSelfAttn");
        ExpectSameState(p.lib, p.ref);
      }
      p.refitter.RefitHeads();
      p.model.RefitHeads();
      {
        SCOPED_TRACE("RefitHeads");
        ExpectSameState(p.lib, p.ref);
      }
    }
    p.Q("Q after the refits");
    const double q_check = q0 + shifts[step];
    EXPECT_EQ(p.search.Check(q_check), p.model.Check(q_check));
    {
      SCOPED_TRACE("Check");
      ExpectSameState(p.lib, p.ref);
      ExpectSameParamBits(p.search.saved, p.model.saved);
    }
    if (HasFailure()) return;
  }
  // A last full pass with head statistics, then the diversity term they feed.
  p.Forward(false, ForwardOpts::All());
  p.Forward(false, ForwardOpts::All());
  ExpectSameState(p.lib, p.ref);
  p.Q("final Q");
}

INSTANTIATE_TEST_SUITE_P(Blocks, AttentionEquivalenceTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace orvane
