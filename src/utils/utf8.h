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

// The most of a peer's text that an error text quotes, in bytes as quoted
// (escapes included), and what follows a text that was cut there.
inline constexpr size_t kPeerTextLimit = 1024;
inline constexpr std::string_view kPeerTextCut = "\u2026(cut)";

// Every text a peer sends (a device's reply, a router's answer or error, a
// broker's or proxy's answer, the device database's texts) reaches an error
// text through here. As EscapeInvalidUtf8, and each byte of a control
// character (U+0000-U+001F, U+007F-U+009F) written the same way, so that it
// can neither break a host's decoder nor drive the terminal it is shown on.
// The result is at most kPeerTextLimit bytes; a longer one is cut before
// the first character or escape that would pass it, and kPeerTextCut
// ("…(cut)") follows. A short printable text comes back as it is.
std::string PeerText(std::string_view text);

}  // namespace utils
