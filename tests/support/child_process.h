// Runs a piece of a test in a forked child process, so that it can change
// process-wide state (environment, logger, umask) without touching the
// test binary, and captures what the child writes to stdout and stderr.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string output; // stdout and stderr together
};

// body's return value becomes the child's exit code. The child is killed
// when it runs longer than timeoutMs.
ChildResult RunInChild(const std::function<int()>& body, int timeoutMs = 20000);

// Runs one test of this test binary (normally a DISABLED_ one that only
// makes sense as a child) in a fresh process whose environment is exactly
// env, plus the sanitizer options of this process. A fresh process, unlike a
// fork, has loaded nothing yet.
ChildResult RunSelfTest(const std::string& testName, std::vector<std::string> env,
                        int timeoutMs = 20000);

}  // namespace testsupport
