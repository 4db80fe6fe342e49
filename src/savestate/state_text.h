// Small text and reply helpers shared by reading and restoring a state.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/command_error.h"
#include "errors/errors.h"

namespace savestate::detail {

// Paramsets "1" to "9" and stored positions 1 to 16.
constexpr int32_t kParamsets = 9;
constexpr int32_t kStoredPositions = 16;

// The device's rejection reason word, "" for any other failure.
inline std::string ReasonOf(const errors::Err& err) {
  const auto* failed = commands::AsCommandFailed(err);
  return failed ? failed->Data() : std::string();
}

// Every single space splits, so doubled spaces give empty words; with
// maxParts above 0 the last part keeps the rest of the text.
inline std::vector<std::string> SplitSingle(const std::string& text, size_t maxParts = 0) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    if (space == std::string::npos || (maxParts > 0 && words.size() + 1 == maxParts)) {
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

// The whole text as a base-10 signed 32-bit integer.
inline bool ParseWholeInt32(const std::string& text, int32_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

inline const char* BufferWord(bool pvt) { return pvt ? "pvt" : "stream"; }

}  // namespace savestate::detail
