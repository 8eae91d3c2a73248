/*
 * Tests IclModel's parameter registry. Build registers every tensor of a shape back to back in one
 * float store, recording each tensor's offset and a name index. FloatCount predicts the store size
 * without building and returns kCountOutOfRange for negative fields or totals past 64 bits. The
 * checks compare Build against hand-written orders and a 128-bit closed form. They also confirm
 * that a rejected Build or Register leaves dims, store and registry untouched, while a successful
 * rebuild keeps the target statistics and zeroes the weights.
 */
#include "orvane/icl/network/icl_model.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "icl/dims_fixture.h"
#include "orvane/core/errors.h"

namespace orvane::icl {
namespace {

using testing_dims::DefaultDims;
using testing_dims::SmallDims;

// The default F = 10 binary shape with each of the changes applied in turn.
template <class... Change>
std::vector<IclDims> Variants(Change... changes) {
  // Each lambda edits its own fresh copy of the default shape, so the changes never accumulate;
  // the results keep argument order.
  const auto changed = [](auto change) {
    IclDims dims = DefaultDims(10, true, 1);
    change(dims);
    return dims;
  };
  return {changed(changes)...};
}

// The float count written as one closed sum, in 128 bits.
unsigned __int128 ClosedFormCount(const IclDims& s) {
  using U = unsigned __int128;
  // Letters as in the test messages: F features, C class embeddings, K outputs, d cell width, r
  // row width, G grid layers, T row layers, Q queries, m feed-forward multiplier. 128-bit
  // arithmetic keeps even the all-INT32_MAX shape exact.
  const U F = s.n_features, C = s.n_classes, K = s.n_out, d = s.d_model, r = s.row_dim, G = s.grid_layers,
          T = s.icl_layers, Q = s.cls_queries, m = s.ffn_mult;
  // A classifier stores a C x r class-embedding table, a regression two r-long vectors (lb.wy and
  // lb.by in the registration test).
  const U label = s.is_classification ? C * r : 2 * r;
  // Term by term: column weights and biases plus the missing vector (2Fd + d); per grid layer two
  // attention groups of 4d^2 + 2d and a feed-forward group of 2md^2 + md + 3d; then compression
  // norm, queries, Wc, Wz and bias. After that come the label term plus the r-long null vector,
  // per row layer 4r^2 + 2mr^2 + mr + 5r, and the head norm, r x K weights and K biases.
  return 2 * F * d + d + G * (8 * d * d + 2 * m * d * d + m * d + 7 * d) + (2 * d + Q * d + d * d + Q * d * r + r) +
         label + r + T * (4 * r * r + 2 * m * r * r + m * r + 5 * r) + (2 * r + r * K + K);
}

TEST(IclModelTest, DefaultShapesHoldTheirFloatsAndTensors) {
  struct Case {
    const char* what;
    IclDims dims;
    size_t floats;
    size_t tensors;
  };
  // Regression and binary differ by one tensor but not in floats: with C = 2 the table is 2r = 256
  // floats, the same as lb.wy plus lb.by. Three classes add one r-row to the table, two head
  // columns and two biases: 716545 + 128 + 256 + 2 = 716931.
  const Case cases[] = {
      {"regression", DefaultDims(10, false, 1), 716545, 118},
      {"binary", DefaultDims(10, true, 1), 716545, 117},
      {"three classes", DefaultDims(10, true, 3), 716931, 117},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IclModel model;
    model.Build(c.dims);
    EXPECT_EQ(model.params.size(), c.floats);
    EXPECT_EQ(model.tensors.size(), c.tensors);
    EXPECT_EQ(IclModel::FloatCount(c.dims), c.floats);
    EXPECT_EQ(model.dims, c.dims);
    // 1344 = 2 * 10 * 64 + 64; the two 64-long norm vectors before Wq give 1472.
    EXPECT_EQ(model.Off("g0.fa.ln_g"), 1344u);  // 2Fd + d
    EXPECT_EQ(model.Off("g0.fa.Wq"), 1472u);    // 2Fd + 3d
    // hd.b is registered last and ends the store exactly.
    EXPECT_EQ(model.Off("hd.b") + model.tensors.back().size, model.params.size());
    EXPECT_EQ(model.tensors.back().name, "hd.b");
  }
}

TEST(IclModelTest, RegistryIsBackToBackUniqueAndIndexed) {
  IclModel model;
  model.Build(DefaultDims(10, false, 1));
  std::set<std::string> names;
  size_t end = 0;
  for (size_t i = 0; i < model.tensors.size(); ++i) {
    const IclModel::TensorInfo& t = model.tensors[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.offset, end);
    end += t.size;
    EXPECT_TRUE(names.insert(t.name).second);
    EXPECT_EQ(model.name_index[i].first, t.name);
    EXPECT_EQ(model.name_index[i].second, i);
    EXPECT_EQ(model.Off(t.name), t.offset);
    // Weight decay applies to the projection matrices, never to the class
    // embedding, gains, biases or the other vectors.
    const bool matrix = t.name.find(".W") != std::string::npos && t.name != "lb.Wy";
    EXPECT_EQ(t.decay, matrix);
  }
  EXPECT_EQ(end, model.params.size());
  EXPECT_EQ(model.name_index.size(), model.tensors.size());
}

// The registration order is the weight layout of model files.
TEST(IclModelTest, RegistrationOrderAndSizesOfASmallNetwork) {
  // The sizes below read as F 3, d 4, r 8, Q 2 and, after this change, m 3. lb.Wy is 3 class rows
  // of 8, and hd.W holds 8 x 2 outputs.
  IclDims dims = SmallDims();
  dims.ffn_mult = 3;
  struct Expect {
    const char* name;
    size_t size;
  };
  const std::vector<Expect> classifier = {
      {"emb.w_col", 12},   {"emb.b_col", 12},   {"emb.u_miss", 4},   {"g0.fa.ln_g", 4},   {"g0.fa.ln_b", 4},
      {"g0.fa.Wq", 16},    {"g0.fa.Wk", 16},    {"g0.fa.Wv", 16},    {"g0.fa.Wo", 16},    {"g0.sa.ln_g", 4},
      {"g0.sa.ln_b", 4},   {"g0.sa.Wq", 16},    {"g0.sa.Wk", 16},    {"g0.sa.Wv", 16},    {"g0.sa.Wo", 16},
      {"g0.ff.ln_g", 4},   {"g0.ff.ln_b", 4},   {"g0.ff.W1", 48},    {"g0.ff.b1", 12},    {"g0.ff.W2", 48},
      {"g0.ff.b2", 4},     {"rc.ln_g", 4},      {"rc.ln_b", 4},      {"rc.u", 8},         {"rc.Wc", 16},
      {"rc.Wz", 64},       {"rc.bz", 8},        {"lb.Wy", 24},       {"lb.u_null", 8},    {"t0.at.ln_g", 8},
      {"t0.at.ln_b", 8},   {"t0.at.Wq", 64},    {"t0.at.Wk", 64},    {"t0.at.Wv", 64},    {"t0.at.Wo", 64},
      {"t0.ff.ln_g", 8},   {"t0.ff.ln_b", 8},   {"t0.ff.W1", 192},   {"t0.ff.b1", 24},    {"t0.ff.W2", 192},
      {"t0.ff.b2", 8},     {"hd.ln_g", 8},      {"hd.ln_b", 8},      {"hd.W", 16},        {"hd.b", 2},
  };
  std::vector<Expect> regression = classifier;
  // Position 27 is lb.Wy; regression puts the two 8-long vectors in its place, so every later
  // tensor moves one slot on.
  regression.erase(regression.begin() + 27);  // lb.Wy
  regression.insert(regression.begin() + 27, {{"lb.wy", 8}, {"lb.by", 8}});
  for (bool classification : {true, false}) {
    SCOPED_TRACE(classification ? "classifier" : "regression");
    dims.is_classification = classification;
    const std::vector<Expect>& expect = classification ? classifier : regression;
    IclModel model;
    model.Build(dims);
    ASSERT_EQ(model.tensors.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
      EXPECT_EQ(model.tensors[i].name, expect[i].name);
      EXPECT_EQ(model.tensors[i].size, expect[i].size) << expect[i].name;
    }
  }
}

TEST(IclModelTest, LayerPrefixesArePlainDecimal) {
  IclDims dims = DefaultDims(2, true, 1);
  dims.d_model = 8;
  dims.row_dim = 8;
  dims.grid_layers = 11;
  dims.icl_layers = 12;
  IclModel model;
  model.Build(dims);
  EXPECT_NO_THROW(model.Off("g10.ff.b2"));
  EXPECT_NO_THROW(model.Off("t11.at.Wo"));
  // With 11 grid layers the prefixes run g0 to g10, and a zero-padded prefix is not an alias.
  EXPECT_THROW(model.Off("g11.fa.Wq"), TrainError);
  EXPECT_THROW(model.Off("g01.fa.Wq"), TrainError);
  // 3 embedding tensors, 18 per grid layer (three groups of six), 6 compression tensors, lb.Wy,
  // lb.u_null, 12 per row layer and 4 head tensors.
  EXPECT_EQ(model.tensors.size(), 3u + 18 * 11 + 6 + 1 + 1 + 12 * 12 + 4);
}

TEST(IclModelTest, FloatCountEqualsBuildAndTheClosedForm) {
  // Edges included: zero features, zero layers of either kind, m = 1, and widths far from the
  // default.
  const std::vector<IclDims> shapes = Variants(
      [](IclDims&) {},
      [](IclDims& s) { s.is_classification = false, s.n_classes = 0; },
      [](IclDims& s) { s.n_classes = 7, s.n_out = 7; },
      [](IclDims& s) { s.n_features = 1; },
      [](IclDims& s) { s.n_features = 0; },
      [](IclDims& s) { s.grid_layers = 0; },
      [](IclDims& s) { s.icl_layers = 0; },
      [](IclDims& s) { s.ffn_mult = 1; },
      [](IclDims& s) { s.ffn_mult = 4, s.n_out = 5; },
      [](IclDims& s) { s.cls_queries = 16, s.d_model = 8, s.row_dim = 24; },
      [](IclDims& s) { s.d_model = 256, s.row_dim = 512, s.grid_layers = 1, s.icl_layers = 1, s.n_features = 3; },
      [](IclDims& s) { s.grid_layers = 8, s.icl_layers = 12, s.d_model = 16, s.row_dim = 32; });
  for (const IclDims& dims : shapes) {
    SCOPED_TRACE(testing::Message() << "F " << dims.n_features << " C " << dims.n_classes << " K " << dims.n_out
                                    << " d " << dims.d_model << " r " << dims.row_dim << " G " << dims.grid_layers
                                    << " T " << dims.icl_layers << " Q " << dims.cls_queries << " m "
                                    << dims.ffn_mult << " cls " << dims.is_classification);
    IclModel model;
    model.Build(dims);
    EXPECT_EQ(IclModel::FloatCount(dims), model.params.size());
    EXPECT_EQ(static_cast<unsigned __int128>(model.params.size()), ClosedFormCount(dims));
  }
}

// A reader compares a stored weight count with FloatCount before sizing
// anything, for dimensions straight from a file: wild values must neither
// wrap nor cost time.
TEST(IclModelTest, FloatCountOfWildShapesIsExactOrOutOfRange) {
  // Every shape starts from the default F = 10 binary one, so each change shows which factors push
  // the count past 64 bits.
  const std::vector<IclDims> shapes = Variants(
      [](IclDims& s) { s.n_features = INT32_MAX; },
      [](IclDims& s) { s.n_classes = INT32_MAX, s.n_out = INT32_MAX; },
      [](IclDims& s) { s.grid_layers = INT32_MAX, s.icl_layers = INT32_MAX; },  // per-layer sizes times the count
      [](IclDims& s) { s.d_model = INT32_MAX, s.grid_layers = 0, s.cls_queries = 0, s.row_dim = 0; },  // near 2^62
      [](IclDims& s) { s.d_model = INT32_MAX; },  // G * 8d^2 passes 2^64
      [](IclDims& s) { s.row_dim = INT32_MAX, s.ffn_mult = INT32_MAX; },
      [](IclDims& s) { s.cls_queries = INT32_MAX, s.d_model = INT32_MAX, s.row_dim = INT32_MAX; },  // Qdr ~ 2^93
      [](IclDims& s) {
        s.n_features = s.n_classes = s.n_out = s.d_model = s.row_dim = s.grid_layers = s.icl_layers =
            s.cls_queries = s.ffn_mult = INT32_MAX;
      });
  for (const IclDims& dims : shapes) {
    SCOPED_TRACE(testing::Message() << "F " << dims.n_features << " d " << dims.d_model << " r " << dims.row_dim
                                    << " G " << dims.grid_layers << " Q " << dims.cls_queries << " m "
                                    << dims.ffn_mult);
    const unsigned __int128 exact = ClosedFormCount(dims);
    // An exact count at or above UINT64_MAX is expected back as the sentinel, never as a wrapped
    // value.
    const uint64_t expect = exact >= UINT64_MAX ? IclModel::kCountOutOfRange : static_cast<uint64_t>(exact);
    EXPECT_EQ(IclModel::FloatCount(dims), expect);
  }
  // INT32_MAX layers of each kind still fit: at d 64 and r 128 each layer holds fewer than 2^18
  // floats, so the total stays under 2^50.
  EXPECT_NE(IclModel::FloatCount(shapes[2]), IclModel::kCountOutOfRange);
  EXPECT_EQ(IclModel::FloatCount(shapes.back()), IclModel::kCountOutOfRange);
}

TEST(IclModelTest, NegativeSizeFieldsAreOutOfRange) {
  // Pointers to the nine fields that size some tensor; heads is left out since no registered size
  // uses it.
  int32_t IclDims::*const fields[] = {&IclDims::n_features, &IclDims::n_classes,   &IclDims::n_out,
                                      &IclDims::d_model,    &IclDims::row_dim,     &IclDims::grid_layers,
                                      &IclDims::icl_layers, &IclDims::cls_queries, &IclDims::ffn_mult};
  for (size_t i = 0; i < std::size(fields); ++i) {
    for (int32_t value : {-1, INT32_MIN}) {
      IclDims dims = DefaultDims(10, true, 1);
      // Both -1 and INT32_MIN are expected to give the sentinel rather than a count.
      dims.*fields[i] = value;
      SCOPED_TRACE(testing::Message() << "field " << i << " = " << value);
      EXPECT_EQ(IclModel::FloatCount(dims), IclModel::kCountOutOfRange);
    }
  }
  // Fields that size nothing do not make the count out of range.
  IclDims regression = DefaultDims(10, false, 1);
  regression.n_classes = -1;
  regression.heads = -4;
  // A regression ignores n_classes (its label term is 2r) and heads sizes nothing, so the default
  // count 716545 stands.
  EXPECT_EQ(IclModel::FloatCount(regression), 716545u);
}

TEST(IclModelTest, BuildRefusesAnOutOfRangeShapeAndKeepsTheStore) {
  IclModel model;
  model.Build(DefaultDims(10, true, 1));
  // A marker that would be lost if Build cleared or resized the store before rejecting the shape.
  model.params[5] = 2.5f;
  const std::vector<float> params = model.params;
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    IclDims wild = DefaultDims(10, true, 1);
    if (which == 0) wild.n_features = -3;
    // Q d r near 2^93 overflows even though every field is positive.
    if (which == 1) wild.cls_queries = wild.d_model = wild.row_dim = INT32_MAX;
    EXPECT_THROW(model.Build(wild), TrainError);
    // Dims, store, registry and index must all still describe the earlier binary build of 117
    // tensors.
    EXPECT_EQ(model.dims, DefaultDims(10, true, 1));
    EXPECT_EQ(model.params, params);
    EXPECT_EQ(model.tensors.size(), 117u);
    EXPECT_EQ(model.name_index.size(), 117u);
  }
}

TEST(IclModelTest, RegisterNeverWrapsTheParameterCount) {
  IclModel model;
  model.Register("a", 5, false);
  // 5 + (SIZE_MAX - 2) would wrap to 2; the call is expected to throw std::length_error before
  // adding anything.
  EXPECT_THROW(model.Register("b", SIZE_MAX - 2, true), std::length_error);
  EXPECT_EQ(model.params.size(), 5u);
  ASSERT_EQ(model.tensors.size(), 1u);
  EXPECT_EQ(model.name_index.size(), 1u);
  // After the failure the next tensor still lands at offset 5.
  model.Register("c", 3, true);
  EXPECT_EQ(model.Off("c"), 5u);
  EXPECT_EQ(model.params.size(), 8u);
}

TEST(IclModelTest, RebuildKeepsTargetStatisticsAndZeroesWeights) {
  IclModel model;
  model.Build(DefaultDims(10, false, 1));
  model.target_mean = 3.5;
  model.target_scale = 0.25;
  // The first pass rebuilds the same shape, the second a narrower F = 4; the tensor count is 118
  // both times since F changes only sizes.
  for (const IclDims& dims : {DefaultDims(10, false, 1), DefaultDims(4, false, 1)}) {
    SCOPED_TRACE(dims.n_features);
    // Init before each Build leaves nonzero weights for Build to clear.
    model.Init(7);
    model.Build(dims);
    EXPECT_EQ(model.target_mean, 3.5);
    EXPECT_EQ(model.target_scale, 0.25);
    EXPECT_EQ(model.dims, dims);
    EXPECT_EQ(model.params.size(), IclModel::FloatCount(dims));
    EXPECT_EQ(model.tensors.size(), 118u);
    for (float v : model.params) ASSERT_EQ(v, 0.0f);
  }
}

TEST(IclModelTest, UnknownTensorThrowsWithItsName) {
  IclModel model;
  model.Build(DefaultDims(10, true, 1));
  // Wrong case, a trailing space, the empty name, a regression-only tensor in a classifier, and a
  // grid layer past the three built.
  for (const char* name : {"hd.w", "hd.W ", "", "lb.wy", "g3.fa.Wq"}) {
    SCOPED_TRACE(name);
    try {
      model.Off(name);
      ADD_FAILURE() << "no throw";
    } catch (const TrainError& e) {
      EXPECT_EQ(std::string(e.what()), "IclModel: unknown tensor '" + std::string(name) + "'");
    }
  }
  // A failed lookup registers nothing.
  EXPECT_EQ(model.tensors.size(), 117u);
}

TEST(IclModelTest, GroupsRegisterTheirSixTensors) {
  IclModel model;
  model.Register("x", 2, false);
  // An attention group of width 3 is two 3-long norm vectors and four 3 x 3 matrices.
  model.RegisterAttention("p", 3);
  // Here the third argument is the hidden width: q.W1 is 3 x 5 and q.b1 has 5 floats.
  model.RegisterFfn("q", 3, 5);
  const std::vector<std::pair<std::string, size_t>> expect = {
      {"x", 2},      {"p.ln_g", 3}, {"p.ln_b", 3}, {"p.Wq", 9}, {"p.Wk", 9},  {"p.Wv", 9}, {"p.Wo", 9},
      {"q.ln_g", 3}, {"q.ln_b", 3}, {"q.W1", 15},  {"q.b1", 5}, {"q.W2", 15}, {"q.b2", 3}};
  ASSERT_EQ(model.tensors.size(), expect.size());
  size_t end = 0;
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(model.tensors[i].name, expect[i].first);
    EXPECT_EQ(model.tensors[i].size, expect[i].second);
    // Offsets follow registration order with no gaps, continuing after the single "x".
    EXPECT_EQ(model.tensors[i].offset, end);
    end += expect[i].second;
  }
  EXPECT_EQ(model.params.size(), end);
}

}  // namespace
}  // namespace orvane::icl
