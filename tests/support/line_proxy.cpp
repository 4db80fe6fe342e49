/*
 * Relays text lines between one host connection and a target port on the loopback interface,
 * leaving out lines that match a rule. One thread accepts, reads and forwards; it alone uses the
 * connection's descriptors and partial lines while it runs. Tests add rules and read the lists of
 * dropped and passed lines from their own threads, under the lock.
 */
#include "support/line_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"

namespace testsupport {
namespace {

// The -1 makes a second call harmless, and poll ignores negative descriptors.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Repeats because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct LineProxy::Impl {
  // Takes one line, the nth match since the rule was added, and is spent once seen reaches nth.
  struct Rule {
    From from;
    std::regex pattern;
    int nth;
    int seen = 0;
  };

  int targetPort = 0;
  int port = 0;
  int listenFd = -1;
  // The thread's only: the accepted connection and its link to the target,
  // and the part of a line each has sent so far.
  int hostFd = -1;
  int deviceFd = -1;
  std::string fromHost, fromDevice;

  // Guards the rules and the three lists below.
  mutable std::mutex lock;
  std::vector<Rule> rules;
  std::vector<std::string> dropped;
  std::vector<std::string> passedHost, passedDevice;

  std::atomic<bool> stop{false};
  std::thread thread;

  // The partial lines go too, or half a line from the old connection would be joined to the first
  // line of the next.
  void CloseConnection() {
    CloseFd(hostFd);
    CloseFd(deviceFd);
    fromHost.clear();
    fromDevice.clear();
  }

  // Whether a rule takes the line; counts the line for every rule it matches.
  bool DropsLine(From from, const std::string& line) {
    // Rules and lists see the line without its carriage return, so a pattern ending in $ matches;
    // the forwarded line keeps it.
    std::string bare = line;
    if (!bare.empty() && bare.back() == '\r') bare.pop_back();
    std::lock_guard guard(lock);
    bool drop = false;
    // The loop does not stop at the first rule that drops, so the others still count the line.
    // With nth 2, the first match passes, the second is dropped and the third passes.
    for (Rule& rule : rules) {
      if (rule.from != from || rule.seen >= rule.nth || !std::regex_search(bare, rule.pattern)) continue;
      if (++rule.seen == rule.nth) drop = true;
    }
    if (drop) {
      dropped.push_back(bare);
    } else {
      (from == From::Host ? passedHost : passedDevice).push_back(bare);
    }
    return drop;
  }

  // Reads what `fd` has and forwards its whole lines to `to`; false when
  // either side is gone.
  bool Forward(From from, int fd, int to, std::string& partial) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    partial.append(buf, static_cast<size_t>(n));
    std::string out;
    size_t start = 0;
    // With "ab\ncd" buffered, "ab" is judged and forwarded and "cd" waits for the rest of its
    // line.
    for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = partial.substr(start, end - start);
      if (!DropsLine(from, line)) out += line + "\n";
    }
    partial.erase(0, start);
    // Having nothing left to send after dropping counts as success. Lines were listed as passed
    // before this send, so a test that sees their effect finds them in Passed().
    return out.empty() || SendAll(to, out);
  }

  void Run() {
    while (!stop.load()) {
      pollfd fds[3] = {{listenFd, POLLIN, 0}, {hostFd, POLLIN, 0}, {deviceFd, POLLIN, 0}};
      // The timeout bounds how long the destructor waits for the thread to see stop.
      const int ready = ::poll(fds, 3, 50);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          // A new host replaces the current one. The loop then starts over, because the poll
          // results belong to the old descriptors.
          CloseConnection();
          hostFd = accepted;
          deviceFd = ConnectLoopback(targetPort);
          // With no target the host is disconnected too, so it sees a closed connection rather
          // than silence.
          if (deviceFd < 0) CloseConnection();
          continue;
        }
      }
      if (hostFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
          !Forward(From::Host, hostFd, deviceFd, fromHost)) {
        CloseConnection();
        continue;
      }
      if (deviceFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) &&
          !Forward(From::Device, deviceFd, hostFd, fromDevice)) {
        CloseConnection();
      }
    }
  }
};

LineProxy::LineProxy(int targetPort) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.targetPort = targetPort;
  impl.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listenFd < 0) throw std::runtime_error("line proxy: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listenFd, 4) != 0 ||
      ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseFd(impl.listenFd);
    throw std::runtime_error("line proxy: cannot listen");
  }
  impl.port = ntohs(addr.sin_port);
  // The reference stays valid because Impl lives on the heap until after the join. Hosts may
  // connect before the thread runs, since the socket is already listening.
  impl.thread = std::thread([&impl] { impl.Run(); });
}

LineProxy::~LineProxy() {
  impl_->stop.store(true);
  // Joined first, as the thread uses the descriptors closed next.
  impl_->thread.join();
  impl_->CloseConnection();
  CloseFd(impl_->listenFd);
}

int LineProxy::Port() const { return impl_->port; }

// An nth below 1 counts as 1. The pattern may match anywhere in a line unless anchored, and an
// invalid one throws std::regex_error.
void LineProxy::Drop(From from, const std::string& pattern, int nth) {
  std::lock_guard guard(impl_->lock);
  impl_->rules.push_back({from, std::regex(pattern), nth < 1 ? 1 : nth});
}

std::vector<std::string> LineProxy::Dropped() const {
  std::lock_guard guard(impl_->lock);
  return impl_->dropped;
}

std::vector<std::string> LineProxy::Passed(From from) const {
  std::lock_guard guard(impl_->lock);
  return from == From::Host ? impl_->passedHost : impl_->passedDevice;
}

}  // namespace testsupport
