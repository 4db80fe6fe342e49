// A "major.minor" API version, as message routers announce it.
#pragma once

#include <string>
#include <utility>

#include "utils/error.h"

namespace utils {

struct Version {
  int Major = 0;
  int Minor = 0;
  std::string String() const { return std::to_string(Major) + "." + std::to_string(Minor); }
  bool operator==(const Version&) const = default;
};

// Exactly two decimal integers joined by "."; otherwise "cannot parse
// version <text>", or the integer parser's text for a part that is no
// integer.
std::pair<Version, PlainErr> ParseVersion(const std::string& text);

}  // namespace utils
