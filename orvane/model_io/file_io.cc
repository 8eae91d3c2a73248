#include "orvane/model_io/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "orvane/core/errors.h"

namespace orvane::model_io {

namespace {

[[noreturn]] void WriteFailed(const std::string& path, int err) {
  throw IOError("Failed to write file: " + path + " (" + std::strerror(err) + ")");
}

// Returns 0 or the errno of the first failing write.
int WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct ExistingTarget {
  mode_t mode;  // permission bits
  gid_t group;
};

// Whether the target may be replaced by rename; `existing` gets an existing
// target's permission bits and group, which the new file takes.
bool CanReplaceByRename(const std::string& path, std::optional<ExistingTarget>& existing) {
  if (path.empty() || path.back() == '/') return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    // A second hard link would keep the old content under its other name, a
    // read-only file must stay refused, as a direct open refuses it, and a
    // file of another owner would change hands.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || ::access(path.c_str(), W_OK) != 0) {
      return false;
    }
    existing = ExistingTarget{static_cast<mode_t>(st.st_mode & 07777), st.st_gid};
  } else if (errno != ENOENT) {
    return false;
  }
  return ::access(ParentFolder(path).c_str(), W_OK | X_OK) == 0;
}

void WriteDirectly(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw IOError("Cannot open file for writing: " + path);
  int err = WriteAll(fd, data, size);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) WriteFailed(path, err);
}

// The file that `path` names once the symbolic links at its end are
// followed (a relative link is read from the link's folder), or "" when the
// chain cannot be followed: a loop, too many links, an unreadable link.
// Replacing that file keeps every link pointing at the new model.
std::string FollowLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  std::string at = path;
  std::vector<char> buf(256);
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    ssize_t n;
    while ((n = ::readlink(at.c_str(), buf.data(), buf.size())) == static_cast<ssize_t>(buf.size())) {
      buf.resize(2 * buf.size());
    }
    if (n <= 0) return "";
    const std::string to(buf.data(), static_cast<size_t>(n));
    at = to.front() == '/' ? to : ParentFolder(at) + "/" + to;
  }
  return "";
}

// Refused by the file system's rules rather than for want of space: a target
// that is a mount point (a file bind-mounted into a container), on another
// device, or in a sticky folder. The caller then writes the target in place.
bool RenameRefusedByRules(int err) { return err == EBUSY || err == EXDEV || err == EPERM || err == EACCES; }

// A name beside the target for the finished file, unused so far.
std::string TemporaryName(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  return target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// What a save writes into: an unnamed file in the target's folder (Linux
// O_TMPFILE), which a killed process leaves nowhere, or else a named
// temporary beside the target.
struct Temporary {
  int fd = -1;
  std::string name;  // empty for an unnamed file
};

// False when the platform or the folder's file system has no unnamed files.
bool OpenUnnamed(const std::string& target, Temporary& tmp) {
#ifdef O_TMPFILE
  // 0666 under the process umask, as a direct open would create it.
  tmp.fd = ::open(ParentFolder(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  return tmp.fd >= 0;
#else
  (void)target;
  (void)tmp;
  return false;
#endif
}

// 0, or the errno of the failed open.
int OpenNamed(const std::string& target, Temporary& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp.name = TemporaryName(target);
    tmp.fd = ::open(tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (tmp.fd >= 0) return 0;
    if (errno != EEXIST) break;
  }
  return errno;
}

struct Published {
  int err = 0;
  bool linked = false;  // the file has a name (the failure, if any, was the rename's)
};

// Gives the finished file its place. An unnamed file is linked straight to
// an absent target, which then appears complete or not at all; an existing
// target is replaced by a link under a temporary name and a rename over it,
// so only a kill between those two calls leaves the temporary (complete). A
// named temporary is renamed over the target.
Published Publish(Temporary& tmp, const std::string& target) {
  Published out;
  if (!tmp.name.empty()) {
    out.linked = true;
    if (::rename(tmp.name.c_str(), target.c_str()) != 0) out.err = errno;
    return out;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(tmp.fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    out.linked = true;
    return out;
  }
  out.err = errno;
  for (int attempt = 0; attempt < 100 && out.err == EEXIST; ++attempt) {
    const std::string name = TemporaryName(target);
    out.err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    if (out.err != 0) continue;
    tmp.name = name;
    out.linked = true;
    if (::rename(tmp.name.c_str(), target.c_str()) != 0) out.err = errno;
  }
  return out;
}

enum class Outcome { kWritten, kWriteInPlace, kUseNamedTemporary };

// Writes `target` (the file `path` names) through a temporary file beside it
// (an unnamed one when `unnamed`), synced before it takes the target's
// place. Anything but kWritten leaves nothing changed and no temporary.
Outcome WriteViaTemporary(const std::string& path, const std::string& target,
                          const std::optional<ExistingTarget>& existing, const uint8_t* data, size_t size,
                          bool unnamed) {
  Temporary tmp;
  if (!unnamed || !OpenUnnamed(target, tmp)) {
    const int open_err = OpenNamed(target, tmp);
    // The suffix can push a name that fits past the file system's name limit.
    if (tmp.fd < 0 && open_err == ENAMETOOLONG) return Outcome::kWriteInPlace;
    if (tmp.fd < 0) throw IOError("Cannot open file for writing: " + path);
  }
  const auto discard = [&] {
    if (!tmp.name.empty()) ::unlink(tmp.name.c_str());
  };
  const auto give_up = [&] {
    ::close(tmp.fd);
    discard();
    return Outcome::kWriteInPlace;
  };
  if (existing) {
    struct stat st;
    if (::fstat(tmp.fd, &st) != 0) return give_up();
    if (st.st_gid != existing->group && ::fchown(tmp.fd, static_cast<uid_t>(-1), existing->group) != 0) {
      return give_up();
    }
  }
  int err = WriteAll(tmp.fd, data, size);
  if (err == 0 && existing && ::fchmod(tmp.fd, existing->mode) != 0) err = errno;
  // Durable before it replaces the old model; also where a delayed write
  // error (quota, network file system) shows up.
  if (err == 0 && ::fsync(tmp.fd) != 0) err = errno;
  if (err == 0 && tmp.name.empty()) {
    const Published published = Publish(tmp, target);
    err = published.err;
    if (err != 0 && !published.linked) {
      // No link came of it: no /proc to link through, a file system without
      // hard links, or a name the suffix makes too long. The unnamed file
      // vanishes with its descriptor.
      ::close(tmp.fd);
      return err == ENAMETOOLONG ? Outcome::kWriteInPlace : Outcome::kUseNamedTemporary;
    }
    if (::close(tmp.fd) != 0 && err == 0) err = errno;
  } else {
    if (::close(tmp.fd) != 0 && err == 0) err = errno;
    if (err == 0) err = Publish(tmp, target).err;
  }
  if (err != 0) {
    discard();
    if (RenameRefusedByRules(err)) return Outcome::kWriteInPlace;
    WriteFailed(path, err);
  }
  return Outcome::kWritten;
}

// The system calls see a path only up to its first NUL: "a\0b" would open "a".
bool HasEmbeddedNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The path for a message, NULs written as \0: what() would end at the first.
std::string Printable(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void WriteFileReplacing(const std::string& path, const uint8_t* data, size_t size) {
  if (HasEmbeddedNul(path)) throw IOError("Cannot open file for writing: " + Printable(path));
  const std::string target = FollowLinks(path);
  std::optional<ExistingTarget> existing;
  Outcome outcome = Outcome::kWriteInPlace;
  if (!target.empty() && CanReplaceByRename(target, existing)) {
    outcome = WriteViaTemporary(path, target, existing, data, size, true);
    if (outcome == Outcome::kUseNamedTemporary) outcome = WriteViaTemporary(path, target, existing, data, size, false);
  }
  if (outcome == Outcome::kWriteInPlace) WriteDirectly(path, data, size);
}

std::vector<uint8_t> ReadRegularFile(const std::string& path) {
  if (HasEmbeddedNul(path)) throw IOError("Cannot open model file: " + Printable(path));
  const std::string cannot_open = "Cannot open model file: " + path;
  // O_NONBLOCK: opening a pipe would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw IOError(cannot_open);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    throw IOError(cannot_open);
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    throw IOError(cannot_open);
  }
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) throw IOError(cannot_open);
  return bytes;
}

}  // namespace orvane::model_io
