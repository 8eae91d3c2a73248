// Levelled logging to the C standard error stream.
#pragma once

namespace orvane {

enum LogLevel : int { kDebug = 0, kInfo = 1, kWarn = 2, kFatal = 3 };

// The process-wide threshold: lines below it are dropped. It starts at INFO and
// nothing in the library changes it, so DEBUG traces are never written.
int& GlobalLogLevel();

// Writes prefix, the printf-formatted message and a newline to stderr in one
// write, then flushes, so that lines logged by several threads at once never
// mix. Numbers are always formatted in the "C" locale, whatever locale the
// host process has set, so log lines read the same everywhere.
void Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace orvane
