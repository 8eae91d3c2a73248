// Refusing, before anything is allocated, a run whose largest buffers cannot
// fit in the memory this process may use: at once and with what was asked
// for, instead of after seconds of filling memory (or a kill by the
// system's out-of-memory handler, which overcommitted pages can bring).
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace orvane {

// A std::bad_alloc that says what was asked for and how much it needs. It is
// what a failed allocation would have been, so a caller that handles one
// handles both; the Python module turns it into MemoryError with this text.
class MemoryNeedError : public std::bad_alloc {
 public:
  explicit MemoryNeedError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The bytes this process may hold at most: the machine's physical memory,
// lowered by the address-space and data-segment limits (RLIMIT_AS,
// RLIMIT_DATA) when they are set. Swap is not counted: a run whose buffers
// live there would take hours.
uint64_t MemoryLimitBytes();

// Throws MemoryNeedError "<what> needs <bytes>, more than the <limit> of
// memory this process can use" when bytes exceed limit.
void RequireMemory(const std::string& what, uint64_t bytes, uint64_t limit);
void RequireMemory(const std::string& what, uint64_t bytes);  // against MemoryLimitBytes()

// "1.46 GiB", "640 MiB", "12 KiB", "100 bytes": three significant digits.
std::string FormatBytes(uint64_t bytes);

}  // namespace orvane
