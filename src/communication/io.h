// The transport under every device connection: a byte and line stream with
// one reader and any number of writers. Serial ports, TCP sockets, the mock
// transport, host-implemented transports and routed connections all
// implement IO.
//
// Transports fail with a CommErr of exactly one of six kinds; the layer
// above turns it into a library error with ConvertCommErr.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "utils/wakeup.h"

namespace communication {

enum class CommErrKind {
  ConnectionFailed,
  ConnectionClosed,
  SerialPortBusy,
  InvalidArgument,
  NotSupported,
  // A write or read with a deadline did not finish in time (a request
  // time-out).
  Timeout,
};

class CommError {
 public:
  CommError(CommErrKind kind, std::string message, bool closedTheConnection = false)
      : kind_(kind), message_(std::move(message)), closedTheConnection_(closedTheConnection) {}

  CommErrKind Kind() const { return kind_; }
  const std::string& Error() const { return message_; }
  bool IsCommErr() const { return true; }
  // A Timeout of a write cut off after part of it went out, which closed
  // the transport (see ErrWriteCutOff).
  bool ClosedTheConnection() const { return closedTheConnection_; }

 private:
  CommErrKind kind_;
  std::string message_;
  bool closedTheConnection_;
};

// Null means success.
using CommErr = std::shared_ptr<const CommError>;

CommErr ErrConnectionFailed(std::string message);
// One shared value: "Connection has been closed".
CommErr ErrConnectionClosed();
CommErr ErrSerialPortBusy(std::string message);
CommErr ErrInvalidArgument(std::string message);
CommErr ErrNotSupported(std::string message);
CommErr ErrWriteTimeout(std::string message);
// The Timeout of a write cut off after part of it went out: the transport
// has closed itself with the reason, which is the message.
CommErr ErrWriteCutOff(std::string reason);

// The library error of a transport failure (same message, no detail record);
// null for null. A Timeout becomes the RequestTimeout of the request whose
// write it was, unless the write was cut off and closed the connection: the
// caller then learns that, as ConnectionFailed with the reason, as every
// later caller does.
errors::Err ConvertCommErr(const CommErr& err);

// When a write gives up; kNoDeadline waits as long as it takes.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class IO {
 public:
  virtual ~IO() = default;

  // Ends the transport and wakes a read blocked in ReadLine or Read. Closing
  // again does nothing.
  virtual CommErr Close() = 0;
  virtual bool IsClosed() = 0;
  // Blocks until exactly n bytes have arrived.
  virtual CommErr Read(int32_t n, std::vector<uint8_t>* out) = 0;
  // Blocks until a whole line has arrived; the line comes back without its
  // terminator and without leading or trailing white space.
  virtual CommErr ReadLine(std::string* line) = 0;
  virtual CommErr Write(std::span<const uint8_t> bytes) = 0;
  // Every line followed by "\n", all in one write.
  virtual CommErr WriteLines(const std::vector<std::string>& lines) = 0;

  // As Write and WriteLines, but no wait (for other writers or for room on
  // the wire) lasts past the deadline: the write then fails with Timeout.
  // A write cut off after part of it went out leaves the stream undefined,
  // so the transport closes itself, and from then on every operation fails
  // with ConnectionFailed saying why. Transports that cannot block on a
  // write keep these defaults.
  virtual CommErr WriteUntil(std::span<const uint8_t> bytes, Deadline deadline) {
    (void)deadline;
    return Write(bytes);
  }
  virtual CommErr WriteLinesUntil(const std::vector<std::string>& lines, Deadline deadline) {
    (void)deadline;
    return WriteLines(lines);
  }

  // What a caller that sleeps on a Wakeup after its write, until the Wake
  // of the write's answer or the deadline, lends the write: the word, and
  // its wakes (Wakes) when the caller began to wait for any.
  struct AnswerWait {
    utils::Wakeup* wakeup;
    uint32_t since;
  };
  // As WriteLinesUntil. A write that waits behind another writer's sleeps on
  // answer.wakeup, and when the other writer sends it whole its caller is
  // not woken for that: the call returns, with success, at the first Wake
  // after `since` or at the deadline, so the caller sleeps once for both.
  // Failures, and a turn to write, wake it at once. Transports that do not
  // queue writes keep this default.
  virtual CommErr WriteLinesThenWait(const std::vector<std::string>& lines, Deadline deadline,
                                     const AnswerWait& answer) {
    (void)answer;
    return WriteLinesUntil(lines, deadline);
  }

  // As WriteLinesUntil and WriteLinesThenWait, for the lines given joined:
  // each followed by "\n", none holding one. Transports that write the
  // lines as one stream of bytes take them as they are; the defaults split
  // them.
  virtual CommErr WriteJoinedUntil(std::string_view joined, Deadline deadline) {
    return WriteLinesUntil(SplitJoinedLines(joined), deadline);
  }
  virtual CommErr WriteJoinedThenWait(std::string_view joined, Deadline deadline,
                                      const AnswerWait& answer) {
    return WriteLinesThenWait(SplitJoinedLines(joined), deadline, answer);
  }
  // The lines of joined lines.
  static std::vector<std::string> SplitJoinedLines(std::string_view joined);

  // True when ReadLineUntil can give up at a deadline. A transport that
  // cannot keeps the default, and only one thread then reads it, blocking.
  virtual bool ReadsUntil() { return false; }
  // As ReadLine, but a wait for data lasts only until the deadline: the read
  // then fails with Timeout, and what arrived of an unfinished line stays
  // for the next read. Readers take turns (one at a time), any thread.
  virtual CommErr ReadLineUntil(std::string* line, Deadline deadline) {
    (void)line;
    (void)deadline;
    return ErrNotSupported("This transport cannot read with a time limit.");
  }
};

// The text with ASCII white space removed at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace communication
