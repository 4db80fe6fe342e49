/*
 * Plays a sensor for tests: one thread accepts loopback connections one after another, reads
 * request frames, records them and answers from a register map. The test's calls and that thread
 * share the state in Impl under one mutex, so registers and faults can be changed while a
 * connection is open. A request is recorded before it is answered, so a test that has its reply
 * also finds the frame in the record. The constructor listens before it starts the thread; the
 * destructor shuts the sockets down to wake the thread, then joins it.
 */
#include "support/wdi_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace testsupport {

// The length field counts the payload and the checksum byte, low byte first. For the payload {'r'}
// the length is 2, the bytes sum to 108 + 2 + 114 = 224, and the checksum becomes 32.
std::vector<uint8_t> WdiFrame(const std::vector<uint8_t>& payload) {
  const size_t length = payload.size() + 1;
  std::vector<uint8_t> frame{'l', static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0};
  frame.insert(frame.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (uint8_t b : frame) sum += b;
  // The placeholder 0 in this position lets the loop sum the whole frame. A sum that is already a
  // multiple of 256 gives 256 here, which the cast turns into 0.
  frame[3] = static_cast<uint8_t>(256 - sum % 256);
  return frame;
}

struct WdiPeer::Impl {
  int listenFd = -1;
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  bool stopping = false;
  int connFd = -1;
  bool connected = false;
  int connections = 0;
  std::map<std::pair<char, int>, std::map<int, int32_t>> registers;
  std::deque<FaultKind> faults;
  std::vector<std::vector<uint8_t>> frames;
  std::thread server;

  // Loops because recv may hand over part of a frame. End of stream and errors both give false; a
  // request for 0 bytes succeeds without touching the socket.
  static bool ReadFull(int fd, uint8_t* out, size_t n) {
    size_t have = 0;
    while (have < n) {
      const ssize_t r = ::recv(fd, out + have, n - have, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      have += static_cast<size_t>(r);
    }
    return true;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process.
  static void Send(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // The answer to one request; false to hang up.
  bool Answer(int fd, const std::vector<uint8_t>& payload) {
    const uint8_t op = payload.size() > 0 ? payload[0] : 0;
    const char bank = payload.size() > 1 ? static_cast<char>(payload[1]) : 0;
    const int reg = payload.size() > 2 ? payload[2] : 0;
    const uint8_t flags = payload.size() > 3 ? payload[3] : 0;
    size_t at = 4;
    int count = 1, offset = 0;
    // The count comes before the offset, each with 16 bits, low byte first. With both flags set,
    // the bytes 2 0 3 0 mean two values from offset 3, and the data starts at index 8.
    if ((flags & 0x40) && payload.size() >= at + 2) {
      count = payload[at] | (payload[at + 1] << 8);
      at += 2;
    }
    if ((flags & 0x80) && payload.size() >= at + 2) {
      offset = payload[at] | (payload[at + 1] << 8);
      at += 2;
    }
    const int type = (flags >> 4) & 0x3;
    const size_t width = type == 1 ? 1 : type == 2 ? 2 : type == 3 ? 4 : 0;

    // One fault is taken per request, reads and writes alike, before the registers are touched: a
    // write that meets Nak, Silent or Hangup stores nothing. Queueing Normal lets a request
    // through ahead of a later fault.
    std::unique_lock l(lock);
    std::optional<FaultKind> fault;
    if (!faults.empty()) {
      fault = faults.front();
      faults.pop_front();
    }
    if (fault == Hangup) return false;
    if (fault == Silent) return true;
    if (fault == Nak) {
      // Sending happens without the lock, because the destructor needs it to shut down a
      // connection on which a send may be blocked.
      l.unlock();
      Send(fd, {'N'});
      return true;
    }
    if (op == 'W') {
      auto& cells = registers[{bank, reg}];
      if (width > 0) {
        // The payload's size decides how many values are stored, not the count field; an
        // incomplete value at the end is ignored.
        for (size_t i = 0; at + width * (i + 1) <= payload.size(); i++) {
          uint32_t v = 0;
          for (size_t b = 0; b < width; b++) v |= static_cast<uint32_t>(payload[at + width * i + b]) << (8 * b);
          // Narrow values are sign-extended: a single byte 0xFF is stored as -1.
          if (width == 1) v = static_cast<uint32_t>(static_cast<int8_t>(v));
          if (width == 2) v = static_cast<uint32_t>(static_cast<int16_t>(v));
          cells[offset + static_cast<int>(i)] = static_cast<int32_t>(v);
        }
      }
      l.unlock();
      Send(fd, {'A'});
      return true;
    }
    std::vector<uint8_t> reply{'r', static_cast<uint8_t>(bank), static_cast<uint8_t>(reg),
                               static_cast<uint8_t>(flags & 0x3F)};
    const bool array = count > 1 || fault == ArrayReply;
    if (array) {
      reply[3] |= 0x40;
      reply.push_back(static_cast<uint8_t>(count));
      reply.push_back(static_cast<uint8_t>(count >> 8));
    }
    auto& cells = registers[{bank, reg}];
    for (int i = 0; i < count; i++) {
      const auto found = cells.find(offset + i);
      const uint32_t v = found == cells.end() ? 0 : static_cast<uint32_t>(found->second);
      for (size_t b = 0; b < width; b++) reply.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    l.unlock();
    // ShortReply cuts the payload before framing, so its length and checksum still fit. The faults
    // below spoil a finished frame; ZeroLength gets a matching checksum, which leaves the length
    // as the one thing wrong.
    if (fault == ShortReply) reply.resize(2);
    std::vector<uint8_t> frame = WdiFrame(reply);
    if (fault == BadByteOrder) frame[0] = 'b';
    if (fault == BadChecksum) frame[3] ^= 0x01;
    if (fault == ZeroLength) frame = {'l', 0, 0, static_cast<uint8_t>(256 - 'l')};
    frame.insert(frame.begin(), 'A');
    Send(fd, frame);
    return true;
  }

  void Serve(int fd) {
    for (;;) {
      uint8_t header[4];
      if (!ReadFull(fd, header, 4)) return;
      const size_t length = header[1] | (header[2] << 8);
      std::vector<uint8_t> payload(length > 0 ? length - 1 : 0);
      if (!ReadFull(fd, payload.data(), payload.size())) return;
      {
        std::lock_guard l(lock);
        std::vector<uint8_t> whole(header, header + 4);
        whole.insert(whole.end(), payload.begin(), payload.end());
        frames.push_back(std::move(whole));
        changed.notify_all();
      }
      if (!Answer(fd, payload)) return;
    }
  }

  void Run() {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      {
        // Checked under the lock so that a connection accepted during destruction is caught either
        // here or by the destructor through connFd.
        std::lock_guard l(lock);
        if (stopping) {
          ::close(fd);
          return;
        }
        connFd = fd;
        connected = true;
        connections++;
      }
      Serve(fd);
      // Closing and clearing connFd under one lock keeps the destructor from shutting down a
      // descriptor number that has been reused.
      std::lock_guard l(lock);
      ::close(fd);
      connFd = -1;
      connected = false;
      changed.notify_all();
    }
  }
};

WdiPeer::WdiPeer() : impl_(std::make_unique<Impl>()) {
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listenFd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 4) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("listen");
  port_ = ntohs(addr.sin_port);
  impl_->server = std::thread([this] { impl_->Run(); });
}

WdiPeer::~WdiPeer() {
  {
    std::lock_guard l(impl_->lock);
    impl_->stopping = true;
    if (impl_->connFd >= 0) ::shutdown(impl_->connFd, SHUT_RDWR);
  }
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->server.join();
  ::close(impl_->listenFd);
}

void WdiPeer::Set(char bank, int reg, std::vector<int32_t> values, int offset) {
  std::lock_guard l(impl_->lock);
  auto& cells = impl_->registers[{bank, reg}];
  for (size_t i = 0; i < values.size(); i++) cells[offset + static_cast<int>(i)] = values[i];
}

std::vector<int32_t> WdiPeer::Get(char bank, int reg, int count, int offset) const {
  std::lock_guard l(impl_->lock);
  std::vector<int32_t> out;
  auto found = impl_->registers.find({bank, reg});
  for (int i = 0; i < count; i++) {
    int32_t v = 0;
    if (found != impl_->registers.end()) {
      auto cell = found->second.find(offset + i);
      if (cell != found->second.end()) v = cell->second;
    }
    out.push_back(v);
  }
  return out;
}

// One byte per part, hardware first: 11, 3, 2, 7 is stored as 0x0B030207.
void WdiPeer::SetIdentity(int hw, int major, int minor, int patch, int32_t serial) {
  const uint32_t version = (static_cast<uint32_t>(hw) << 24) | (static_cast<uint32_t>(major) << 16) |
                           (static_cast<uint32_t>(minor) << 8) | static_cast<uint32_t>(patch);
  Set('U', 80, {static_cast<int32_t>(version)});
  Set('U', 82, {serial}, 3);
}

void WdiPeer::Fault(FaultKind kind) {
  std::lock_guard l(impl_->lock);
  impl_->faults.push_back(kind);
}

std::vector<std::vector<uint8_t>> WdiPeer::Frames() const {
  std::lock_guard l(impl_->lock);
  return impl_->frames;
}

size_t WdiPeer::FrameCount() const {
  std::lock_guard l(impl_->lock);
  return impl_->frames.size();
}

void WdiPeer::ClearFrames() {
  std::lock_guard l(impl_->lock);
  impl_->frames.clear();
}

// Requiring a connection count above 0 keeps a wait that starts before the library connects from
// succeeding at once.
bool WdiPeer::WaitForHangup(std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->lock);
  return impl_->changed.wait_for(l, timeout, [this] { return impl_->connections > 0 && !impl_->connected; });
}

int WdiPeer::Connections() const {
  std::lock_guard l(impl_->lock);
  return impl_->connections;
}

}  // namespace testsupport
