// What the process log receives while a piece of code runs, for tests that
// check what the library logs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "logging/log.h"

namespace testsupport {

// Runs fn with the process log going to a file of its own (named after
// `name` and the process), then turns the log off and answers what fn logged.
template <class Fn>
std::string Logged(const std::string& name, Fn fn) {
  const std::string path = ::testing::TempDir() + name + "_log_" + std::to_string(getpid());
  EXPECT_FALSE(logging::SetOutput(dto::LogOutputMode::File, path));
  fn();
  EXPECT_FALSE(logging::SetOutput(dto::LogOutputMode::Off, ""));
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  unlink(path.c_str());
  return s.str();
}

}  // namespace testsupport
