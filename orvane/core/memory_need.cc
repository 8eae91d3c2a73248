/*
 * Finds how many bytes this process may hold and throws MemoryNeedError when a request exceeds it.
 * MemoryLimitBytes takes physical memory and lowers it by any finite RLIMIT_AS or RLIMIT_DATA soft
 * limit; RequireMemory compares against that and writes both sizes through FormatBytes.
 */
#include "orvane/core/memory_need.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "orvane/core/number_text.h"

namespace orvane {

uint64_t MemoryLimitBytes() {
  // Starting at the uint64 maximum means that, when sysconf fails and no limit is set, every
  // request passes.
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) limit = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit rl;
    if (::getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      limit = std::min<uint64_t>(limit, static_cast<uint64_t>(rl.rlim_cur));
    }
  }
  return limit;
}

std::string FormatBytes(uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  while (v >= 1024.0 && unit + 1 < static_cast<int>(std::size(units))) {
    v /= 1024.0;
    ++unit;
  }
  // Below 1024 bytes the exact integer is printed. Scaled values from 1000 to just under 1024 get
  // four digits, because three would make %g switch to an exponent such as 1.01e+03.
  if (unit == 0) return std::to_string(bytes) + " bytes";
  // 1.46 GiB, 14.6 GiB, 146 GiB: three significant digits, no exponent.
  return FormatG(v, v < 1000.0 ? 3 : 4) + " " + units[unit];
}

void RequireMemory(const std::string& what, uint64_t bytes, uint64_t limit) {
  if (bytes <= limit) return;
  throw MemoryNeedError(what + " needs " + FormatBytes(bytes) + ", more than the " + FormatBytes(limit) +
                        " of memory this process can use");
}

void RequireMemory(const std::string& what, uint64_t bytes) { RequireMemory(what, bytes, MemoryLimitBytes()); }

}  // namespace orvane
