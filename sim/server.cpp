/*
 * Runs the simulator on one thread around poll: bytes from the device connection are cut into
 * lines for the chain, whose output comes back through Write into a buffer, or into a time-ordered
 * queue when it is due later. The buffer is sent at the end of a round. A generation number,
 * advanced by Disconnect, ties queued lines to the connection they were meant for. Start has to
 * succeed before Run, since it opens the descriptors that Run polls.
 */
#include "server.h"
#include "net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr size_t kMaxInput = 64 * 1024;        // an unterminated line longer than this is dropped
constexpr size_t kMaxOutput = 1024 * 1024;     // output the host does not read
constexpr size_t kMaxTimed = 100000;           // lines waiting for their time

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Server::Server(ServerOptions options)
    : options_(options),
      chain_(options.chain, *this),
      control_([this](const std::string& line) { return chain_.Control(line, Clock::now()); }) {}

Server::~Server() {
  for (int fd : {listenFd_, deviceFd_, slaveFd_})
    if (fd >= 0) ::close(fd);
}

bool Server::Start() {
  if (!stop_.Start()) return false;

  std::string deviceLine;
  if (options_.pty) {
    deviceFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (deviceFd_ < 0 || ::grantpt(deviceFd_) != 0 || ::unlockpt(deviceFd_) != 0) {
      std::perror("quarnkit_sim: pty");
      return false;
    }
    char name[256];
    if (::ptsname_r(deviceFd_, name, sizeof name) != 0) {
      std::perror("quarnkit_sim: ptsname");
      return false;
    }
    path_ = name;
    slaveFd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveFd_ < 0) {
      std::perror("quarnkit_sim: open pty");
      return false;
    }
    // Raw from the start: no echo of what the devices write, no line editing.
    termios t{};
    ::tcgetattr(slaveFd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slaveFd_, TCSANOW, &t);
    SetNonBlocking(deviceFd_);
    // A pty has no accept step, so it counts as connected from here; over TCP AcceptDevice raises
    // the count.
    chain_.connections = 1;
    deviceLine = "listening pty " + path_;
  } else {
    int port = 0;
    listenFd_ = ListenLoopback(&port);
    if (listenFd_ < 0) {
      std::perror("quarnkit_sim: listen");
      return false;
    }
    deviceLine = "listening tcp 127.0.0.1:" + std::to_string(port);
  }
  int controlPort = 0;
  if (!control_.Listen(&controlPort)) {
    std::perror("quarnkit_sim: control");
    return false;
  }
  std::printf("%s\ncontrol tcp 127.0.0.1:%d\n", deviceLine.c_str(), controlPort);
  // Standard output is block buffered when it is a pipe, so without the flush a program waiting
  // for the ports would see nothing yet.
  std::fflush(stdout);
  return true;
}

void Server::Write(std::string line, Clock::time_point due) {
  if (deviceFd_ < 0) return;
  if (due > Clock::now()) {
    // Once 100000 lines are waiting, further ones are dropped silently.
    if (timed_.size() < kMaxTimed) timed_.emplace(due, std::make_pair(generation_, std::move(line)));
    return;
  }
  if (options_.verbose) std::fprintf(stderr, "TX %s\n", line.c_str());
  if (out_.size() + line.size() > kMaxOutput) {
    // The host reads nothing: a socket is dropped, a pty loses output.
    if (!options_.pty) {
      Disconnect();
      return;
    }
    // Only the backlog goes; the new line is still appended below.
    out_.clear();
  }
  out_ += line;
  out_ += '\n';  // written at the end of this round of the loop, with whatever else is due
}

void Server::Disconnect() {
  if (deviceFd_ < 0) return;
  if (options_.verbose) std::fprintf(stderr, "-- disconnect\n");
  ::close(deviceFd_);
  deviceFd_ = -1;
  if (slaveFd_ >= 0) {
    // A pty cannot be reconnected: its path is gone with the master.
    ::close(slaveFd_);
    slaveFd_ = -1;
  }
  // Parked lines stay in timed_ but no longer match, so SendDue discards them when they come due.
  generation_++;
  in_.clear();
  out_.clear();
  chain_.ConnectionChanged();
}

void Server::FlushDevice() {
  if (deviceFd_ < 0) return;
  if (!WriteSome(deviceFd_, out_)) Disconnect();
}

void Server::AcceptDevice() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Nagle's algorithm could hold a short reply back until the host acknowledges the one before.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  deviceFd_ = fd;
  chain_.connections++;
  chain_.ConnectionChanged();
  if (options_.verbose) std::fprintf(stderr, "-- connected\n");
}

void Server::ReadDevice() {
  char buf[4096];
  ssize_t n = ::read(deviceFd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    if (options_.pty) return;  // nobody has the slave side open right now
    Disconnect();
    return;
  }
  in_.append(buf, static_cast<size_t>(n));
  const unsigned generation = generation_;
  size_t nl;
  // A command may end in Disconnect, which empties in_ and advances generation_; the loop then
  // stops and nothing more from the old connection is run.
  while (generation == generation_ && (nl = in_.find('\n')) != std::string::npos) {
    std::string line = in_.substr(0, nl);
    in_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (options_.verbose) std::fprintf(stderr, "RX %s\n", line.c_str());
    chain_.HandleLine(line, Clock::now());
  }
  if (in_.size() > kMaxInput) in_.clear();
}

void Server::SendDue(Clock::time_point now) {
  // Lines with the same due time leave in the order they were queued, as a multimap keeps it.
  while (!timed_.empty() && timed_.begin()->first <= now) {
    auto node = timed_.extract(timed_.begin());
    if (node.mapped().first == generation_) Write(std::move(node.mapped().second), now);
  }
}

int Server::PollTimeout(Clock::time_point now) const {
  std::optional<Clock::time_point> next = chain_.NextDeadline();
  if (!timed_.empty() && (!next || timed_.begin()->first < *next)) next = timed_.begin()->first;
  if (!next) return 1000;
  if (*next <= now) return 0;
  // Rounded up: with 0.2 ms left the wait is 1 ms, where cutting to 0 would make the loop spin
  // until the line is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::min<long long>(ms, 1000));
}

int Server::Run() {
  for (;;) {
    std::vector<pollfd> fds;
    // A new connection is taken only once the current one has gone.
    fds.push_back({deviceFd_ < 0 ? listenFd_ : -1, POLLIN, 0});
    // POLLOUT is asked for only while output is left over; an idle connection is nearly always
    // writable and would wake poll at once.
    fds.push_back({deviceFd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
    stop_.AddTo(fds);
    control_.AddTo(fds);

    const int ready = ::poll(fds.data(), fds.size(), PollTimeout(Clock::now()));
    if (ready < 0 && errno != EINTR) {
      std::perror("quarnkit_sim: poll");
      return 1;
    }
    const Clock::time_point now = Clock::now();
    chain_.Tick(now);
    SendDue(now);
    // After a timeout or an interrupted poll there are no events to look at, but the timers above
    // may have produced output.
    if (ready <= 0) {
      FlushDevice();
      continue;
    }

    if (stop_.Stopped(fds)) return 0;
    if (fds[0].revents & POLLIN) AcceptDevice();
    // Tick or SendDue may have disconnected since poll returned, and then these events belong to a
    // closed descriptor.
    if (fds[1].fd >= 0 && fds[1].fd == deviceFd_) {
      if (deviceFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadDevice();
    }
    control_.Serve(fds);
    FlushDevice();
  }
}

}  // namespace sim
