// One command and its reply over loopback TCP, measured two ways against the
// same answering device:
//   RawLineEcho          - a bare socket: write the framed line, wait for the
//                          reply line on the calling thread
//   RequestManagerRound  - the library's road: framing, message id, checksum,
//                          reader thread, parsing and matching of the reply
//
// The raw caller waits the way the library's requester does: it sleeps until
// the reply is there (RawLineEcho/0). RawLineEcho/50 watches for the reply
// for 50 us before it sleeps; on two cores, idle and under load, watching
// cost more wall and CPU time than it saved, so the library does not spin.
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

#include "bench_support.h"

namespace {

using benchsupport::AnswerLines;
using benchsupport::NoDelay;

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
    AnswerLines(conn);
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
  benchsupport::RawLineRounds(state, device.Port(), [watch](int fd, char* buf, size_t size) {
    return ReadReplyLine(fd, watch, buf, size);
  });
}

void RequestManagerRound(benchmark::State& state) {
  EchoDevice device;
  benchsupport::RequestManagerRounds(state, device.Port());
}

BENCHMARK(RawLineEcho)->Arg(50)->Arg(0)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(RequestManagerRound)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
