// The process logger, exercised in child processes with a real environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <atomic>
#include <algorithm>

#include "logging/log.h"
#include "support/child_process.h"

namespace {

using dto::LogOutputMode;
using testsupport::RunInChild;

// A file that cannot be opened reads as an empty string, so a search in it gives npos.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The process id keeps test programs that run at the same time apart: process 4242 gets
// "/tmp/qrn_log_4242_keep.log". Tests call this in the parent and hand the finished path to the
// child, whose own id would give another name.
std::string TempPath(const char* name) {
  return std::string("/tmp/qrn_log_") + std::to_string(getpid()) + "_" + name;
}

// Matching is exact: other case or a trailing space means Off. "file:" with nothing after it still
// selects File, with an empty path.
TEST(LogEnvironment, OnlyExactValuesSelectAnOutput) {
  struct Case {
    const char* value;
    LogOutputMode mode;
    const char* path;
  } cases[] = {
      {nullptr, LogOutputMode::Off, ""},       {"", LogOutputMode::Off, ""},
      {"stdout", LogOutputMode::Stdout, ""},   {"stderr", LogOutputMode::Stderr, ""},
      {"STDOUT", LogOutputMode::Off, ""},      {"stdout ", LogOutputMode::Off, ""},
      {"file:/tmp/a.log", LogOutputMode::File, "/tmp/a.log"},
      {"file:", LogOutputMode::File, ""},      {"File:/tmp/a.log", LogOutputMode::Off, ""},
  };
  for (const auto& c : cases) {
    auto got = logging::ParseEnvironment(c.value);
    EXPECT_EQ(got.mode, c.mode) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(got.path, c.path);
  }
}

TEST(LogEnvironment, VariableChoosesTheOutputAtStart) {
  struct Case {
    const char* value;
    bool written;
  } cases[] = {{"stdout", true}, {"stderr", true}, {"STDOUT", false}, {nullptr, false}};
  for (const auto& c : cases) {
    // The child keeps the changed environment and logger state out of this process. Its captured
    // output covers stdout and stderr alike, which is why one search serves both cases.
    auto r = RunInChild([&] {
      // The child inherits the parent's environment, so the unset case has to remove the variable
      // explicitly.
      if (c.value) setenv("QUARNKIT_LOG", c.value, 1);
      else unsetenv("QUARNKIT_LOG");
      logging::ConfigureFromEnvironment();
      logging::Println("hello from the logger");
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output.find("hello from the logger") != std::string::npos, c.written)
        << (c.value ? c.value : "(unset)") << ": " << r.output;
  }
}

TEST(LogFormat, LocalDateTimeAndMicroseconds) {
  auto r = RunInChild([] {
    // The prefix is in local time, so the zone is pinned before anything is formatted.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2026-12-13 05:40:01 UTC
    std::string p = logging::LinePrefix(1797140401LL, 123456);
    // The bar marks where the prefix ends, trailing space included. The parent splits the output
    // at the first bar, so this has to be printed before the log lines.
    printf("%s|", p.c_str());
    logging::SetOutput(LogOutputMode::Stdout, "");
    logging::Println("line one");
    // A message that brings its own newline must not get a second one: two messages, two newlines
    // in all.
    logging::Println("line two\n");
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.substr(0, r.output.find('|')), "2026/12/13 05:40:01.123456 ");
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} line (one|two)\n)");
  std::string rest = r.output.substr(r.output.find('|') + 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rest, m, line)) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << rest;
}

TEST(LogFile, AppendsAcrossSwitchesAndIsCreatedWith0644) {
  std::string path = TempPath("switch.log");
  // The logger appends, and permissions are set only when a file is created, so a leftover file
  // would spoil both checks.
  unlink(path.c_str());
  auto r = RunInChild([&] {
    // With a usual umask of 022 a file created as 0666 would also end up as 0644. Clearing the
    // mask shows the mode the logger really asks for.
    umask(0);
    // SetOutput returns an error or nothing. Each step that fails has its own exit code, which
    // tells the parent where the child stopped.
    if (logging::SetOutput(LogOutputMode::File, path)) return 1;
    logging::Println("first");
    if (logging::SetOutput(LogOutputMode::File, path)) return 2;  // file to the same file
    logging::Println("second");
    if (logging::SetOutput(LogOutputMode::Off, "")) return 3;
    logging::Println("dropped");
    if (logging::SetOutput(LogOutputMode::File, path)) return 4;
    logging::Println("third");
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string text = ReadFile(path);
  // Had a later switch truncated the file, "first" would be gone and its position npos, which is
  // less than nothing, so the comparison fails.
  EXPECT_LT(text.find("first"), text.find("second"));
  EXPECT_LT(text.find("second"), text.find("third"));
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  unlink(path.c_str());
}

TEST(LogFile, FailedOpenKeepsThePreviousOutput) {
  std::string path = TempPath("keep.log");
  unlink(path.c_str());
  auto r = RunInChild([&] {
    if (logging::SetOutput(LogOutputMode::File, path)) return 1;
    auto err = logging::SetOutput(LogOutputMode::File, "/nonexistent-dir/x.log");
    if (!err || err->Type() != dto::Errors::IoFailed) return 2;
    // rfind from position 0 tests for a prefix. The system's own reason follows the colon and is
    // left out of the check.
    if (err->Message().rfind("IO operation open failed on \"/nonexistent-dir/x.log\": ", 0) != 0) return 3;
    // 7 is no member of the enum; it must be refused as an argument and, like the failed open,
    // leave the output alone.
    auto bad = logging::SetOutput(static_cast<LogOutputMode>(7), "");
    if (!bad || bad->Type() != dto::Errors::InvalidArgument) return 4;
    // Written after both failures, so it reaches the file only if neither of them disturbed the
    // first output.
    logging::Println("still here");
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(ReadFile(path).find("still here"), std::string::npos);
  unlink(path.c_str());
}

// The child of the test below: four threads write lines while the output
// switches 200 times between the two files the environment names.
TEST(LogConcurrencyChild, DISABLED_LinesWhileTheOutputSwitches) {
  const char* a = std::getenv("QRN_LOG_TEST_A");
  const char* b = std::getenv("QRN_LOG_TEST_B");
  // The paths come from the parent test through the environment; run without them, this test fails
  // here.
  ASSERT_TRUE(a && b);
  std::vector<std::thread> ts;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      while (!stop) logging::Println("0123456789abcdefghijklmnopqrstuvwxyz");
    });
  // Even rounds choose b and odd ones a, so each round changes the file under the writing threads.
  for (int i = 0; i < 200; i++) logging::SetOutput(LogOutputMode::File, i % 2 ? a : b);
  // Switched off before the threads are told to stop, so they also log across the change to Off.
  logging::SetOutput(LogOutputMode::Off, "");
  stop = true;
  // The threads hold a reference to stop, and destroying a thread that was not joined would end
  // the process.
  for (auto& t : ts) t.join();
}

TEST(LogConcurrency, LinesFromManyThreadsNeverInterleaveOrHitAClosedFile) {
  std::string a = TempPath("a.log"), b = TempPath("b.log");
  // Lines left from an earlier run would be checked along with the new ones.
  unlink(a.c_str());
  unlink(b.c_str());
  // A fresh process rather than a fork: ThreadSanitizer lets a forked child
  // start threads only when the parent had none, and tests that ran before
  // this one in the same program may have left some (the loaded library's).
  auto r = testsupport::RunSelfTest("LogConcurrencyChild.DISABLED_LinesWhileTheOutputSwitches",
                                    {"QRN_LOG_TEST_A=" + a, "QRN_LOG_TEST_B=" + b});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The leading space in the search is the one that ends the prefix: each line must hold the whole
  // payload right after a space, so one cut short or glued to other text fails.
  for (const auto& p : {a, b}) {
    std::istringstream in(ReadFile(p));
    std::string line;
    while (std::getline(in, line)) EXPECT_NE(line.find(" 0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << line;
    unlink(p.c_str());
  }
}

}  // namespace
