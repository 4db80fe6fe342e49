// The library data directory follows the environment of the process. Each
// case runs this test binary again as a child with exactly the environment
// of the case; the child reports through one line on its standard output.
#include "utils/datadir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "dto/message.h"
#include "support/child_process.h"
#include "support/record_roundtrip.h"

namespace {

// Lets RunChild tell report lines from the test runner's own output; the prefix is cut off with
// its trailing space.
constexpr const char* kMarker = "QRN-DATADIR ";

// Prints the path on success, or the numeric type, message and custom data joined by bars, so that
// a whole failure compares as one string.
void Report() {
  auto [dir, err] = utils::GetLibraryDataDir();
  if (err) {
    std::printf("%serror|%d|%s|%s\n", kMarker, static_cast<int>(err->Type()),
                err->Message().c_str(),
                err->CustomData() ? testsupport::JsonOf(*err->CustomData()).c_str() : "none");
  } else {
    std::printf("%s%s\n", kMarker, dir.c_str());
  }
}

// Runs only inside a child started by RunChild.
TEST(LibraryDataDirChild, DISABLED_Report) {
  Report();
  // Changing the variable inside the same process makes a directory remembered from the first call
  // show up in the second report.
  if (const char* next = std::getenv("QRN_THEN_XDG_CACHE_HOME")) {
    setenv("XDG_CACHE_HOME", next, 1);
    Report();
  }
  std::fflush(stdout);
}

// The reports of a child run with exactly `env` (plus sanitizer options).
std::vector<std::string> RunChild(std::vector<std::string> env) {
  testsupport::ChildResult r =
      testsupport::RunSelfTest("LibraryDataDirChild.DISABLED_Report", std::move(env));
  // A non-fatal check, so the reports are still collected and the caller's own checks follow.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> reports;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(kMarker, 0) == 0) reports.push_back(line.substr(std::string(kMarker).size()));
  return reports;
}

// The report expected when neither variable gives a usable directory.
const std::string kNoHome =
    "error|11|Cannot obtain user home directory: $HOME is not defined|"
    R"({"code":"no-access","innerErrors":[]})";

// An absolute XDG_CACHE_HOME is enough without HOME. If it is relative, empty or unset, the result
// is .cache below HOME, and an empty HOME counts as undefined. In //var//tmp/./x/../cache the
// extra slashes and the dot go and x/.. cancels out, which leaves /var/tmp/cache.
TEST(LibraryDataDir, FollowsXdgCacheHomeOrTheHomeDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"absolute", {"XDG_CACHE_HOME=/var/cache", "HOME=/home/u"}, "/var/cache/quarnkit"},
      {"trailing slash", {"XDG_CACHE_HOME=/var/cache/", "HOME=/home/u"}, "/var/cache/quarnkit"},
      {"cleaned", {"XDG_CACHE_HOME=//var//tmp/./x/../cache", "HOME=/home/u"}, "/var/tmp/cache/quarnkit"},
      {"root", {"XDG_CACHE_HOME=/", "HOME=/home/u"}, "/quarnkit"},
      {"absolute needs no home", {"XDG_CACHE_HOME=/c"}, "/c/quarnkit"},
      {"relative is ignored", {"XDG_CACHE_HOME=cache", "HOME=/home/u"}, "/home/u/.cache/quarnkit"},
      {"empty is ignored", {"XDG_CACHE_HOME=", "HOME=/home/u/"}, "/home/u/.cache/quarnkit"},
      {"unset", {"HOME=/home/u"}, "/home/u/.cache/quarnkit"},
      {"no home", {}, kNoHome},
      {"empty home", {"HOME="}, kNoHome},
      {"relative and no home", {"XDG_CACHE_HOME=./cache"}, kNoHome},
  };
  for (const auto& c : cases) {
    auto reports = RunChild(c.env);
    // Stops here if the child reported nothing, because reports[0] would not exist.
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0], c.want) << c.name;
  }
}

TEST(LibraryDataDir, ReadsTheEnvironmentOnEveryCall) {
  // XDG_CACHE_HOME is unset at first, so the first report comes from HOME; the child then sets it
  // to /run/c.
  auto reports = RunChild({"HOME=/home/u", "QRN_THEN_XDG_CACHE_HOME=/run/c"});
  EXPECT_EQ(reports, (std::vector<std::string>{"/home/u/.cache/quarnkit", "/run/c/quarnkit"}));
}

// A .. removes the part before it, stays when a relative path has nothing left to remove, and
// vanishes at the root. So a/b/../../.. gives .. while /a/b/../../.. gives /.
TEST(CleanPath, SlashPathRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},         {"a//b/", "a/b"},  {"./a/./b/.", "a/b"},
      {"/../a", "/a"},    {"a/../..", ".."},  {"a/b/../../..", ".."},
      {"/a/b/../../..", "/"}, {"../../a", "../../a"}, {"//", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::CleanPath(in), want) << '"' << in << '"';
  // Empty parts are skipped and the slash after u is not doubled. Joining only empty parts gives
  // an empty string, unlike CleanPath, which turns an empty path into a dot.
  EXPECT_EQ(utils::JoinPath({"/home/u/", "", ".cache", "quarnkit"}), "/home/u/.cache/quarnkit");
  EXPECT_EQ(utils::JoinPath({"", ""}), "");
}

}  // namespace
