#include "support/device_chain.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "support/loopback.h"

#ifndef QRN_SIM_PATH
#error "QRN_SIM_PATH names the quarnkit_sim program"
#endif

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int ParsePort(const std::string& line, const std::string& prefix) {
  if (line.compare(0, prefix.size(), prefix) != 0) return 0;
  return std::atoi(line.c_str() + prefix.size());
}

}  // namespace

DeviceChain::DeviceChain(DeviceChainOptions options) {
  std::vector<std::string> args = {QRN_SIM_PATH, options.pty ? "--pty" : "--tcp", "--devices",
                                   std::to_string(options.devices), "--axes",
                                   std::to_string(options.axes)};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  child_.Start(std::move(args));

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string first, second;
  const bool started = child_.ReadLine(first, deadline) && child_.ReadLine(second, deadline);
  child_.CloseStdout();  // the program writes nothing more
  if (started) {
    if (options.pty) {
      const std::string prefix = "listening pty ";
      if (first.compare(0, prefix.size(), prefix) == 0) path_ = first.substr(prefix.size());
    } else {
      port_ = ParsePort(first, "listening tcp 127.0.0.1:");
    }
    controlPort_ = ParsePort(second, "control tcp 127.0.0.1:");
  }
  if (!started || controlPort_ == 0 || (options.pty ? path_.empty() : port_ == 0) ||
      !ConnectControl()) {
    Stop();
    throw std::runtime_error("quarnkit_sim did not start: \"" + first + "\" \"" + second + "\"");
  }
  // Listening is not serving: the connections above went to the kernel's
  // backlog. One answer from the program's loop (any answer: the binary
  // chain knows other commands) shows it is running, so a test's first
  // exchange with the devices, timed by the library, does not also pay for
  // the program getting going on a loaded machine. Control drops the
  // control connection when no answer comes.
  const std::string answer = Control("stats");
  if (controlFd_ < 0) {
    Stop();
    throw std::runtime_error("quarnkit_sim does not serve: \"" + answer + "\"");
  }
}

DeviceChain::~DeviceChain() { Stop(); }

void DeviceChain::Stop() {
  if (controlFd_ >= 0) ::close(controlFd_);
  controlFd_ = -1;
  child_.Stop();
}

bool DeviceChain::ConnectControl() {
  // The program listens before it prints the port, so this does not wait.
  const int fd = ConnectLoopback(controlPort_);
  if (fd < 0) return false;
  controlFd_ = fd;
  controlIn_.clear();
  return true;
}

std::string DeviceChain::Control(const std::string& line) {
  std::lock_guard lock(controlLock_);
  if (controlFd_ < 0 && !ConnectControl()) return "ERR no control connection";
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::send(controlFd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(controlFd_);
      controlFd_ = -1;
      return "ERR control connection lost";
    }
    done += static_cast<size_t>(n);
  }
  std::string reply;
  if (!ReadLineFromFd(controlFd_, controlIn_, reply, Clock::now() + std::chrono::seconds(5))) {
    ::close(controlFd_);
    controlFd_ = -1;
    return "ERR no answer";
  }
  return reply;
}

}  // namespace testsupport
