// Runs a piece of a test in a forked child process, so that it can change
// process-wide state (environment, logger, umask) without touching the
// test binary, and captures what the child writes to stdout and stderr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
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

// Reads from fd into buffer until it holds a line feed, then moves the line
// (without the line feed) to line. False on end of file, error or when the
// deadline passes; what was read so far stays in buffer.
bool ReadLineFromFd(int fd, std::string& buffer, std::string& line,
                    std::chrono::steady_clock::time_point deadline);

// A program run as a child process with its stdin and stdout on pipes, for
// peers that report their ports on stdout and take commands on stdin.
class PipedChild {
 public:
  PipedChild() = default;
  ~PipedChild() { Stop(); }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Starts argv[0] (looked up in PATH when it holds no slash). env, when
  // given, is the child's whole environment; runAsUser >= 0 makes the child
  // switch to that uid and gid, with no other groups, and to the folder /
  // before it starts the program. Throws
  // std::runtime_error when the pipes or the fork fail.
  void Start(std::vector<std::string> argv,
             std::optional<std::vector<std::string>> env = std::nullopt, int runAsUser = -1);

  bool Running() const { return pid_ > 0; }
  int StdinFd() const { return stdinFd_; }

  // Next line the child wrote to stdout.
  bool ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline);
  // For children that write nothing more after their start-up lines.
  void CloseStdout();
  // Writes all of data to the child's stdin.
  bool Write(const std::string& data);

  // Closes the pipes, sends SIGTERM, waits up to 5 s, then SIGKILL; reaps
  // the child. Does nothing when no child runs.
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string buffer_;
};

}  // namespace testsupport
