// Conversions between numbers and text that ignore the process locale.
//
// A host program (a Python session that called locale.setlocale, say) may set a
// locale whose decimal separator is a comma; std::stod would then stop at the
// dot of "0.05" and silently return 0. These helpers always use the "C" locale
// and otherwise follow the std::stoi / std::stod rules: leading white space is
// skipped, trailing text is ignored, hex floats and inf/nan are accepted, no
// leading number throws std::invalid_argument and an unrepresentable value
// throws std::out_of_range.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

int32_t ParseInt32(const std::string& text);
double ParseDouble(const std::string& text);
// A leading minus is accepted and negates modulo 2^64 (as std::stoull does).
uint64_t ParseUint64(const std::string& text);

// Switches the calling thread to the "C" locale for its lifetime, so printf-style
// formatting writes "0.05", never "0,05".
class ScopedCLocale {
 public:
  ScopedCLocale();
  ~ScopedCLocale();
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  void* previous_;
};

}  // namespace orvane
