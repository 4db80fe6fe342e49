/*
 * Formats short texts in one pass through a stack buffer, and longer ones in a second pass at the
 * measured length.
 */
#include "utils/format.h"

#include <cstdio>

namespace utils {

std::string VSprintf(const char* fmt, va_list args) {
  char small[256];
  va_list probe;
  // A pass uses up its argument list, so the first gets a copy.
  va_copy(probe, args);
  int n = std::vsnprintf(small, sizeof small, fmt, probe);
  va_end(probe);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = VSprintf(fmt, args);
  va_end(args);
  return out;
}

}  // namespace utils
