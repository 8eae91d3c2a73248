#include "orvane/core/number_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>

namespace orvane {

namespace {

locale_t CLocale() {
  // Created once and never freed: a locale object is cheap and lives for the
  // whole process, like the "C" locale itself.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

int32_t ParseInt32(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = strtoll_l(begin, &end, 10, CLocale());
  if (end == begin) throw std::invalid_argument("stoi");
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) throw std::out_of_range("stoi");
  return static_cast<int32_t>(v);
}

double ParseDouble(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(begin, &end, CLocale());
  if (end == begin) throw std::invalid_argument("stod");
  if (errno == ERANGE) throw std::out_of_range("stod");
  return v;
}

uint64_t ParseUint64(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull_l(begin, &end, 10, CLocale());
  if (end == begin) throw std::invalid_argument("stoull");
  if (errno == ERANGE) throw std::out_of_range("stoull");
  return static_cast<uint64_t>(v);
}

ScopedCLocale::ScopedCLocale() : previous_(uselocale(CLocale())) {}

ScopedCLocale::~ScopedCLocale() { uselocale(static_cast<locale_t>(previous_)); }

}  // namespace orvane
