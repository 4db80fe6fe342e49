// The "wdi/" paths through the library's C boundary against the scripted
// sensor: opening and the firmware check, register reads and writes,
// status, closing, freeing and the failures that close a sensor, in both
// encodings.
#include <gtest/gtest.h>

#include "dto/common.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_microscopy.h"
#include "dto/requests_pvt.h"
#include "support/host_calls.h"
#include "support/wdi_peer.h"

namespace wdipathstest {
using namespace testsupport;

// Each test opens the scripted sensor through the library and puts the integer handle it gets into
// the later requests; results come back as decoded records or as an error type and message.
// Effects are checked on the peer as well, through register contents, frame counts and hangups.
// The peer's identity must be set before an open, because opening reads it. Closing and freeing
// differ: a closed handle still answers for what was read at opening, a freed one no longer does.
// Every test runs once per mode.
class WdiPaths : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    peer_.SetIdentity(11, 3, 2, 7, 4242);
  }
  int32_t Open() {
    dto::OpenInterfaceRequest req;
    req.hostName = "127.0.0.1";
    req.port = peer_.Port();
    auto r = CallFor<dto::IntResponse>("wdi/open", &req, mode());
    // EXPECT is used because ASSERT cannot leave a function that returns a value; after a failed
    // open the caller still gets whatever the record holds.
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.value;
  }
  static dto::InterfaceEmptyRequest Handle(int32_t h) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = h;
    return req;
  }
  WdiPeer peer_;
};

TEST_P(WdiPaths, OpeningReadsTheIdentityAndDescribesTheSensor) {
  const int32_t h = Open();
  ASSERT_GT(h, 0);
  auto req = Handle(h);
  auto text = CallFor<dto::StringResponse>("wdi/to_string", &req, mode());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.record.value, "WDI autofocus 4242 (FW 11.3.2.7) at 127.0.0.1:" + std::to_string(peer_.Port()));
  auto fw = CallFor<dto::FirmwareVersion>("wdi/get_firmware_version", &req, mode());
  ASSERT_TRUE(fw.ok());
  EXPECT_EQ(fw.record.major, 3);
  EXPECT_EQ(fw.record.minor, 2);
  EXPECT_EQ(fw.record.build, 7);
  ASSERT_TRUE(CallPath("wdi/free", &req, mode()).ok());
  ASSERT_TRUE(peer_.WaitForHangup());
  text = CallFor<dto::StringResponse>("wdi/to_string", &req, mode());
  EXPECT_EQ(text.record.value, "WDI autofocus (Connection closed)");
}

TEST_P(WdiPaths, OpeningFailsOnUnsupportedFirmwareOrNoSensor) {
  peer_.SetIdentity(11, 4, 0, 1, 1);
  dto::OpenInterfaceRequest req;
  req.hostName = "127.0.0.1";
  req.port = peer_.Port();
  auto r = CallFor<dto::IntResponse>("wdi/open", &req, mode());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), dto::Errors::NotSupported);
  EXPECT_EQ(r.message(), "Unsupported WDI autofocus firmware version: 11.4.0.1. Please contact Quarn support.");
  // The version is known only after connecting, so a refused open has to hang up, or it would keep
  // a sensor occupied that serves one connection at a time.
  EXPECT_TRUE(peer_.WaitForHangup());

  // The identity read refused; the serial number read refused.
  peer_.SetIdentity(11, 2, 0, 0, 1);
  peer_.Fault(WdiPeer::Nak);
  r = CallFor<dto::IntResponse>("wdi/open", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::ConnectionFailed);
  EXPECT_EQ(r.message(), "initial request to WDI autofocus failed: NAK: Read request from U80");
  // Faults are used up one per reply, in order: Normal lets the read of U80 through and Nak meets
  // the read of U82. A refusal there gives InvalidData, while one on the first read gives
  // ConnectionFailed.
  peer_.Fault(WdiPeer::Normal);
  peer_.Fault(WdiPeer::Nak);
  r = CallFor<dto::IntResponse>("wdi/open", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::InvalidData);
  EXPECT_EQ(r.message(), "cannot get WDI autofocus serial number: NAK: Read request from U82");

  dto::OpenInterfaceRequest none;
  none.hostName = "127.0.0.1";
  none.port = 1;
  r = CallFor<dto::IntResponse>("wdi/open", &none, mode());
  EXPECT_EQ(r.error(), dto::Errors::ConnectionFailed);
  // The search runs backwards from position mode(), 0 or 1, so a result of 0 means that the
  // message starts with this text; the reason that follows it is not compared.
  EXPECT_EQ(r.message().rfind("dial tcp 127.0.0.1:1: ", mode()), 0u) << r.message();
}

TEST_P(WdiPaths, RegistersAreReadAndWrittenInTheGivenWidth) {
  const int32_t h = Open();
  dto::WdiGenericRequest w;
  w.interfaceId = h;
  w.registerId = 40;
  w.size = 2;
  // The offset counts values, not bytes: -3 and 7 land in places 2 and 3, so the read below, from
  // offset 0, sees {0, 0, -3, 7}.
  w.offset = 2;
  w.count = 99;  // writes count their values
  w.data = {-3, 7};
  ASSERT_TRUE(CallPath("wdi/write", &w, mode()).ok());
  EXPECT_EQ(peer_.Get('U', 40, 2, 2), (std::vector<int32_t>{-3, 7}));

  dto::WdiGenericRequest r;
  r.interfaceId = h;
  r.registerId = 40;
  r.size = 2;
  r.count = 4;
  auto read = CallFor<dto::IntArrayResponse>("wdi/read", &r, mode());
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.record.values, (std::vector<int32_t>{0, 0, -3, 7}));

  dto::WdiGenericFloatRequest f;
  f.interfaceId = h;
  f.registerId = 11;
  f.registerBank = "P";
  f.data = {0.25, -1.5};
  ASSERT_TRUE(CallPath("wdi/write_float", &f, mode()).ok());
  f.count = 2;
  f.data.clear();
  auto floats = CallFor<dto::DoubleArrayResponse>("wdi/read_float", &f, mode());
  ASSERT_TRUE(floats.ok());
  EXPECT_EQ(floats.record.values, (std::vector<double>{0.25, -1.5}));
  // Bit patterns that are no finite number fail the read; the sensor stays open.
  for (int32_t bits : {0x7FC00000, 0x7F800000, static_cast<int32_t>(0xFF800000)}) {
    peer_.Set('P', 11, {0x3F800000, bits});
    auto odd = CallFor<dto::DoubleArrayResponse>("wdi/read_float", &f, mode());
    EXPECT_EQ(odd.error(), dto::Errors::InvalidData) << bits;
    EXPECT_NE(odd.message().find("from P11, which is not a finite number."), std::string::npos) << odd.message();
  }
  // 0x3E800000 is 0.25 and 0x3F800000 is 1; reading them through the same handle shows that the
  // failures above did not close it.
  peer_.Set('P', 11, {0x3E800000, 0x3F800000});
  floats = CallFor<dto::DoubleArrayResponse>("wdi/read_float", &f, mode());
  ASSERT_TRUE(floats.ok()) << floats.message();
  EXPECT_EQ(floats.record.values, (std::vector<double>{0.25, 1}));

  // Sizes: 3 is refused before anything is sent, 0 by the session.
  peer_.ClearFrames();
  // Size 0 passes the check that refuses 3; the session then rejects it because a read needs a
  // data type.
  for (int32_t size : {3, 0}) {
    r.size = size;
    auto bad = CallFor<dto::IntArrayResponse>("wdi/read", &r, mode());
    EXPECT_EQ(bad.error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(bad.message(), size == 3 ? "Invalid data size. Only values (0, 1, 2, 4) are allowed."
                                       : "invalid argument: no data type specified");
  }
  EXPECT_EQ(peer_.FrameCount(), 0u);
  // A register beyond one byte is refused on every path (300 once reached
  // register 44).
  for (int32_t reg : {256, 300, -1}) {
    SCOPED_TRACE(reg);
    const std::string message = "Register number " + std::to_string(reg) + " is out of range (0 to 255).";
    // The loop above left the size at 0, which is refused for a read as well; a valid size leaves
    // the register number as the one fault.
    r.size = 2;
    r.registerId = reg;
    w.registerId = reg;
    f.registerId = reg;
    auto read = CallFor<dto::IntArrayResponse>("wdi/read", &r, mode());
    EXPECT_EQ(read.error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(read.message(), message);
    auto write = CallPath("wdi/write", &w, mode());
    EXPECT_EQ(write.envelope.errorType, dto::Errors::InvalidArgument);
    EXPECT_EQ(write.envelope.errorMessage, message);
    EXPECT_EQ(CallPath("wdi/read_float", &f, mode()).envelope.errorMessage, message);
    f.data = {1};
    EXPECT_EQ(CallPath("wdi/write_float", &f, mode()).envelope.errorMessage, message);
  }
  EXPECT_EQ(peer_.FrameCount(), 0u);

  // A refusal keeps the sensor open; an empty bank is "U".
  peer_.Fault(WdiPeer::Nak);
  r.size = 2;
  r.registerId = 20;
  r.count = 1;
  r.registerBank = "";
  auto nak = CallFor<dto::IntArrayResponse>("wdi/read", &r, mode());
  EXPECT_EQ(nak.error(), dto::Errors::InvalidData);
  EXPECT_EQ(nak.message(), "Device responded with NAK: Read request from U20");
  // 0x1010 has two bits set; with it in U20 the status reports both in range and laser on. That
  // the call succeeds also shows that the connection survived the NAK.
  peer_.Set('U', 20, {0x1010});
  auto req = Handle(h);
  auto st = CallFor<dto::WdiGetStatusResponse>("wdi/get_status", &req, mode());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(st.record.status->inRange);
  EXPECT_TRUE(st.record.status->laserOn);
  CallPath("wdi/free", &req, mode());
}

TEST_P(WdiPaths, ABadReplyClosesTheSensorWhichStaysRegisteredUntilFreed) {
  const int32_t h = Open();
  auto req = Handle(h);
  peer_.Fault(WdiPeer::BadChecksum);
  auto st = CallFor<dto::WdiGetStatusResponse>("wdi/get_status", &req, mode());
  EXPECT_EQ(st.error(), dto::Errors::ConnectionFailed);
  EXPECT_EQ(st.message(), "connection failed: transport error: checksum error");
  // The close runs in the background, so the test waits for the hangup before it asks again. The
  // first failure carried its cause; the next call gets ConnectionClosed.
  ASSERT_TRUE(peer_.WaitForHangup());
  st = CallFor<dto::WdiGetStatusResponse>("wdi/get_status", &req, mode());
  EXPECT_EQ(st.error(), dto::Errors::ConnectionClosed);
  EXPECT_EQ(st.message(), "Connection has been closed");
  auto text = CallFor<dto::StringResponse>("wdi/to_string", &req, mode());
  EXPECT_EQ(text.record.value.rfind("WDI autofocus 4242", mode()), 0u);

  // Close and free, each twice: all succeed; afterwards the handle is gone.
  EXPECT_TRUE(CallPath("wdi/close", &req, mode()).ok());
  EXPECT_TRUE(CallPath("wdi/close", &req, mode()).ok());
  EXPECT_TRUE(CallPath("wdi/free", &req, mode()).ok());
  EXPECT_TRUE(CallPath("wdi/free", &req, mode()).ok());
  // This call tells the two states apart: after a mere close it still succeeds, after a free it
  // fails.
  auto fw = CallFor<dto::FirmwareVersion>("wdi/get_firmware_version", &req, mode());
  EXPECT_EQ(fw.error(), dto::Errors::ConnectionClosed);
}

TEST_P(WdiPaths, ClosingKeepsTheHandleAndHangsUp) {
  const int32_t h = Open();
  auto req = Handle(h);
  ASSERT_TRUE(CallPath("wdi/close", &req, mode()).ok());
  EXPECT_TRUE(peer_.WaitForHangup());
  auto st = CallFor<dto::WdiGetStatusResponse>("wdi/get_status", &req, mode());
  EXPECT_EQ(st.error(), dto::Errors::ConnectionClosed);
  auto fw = CallFor<dto::FirmwareVersion>("wdi/get_firmware_version", &req, mode());
  EXPECT_TRUE(fw.ok());
  EXPECT_TRUE(CallPath("wdi/free", &req, mode()).ok());
}

// The register numbers at both ends of the byte the frames carry reach the
// sensor on every path: register 255 is still a register, not a refusal.
TEST_P(WdiPaths, RegistersZeroAndTwoHundredFiftyFiveReachTheSensor) {
  const int32_t h = Open();
  for (int32_t reg : {255, 0}) {
    SCOPED_TRACE(reg);
    dto::WdiGenericRequest w;
    w.interfaceId = h;
    w.registerId = reg;
    w.size = 4;
    // The values depend on the register, so a mix-up of the two would show: 255 gets 1255 and
    // -262, 0 gets 1000 and -7.
    w.data = {reg + 1000, -reg - 7};
    auto write = CallPath("wdi/write", &w, mode());
    ASSERT_TRUE(write.ok()) << write.envelope.errorMessage;
    EXPECT_EQ(peer_.Get('U', reg, 2), (std::vector<int32_t>{reg + 1000, -reg - 7}));

    // The read uses another bank, so it cannot pass on the values just written to U: register 255
    // holds 766 and 42 here.
    peer_.Set('V', reg, {reg * 3 + 1, 42});
    dto::WdiGenericRequest r;
    r.interfaceId = h;
    r.registerId = reg;
    r.registerBank = "V";
    r.size = 4;
    r.count = 2;
    auto read = CallFor<dto::IntArrayResponse>("wdi/read", &r, mode());
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read.record.values, (std::vector<int32_t>{reg * 3 + 1, 42}));

    dto::WdiGenericFloatRequest f;
    f.interfaceId = h;
    f.registerId = reg;
    f.registerBank = "F";
    f.data = {reg + 0.5};
    auto writeFloat = CallPath("wdi/write_float", &f, mode());
    ASSERT_TRUE(writeFloat.ok()) << writeFloat.envelope.errorMessage;
    f.data.clear();
    f.count = 1;
    auto readFloat = CallFor<dto::DoubleArrayResponse>("wdi/read_float", &f, mode());
    ASSERT_TRUE(readFloat.ok()) << readFloat.message();
    EXPECT_EQ(readFloat.record.values, (std::vector<double>{reg + 0.5}));
  }
  auto req = Handle(h);
  CallPath("wdi/free", &req, mode());
}

INSTANTIATE_TEST_SUITE_P(Modes, WdiPaths, ::testing::Values(0, 1), ModeName);

}  // namespace wdipathstest
