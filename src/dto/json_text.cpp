/*
 * Writes strings and numbers as JSON text into a std::string or a TextBlock. Each writer is one
 * template over the output type, and the overloads at the end bind it to both. Strings are escaped
 * in one forward pass, while numbers are formatted in a stack buffer and then appended.
 */
#include "dto/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "utils/utf8.h"

namespace dto {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Out>
void AppendEscapedUnit(Out& out, unsigned c) {
  const char unit[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
                        kHex[c & 0xF]};
  out.append(unit, sizeof unit);
}

// ASCII that a JSON string holds as it is.
bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

template <class Out>
void AppendString(Out& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of plain characters goes in whole.
    size_t end = i;
    while (end < s.size() && Plain(static_cast<unsigned char>(s[end]))) end++;
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utils::Utf8Sequence(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
      i++;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendEscapedUnit(out, static_cast<unsigned char>(c)); break;
        default:
          // Control characters without a short form, such as 0x1F, which becomes a backslash and
          // u001f.
          if (static_cast<unsigned char>(c) < 0x20)
            AppendEscapedUnit(out, static_cast<unsigned char>(c));
          else
            out += c;
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendEscapedUnit(out, cp);  // line and paragraph separators break JavaScript
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

template <class Out>
bool AppendDouble(Out& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out of the scientific form and comes out as "0". The limits also bound the fixed
  // form to about 21 integer digits or 22 decimals, well within buf.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // "1e-07" -> "1e-7": the exponent is written without leading zeros.
    size_t e = text.find('e');
    // to_chars always writes a sign after the 'e', so e + 2 is where the exponent's digits start.
    out += text.substr(0, e + 2);  // mantissa, 'e', sign
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out += digits;
  } else {
    out += text;
  }
  return true;
}

template <class Out>
void AppendInt(Out& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

TextBlock::TextBlock(size_t head, size_t room) {
  // Keeps head + room from wrapping round to a small block.
  if (room > SIZE_MAX - head) throw std::bad_alloc();
  cap_ = head + room;
  // malloc(0) may return null, which would look like running out of memory.
  data_ = static_cast<uint8_t*>(std::malloc(cap_ ? cap_ : 1));
  if (!data_) throw std::bad_alloc();
  end_ = head;
}

void TextBlock::Grow(size_t n) {
  // At least doubles, so repeated appends stay cheap, and always fits n more bytes: from 100, n =
  // 30 gives 200 and n = 500 gives 600. A sum below cap_ means it wrapped.
  size_t cap = cap_ + std::max(cap_, n);
  if (cap < cap_) throw std::bad_alloc();
  auto* p = static_cast<uint8_t*>(std::realloc(data_, cap));
  // A failed realloc leaves the old block in data_, which the destructor still frees.
  if (!p) throw std::bad_alloc();
  data_ = p;
  cap_ = cap;
}

void AppendJsonString(std::string& out, std::string_view s) { AppendString(out, s); }
void AppendJsonString(TextBlock& out, std::string_view s) { AppendString(out, s); }
bool AppendJsonDouble(std::string& out, double d) { return AppendDouble(out, d); }
bool AppendJsonDouble(TextBlock& out, double d) { return AppendDouble(out, d); }
void AppendJsonInt(std::string& out, int64_t v) { AppendInt(out, v); }
void AppendJsonInt(TextBlock& out, int64_t v) { AppendInt(out, v); }

}  // namespace dto
