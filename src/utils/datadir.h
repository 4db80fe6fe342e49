// The per-user data directory of the library (the device-database cache
// lives under it) and the slash-path cleaning it uses.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"

namespace utils {

// $XDG_CACHE_HOME/quarnkit when that variable holds an absolute path, else
// $HOME/.cache/quarnkit. Without a home directory it fails with DeviceDbFailed
// (detail code "no-access"). Reads the environment on every call; never
// creates the directory.
std::pair<std::string, errors::Err> GetLibraryDataDir();

// The shortest equivalent slash-separated path: no doubled or trailing "/",
// no "." elements, ".." resolved against the element before it ("/.." is "/").
// The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The elements joined by "/" (empty ones skipped) and cleaned; "" when all
// elements are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace utils
