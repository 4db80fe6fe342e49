// The simulated device chain driven from outside, as the library meets it:
// plain lines over a real socket or pty, and the library's request manager.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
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
#include "support/device_link.h"

namespace {

using testsupport::DeviceChain;
using testsupport::DeviceChainOptions;
using Clock = std::chrono::steady_clock;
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
  // A text setting takes any word.
  EXPECT_EQ(Unsummed(host.Ask("/1 0 11 set device.name Left")), "@01 0 11 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 12 get device.name")), "@01 0 12 OK IDLE -- Left");
}

// The two halves of a split command are joined before the device answers,
// and a reply longer than the device's packet size goes out in
// continuation lines that join back to the whole data.
TEST_P(ChainTransport, JoinsCommandPacketsAndContinuesLongReplies) {
  ChainLine host = Connect();
  ASSERT_TRUE(host.Ok());
  host.SendSummed("/1 0 05 get pos\\");
  EXPECT_EQ(host.Read(200ms), std::nullopt);  // nothing until the command is whole
  host.SendSummed("/1 0 05 cont 1 maxspeed");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@01 0 05 OK IDLE -- 0 0 ; 153600 153600");
  // A continuation without its first packet is no command the device knows.
  EXPECT_EQ(Unsummed(host.Ask("/1 0 06 cont 1 maxspeed")), "@01 0 06 RJ IDLE -- BADCOMMAND");

  ASSERT_EQ(chain_.Control("set 1 0 comm.packet.size.max 40"), "OK");
  std::string words;
  for (int i = 0; i < 24; i++) words += (i ? " w" : "w") + std::to_string(i);
  host.Send("/1 0 07 tools echo " + words);
  std::vector<std::string> lines;
  while (auto line = host.Read(300ms)) lines.push_back(*line);
  ASSERT_GE(lines.size(), 3u);
  communication::ContinuationJoiner joiner;
  std::optional<communication::Response> joined;
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_LE(lines[i].size(), 40u) << lines[i];
    EXPECT_NE(Unsummed(lines[i]).rfind("<", 0), 0u) << lines[i];  // a right checksum
    auto [message, err] = communication::ParseLine(lines[i]);
    ASSERT_EQ(err, nullptr) << lines[i];
    EXPECT_EQ(message.IsToBeContinued, i + 1 < lines.size()) << lines[i];
    auto [complete, joinErr] = joiner.Handle(message);
    ASSERT_EQ(joinErr, nullptr);
    if (i + 1 < lines.size()) {
      EXPECT_FALSE(complete.has_value());
    }
    joined = complete;
  }
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->Type, communication::ResponseType::Reply);
  EXPECT_EQ(joined->ID, 7);
  EXPECT_EQ(joined->Data, words);
}

// get with axis lists: "get pos 1 2 encoder.pos maxspeed" reads pos on the
// device and the two others on axes 1 and 2, one part per setting.
TEST_P(ChainTransport, ReadsSeveralSettingsInOneCommand) {
  ChainLine host = Connect();
  ASSERT_TRUE(host.Ok());
  ASSERT_EQ(chain_.Control("set 1 2 maxspeed 9000"), "OK");
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"/1 0 01 get pos 1 2 encoder.pos maxspeed", "@01 0 01 OK IDLE -- 0 0 ; 0 0 ; 153600 9000"},
      {"/1 0 02 get deviceid 2 maxspeed 1 resolution", "@01 0 02 OK IDLE -- 50001 ; 9000 ; 64"},
      {"/1 0 03 get maxspeed 3 pos", "@01 0 03 RJ IDLE -- BADAXIS"},
      {"/1 0 04 get pos no.such", "@01 0 04 RJ IDLE -- BADCOMMAND"},
      {"/1 0 05 get pos 1", "@01 0 05 RJ IDLE -- BADDATA"},  // axes naming no setting
      {"/1 0 06 get 1 deviceid", "@01 0 06 RJ IDLE -- DEVICEONLY"},
  };
  for (const Case& c : cases) EXPECT_EQ(Unsummed(host.Ask(c.sent)), c.reply) << c.sent;
  // No more settings than the device reads at once.
  ASSERT_EQ(chain_.Control("set 1 0 get.settings.max 2"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 07 get pos maxspeed accel")), "@01 0 07 RJ IDLE -- BADDATA");
  // An axis without a setting that another axis has answers "NA".
  ASSERT_EQ(chain_.Control("unset 1 1 maxspeed"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 08 get 1 2 maxspeed")), "@01 0 08 OK IDLE -- NA 9000");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 09 get 1 maxspeed")), "@01 0 09 OK IDLE -- NA");
  ASSERT_EQ(chain_.Control("unset 1 2 maxspeed"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 10 get 1 2 maxspeed")), "@01 0 10 RJ IDLE -- BADCOMMAND");
}

INSTANTIATE_TEST_SUITE_P(TcpAndPty, ChainTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pty" : "Tcp"; });

// ---- motion, alerts and warnings ------------------------------------------------------------

DeviceChainOptions FixedMotion(int ms) {
  DeviceChainOptions o;
  o.extraArgs = {"--motion-ms", std::to_string(ms)};
  return o;
}

TEST(ChainMotion, AMoveIsBusyUntilItsIdleAlert) {
  DeviceChain chain(FixedMotion(1000));
  ChainLine host = ChainLine::Tcp(chain.Port());
  const auto start = Clock::now();
  EXPECT_EQ(Unsummed(host.Ask("/1 1 01 move abs 20000")), "@01 1 01 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 02")), "@01 1 02 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 03")), "@01 0 03 OK BUSY -- 0");  // the device is busy too
  EXPECT_EQ(Unsummed(host.Ask("/1 2 04")), "@01 2 04 OK IDLE -- 0");  // the other axis is not
  EXPECT_EQ(Unsummed(host.Ask("/2 0 05")), "@02 0 05 OK IDLE -- 0");
  // Half way the position is between the two ends.
  std::this_thread::sleep_for(300ms);
  const std::string middle = Unsummed(host.Ask("/1 1 06 get pos"));
  ASSERT_EQ(middle.rfind("@01 1 06 OK BUSY -- ", 0), 0u) << middle;
  const long pos = std::stol(middle.substr(20));
  EXPECT_GT(pos, 0);
  EXPECT_LT(pos, 20000);

  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE --");
  EXPECT_GE(Clock::now() - start, 990ms);
  EXPECT_EQ(Unsummed(host.Ask("/1 1 07 get pos")), "@01 1 07 OK IDLE -- 20000");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 08 move rel 5")), "@01 0 08 RJ IDLE -- AXISONLY");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 09 move rel 500")), "@01 2 09 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 2 IDLE --");
  EXPECT_EQ(chain.Control("get 1 0 pos"), "OK 20000 500");
  // home at device scope moves every axis; each sends its own alert.
  EXPECT_EQ(Unsummed(host.Ask("/1 0 10 home")), "@01 0 10 OK BUSY -- 0");
  std::vector<std::string> alerts = {Unsummed(host.Read().value_or("")),
                                     Unsummed(host.Read().value_or(""))};
  std::sort(alerts.begin(), alerts.end());
  EXPECT_EQ(alerts, (std::vector<std::string>{"!01 1 IDLE --", "!01 2 IDLE --"}));
  EXPECT_EQ(chain.Control("get 1 0 pos"), "OK 0 0");
}

TEST(ChainMotion, VelocityRunsUntilStopAndANewMoveFlagsTheInterruption) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  EXPECT_EQ(Unsummed(host.Ask("/1 1 01 move vel 153600")), "@01 1 01 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 02 move vel 999999")), "@01 1 02 RJ BUSY -- BADDATA");
  EXPECT_EQ(host.Read(200ms), std::nullopt);  // still moving: no alert
  EXPECT_EQ(Unsummed(host.Ask("/1 1 03 stop")), "@01 1 03 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE --");
  const std::string stopped = chain.Control("get 1 1 pos");
  ASSERT_EQ(stopped.rfind("OK ", 0), 0u);
  EXPECT_GT(std::stol(stopped.substr(3)), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(chain.Control("get 1 1 pos"), stopped);  // it stays where it stopped

  // A movement replaced by a new one raises NI, which the warning field shows.
  EXPECT_EQ(Unsummed(host.Ask("/1 1 04 move abs 100000")), "@01 1 04 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 05 move abs 0")), "@01 1 05 OK BUSY NI 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE NI");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 06 warnings clear")), "@01 1 06 OK IDLE NI 01 NI");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 07 warnings")), "@01 1 07 OK IDLE -- 00");
}

TEST(ChainMotion, WarningFlagsShowInRepliesUntilCleared) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  ASSERT_EQ(chain.Control("warn 1 2 WL"), "OK");
  ASSERT_EQ(chain.Control("warn 1 2 FS"), "OK");
  ASSERT_EQ(chain.Control("warn 1 0 WR"), "OK");
  // A fault outranks a warning in the reply's field; the device lists all.
  EXPECT_EQ(Unsummed(host.Ask("/1 2 01")), "@01 2 01 OK IDLE FS 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 02")), "@01 1 02 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 03 warnings")), "@01 2 03 OK IDLE FS 02 WL FS");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 04 warnings")), "@01 0 04 OK IDLE FS 03 WR WL FS");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 05 warnings clear")), "@01 2 05 OK IDLE FS 02 WL FS");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 06 warnings")), "@01 0 06 OK IDLE WR 01 WR");
  EXPECT_EQ(Unsummed(host.Ask("/2 0 07 warnings")), "@02 0 07 OK IDLE -- 00");
}

TEST(ChainMotion, AlertsFollowCommAlertAndTheControlSocket) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  EXPECT_EQ(Unsummed(host.Ask("/2 0 01 set comm.alert 0")), "@02 0 01 OK IDLE -- 0");
  ASSERT_EQ(chain.Control("busy 2 1 300"), "OK");
  ASSERT_EQ(chain.Control("busy 1 2 400"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/2 1 02")), "@02 1 02 OK BUSY -- 0");
  // Only device 1 reports its axis becoming idle.
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 2 IDLE --");
  EXPECT_EQ(host.Read(200ms), std::nullopt);
  EXPECT_EQ(Unsummed(host.Ask("/2 1 03")), "@02 1 03 OK IDLE -- 0");
  ASSERT_EQ(chain.Control("alert 2 1"), "OK");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!02 1 IDLE --");
  ASSERT_EQ(chain.Control("alert 1 0 BUSY WR"), "OK");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 0 BUSY WR");
  EXPECT_EQ(chain.Control("alert 7 0"), "ERR no device 7");
}

TEST(ChainMotion, SpeedDecidesHowLongAMoveTakesAndFaultsStopItEarly) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  // 16384 speed units are 10000 native units per second: 1000 units take 0.1 s.
  auto start = Clock::now();
  EXPECT_EQ(Unsummed(host.Ask("/1 1 01 move abs 1000 16384 205")), "@01 1 01 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE --");
  EXPECT_LT(Clock::now() - start, 600ms);
  // A tenth of that speed takes a second.
  start = Clock::now();
  EXPECT_EQ(Unsummed(host.Ask("/1 1 02 move rel -1000 1638.4")), "@01 1 02 OK BUSY -- 0");
  EXPECT_EQ(host.Read(400ms), std::nullopt);
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE --");
  EXPECT_GE(Clock::now() - start, 950ms);
  EXPECT_EQ(Unsummed(host.Ask("/1 1 03 move abs 5 0")), "@01 1 03 RJ IDLE -- BADDATA");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 04 move abs 5 1 2 3")), "@01 1 04 RJ IDLE -- BADDATA");

  // A stall ends the move where the axis is, with the fault in the alert;
  // a hand on the knob does the same with NC.
  for (const std::string flag : {"FS", "NC"}) {
    EXPECT_EQ(Unsummed(host.Ask("/1 1 05 move abs 300000 1638.4")), "@01 1 05 OK BUSY -- 0");
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(chain.Control("fault 1 1 " + flag), "OK");
    EXPECT_EQ(Unsummed(host.Read(500ms).value_or("")), "!01 1 IDLE " + flag);
    const std::string pos = chain.Control("get 1 1 pos");
    ASSERT_EQ(pos.rfind("OK ", 0), 0u);
    EXPECT_LT(std::stol(pos.substr(3)), 10000);
    EXPECT_EQ(Unsummed(host.Ask("/1 1 06 warnings clear")), "@01 1 06 OK IDLE " + flag + " 01 " + flag);
    EXPECT_EQ(Unsummed(host.Ask("/1 1 07 move abs 0 16384")), "@01 1 07 OK BUSY -- 0");
    EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE --");
  }
}

TEST(ChainMotion, CyclicAxesIndexPositionsAndSinusoids) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  // Directions and extra cycles need a cyclic axis.
  EXPECT_EQ(Unsummed(host.Ask("/1 1 01 move abs 10 pos")), "@01 1 01 RJ IDLE -- CYCLICONLY");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 02 move abs 10 cycles 1")), "@01 1 02 RJ IDLE -- CYCLICONLY");
  ASSERT_EQ(chain.Control("set 1 1 limit.cycle.dist 3600"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 03 move abs 3600")), "@01 1 03 RJ IDLE -- BADDATA");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 04 move abs 100 neg cycles 1 16384")), "@01 1 04 OK BUSY -- 0");
  std::this_thread::sleep_for(150ms);  // 0 -> -3500 -> -7100 takes 0.71 s
  EXPECT_EQ(Unsummed(host.Ask("/1 1 05")), "@01 1 05 OK BUSY -- 0");
  const std::string between = chain.Control("get 1 1 pos");
  ASSERT_EQ(between.rfind("OK ", 0), 0u);
  EXPECT_GE(std::stol(between.substr(3)), 0);  // read modulo the cycle
  EXPECT_LT(std::stol(between.substr(3)), 3600);
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE --");
  EXPECT_EQ(chain.Control("get 1 1 pos"), "OK 100");
  // Velocity on a cyclic axis goes round until stopped.
  EXPECT_EQ(Unsummed(host.Ask("/1 1 06 move vel 153600")), "@01 1 06 OK BUSY -- 0");
  EXPECT_EQ(host.Read(300ms), std::nullopt);
  EXPECT_EQ(Unsummed(host.Ask("/1 1 07 stop")), "@01 1 07 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE --");

  // Index positions: index n stands at (n - 1) * motion.index.dist.
  EXPECT_EQ(Unsummed(host.Ask("/1 2 08 move index 2")), "@01 2 08 RJ IDLE -- BADDATA");
  ASSERT_EQ(chain.Control("set 1 2 motion.index.dist 500"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 09 move index 3 16384")), "@01 2 09 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 2 IDLE --");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 10 get pos motion.index.num")), "@01 2 10 OK IDLE -- 1000 ; 3");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 11 move rel 1 16384")), "@01 2 11 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 2 IDLE --");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 12 get motion.index.num")), "@01 2 12 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 13 move index 0")), "@01 2 13 RJ IDLE -- BADDATA");

  // A sinusoid with a count ends by itself, one without runs until stopped.
  EXPECT_EQ(Unsummed(host.Ask("/1 2 14 move sin 100 100 2")), "@01 2 14 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 2 IDLE --");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 15 move sin 100 100")), "@01 2 15 OK BUSY -- 0");
  EXPECT_EQ(host.Read(300ms), std::nullopt);
  EXPECT_EQ(Unsummed(host.Ask("/1 2 16 move sin stop")), "@01 2 16 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 2 IDLE --");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 17 move sin 100 0")), "@01 2 17 RJ IDLE -- BADDATA");
}

TEST(ChainMotion, HomingParkingAndDrivers) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  // Homing gives the axis its reference back.
  ASSERT_EQ(chain.Control("unhome 1 1"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 01 warnings")), "@01 1 01 OK IDLE WR 01 WR");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 02 home")), "@01 1 02 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE --");

  // A parked axis holds: it refuses to move until unparked; a moving axis
  // cannot be parked.
  EXPECT_EQ(Unsummed(host.Ask("/1 1 03 tools parking park")), "@01 1 03 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 04 get parking.state")), "@01 1 04 OK IDLE -- 1");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 05 get parking.state")), "@01 0 05 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 06 move abs 100")), "@01 1 06 RJ IDLE -- PARKED");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 07 tools parking unpark")), "@01 1 07 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 08 get parking.state")), "@01 1 08 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 09 move abs 100000")), "@01 1 09 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 10 tools parking park")), "@01 1 10 RJ BUSY -- STATUSBUSY");
  EXPECT_EQ(Unsummed(host.Ask("/1 1 11 stop")), "@01 1 11 OK BUSY -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "!01 1 IDLE --");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 12 tools parking park")), "@01 0 12 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 13 get parking.state")), "@01 0 13 OK IDLE -- 1");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 14 tools parking unpark")), "@01 0 14 OK IDLE -- 0");

  // A driver turned off refuses movements until turned on again; a held
  // fault refuses "driver enable" until released.
  EXPECT_EQ(Unsummed(host.Ask("/1 2 15 driver disable")), "@01 2 15 OK IDLE FO 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 16 move rel 10")), "@01 2 16 RJ IDLE FO DRIVERDISABLED");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 17 driver enable")), "@01 2 17 OK IDLE -- 0");
  ASSERT_EQ(chain.Control("driver 1 2 hold"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 18 driver enable")), "@01 2 18 RJ IDLE FH DRIVERDISABLED");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 19 driver enable")), "@01 2 19 RJ IDLE FH DRIVERDISABLED");
  EXPECT_EQ(chain.Control("driver 1 2 attempts"), "OK 2");
  ASSERT_EQ(chain.Control("driver 1 2 release"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 20 driver enable")), "@01 2 20 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 2 21 move rel 10")), "@01 2 21 OK BUSY -- 0");
  EXPECT_EQ(chain.Control("driver 1 0 hold"), "ERR expected <device> <axis> hold|release|attempts");

  // The history lists the commands received, address and words, without ids.
  ASSERT_EQ(chain.Control("history clear"), "OK");
  EXPECT_EQ(chain.Control("history"), "OK");
  host.Ask("/1 2 22");
  host.Ask("/0 0 23 get pos");
  EXPECT_EQ(chain.Control("history"), "OK 1 2 | 0 0 get pos");
}

// ---- key-value storage: info lines after the reply ---------------------------------------------

TEST(ChainStorage, StoresValuesPerDeviceAndAxisAndPrintsThemAsInfos) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"/1 0 01 storage set quarn.label YWJj", "@01 0 01 OK IDLE -- 0"},
      {"/1 0 02 storage append quarn.label ZGVm", "@01 0 02 OK IDLE -- 0"},
      {"/1 0 03 storage get quarn.label", "@01 0 03 OK IDLE -- YWJj ZGVm"},
      {"/1 2 04 storage axis set quarn.label YXhpcw==", "@01 2 04 OK IDLE -- 0"},
      {"/1 1 05 storage axis get quarn.label", "@01 1 05 RJ IDLE -- BADDATA"},
      {"/1 0 06 storage axis get quarn.label", "@01 0 06 RJ IDLE -- AXISONLY"},
      {"/1 2 07 storage axis exists quarn.label", "@01 2 07 OK IDLE -- 1"},
      {"/1 0 08 storage exists other", "@01 0 08 OK IDLE -- 0"},
      {"/1 0 09 storage append other x", "@01 0 09 RJ IDLE -- BADDATA"},
      {"/1 0 10 storage set other", "@01 0 10 RJ IDLE -- BADDATA"},
      {"/1 0 11 storage set other 2.5", "@01 0 11 OK IDLE -- 0"},
      {"/2 0 12 storage get other", "@02 0 12 RJ IDLE -- BADDATA"},  // device 2 has its own
  };
  for (const Case& c : cases) EXPECT_EQ(Unsummed(host.Ask(c.sent)), c.reply) << c.sent;

  host.Send("/1 0 13 storage all print keys prefix quarn.");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@01 0 13 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "#01 0 13 set quarn.label");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "#01 2 13 set quarn.label");
  EXPECT_EQ(host.Read(200ms), std::nullopt);
  host.Send("/1 0 14 storage print");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@01 0 14 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "#01 0 14 set other 2.5");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "#01 0 14 set quarn.label YWJj ZGVm");
  EXPECT_EQ(host.Read(200ms), std::nullopt);

  EXPECT_EQ(Unsummed(host.Ask("/1 0 15 storage erase other")), "@01 0 15 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 16 storage erase other")), "@01 0 16 RJ IDLE -- BADDATA");

  // The store is small: appending stops when it is full, and what was
  // stored stays.
  const std::string chunk(60, 'x');
  ASSERT_EQ(Unsummed(host.Ask("/2 0 17 storage set big " + chunk)), "@02 0 17 OK IDLE -- 0");
  std::string reply;
  int appended = 0;
  for (; appended < 1000; appended++) {
    reply = Unsummed(host.Ask("/2 0 18 storage append big " + chunk));
    if (reply != "@02 0 18 OK IDLE -- 0") break;
  }
  EXPECT_EQ(reply, "@02 0 18 RJ IDLE -- FULL");
  EXPECT_GT(appended, 100);
  EXPECT_EQ(chain.Control("stats").rfind("OK ", 0), 0u);
  EXPECT_EQ(Unsummed(host.Ask("/2 0 19 storage exists big")), "@02 0 19 OK IDLE -- 1");
}

// ---- digital and analog I/O -------------------------------------------------------------------

TEST(ChainIo, OutputsInputsAndSchedules) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  ASSERT_EQ(chain.Control("io 1 set di 3 1"), "OK");
  ASSERT_EQ(chain.Control("io 1 set ai 2 2.5"), "OK");
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"/1 0 01 io info", "@01 0 01 OK IDLE -- 2 4 4 4"},
      {"/1 0 02 io get di", "@01 0 02 OK IDLE -- 0 0 1 0"},
      {"/1 0 03 io get ai 2", "@01 0 03 OK IDLE -- 2.5"},
      {"/1 0 04 io set do 2 1", "@01 0 04 OK IDLE -- 0"},
      {"/1 0 05 io set do port 1 0 t k", "@01 0 05 OK IDLE -- 0"},
      {"/1 0 06 io get do", "@01 0 06 OK IDLE -- 1 0 1 0"},
      {"/1 0 07 io set ao 1 3.25", "@01 0 07 OK IDLE -- 0"},
      {"/1 0 08 io get ao", "@01 0 08 OK IDLE -- 3.25 0"},
      {"/1 0 09 io set do 5 1", "@01 0 09 RJ IDLE -- BADDATA"},
      {"/1 0 10 io set di 1 1", "@01 0 10 RJ IDLE -- BADDATA"},  // inputs are not set
      {"/1 0 11 io set do 1 x", "@01 0 11 RJ IDLE -- BADDATA"},
      {"/1 0 12 io set do port 1 0", "@01 0 12 RJ IDLE -- BADDATA"},
      {"/1 1 13 io info", "@01 1 13 RJ IDLE -- DEVICEONLY"},
      {"/1 0 14 get io.ai.4.fc", "@01 0 14 OK IDLE -- 0"},
      {"/1 0 15 set io.ai.4.fc 100.5", "@01 0 15 OK IDLE -- 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Unsummed(host.Ask(c.sent)), c.reply) << c.sent;

  // A scheduled value takes over after its delay; a cancelled one never does.
  EXPECT_EQ(Unsummed(host.Ask("/1 0 16 io set do 4 1 schedule 200 0")), "@01 0 16 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 17 io set ao port 1 2 schedule 200 5 6")), "@01 0 17 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 18 io cancel schedule ao port 0 1")), "@01 0 18 OK IDLE -- 0");
  EXPECT_EQ(chain.Control("lastcmd"), "OK 1 0 io cancel schedule ao port 0 1");
  EXPECT_EQ(chain.Control("io 1 schedule ao 2"), "OK none");
  EXPECT_EQ(chain.Control("io 1 schedule ao 1").rfind("OK 5 in ", 0), 0u);
  EXPECT_EQ(chain.Control("io 1 schedule do 4").rfind("OK 0 in ", 0), 0u);
  EXPECT_EQ(chain.Control("io 1 get do 4"), "OK 1");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Unsummed(host.Ask("/1 0 19 io get do 4")), "@01 0 19 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 20 io get ao")), "@01 0 20 OK IDLE -- 5 2");

  // A device without I/O refuses the whole family.
  ASSERT_EQ(chain.Control("io 2 counts 0 0 0 0"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/2 0 21 io info")), "@02 0 21 RJ IDLE -- BADCOMMAND");
  EXPECT_EQ(Unsummed(host.Ask("/2 0 22 io get do")), "@02 0 22 RJ IDLE -- BADCOMMAND");
  EXPECT_EQ(Unsummed(host.Ask("/2 0 23 get io.ai.1.fc")), "@02 0 23 RJ IDLE -- BADCOMMAND");
}

// ---- renumbering -----------------------------------------------------------------------------

TEST(ChainRenumber, DevicesTakeNewAddressesAndAnswerFromThem) {
  DeviceChainOptions o;
  o.devices = 3;
  DeviceChain chain(o);
  ChainLine host = ChainLine::Tcp(chain.Port());
  host.Send("/0 0 01 renumber 4");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@04 0 01 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@05 0 01 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@06 0 01 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/5 0 02 renumber 9")), "@09 0 02 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/9 0 03 get system.serial")), "@09 0 03 OK IDLE -- 12346");
  host.Send("/5 0 04");
  EXPECT_EQ(host.Read(300ms), std::nullopt);  // nobody has that address any more
  EXPECT_EQ(Unsummed(host.Ask("/4 1 05 renumber 2")), "@04 1 05 RJ IDLE -- DEVICEONLY");
  EXPECT_EQ(Unsummed(host.Ask("/4 0 06 renumber 100")), "@04 0 06 RJ IDLE -- BADDATA");
  EXPECT_EQ(chain.Control("get 9 0 deviceid"), "OK 50001");
}

// ---- scripted misbehaviour through the control socket ----------------------------------------

TEST(ChainControl, ScriptsTheNextAnswerOfADevice) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  ASSERT_EQ(chain.Control("next 1 reject BUSY"), "OK");
  ASSERT_EQ(chain.Control("next 1 silence"), "OK");
  ASSERT_EQ(chain.Control("next 1 data 1 2 3"), "OK");
  ASSERT_EQ(chain.Control("next 1 garbage"), "OK");
  ASSERT_EQ(chain.Control("next 1 line @01 0 RJ IDLE -- BADCOMMAND"), "OK");
  ASSERT_EQ(chain.Control("next 2 delay 300"), "OK");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 01 get pos")), "@01 0 01 RJ IDLE -- BUSY");
  host.Send("/1 0 02 get pos");
  EXPECT_EQ(host.Read(300ms), std::nullopt);
  EXPECT_EQ(Unsummed(host.Ask("/1 0 03 get pos")), "@01 0 03 OK IDLE -- 1 2 3");
  auto [garbage, err] = communication::ParseLine(host.Ask("/1 0 04 get pos"));
  EXPECT_NE(err, nullptr);  // a line no parser accepts
  // An answer without the id, as a device the library does not support gives.
  EXPECT_EQ(Unsummed(host.Ask("/1 0 05 get pos")), "@01 0 RJ IDLE -- BADCOMMAND");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 05 get pos")), "@01 0 05 OK IDLE -- 0 0");  // script used up
  // A delayed answer leaves the device free to answer others meanwhile.
  const auto sent = Clock::now();
  host.Send("/2 0 06 get deviceid");
  EXPECT_EQ(Unsummed(host.Ask("/1 0 07 get deviceid")), "@01 0 07 OK IDLE -- 50001");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "@02 0 06 OK IDLE -- 50001");
  EXPECT_GE(Clock::now() - sent, 290ms);

  ASSERT_EQ(chain.Control("send @01 0 55 OK IDLE -- raw"), "OK");
  EXPECT_EQ(host.Read().value_or(""), "@01 0 55 OK IDLE -- raw");
  ASSERT_EQ(chain.Control("sendsum #01 0 info"), "OK");
  EXPECT_EQ(Unsummed(host.Read().value_or("")), "#01 0 info");
  ASSERT_EQ(chain.Control("checksums off"), "OK");
  EXPECT_EQ(host.Ask("/1 0 08"), "@01 0 08 OK IDLE -- 0");
  EXPECT_EQ(chain.Control("last"), "OK /1 0 08");

  for (const char* bad : {"next 9 silence", "next 1 sing", "next 1 delay soon", "busy 1 5 10",
                          "set 1 0 x", "warn 1 1 LONG", "fly", ""})
    EXPECT_EQ(chain.Control(bad).rfind("ERR ", 0), 0u) << bad;
}

TEST(ChainControl, DisconnectDropsTheHostAndTcpAcceptsANewOne) {
  DeviceChain chain;
  {
    ChainLine host = ChainLine::Tcp(chain.Port());
    EXPECT_EQ(Unsummed(host.Ask("/1 0 01")), "@01 0 01 OK IDLE -- 0");
    ASSERT_EQ(chain.Control("disconnect"), "OK");
    EXPECT_EQ(host.Read(), std::nullopt);
    EXPECT_TRUE(host.Closed());
  }
  ChainLine again = ChainLine::Tcp(chain.Port());
  EXPECT_EQ(Unsummed(again.Ask("/1 0 02")), "@01 0 02 OK IDLE -- 0");
  // A scripted disconnection drops the link instead of answering.
  ASSERT_EQ(chain.Control("next 2 disconnect"), "OK");
  again.Send("/2 0 03 get pos");
  EXPECT_EQ(again.Read(), std::nullopt);
  EXPECT_TRUE(again.Closed());
  ChainLine third = ChainLine::Tcp(chain.Port());
  EXPECT_EQ(Unsummed(third.Ask("/2 0 04")), "@02 0 04 OK IDLE -- 0");
  EXPECT_NE(chain.Control("stats").find("connections=3"), std::string::npos);
}

TEST(ChainControl, DisconnectEndsAPtyForGood) {
  DeviceChainOptions o;
  o.pty = true;
  DeviceChain chain(o);
  ChainLine host = ChainLine::Pty(chain.Path());
  ASSERT_TRUE(host.Ok());
  EXPECT_EQ(Unsummed(host.Ask("/1 0 01")), "@01 0 01 OK IDLE -- 0");
  ASSERT_EQ(chain.Control("disconnect"), "OK");
  EXPECT_EQ(host.Read(), std::nullopt);
  EXPECT_TRUE(host.Closed());
  EXPECT_EQ(chain.Control("ping"), "OK");  // the program itself goes on
}

// ---- the library's request manager against the chain -----------------------------------------

struct SimLink {
  explicit SimLink(DeviceChainOptions options = {}) : chain(options) {
    std::shared_ptr<communication::IO> io;
    if (options.pty) {
      auto [port, err] = communication::OpenSerial(chain.Path(), 115200);
      io = port;
    } else {
      auto [conn, err] = communication::OpenTCP("127.0.0.1", chain.Port());
      io = conn;
    }
    if (!io) throw std::runtime_error("cannot open the simulated chain");
    protocol = std::make_shared<communication::ProtocolCommunication>(io);
    events = std::make_shared<testsupport::RecordedEvents>();
    requests = std::make_unique<communication::RequestManager>(protocol, events->Callbacks());
  }
  ~SimLink() {
    if (auto port = protocol->Port()) port->Close();
    requests->WaitToStop();
  }
  DeviceChain chain;
  std::shared_ptr<communication::ProtocolCommunication> protocol;
  std::shared_ptr<testsupport::RecordedEvents> events;
  std::unique_ptr<communication::RequestManager> requests;
};

class ChainRequests : public ::testing::TestWithParam<bool> {
 protected:
  static DeviceChainOptions Options() {
    DeviceChainOptions o;
    o.pty = GetParam();
    return o;
  }
};

TEST_P(ChainRequests, TheRequestManagerTalksToTheChain) {
  SimLink link(Options());
  auto [replies, err] = link.requests->Request({2, 0, 0, "get deviceid"});
  ASSERT_EQ(err, nullptr) << err->String();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Device, 2);
  EXPECT_EQ(replies[0].ReplyFlag, "OK");
  EXPECT_EQ(replies[0].Data, "50001");
  // The library's command carried a checksum the device accepted.
  const std::string last = link.chain.Control("last");
  ASSERT_EQ(last.rfind("OK /2 0 ", 0), 0u) << last;
  EXPECT_NE(last.find("get deviceid:"), std::string::npos) << last;

  // A collection ends at the reply to the bare header: the reply and its infos.
  auto [set, setErr] = link.requests->Request({1, 0, 0, "storage set k v"});
  ASSERT_EQ(setErr, nullptr);
  communication::RequestOptions collect;
  collect.CollectMultiple = true;
  auto [printed, printErr] = link.requests->Request({1, 0, 0, "storage print"}, collect);
  ASSERT_EQ(printErr, nullptr) << printErr->String();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1].Type, communication::ResponseType::Info);
  EXPECT_EQ(printed[1].Data, "set k v");

  // A long command goes out in packets and a long reply comes back joined.
  link.protocol->SetPacketSize(30);
  ASSERT_EQ(link.chain.Control("set 1 0 comm.packet.size.max 30"), "OK");
  std::string words;
  for (int i = 0; i < 20; i++) words += (i ? " word" : "word") + std::to_string(i);
  auto [echo, echoErr] = link.requests->Request({1, 0, 0, "tools echo " + words});
  ASSERT_EQ(echoErr, nullptr) << echoErr->String();
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].Data, words);

  // Idle alerts and replies that match no request reach their callbacks.
  ASSERT_EQ(link.chain.Control("busy 2 1 20"), "OK");
  ASSERT_TRUE(link.events->WaitFor([&] { return !link.events->Alerts().empty(); }));
  EXPECT_EQ(link.events->Alerts()[0].Device, 2);
  EXPECT_EQ(link.events->Alerts()[0].Axis, 1);
  EXPECT_EQ(link.events->Alerts()[0].Status, "IDLE");
  ASSERT_EQ(link.chain.Control("sendsum @01 0 77 OK IDLE -- late"), "OK");
  ASSERT_TRUE(link.events->WaitFor([&] { return !link.events->Unknown().empty(); }));
  EXPECT_EQ(link.events->Unknown()[0].Data, "late");
  EXPECT_TRUE(link.events->InvalidPackets().empty());

  // A rejection, silence and garbage as the library sees them.
  ASSERT_EQ(link.chain.Control("next 1 reject BUSY"), "OK");
  auto [rejected, rjErr] = link.requests->Request({1, 1, 0, "move abs 10"});
  ASSERT_EQ(rjErr, nullptr);
  EXPECT_EQ(rejected[0].ReplyFlag, "RJ");
  EXPECT_EQ(rejected[0].Data, "BUSY");
  ASSERT_EQ(link.chain.Control("next 1 silence"), "OK");
  communication::RequestOptions shortWait;
  shortWait.Timeout = 200ms;
  auto [none, noneErr] = link.requests->Request({1, 0, 0, "get pos"}, shortWait);
  ASSERT_NE(noneErr, nullptr);
  EXPECT_EQ(noneErr->Type(), dto::Errors::RequestTimeout);
  ASSERT_EQ(link.chain.Control("next 1 garbage"), "OK");
  auto [junk, junkErr] = link.requests->Request({1, 0, 0, "get pos"}, shortWait);
  ASSERT_NE(junkErr, nullptr);
  EXPECT_TRUE(link.events->WaitFor([&] { return !link.events->InvalidPackets().empty(); }));
}

// Many callers on one connection: the chain answers every command in turn,
// and each reply (told apart by its echoed words) reaches its own caller.
TEST_P(ChainRequests, ManyCallersEachGetTheirOwnReply) {
  SimLink link(Options());
  constexpr int kThreads = 16, kEach = 40;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        const std::string words = "t" + std::to_string(t) + " n" + std::to_string(i);
        auto [replies, err] = link.requests->Request({1 + t % 2, 0, 0, "tools echo " + words});
        if (err) failed++;
        else if (replies.size() != 1 || replies[0].Data != words || replies[0].Device != 1 + t % 2)
          wrong++;
      }
    });
  }
  // Meanwhile a test thread scripts the chain.
  for (int i = 0; i < 20; i++) EXPECT_EQ(link.chain.Control("ping"), "OK");
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(ChainRequests, ADisconnectionEndsTheReadLoop) {
  SimLink link(Options());
  ASSERT_EQ(link.chain.Control("disconnect"), "OK");
  ASSERT_TRUE(link.events->WaitFor([&] { return !link.events->Ended().empty(); }));
  EXPECT_FALSE(link.requests->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(TcpAndPty, ChainRequests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pty" : "Tcp"; });

// Whatever arrives, the chain keeps answering: lines that are no commands,
// broken headers and checksums, a continuation that never ends, a line far
// longer than any buffer and raw bytes are dropped or refused.
TEST(ChainControl, SurvivesMalformedInput) {
  DeviceChain chain;
  ChainLine host = ChainLine::Tcp(chain.Port());
  for (const std::string& line :
       {std::string("hello"), std::string("/"), std::string(":"), std::string("/:"),
        std::string("/1 0 99999999999 get pos"), std::string("/1 0 05 get pos:"),
        std::string("/1 0 05 get pos:XYZ"), std::string("/1 0 05 get pos:123"),
        std::string("/1 0 05 cont 7 x"), std::string("/1 0 05 get\\"),
        std::string("/1 0 05 cont 2 pos"), std::string("/\\"), std::string("@01 0 OK IDLE -- 0"),
        std::string("/1 0 06 storage set k ") + std::string(20000, 'v'),
        std::string(200000, 'x'), std::string("\x01\x02\xff \r", 5)})
    host.Send(line);
  std::string raw = "/2 0 07 get pos";
  raw[3] = '\0';
  host.Send(raw);
  // What is answered at all is answered with well-formed replies.
  int answered = 0;
  while (auto line = host.Read(300ms)) {
    answered++;
    auto [reply, err] = communication::ParseLine(*line);
    EXPECT_EQ(err, nullptr) << *line;
    EXPECT_EQ(reply.Type, communication::ResponseType::Reply) << *line;
  }
  EXPECT_GE(answered, 2);  // "/" is a poll of every device
  EXPECT_EQ(Unsummed(host.Ask("/1 0 08")), "@01 0 08 OK IDLE -- 0");
  EXPECT_EQ(Unsummed(host.Ask("/2 0 09 get pos")), "@02 0 09 OK IDLE -- 0 0");
}

// ---- the program's life ------------------------------------------------------------------------

// Runs the program with args: what it prints on standard output until it
// has printed its addresses or exits, and its exit code (-1 when it does not
// end within 5 s). Its standard input is closed once it has printed
// (closeInput) or only after it ended.
std::pair<std::string, int> RunProgram(std::vector<std::string> args, bool closeInput) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  args.insert(args.begin(), QRN_SIM_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string printed;
  char buf[256];
  pollfd p{out[0], POLLIN, 0};
  while (printed.find("control tcp") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
  }
  if (closeInput) ::close(in[1]);
  int status = -1;
  const auto deadline = Clock::now() + 5s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!closeInput) ::close(in[1]);
  ::close(out[0]);
  return std::make_pair(printed, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The chain ends when its standard input closes, so a starter that dies
// leaves nothing behind; bad arguments end it at once.
TEST(ChainProgram, EndsWhenStandardInputClosesAndRefusesBadArguments) {
  auto [printed, code] = RunProgram({"--tcp", "--devices", "3"}, true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(printed.rfind("listening tcp 127.0.0.1:", 0), 0u) << printed;
  EXPECT_NE(printed.find("\ncontrol tcp 127.0.0.1:"), std::string::npos) << printed;
  for (auto bad : std::vector<std::vector<std::string>>{
           {"--devices", "0"}, {"--axes", "x"}, {"--devices"}, {"--serial"}}) {
    auto [out, badCode] = RunProgram(bad, false);
    EXPECT_EQ(badCode, 2) << bad[0];
    EXPECT_EQ(out, "");
  }
}

// --help lists every product, from the table the program plays them from:
// each one listed starts the chain as device 1, and a name not listed is
// refused.
TEST(ChainProgram, HelpListsEveryProductAndEachOneStarts) {
  auto [help, code] = RunProgram({"--help"}, false);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(help.rfind("usage: quarnkit_sim ", 0), 0u) << help;
  const std::string marker = "\nproducts: ";
  const size_t at = help.find(marker);
  ASSERT_NE(at, std::string::npos) << help;
  std::vector<std::string> products;
  std::string list = help.substr(at + marker.size());
  ASSERT_FALSE(list.empty());
  ASSERT_EQ(list.back(), '\n');
  list.pop_back();
  for (size_t from = 0; from <= list.size();) {
    const size_t comma = std::min(list.find(", ", from), list.size());
    products.push_back(list.substr(from, comma - from));
    from = comma + 2;
  }
  // The example's chain needs the integrated stage with streams.
  EXPECT_NE(std::find(products.begin(), products.end(), "stream-stage"), products.end()) << help;
  for (const std::string& product : products) {
    SCOPED_TRACE(product);
    auto [printed, started] = RunProgram({"--tcp", "--devices", "1", "--product", "1:" + product}, true);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(printed.rfind("listening tcp 127.0.0.1:", 0), 0u) << printed;
  }
  auto [refused, refusedCode] = RunProgram({"--product", "1:no-such-product"}, false);
  EXPECT_EQ(refusedCode, 2);
  EXPECT_EQ(refused, "");
}

}  // namespace
