// Whole-file reads and writes for model files, with every failure reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::model_io {

// Writes the bytes to `path`, replacing its content; throws IOError
// "Cannot open file for writing: " + path when it cannot be opened, and
// "Failed to write file: " + path + " (reason)" when a write, the flush to
// disk, the close or the rename fails.
//
// When the target is absent, or a writable regular file of ours with one name
// (not a symbolic link), in a writable folder, the bytes go to a temporary
// file beside it which is renamed over the target only once complete, so a
// full disk never destroys a good earlier model; the new file keeps the old
// one's permission bits and group, and the temporary is removed on failure.
// Otherwise (a link, a device, another user's file, a folder we may not
// create files in, a name with no room for the temporary's suffix, a target
// the rename may not replace such as a bind-mounted file) the target itself
// is truncated and written.
void WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size);

// The whole content of a regular file; IOError "Cannot open model file: " +
// path for a missing file, a folder, a device or pipe, or a short read. The
// buffer is sized by the file's real size, never by a failed size query.
std::vector<uint8_t> ReadRegularFile(const std::string& path);

}  // namespace orvane::model_io
