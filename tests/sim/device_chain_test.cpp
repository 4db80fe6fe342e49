// The simulated device chain driven from outside, as the library meets it:
// plain lines over a real socket or pty, and the library's request manager.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "communication/ascii.h"
#include "communication/request_manager.h"
#include "communication/serial_port.h"
#include "communication/transports.h"
#include "support/device_chain.h"

namespace {

using testsupport::DeviceChain;
using testsupport::DeviceChainOptions;
using namespace std::chrono_literals;

// One end of the device connection, read and written as lines.
class ChainLine {
 public:
  static ChainLine Tcp(int port) {
    ChainLine l;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(l.fd_);
      l.fd_ = -1;
    }
    return l;
  }
  static ChainLine Pty(const std::string& path) {
    ChainLine l;
    l.fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (l.fd_ >= 0) {
      termios t{};
      ::tcgetattr(l.fd_, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(l.fd_, TCSANOW, &t);
    }
    return l;
  }
  ChainLine(ChainLine&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)) { o.fd_ = -1; }
  ~ChainLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  void Send(const std::string& line) {
    const std::string out = line + "\n";
    ASSERT_EQ(::write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }
  void SendSummed(const std::string& line) {
    Send(line + ":" + Checksum(line));
  }
  // The next line, or nothing within the time limit (or at the end).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[1024];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // Sends a command and answers the first line that comes back.
  std::string Ask(const std::string& line) {
    Send(line);
    return Read().value_or("<nothing>");
  }
  bool Closed() const { return closed_; }

  static std::string Checksum(const std::string& line) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", communication::ComputeLRC(line));
    return buf;
  }

 private:
  ChainLine() = default;
  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

// A line with its checksum verified by the library's own rule and removed.
std::string Unsummed(const std::string& line) {
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos) return "<no checksum> " + line;
  if (!communication::VerifyLRC(line.substr(0, colon), line.substr(colon + 1)))
    return "<bad checksum> " + line;
  return line.substr(0, colon);
}

// ---- reply form, checksums and settings, over TCP and over a pty --------------------------------

class ChainTransport : public ::testing::TestWithParam<bool> {
 protected:
  static DeviceChainOptions Options() {
    DeviceChainOptions o;
    o.pty = GetParam();
    return o;
  }
  ChainTransport() : chain_(Options()) {}
  ChainLine Connect() {
    return GetParam() ? ChainLine::Pty(chain_.Path()) : ChainLine::Tcp(chain_.Port());
  }
  DeviceChain chain_;
};

TEST_P(ChainTransport, RepliesEchoTheHeaderAndCarryChecksums) {
  ChainLine host = Connect();
  ASSERT_TRUE(host.Ok());
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"/1 0 07 get deviceid", "@01 0 07 OK IDLE -- 50001"},
      {"/2 1 12 get resolution", "@02 1 12 OK IDLE -- 64"},
      {"/1 0 07", "@01 0 07 OK IDLE -- 0"},  // the bare header
      {"/1 2 get pos", "@01 2 OK IDLE -- 0"},  // no id: none in the reply
      {"/2 get system.axiscount", "@02 0 OK IDLE -- 2"},
      {"/1 0 03 fly away", "@01 0 03 RJ IDLE -- BADCOMMAND"},
      {"/1 3 04 get pos", "@01 3 04 RJ IDLE -- BADAXIS"},
      {"/1 1 05 get deviceid", "@01 1 05 RJ IDLE -- DEVICEONLY"},
      {"/1 0 06 move abs 5", "@01 0 06 RJ IDLE -- AXISONLY"},
      {"/1 1 08 move abs -5", "@01 1 08 RJ IDLE -- BADDATA"},
  };
  for (const Case& c : cases) EXPECT_EQ(Unsummed(host.Ask(c.sent)), c.reply) << c.sent;
  // A checksum on the command is checked: a right one is answered, a wrong
  // one is ignored like a line the device could not trust.
  host.SendSummed("/1 0 09 get version");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@01 0 09 OK IDLE -- 7.38");
  host.Send("/1 0 10 get version:00");
  EXPECT_EQ(host.Read(300ms), std::nullopt);
  EXPECT_EQ(chain_.Control("stats").find("badchecksums=1") != std::string::npos, true)
      << chain_.Control("stats");
}

TEST_P(ChainTransport, EveryDeviceAnswersABroadcastInChainOrder) {
  ChainLine host = Connect();
  ASSERT_TRUE(host.Ok());
  host.Send("/0 0 01");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@01 0 01 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@02 0 01 OK IDLE -- 0");
  EXPECT_EQ(host.Read(200ms), std::nullopt);
  host.Send("/get system.serial");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@01 0 OK IDLE -- 12345");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@02 0 OK IDLE -- 12346");
}

TEST_P(ChainTransport, SetChangesWhatGetReads) {
  ChainLine host = Connect();
  ASSERT_TRUE(host.Ok());
  EXPECT_EQ(Unsummed(host.Ask("/1 2 01 set maxspeed 1000")), "@01 2 01 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 02 get maxspeed")), "@01 0 02 OK IDLE -- 153600 1000");
  EXPECT_EQ(chain_.Control("get 1 2 maxspeed"), "OK 1000");
  // At axis 0 an axis setting is written on every axis.
  EXPECT_EQ(Unsummed(host.Ask("/1 0 03 set maxspeed 2000")), "@01 0 03 OK IDLE -- 0");
  EXPECT_EQ(chain_.Control("get 1 0 maxspeed"), "OK 2000 2000");
  // The other device keeps its own settings.
  EXPECT_EQ(chain_.Control("get 2 0 maxspeed"), "OK 153600 153600");
  // Refusals: read-only, not a number, not an integer, unknown.
  EXPECT_EQ(Unsummed(host.Ask("/1 0 04 set deviceid 7")), "@01 0 04 RJ IDLE -- BADCOMMAND");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 05 set accel fast")), "@01 1 05 RJ IDLE -- BADDATA");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 06 set accel 1.5")), "@01 1 06 RJ IDLE -- BADDATA");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 07 set no.such 1")), "@01 1 07 RJ IDLE -- BADCOMMAND");
  // The control socket writes what the host may not, and can add settings.
  EXPECT_EQ(chain_.Control("set 1 0 deviceid 30111"), "OK");
  EXPECT_EQ(chain_.Control("set 1 0 process.control.mode 1"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 08 get deviceid")), "@01 0 08 OK IDLE -- 30111");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 09 get process.control.mode")), "@01 0 09 OK IDLE -- 1");
  EXPECT_EQ(chain_.Control("unset 1 0 get.settings.max"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 10 get get.settings.max")), "@01 0 10 RJ IDLE -- BADCOMMAND");
  EXPECT_EQ(chain_.Control("get 1 0 no.such"), "ERR BADCOMMAND");
}

INSTANTIATE_TEST_SUITE_P(TcpAndPty, ChainTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pty" : "Tcp"; });

}  // namespace
