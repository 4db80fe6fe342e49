/*
 * Runs a scripted TCP device on two threads that share one mutex and one condition variable. The
 * acceptor thread cuts a connection's bytes into six-byte packets, records them and queues the
 * handler's answers in an outbox ordered by due time. The writer thread takes them out as they
 * fall due, so an answer's delay does not hold up reading. Calls from the test go through the same
 * lock and outbox.
 */
#include "support/binary_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

// Builds the word unsigned, lowest byte first: 2A 00 00 00 in bytes 2 to 5 gives 42.
int32_t PeerPacket::data32() const {
  uint32_t word = 0;
  for (int i = 0; i < 4; i++) word |= static_cast<uint32_t>(bytes[2 + i]) << (8 * i);
  return static_cast<int32_t>(word);
}

// Copies bit 23 into the top byte to restore the sign once the id is masked off: FF FF FF gives
// -1.
int32_t PeerPacket::data24() const {
  uint32_t word = static_cast<uint32_t>(data32()) & 0xFFFFFFu;
  if (word & 0x800000u) word |= 0xFF000000u;
  return static_cast<int32_t>(word);
}

std::array<uint8_t, 6> PacketBytes(int32_t device, int32_t command, int32_t data, int32_t id) {
  uint32_t word = static_cast<uint32_t>(data);
  // The id replaces the top data byte: data -1 with id 5 makes 0x05FFFFFF, sent as FF FF FF 05.
  if (id >= 0) word = (word & 0xFFFFFFu) | (static_cast<uint32_t>(id & 0xFF) << 24);
  return {static_cast<uint8_t>(device), static_cast<uint8_t>(command),
          static_cast<uint8_t>(word),   static_cast<uint8_t>(word >> 8),
          static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}

BinaryAnswer PeerAnswer(const std::array<uint8_t, 6>& packet, std::chrono::milliseconds delay) {
  return BinaryAnswer{std::vector<uint8_t>(packet.begin(), packet.end()), delay};
}

using PeerClock = std::chrono::steady_clock;

struct BinaryPeer::Impl {
  int listenFd = -1;
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  bool stopping = false;
  int connFd = -1;          // the current connection, -1 while none
  uint64_t generation = 0;  // grows with each connection; stale answers are dropped
  Handler handler;
  std::vector<PeerPacket> received;
  // Answers waiting for their time: (due, sequence) -> (generation, bytes).
  std::multimap<PeerClock::time_point, std::pair<uint64_t, std::vector<uint8_t>>> outbox;
  std::thread acceptor;
  std::thread writer;

  void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // send may take only part of the bytes, so the loop resumes at done. MSG_NOSIGNAL makes a
      // closed connection an error return instead of a SIGPIPE that could end the test process.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  void Serve(int fd, uint64_t gen) {
    std::array<uint8_t, 6> buffer{};
    size_t have = 0;
    for (;;) {
      // Asks only for the missing bytes, so a packet split into, say, 4 and 2 bytes is joined
      // without reading into the next.
      const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      if (have < buffer.size()) continue;
      have = 0;
      PeerPacket packet{buffer};
      Handler h;
      {
        std::lock_guard guard(lock);
        received.push_back(packet);
        // Copied so that the handler runs without the lock and may itself call Received or Send.
        h = handler;
      }
      changed.notify_all();
      if (!h) continue;
      BinaryAnswers answers = h(packet);
      std::lock_guard guard(lock);
      // Delays count from the handler's return; answers due at the same time keep their order, as
      // a multimap does for equal keys.
      const PeerClock::time_point now = PeerClock::now();
      for (auto& a : answers) outbox.emplace(now + a.delay, std::make_pair(gen, std::move(a.bytes)));
      changed.notify_all();
    }
  }

  void Accept() {
    for (;;) {
      pollfd p{listenFd, POLLIN, 0};
      // The 50 ms limit lets the loop notice stopping while no one connects.
      const int ready = ::poll(&p, 1, 50);
      {
        std::lock_guard guard(lock);
        if (stopping) return;
      }
      if (ready <= 0) continue;
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      uint64_t gen;
      {
        std::lock_guard guard(lock);
        connFd = fd;
        gen = ++generation;
        // Stopped between the poll and here: the destructor found no
        // connection to shut down, so this one ends at once.
        if (stopping) ::shutdown(fd, SHUT_RDWR);
      }
      changed.notify_all();
      Serve(fd, gen);
      {
        std::lock_guard guard(lock);
        // Cleared under the lock before the close, so no other thread uses a descriptor number the
        // system may have given out again.
        if (connFd == fd) connFd = -1;
      }
      ::close(fd);
    }
  }

  void Write() {
    std::unique_lock guard(lock);
    for (;;) {
      if (stopping) return;
      if (outbox.empty()) {
        changed.wait(guard);
        continue;
      }
      auto first = outbox.begin();
      if (first->first > PeerClock::now()) {
        // A notify ends this wait early and the loop looks at the front again, since an answer due
        // sooner may have arrived.
        changed.wait_until(guard, first->first);
        continue;
      }
      auto [gen, bytes] = std::move(first->second);
      outbox.erase(first);
      // Holding the lock through the send keeps Accept from closing connFd halfway.
      if (gen == generation && connFd >= 0) WriteAll(connFd, bytes);
    }
  }
};

std::unique_ptr<BinaryPeer> BinaryPeer::Tcp() {
  std::unique_ptr<BinaryPeer> peer(new BinaryPeer());
  peer->impl_ = std::make_unique<Impl>();
  Impl& impl = *peer->impl_;
  impl.listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (impl.listenFd < 0) throw std::runtime_error("binary peer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listenFd, 4) != 0) {
    throw std::runtime_error("binary peer: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  peer->port_ = ntohs(addr.sin_port);
  impl.acceptor = std::thread([&impl] { impl.Accept(); });
  impl.writer = std::thread([&impl] { impl.Write(); });
  return peer;
}

// The shutdown ends a blocked recv and the notify wakes the writer; listenFd and Impl must last
// until both threads are joined, because they use them.
BinaryPeer::~BinaryPeer() {
  if (!impl_) return;
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
    if (impl_->connFd >= 0) ::shutdown(impl_->connFd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  impl_->acceptor.join();
  impl_->writer.join();
  ::close(impl_->listenFd);
}

void BinaryPeer::OnPacket(Handler handler) {
  std::lock_guard guard(impl_->lock);
  impl_->handler = std::move(handler);
}

void BinaryPeer::Send(const std::vector<uint8_t>& bytes) {
  std::unique_lock guard(impl_->lock);
  // The library may have connected without the peer having accepted yet.
  impl_->changed.wait_for(guard, std::chrono::seconds(5),
                          [&] { return impl_->connFd >= 0 || impl_->stopping; });
  // Queued even if the wait ran out without a connection; Write then discards it, as its
  // generation matches no later connection.
  impl_->outbox.emplace(PeerClock::now(), std::make_pair(impl_->generation, bytes));
  impl_->changed.notify_all();
}

void BinaryPeer::Send(const std::array<uint8_t, 6>& packet) {
  Send(std::vector<uint8_t>(packet.begin(), packet.end()));
}

void BinaryPeer::DropConnection() {
  std::lock_guard guard(impl_->lock);
  // Only shut down here: Serve's recv then returns and Accept closes the descriptor before taking
  // the next connection.
  if (impl_->connFd >= 0) ::shutdown(impl_->connFd, SHUT_RDWR);
}

std::vector<PeerPacket> BinaryPeer::Received() const {
  std::lock_guard guard(impl_->lock);
  return impl_->received;
}

bool BinaryPeer::WaitForPackets(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(impl_->lock);
  // Counts packets from all connections, as received is never cleared.
  return impl_->changed.wait_for(guard, timeout, [&] { return impl_->received.size() >= n; });
}

}  // namespace testsupport
