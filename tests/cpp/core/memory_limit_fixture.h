// Runs a piece of code in a child process whose address space is limited,
// so that a test can see how the library meets a memory limit without
// lowering the limit of the test process itself.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace orvane::testing_memory {

// What the child reports: the what() of the std::bad_alloc it caught,
// "other: " and the what() of another exception, or "no error".
inline std::string OutcomeUnderLimit(uint64_t address_space_bytes, const std::function<void()>& run) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    struct rlimit rl{address_space_bytes, address_space_bytes};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) {
      out = "setrlimit failed";
    } else {
      try {
        run();
        out = "no error";
      } catch (const std::bad_alloc& e) {
        out = e.what();
      } catch (const std::exception& e) {
        out = std::string("other: ") + e.what();
      }
    }
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "child died with status " + std::to_string(status);
  return got;
}

}  // namespace orvane::testing_memory
