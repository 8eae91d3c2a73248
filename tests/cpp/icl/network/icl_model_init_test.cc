#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "icl/dims_fixture.h"
#include "orvane/icl/network/icl_model.h"

namespace orvane::icl {
namespace {

// One normal draw written out from the generator, independently of the library.
float Draw(Rng& rng, double s) {
  double u1 = rng.Uniform();
  if (u1 < 1e-12) u1 = 1e-12;
  const double u2 = rng.Uniform();
  return static_cast<float>(s * (std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2)));
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Replays the expected initialisation: the tensors with a standard deviation
// in `normal` draw from one stream in registry order, gains are 1, the rest 0.
std::vector<float> Expected(const IclModel& model, uint64_t seed, const std::map<std::string, double>& normal) {
  std::vector<float> out(model.params.size(), 0.0f);
  Rng rng(seed ^ 0x1C1B5);
  for (const IclModel::TensorInfo& t : model.tensors) {
    const auto it = normal.find(t.name);
    for (size_t i = 0; i < t.size; ++i) {
      if (it != normal.end()) {
        out[t.offset + i] = Draw(rng, it->second);
      } else if (EndsWith(t.name, ".ln_g")) {
        out[t.offset + i] = 1.0f;
      }
    }
  }
  return out;
}

void ExpectBitEqual(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0) << "index " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Every standard deviation of a small network worked out by hand: d = 4,
// r = 8, m = 2, Q = 2, one layer of each kind, so R = sqrt(2 * (3 + 2 + 2)).
TEST(IclModelInitTest, SmallNetworkDrawsInRegistryOrderWithFanInScales) {
  IclDims dims = testing_dims::SmallDims();
  const double R = std::sqrt(14.0);
  const double grid_qkv = 1.0 / 2.0;                             // 1/sqrt(d)
  const double grid_out = 1.0 / (R * 2.0);                       // 1/(R sqrt(d))
  const double grid_w2 = 1.0 / (R * std::sqrt(8.0));             // 1/(R sqrt(d m))
  const double row_qkv = 1.0 / std::sqrt(8.0);                   // 1/sqrt(r)
  const double row_out = 1.0 / (R * std::sqrt(8.0));
  const double row_w2 = 1.0 / (R * 4.0);                         // 1/(R sqrt(r m))
  for (bool classification : {true, false}) {
    SCOPED_TRACE(classification ? "classifier" : "regression");
    dims.is_classification = classification;
    std::map<std::string, double> normal = {
        {"emb.w_col", 0.5},       {"g0.fa.Wq", grid_qkv},   {"g0.fa.Wk", grid_qkv}, {"g0.fa.Wv", grid_qkv},
        {"g0.fa.Wo", grid_out},   {"g0.sa.Wq", grid_qkv},   {"g0.sa.Wk", grid_qkv}, {"g0.sa.Wv", grid_qkv},
        {"g0.sa.Wo", grid_out},   {"g0.ff.W1", grid_qkv},   {"g0.ff.W2", grid_w2},  {"rc.u", 0.5},
        {"rc.Wc", 0.5},           {"rc.Wz", 1.0 / std::sqrt(8.0)},                  {"t0.at.Wq", row_qkv},
        {"t0.at.Wk", row_qkv},    {"t0.at.Wv", row_qkv},    {"t0.at.Wo", row_out},  {"t0.ff.W1", row_qkv},
        {"t0.ff.W2", row_w2},     {"hd.W", 1.0 / std::sqrt(8.0)}};
    normal[classification ? "lb.Wy" : "lb.wy"] = 1.0 / std::sqrt(8.0);
    for (uint64_t seed : {0ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
      SCOPED_TRACE(seed);
      IclModel model;
      model.Build(dims);
      model.Init(seed);
      ExpectBitEqual(model.params, Expected(model, seed, normal));
    }
  }
}

TEST(IclModelInitTest, DefaultNetworkIsReproducibleWithUnitGainsAndZeroBiases) {
  for (bool classification : {true, false}) {
    SCOPED_TRACE(classification ? "classifier" : "regression");
    const IclDims dims = testing_dims::DefaultDims(10, classification, 1);
    IclModel a, b, c;
    a.Build(dims);
    b.Build(dims);
    c.Build(dims);
    a.Init(123);
    b.Init(123);
    c.Init(124);
    ExpectBitEqual(a.params, b.params);
    EXPECT_NE(a.params, c.params);
    size_t drawn = 0;
    for (const IclModel::TensorInfo& t : a.tensors) {
      SCOPED_TRACE(t.name);
      const bool gain = EndsWith(t.name, ".ln_g");
      const bool zero = EndsWith(t.name, ".ln_b") || EndsWith(t.name, ".b1") || EndsWith(t.name, ".b2") ||
                        t.name == "emb.b_col" || t.name == "emb.u_miss" || t.name == "rc.bz" ||
                        t.name == "lb.by" || t.name == "lb.u_null" || t.name == "hd.b";
      for (size_t i = 0; i < t.size; ++i) {
        const float v = a.params[t.offset + i];
        if (gain) {
          ASSERT_EQ(v, 1.0f);
        } else if (zero) {
          ASSERT_EQ(v, 0.0f);
        } else {
          ASSERT_TRUE(std::isfinite(v));
        }
      }
      if (!gain && !zero) drawn += t.size;
    }
    // Everything else is drawn: about one float in 7e5 may be exactly zero.
    size_t zeros = 0;
    for (float v : a.params) zeros += v == 0.0f;
    EXPECT_LT(zeros, a.params.size() - drawn + 5);
  }
}

// Seeding is seed ^ 0x1C1B5, so the seeds 0 and 0x1C1B5 trade generators.
TEST(IclModelInitTest, SeedIsXoredWithTheInitConstant) {
  IclDims dims;
  dims.n_features = 10;
  for (const auto& [seed, stream] : {std::pair<uint64_t, uint64_t>{0, 0x1C1B5}, {0x1C1B5, 0}}) {
    SCOPED_TRACE(seed);
    IclModel model;
    model.Build(dims);
    model.Init(seed);
    Rng rng(stream);
    // emb.w_col is the first tensor; its scale is 1/sqrt(d) = 1/8.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(model.params[i], Draw(rng, 0.125)) << i;
  }
}

// Hand-registered tensors reach the rules by name: round half away from zero
// of a non-square root (sqrt 6 = 2.45 -> 2, sqrt 7 = 2.65 -> 3), exact names
// against suffixes, and rules in table order. Default dims: G 3, T 4, m 2,
// d 64, r 128, Q 4, so R = sqrt(2 * (9 + 8 + 2)).
TEST(IclModelInitTest, RulesMatchNamesAndRoundTheFanIn) {
  IclModel model;
  const double R = std::sqrt(38.0);
  const std::vector<std::pair<std::string, size_t>> registry = {
      {"a.Wq", 6},   {"a.Wk", 7},   {"a.Wv", 9},  {"x.ln_g", 3},     {"a.Wo", 7},      {"a.W2", 14},
      {"a.W1", 12},  {"rc.Wz", 5},  {"lb.Wy", 2}, {"xrc.Wc", 4},     {"emb.w_colx", 2}, {"hd.W", 3},
      {"hd.w", 3},   {"rc.u", 2},   {"b.ln_gx", 2}, {"lb.wy", 2},    {"rc.Wc", 2},     {"emb.w_col", 1}};
  for (const auto& [name, size] : registry) model.Register(name, size, false);
  const std::map<std::string, double> normal = {
      {"a.Wq", 1.0 / std::sqrt(2.0)},
      {"a.Wk", 1.0 / std::sqrt(3.0)},
      {"a.Wv", 1.0 / std::sqrt(3.0)},
      {"a.Wo", 1.0 / (R * std::sqrt(3.0))},
      {"a.W2", 1.0 / (R * std::sqrt(3.0 * 2.0))},  // 14 / m = 7 -> 3
      {"a.W1", 1.0 / std::sqrt(2.0)},              // 12 / m = 6 -> 2
      {"rc.Wz", 1.0 / 16.0},                       // 1/sqrt(Q d), whatever its size
      {"lb.Wy", 1.0 / std::sqrt(128.0)},
      {"hd.W", 1.0 / std::sqrt(128.0)},
      {"rc.u", 1.0 / 8.0},
      {"lb.wy", 1.0 / std::sqrt(128.0)},
      {"rc.Wc", 1.0 / 8.0},
      {"emb.w_col", 1.0 / 8.0},
  };
  model.Init(9);
  ExpectBitEqual(model.params, Expected(model, 9, normal));
}

TEST(FillNormalTest, WritesAtTheOffsetAndUsesTwoDrawsPerValue) {
  std::vector<float> params(10, -1.0f);
  Rng rng(5), ref(5);
  FillNormal(0.3, params.data(), rng, 3, 4);
  for (size_t i = 0; i < 10; ++i) {
    if (i < 3 || i >= 7) {
      EXPECT_EQ(params[i], -1.0f);
    } else {
      EXPECT_EQ(params[i], Draw(ref, 0.3)) << i;
    }
  }
  EXPECT_EQ(rng.s0, ref.s0);
  EXPECT_EQ(rng.s1, ref.s1);
}

// A zero state makes every uniform 0: u1 is raised to 1e-12 and cos(0) = 1.
TEST(FillNormalTest, TinyFirstUniformIsRaised) {
  Rng rng(0);
  rng.s0 = 0;
  rng.s1 = 0;
  float v = 0.0f;
  FillNormal(2.0, &v, rng, 0, 1);
  EXPECT_EQ(v, static_cast<float>(2.0 * (std::sqrt(-2.0 * std::log(1e-12)) * 1.0)));
  EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace orvane::icl
