// UTF-8 as the library checks it: well-formed sequences only (no overlong
// forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// The length of the well-formed sequence that starts at text[at], with its
// code point in *codePoint; 0 when the bytes there start none (or at is
// past the end).
size_t Utf8Sequence(std::string_view text, size_t at, uint32_t* codePoint);

// text with every byte that starts no well-formed sequence written as
// "\xNN" (two lower-case hex digits); well-formed text comes back as it is.
std::string EscapeInvalidUtf8(std::string text);

// As EscapeInvalidUtf8, and each byte of a control character (U+0000-U+001F,
// U+007F-U+009F) written the same way: a peer's free text (a proxy's reason
// phrase, a server's answer) as an error text quotes it, so that it can
// neither break a host's decoder nor drive the terminal it is shown on.
std::string EscapePeerText(std::string text);

}  // namespace utils
