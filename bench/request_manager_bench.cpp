// One command and its reply over loopback TCP, measured two ways against the
// same answering device:
//   RawLineEcho          - a bare socket: write the framed line, wait for the
//                          reply line on the calling thread
//   RequestManagerRound  - the library's road: framing, message id, checksum,
//                          reader thread, parsing and matching of the reply
//
// The raw caller waits the way the library's requester does: it watches for
// the reply for a while (RawLineEcho/50: 50 us, as the request manager
// spins) and then sleeps until the reply is there; RawLineEcho/0 only
// sleeps. Comparing the two under load shows whether watching pays.
//
// The device runs in a child process, so the CPU time reported (the whole
// benchmark process, every thread) is what the caller's side spends on one
// request: for the library that includes its reader thread.
//
// bench/request_manager.sh runs this on two cores, on an idle and on a busy
// machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "communication/request_manager.h"
#include "communication/transports.h"

namespace {

std::string WithChecksum(const std::string& line) {
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%02X", communication::ComputeLRC(line));
  return line + buf;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A device answering every command line on one loopback connection, in a
// process of its own. It ends when the caller closes the connection.
class EchoDevice {
 public:
  EchoDevice() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0)
      throw std::runtime_error("listen");
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      Serve(listener);
      _exit(0);
    }
    close(listener);
  }
  ~EchoDevice() {
    // The caller has closed its end by now; a device still waiting for a
    // connection that never came is ended.
    for (int i = 0; i < 200; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(5000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int Port() const { return port_; }

 private:
  static void Serve(int listener) {
    // Never outlives a benchmark that failed to connect.
    alarm(600);
    int conn = accept(listener, nullptr, nullptr);
    close(listener);
    if (conn < 0) return;
    NoDelay(conn);
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      std::string out;
      while ((nl = pending.find('\n')) != std::string::npos) {
        // "/1 0 NN ..." -> the id is the third word
        std::string id = pending.size() > 7 ? pending.substr(5, 2) : "00";
        pending.erase(0, nl + 1);
        out += WithChecksum("@01 0 " + id + " OK IDLE -- 0") + "\n";
      }
      if (!out.empty()) send(conn, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

// Waits for the reply line on fd: first by watching the socket without
// blocking for up to `watch`, then by sleeping in poll. False on a failure.
bool ReadReplyLine(int fd, std::chrono::microseconds watch, char* buf, size_t size) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + watch;
  bool watching = watch.count() > 0;
  size_t got = 0;
  for (int i = 1;; i++) {
    ssize_t n = recv(fd, buf + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (std::memchr(buf, '\n', got)) return true;
      if (got == size) return false;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (watching) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (i % 64 == 0 && Clock::now() >= until) watching = false;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
  }
}

void RawLineEcho(benchmark::State& state) {
  const std::chrono::microseconds watch(state.range(0));
  EchoDevice device;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(device.Port()));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    state.SkipWithError("connect");
    return;
  }
  NoDelay(fd);
  const std::string line = WithChecksum("/1 0 07 get pos") + "\n";
  char buf[256];
  for (auto _ : state) {
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) ||
        !ReadReplyLine(fd, watch, buf, sizeof buf)) {
      state.SkipWithError("echo failed");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  close(fd);
}

void RequestManagerRound(benchmark::State& state) {
  EchoDevice device;
  auto [conn, err] = communication::OpenTCP("127.0.0.1", device.Port());
  if (err) {
    state.SkipWithError(err->Error().c_str());
    return;
  }
  auto protocol = std::make_shared<communication::ProtocolCommunication>(conn);
  communication::RequestManager requests(protocol, {});
  const communication::Command command{1, 0, 0, "get pos"};
  for (auto _ : state) {
    auto [replies, rerr] = requests.Request(command);
    if (rerr) {
      state.SkipWithError(rerr->Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(replies);
  }
  conn->Close();
  requests.WaitToStop();
}

BENCHMARK(RawLineEcho)->Arg(50)->Arg(0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(RequestManagerRound)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
