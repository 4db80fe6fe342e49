#include "utils/version.h"

#include <charconv>
#include <vector>

namespace utils {
namespace {

PlainErr ParseVersionPart(const std::string& part, int* out) {
  const char* begin = part.data();
  const char* end = begin + part.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, *out);
  if (ec == std::errc::result_out_of_range)
    return NewPlainError("parsing \"" + part + "\": value out of range");
  if (ec != std::errc() || ptr != end || begin == end)
    return NewPlainError("parsing \"" + part + "\": invalid syntax");
  return nullptr;
}

}  // namespace

std::pair<Version, PlainErr> ParseVersion(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 2) return {{}, NewPlainError("cannot parse version " + text)};
  Version v;
  if (auto err = ParseVersionPart(parts[0], &v.Major)) return {{}, err};
  if (auto err = ParseVersionPart(parts[1], &v.Minor)) return {{}, err};
  return {v, nullptr};
}

}  // namespace utils
