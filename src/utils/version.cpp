/*
 * Splits the text at its single dot and parses each half as an int; the first failure comes back
 * as the error beside a zero Version.
 */
#include "utils/version.h"

#include <charconv>

#include "utils/utf8.h"

namespace utils {
namespace {

PlainErr ParseVersionPart(const std::string& part, int* out) {
  const char* begin = part.data();
  const char* end = begin + part.size();
  // from_chars accepts no plus sign, so one is skipped: "+1.44" gives 1 and 44.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, *out);
  if (ec == std::errc::result_out_of_range)
    return NewPlainError("parsing \"" + PeerText(part) + "\": value out of range");
  // The number must fill the part: "4x" stops at the x, leaving ptr short of end.
  if (ec != std::errc() || ptr != end || begin == end)
    return NewPlainError("parsing \"" + PeerText(part) + "\": invalid syntax");
  return nullptr;
}

}  // namespace

std::pair<Version, PlainErr> ParseVersion(const std::string& text) {
  // The text is a peer's: exactly one dot is looked for, never every part.
  const size_t dot = text.find('.');
  if (dot == std::string::npos || text.find('.', dot + 1) != std::string::npos)
    return {{}, NewPlainError("cannot parse version " + PeerText(text))};
  Version v;
  if (auto err = ParseVersionPart(text.substr(0, dot), &v.Major)) return {{}, err};
  if (auto err = ParseVersionPart(text.substr(dot + 1), &v.Minor)) return {{}, err};
  return {v, nullptr};
}

}  // namespace utils
