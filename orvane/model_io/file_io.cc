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

// Writes `target` (the file `path` names) through a temporary file beside it.
// Returns false, with nothing changed and the temporary removed, when the
// target turns out not to be replaceable by a rename; the caller then writes
// it in place.
bool WriteViaTemporary(const std::string& path, const std::string& target,
                       const std::optional<ExistingTarget>& existing, const uint8_t* data, size_t size) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  int open_err = 0;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // 0666 under the process umask, as a direct open would create it.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    open_err = fd < 0 ? errno : 0;
    if (fd < 0 && open_err != EEXIST) break;
  }
  // The suffix can push a name that fits past the file system's name limit.
  if (fd < 0 && open_err == ENAMETOOLONG) return false;
  if (fd < 0) throw IOError("Cannot open file for writing: " + path);
  const auto give_up = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  if (existing) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return give_up();
    if (st.st_gid != existing->group && ::fchown(fd, static_cast<uid_t>(-1), existing->group) != 0) return give_up();
  }
  int err = WriteAll(fd, data, size);
  if (err == 0 && existing && ::fchmod(fd, existing->mode) != 0) err = errno;
  // Durable before it replaces the old model; also where a delayed write
  // error (quota, network file system) shows up.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    // Refused by the file system's rules rather than for want of space: a
    // target that is a mount point (a file bind-mounted into a container),
    // on another device, or in a sticky folder.
    if (err == EBUSY || err == EXDEV || err == EPERM || err == EACCES) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (err != 0) {
    ::unlink(tmp.c_str());
    WriteFailed(path, err);
  }
  return true;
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
  if (target.empty() || !CanReplaceByRename(target, existing) ||
      !WriteViaTemporary(path, target, existing, data, size)) {
    WriteDirectly(path, data, size);
  }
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
