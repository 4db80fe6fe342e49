// G-code blocks as text: words (a letter and a number), comments, where each
// lies in the block, and the number format every G-code message uses.
//
// Positions count characters (code points of the UTF-8 text), not bytes, so
// that a host can point at the characters it showed its user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace gcode {

// A letter (one code point, upper case after parsing) and its number. Words
// are equal when letter and value are.
struct Word {
  int32_t Letter = 0;
  double Value = 0;

  bool operator==(const Word& o) const { return Letter == o.Letter && Value == o.Value; }
  bool operator<(const Word& o) const {
    return Letter != o.Letter ? Letter < o.Letter : Value < o.Value;
  }
  bool Empty() const { return Letter == 0; }
  // "G1", "X-0.5", "G59.1".
  std::string String() const;
};

// The shortest digits that read back as the same double, with an exponent
// ("1e+06", "2.5e-05") when the decimal exponent is below -4 or 6 or more.
std::string FormatNumber(double value);

// One code point as UTF-8.
std::string LetterText(int32_t letter);

// [From, To) in characters of the block.
struct blockPosition {
  int32_t From = 0;
  int32_t To = 0;
};

struct parsedWord {
  gcode::Word Word;
  blockPosition Position;
  int32_t Index = 0;  // among the words of the block, in text order

  std::string String() const { return Word.String(); }
};

struct parsedComment {
  std::string text;  // between the brackets, exactly as written
  blockPosition Position;  // from "(" to just after ")"
};

// The longest block parsed, in bytes of its UTF-8 text; a real block is a
// line of a program, far shorter.
inline constexpr size_t kMaxBlockBytes = 64 * 1024;

// The words and comments of one block, or a GCodeSyntax error pointing at
// the fault. An empty block or one starting with "/" has neither. A block
// longer than kMaxBlockBytes fails at the first character past the bound.
// Takes time linear in the block's length.
struct parsedBlock {
  std::vector<parsedWord> words;
  std::vector<parsedComment> comments;
};
std::pair<parsedBlock, errors::Err> parseBlock(std::string_view text);

// One word from code points [from, to) of chars: the first is the letter,
// the rest the number.
std::pair<parsedWord, errors::Err> parseWord(const std::vector<int32_t>& chars, int32_t from, int32_t to,
                                             int32_t index);

// The code points of a UTF-8 text; a byte that starts no valid sequence is
// one character of its own (U+FFFD). byteOffsets, when given, receives the
// offset of each character and, last, the text's length.
std::vector<int32_t> DecodeText(std::string_view text, std::vector<size_t>* byteOffsets = nullptr);

}  // namespace gcode
