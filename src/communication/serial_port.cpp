/*
 * Opens, configures and drives a serial device through a non-blocking descriptor, and lists the
 * devices in a directory. Open claims the device, hands the descriptors to a Port, applies the
 * line settings and then raw mode. Read and WriteUntil try the system call first and turn to
 * WaitReady only when there is no data or no room. They hold separate locks, so one reader and one
 * writer can run side by side, while closeLock_ serialises settings calls with Close. Close sets
 * closed_, wakes the waiters and passes through both I/O locks before it closes anything, so
 * methods check closed_ after taking their lock.
 */
#include "communication/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "utils/poll_timeout.h"
#include "utils/regex.h"

namespace communication::serial {
namespace {

std::string OsText(int err) { return std::strerror(err); }

using Termios = struct termios;

// tcgetattr and tcsetattr(TCSANOW) are the TCGETS and TCSETS requests.
bool GetSettings(int fd, Termios* t) { return ::tcgetattr(fd, t) == 0; }
bool SetSettings(int fd, const Termios& t) { return ::tcsetattr(fd, TCSANOW, &t) == 0; }

struct Speed {
  int32_t baud;
  speed_t constant;
};

// SetModeLocked looks the rate up here, and a rate without an entry is refused as InvalidSpeed.
// The last entry gives a default Mode, whose BaudRate is 0, 9600 baud; B0 would instead ask for a
// hang-up.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}, {0, B9600},
};

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

using PortClock = std::chrono::steady_clock;

enum class PortReady { Yes, Woken, TimedOut, Failed };

// Waits until fd is ready for `events`, the wake pipe is readable or the
// deadline passes (PortClock::time_point::max() waits without limit). Failed
// leaves errno set.
PortReady WaitReady(int fd, short events, int wakeRead, PortClock::time_point deadline) {
  pollfd fds[2] = {{fd, events, 0}, {wakeRead, POLLIN, 0}};
  for (;;) {
    int timeoutMs = -1;
    if (deadline != PortClock::time_point::max()) {
      const auto left = deadline - PortClock::now();
      // The time left is worked out anew on each pass, so interrupted polls do not extend the
      // wait. When poll itself times out, both revents are zero and the next pass ends here.
      if (left <= PortClock::duration::zero()) return PortReady::TimedOut;
      timeoutMs = utils::PollTimeoutMs(left);
    }
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return PortReady::Failed;
    }
    // The wake pipe is checked first, so a close wins over data or room that is ready at the same
    // moment.
    if (fds[1].revents) return PortReady::Woken;
    // Any event counts, also POLLERR and POLLHUP, which poll reports unasked; the caller's next
    // read or write then finds out what happened.
    if (fds[0].revents) return PortReady::Yes;
  }
}

}  // namespace

std::shared_ptr<const PortError> PortError::WithCode(PortErrorCode code, std::string cause) {
  return std::make_shared<const PortError>(true, code, std::move(cause));
}

// Code() gives OtherError for these too, so HasCode() is what tells them from a coded failure.
std::shared_ptr<const PortError> PortError::FromOs(std::string text) {
  return std::make_shared<const PortError>(false, OtherError, std::move(text));
}

std::string PortError::EncodedErrorString() const {
  switch (code_) {
    case PortBusy:
      return "Serial port busy";
    case PortNotFound:
      return "Serial port not found";
    case InvalidSerialPort:
      return "Invalid serial port";
    case PermissionDenied:
      return "Permission denied";
    case InvalidSpeed:
      return "Port speed invalid or not supported";
    case InvalidDataBits:
      return "Port data bits invalid or not supported";
    case InvalidParity:
      return "Port parity invalid or not supported";
    case InvalidStopBits:
      return "Port stop bits invalid or not supported";
    case ErrorEnumeratingPorts:
      return "Could not enumerate serial ports";
    case PortClosed:
      return "Port has been closed";
    case FunctionNotImplemented:
      return "Function not implemented";
    default:
      return "Other error";
  }
}

// For example, InvalidSerialPort with the cause "Too many open files" reads "Invalid serial port:
// Too many open files"; without a cause the part from the colon on is left out.
std::string PortError::Error() const {
  if (!hasCode_) return cause_;
  if (cause_.empty()) return EncodedErrorString();
  return EncodedErrorString() + ": " + cause_;
}

std::pair<std::unique_ptr<Port>, PortErr> Port::Open(const std::string& name, const Mode& mode) {
  // Non-blocking for good: every wait goes through poll together with the
  // wake pipe, so nothing ever blocks where a close cannot reach it.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == EBUSY) return {nullptr, PortError::WithCode(PortBusy)};
    if (e == EACCES) return {nullptr, PortError::WithCode(PermissionDenied)};
    // Other failures keep the system's text and carry no code: a missing device gives "open
    // /dev/ttyUSB9: No such file or directory".
    return {nullptr, PortError::FromOs("open " + name + ": " + OsText(e))};
  }
  // flock conflicts between separate opens even within one process, so a second Port on the same
  // device stops here. Only a lock held elsewhere refuses the port; other flock failures do not
  // end the open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    CloseQuietly(fd);
    return {nullptr, PortError::WithCode(PortBusy)};
  }
  (void)::ioctl(fd, TIOCEXCL);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first, because the ioctl and the close below may overwrite errno.
    int e = errno;
    (void)::ioctl(fd, TIOCNXCL);
    CloseQuietly(fd);
    return {nullptr, PortError::WithCode(InvalidSerialPort, OsText(e))};
  }
  // From here on the Port owns all three descriptors; the exits above had to close fd themselves.
  std::unique_ptr<Port> port(new Port(fd, pipeFds[0], pipeFds[1]));

  auto fail = [&]() -> std::pair<std::unique_ptr<Port>, PortErr> {
    port->Close();
    return {nullptr, PortError::WithCode(InvalidSerialPort)};
  };
  if (port->SetMode(mode)) return fail();
  // Read back after SetMode, so that raw mode is laid over the new speed, data bits and stop bits
  // instead of undoing them.
  Termios t;
  if (!GetSettings(fd, &t)) return fail();
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cflag &= ~CRTSCTS;
  // Without ICANON bytes arrive as they come rather than line by line, and without ISIG a received
  // control character raises no signal. The input and output flags cleared next keep CR, LF and
  // the XON/XOFF characters as plain data.
  t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | IEXTEN);
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                 IXON | IXANY | IXOFF);
  t.c_oflag &= ~OPOST;
  // With VMIN at 1 an idle port answers a non-blocking read with EAGAIN. With 0 the read could
  // return zero bytes, which Read reports as EOF.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (!SetSettings(fd, t)) return fail();
  return {std::move(port), nullptr};
}

Port::~Port() {
  if (!closed_.load()) Close();
}

PortErr Port::SetMode(const Mode& mode) {
  std::lock_guard control(closeLock_);
  if (closed_.load()) return PortError::WithCode(PortClosed);
  return SetModeLocked(mode);
}

// The caller holds closeLock_ and has checked closed_. All changes go into t and reach the device
// only through SetSettings at the end, so a refused value leaves the line as it was.
PortErr Port::SetModeLocked(const Mode& mode) {
  Termios t;
  if (!GetSettings(fd_, &t)) return PortError::FromOs(OsText(errno));

  const Speed* speed = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                    [&](const Speed& s) { return s.baud == mode.BaudRate; });
  if (speed == std::end(kSpeeds)) return PortError::WithCode(InvalidSpeed);
  if (::cfsetispeed(&t, speed->constant) != 0 || ::cfsetospeed(&t, speed->constant) != 0)
    return PortError::WithCode(InvalidSpeed);

  // t still carries the previous parity, so each case settles PARENB, PARODD and CMSPAR together.
  // CMSPAR makes the parity bit constant: 1 with PARODD (mark), 0 without it (space).
  switch (mode.parity) {
    case Parity::None:
      t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
      t.c_iflag &= ~INPCK;
      break;
    case Parity::Odd:
      t.c_cflag |= PARENB | PARODD;
      t.c_cflag &= ~CMSPAR;
      t.c_iflag |= INPCK;
      break;
    case Parity::Even:
      t.c_cflag &= ~(PARODD | CMSPAR);
      t.c_cflag |= PARENB;
      t.c_iflag |= INPCK;
      break;
    case Parity::Mark:
      t.c_cflag |= PARENB | PARODD | CMSPAR;
      t.c_iflag |= INPCK;
      break;
    case Parity::Space:
      t.c_cflag |= PARENB | CMSPAR;
      t.c_cflag &= ~PARODD;
      t.c_iflag |= INPCK;
      break;
    default:
      return PortError::WithCode(InvalidParity);
  }

  tcflag_t size;
  switch (mode.DataBits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 0:
    case 8:
      size = CS8;
      break;
    default:
      return PortError::WithCode(InvalidDataBits);
  }
  // CSIZE is a field of several bits and must be cleared first: on Linux, CS7 or-ed onto CS8 would
  // still be CS8.
  t.c_cflag = (t.c_cflag & ~CSIZE) | size;

  switch (mode.stopBits) {
    case StopBits::One:
      t.c_cflag &= ~CSTOPB;
      break;
    case StopBits::Two:
      t.c_cflag |= CSTOPB;
      break;
    // OnePointFive ends here as well, since termios only offers one or two stop bits.
    default:
      return PortError::WithCode(InvalidStopBits);
  }
  if (!SetSettings(fd_, t)) return PortError::FromOs(OsText(errno));
  return nullptr;
}

std::pair<size_t, PortErr> Port::Read(std::span<uint8_t> buffer) {
  std::lock_guard lock(readLock_);
  for (;;) {
    if (closed_.load()) return {0, PortError::WithCode(PortClosed)};
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return {static_cast<size_t>(n), nullptr};
    if (n == 0) return {0, PortError::FromOs("EOF")};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {0, PortError::FromOs(OsText(errno))};
    // The wait has no limit, so only data, a close or a failure ends it. After Yes the loop reads
    // again rather than assuming that bytes are there.
    switch (WaitReady(fd_, POLLIN, wakeRead_, PortClock::time_point::max())) {
      case PortReady::Yes:
      case PortReady::TimedOut:
        break;
      case PortReady::Woken:
        return {0, PortError::WithCode(PortClosed)};
      case PortReady::Failed:
        return {0, PortError::FromOs(OsText(errno))};
    }
  }
}

std::pair<size_t, PortErr> Port::Write(std::span<const uint8_t> data) {
  return WriteUntil(data, PortClock::time_point::max());
}

std::pair<size_t, PortErr> Port::WriteUntil(std::span<const uint8_t> data,
                                            PortClock::time_point deadline) {
  std::lock_guard lock(writeLock_);
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return {done, PortError::WithCode(PortClosed)};
    // The deadline matters only once the device has no room, so even a deadline already past gets
    // one attempt. If 60 of 100 bytes go out and room stays away, the result is 60 with a null
    // error.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return {done, PortError::FromOs(OsText(errno))};
    switch (WaitReady(fd_, POLLOUT, wakeRead_, deadline)) {
      case PortReady::Yes:
        break;
      case PortReady::TimedOut:
        return {done, nullptr};
      case PortReady::Woken:
        return {done, PortError::WithCode(PortClosed)};
      case PortReady::Failed:
        return {done, PortError::FromOs(OsText(errno))};
    }
  }
  return {done, nullptr};
}

// Drops bytes received but not yet read. It does not take readLock_, so it also works while a Read
// is waiting.
PortErr Port::ResetInputBuffer() {
  std::lock_guard control(closeLock_);
  if (closed_.load()) return PortError::WithCode(PortClosed);
  if (::tcflush(fd_, TCIFLUSH) != 0) return PortError::FromOs(OsText(errno));
  return nullptr;
}

PortErr Port::ResetOutputBuffer() {
  std::lock_guard control(closeLock_);
  if (closed_.load()) return PortError::WithCode(PortClosed);
  if (::tcflush(fd_, TCOFLUSH) != 0) return PortError::FromOs(OsText(errno));
  return nullptr;
}

// The lines are read, changed and written back as one word, and closeLock_ keeps simultaneous DTR
// and RTS calls from undoing each other. With DTR (2) and RTS (4) on, switching DTR off turns 6
// into 4.
PortErr Port::SetModemLine(int line, bool on) {
  std::lock_guard control(closeLock_);
  if (closed_.load()) return PortError::WithCode(PortClosed);
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) != 0) return PortError::FromOs(OsText(errno));
  bits = on ? (bits | line) : (bits & ~line);
  if (ioctl(fd_, TIOCMSET, &bits) != 0) return PortError::FromOs(OsText(errno));
  return nullptr;
}

PortErr Port::SetDTR(bool on) { return SetModemLine(TIOCM_DTR, on); }
PortErr Port::SetRTS(bool on) { return SetModemLine(TIOCM_RTS, on); }

std::pair<ModemStatusBits, PortErr> Port::GetModemStatusBits() {
  std::lock_guard control(closeLock_);
  if (closed_.load()) return {{}, PortError::WithCode(PortClosed)};
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) != 0) return {{}, PortError::FromOs(OsText(errno))};
  ModemStatusBits s;
  s.CTS = bits & TIOCM_CTS;
  s.DSR = bits & TIOCM_DSR;
  s.RI = bits & TIOCM_RI;
  s.DCD = bits & TIOCM_CAR;
  return {s, nullptr};
}

PortErr Port::Close() {
  std::lock_guard close(closeLock_);
  // Set before the I/O locks are taken, so a read or write that gets its lock later leaves without
  // touching fd_. The exchange lets one caller through, so the descriptors are closed once.
  if (closed_.exchange(true)) return PortError::WithCode(PortClosed);
  // Wake a read or write in progress and wait until it has left, so the
  // descriptor is never closed under it (its number could be reused).
  // The pipe stays readable, so a wait that starts late returns at once too.
  const uint8_t zero = 0;
  ssize_t woke = ::write(wakeWrite_, &zero, 1);
  (void)woke;
  { std::scoped_lock wait(readLock_, writeLock_); }
  (void)::ioctl(fd_, TIOCNXCL);
  PortErr result;
  // This also gives up the flock. EINTR counts as closed because Linux has released the descriptor
  // by then, and a retry could hit a reused number.
  if (::close(fd_) != 0 && errno != EINTR) result = PortError::FromOs(OsText(errno));
  CloseQuietly(wakeRead_);
  CloseQuietly(wakeWrite_);
  return result;
}

std::pair<std::vector<std::string>, PortErr> ListPorts(const std::string& dir) {
  static const utils::Regex& pattern = *new utils::Regex("(ttyS|ttyUSB|ttyACM|ttyAMA|rfcomm|ttyO)[0-9]{1,3}");  // never freed
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {{}, PortError::FromOs("open " + dir + ": " + ec.message())};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {{}, PortError::FromOs("readdir " + dir + ": " + ec.message())};
    std::error_code typeEc;
    if (it->symlink_status(typeEc).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up here.
  if (ec) return {{}, PortError::FromOs("readdir " + dir + ": " + ec.message())};
  // Plain string order, so ttyUSB10 comes before ttyUSB2.
  std::sort(names.begin(), names.end());

  std::vector<std::string> ports;
  for (const std::string& name : names) {
    if (!pattern.Contains(name)) continue;
    std::string path = dir + "/" + name;
    if (name.rfind("ttyS", 0) == 0) {
      int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
      if (fd < 0) {
        // Busy means that someone holds the port exclusively, so it exists and stays listed; any
        // other failure to open drops it.
        if (errno != EBUSY) continue;
      } else {
        Termios t;
        bool present = GetSettings(fd, &t);
        CloseQuietly(fd);
        if (!present) continue;
      }
    }
    ports.push_back(std::move(path));
  }
  return {ports, nullptr};
}

}  // namespace communication::serial
