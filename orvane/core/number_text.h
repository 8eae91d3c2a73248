// Conversions between numbers and text that ignore the process locale.
//
// A host program (a Python session that called locale.setlocale, say) may set a
// locale whose decimal separator is a comma; std::stod would then stop at the
// dot of "0.05" and silently return 0. These helpers always use the "C" locale:
// leading white space is skipped, hex floats and inf/nan are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

// What the conversion reads at the start of a text: the value, the number of
// characters it took (0 when the text does not start with a number) and
// whether the value is out of the type's range. A double is out of range on
// overflow (value +-inf) and on underflow (value 0 or subnormal).
template <typename T>
struct NumberPrefix {
  T value{};
  size_t length = 0;
  bool out_of_range = false;
};
NumberPrefix<int32_t> ScanInt32(const std::string& text);
NumberPrefix<double> ScanDouble(const std::string& text);
// A leading minus is accepted and negates modulo 2^64 (as std::stoull does).
NumberPrefix<uint64_t> ScanUint64(const std::string& text);

// The std::stoi / std::stod / std::stoull rules: trailing text is ignored, no
// leading number throws std::invalid_argument and a value out of range
// std::out_of_range.
int32_t ParseInt32(const std::string& text);
double ParseDouble(const std::string& text);
uint64_t ParseUint64(const std::string& text);

// Settings: the number must be the whole text, white space around it aside,
// so that "1e3" is not read as the integer 1 nor "2.5" as 2. Messages name
// the key and the text; no number or text after it throws
// std::invalid_argument, a value out of range std::out_of_range.
int32_t ParseWholeInt32(const std::string& key, const std::string& text);
double ParseWholeDouble(const std::string& key, const std::string& text);
uint64_t ParseWholeUint64(const std::string& key, const std::string& text);

// printf's %.*g in the "C" locale: FormatG(0.123456789, 6) is "0.123457",
// and 9 digits give back every float exactly.
std::string FormatG(double v, int significant_digits);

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
