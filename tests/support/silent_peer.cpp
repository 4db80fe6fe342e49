/*
 * Sets up the far end of a connection as a listening loopback socket or a pty pair, and holds its
 * descriptors open without reading from them, so that data sent towards it piles up in the kernel.
 * For TCP, a background thread moves accepted connections into a fixed array of atomic slots,
 * which Send, DropAccepted and the destructor share with it; a pty needs no thread. The free
 * functions build on this to open a transport to such a peer and to detect a writer stuck on it.
 */
#include "support/silent_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.h"

#include "communication/serial_port.h"
#include "communication/transports.h"
#include "support/gate.h"

namespace testsupport {

std::unique_ptr<SilentPeer> SilentPeer::Tcp() {
  std::unique_ptr<SilentPeer> peer(new SilentPeer());
  peer->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer->listenFd_ < 0) throw std::runtime_error("socket");
  // Inherited by the accepted connection: its window stays small.
  int small = 4096;
  ::setsockopt(peer->listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(peer->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(peer->listenFd_, 8) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(peer->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  peer->port_ = ntohs(addr.sin_port);
  // The thread keeps a raw pointer, which stays good when the unique_ptr is moved because the
  // object itself does not move. It starts last, once listenFd_ is set.
  peer->acceptor_ = std::thread([p = peer.get()] { p->Accept(); });
  return peer;
}

int SilentPeer::Connect() const { return ConnectWithSmallSendBuffer(port_); }

int ConnectWithSmallSendBuffer(int port) {
  // Set before connecting, it also keeps the kernel from growing the buffer.
  return ConnectLoopback(port, 4096);
}

// Polls in 20 ms steps so that stop_ is noticed soon even when nobody connects. Slots are filled
// in order and not reused after DropAccepted: a ninth connection is counted but closed at once.
void SilentPeer::Accept() {
  size_t next = 0;
  while (!stop_.load()) {
    pollfd ready{listenFd_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    acceptedCount_++;
    if (next < std::size(accepted_)) {
      accepted_[next++].store(fd);
    } else {
      ::close(fd);
    }
  }
}

std::unique_ptr<SilentPeer> SilentPeer::Pty() {
  std::unique_ptr<SilentPeer> peer(new SilentPeer());
  char name[256];
  if (::openpty(&peer->masterFd_, &peer->slaveFd_, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty");
  // Raw mode keeps the terminal layer from echoing bytes back or translating line ends and control
  // characters.
  termios t;
  ::tcgetattr(peer->slaveFd_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(peer->slaveFd_, TCSANOW, &t);
  ::fcntl(peer->masterFd_, F_SETFD, FD_CLOEXEC);
  ::fcntl(peer->slaveFd_, F_SETFD, FD_CLOEXEC);
  peer->path_ = name;
  return peer;
}

bool SilentPeer::Send(const std::string& bytes) {
  int fd = masterFd_;
  if (IsTcp()) {
    // A client's connect can succeed before the acceptor thread has stored the descriptor, so an
    // empty first slot is given time to fill.
    const auto until = std::chrono::steady_clock::now() + kEventually;
    while ((fd = accepted_[0].load()) < 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd < 0) return false;
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool WaitUntilTheTurnIsTaken(communication::IO& io) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kEventually;
  while (Clock::now() < until) {
    communication::CommErr probe = io.WriteUntil({}, Clock::now());
    if (probe && probe->Kind() == communication::CommErrKind::Timeout) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

SilentLink OpenSilentLink(bool tcp) {
  SilentLink link;
  if (tcp) {
    link.peer = SilentPeer::Tcp();
    const int fd = link.peer->Connect();
    EXPECT_GE(fd, 0);
    if (fd >= 0) link.io = std::make_shared<communication::TCPConnection>(fd);
  } else {
    link.peer = SilentPeer::Pty();
    auto [port, err] = communication::OpenSerial(link.peer->Path(), 115200);
    // The message is evaluated only when the expectation fails, so a null err is not dereferenced.
    EXPECT_EQ(err, nullptr) << err->Error();
    link.io = port;
  }
  return link;
}

void SilentPeer::DropAccepted() {
  for (auto& fd : accepted_) {
    // The exchange empties the slot before closing, so the destructor does not close the same
    // descriptor again.
    if (const int taken = fd.exchange(-1); taken >= 0) ::close(taken);
  }
}

SilentPeer::~SilentPeer() {
  stop_.store(true);
  // Joined before any descriptor is closed, since the thread still polls listenFd_ and may store
  // one more connection.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& fd : accepted_) {
    if (fd.load() >= 0) ::close(fd.load());
  }
  for (int fd : {listenFd_, masterFd_, slaveFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace testsupport
