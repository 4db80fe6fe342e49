/*
 * Works out the library's data directory from the environment and cleans slash paths. Paths are
 * handled purely as text, so nothing has to exist and symbolic links are not followed.
 * GetLibraryDataDir picks a base and hands it to JoinPath, which glues the pieces together and
 * lets CleanPath tidy the result.
 */
#include "utils/datadir.h"

#include <cstdlib>
#include <vector>

#include "errors/errors_detail.h"

namespace utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    // Without a further slash this lands one past the end, which stops the loop.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by the next one: "a/../../b" becomes "../b", while the
      // rooted "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::pair<std::string, errors::Err> GetLibraryDataDir() {
  std::string base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] == '\0') {
      return {std::string(),
              errors::ErrDeviceDbFailed("Cannot obtain user home directory: $HOME is not defined",
                                        "no-access")};
    }
    base = JoinPath({home, ".cache"});
  }
  return {JoinPath({base, "quarnkit"}), nullptr};
}

}  // namespace utils
