// Small text helpers of the PVT sequence data: quoting host text inside error
// messages and reading numbers the way files and action texts write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stream {

// The text in double quotes with backslash escapes for double quotes,
// backslashes and non-printable characters ("\n", "\t", "\x01", ...).
// Printable UTF-8 stays as it is; bytes that are not UTF-8 become "\xNN".
std::string quotePvtText(std::string_view text);

// A 64-bit double from the whole text: optional sign, decimal digits with an
// optional fraction and decimal exponent, a hexadecimal mantissa ("0x...")
// with a binary exponent ("p..."), or the words inf, infinity (with optional
// sign) and nan in any letter case. Values beyond the double range are
// refused; values too small for a double become 0 or the nearest denormal.
// Independent of the host's locale.
std::optional<double> parsePvtFloat(std::string_view text);

}  // namespace stream
