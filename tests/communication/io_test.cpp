#include "communication/io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using communication::IO;
using communication::TrimSpace;

// ASCII white space (blank, tab, line feed, vertical tab, form feed,
// carriage return) goes at both ends and nowhere else; other bytes stay.
TEST(TrimSpace, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"@01 0 OK IDLE -- 0\r", "@01 0 OK IDLE -- 0"},
      {" \t@01 0 OK\v\f", "@01 0 OK"},
      {"a \t b", "a \t b"},
      {"\x08x\x0e", "\x08x\x0e"},  // the neighbours of the white space stay
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"\x1fx ", "\x1fx"},
      {"\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.text), c.trimmed) << '"' << c.text << '"';
}

// Joined lines split back into the lines, empty ones included.
TEST(SplitJoinedLines, GivesTheLinesEachFollowedByALineFeed) {
  EXPECT_EQ(IO::SplitJoinedLines(""), std::vector<std::string>{});
  EXPECT_EQ(IO::SplitJoinedLines("/1 0 get pos:5A\n"), std::vector<std::string>{"/1 0 get pos:5A"});
  EXPECT_EQ(IO::SplitJoinedLines("/1 a\\\n/1 cont 1 b\n\n"),
            (std::vector<std::string>{"/1 a\\", "/1 cont 1 b", ""}));
}

}  // namespace
