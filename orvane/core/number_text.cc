/*
 * Converts between numbers and text through one "C" locale object, independent of the process
 * locale. Scan runs one strto*_l call into a NumberPrefix. Lenient and Whole turn that prefix into
 * a value or an exception, and Whole also demands that only white space follows the number.
 * FormatG and ScopedCLocale switch the calling thread to the same locale object with uselocale and
 * put the previous locale back afterwards.
 */
#include "orvane/core/number_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>
#include <type_traits>

namespace orvane {

namespace {

locale_t CLocale() {
  // Created once and never freed: a locale object is cheap and lives for the
  // whole process, like the "C" locale itself.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// Runs one strto*_l conversion and records where it stopped.
template <typename T, typename Convert>
NumberPrefix<T> Scan(const std::string& text, Convert&& convert) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Cleared first because the conversion sets errno only on failure, so a leftover ERANGE would
  // mark a good value out of range.
  errno = 0;
  NumberPrefix<T> out;
  const auto v = convert(begin, &end);
  out.length = static_cast<size_t>(end - begin);
  out.out_of_range = errno == ERANGE;
  if constexpr (std::is_same_v<T, int32_t>) {
    // ScanInt32 parses as long long, so "3000000000" converts without ERANGE but does not fit
    // int32_t; it is then reported out of range with value 0.
    out.out_of_range = out.out_of_range || v < INT32_MIN || v > INT32_MAX;
    out.value = out.out_of_range ? 0 : static_cast<int32_t>(v);
  } else {
    out.value = static_cast<T>(v);
  }
  return out;
}

// The C locale's white space, which may surround a setting's number.
bool OnlySpaceFrom(const std::string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

template <typename T>
T Lenient(const NumberPrefix<T>& n, const char* name) {
  if (n.length == 0) throw std::invalid_argument(name);
  if (n.out_of_range) throw std::out_of_range(name);
  return n.value;
}

template <typename T>
T Whole(const NumberPrefix<T>& n, const std::string& key, const std::string& text) {
  const std::string quoted = "\"" + text + "\"";
  if (n.length == 0) throw std::invalid_argument(key + ": " + quoted + " is not a number");
  if (n.out_of_range) throw std::out_of_range(key + ": " + quoted + " is out of range");
  // Example: key "depth" with text "6 x" reads a length of 1, meets the "x" after the space, and
  // throws with the rest, " x", quoted.
  if (!OnlySpaceFrom(text, n.length)) {
    throw std::invalid_argument(key + ": " + quoted + " has text after the number: \"" + text.substr(n.length) +
                                "\"");
  }
  return n.value;
}

}  // namespace

NumberPrefix<int32_t> ScanInt32(const std::string& text) {
  return Scan<int32_t>(text, [](const char* b, char** e) { return strtoll_l(b, e, 10, CLocale()); });
}

NumberPrefix<double> ScanDouble(const std::string& text) {
  return Scan<double>(text, [](const char* b, char** e) { return strtod_l(b, e, CLocale()); });
}

NumberPrefix<uint64_t> ScanUint64(const std::string& text) {
  return Scan<uint64_t>(text, [](const char* b, char** e) { return strtoull_l(b, e, 10, CLocale()); });
}

int32_t ParseInt32(const std::string& text) { return Lenient(ScanInt32(text), "stoi"); }
double ParseDouble(const std::string& text) { return Lenient(ScanDouble(text), "stod"); }
uint64_t ParseUint64(const std::string& text) { return Lenient(ScanUint64(text), "stoull"); }

int32_t ParseWholeInt32(const std::string& key, const std::string& text) { return Whole(ScanInt32(text), key, text); }
double ParseWholeDouble(const std::string& key, const std::string& text) { return Whole(ScanDouble(text), key, text); }
uint64_t ParseWholeUint64(const std::string& key, const std::string& text) {
  return Whole(ScanUint64(text), key, text);
}

std::string FormatG(double v, int significant_digits) {
  ScopedCLocale c_locale;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", significant_digits, v);
  return buf;
}

// uselocale returns the thread's previous locale, which the destructor reinstates, so nested
// scopes unwind in order.
ScopedCLocale::ScopedCLocale() : previous_(uselocale(CLocale())) {}

ScopedCLocale::~ScopedCLocale() { uselocale(static_cast<locale_t>(previous_)); }

}  // namespace orvane
