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

namespace sim {
namespace {

constexpr size_t kMaxOutput = 1024 * 1024;
constexpr size_t kMaxControlInput = 64 * 1024;
constexpr size_t kMaxControlClients = 16;

int g_signalWrite = -1;

void OnSignal(int) {
  if (g_signalWrite >= 0) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalWrite, &c, 1);
  }
}

struct Client {
  int fd = -1;
  std::string in, out;
};

class BinaryServer {
 public:
  explicit BinaryServer(const BinaryServerOptions& o)
      : options_(o), chain_(BinaryChainOptions{o.devices, o.messageIds, o.motionMs}) {}
  ~BinaryServer() {
    for (int fd : {listenFd_, deviceFd_, controlFd_, signalPipe_[0], signalPipe_[1]})
      if (fd >= 0) ::close(fd);
    for (Client& c : clients_) ::close(c.fd);
    g_signalWrite = -1;
  }

  bool Start() {
    if (::pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_signalWrite = signalPipe_[1];
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    struct stat st{};
    watchStdin_ = ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    int port = 0, controlPort = 0;
    listenFd_ = ListenLoopback(&port);
    controlFd_ = ListenLoopback(&controlPort);
    if (listenFd_ < 0 || controlFd_ < 0) {
      std::perror("quarnkit_sim: listen");
      return false;
    }
    std::printf("listening tcp 127.0.0.1:%d\ncontrol tcp 127.0.0.1:%d\n", port, controlPort);
    std::fflush(stdout);
    return true;
  }

  int Run() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({signalPipe_[0], POLLIN, 0});
      fds.push_back({watchStdin_ ? 0 : -1, POLLIN, 0});
      fds.push_back({controlFd_, POLLIN, 0});
      fds.push_back({deviceFd_ < 0 ? listenFd_ : -1, POLLIN, 0});
      fds.push_back({deviceFd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
      for (Client& c : clients_) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});

      const int ready = ::poll(fds.data(), fds.size(), Timeout());
      if (ready < 0 && errno != EINTR) {
        std::perror("quarnkit_sim: poll");
        return 1;
      }
      Send(chain_.Tick(BinaryClock::now()));
      if (ready > 0) {
        if (fds[0].revents) return 0;
        if (fds[1].revents) {
          char buf[256];
          const ssize_t n = ::read(0, buf, sizeof buf);
          if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
        }
        if (fds[2].revents & POLLIN) AcceptControl();
        if (fds[3].revents & POLLIN) AcceptDevice();
        if (deviceFd_ >= 0 && fds[4].fd == deviceFd_ && (fds[4].revents & (POLLIN | POLLHUP | POLLERR)))
          ReadDevice();
        for (size_t i = 0; i < clients_.size();) {
          const short ev = fds[5 + i].revents;
          bool keep = true;
          if (ev & POLLOUT) keep = WriteSome(clients_[i].fd, clients_[i].out);
          if (keep && (ev & (POLLIN | POLLHUP | POLLERR))) keep = ServeControl(clients_[i]);
          if (!keep) {
            ::close(clients_[i].fd);
            clients_.erase(clients_.begin() + static_cast<long>(i));
            fds.erase(fds.begin() + 5 + static_cast<long>(i));
            continue;
          }
          i++;
        }
      }
      if (deviceFd_ >= 0 && !WriteSome(deviceFd_, out_)) Disconnect();
    }
  }

 private:
  int Timeout() const {
    const auto next = chain_.NextDeadline();
    if (!next) return 1000;
    const auto now = BinaryClock::now();
    if (*next <= now) return 0;
    return static_cast<int>(
        std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 1000));
  }

  void Send(const std::vector<BinaryFrame>& frames) {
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
    in_.clear();
    out_.clear();
  }

  void AcceptDevice() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    deviceFd_ = fd;
  }

  void ReadDevice() {
    char buf[4096];
    const ssize_t n = ::read(deviceFd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Disconnect();
      return;
    }
    in_.append(buf, static_cast<size_t>(n));
    while (in_.size() >= 6 && deviceFd_ >= 0) {
      BinaryPacket p;
      for (size_t i = 0; i < 6; i++) p[i] = static_cast<uint8_t>(in_[i]);
      in_.erase(0, 6);
      const BinaryFrame f = chain_.Decode(p);
      if (options_.verbose) std::fprintf(stderr, "RX %d %d %d %d\n", f.device, f.command, f.data, f.id);
      Send(chain_.Handle(f, BinaryClock::now()));
    }
  }

  void AcceptControl() {
    const int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (clients_.size() >= kMaxControlClients) {
      ::close(fd);
      return;
    }
    clients_.push_back(Client{fd, {}, {}});
  }

  bool ServeControl(Client& c) {
    char buf[4096];
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.in.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      c.out += chain_.Control(line, BinaryClock::now()) + "\n";
    }
    if (c.in.size() > kMaxControlInput || c.out.size() > kMaxOutput) return false;
    return WriteSome(c.fd, c.out);
  }

  BinaryServerOptions options_;
  BinaryChain chain_;
  int listenFd_ = -1, deviceFd_ = -1, controlFd_ = -1;
  int signalPipe_[2] = {-1, -1};
  bool watchStdin_ = false;
  std::string in_, out_;
  std::vector<Client> clients_;
};

}  // namespace

int RunBinaryServer(const BinaryServerOptions& options) {
  BinaryServer server(options);
  if (!server.Start()) return 1;
  return server.Run();
}

}  // namespace sim
