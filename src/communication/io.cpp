/*
 * Builds the transport's errors, translates them into library errors, and supplies two text
 * helpers for line streams. Each maker returns a shared immutable CommError tagged with a kind,
 * and ConvertCommErr later picks the library error by that kind. The message travels along except
 * for a closed connection and a plain time-out.
 */
#include "communication/io.h"

namespace communication {

CommErr ErrConnectionFailed(std::string message) {
  return std::make_shared<const CommError>(CommErrKind::ConnectionFailed, std::move(message));
}

CommErr ErrConnectionClosed() {
  // Never destroyed: reader threads may still end while the process runs
  // its exit-time destructors.
  static const CommErr* closed = new CommErr(
      std::make_shared<const CommError>(CommErrKind::ConnectionClosed, "Connection has been closed"));
  return *closed;
}

CommErr ErrSerialPortBusy(std::string message) {
  return std::make_shared<const CommError>(CommErrKind::SerialPortBusy, std::move(message));
}

CommErr ErrInvalidArgument(std::string message) {
  return std::make_shared<const CommError>(CommErrKind::InvalidArgument, std::move(message));
}

CommErr ErrNotSupported(std::string message) {
  return std::make_shared<const CommError>(CommErrKind::NotSupported, std::move(message));
}

CommErr ErrWriteTimeout(std::string message) {
  return std::make_shared<const CommError>(CommErrKind::Timeout, std::move(message));
}

CommErr ErrWriteCutOff(std::string reason) {
  // The flag is what lets ConvertCommErr tell this Timeout from one that left the connection open.
  return std::make_shared<const CommError>(CommErrKind::Timeout, std::move(reason), true);
}

errors::Err ConvertCommErr(const CommErr& err) {
  if (!err) return nullptr;
  switch (err->Kind()) {
    case CommErrKind::ConnectionFailed:
      return errors::ErrConnectionFailed(err->Error());
    case CommErrKind::ConnectionClosed:
      return errors::ErrConnectionClosed();
    case CommErrKind::SerialPortBusy:
      return errors::ErrSerialPortBusy(err->Error());
    case CommErrKind::InvalidArgument:
      return errors::ErrInvalidArgument(err->Error());
    case CommErrKind::NotSupported:
      return errors::ErrNotSupported(err->Error());
    case CommErrKind::Timeout:
      if (err->ClosedTheConnection()) return errors::ErrConnectionFailed(err->Error());
      return errors::ErrRequestTimeout();
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return errors::ErrInternal("unknown transport failure: " + err->Error());
}

std::vector<std::string> IO::SplitJoinedLines(std::string_view joined) {
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a\n\nb\n" the passes start at 0, 2 and 3 and give "a", "" and "b"; start is then 5, the
  // size, so the final newline adds no empty line.
  while (start < joined.size()) {
    size_t end = joined.find('\n', start);
    if (end == std::string_view::npos) end = joined.size();
    lines.emplace_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

// One of " \t\n\v\f\r".
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t first = 0;
  size_t end = text.size();
  while (first < end && IsSpace(text[first])) first++;
  while (end > first && IsSpace(text[end - 1])) end--;
  // The result points into the caller's characters and must not outlive them; text that is all
  // white space gives an empty view.
  return text.substr(first, end - first);
}

}  // namespace communication
