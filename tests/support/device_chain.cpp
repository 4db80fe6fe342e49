#include "support/device_chain.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#ifndef QRN_SIM_PATH
#error "QRN_SIM_PATH names the quarnkit_sim program"
#endif

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads from fd until buffer holds a line feed or the deadline passes.
bool ReadLine(int fd, std::string& buffer, std::string& line, Clock::time_point deadline) {
  for (;;) {
    const size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    const int left = MsLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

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
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("fork");
  }
  stdinFd_ = in[1];

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string buffer, first, second;
  const bool started = ReadLine(out[0], buffer, first, deadline) &&
                       ReadLine(out[0], buffer, second, deadline);
  ::close(out[0]);  // the program writes nothing more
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
}

DeviceChain::~DeviceChain() { Stop(); }

void DeviceChain::Stop() {
  if (controlFd_ >= 0) ::close(controlFd_);
  controlFd_ = -1;
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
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

bool DeviceChain::ConnectControl() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
  // The program listens before it prints the port, so this does not wait.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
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
  if (!ReadLine(controlFd_, controlIn_, reply, Clock::now() + std::chrono::seconds(5))) {
    ::close(controlFd_);
    controlFd_ = -1;
    return "ERR no answer";
  }
  return reply;
}

}  // namespace testsupport
