/*
 * Speaks the sensor's framed request and reply protocol over a TCP connection. Session checks a
 * request, builds its header and values, and hands the payload to Transport, which adds the start
 * byte, length and checksum and later checks the same on the answer. TcpStream moves the raw bytes
 * on a non-blocking socket and turns absolute deadlines into poll timeouts. Session holds its lock
 * from the first byte sent to the last one received, because replies are matched to requests by
 * order. Failures travel up as texts from the stream and as Fault values above it.
 */
#include "thirdparty/wdi/protocol.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "logging/log.h"
#include "utils/format.h"

namespace wdi {
namespace {

constexpr uint8_t kFrameStart = 'l';
constexpr uint8_t kAck = 'A';
constexpr uint8_t kReadOp = 'R';
constexpr uint8_t kWriteOp = 'W';
constexpr uint8_t kReadReply = 'r';
// The flag byte also carries the data type from bit 4 up. Each of these two flags announces a
// 16-bit field behind the four header bytes, the count before the offset.
constexpr uint8_t kArrayFlag = 0x40;
constexpr uint8_t kOffsetFlag = 0x80;
// How long a connection attempt may take.
constexpr auto kDialTimeout = std::chrono::seconds(10);

// Turns a deadline into a timeout for poll, where -1 waits without limit. Rounding up makes 0.3 ms
// left a wait of 1 ms; rounding down would give 0 and a busy loop until the deadline. The cap
// keeps the value inside an int, and WdiWaitReady simply polls again when it runs out.
int WdiMillisUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits until the descriptor is ready for the events or the deadline passes;
// the failure text, empty when ready.
std::string WdiWaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, WdiMillisUntil(deadline));
    // A signal only interrupts the wait. The next round computes the time left from the absolute
    // deadline, so interruptions don't extend it.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return std::strerror(errno);
    if (rc == 0) {
      // A poll that returns 0 may only have used up the capped timeout, so the clock decides
      // whether the deadline has passed.
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return "i/o timeout";
      continue;
    }
    // Error and hang-up events count as ready too; the recv, send or getsockopt that follows then
    // reports the actual cause.
    return {};
  }
}

// Low byte first: 300 is 0x012C and goes out as 2C 01.
void WdiPutU16(std::vector<uint8_t>& out, int value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// The result 0 covers kNoData as well as unknown types, and callers use it to refuse them.
size_t WdiTypeSize(uint8_t type) { return type == kInt8 ? 1 : type == kInt16 ? 2 : type == kInt32 ? 4 : 0; }

std::string WdiDescribe(const Request& r) {
  return utils::Sprintf("{Bank:%d RegisterID:%d DataCount:%d DataOffset:%d DataType:%d}", r.Bank, r.RegisterID,
                        r.DataCount, r.DataOffset, r.DataType);
}

template <class T>
std::string WdiDescribeValues(const std::vector<T>& values) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < values.size(); i++) out << (i ? " " : "") << values[i];
  out << "]";
  return out.str();
}

// Low byte first, with the sign kept: FE FF as kInt16 is 0xFFFE, which gives -2. The caller must
// have checked the type and the length, since any type other than the two named here reads four
// bytes.
int32_t WdiDecode(const uint8_t* p, uint8_t type) {
  switch (type) {
    case kInt8:
      return static_cast<int8_t>(p[0]);
    case kInt16:
      return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    default:
      return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                  (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
  }
}

}  // namespace

std::string Error::Text() const {
  switch (kind) {
    case ErrorKind::Transport:
      return "transport error: " + detail;
    case ErrorKind::Protocol:
      return "protocol error: " + detail;
    case ErrorKind::InvalidArgument:
      return "invalid argument: " + detail;
    case ErrorKind::Nak:
      return "NAK: " + detail;
  }
  return detail;
}

Error TransportError(std::string text) { return {ErrorKind::Transport, std::move(text)}; }
Error ProtocolError(std::string text) { return {ErrorKind::Protocol, std::move(text)}; }
Error InvalidArgumentError(std::string text) { return {ErrorKind::InvalidArgument, std::move(text)}; }
Error NakError(std::string text) { return {ErrorKind::Nak, std::move(text)}; }

// ---- TCP stream ------------------------------------------------------------------------------------

std::pair<std::shared_ptr<TcpStream>, std::string> TcpStream::Dial(const std::string& host, int32_t port) {
  if (port < 0 || port > 65535) return {nullptr, "invalid port"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results);
  // EAI_SYSTEM means that the reason is in errno; other codes have texts of their own.
  if (rc != 0) return {nullptr, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)};
  std::string lastError = "no address";
  int fd = -1;
  // One deadline covers all addresses of the host together, so several dead addresses can't add up
  // to several timeouts. The name lookup above is not counted in it.
  const auto deadline = Clock::now() + kDialTimeout;
  for (addrinfo* ai = results; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can enforce the deadline. The
    // close-on-exec flag keeps the descriptor out of programs this process starts.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int result = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for instead of being called again.
    if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      std::string wait = WdiWaitReady(fd, POLLOUT, deadline);
      // Writability only says that the attempt has ended. SO_ERROR tells whether it ended in a
      // connection.
      int soError = 0;
      socklen_t len = sizeof soError;
      if (!wait.empty()) {
        lastError = "connect: " + wait;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        lastError = std::string("connect: ") + std::strerror(errno);
      } else if (soError != 0) {
        lastError = std::string("connect: ") + std::strerror(soError);
      } else {
        result = 0;
      }
    } else if (result != 0) {
      lastError = std::string("connect: ") + std::strerror(errno);
    }
    if (result == 0) break;
    ::close(fd);
    // After the loop a negative descriptor means that no address worked; lastError then holds the
    // reason of the last one tried.
    fd = -1;
  }
  ::freeaddrinfo(results);
  if (fd < 0) return {nullptr, lastError};
  // Requests are small frames that each wait for an answer, so they should leave at once instead
  // of being held back to be merged. The result is not checked because the connection works
  // without the option.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::make_shared<TcpStream>(fd), {}};
}

// Close sets the descriptor to -1 once it has released it. One is left here if Close was never
// called or gave up waiting for a running operation.
TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Counts the caller as active, which keeps Close from releasing a descriptor in use; its number
// could otherwise be reused for another connection in the middle of a read. Every result other
// than -1 must be paired with one Leave.
int TcpStream::Enter() {
  std::lock_guard l(lock_);
  if (closed_) return -1;
  active_++;
  return fd_;
}

void TcpStream::Leave() {
  std::lock_guard l(lock_);
  if (--active_ == 0) idle_.notify_all();
}

void TcpStream::SetReadDeadline(Clock::time_point deadline) {
  std::lock_guard l(lock_);
  readDeadline_ = deadline;
}

void TcpStream::SetWriteDeadline(Clock::time_point deadline) {
  std::lock_guard l(lock_);
  writeDeadline_ = deadline;
}

std::pair<size_t, std::string> TcpStream::Read(uint8_t* buffer, size_t size) {
  const int fd = Enter();
  if (fd < 0) return {0, "use of closed network connection"};
  // The deadline is copied once, so a change made while this read runs applies to the next read.
  Clock::time_point deadline;
  {
    std::lock_guard l(lock_);
    deadline = readDeadline_;
  }
  std::pair<size_t, std::string> result;
  for (;;) {
    if (std::string wait = WdiWaitReady(fd, POLLIN, deadline); !wait.empty()) {
      result = {0, "read: " + wait};
      break;
    }
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n > 0) {
      result = {static_cast<size_t>(n), {}};
      break;
    }
    // Readiness is only a hint, and recv may still find nothing. Waiting again keeps the same
    // deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A result of 0 means that the peer has ended the stream. A size of 0 would look the same, so
    // callers must ask for at least one byte.
    result = {0, n == 0 ? "EOF" : std::string("read: ") + std::strerror(errno)};
    break;
  }
  Leave();
  return result;
}

std::string TcpStream::Write(std::span<const uint8_t> bytes) {
  const int fd = Enter();
  if (fd < 0) return "use of closed network connection";
  Clock::time_point deadline;
  {
    std::lock_guard l(lock_);
    deadline = writeDeadline_;
  }
  std::string failure;
  size_t done = 0;
  while (done < bytes.size()) {
    // Sends first and waits only when the socket's buffer is full. MSG_NOSIGNAL turns a broken
    // connection into an error code instead of a SIGPIPE that would end the process. After a
    // failure part of the bytes may already be out.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::string wait = WdiWaitReady(fd, POLLOUT, deadline); !wait.empty()) {
        failure = "write: " + wait;
        break;
      }
      continue;
    }
    failure = std::string("write: ") + std::strerror(errno);
    break;
  }
  Leave();
  return failure;
}

std::string TcpStream::Close() {
  std::unique_lock l(lock_);
  if (closed_) return {};
  // Set before the shutdown, so that Enter refuses new operations while the running ones drain.
  // The wait below releases the lock, which lets them reach Leave.
  closed_ = true;
  std::string failure;
  // Wakes a read or write in progress; a peer that is already gone leaves
  // nothing to shut down.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) failure = std::strerror(errno);
  // Operations woken by the shutdown leave at once; one that does not
  // leaves the descriptor to the destructor.
  if (idle_.wait_for(l, std::chrono::seconds(11), [this] { return active_ == 0; })) {
    if (::close(fd_) != 0 && failure.empty()) failure = std::strerror(errno);
    // Keeps the destructor from closing the same number again.
    fd_ = -1;
  }
  return failure;
}

// ---- frames ------------------------------------------------------------------------------------

Fault Transport::Write(const TransportRequest& request) {
  if (request.Payload.empty()) return InvalidArgumentError("empty payload");
  // The length field also counts the checksum byte: 0xFFFE + 1 is 0xFFFF, the largest value that
  // 16 bits hold.
  if (request.Payload.size() > 0xFFFE) return InvalidArgumentError("payload too long");
  if (Timeout > Clock::duration::zero()) stream_->SetWriteDeadline(Clock::now() + Timeout);
  std::vector<uint8_t> frame;
  frame.reserve(request.Payload.size() + 4);
  frame.push_back(kFrameStart);
  WdiPutU16(frame, static_cast<int>(request.Payload.size() + 1));
  // Holds the checksum's place. As a zero it doesn't change the sum taken over the whole frame.
  frame.push_back(0);
  frame.insert(frame.end(), request.Payload.begin(), request.Payload.end());
  unsigned sum = 0;
  for (uint8_t b : frame) sum += b;
  // Brings the sum of all frame bytes to a multiple of 256. A payload of the single byte 'R' gives
  // 108 + 2 + 0 + 0 + 82 = 192, so the checksum is 64. If the sum is already a multiple, 256 is
  // cut to 0.
  frame[3] = static_cast<uint8_t>(256 - sum % 256);
  if (std::string failure = stream_->Write(frame); !failure.empty()) return TransportError(failure);
  return std::nullopt;
}

// Collects exactly size bytes from reads that may return fewer. The stream gives at least one byte
// or a failure, so the loop always moves on; a size of 0 returns without reading.
Fault Transport::ReadFull(uint8_t* buffer, size_t size) {
  size_t have = 0;
  while (have < size) {
    auto [n, failure] = stream_->Read(buffer + have, size - have);
    if (!failure.empty()) return TransportError(have ? "unexpected EOF: " + failure : failure);
    have += n;
  }
  return std::nullopt;
}

std::pair<TransportReply, Fault> Transport::Read(bool expectPayload) {
  TransportReply reply;
  // Set once, so the acknowledgement and the whole reply frame share one time limit.
  if (Timeout > Clock::duration::zero()) stream_->SetReadDeadline(Clock::now() + Timeout);
  uint8_t ack = 0;
  if (auto f = ReadFull(&ack, 1)) return {reply, f};
  // Any other byte counts as a refusal, and no frame is read after it.
  reply.Ack = ack == kAck;
  if (!reply.Ack || !expectPayload) return {reply, std::nullopt};
  uint8_t header[4];
  if (auto f = ReadFull(header, 4)) return {reply, f};
  if (header[0] != kFrameStart) return {reply, TransportError(utils::Sprintf("unsupported byte order: %d", header[0]))};
  const size_t length = header[1] | (header[2] << 8);
  // The length counts the checksum byte: a frame can never say 0.
  if (length == 0) return {reply, TransportError("invalid frame length: 0")};
  // A length of 1 is a frame with an empty payload, and a length of 9 leaves 8 payload bytes to
  // read.
  reply.Payload.resize(length - 1);
  if (auto f = ReadFull(reply.Payload.data(), reply.Payload.size())) return {reply, f};
  unsigned sum = 0;
  for (uint8_t b : header) sum += b;
  for (uint8_t b : reply.Payload) sum += b;
  // The header sum already includes the received checksum byte, so an intact frame adds up to a
  // multiple of 256.
  if (sum % 256 != 0) return {reply, TransportError("checksum error")};
  return {reply, std::nullopt};
}

// ---- requests ------------------------------------------------------------------------------------

std::vector<uint8_t> makeHeader(uint8_t operation, Request& request) {
  // Written back into the caller's request, because the check of the reply's bank and the error
  // texts need the bank that was really sent.
  if (request.Bank == 0) request.Bank = 'U';
  // One kInt32 value without an offset gives 0x37, and with an offset 0xB7. Sixteen kInt16 values
  // give 0x27 + 0x40 = 0x67.
  uint8_t flags = static_cast<uint8_t>((request.DataType << 4) + 7);
  if (request.DataCount > 1) flags += kArrayFlag;
  if (request.DataOffset > 0) flags += kOffsetFlag;
  std::vector<uint8_t> header{operation, request.Bank, request.RegisterID, flags};
  if (request.DataCount > 1) WdiPutU16(header, request.DataCount);
  if (request.DataOffset > 0) WdiPutU16(header, request.DataOffset);
  return header;
}

std::pair<std::vector<int32_t>, Fault> Session::ReadRequest(Request request) {
  // Held for the whole exchange. A second request in between could take the answer meant for the
  // first.
  std::lock_guard l(lock_);
  if (request.DataType == kNoData) return {{}, InvalidArgumentError("no data type specified")};
  const size_t width = WdiTypeSize(request.DataType);
  if (width == 0) return {{}, InvalidArgumentError(utils::Sprintf("unsupported data type: %d", request.DataType))};
  if (request.DataCount < 0 || request.DataCount > 0xFFFF || request.DataOffset < 0 || request.DataOffset > 0xFFFF)
    return {{}, InvalidArgumentError("data count or offset out of range")};
  // All argument checks come before this point, so an InvalidArgument fault means that nothing was
  // sent and the stream is still in step.
  std::vector<uint8_t> header = makeHeader(kReadOp, request);
  logging::Printf("TX: %s", WdiDescribe(request).c_str());
  if (auto f = transport_.Write({header})) return {{}, f};
  auto [reply, f] = transport_.Read(true);
  if (f) return {{}, f};
  if (!reply.Ack) {
    logging::Println("RX: NAK");
    return {{}, NakError(utils::Sprintf("Read request from %c%d", request.Bank, request.RegisterID))};
  }
  const auto& p = reply.Payload;
  if (p.size() < 4) return {{}, ProtocolError(utils::Sprintf("reply too short: %zu bytes", p.size()))};
  if (p[0] != kReadReply) return {{}, ProtocolError(utils::Sprintf("unexpected response type: %d", p[0]))};
  if (p[1] != request.Bank) return {{}, ProtocolError(utils::Sprintf("unexpected bank: %d", p[1]))};
  if (p[2] != request.RegisterID) return {{}, ProtocolError(utils::Sprintf("unexpected register ID: %d", p[2]))};
  // A count of 0 asks for a single value, just like 1, and makeHeader sends neither as an array.
  const int expected = request.DataCount < 1 ? 1 : request.DataCount;
  size_t start = 4;
  const bool array = (p[3] & kArrayFlag) != 0;
  if (expected > 1) {
    if (!array) return {{}, ProtocolError("expected array data but got single data")};
    if (p.size() < 6) return {{}, ProtocolError(utils::Sprintf("reply too short: %zu bytes", p.size()))};
    const int count = p[4] | (p[5] << 8);
    if (count != expected) return {{}, ProtocolError(utils::Sprintf("unexpected data count: %d != %d", count, expected))};
    start = 6;
  } else if (array) {
    return {{}, ProtocolError("expected single data but got array data")};
  }
  // A longer reply is accepted and its extra bytes are ignored; a shorter one would make WdiDecode
  // read past the end.
  const size_t need = start + width * static_cast<size_t>(expected);
  if (p.size() < need)
    return {{}, ProtocolError(utils::Sprintf("reply too short: %zu bytes for %d values", p.size(), expected))};
  std::vector<int32_t> values;
  values.reserve(expected);
  for (int i = 0; i < expected; i++) values.push_back(WdiDecode(&p[start + width * i], request.DataType));
  if (logging::Enabled()) logging::Printf("RX: %s", WdiDescribeValues(values).c_str());
  return {values, std::nullopt};
}

Fault Session::WriteRequest(Request request, const std::vector<int32_t>& values) {
  std::lock_guard l(lock_);
  // A count of 0 takes the number of values given. With no values either, the frame is only a
  // header, which writes a register without data.
  if (request.DataCount == 0) request.DataCount = static_cast<int>(values.size());
  if (static_cast<size_t>(request.DataCount) != values.size() || request.DataCount < 0)
    return InvalidArgumentError(
        utils::Sprintf("data count does not match the request: %d != %zu", request.DataCount, values.size()));
  if (request.DataCount > 1 && request.DataType == kNoData)
    return InvalidArgumentError("data count is greater than 1 but no data type specified");
  if (request.DataCount > 0xFFFF || request.DataOffset < 0 || request.DataOffset > 0xFFFF)
    return InvalidArgumentError("data count or offset out of range");
  std::vector<uint8_t> payload = makeHeader(kWriteOp, request);
  const size_t width = WdiTypeSize(request.DataType);
  for (int32_t v : values) {
    // Checked per value, so that a write without data may carry kNoData. Nothing has been sent yet
    // when this fails.
    if (width == 0) return InvalidArgumentError(utils::Sprintf("unsupported data type: %d", request.DataType));
    const auto u = static_cast<uint32_t>(v);
    // Low byte first, the reverse of WdiDecode: -2 as kInt16 goes out as FE FF.
    for (size_t i = 0; i < width; i++) payload.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  logging::Printf("TX: %s", WdiDescribe(request).c_str());
  if (auto f = transport_.Write({payload})) return f;
  // A write is answered by the acknowledgement byte alone. Waiting for a frame here would run into
  // the timeout.
  auto [reply, f] = transport_.Read(false);
  if (f) return f;
  if (!reply.Ack) {
    logging::Println("RX: NAK");
    return NakError(utils::Sprintf("Write request to %c%d", request.Bank, request.RegisterID));
  }
  logging::Println("RX: ACK");
  return std::nullopt;
}

std::pair<std::vector<float>, Fault> Session::ReadRequestFloat(const RequestFloat& request) {
  auto [raw, f] = ReadRequest(request.ToRequest());
  if (f) return {{}, f};
  std::vector<float> values(raw.size());
  // Floats travel as kInt32 values with the same bits, so the bits are copied and not converted:
  // 0x3F800000 becomes 1.0.
  for (size_t i = 0; i < raw.size(); i++) std::memcpy(&values[i], &raw[i], sizeof(float));
  return {values, std::nullopt};
}

Fault Session::WriteRequestFloat(const RequestFloat& request, const std::vector<float>& values) {
  std::vector<int32_t> raw(values.size());
  for (size_t i = 0; i < values.size(); i++) std::memcpy(&raw[i], &values[i], sizeof(float));
  return WriteRequest(request.ToRequest(), raw);
}

}  // namespace wdi
