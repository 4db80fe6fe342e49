/*
 * Runs the serial port layer against pseudo-terminals, with a scripted peer at the far end of
 * each, so no hardware is needed. Calls hand back an error pointer that is null on success, alone
 * or paired with a result, and the tests check its code and sometimes its text. A port is opened
 * on the peer's path, used, and in two tests closed to see how blocked and later calls fail. The
 * last test needs no open port: it lists a directory it fills itself.
 */
#include "communication/serial_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "support/ascii_peer.h"
#include "support/gate.h"

namespace {

using namespace std::chrono_literals;
using communication::serial::ListPorts;
using communication::serial::Mode;
using communication::serial::Port;
namespace serial = communication::serial;
namespace fs = std::filesystem;

TEST(SerialPortLayer, ModeFailuresHaveTheirCodes) {
  auto peer = testsupport::AsciiPeer::Pty();
  auto [port, err] = Port::Open(peer->Path(), Mode{});
  ASSERT_EQ(err, nullptr) << err->Error();

  struct Case {
    const char* name;
    Mode mode;
    serial::PortErrorCode code;
    const char* text;
  };
  // Each row spoils one setting and leaves the others ordinary, so the code returned can only come
  // from that setting.
  const Case cases[] = {
      {"speed", {14400, 8, serial::Parity::None, serial::StopBits::One}, serial::InvalidSpeed,
       "Port speed invalid or not supported"},
      {"data bits", {9600, 9, serial::Parity::None, serial::StopBits::One}, serial::InvalidDataBits,
       "Port data bits invalid or not supported"},
      {"parity", {9600, 8, static_cast<serial::Parity>(7), serial::StopBits::One},
       serial::InvalidParity, "Port parity invalid or not supported"},
      {"one and a half stop bits", {9600, 8, serial::Parity::None, serial::StopBits::OnePointFive},
       serial::InvalidStopBits, "Port stop bits invalid or not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serial::PortErr e = port->SetMode(c.mode);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->HasCode());
    EXPECT_EQ(e->Code(), c.code);
    EXPECT_EQ(e->Error(), c.text);
  }
  // These run on the same port after four refusals, so a refused mode must leave the port usable.
  // The second mode shows that zero speed and zero data bits are accepted.
  for (Mode ok : {Mode{4000000, 7, serial::Parity::Even, serial::StopBits::Two},
                  Mode{0, 0, serial::Parity::None, serial::StopBits::One}}) {
    EXPECT_EQ(port->SetMode(ok), nullptr);
  }
}

TEST(SerialPortLayer, CloseWakesABlockedReadAndCannotRepeat) {
  auto peer = testsupport::AsciiPeer::Pty();
  auto opened = Port::Open(peer->Path(), Mode{115200});
  ASSERT_EQ(opened.second, nullptr);
  const std::unique_ptr<Port>& port = opened.first;

  // The lambda holds a raw pointer, so the port must outlive the read. The future is declared
  // after the port and is therefore destroyed first, and its destructor waits for the thread.
  auto reader = std::async(std::launch::async, [p = port.get()] {
    uint8_t buf[16];
    return p->Read(buf).second;
  });
  // A time-out is the wanted result: a read that had already returned would leave the close
  // nothing to wake.
  ASSERT_EQ(reader.wait_for(testsupport::kNotYet), std::future_status::timeout);
  EXPECT_EQ(port->Close(), nullptr);
  ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
  serial::PortErr readErr = reader.get();
  ASSERT_NE(readErr, nullptr);
  EXPECT_EQ(readErr->Code(), serial::PortClosed);
  EXPECT_EQ(readErr->Error(), "Port has been closed");

  // A second close is an error at this layer, whereas the transports' Close returns null again.
  serial::PortErr again = port->Close();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Code(), serial::PortClosed);
  uint8_t buf[4];
  EXPECT_EQ(port->Read(buf).second->Code(), serial::PortClosed);
}

// The settings and modem lines never act on a closed port's descriptor,
// whose number the next file opened in the process may already carry.
TEST(SerialPortLayer, SettingsAfterCloseFailWithoutTouchingAnotherTerminal) {
  auto peer = testsupport::AsciiPeer::Pty();
  auto other = testsupport::AsciiPeer::Pty();
  auto opened = Port::Open(peer->Path(), Mode{9600});
  ASSERT_EQ(opened.second, nullptr);
  const std::unique_ptr<Port>& port = opened.first;
  ASSERT_EQ(port->Close(), nullptr);
  // Most likely given the number the port's descriptor had.
  const int reused = ::open(other->Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(reused, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(reused, &before), 0);
  // If this terminal already ran at 50 baud, the comparison at the end could not reveal a
  // SetMode(50) that reached it.
  ASSERT_NE(::cfgetospeed(&before), B50);

  const std::pair<const char*, std::function<serial::PortErr()>> calls[] = {
      {"SetMode", [&] { return port->SetMode(Mode{50}); }},
      {"ResetInputBuffer", [&] { return port->ResetInputBuffer(); }},
      {"ResetOutputBuffer", [&] { return port->ResetOutputBuffer(); }},
      {"SetDTR", [&] { return port->SetDTR(false); }},
      {"SetRTS", [&] { return port->SetRTS(false); }},
      {"GetModemStatusBits", [&] { return port->GetModemStatusBits().second; }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    serial::PortErr e = call();
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->HasCode());
    EXPECT_EQ(e->Code(), serial::PortClosed);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(reused, &after), 0);
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  ::close(reused);
}

TEST(SerialPortLayer, BytesBothWays) {
  auto peer = testsupport::AsciiPeer::Pty();
  auto [port, err] = Port::Open(peer->Path(), Mode{9600});
  ASSERT_EQ(err, nullptr);
  const std::string line = "not a command\n";
  // The line feed counts: 14 bytes are written, while the peer records the 13 characters before
  // it.
  auto [n, werr] = port->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  EXPECT_EQ(werr, nullptr);
  EXPECT_EQ(n, line.size());
  ASSERT_TRUE(peer->WaitForLines(1));
  EXPECT_EQ(peer->Lines()[0], "not a command");

  peer->SendBytes("raw");
  std::string got;
  // A read may return fewer bytes than were sent, such as "r" and then "aw", so the pieces are
  // joined until three have arrived.
  while (got.size() < 3) {
    uint8_t buf[8];
    auto [r, rerr] = port->Read(buf);
    ASSERT_EQ(rerr, nullptr);
    got.append(reinterpret_cast<char*>(buf), r);
  }
  EXPECT_EQ(got, "raw");
}

TEST(SerialPortLayer, ListingOfAnInjectedDirectory) {
  auto peer = testsupport::AsciiPeer::Pty();
  // The process id keeps simultaneous runs apart, and the removal clears what an earlier process
  // with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("qrn-serial-list-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Four of these are expected in the list: ttyUSB0, ttyACM12, ttyAMA1234 and xrfcomm7, the last
  // despite its leading x. ttyUSB lacks a number, and ttyS3 is a plain file that cannot answer as
  // a terminal.
  for (const char* name : {"ttyUSB0", "ttyACM12", "ttyUSB", "ttyS3", "xrfcomm7", "ttyAMA1234", "tty0",
                           "console"}) {
    std::ofstream(dir / name) << "";
  }
  // The name would qualify, but a directory must not be listed.
  fs::create_directories(dir / "ttyUSB5");
  // A ttyS entry that answers as a terminal is listed, one that does not is not.
  fs::create_symlink(peer->Path(), dir / "ttyS4");

  auto [ports, err] = ListPorts(dir.string());
  ASSERT_EQ(err, nullptr);
  const std::string d = dir.string() + "/";
  // Comparing whole vectors also fixes the order, which is by path: ttyACM12 comes before
  // ttyAMA1234 because C sorts before M.
  EXPECT_EQ(ports, (std::vector<std::string>{d + "ttyACM12", d + "ttyAMA1234", d + "ttyS4",
                                             d + "ttyUSB0", d + "xrfcomm7"}));
  fs::remove_all(dir);

  auto [none, missing] = ListPorts((dir / "gone").string());
  EXPECT_NE(missing, nullptr);
  EXPECT_TRUE(none.empty());
}

}  // namespace
