/*
 * Tests the tier-5 ICL body encoding written by WriteIclBody and read by ReadIclBody. A saved
 * state from MakeIclSaved is encoded, one field is patched at a fixed byte offset, and the exact
 * message of the resulting IOError is compared. Decode also requires the reader to end exactly at
 * the body's end, so a round trip that leaves bytes unread fails. The offsets assume the body is a
 * tag byte, ten i32 dims, a flag byte, two f64 target statistics, the weight count, and then the
 * weights and a context snapshot.
 */
#include "orvane/model_io/icl_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model_io/icl_fixtures.h"
#include "orvane/core/errors.h"

namespace orvane {
namespace {

using model_io::Bytes;
using test_models::IclShape;
using test_models::MakeIclSaved;

Bytes Encode(const IclSaved& saved) {
  Bytes out;
  model_io::WriteIclBody(out, saved);
  return out;
}

std::shared_ptr<IclSaved> Decode(const Bytes& body) {
  model_io::ByteReader in(body.data(), body.size());
  auto saved = model_io::ReadIclBody(in);
  // The read must consume the whole body, neither stopping short nor reading past it.
  EXPECT_EQ(in.pos(), body.size());
  return saved;
}

// Returns an empty string when the body decodes, so a test can also check that a load succeeds.
std::string DecodeError(const Bytes& body) {
  try {
    Decode(body);
    return "";
  } catch (const IOError& e) {
    return e.what();
  }
}

// Offsets in the body: tag 0, dims 1..40, flag 41, mean 42, scale 50, n 58,
// weights from 62, then rows, cols and the four snapshot blocks.
constexpr size_t kDims = 1, kFlag = 41, kMean = 42, kScale = 50, kCount = 58, kWeights = 62;

// These helpers copy raw bytes in host order, matching the little-endian file only on
// little-endian hosts.
void PutI32At(Bytes& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }
void PutF64At(Bytes& b, size_t at, double v) { std::memcpy(&b[at], &v, 8); }
void PutF32At(Bytes& b, size_t at, float v) { std::memcpy(&b[at], &v, 4); }
int32_t I32At(const Bytes& b, size_t at) {
  int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

TEST(IclBodyTest, LayoutAndBitExactRoundTrip) {
  for (const IclShape& shape : {IclShape{}, IclShape{4, 3, false, 7, 9}, IclShape{2, 1, true, 6, 2},
                                IclShape{3, 1, false, 0, 5}}) {
    SCOPED_TRACE(testing::Message() << "classes " << shape.num_class << " regression " << shape.regression
                                    << " rows " << shape.context_rows);
    const auto saved = MakeIclSaved(shape);
    const Bytes body = Encode(*saved);
    const size_t n = saved->model.params.size();
    const size_t cells = static_cast<size_t>(shape.context_rows * shape.features);
    // After the weights come rows and cols (8 bytes), then per cell a 4-byte value and a 1-byte
    // missing flag. Then come a 4-byte label and a 4-byte row id per row.
    EXPECT_EQ(body.size(), kWeights + 4 * n + 8 + cells * 5 + static_cast<size_t>(shape.context_rows) * 8);
    EXPECT_EQ(body[0], 1);
    EXPECT_EQ(I32At(body, kDims), shape.features);
    // The dims are ten i32s in the order n_features, n_classes, n_out, d_model, row_dim,
    // grid_layers, icl_layers, heads, cls_queries, ffn_mult. That is why +32 and +36 are the ninth
    // and tenth.
    EXPECT_EQ(I32At(body, kDims + 32), 2);  // cls_queries ninth
    EXPECT_EQ(I32At(body, kDims + 36), 1);  // ffn_mult tenth
    // The flag is 1 for a classifier and 0 for regression.
    EXPECT_EQ(body[kFlag], shape.regression ? 0 : 1);
    EXPECT_EQ(static_cast<size_t>(I32At(body, kCount)), n);
    const auto back = Decode(body);
    test_models::ExpectSameIclState(*saved, *back);
    EXPECT_EQ(Encode(*back), body);
  }
}

TEST(IclBodyTest, AnyNonZeroFlagByteIsAClassifier) {
  Bytes body = Encode(*MakeIclSaved());
  body[kFlag] = 2;
  EXPECT_TRUE(Decode(body)->model.dims.is_classification);
}

TEST(IclBodyTest, CorruptionTable) {
  const auto classifier = MakeIclSaved();
  const auto regression = MakeIclSaved({2, 1, true, 6, 2});
  // These offsets follow the same layout on the classifier: rows_at after the weights, missing_at
  // after the float cell values, and ids_at after the missing flags and the labels.
  const size_t rows_at = kWeights + 4 * classifier->model.params.size();
  const size_t cells = static_cast<size_t>(classifier->context.n_rows * classifier->context.n_features);
  const size_t missing_at = rows_at + 8 + 4 * cells;
  const size_t ids_at = missing_at + cells + 4 * static_cast<size_t>(classifier->context.n_rows);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    bool regression;
    std::function<void(Bytes&)> edit;
    std::string message;
  };
  // An empty body fails as an unknown tag. Dims patched to 2^30 give a weight count mismatch. Rows
  // set to INT32_MAX fail as truncation against the bytes present. A value's index in a message is
  // its offset from the array start divided by 4, so ids_at + 8 is position 2.
  const Case cases[] = {
      {"tag 2", false, [](Bytes& b) { b[0] = 2; }, "v4 model: unknown engine_tag (expected 1 = ICL)"},
      {"no tag", false, [](Bytes& b) { b.clear(); }, "v4 model: unknown engine_tag (expected 1 = ICL)"},
      {"n - 1", false, [](Bytes& b) { PutI32At(b, kCount, I32At(b, kCount) - 1); },
       "v4 model: weight count mismatch (corrupted dims?)"},
      {"n_features 2^30", false, [](Bytes& b) { PutI32At(b, kDims, 1 << 30); },
       "v4 model: weight count mismatch (corrupted dims?)"},
      {"n_classes 2^30", false, [](Bytes& b) { PutI32At(b, kDims + 4, 1 << 30); },
       "v4 model: weight count mismatch (corrupted dims?)"},
      {"weights cut short", false, [](Bytes& b) { b.resize(kWeights + 40); },
       "Model file truncated reading v4 weights"},
      {"rows -1", false, [&](Bytes& b) { PutI32At(b, rows_at, -1); }, "v4 model: context snapshot shape mismatch"},
      {"cols + 1", false, [&](Bytes& b) { PutI32At(b, rows_at + 4, 4); }, "v4 model: context snapshot shape mismatch"},
      {"short missing bytes", false, [&](Bytes& b) { b.resize(missing_at + cells - 1); },
       "v4 model: truncated snapshot"},
      {"rows 2^31 - 1", false, [&](Bytes& b) { PutI32At(b, rows_at, INT32_MAX); }, "v4 model: truncated snapshot"},
      {"row ids cut short", false, [](Bytes& b) { b.pop_back(); }, "v4 model: truncated snapshot"},
      {"d_model 300", false, [](Bytes& b) { PutI32At(b, kDims + 12, 300); },
       "Invalid model file: tier-5 d_model=300 (icl_d_model must be in [8, 256] and divisible by icl_heads)"},
      {"d_model not a multiple of heads", false, [](Bytes& b) { PutI32At(b, kDims + 28, 3); },
       "Invalid model file: tier-5 d_model=8 (icl_d_model must be in [8, 256] and divisible by icl_heads)"},
      {"heads 0", false, [](Bytes& b) { PutI32At(b, kDims + 28, 0); },
       "Invalid model file: tier-5 heads=0 (icl_heads must be in [1, 8])"},
      {"row_dim 520", false, [](Bytes& b) { PutI32At(b, kDims + 16, 520); },
       "Invalid model file: tier-5 row_dim=520 (icl_row_dim must be in [8, 512] and divisible by icl_heads)"},
      {"grid_layers 9", false, [](Bytes& b) { PutI32At(b, kDims + 20, 9); },
       "Invalid model file: tier-5 grid_layers=9 (icl_grid_layers must be in [1, 8])"},
      {"icl_layers 0", false, [](Bytes& b) { PutI32At(b, kDims + 24, 0); },
       "Invalid model file: tier-5 icl_layers=0 (icl_icl_layers must be in [1, 12])"},
      {"cls_queries 17", false, [](Bytes& b) { PutI32At(b, kDims + 32, 17); },
       "Invalid model file: tier-5 cls_queries=17 (icl_cls_queries must be in [1, 16])"},
      {"ffn_mult 5", false, [](Bytes& b) { PutI32At(b, kDims + 36, 5); },
       "Invalid model file: tier-5 ffn_mult=5 (icl_ffn_mult must be in [1, 4])"},
      {"n_features 0", false, [](Bytes& b) { PutI32At(b, kDims, 0); },
       "Invalid model file: tier-5 n_features=0 (at least 1)"},
      {"n_out 0", false, [](Bytes& b) { PutI32At(b, kDims + 8, 0); },
       "Invalid model file: tier-5 n_out=0 (at least 1)"},
      {"one class", false, [](Bytes& b) { PutI32At(b, kDims + 4, 1); },
       "Invalid model file: tier-5 n_classes=1 (a classifier has at least 2)"},
      {"target_scale 0", true, [](Bytes& b) { PutF64At(b, kScale, 0.0); },
       "Invalid model file: tier-5 regression target statistics must be finite with a positive scale"},
      {"target_scale -1", true, [](Bytes& b) { PutF64At(b, kScale, -1.0); },
       "Invalid model file: tier-5 regression target statistics must be finite with a positive scale"},
      {"target_mean NaN", true, [](Bytes& b) { PutF64At(b, kMean, std::nan("")); },
       "Invalid model file: tier-5 regression target statistics must be finite with a positive scale"},
      {"target_scale infinite", true, [](Bytes& b) { PutF64At(b, kScale, HUGE_VAL); },
       "Invalid model file: tier-5 regression target statistics must be finite with a positive scale"},
      {"weight NaN", false, [](Bytes& b) { PutF32At(b, kWeights + 4 * 5, std::nanf("")); },
       "Invalid model file: tier-5 weight 5 is not finite"},
      {"context value infinite", false, [&](Bytes& b) { PutF32At(b, rows_at + 8 + 4 * 2, inf); },
       "Invalid model file: tier-5 context value 2 is not finite"},
      {"context label NaN", false, [&](Bytes& b) { PutF32At(b, missing_at + cells + 4, std::nanf("")); },
       "Invalid model file: tier-5 context label 1 is not finite"},
      // A row id is what predict_neighbors returns as a training row.
      {"row id -2^31", false, [&](Bytes& b) { PutI32At(b, ids_at, INT32_MIN); },
       "Invalid model file: tier-5 context row id -2147483648 at position 0 is no training row"},
      {"row id -1", false, [&](Bytes& b) { PutI32At(b, ids_at + 8, -1); },
       "Invalid model file: tier-5 context row id -1 at position 2 is no training row"},
      {"row id 2^31 - 1", false, [&](Bytes& b) { PutI32At(b, ids_at + 4, INT32_MAX); },
       "Invalid model file: tier-5 context row id 2147483647 at position 1 is no training row"},
      {"a row id twice", false,
       [&](Bytes& b) {
         // Positions 0 and 3 get the same id, so the duplicate is caught even when the two are not
         // adjacent.
         PutI32At(b, ids_at, 77);
         PutI32At(b, ids_at + 12, 77);
       },
       "Invalid model file: tier-5 context row id 77 appears twice"},
  };
  // Each case patches a fresh encoding of the classifier or of the regression state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body = Encode(c.regression ? *regression : *classifier);
    c.edit(body);
    EXPECT_EQ(DecodeError(body), c.message);
  }
  // A classifier's target statistics are not read by the network.
  Bytes body = Encode(*classifier);
  // A zero scale on a classifier still loads, since only regression checks the target statistics.
  PutF64At(body, kScale, 0.0);
  EXPECT_EQ(DecodeError(body), "");
  // The ends of the training rows' range are ids.
  body = Encode(*classifier);
  // 0 and INT32_MAX - 1 both load, while INT32_MAX and negative ids are refused above, so the
  // accepted ids are 0..INT32_MAX - 1.
  PutI32At(body, ids_at, 0);
  PutI32At(body, ids_at + 4, INT32_MAX - 1);
  EXPECT_EQ(DecodeError(body), "");
}

TEST(IclBodyTest, AStateWhoseArraysDisagreeIsNotWritten) {
  auto saved = MakeIclSaved();
  // Dropping one label makes y disagree with the row count, and the writer throws before producing
  // a body.
  saved->context.y.pop_back();
  Bytes out;
  EXPECT_THROW(model_io::WriteIclBody(out, *saved), IOError);
}

}  // namespace
}  // namespace orvane
