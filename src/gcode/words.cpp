#include "gcode/words.h"

#include <cwchar>
#include <cwctype>
#include <locale.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>

#include "dto/message.h"
#include "errors/errors_detail.h"
#include "utils/regex.h"

namespace gcode {
namespace {

constexpr int32_t kReplacement = 0xFFFD;
constexpr int32_t kMaxCodePoint = 0x10FFFF;

// The C library's UTF-8 character type, for decoding, encoding and upper
// case, and the Unicode classes of characters outside ASCII: letters (general
// category L) and white space (the White_Space property). Without a UTF-8
// locale (a system with none at all) text outside ASCII decodes to
// replacement characters and only ASCII letters change case.
class UnicodeSupport {
 public:
  UnicodeSupport() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      loc_ = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
      if (loc_) break;
    }
  }
  ~UnicodeSupport() {
    if (loc_) freelocale(loc_);
  }
  UnicodeSupport(const UnicodeSupport&) = delete;
  UnicodeSupport& operator=(const UnicodeSupport&) = delete;

  locale_t locale() const { return loc_; }
  const utils::Regex letter{R"(\p{L})", utils::Regex::kUnicode};
  const utils::Regex space{R"(\p{White_Space})", utils::Regex::kUnicode};

 private:
  locale_t loc_ = nullptr;
};

const UnicodeSupport& unicode() {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
  static const UnicodeSupport support;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  return support;
}

locale_t utf8Locale() { return unicode().locale(); }

// Makes the UTF-8 locale the calling thread's own while it lives, for the
// multibyte functions that take no locale argument.
class ThreadLocaleScope {
 public:
  explicit ThreadLocaleScope(locale_t loc) : previous_(loc ? uselocale(loc) : nullptr) {}
  ~ThreadLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  ThreadLocaleScope(const ThreadLocaleScope&) = delete;
  ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;

 private:
  locale_t previous_;
};

bool matchesCharacter(const utils::Regex& re, int32_t c) { return re.FullMatch(LetterText(c)); }

bool isLetter(int32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return matchesCharacter(unicode().letter, c);
}

bool isWhiteSpace(int32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return matchesCharacter(unicode().space, c);
}

int32_t toUpper(int32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  const locale_t loc = utf8Locale();
  if (!loc) return c;
  const wint_t up = towupper_l(static_cast<wint_t>(c), loc);
  return up <= static_cast<wint_t>(kMaxCodePoint) ? static_cast<int32_t>(up) : c;
}

errors::Err syntaxError(const std::string& message, int32_t from, int32_t to) {
  return errors::ErrGCodeSyntax(message, from, to);
}

std::string encode(const std::vector<int32_t>& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < chars.size(); i++) out += LetterText(chars[i]);
  return out;
}

// Optional sign, then digits with at most one decimal point and at least one
// digit.
bool isDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool digits = false, point = false;
  for (; i < s.size(); i++) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

// The number of a word. The message names the text and why it was refused.
std::pair<double, std::string> readNumber(const std::string& text) {
  if (!isDecimalNumber(text)) return {0, "invalid syntax in " + dto::JsonQuote(text)};
  std::string_view s = text;
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from 0 is 0; too large has no double.
    bool large = false;
    for (char c : s) {
      if (c == '.') break;
      if (c >= '1' && c <= '9') large = true;
    }
    if (large) return {0, "value out of range in " + dto::JsonQuote(text)};
    return {s.front() == '-' ? -0.0 : 0.0, {}};
  }
  if (ec != std::errc() || end != s.data() + s.size()) return {0, "invalid syntax in " + dto::JsonQuote(text)};
  return {value, {}};
}

}  // namespace

std::string LetterText(int32_t letter) {
  static const std::string& replacement = *new const std::string("\xEF\xBF\xBD");  // never freed
  if (letter >= 0 && letter < 0x80) return std::string(1, static_cast<char>(letter));
  if (letter < 0 || letter > kMaxCodePoint) return replacement;
  const locale_t loc = utf8Locale();
  if (!loc) return replacement;
  ThreadLocaleScope scope(loc);
  char buf[MB_LEN_MAX];
  std::mbstate_t state{};
  const size_t length = std::wcrtomb(buf, static_cast<wchar_t>(letter), &state);
  if (length == static_cast<size_t>(-1)) return replacement;  // a surrogate
  return std::string(buf, length);
}

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string sci(buf, end);
  // sci: [-]d[.ddd]e(+|-)XX
  const size_t e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  if (exponent < -4 || exponent >= 6) return sci;
  std::string sign, digits;
  for (size_t i = 0; i < e; i++) {
    if (sci[i] == '-') sign = "-";
    if (sci[i] >= '0' && sci[i] <= '9') digits += sci[i];
  }
  std::string out;
  if (exponent >= 0) {
    const size_t intDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out = digits + std::string(intDigits - digits.size(), '0');
    } else {
      out = digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  } else {
    out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return sign + out;
}

std::string Word::String() const { return LetterText(Letter) + FormatNumber(Value); }

std::vector<int32_t> DecodeText(std::string_view text, std::vector<size_t>* byteOffsets) {
  std::vector<int32_t> chars;
  const locale_t loc = utf8Locale();
  ThreadLocaleScope scope(loc);
  size_t i = 0;
  while (i < text.size()) {
    if (byteOffsets) byteOffsets->push_back(i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      chars.push_back(byte);
      i++;
      continue;
    }
    // A bad byte is one character; so is each byte of a sequence that
    // encodes no Unicode code point.
    int32_t c = kReplacement;
    size_t used = 1;
    if (loc) {
      std::mbstate_t state{};
      wchar_t w = 0;
      const size_t n = std::mbrtowc(&w, text.data() + i, text.size() - i, &state);
      if (n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2) && n != 0 && w >= 0 &&
          w <= static_cast<wchar_t>(kMaxCodePoint)) {
        c = static_cast<int32_t>(w);
        used = n;
      }
    }
    chars.push_back(c);
    i += used;
  }
  if (byteOffsets) byteOffsets->push_back(text.size());
  return chars;
}

std::pair<parsedWord, errors::Err> parseWord(const std::vector<int32_t>& chars, int32_t from, int32_t to,
                                             int32_t index) {
  if (to - from <= 1) return {{}, syntaxError("Word is missing a value.", from, to)};
  auto [value, why] = readNumber(encode(chars, static_cast<size_t>(from) + 1, static_cast<size_t>(to)));
  if (!why.empty()) return {{}, syntaxError("Cannot parse word value: " + why + ".", from, to)};
  parsedWord w;
  w.Word = {chars[static_cast<size_t>(from)], value};
  w.Position = {from, to};
  w.Index = index;
  return {w, nullptr};
}

std::pair<parsedBlock, errors::Err> parseBlock(std::string_view text) {
  parsedBlock block;
  if (text.size() > kMaxBlockBytes) {
    // The fault lies at the first character past the bound.
    const auto allowed = static_cast<int32_t>(DecodeText(text.substr(0, kMaxBlockBytes)).size());
    return {{}, syntaxError("Block is too long: a block has at most " + std::to_string(kMaxBlockBytes) +
                                " bytes.",
                            allowed, allowed + 1)};
  }
  std::vector<size_t> offsets;
  const std::vector<int32_t> chars = DecodeText(text, &offsets);
  if (chars.empty() || chars[0] == '/') return {std::move(block), nullptr};

  // The word being read: its characters (upper case, no blanks) and where it
  // started; the open comment's start, or -1.
  std::vector<int32_t> current;
  int32_t wordFrom = -1;
  int32_t commentFrom = -1;
  const auto count = static_cast<int32_t>(chars.size());
  int32_t end = count;

  auto finishWord = [&](int32_t to) -> errors::Err {
    if (current.empty()) return nullptr;
    // The word's own characters, read from their start; its place in the
    // block is set below.
    auto [word, err] = parseWord(current, 0, static_cast<int32_t>(current.size()),
                                 static_cast<int32_t>(block.words.size()));
    if (err) {
      // The fault covers the word's place in the block, not its characters.
      auto data = err->Message();
      return syntaxError(data, wordFrom, to);
    }
    word.Position = {wordFrom, to};
    block.words.push_back(word);
    current.clear();
    wordFrom = -1;
    return nullptr;
  };

  for (int32_t pos = 0; pos < count; pos++) {
    const int32_t c = toUpper(chars[static_cast<size_t>(pos)]);
    if (isWhiteSpace(c)) continue;
    if (c == '(') {
      if (commentFrom >= 0) return {{}, syntaxError("Nested comment is forbidden.", pos, pos + 1)};
      commentFrom = pos;
      continue;
    }
    if (c == ')') {
      if (commentFrom < 0) return {{}, syntaxError("Unexpected comment end.", pos, pos + 1)};
      parsedComment comment;
      const size_t textFrom = offsets[static_cast<size_t>(commentFrom) + 1];
      comment.text = std::string(text.substr(textFrom, offsets[static_cast<size_t>(pos)] - textFrom));
      comment.Position = {commentFrom, pos + 1};
      block.comments.push_back(std::move(comment));
      commentFrom = -1;
      continue;
    }
    if (commentFrom >= 0) continue;
    if (c == '[') return {{}, syntaxError("Expressions are not supported.", pos, pos + 1)};
    if (c == '#') return {{}, syntaxError("Parameters are not supported.", pos, pos + 1)};
    if (isLetter(c)) {
      if (auto err = finishWord(pos)) return {{}, err};
      wordFrom = pos;
      current.push_back(c);
      continue;
    }
    if (c == ';') {
      end = pos;
      break;
    }
    if (wordFrom < 0) wordFrom = pos;
    current.push_back(c);
  }
  if (commentFrom >= 0) return {{}, syntaxError("Comment is missing closing bracket.", commentFrom, count)};
  if (auto err = finishWord(end)) return {{}, err};

  // A word's range ends after its last character that is not white space.
  for (parsedWord& w : block.words) {
    while (w.Position.To > w.Position.From && isWhiteSpace(chars[static_cast<size_t>(w.Position.To) - 1]))
      w.Position.To--;
  }
  return {std::move(block), nullptr};
}

}  // namespace gcode
