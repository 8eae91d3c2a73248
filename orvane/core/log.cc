#include "orvane/core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "orvane/core/number_text.h"

namespace orvane {

int& GlobalLogLevel() {
  static int level = kInfo;
  return level;
}

namespace {

// Every prefix is 15 characters wide; levels above FATAL print none.
const char* Prefix(int level) {
  switch (level) {
    case kDebug: return "[ORVANE DEBUG] ";
    case kInfo: return "[ORVANE INFO]  ";
    case kWarn: return "[ORVANE WARN]  ";
    case kFatal: return "[ORVANE FATAL] ";
    default: return "";
  }
}

}  // namespace

// The whole line (prefix, message, newline) is formatted into one buffer and
// handed to stderr in one fwrite: the stream's own lock then keeps the lines
// of trainings in other threads from cutting into it, without a lock of ours.
void Log(int level, const char* fmt, ...) {
  if (level < GlobalLogLevel()) return;
  ScopedCLocale c_locale;
  const char* prefix = Prefix(level);
  const size_t prefix_len = std::strlen(prefix);
  char stack[512];
  std::vector<char> heap;
  char* line = stack;
  size_t room = sizeof stack;
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(line + prefix_len, room - prefix_len, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  const size_t message_len = static_cast<size_t>(n);
  if (prefix_len + message_len + 2 > room) {
    room = prefix_len + message_len + 2;
    heap.resize(room);
    line = heap.data();
    std::vsnprintf(line + prefix_len, room - prefix_len, fmt, again);
  }
  va_end(again);
  std::memcpy(line, prefix, prefix_len);
  line[prefix_len + message_len] = '\n';
  std::fwrite(line, 1, prefix_len + message_len + 1, stderr);
  std::fflush(stderr);
}

}  // namespace orvane
