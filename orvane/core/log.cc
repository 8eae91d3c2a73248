#include "orvane/core/log.h"

#include <cstdarg>
#include <cstdio>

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

void Log(int level, const char* fmt, ...) {
  if (level < GlobalLogLevel()) return;
  ScopedCLocale c_locale;
  std::fputs(Prefix(level), stderr);
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace orvane
