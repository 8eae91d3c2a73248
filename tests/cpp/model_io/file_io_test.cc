// Whole-file reads and writes: a path with an embedded NUL is refused instead
// of being cut short by the system calls, which would touch another file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvane/core/errors.h"
#include "orvane/model_io/file_io.h"

namespace orvane::model_io {
namespace {

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(FileIoTest, PathsWithAnEmbeddedNulAreRefused) {
  const std::string prefix = testing::TempDir() + "orvane_file_io_nul_" + std::to_string(::getpid());
  const std::string path = prefix + std::string(1, '\0') + "tail";
  // The message shows the whole path, the NUL as \0, not the part before it.
  const std::string shown = prefix + "\\0tail";
  const std::vector<uint8_t> bytes = {1, 2, 3};
  try {
    WriteFileReplacing(path, bytes.data(), bytes.size());
    FAIL() << "accepted";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file for writing: " + shown);
  }
  EXPECT_FALSE(Exists(prefix));

  // The part before the NUL names a readable file, which must not be read.
  WriteFileReplacing(prefix, bytes.data(), bytes.size());
  try {
    ReadRegularFile(path);
    FAIL() << "accepted";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open model file: " + shown);
  }
  EXPECT_EQ(ReadRegularFile(prefix), bytes);
  std::remove(prefix.c_str());
}

}  // namespace
}  // namespace orvane::model_io
