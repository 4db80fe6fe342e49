#include "gcode/words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "dto/message.h"
#include "errors/errors_detail.h"

namespace gcode {
namespace {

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
  char buf[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  if (letter < 0 || letter > 0x10FFFF) letter = 0xFFFD;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), length, U8_MAX_LENGTH, letter, error);
  if (error) return "\xEF\xBF\xBD";
  return std::string(buf, static_cast<size_t>(length));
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
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    if (byteOffsets) byteOffsets->push_back(static_cast<size_t>(i));
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      c = 0xFFFD;
      i = start + 1;  // a bad byte is one character
    }
    chars.push_back(c);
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
    // parseWord reads from a list indexed like the block: place the
    // characters at their word's start.
    std::vector<int32_t> padded(static_cast<size_t>(wordFrom), 0);
    padded.insert(padded.end(), current.begin(), current.end());
    auto [word, err] = parseWord(padded, wordFrom, wordFrom + static_cast<int32_t>(current.size()),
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
    const int32_t c = u_toupper(chars[static_cast<size_t>(pos)]);
    if (u_isUWhiteSpace(c)) continue;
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
    if (u_isalpha(c)) {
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
    while (w.Position.To > w.Position.From && u_isUWhiteSpace(chars[static_cast<size_t>(w.Position.To) - 1]))
      w.Position.To--;
  }
  return {std::move(block), nullptr};
}

}  // namespace gcode
