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
// A symbolic link is followed to the file it names (through any chain of
// links), and that file is the target; the links stay links. When the target
// is absent, or a writable regular file of ours with one name, in a writable
// folder, the bytes go to a temporary file beside it, which takes the
// target's place only once complete and synced, so a full disk or a kill
// never leaves a torn model: the file holds the old bytes or the new ones.
// Where the folder allows (Linux O_TMPFILE, /proc mounted) the temporary is
// unnamed and a killed save leaves nothing behind; it gets a name only to be
// renamed over the target at once ("<target>.tmp-<pid>-<n>", which only a
// kill between those two calls leaves, complete), or none when the target is
// absent. Elsewhere it is that named file from the start, and a killed
// process leaves it behind. The new file keeps the old one's permission bits
// and group, and the temporary is removed on failure. Otherwise (a device, another user's
// file, a folder we may not create files in, a name with no room for the
// temporary's suffix, a target the rename may not replace such as a
// bind-mounted file, a link chain that cannot be followed) the target itself
// is truncated and written.
void WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size);

// The whole content of a regular file; IOError "Cannot open model file: " +
// path for a missing file, a folder, a device or pipe, or a short read. The
// buffer is sized by the file's real size, never by a failed size query.
std::vector<uint8_t> ReadRegularFile(const std::string& path);

}  // namespace orvane::model_io
