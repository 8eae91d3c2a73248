// Tier-5 model files as a whole: version 4 with its two-key header, the body
// and the binner section, round trips and the refusals a file may need.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model_io/icl_fixtures.h"
#include "model_io/model_fixtures.h"
#include "orvane/core/errors.h"
#include "orvane/model_io/serializer.h"

namespace orvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test_models::FixCrc;
using test_models::IclShape;
using test_models::LoadError;
using test_models::MakeIclSaved;

Model Tier5Model(const IclShape& shape = {}) {
  Model m;
  m.icl_saved = MakeIclSaved(shape);
  m.num_outputs = m.icl_saved->model.dims.n_out;
  test_models::Lcg rng(3);
  m.bin_mappers = test_models::MakeBinMappers(shape.features, rng);
  return m;
}

// The file with its header replaced by `header` (checksum fixed).
Bytes WithHeader(const Bytes& file, const std::string& header) {
  size_t pos = 8;
  Serializer::ReadStr(file.data(), pos, file.size() - 4);
  Bytes out(file.begin(), file.begin() + 8);
  Serializer::WriteStr(out, header);
  out.insert(out.end(), file.begin() + static_cast<long>(pos), file.end());
  FixCrc(out);
  return out;
}

size_t BodyStart(const Bytes& file) {
  size_t pos = 8;
  Serializer::ReadStr(file.data(), pos, file.size() - 4);
  return pos;
}

TEST(SerializerTier5Test, RoundTripKeepsEveryBitAndTakesTheHeadersSettings) {
  const IclShape shapes[] = {{3, 1, false, 5, 4}, {4, 3, false, 9, 8}, {2, 1, true, 6, 2}, {3, 1, false, 0, 6}};
  for (const IclShape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "classes " << shape.num_class << " regression " << shape.regression);
    const Model model = Tier5Model(shape);
    const Bytes file = Serializer::SaveToBytes(model);
    EXPECT_EQ(std::memcmp(file.data(), "VOZU\x04\0\0\0", 8), 0);
    const IclSaved& s = *model.icl_saved;
    size_t pos = 8;
    EXPECT_EQ(Serializer::ReadStr(file.data(), pos, file.size()),
              "{\"objective\":\"" + s.objective + "\",\"num_class\":" + std::to_string(s.num_class) + ",\"tier\":5}");
    EXPECT_EQ(file[pos], 1);  // the engine tag
    const Model back = Serializer::LoadFromBytes(file.data(), file.size());
    ASSERT_NE(back.icl_saved, nullptr);
    const IclSaved& b = *back.icl_saved;
    test_models::ExpectSameIclState(s, b);
    EXPECT_EQ(b.objective, s.objective);
    EXPECT_EQ(b.num_class, s.num_class);
    EXPECT_EQ(back.num_outputs, s.model.dims.n_out);
    EXPECT_TRUE(back.blocks.empty());
    EXPECT_TRUE(back.init_score.empty());
    EXPECT_EQ(back.bin_mappers.size(), model.bin_mappers.size());
    // Settings: every default but tier, objective and num_class.
    const Config defaults;
    EXPECT_EQ(back.config.tier, 5);
    EXPECT_EQ(back.config.objective, s.objective);
    EXPECT_EQ(back.config.num_class, s.num_class);
    EXPECT_EQ(back.config.icl_d_model, defaults.icl_d_model);
    EXPECT_EQ(back.config.learning_rate, defaults.learning_rate);
    EXPECT_EQ(back.config.num_tokens, defaults.num_tokens);
    EXPECT_EQ(Serializer::SaveToBytes(back), file);
  }
}

TEST(SerializerTier5Test, HeaderKeys) {
  const Bytes file = Serializer::SaveToBytes(Tier5Model());
  struct Case {
    const char* header;
    std::string objective;
    int32_t num_class;
  };
  const Case cases[] = {
      {"{\"objective\":\"binary\",\"tier\":5}", "binary", 1},          // no num_class: 1
      {"{\"objective\":\"binary\",\"num_class\":1,\"tier\":5 }", "binary", 1},  // blanks around a number
      {"{\"objective\":binary,\"num_class\":1}", "binary", 1},         // unquoted string kept as it is
      {"{\"num_class\":1}", "", 1},                                    // no objective: empty
      {"{}", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const Bytes edited = WithHeader(file, c.header);
    const Model m = Serializer::LoadFromBytes(edited.data(), edited.size());
    EXPECT_EQ(m.config.tier, 5);
    EXPECT_EQ(m.config.objective, c.objective);
    EXPECT_EQ(m.config.num_class, c.num_class);
    EXPECT_EQ(m.icl_saved->objective, c.objective);
    EXPECT_EQ(m.icl_saved->num_class, c.num_class);
  }
}

// What the file adds to the body's own refusals (icl_body_test.cc): the
// header's two keys checked and tied to the network, nothing after the last
// section, and the body's errors passed on as they are.
TEST(SerializerTier5Test, CorruptionTable) {
  const Bytes file = Serializer::SaveToBytes(Tier5Model());
  const std::string binary = "{\"objective\":\"binary\",";
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"tag 2", [](Bytes& f) { f[BodyStart(f)] = 2; }, "v4 model: unknown engine_tag (expected 1 = ICL)"},
      {"bytes after the binners", [](Bytes& f) { f.insert(f.end() - 4, 0x00); },
       "Invalid model file: 1 bytes after the last section"},
      {"num_class not a number", [&](Bytes& f) { f = WithHeader(f, binary + "\"num_class\":x,\"tier\":5}"); },
       "Invalid model file: header num_class=\"x\" is not a number"},
      {"num_class 0", [&](Bytes& f) { f = WithHeader(f, binary + "\"num_class\":0,\"tier\":5}"); },
       "Invalid model file: header num_class=0 (num_class must be >= 1)"},
      {"num_class 1x", [&](Bytes& f) { f = WithHeader(f, binary + "\"num_class\":1x,\"tier\":5}"); },
       "Invalid model file: header num_class=\"1x\" has text after the number: \"x\""},
      // The header's tier, which the reader once ignored, is checked as a
      // block header's is: a whole number, and the one a version-4 file holds.
      {"tier 2", [&](Bytes& f) { f = WithHeader(f, binary + "\"num_class\":1,\"tier\":2}"); },
       "Invalid model file: header tier=2 in a tier-5 file (version 4 holds tier-5 models only)"},
      {"tier 0", [&](Bytes& f) { f = WithHeader(f, binary + "\"num_class\":1,\"tier\":0}"); },
       "Invalid model file: header tier=0 in a tier-5 file (version 4 holds tier-5 models only)"},
      {"tier 5x", [&](Bytes& f) { f = WithHeader(f, binary + "\"num_class\":1,\"tier\":5x}"); },
       "Invalid model file: header tier=\"5x\" has text after the number: \"x\""},
      {"tier empty", [&](Bytes& f) { f = WithHeader(f, binary + "\"num_class\":1,\"tier\":}"); },
       "Invalid model file: header tier=\"\" is not a number"},
      {"a regression header",
       [](Bytes& f) { f = WithHeader(f, "{\"objective\":\"regression\",\"num_class\":1,\"tier\":5}"); },
       "Invalid model file: tier-5 network (classifier, 2 classes, 1 outputs) differs from what the header's "
       "objective=\"regression\" and num_class=1 give"},
      {"three classes in the header",
       [](Bytes& f) { f = WithHeader(f, "{\"objective\":\"multiclass\",\"num_class\":3,\"tier\":5}"); },
       "Invalid model file: tier-5 network (classifier, 2 classes, 1 outputs) differs from what the header's "
       "objective=\"multiclass\" and num_class=3 give"},
      // Read back it would give num_class the text after the inner key.
      {"an objective holding another key",
       [](Bytes& f) { f = WithHeader(f, "{\"objective\":\"log\"num_class\":1,\"tier\":5}"); },
       "Invalid model file: header objective=\"log\"num_class\":\" holds a double quote (no writer stores one)"},
      {"lambdarank",
       [](Bytes& f) { f = WithHeader(f, "{\"objective\":\"lambdarank\",\"num_class\":1,\"tier\":5}"); },
       "Invalid model file: header objective=\"lambdarank\" in a tier-5 file (tier 5 does not support lambdarank)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = file;
    c.edit(f);
    FixCrc(f);
    EXPECT_EQ(LoadError(f), c.message);
  }
}

TEST(SerializerTier5Test, AnObjectiveNameWithADoubleQuoteIsNotWritten) {
  Model model = Tier5Model();
  model.icl_saved->objective = "my\"objective";
  try {
    Serializer::SaveToBytes(model);
    FAIL() << "written";
  } catch (const IOError& e) {
    EXPECT_STREQ(e.what(), "Cannot save model: the objective name my\"objective holds a double quote");
  }
}

// A tier-5 objective may be any name when no validation set needs its metric,
// but the header ends a value at a comma or a closing brace: "l2x,y" would
// read back as the regression name "l2" and refuse its classifier network,
// "binary}" as "binar", a file that saves to other bytes. Neither is written.
TEST(SerializerTier5Test, AnObjectiveNameTheHeaderCannotHoldIsNotWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"l2x,y", "a comma"}, {"binary}", "a closing brace"}, {"a\"b", "a double quote"}};
  for (const auto& [name, what] : cases) {
    SCOPED_TRACE(name);
    Model model = Tier5Model();
    model.icl_saved->objective = name;
    try {
      Serializer::SaveToBytes(model);
      FAIL() << "written";
    } catch (const IOError& e) {
      EXPECT_EQ(e.what(), std::string("Cannot save model: the objective name ") + name + " holds " + what);
    }
  }
}

// The binner section is optional: prediction then uses the training set's
// binners, and refuses them when they cover fewer features than the network.
TEST(SerializerTier5Test, AFileWithoutBinnersLoads) {
  Model model = Tier5Model();
  model.bin_mappers.clear();
  Bytes file = Serializer::SaveToBytes(model);
  file.erase(file.end() - 9, file.end() - 4);  // the 0x42 byte and the zero count
  FixCrc(file);
  const Model back = Serializer::LoadFromBytes(file.data(), file.size());
  EXPECT_TRUE(back.bin_mappers.empty());
  EXPECT_NE(back.icl_saved, nullptr);
}

}  // namespace
}  // namespace orvane
