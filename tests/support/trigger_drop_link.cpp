/*
 * Relays TCP between a client and a target port on loopback, and can swallow one chosen line on
 * the way back. A single thread accepts a client, connects to the target and relays until either
 * side ends, then takes the next client. Client bytes pass as they come, while target bytes are
 * gathered into whole lines, which Pass forwards or drops. The mutex guards the requested suffix
 * and the record of dropped lines, shared with the test's thread; a pipe wakes the relay thread to
 * stop.
 */
#include "support/trigger_drop_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {
namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The line without its line end and trailing ":XX" checksum.
std::string Bare(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // "abc:4F\r\n" is down to "abc:4F" here; the colon at index 3 of 6 matches, leaving "abc". The
  // two characters after the colon are not checked.
  if (line.size() >= 3 && line[line.size() - 3] == ':') line.resize(line.size() - 3);
  return line;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small pieces at once rather than holding them back to be merged, which would add delay
  // to the relayed traffic.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

TriggerDropLink::TriggerDropLink(int targetPort) : targetPort_(targetPort) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TriggerDropLink::~TriggerDropLink() {
  const char stop = 'x';
  // The byte is never read, so the pipe stays readable: it ends Relay first if one is running,
  // then Run at its next poll.
  while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

// Replaces a request still waiting; an empty suffix cancels it.
void TriggerDropLink::DropNextEndingWith(const std::string& suffix) {
  std::lock_guard<std::mutex> hold(lock_);
  dropSuffix_ = suffix;
}

std::vector<std::string> TriggerDropLink::Dropped() const {
  std::lock_guard<std::mutex> hold(lock_);
  return dropped_;
}

void TriggerDropLink::Run() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    const int host = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (host < 0) continue;
    const int device = ConnectLoopback(targetPort_);
    if (device >= 0) {
      Relay(host, device);
      ::close(device);
    }
    ::close(host);
    // A stop asked for during the relay ends the loop at the next poll.
  }
}

void TriggerDropLink::Relay(int host, int device) {
  std::string pending;  // device bytes after the last line feed
  char buffer[4096];
  for (;;) {
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {host, POLLIN, 0}, {device, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    // Any event counts, hangups and errors too: recv then reports the end or the failure, and the
    // relay stops.
    if (fds[1].revents) {
      const ssize_t n = ::recv(host, buffer, sizeof buffer, 0);
      if (n <= 0 || !WriteAll(device, buffer, static_cast<size_t>(n))) return;
    }
    if (fds[2].revents) {
      const ssize_t n = ::recv(device, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      // With "ab\ncd\nef" pending, "ab\n" and "cd\n" are passed on and "ef" waits for its line
      // feed.
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        if (!Pass(host, pending.substr(start, end + 1 - start))) return;
      }
      pending.erase(0, start);
    }
  }
}

// Returns false only when writing to the client fails; a dropped line gives true so that the relay
// goes on. The lock is released before the write, so a client slow to read does not block callers
// of the public methods.
bool TriggerDropLink::Pass(int host, const std::string& line) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const std::string bare = Bare(line);
    if (!dropSuffix_.empty() && bare.size() >= dropSuffix_.size() &&
        bare.compare(bare.size() - dropSuffix_.size(), dropSuffix_.size(), dropSuffix_) == 0) {
      // Cleared on the first match, so one request drops one line.
      dropSuffix_.clear();
      dropped_.push_back(line.substr(0, line.size() - 1));
      return true;
    }
  }
  return WriteAll(host, line.data(), line.size());
}

}  // namespace testsupport
