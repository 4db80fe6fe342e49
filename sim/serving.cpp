/*
 * Turns the ways a program is told to end into poll events, and serves line-based control clients
 * from the same loop. Both classes work in the order AddTo, poll, then Stopped or Serve on the
 * same vector, because AddTo remembers the index where their entries begin.
 */
#include "serving.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net.h"

namespace sim {
namespace {

constexpr size_t kMaxControlClients = 16;
constexpr size_t kMaxControlInput = 64 * 1024;     // an unterminated line longer than this drops the client
constexpr size_t kMaxControlOutput = 1024 * 1024;  // answers the client does not read

int g_signalWrite = -1;

// Does no more than an async-signal-safe write. The pipe is non-blocking, so a full one cannot
// stall the handler, and the bytes already in it are enough to wake poll.
void OnSignal(int) {
  if (g_signalWrite >= 0) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalWrite, &c, 1);
  }
}

}  // namespace

StopWatch::~StopWatch() {
  g_signalWrite = -1;
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

bool StopWatch::Start() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Set before the handlers are installed, so the first signal already finds the pipe.
  g_signalWrite = pipe_[1];
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  struct stat st{};
  watchStdin_ = ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  return true;
}

void StopWatch::AddTo(std::vector<pollfd>& fds) {
  first_ = fds.size();
  fds.push_back({pipe_[0], POLLIN, 0});
  fds.push_back({watchStdin_ ? 0 : -1, POLLIN, 0});
}

bool StopWatch::Stopped(const std::vector<pollfd>& fds) const {
  if (fds[first_].revents) return true;  // SIGTERM or SIGINT
  // Input is read and thrown away; only its end or a real error stops the program.
  if (fds[first_ + 1].revents) {
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

ControlClients::~ControlClients() {
  if (listenFd_ >= 0) ::close(listenFd_);
  for (Client& c : clients_) ::close(c.fd);
}

bool ControlClients::Listen(int* port) {
  listenFd_ = ListenLoopback(port);
  return listenFd_ >= 0;
}

void ControlClients::AddTo(std::vector<pollfd>& fds) {
  first_ = fds.size();
  fds.push_back({listenFd_, POLLIN, 0});
  for (Client& c : clients_)
    fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
}

// The entry index moves on with every client, but i only when the client stays: if the second of
// three is erased, i remains 1 and the next entry is the third client's.
void ControlClients::Serve(const std::vector<pollfd>& fds) {
  // The clients first: a client accepted now has no entry in this poll set.
  for (size_t i = 0, entry = first_ + 1; i < clients_.size(); entry++) {
    const short ev = fds[entry].revents;
    bool keep = true;
    if (ev & POLLOUT) keep = WriteSome(clients_[i].fd, clients_[i].out);
    if (keep && (ev & (POLLIN | POLLHUP | POLLERR))) keep = Read(clients_[i]);
    if (!keep) {
      ::close(clients_[i].fd);
      clients_.erase(clients_.begin() + static_cast<long>(i));
      continue;
    }
    i++;
  }
  if (fds[first_].revents & POLLIN) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Accepted and closed at once, because a connection left waiting would keep the listening
    // socket readable and poll returning immediately.
    if (clients_.size() >= kMaxControlClients) {
      ::close(fd);
      return;
    }
    clients_.push_back(Client{fd, {}, {}});
  }
}

bool ControlClients::Read(Client& client) {
  char buf[4096];
  const ssize_t n = ::read(client.fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;
  client.in.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = client.in.find('\n')) != std::string::npos) {
    std::string line = client.in.substr(0, nl);
    client.in.erase(0, nl + 1);
    client.out += handler_(line) + "\n";
  }
  // Checked after the complete lines are answered, so the input limit applies to the unfinished
  // rest alone.
  if (client.in.size() > kMaxControlInput || client.out.size() > kMaxControlOutput) return false;
  // Answers are tried right away; what the socket does not take waits in out for POLLOUT.
  return WriteSome(client.fd, client.out);
}

}  // namespace sim
