// The WDI autofocus sensor's wire protocol: frames ("l", a 16-bit length, a
// checksum byte, the payload), the acknowledgement byte that answers every
// frame, and register reads and writes one at a time per sensor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wdi {

enum class ErrorKind { Transport, Protocol, InvalidArgument, Nak };

// A failure of the protocol layer: its kind and the detail text.
struct Error {
  ErrorKind kind;
  std::string detail;
  // The detail behind the kind's prefix, e.g. "NAK: Read request from U20".
  std::string Text() const;
};
using Fault = std::optional<Error>;

Error TransportError(std::string text);
Error ProtocolError(std::string text);
Error InvalidArgumentError(std::string text);
Error NakError(std::string text);

using Clock = std::chrono::steady_clock;

// A byte stream with deadlines for reads and writes. Errors are texts.
class ReadWriterTimeout {
 public:
  virtual ~ReadWriterTimeout() = default;
  // Reads at least one and at most size bytes; the count, or 0 and the
  // failure (the end of the stream is a failure too).
  virtual std::pair<size_t, std::string> Read(uint8_t* buffer, size_t size) = 0;
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  virtual void SetWriteDeadline(Clock::time_point deadline) = 0;
  // Writes everything; the failure text, empty on success.
  virtual std::string Write(std::span<const uint8_t> bytes) = 0;
};

// A connected TCP socket with deadlines. Close shuts the socket down, which
// wakes a read or write in progress, and releases it once none runs.
class TcpStream final : public ReadWriterTimeout {
 public:
  // Connects to the address; the failure text when that fails.
  static std::pair<std::shared_ptr<TcpStream>, std::string> Dial(const std::string& host, int32_t port);
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  std::pair<size_t, std::string> Read(uint8_t* buffer, size_t size) override;
  void SetReadDeadline(Clock::time_point deadline) override;
  void SetWriteDeadline(Clock::time_point deadline) override;
  std::string Write(std::span<const uint8_t> bytes) override;
  // The failure text, empty on success; closing twice does nothing.
  std::string Close();

 private:
  // The descriptor for one operation, or -1 once closed.
  int Enter();
  void Leave();

  std::mutex lock_;
  std::condition_variable idle_;
  int fd_;
  bool closed_ = false;
  int active_ = 0;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
};

struct TransportRequest {
  std::vector<uint8_t> Payload;
};
struct TransportReply {
  bool Ack = false;
  std::vector<uint8_t> Payload;
};

// One frame out, an acknowledgement and possibly one frame back.
class Transport {
 public:
  Transport(std::shared_ptr<ReadWriterTimeout> stream, Clock::duration timeout)
      : stream_(std::move(stream)), Timeout(timeout) {}

  Fault Write(const TransportRequest& request);
  std::pair<TransportReply, Fault> Read(bool expectPayload);

 private:
  Fault ReadFull(uint8_t* buffer, size_t size);

  std::shared_ptr<ReadWriterTimeout> stream_;

 public:
  Clock::duration Timeout;
};

// Data types: the width of each value.
inline constexpr uint8_t kNoData = 0;
inline constexpr uint8_t kInt8 = 1;
inline constexpr uint8_t kInt16 = 2;
inline constexpr uint8_t kInt32 = 3;

struct Request {
  uint8_t Bank = 0;  // a bank letter; 0 means 'U'
  uint8_t RegisterID = 0;
  int DataCount = 0;
  int DataOffset = 0;
  uint8_t DataType = kNoData;
};

// A request whose values are single-precision numbers.
struct RequestFloat {
  uint8_t Bank = 0;
  uint8_t RegisterID = 0;
  int DataCount = 0;
  int DataOffset = 0;
  Request ToRequest() const { return Request{Bank, RegisterID, DataCount, DataOffset, kInt32}; }
};

// The header of a request frame; fills in the default bank.
std::vector<uint8_t> makeHeader(uint8_t operation, Request& request);

// The requests of one sensor, one exchange at a time.
class Session {
 public:
  explicit Session(Transport transport) : transport_(std::move(transport)) {}

  std::pair<std::vector<int32_t>, Fault> ReadRequest(Request request);
  Fault WriteRequest(Request request, const std::vector<int32_t>& values);
  std::pair<std::vector<float>, Fault> ReadRequestFloat(const RequestFloat& request);
  Fault WriteRequestFloat(const RequestFloat& request, const std::vector<float>& values);

 private:
  Transport transport_;
  std::mutex lock_;
};

}  // namespace wdi
