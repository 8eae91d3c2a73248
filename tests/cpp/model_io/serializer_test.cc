/*
 * Tests the model-file serializer end to end. It checks byte-for-byte round trips of hand-built
 * models from the fixture headers, float bits that must survive unchanged, exact error text for
 * corrupt, truncated or edited files, and the limits on bin-mapper records. The file tests use a
 * fixture that gives each test a fresh folder named by process and test. In that folder they check
 * how a save replaces its target: through links, under a file-size limit, when killed part-way,
 * and where a rename cannot be used. Loads go through LoadError, which returns the IOError message
 * or an empty string on success, so most cases compare plain strings.
 */
#include "orvane/model_io/serializer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>

#include "model_io/icl_fixtures.h"
#include "model_io/model_fixtures.h"
#include "orvane/core/errors.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test_models::FixCrc;
using test_models::LoadError;
using test_models::MakeModel;
using test_models::WithHeader;

// Reads every byte the stream yields up to end of file. No stream state is checked, so a file that
// cannot be read surfaces only as a mismatch in the caller's byte comparison.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that flushes and closes at the end of this statement. No state is
// checked, so this only sets up test inputs.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Each TEST_F gets its own empty folder, and TearDown deletes it, so tests can count folder
// entries to prove that no temporary was left behind.
class SerializerFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // Joining the process id and the test name keeps separate processes and separate tests out of
    // each other's folders. remove_all first clears anything a killed earlier run left there.
    dir_ = fs::path(testing::TempDir()) / ("orvane_model_io_" + std::to_string(::getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Counts every entry in the folder, links included. Tests compare this count with the files they
  // made to catch leftover temporaries.
  size_t FilesInDir() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

// For each of tiers 0 to 3, saves a model, loads it and saves it again. The file bytes must match
// each other and SaveToBytes. It then spot-checks fields only some tiers fill: category masks in
// tier 2, cross_mix and context bins in tier 3.
TEST_F(SerializerFileTest, RoundTripIsByteIdenticalForEveryTier) {
  for (int tier = 0; tier <= 3; ++tier) {
    SCOPED_TRACE(tier);
    // Three blocks so that blocks[2] exists below. The same two file names are reused for every
    // tier, which is why the final count is 2.
    const Model model = MakeModel(tier, 3);
    const std::string a = Path("a.bin"), b = Path("b.bin");
    Serializer::Save(model, a);
    const Model loaded = Serializer::Load(a);
    Serializer::Save(loaded, b);
    const Bytes first = ReadFile(a);
    EXPECT_EQ(first, ReadFile(b));
    EXPECT_EQ(first, Serializer::SaveToBytes(model));

    EXPECT_EQ(loaded.num_outputs, model.num_outputs);
    EXPECT_EQ(loaded.init_score, model.init_score);
    ASSERT_EQ(loaded.blocks.size(), 3u);
    EXPECT_EQ(loaded.blocks[2].leaf_values, model.blocks[2].leaf_values);
    EXPECT_EQ(loaded.blocks[2].token_trees[0].category_mask, model.blocks[2].token_trees[0].category_mask);
    EXPECT_EQ(loaded.blocks[2].cross_mix, model.blocks[2].cross_mix);
    EXPECT_EQ(loaded.bin_mappers.size(), model.bin_mappers.size());
    EXPECT_EQ(loaded.bin_mappers[1].category_bins, model.bin_mappers[1].category_bins);
    EXPECT_EQ(loaded.context_bins, model.context_bins);
    EXPECT_EQ(loaded.config.objective, model.config.objective);
    EXPECT_EQ(loaded.config.tier, tier);
  }
  EXPECT_EQ(FilesInDir(), 2u);  // no temporary left behind
}

// Round-trips values that any rounding or normalising path would lose: a subnormal, negative zero,
// the most negative finite float, a negative subnormal double, and a default_left byte of 2.
TEST(SerializerTest, ValuesKeepTheirBits) {
  Model model = MakeModel(2, 1);
  model.blocks[0].leaf_values[0] = std::bit_cast<float>(0x00000001u);  // the smallest subnormal
  model.blocks[0].leaf_values[1] = -0.0f;
  model.blocks[0].keys[0] = -std::numeric_limits<float>::max();
  model.init_score[0] = std::bit_cast<double>(0x8000000000000001ull);
  model.blocks[0].gate_tree.default_left[0] = 2;  // not 0 or 1: kept as stored
  const Bytes file = Serializer::SaveToBytes(model);
  const Model back = Serializer::LoadFromBytes(file.data(), file.size());
  EXPECT_EQ(std::bit_cast<uint32_t>(back.blocks[0].leaf_values[0]), 0x00000001u);
  EXPECT_TRUE(std::signbit(back.blocks[0].leaf_values[1]));
  EXPECT_EQ(back.blocks[0].keys[0], -std::numeric_limits<float>::max());
  EXPECT_EQ(std::bit_cast<uint64_t>(back.init_score[0]), 0x8000000000000001ull);
  EXPECT_EQ(back.blocks[0].gate_tree.default_left[0], 2);
  // Saving the loaded model must rebuild the exact file, which shows no field was altered on the
  // way in.
  EXPECT_EQ(Serializer::SaveToBytes(back), file);
  // The float-array record keeps a NaN's payload; a model file refuses it.
  Bytes record;
  // The bare record writer and reader pass a NaN through with its payload bits intact. The model
  // loader rejects the same value and names the block, array and index in its message.
  Serializer::WriteFloat32Array(record, {std::bit_cast<float>(0x7FA00001u)}, 1);
  size_t pos = 0;
  EXPECT_EQ(std::bit_cast<uint32_t>(Serializer::ReadFloat32Array(record.data(), pos, record.size())[0]), 0x7FA00001u);
  model.blocks[0].leaf_values[0] = std::bit_cast<float>(0x7FA00001u);
  EXPECT_EQ(LoadError(Serializer::SaveToBytes(model)), "Invalid model file: block 0 leaf_values[0] is not finite (nan)");
}

// Header settings are stored as text. learning_rate 0.123456789 comes back at six significant
// digits as 0.123457, 1e-7 survives exactly, and num_iterations is not written at all.
TEST(SerializerTest, HeaderSettingsComeBackRounded) {
  Model model = MakeModel(0, 1);
  model.config.learning_rate = 0.123456789;
  model.config.eta_attn = 1e-7;
  model.config.num_iterations = 7;  // not stored: a loaded model has the default
  const Bytes file = Serializer::SaveToBytes(model);
  const Model back = Serializer::LoadFromBytes(file.data(), file.size());
  EXPECT_EQ(back.config.learning_rate, 0.123457);
  EXPECT_EQ(back.config.eta_attn, 1e-7);
  // 1000 is what a fresh config holds. This shows the 7 was never stored, rather than stored and
  // lost.
  EXPECT_EQ(back.config.num_iterations, 1000);
  EXPECT_EQ(back.config.objective, "binary");
}

// Pins the bytes of an empty Model: the magic, version 5 as a little-endian word, and a fixed tail
// before the checksum. On load it gets the config defaults, tier 2 and an empty objective.
TEST(SerializerTest, DefaultModelFile) {
  const Bytes file = Serializer::SaveToBytes(Model());
  // ... body of a default model: K = 1, no scores, no blocks, no context;
  // then the section byte and a zero count, then the checksum.
  const Bytes tail = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0, 0, 0};
  // Makes sure the file is longer than the tail plus the checksum, so the iterator arithmetic
  // below stays inside the vector.
  ASSERT_GT(file.size(), tail.size() + 4);
  // Skips the last 4 bytes, the checksum, and compares the bytes just before them with the
  // expected tail.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), file.end() - 4 - static_cast<long>(tail.size())));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{'V', 'O', 'Z', 'U', 5, 0, 0, 0}));
  const Model back = Serializer::LoadFromBytes(file.data(), file.size());
  EXPECT_EQ(back.num_outputs, 1);
  EXPECT_TRUE(back.blocks.empty());
  EXPECT_TRUE(back.bin_mappers.empty());
  EXPECT_EQ(back.config.objective, "");
  EXPECT_EQ(back.config.tier, 2);
}

// Four sweeps. Short prefixes; flipping the lowest and highest bit of every byte; every truncation
// from 8 bytes upward; and rewritten version words with a recomputed checksum. A file under 8
// bytes reports bad magic even when its first four bytes are right, as the 7-byte prefix shows.
TEST(SerializerTest, CorruptionTable) {
  const Bytes file = Serializer::SaveToBytes(MakeModel(1, 2));
  const std::string bad_magic = "Invalid model file (bad magic)";
  const std::string crc = "Model file CRC mismatch (corrupted or truncated)";
  for (size_t n : {0, 3, 7}) EXPECT_EQ(LoadError(Bytes(file.begin(), file.begin() + static_cast<long>(n))), bad_magic);
  for (size_t i = 0; i < file.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes bad = file;
      bad[i] ^= flip;
      // Bytes 0 to 3 are the magic. Every later byte, the checksum included, is covered by the
      // CRC, so a single flip there is caught before any field is parsed.
      ASSERT_EQ(LoadError(bad), i < 4 ? bad_magic : crc) << "byte " << i;
    }
  }
  // Each prefix from 8 bytes on keeps the magic and version but drops the real checksum. Its last
  // 4 bytes no longer match, so the CRC error fires.
  for (size_t n = 8; n < file.size(); ++n) {
    ASSERT_EQ(LoadError(Bytes(file.begin(), file.begin() + static_cast<long>(n))), crc) << "length " << n;
  }
  // Only versions 2 to 5 are accepted. FixCrc must follow each edit, or the CRC error would hide
  // the version error.
  for (uint32_t version : {0u, 1u, 6u, 7u, 0xFFFFFFFFu}) {
    Bytes bad = file;
    for (int i = 0; i < 4; ++i) bad[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(version >> (8 * i));
    FixCrc(bad);
    EXPECT_EQ(LoadError(bad), "Model version mismatch: got " + std::to_string(version) + " (supported: 2..5)");
  }
  // Version 4 passes the version check but sends the body to the tier-5 reader. That reader
  // rejects a block body whose first byte is not its engine tag.
  Bytes v4 = file;
  v4[4] = 4;
  FixCrc(v4);
  // Version 4 holds a tier-5 body, whose first byte is the engine tag: this
  // block body starts with its output count 3.
  EXPECT_EQ(LoadError(v4), "v4 model: unknown engine_tag (expected 1 = ICL)");

  // Overwrites the start of the header string record with a large value, so the string claims to
  // run far past the end of the file. The reader must refuse it rather than read out of bounds.
  Bytes huge_header = file;
  huge_header[8] = huge_header[9] = huge_header[10] = 0xFF;
  huge_header[11] = 0x7F;
  FixCrc(huge_header);
  EXPECT_EQ(LoadError(huge_header), "String read out of bounds");

  // The checksum protects a file of 8 bytes too; then the version is missing.
  Bytes eight = {'V', 'O', 'Z', 'U', 0, 0, 0, 0};
  // FixCrc overwrites the four zero bytes with the checksum of the magic alone. The CRC then
  // passes, and the reader runs out of bytes at the version field.
  FixCrc(eight);
  EXPECT_EQ(LoadError(eight), "Model file truncated reading version");
}

// The reader's own error for every header fault, never a number parser's
// bare std::invalid_argument or std::out_of_range.
TEST(SerializerTest, HeaderValuesThatAreNotNumbers) {
  // Takes the real header text from a saved file so that each case edits one field. WithHeader
  // then writes it back with a fresh checksum.
  const Bytes file = Serializer::SaveToBytes(MakeModel(0, 1));
  size_t pos = 8;
  const std::string header = Serializer::ReadStr(file.data(), pos, file.size());
  const struct {
    std::string from, to;
    const char* message;
  } cases[] = {
      {"\"num_class\":1", "\"num_class\":one", "Invalid model file: header num_class=\"one\" is not a number"},
      {"\"learning_rate\":0.05", "\"learning_rate\":1e400",
       "Invalid model file: header learning_rate=\"1e400\" is out of range"},
      {"\"tier\":0", "\"tier\":12345678901", "Invalid model file: header tier=\"12345678901\" is out of range"},
      {"\"objective\":\"binary\",", "", "Invalid model file: header has no \"objective\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string edited = header;
    ASSERT_NE(edited.find(c.from), std::string::npos);
    // Replaces only the first match. The assert above makes the test fail loudly if the header
    // writer changes, instead of passing on an unedited header.
    edited.replace(edited.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(LoadError(WithHeader(file, edited)), c.message);
  }
  // The reported fault is the missing num_class, not the unquoted objective value.
  EXPECT_EQ(LoadError(WithHeader(file, "{\"objective\":x}")), "Invalid model file: header has no \"num_class\"");
}

// Checks bin-mapper records one at a time, then the same bad records placed inside a whole model
// file.
TEST(SerializerTest, BinMapperRecordsAreCheckedAgainstTheBinnerLimits) {
  BinMapper numeric;
  numeric.upper_bounds = {-1.0f, 0.5f, std::numeric_limits<float>::infinity()};
  Bytes out;
  Serializer::WriteBinMapper(out, numeric);
  // U8 0, I32 max_category, U32 3, three F32, U32 0.
  ASSERT_EQ(out.size(), 1u + 4 + 4 + 12 + 4);
  size_t pos = 0;
  EXPECT_EQ(Serializer::ReadBinMapper(out.data(), pos, out.size()).upper_bounds, numeric.upper_bounds);
  // The reader must consume exactly one record, leaving pos at its end, where the next field
  // starts.
  EXPECT_EQ(pos, out.size());

  BinMapper full;
  // 255 bounds is the most a record may hold, since the 256-bound case below fails. Category codes
  // 0 and 255 are the accepted ends of the code range, as codes -1 and 256 fail.
  for (int i = 0; i < 255; ++i) full.upper_bounds.push_back(static_cast<float>(i));
  full.feature_type = FeatureType::Categorical;
  full.category_bins = {0, 255, 17};
  full.max_category = 2;
  out.clear();
  Serializer::WriteBinMapper(out, full);
  pos = 0;
  const BinMapper back = Serializer::ReadBinMapper(out.data(), pos, out.size());
  EXPECT_EQ(back.feature_type, FeatureType::Categorical);
  EXPECT_EQ(back.category_bins, full.category_bins);
  EXPECT_EQ(back.max_category, 2);

  struct Case { const char* name; std::function<void(BinMapper&)> edit; };
  const Case cases[] = {
      {"256 bounds", [](BinMapper& m) {
         for (int i = 0; i < 256; ++i) m.upper_bounds.push_back(static_cast<float>(i));
       }},
      {"descending", [](BinMapper& m) { m.upper_bounds = {2.0f, 1.0f}; }},
      {"repeated", [](BinMapper& m) { m.upper_bounds = {1.0f, 1.0f}; }},
      {"NaN", [](BinMapper& m) { m.upper_bounds = {std::nanf("")}; }},
      {"code 256", [](BinMapper& m) { m.category_bins = {0, 256}; }},
      {"code -1", [](BinMapper& m) { m.category_bins = {-1}; }},
  };
  // Each bad mapper goes through the plain writer without error. It must then fail both the bare
  // record reader and a full model load.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinMapper bad;
    c.edit(bad);
    out.clear();
    Serializer::WriteBinMapper(out, bad);
    pos = 0;
    EXPECT_THROW(Serializer::ReadBinMapper(out.data(), pos, out.size()), IOError);
    // ... and the same record inside a model file.
    Model model = MakeModel(0, 1);
    // Feature 3 is an ordinary numeric binner in MakeBinMappers, so only the edit makes the file
    // bad.
    model.bin_mappers[3] = bad;
    EXPECT_NE(LoadError(Serializer::SaveToBytes(model)).find("Invalid model file: bin mapper"), std::string::npos);
  }
  // A type byte other than 1 reads as numerical.
  out.assign({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  pos = 0;
  EXPECT_EQ(Serializer::ReadBinMapper(out.data(), pos, out.size()).feature_type, FeatureType::Numerical);

  // A section that claims more binners than the payload holds.
  Model model = MakeModel(0, 1);
  // With no binners, the four bytes before the checksum are the binner count, as in the
  // default-model tail. They are set to all ones here.
  model.bin_mappers.clear();
  Bytes file = Serializer::SaveToBytes(model);
  for (size_t i = file.size() - 8; i < file.size() - 4; ++i) file[i] = 0xFF;
  FixCrc(file);
  EXPECT_EQ(LoadError(file), "Model file truncated reading bin mappers");
}

// Save and Load each write exactly one info line to stderr. The size in the save line equals the
// length of SaveToBytes.
TEST_F(SerializerFileTest, SaveAndLoadLogTheirLines) {
  const std::string path = Path("m.bin");
  const Model model = MakeModel(0, 3);
  const size_t size = Serializer::SaveToBytes(model).size();
  testing::internal::CaptureStderr();
  Serializer::Save(model, path);
  Serializer::Load(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ORVANE INFO]  Model saved to " + path + " (" + std::to_string(size) + " bytes)\n" +
                "[ORVANE INFO]  Model loaded from " + path + ", 3 blocks\n");

  // The shape given equals IclShape's defaults: 3 features, binary, 5 context rows, seed 4. A
  // Model holding icl_saved takes the ICL path, whose log lines give the parameter count and
  // context rows instead of blocks.
  Model tier5;
  tier5.icl_saved = test_models::MakeIclSaved({3, 1, false, 5, 4});
  const size_t tier5_size = Serializer::SaveToBytes(tier5).size();
  testing::internal::CaptureStderr();
  Serializer::Save(tier5, path);
  Serializer::Load(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ORVANE INFO]  ICL model saved to " + path + " (" + std::to_string(tier5_size) + " bytes)\n" +
                "[ORVANE INFO]  ICL model loaded from " + path + " (" +
                std::to_string(tier5.icl_saved->model.params.size()) + " params, context=5 rows)\n");
}

// /dev/full opens but fails on write, so the error comes from the write stage and carries a reason
// in parentheses. A missing folder, or a folder given as the path, fails at open with no reason.
// No info line is logged for either.
TEST_F(SerializerFileTest, FailedWritesAreReportedAndLogNothing) {
  const Model model = MakeModel(0, 2);
  // Skipped silently on systems without this device.
  if (fs::exists("/dev/full")) {
    testing::internal::CaptureStderr();
    try {
      Serializer::Save(model, "/dev/full");
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to write file: /dev/full (", 0), 0u) << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  for (const std::string& path : {Path("missing/m.bin"), dir_.string()}) {
    SCOPED_TRACE(path);
    try {
      Serializer::Save(model, path);
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_EQ(e.what(), "Cannot open file for writing: " + path);
    }
  }
}

// A save cut short must keep the old model's bytes at the path and remove its temporary.
TEST_F(SerializerFileTest, AFailedWriteKeepsTheEarlierModel) {
  const std::string path = Path("m.bin");
  Serializer::Save(MakeModel(0, 1), path);
  const Bytes good = ReadFile(path);
  const Model bigger = MakeModel(2, 40);
  // The new file must be larger than the limit set below, so its write is cut off part-way.
  ASSERT_GT(Serializer::SaveToBytes(bigger).size(), good.size() + 4096);

  // A file-size limit below the new file's size makes the write fail part-way,
  // as a full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = good.size() + 4096;
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring it turns
  // the overflow into a failed write that Save can report.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  testing::internal::CaptureStderr();
  bool threw = false;
  try {
    Serializer::Save(bigger, path);
  } catch (const IOError& e) {
    threw = std::string(e.what()).rfind("Failed to write file: " + path, 0) == 0;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // The limit and the handler are put back before the checks, so the rest of the run writes files
  // normally.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(log, "");
  EXPECT_EQ(ReadFile(path), good);
  EXPECT_EQ(FilesInDir(), 1u);  // the temporary is gone
}

// chmod to 0640 checks that a replacing save gives the new file the mode of the file it replaces.
TEST_F(SerializerFileTest, ReplacingKeepsPermissionsAndLinks) {
  const std::string target = Path("target.bin"), link = Path("link.bin");
  Serializer::Save(MakeModel(0, 1), target);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  Serializer::Save(MakeModel(1, 1), target);
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::create_symlink(target, link);
  const Model model = MakeModel(2, 1);
  Serializer::Save(model, link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target), Serializer::SaveToBytes(model));
  // The target is replaced, not written in place: it keeps its mode, and a
  // reader holding the old file keeps reading the old bytes.
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  struct stat before, after;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  Serializer::Save(MakeModel(1, 1), link);
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // A new inode shows the target was swapped in by a rename, not rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
}

// Links of every kind are followed to the file they name: relative links
// read from their own folder, chains of links, a link to a file that does
// not exist yet; each link stays a link and no temporary is left.
TEST_F(SerializerFileTest, SavingThroughLinksReplacesWhatTheyName) {
  fs::create_directories(dir_ / "models");
  const std::string target = Path("models/m.bin");
  const std::string relative = Path("relative.bin"), chain = Path("chain.bin"), dangling = Path("dangling.bin");
  // Relative link text resolves against the link's own folder, dir_, not the process's working
  // directory.
  fs::create_symlink("models/m.bin", relative);
  fs::create_symlink("relative.bin", chain);
  // models/new.bin does not exist yet, so the save must create it through the dangling link.
  fs::create_symlink("models/new.bin", dangling);
  for (const std::string& link : {relative, chain}) {
    SCOPED_TRACE(link);
    const Model model = MakeModel(link == chain ? 2 : 1, 1);
    Serializer::Save(model, link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(target), Serializer::SaveToBytes(model));
  }
  EXPECT_TRUE(fs::is_symlink(relative));
  const Model model = MakeModel(3, 1);
  Serializer::Save(model, dangling);
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(ReadFile(Path("models/new.bin")), Serializer::SaveToBytes(model));
  // Only m.bin and new.bin remain: no temporary stayed in the folder of the resolved target.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / "models"), {})), 2u);

  // A loop cannot be followed: the save is refused as a direct open refuses it.
  const std::string loop = Path("loop.bin");
  // A link that names itself can never be resolved, so the save must throw IOError rather than
  // loop or replace the link.
  fs::create_symlink("loop.bin", loop);
  EXPECT_THROW(Serializer::Save(model, loop), IOError);
}

// Whether the test folder's file system makes unnamed files, in which a save
// writes where the platform allows (Linux O_TMPFILE).
bool FolderMakesUnnamedFiles(const fs::path& dir) {
#ifdef O_TMPFILE
  // O_TMPFILE opens a file with no name in the folder. If this fails, saves there use a named
  // temporary instead, which a kill can leave behind.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#else
  (void)dir;
  return false;
#endif
}

// A process killed while it saves through a link leaves the old model or
// the new one, never a torn file, and the link stays a link. Where the folder
// makes unnamed files, the new model is written into one, so a kill during
// the write leaves nothing; it is named only to be renamed over the target
// at once, and a kill between those two calls leaves that name holding a
// complete model. Formerly about two kills in five left a temporary behind.
TEST_F(SerializerFileTest, AKillDuringASaveThroughALinkLeavesOldOrNewBytes) {
  // Two large models of different sizes make each save slow enough for kills to land mid-write.
  // Their different lengths also show up any torn file.
  const std::string target = Path("target.bin"), link = Path("link.bin");
  const Model a = MakeModel(2, 300, 6, 1), b = MakeModel(3, 300, 6, 2);
  const Bytes bytes_a = Serializer::SaveToBytes(a), bytes_b = Serializer::SaveToBytes(b);
  ASSERT_NE(bytes_a.size(), bytes_b.size());
  testing::internal::CaptureStderr();
  // The captured stderr is dropped so this save's info line does not clutter the test output.
  Serializer::Save(a, target);
  testing::internal::GetCapturedStderr();
  fs::create_symlink(target, link);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int kills = 0;
  for (int round = 0; round < 24; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves b and a through the link in turn until it is killed. Its stderr goes to
    // /dev/null. A throwing save ends it with exit code 3 instead of SIGKILL.
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      try {
        for (;;) {
          Serializer::Save(b, link);
          Serializer::Save(a, link);
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    // A random delay of up to 30 ms kills each child at a different point in its save.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended by itself means a save threw, so the round did not test a kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child stopped saving: " << status;
    ++kills;
    ASSERT_TRUE(fs::is_symlink(link)) << "round " << round;
    const Bytes now = ReadFile(target);
    // The target must hold one whole model, never a prefix or a mix of the two.
    ASSERT_TRUE(now == bytes_a || now == bytes_b) << "round " << round << ": " << now.size() << " bytes";
  }
  EXPECT_GE(kills, 20);
  // Without unnamed files, each kill mid-write may leave a named temporary. The leftover check
  // therefore runs only where O_TMPFILE works.
  if (!FolderMakesUnnamedFiles(dir_)) GTEST_SKIP() << "no unnamed files here: a killed save leaves its temporary";
  int left = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string path = entry.path().string();
    if (path == target || path == link) continue;
    ++left;
    const Bytes bytes = ReadFile(path);
    EXPECT_TRUE(bytes == bytes_a || bytes == bytes_b) << path << ": a torn temporary of " << bytes.size() << " bytes";
  }
  // A kill between naming and renaming can still leave a complete model under a new name. There
  // must be fewer than a quarter of the kills, under 6 for 24 kills.
  EXPECT_LT(left, kills / 4) << left << " temporaries left by " << kills << " kills";
}

// Targets that a rename cannot replace the way a direct write would: each is
// written in place, and the save succeeds as it would without the temporary.
TEST_F(SerializerFileTest, TargetsARenameCannotReplaceAreWrittenInPlace) {
  // A name that fits, but not with the temporary's suffix.
  const std::string long_name = Path(std::string(250, 'm').c_str());
  // 250 characters fit a 255-byte name limit, but the name plus the temporary's suffix does not.
  // The save must therefore write the target directly.
  Serializer::Save(MakeModel(0, 1), long_name);
  const Model model = MakeModel(1, 1);
  Serializer::Save(model, long_name);
  EXPECT_EQ(ReadFile(long_name), Serializer::SaveToBytes(model));
  // Only the long-named file is present, so the refused temporary left nothing.
  EXPECT_EQ(FilesInDir(), 1u);
  // Changing owners and bind mounting need root. For other users the test stops here as skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "the cases below need another user's file and a bind mount";

  // Another user's file keeps its owner; a file of ours keeps its group.
  const std::string theirs = Path("theirs.bin"), ours = Path("ours.bin");
  Serializer::Save(MakeModel(0, 1), theirs);
  Serializer::Save(MakeModel(0, 1), ours);
  // One file goes to another user and group, and ours keeps root as owner but takes another group.
  // Both must keep these after the save, so neither may be swapped for a freshly created file.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(ours.c_str(), 0, 65534), 0);
  Serializer::Save(model, theirs);
  Serializer::Save(model, ours);
  struct stat st;
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(ReadFile(theirs), Serializer::SaveToBytes(model));
  EXPECT_EQ(ReadFile(ours), Serializer::SaveToBytes(model));

  // A file bind-mounted over the target, as a container mounts one: the
  // rename fails with EBUSY.
  const std::string source = Path("source.bin"), mounted = Path("mounted.bin");
  WriteFile(source, {1, 2, 3});
  WriteFile(mounted, {});
  // The bind mount makes mounted a mount point. A rename onto it fails with EBUSY, so the save
  // must write through it, and the bytes land in source.
  if (::mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  // Detaches the mount on every exit from the test, failed assertions included, so the folder is
  // not left holding a mount point.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mounted};
  Serializer::Save(model, mounted);
  EXPECT_EQ(ReadFile(source), Serializer::SaveToBytes(model));
  // Five entries: the long-named file, theirs, ours, source and mounted.
  EXPECT_EQ(FilesInDir(), 5u);  // no temporary left behind
}

// A missing path, a folder, a FIFO and /dev/zero all get the same open error. A FIFO read would
// block and /dev/zero would never end, so both must be refused before reading.
TEST_F(SerializerFileTest, LoadRefusesWhatIsNotARegularFile) {
  const std::string fifo = Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> paths = {Path("absent.bin"), dir_.string(), fifo};
  if (fs::exists("/dev/zero")) paths.push_back("/dev/zero");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    try {
      Serializer::Load(path);
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_EQ(e.what(), "Cannot open model file: " + path);
    }
  }
  const std::string empty = Path("empty.bin");
  WriteFile(empty, {});
  // An empty regular file passes the open checks and fails later; only the exception type is fixed
  // here.
  EXPECT_THROW(Serializer::Load(empty), IOError);
}

// The text dump writes a title line, the block count, a C line, and one line per block with
// num_tokens as P, num_heads as H and its gate leaves. It logs nothing and reports open and write
// failures as the binary save does.
TEST_F(SerializerFileTest, TextDump) {
  Model model;
  AttentiveBlock block;
  block.num_tokens = 8;
  block.num_heads = 2;
  block.gate_leaves = 31;
  model.blocks.push_back(block);
  model.blocks.push_back(block);
  const std::string path = Path("dump.txt");
  testing::internal::CaptureStderr();
  Serializer::SaveText(model, path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const Bytes text = ReadFile(path);
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "Orvane model dump\nBlocks: 2\nC: 1\nBlock P=8 H=2 gate_leaves=31\nBlock P=8 H=2 gate_leaves=31\n");

  // A default Model yields only the three fixed lines and no block lines.
  Serializer::SaveText(Model(), path);
  const Bytes empty = ReadFile(path);
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "Orvane model dump\nBlocks: 0\nC: 1\n");

  const std::string missing = Path("no/dump.txt");
  try {
    Serializer::SaveText(model, missing);
    ADD_FAILURE() << "no error";
  } catch (const IOError& e) {
    EXPECT_EQ(e.what(), "Cannot open file: " + missing);
  }
  if (fs::exists("/dev/full")) {
    try {
      Serializer::SaveText(model, "/dev/full");
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to write file: /dev/full (", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace orvane
