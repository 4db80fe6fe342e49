// G-code blocks as words and comments, syntax errors with their positions,
// the number format of messages, and the execution order of words.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "dto/error_data.h"
#include "gcode/translator.h"

namespace gcodeparsetest {

using gcode::parseBlock;

std::vector<std::string> WordTexts(const gcode::parsedBlock& b) {
  std::vector<std::string> out;
  for (const auto& w : b.words) out.push_back(w.String());
  return out;
}

TEST(GcodeParsing, BlocksSplitIntoWords) {
  struct Case {
    std::string block;
    std::vector<std::string> words;
  } cases[] = {
      {"g1 x10", {"G1", "X10"}},
      {"G1X10Y-2.5", {"G1", "X10", "Y-2.5"}},
      {"G 1", {"G1"}},
      {"X1 0", {"X10"}},
      {"X+.5 Y-0 Z3.", {"X0.5", "Y-0", "Z3"}},
      {"/G1 X10", {}},
      {"", {}},
      {"G1 X10 ; move", {"G1", "X10"}},
      {"G1 (a;b) X10", {"G1", "X10"}},
      {"12X5", {"12", "X5"}},
      {"G59.1 X1000000 Y123456 Z0.00001 A1234567", {"G59.1", "X1e+06", "Y123456", "Z1e-05", "A1.234567e+06"}},
      {"G1 X0.0001 Y0.25", {"G1", "X0.0001", "Y0.25"}},
      {"g1\u00A0x\u20035", {"G1", "X5"}},  // Unicode white space
      {"\u00e9" "5", {"\u00c95"}},          // any letter, upper-cased
      {"g1\u0085x\u30005", {"G1", "X5"}},   // next line and ideographic space
      {"\u03b1" "2 \U00010428" "3", {"\u03912", "\U000104003"}},
  };
  for (const auto& c : cases) {
    auto [block, err] = parseBlock(c.block);
    ASSERT_EQ(err, nullptr) << c.block << ": " << err->Message();
    EXPECT_EQ(WordTexts(block), c.words) << c.block;
  }
}

TEST(GcodeParsing, PositionsCountCharactersAndSkipTrailingBlanks) {
  auto [block, err] = parseBlock("G1 X10   Y5 (\u00fcber) Z1");
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(block.words.size(), 4u);
  EXPECT_EQ(block.words[1].Position.From, 3);
  EXPECT_EQ(block.words[1].Position.To, 6);
  EXPECT_EQ(block.words[1].Index, 1);
  // A comment between two words lies within the first word's range.
  EXPECT_EQ(block.words[2].Position.From, 9);
  EXPECT_EQ(block.words[2].Position.To, 18);
  EXPECT_EQ(block.words[3].Position.From, 19);
  EXPECT_EQ(block.words[3].Position.To, 21);
  ASSERT_EQ(block.comments.size(), 1u);
  EXPECT_EQ(block.comments[0].text, "\u00fcber");
  EXPECT_EQ(block.comments[0].Position.From, 12);
  EXPECT_EQ(block.comments[0].Position.To, 18);

  auto [mixed, merr] = parseBlock("M700 (Set MaxSpeed 10 )");
  ASSERT_EQ(merr, nullptr);
  ASSERT_EQ(mixed.comments.size(), 1u);
  EXPECT_EQ(mixed.comments[0].text, "Set MaxSpeed 10 ");
}

TEST(GcodeParsing, SyntaxErrorsPointAtTheFault) {
  struct Case {
    std::string block;
    std::string message;
    int32_t from, to;
  } cases[] = {
      {"G1 (outer (inner))", "Nested comment is forbidden.", 10, 11},
      {"G1 X10)", "Unexpected comment end.", 6, 7},
      {"G1 (open", "Comment is missing closing bracket.", 3, 8},
      {"X[1+2]", "Expressions are not supported.", 1, 2},
      {"X#1", "Parameters are not supported.", 1, 2},
      {"G1 X", "Word is missing a value.", 3, 4},
      {"G1 X Y1", "Word is missing a value.", 3, 5},
      {" /G1 X10", "Word is missing a value.", 1, 2},
      {"X1.2.3", "Cannot parse word value: invalid syntax in \"1.2.3\".", 0, 6},
      // Digits of other scripts are not letters and not decimal digits.
      {"X\u0661", "Cannot parse word value: invalid syntax in \"\u0661\".", 0, 2},
      // Each byte that starts no valid sequence is one character (U+FFFD);
      // an encoded surrogate is three of them.
      {"X1\xff Y2", "Cannot parse word value: invalid syntax in \"1\uFFFD\".", 0, 4},
      {"X\xed\xa0\x80", "Cannot parse word value: invalid syntax in \"\uFFFD\uFFFD\uFFFD\".", 0, 4},
      {"X1-2", "Cannot parse word value: invalid syntax in \"1-2\".", 0, 4},
      {"X1" + std::string(400, '0'),
       "Cannot parse word value: value out of range in \"1" + std::string(400, '0') + "\".", 0, 402},
      // A block longer than the bound, counted in bytes, fails at the first
      // character past it (here 2-byte characters: half as many).
      {std::string(gcode::kMaxBlockBytes + 1, ' '), "Block is too long: a block has at most 65536 bytes.", 65536,
       65537},
      {[] {
         std::string s;
         while (s.size() <= gcode::kMaxBlockBytes) s += "\u00e9";
         return s;
       }(),
       "Block is too long: a block has at most 65536 bytes.", 32768, 32769},
  };
  for (const auto& c : cases) {
    auto [block, err] = parseBlock(c.block);
    ASSERT_NE(err, nullptr) << c.block;
    EXPECT_EQ(err->Type(), dto::Errors::GCodeSyntax) << c.block;
    EXPECT_EQ(err->Message(), c.message) << c.block;
    auto data = std::dynamic_pointer_cast<const dto::ExceptionsGCodeSyntaxExceptionData>(err->CustomData());
    ASSERT_NE(data, nullptr) << c.block;
    EXPECT_EQ(data->fromBlock, c.from) << c.block;
    EXPECT_EQ(data->toBlock, c.to) << c.block;
  }
}

// Every word of a block is read in time proportional to its own length, so
// a block of short words takes time proportional to its length (each word
// once took time proportional to its offset, and seconds for long blocks).
// The same bytes are parsed once as one block and once as 64: a linear
// parser takes about as long for both, a quadratic one 64 times as long for
// the one block. The one block's words outgrow the caches the small blocks
// fit in, which alone costs about three times idle and more beside other
// work, so the bound sits well between. The time counted is the thread's own
// processor time, the least of a few runs, so time spent descheduled on a
// busy machine does not count.
TEST(GcodeParsing, LongBlocksParseInLinearTime) {
  const auto words = [](size_t bytes) {
    std::string text;
    while (text.size() + 2 <= bytes) text += "X1";
    return text;
  };
  const auto threadTime = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // The least processor time of several runs of parsing `text` `times` times over.
  const auto fastest = [&](const std::string& text, int times) {
    auto best = std::chrono::nanoseconds::max();
    for (int run = 0; run < 7; run++) {
      const auto start = threadTime();
      for (int i = 0; i < times; i++) {
        auto [block, err] = parseBlock(text);
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(block.words.size(), text.size() / 2);
      }
      best = std::min(best, threadTime() - start);
    }
    return best;
  };
  constexpr int kPieces = 64;
  const std::string full = words(gcode::kMaxBlockBytes);
  const auto piecesTime = fastest(words(gcode::kMaxBlockBytes / kPieces), kPieces);
  const auto fullTime = fastest(full, 1);
  EXPECT_LT(fullTime, piecesTime * 16);
  std::cout << "parsed " << full.size() << " bytes as " << kPieces << " blocks in "
            << std::chrono::duration_cast<std::chrono::microseconds>(piecesTime).count() << " us, as one in "
            << std::chrono::duration_cast<std::chrono::microseconds>(fullTime).count() << " us\n";
  auto [block, err] = parseBlock(full);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(block.words.back().Position.From, static_cast<int32_t>(full.size() - 2));
  EXPECT_EQ(block.words.back().Position.To, static_cast<int32_t>(full.size()));
}

TEST(GcodeParsing, WordsRunInExecutionOrder) {
  auto order = [](const std::string& text) {
    auto [block, err] = parseBlock(text);
    EXPECT_EQ(err, nullptr);
    std::vector<std::string> out;
    for (const auto& w : gcode::sortWordsForExecution(block.words)) out.push_back(w.String());
    return out;
  };
  EXPECT_EQ(order("G1 M3 X10"), (std::vector<std::string>{"M3", "G1", "X10"}));
  EXPECT_EQ(order("G1 X5 F100"), (std::vector<std::string>{"F100", "G1", "X5"}));
  EXPECT_EQ(order("X1 G53 M2 G90 G4 M64 G28.1 N5 G17 T1 S2"),
            (std::vector<std::string>{"G53", "G28.1", "S2", "T1", "M64", "G4", "G17", "G90", "M2", "X1", "N5"}));
  EXPECT_EQ(order("M8 M9 M7"), (std::vector<std::string>{"M9", "M7", "M8"}));
}

TEST(GcodeParsing, CoordinateSystemSlots) {
  struct Case {
    double value;
    int slot;
  } cases[] = {{54, 0}, {54.5, 0}, {59, 5}, {59.1, 6}, {59.3, 8}, {92, 9}};
  for (const auto& c : cases) {
    auto [slot, err] = gcode::getCoordinateSystemIndex({'G', c.value});
    ASSERT_EQ(err, nullptr) << c.value;
    EXPECT_EQ(slot, c.slot) << c.value;
  }
  auto [slot, err] = gcode::getCoordinateSystemIndex({'G', 60});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
  EXPECT_EQ(err->Message(), "Invalid coordinate system G60.");
}

}  // namespace gcodeparsetest
