// The escaping of texts that go into error texts: invalid UTF-8 always, a
// peer's control characters too.
#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8test {

TEST(Utf8Escaping, APeersTextKeepsOnlyPrintableCharacters) {
  struct {
    std::string text;
    const char* invalidEscaped;  // EscapeInvalidUtf8
    const char* peerEscaped;     // EscapePeerText
  } const cases[] = {
      {"Forbidden caf\xc3\xa9 \xef\xbf\xbd", "Forbidden caf\xc3\xa9 \xef\xbf\xbd", "Forbidden caf\xc3\xa9 \xef\xbf\xbd"},
      {std::string("a\0b", 3), nullptr, "a\\x00b"},
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"tab\there\r\n", "tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"\x1f \x7f \x20\x7e", "\x1f \x7f \x20\x7e", "\\x1f \\x7f \x20\x7e"},
      // C1 controls are escaped byte by byte; the characters next to them are kept.
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      {"x\xff\x1b", "x\\xff\x1b", "x\\xff\\x1b"},
      {"\xed\xbf\xbf", "\\xed\\xbf\\xbf", "\\xed\\xbf\\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peerEscaped);
    EXPECT_EQ(utils::EscapeInvalidUtf8(c.text), c.invalidEscaped ? std::string(c.invalidEscaped) : c.text);
    EXPECT_EQ(utils::EscapePeerText(c.text), c.peerEscaped);
  }
}

}  // namespace utf8test
