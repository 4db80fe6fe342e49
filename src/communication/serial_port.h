// Serial ports over the POSIX terminal interface.
//
// An open port holds both an exclusive advisory lock on the device file and
// exclusive terminal access, so a second opener, in this process or another,
// is refused as busy. Reads and writes wait on the port together with a wake
// pipe, so closing the port from another thread ends them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace communication::serial {

enum class Parity : int { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : int { One = 0, OnePointFive = 1, Two = 2 };

struct Mode {
  int32_t BaudRate = 0;  // 0 selects 9600
  int32_t DataBits = 0;  // 0 selects 8
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
};

struct ModemStatusBits {
  bool CTS = false;
  bool DSR = false;
  bool RI = false;
  bool DCD = false;
};

enum PortErrorCode : int {
  PortBusy = 0,
  PortNotFound = 1,
  InvalidSerialPort = 2,
  PermissionDenied = 3,
  InvalidSpeed = 4,
  InvalidDataBits = 5,
  InvalidParity = 6,
  InvalidStopBits = 7,
  ErrorEnumeratingPorts = 8,
  PortClosed = 9,
  FunctionNotImplemented = 10,
  OtherError = 11,
};

// A failure of this layer: either one of the codes above (with an optional
// cause) or a plain operating-system failure (no code).
class PortError {
 public:
  static std::shared_ptr<const PortError> WithCode(PortErrorCode code, std::string cause = {});
  static std::shared_ptr<const PortError> FromOs(std::string text);

  bool HasCode() const { return hasCode_; }
  PortErrorCode Code() const { return code_; }
  // The text of the code alone.
  std::string EncodedErrorString() const;
  // The text of the code, then ": " and the cause when there is one; for an
  // operating-system failure its text.
  std::string Error() const;

  PortError(bool hasCode, PortErrorCode code, std::string cause)
      : hasCode_(hasCode), code_(code), cause_(std::move(cause)) {}

 private:
  bool hasCode_;
  PortErrorCode code_;
  std::string cause_;
};

using PortErr = std::shared_ptr<const PortError>;

class Port {
 public:
  // Opens the device file exclusively and puts it into raw mode with the
  // given line settings. Any failure to apply the settings gives
  // InvalidSerialPort.
  static std::pair<std::unique_ptr<Port>, PortErr> Open(const std::string& name, const Mode& mode);

  // Closes the port if it is still open.
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Waits until bytes arrive, then reads what is there (at least one byte).
  // A close from another thread ends the wait with PortClosed.
  std::pair<size_t, PortErr> Read(std::span<uint8_t> buffer);
  // Writes all bytes; a close from another thread ends the wait for room.
  std::pair<size_t, PortErr> Write(std::span<const uint8_t> data);
  // As Write, but waits for room only until the deadline: fewer bytes than
  // given, without a failure, mean the deadline passed first.
  std::pair<size_t, PortErr> WriteUntil(std::span<const uint8_t> data,
                                        std::chrono::steady_clock::time_point deadline);
  // The settings and modem lines. They run under the close lock, so a
  // concurrent Close never leaves them acting on a closed (or reused)
  // descriptor; after a close they fail with PortClosed.
  PortErr SetMode(const Mode& mode);
  PortErr ResetInputBuffer();
  PortErr ResetOutputBuffer();
  PortErr SetDTR(bool on);
  PortErr SetRTS(bool on);
  std::pair<ModemStatusBits, PortErr> GetModemStatusBits();
  // Ends the port: wakes a read or write in progress and waits for it to
  // return, releases exclusive access and closes the device. A second close
  // fails with PortClosed.
  PortErr Close();

 private:
  Port(int fd, int wakeRead, int wakeWrite) : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  PortErr SetModemLine(int line, bool on);
  PortErr SetModeLocked(const Mode& mode);

  const int fd_;
  const int wakeRead_;
  const int wakeWrite_;
  std::mutex readLock_;
  std::mutex writeLock_;
  // Held by Close and by every settings or modem-line call.
  std::mutex closeLock_;
  std::atomic<bool> closed_{false};
};

// The serial ports in dir (normally "/dev"), in name order, as dir + "/" +
// name: entries whose name contains ttyS, ttyUSB, ttyACM, ttyAMA, rfcomm or
// ttyO followed by 1 to 3 digits. ttyS entries are listed only when they
// answer as a terminal (or are busy), since most are not wired to anything.
std::pair<std::vector<std::string>, PortErr> ListPorts(const std::string& dir = "/dev");

}  // namespace communication::serial
