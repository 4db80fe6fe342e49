#include "support/node_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::string PeersDir() { return std::string(QRN_TEST_SOURCE_DIR) + "/peers"; }

std::string FindNode() {
  if (const char* env = std::getenv("QRN_NODE"); env && *env) return env;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    for (const char* name : {"node", "nodejs"}) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string NodePeer::Missing() {
  if (FindNode().empty()) return "node is not installed (scripts/deps.sh installs it)";
  struct stat st;
  if (::stat((PeersDir() + "/node_modules").c_str(), &st) != 0)
    return "the test peers' packages are missing: run scripts/deps.sh (npm ci in tests/peers)";
  return {};
}

NodePeer::NodePeer(const std::string& script, std::vector<std::string> args,
                   std::vector<std::string> extraEnv, int runAsUser) {
  const std::string node = FindNode();
  if (node.empty()) throw std::runtime_error("node not found");
  args.insert(args.begin(), {node, PeersDir() + "/" + script});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (runAsUser >= 0 && (::setgid(runAsUser) != 0 || ::setuid(runAsUser) != 0)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  if (pid_ < 0) {
    Stop();
    throw std::runtime_error("fork");
  }
  std::string line;
  if (!ReadLine(&line, 15000) || line.rfind("READY ", 0) != 0) {
    Stop();
    throw std::runtime_error(script + " did not start: \"" + line + "\"");
  }
  ready_ = line.substr(6);
}

NodePeer::~NodePeer() { Stop(); }

bool NodePeer::ReadLine(std::string* line, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{stdoutFd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string NodePeer::Control(const std::string& line) {
  std::lock_guard lock(lock_);
  const std::string out = line + "\n";
  if (::write(stdinFd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "ERR write";
  std::string answer;
  if (!ReadLine(&answer, 5000)) return "ERR no answer";
  return answer;
}

void NodePeer::Stop() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
}

}  // namespace testsupport
