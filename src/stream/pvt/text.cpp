/*
 * Turns raw bytes into quoted text for messages and turns number text into doubles. Quoting walks
 * the text byte by byte and lets the UTF-8 check decide whether a high byte starts a sequence to
 * copy whole or is escaped alone. Parsing lets a regular expression fix the accepted syntax first,
 * then leaves the value to strtod.
 */
#include "stream/pvt/text.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "utils/format.h"
#include "utils/regex.h"

namespace stream {
namespace {

// Length of the valid UTF-8 sequence of 2 to 4 bytes at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  // Plain char may be signed, so without the cast a byte such as 0xC3 could compare as negative
  // and miss the ranges below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  // C1 controls are not printable.
  if (cp >= 0x80 && cp < 0xA0) return 0;
  return n;
}

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string quotePvtText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 0x80) {
          if (size_t n = Utf8Length(text, i)) {
            out.append(text.substr(i, n));
            i += n;
            // The sequence has already moved i by n, so the shared i++ must be skipped or the next
            // character would lose its first byte.
            continue;
          }
          out += utils::Sprintf("\\x%02x", c);
        } else if (c < 0x20 || c == 0x7f) {
          out += utils::Sprintf("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

std::optional<double> parsePvtFloat(std::string_view text) {
  static const utils::Regex& syntax = *new const utils::Regex(
      R"(^(?:[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?|0x(?:[0-9a-f]+\.?[0-9a-f]*|\.[0-9a-f]+)p[+-]?\d+|inf(?:inity)?)|nan)$)",
      utils::Regex::kCaseless);  // never freed
  if (text.empty() || !syntax.FullMatch(text)) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  // strtod leaves errno alone on success, so a stale ERANGE would get a plain "inf" refused below.
  errno = 0;
  const locale_t loc = CLocale();
  const double value = loc ? strtod_l(copy.c_str(), &end, loc) : strtod(copy.c_str(), &end);
  // A conversion that stops early, as under a locale with another decimal point, is refused rather
  // than returned cut short.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // Overflow is refused; underflow keeps the nearest value strtod found.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

}  // namespace stream
