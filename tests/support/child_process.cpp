/*
 * Starts child processes in two ways and collects what they write. RunInChild forks, runs a
 * callable and gathers output until end of file or the deadline; RunSelfTest builds on it by
 * having the callable replace the child with this same binary. PipedChild holds on to a
 * longer-lived program: Start sets the pid and both pipe ends, ReadLine and Write use them, and
 * Stop releases them, so a second Start first ends the earlier child. Bytes read beyond a line
 * wait in buffer_ for the next ReadLine.
 */
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testsupport {

ChildResult RunInChild(const std::function<int()>& body, int timeoutMs) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  // Text still buffered at the fork would be copied into the child and come out twice, the second
  // time in r.output.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    int code = body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the atexit handlers and static destructors inherited from the test binary; it
    // does not flush stdio either, hence the two calls before it.
    _exit(code);
  }
  // While the parent held its own write end, read would not report end of file after the child
  // exits.
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, such as the SIGKILL above, has no exit code and gives -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ChildResult RunSelfTest(const std::string& testName, std::vector<std::string> env, int timeoutMs) {
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  return RunInChild(
      [&]() -> int {
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        std::string alsoDisabled = "--gtest_also_run_disabled_tests";
        std::string filter = "--gtest_filter=" + testName;
        char* argv[] = {self.data(), alsoDisabled.data(), filter.data(), nullptr};
        execve(self.c_str(), argv, envp.data());
        // Reached only when execve fails; 127 then becomes the child's exit code.
        return 127;
      },
      timeoutMs);
}

bool ReadLineFromFd(int fd, std::string& buffer, std::string& line,
                    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // If one read brings two lines, the first call returns one and the next finds the other here
    // without touching fd, even after the deadline.
    const size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

void PipedChild::Start(std::vector<std::string> argv, std::optional<std::vector<std::string>> env,
                       int runAsUser) {
  Stop();
  // Everything the child needs is built before the fork: between fork and
  // exec only async-signal-safe calls.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (std::string& e : *env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // With O_CLOEXEC these descriptors do not survive the exec, while the copies dup2 makes on 0 and
  // 1 do. A stray copy of the stdin write end in the child would keep it from seeing end of file.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  if (runAsUser < 0) {
    // posix_spawn does not copy the parent's page tables as fork does,
    // which a sanitizer build's large address space makes costly.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char** childEnv = env ? envp.data() : environ;
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), childEnv);
    ::posix_spawn_file_actions_destroy(&actions);
    // A failed spawn leaves pid_ unspecified, and Stop must not signal such a value.
    if (rc != 0) pid_ = -1;
  } else {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Only that user's own rights: none of root's groups, and a working
      // folder it can enter (the test's may be closed to it).
      if (::setgroups(0, nullptr) != 0 || ::setgid(runAsUser) != 0 || ::setuid(runAsUser) != 0 ||
          ::chdir("/") != 0)
        ::_exit(126);
      if (env)
        ::execvpe(args[0], args.data(), envp.data());
      else
        ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  buffer_.clear();
  // The pipe ends are already stored, so Stop closes them before the throw; with pid_ negative it
  // signals nothing.
  if (pid_ < 0) {
    Stop();
    throw std::runtime_error("could not start " + argv[0]);
  }
}

bool PipedChild::ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
  if (stdoutFd_ < 0) return false;
  return ReadLineFromFd(stdoutFd_, buffer_, line, deadline);
}

void PipedChild::CloseStdout() {
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
}

bool PipedChild::Write(const std::string& data) {
  if (stdinFd_ < 0) return false;
  return ::write(stdinFd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void PipedChild::Stop() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  CloseStdout();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // WNOHANG answers 0 while the child still runs; its pid once reaped, or -1 on error, ends the
  // loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The system can reuse a reaped pid, so a later Stop must not signal it.
  pid_ = -1;
}

}  // namespace testsupport
