// The loop of the binary chain: one loopback TCP socket for the devices
// (one connection at a time), the control socket, timed move replies and the
// end of the program (SIGTERM, SIGINT or the end of standard input).
#include "binary_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "binary_chain.h"
#include "net.h"
#include "serving.h"

namespace sim {
namespace {

// Limit on reply bytes waiting for the host, 1 MiB.
constexpr size_t kMaxOutput = 1024 * 1024;

// One thread and one poll loop serve the device connection, the control clients and the timed
// replies, so the chain is used without locks.
class BinaryServer {
 public:
  // The handler given to control_ uses chain_, which is declared before it and therefore outlives
  // it.
  explicit BinaryServer(const BinaryServerOptions& o)
      : options_(o),
        chain_(BinaryChainOptions{o.devices, o.messageIds, o.motionMs}),
        control_([this](const std::string& line) { return chain_.Control(line, BinaryClock::now()); }) {}
  ~BinaryServer() {
    for (int fd : {listenFd_, deviceFd_})
      if (fd >= 0) ::close(fd);
  }

  bool Start() {
    if (!stop_.Start()) return false;
    int port = 0, controlPort = 0;
    listenFd_ = ListenLoopback(&port);
    if (listenFd_ < 0 || !control_.Listen(&controlPort)) {
      std::perror("quarnkit_sim: listen");
      return false;
    }
    // Printed only after both sockets listen, so whoever reads the ports can connect at once.
    std::printf("listening tcp 127.0.0.1:%d\ncontrol tcp 127.0.0.1:%d\n", port, controlPort);
    // Standard output to a pipe is buffered in full; without the flush a waiting parent process
    // would not see the ports.
    std::fflush(stdout);
    return true;
  }

  // The poll list is rebuilt on every pass. Entries 0 and 1 are the listening and device sockets,
  // and poll skips an entry whose descriptor is -1.
  int Run() {
    for (;;) {
      std::vector<pollfd> fds;
      // A new connection is taken only once the current one has gone.
      fds.push_back({deviceFd_ < 0 ? listenFd_ : -1, POLLIN, 0});
      fds.push_back({deviceFd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
      stop_.AddTo(fds);
      control_.AddTo(fds);

      const int ready = ::poll(fds.data(), fds.size(), Timeout());
      if (ready < 0 && errno != EINTR) {
        std::perror("quarnkit_sim: poll");
        return 1;
      }
      // Ended moves are answered before new input is read. After EINTR this still runs, while the
      // poll results are left alone.
      Send(chain_.Tick(BinaryClock::now()));
      if (ready > 0) {
        if (stop_.Stopped(fds)) return 0;
        if (fds[0].revents & POLLIN) AcceptDevice();
        // A connection accepted just above was not part of this poll, and the old one may have
        // been dropped by Send; comparing descriptors catches both.
        if (deviceFd_ >= 0 && fds[1].fd == deviceFd_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
          ReadDevice();
        control_.Serve(fds);
      }
      if (deviceFd_ >= 0 && !WriteSome(deviceFd_, out_)) Disconnect();
    }
  }

 private:
  int Timeout() const {
    const auto next = chain_.NextDeadline();
    if (!next) return 1000;
    const auto now = BinaryClock::now();
    // Already due: poll returns at once and the loop gets to Tick.
    if (*next <= now) return 0;
    // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would spin with a timeout of 0
    // until the deadline.
    return static_cast<int>(
        std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 1000));
  }

  void Send(const std::vector<BinaryFrame>& frames) {
    // With no host connected the replies are discarded, though the moves behind them still end.
    if (deviceFd_ < 0) return;
    for (const auto& f : frames) {
      const BinaryPacket p = chain_.Encode(f);
      if (options_.verbose) std::fprintf(stderr, "TX %d %d %d %d\n", f.device, f.command, f.data, f.id);
      out_.append(reinterpret_cast<const char*>(p.data()), p.size());
    }
    if (out_.size() > kMaxOutput) Disconnect();  // the host reads nothing
  }

  void Disconnect() {
    if (deviceFd_ < 0) return;
    ::close(deviceFd_);
    deviceFd_ = -1;
    // A partial packet left here would shift the packet borders of the next connection.
    in_.clear();
    out_.clear();
  }

  void AcceptDevice() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Turns off Nagle's algorithm, which could hold back small replies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    deviceFd_ = fd;
  }

  void ReadDevice() {
    char buf[4096];
    const ssize_t n = ::read(deviceFd_, buf, sizeof buf);
    // Nothing to read at the moment, which is not the end of the connection.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Disconnect();
      return;
    }
    in_.append(buf, static_cast<size_t>(n));
    // TCP keeps no packet borders: 14 bytes make two packets and leave 2 for the next read. The
    // descriptor is checked each time because Send may disconnect.
    while (in_.size() >= 6 && deviceFd_ >= 0) {
      BinaryPacket p;
      for (size_t i = 0; i < 6; i++) p[i] = static_cast<uint8_t>(in_[i]);
      in_.erase(0, 6);
      const BinaryFrame f = chain_.Decode(p);
      if (options_.verbose) std::fprintf(stderr, "RX %d %d %d %d\n", f.device, f.command, f.data, f.id);
      Send(chain_.Handle(f, BinaryClock::now()));
    }
  }

  BinaryServerOptions options_;
  BinaryChain chain_;
  StopWatch stop_;
  ControlClients control_;
  int listenFd_ = -1, deviceFd_ = -1;
  std::string in_, out_;
};

}  // namespace

int RunBinaryServer(const BinaryServerOptions& options) {
  BinaryServer server(options);
  if (!server.Start()) return 1;
  return server.Run();
}

}  // namespace sim
