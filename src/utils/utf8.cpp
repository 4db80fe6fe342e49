#include "utils/utf8.h"

#include <utility>

namespace utils {

size_t Utf8Sequence(std::string_view text, size_t at, uint32_t* codePoint) {
  if (at >= text.size()) return 0;
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t first = byte(at);
  size_t n;
  uint32_t code;
  if (first < 0x80) {
    *codePoint = first;
    return 1;
  } else if (first >= 0xC2 && first <= 0xDF) {
    n = 2, code = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    n = 3, code = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    n = 4, code = first & 0x07;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or past U+10FFFF
  }
  if (text.size() - at < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const uint8_t next = byte(at + k);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  *codePoint = code;
  return n;
}

namespace {

// Whether a well-formed sequence is written as it is: not a control
// character, when those are escaped.
bool Kept(uint32_t code, bool escapeControls) {
  return !escapeControls || (code >= 0x20 && code != 0x7F && !(code >= 0x80 && code <= 0x9F));
}

constexpr size_t kUnlimited = static_cast<size_t>(-1);

// text with what is not kept escaped, cut (and marked) where the result
// would pass limit bytes. Only what the result can hold is read.
std::string Escape(std::string_view text, bool escapeControls, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  size_t at = 0;
  uint32_t code;
  while (at < text.size()) {
    const size_t n = Utf8Sequence(text, at, &code);
    const bool kept = n != 0 && Kept(code, escapeControls);
    // A byte that starts no sequence, or each byte of a control character,
    // is four bytes "\xNN".
    const size_t length = n == 0 ? 1 : n;
    const size_t written = kept ? n : 4 * length;
    if (written > limit - out.size()) {
      out += kPeerTextCut;
      return out;
    }
    if (kept) {
      out.append(text, at, n);
    } else {
      for (size_t k = at; k < at + length; ++k) {
        const auto byte = static_cast<uint8_t>(text[k]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    }
    at += length;
  }
  return out;
}

}  // namespace

std::string EscapeInvalidUtf8(std::string text) {
  // Most texts need nothing: they are handed back without a copy.
  size_t at = 0;
  uint32_t code;
  while (at < text.size()) {
    const size_t n = Utf8Sequence(text, at, &code);
    if (n == 0) return Escape(text, false, kUnlimited);
    at += n;
  }
  return text;
}

std::string PeerText(std::string_view text) { return Escape(text, true, kPeerTextLimit); }

}  // namespace utils
