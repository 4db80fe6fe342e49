// The escaping of texts that go into error texts: invalid UTF-8 always, a
// peer's control characters too, and a peer's text cut at its bound.
#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8test {

TEST(Utf8Escaping, APeersTextKeepsOnlyPrintableCharacters) {
  struct {
    std::string text;
    const char* invalidEscaped;  // EscapeInvalidUtf8
    const char* peerEscaped;     // PeerText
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
    EXPECT_EQ(utils::PeerText(c.text), c.peerEscaped);
  }
}

// A peer's text is cut where the quote would pass kPeerTextLimit bytes:
// before a whole character or a whole escape, never inside one, and marked.
TEST(Utf8Escaping, APeersTextIsCutAtItsBoundOnABoundary) {
  constexpr size_t kLimit = utils::kPeerTextLimit;
  const std::string cut(utils::kPeerTextCut);
  const std::string a(kLimit - 1, 'a');
  struct {
    std::string text;
    std::string quoted;
  } const cases[] = {
      {std::string(kLimit, 'x'), std::string(kLimit, 'x')},            // at the limit: whole
      {std::string(kLimit + 1, 'x'), std::string(kLimit, 'x') + cut},  // just past it
      {a + "\xc3\xa9", a + cut},                                        // a character that does not fit
      {a.substr(3) + "\x1b", a.substr(3) + "\\x1b"},                   // an escape that just fits
      {a.substr(2) + "\x1b", a.substr(2) + cut},                         // one that does not
      {a.substr(2) + "\xff" "b", a.substr(2) + cut},                        // nor an invalid byte's
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(utils::PeerText(cases[i].text), cases[i].quoted);
  }
  // A megabyte of BEL: 256 escapes, then the mark.
  std::string bells;
  for (size_t i = 0; i < kLimit / 4; ++i) bells += "\\x07";
  EXPECT_EQ(utils::PeerText(std::string(1 << 20, '\x07')), bells + cut);
  EXPECT_EQ(utils::PeerText(""), "");
}

}  // namespace utf8test
