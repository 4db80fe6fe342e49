// The "ge1x_gripper/" paths through the C boundary against a simulated
// gripper: a Modbus RTU server on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "dto/requests_generic.h"
#include "dto/requests_gripper.h"
#include "support/gripper_peer.h"
#include "support/host_calls.h"
#include "support/thread_starts.h"

namespace ge1xgrippertest {
using namespace testsupport;
using dto::Errors;
using Writes = std::vector<std::pair<uint16_t, int16_t>>;
// The mode in which these tests talk to the library; the NaN case in the move test is the
// exception.
constexpr int kJson = 1;
// The fixture's time limit for the gripper's answers, in ms: the peer answers
// at once, but on a loaded machine its thread may wake late, so an answer
// that must come gets ample time; only the silent read waits it out.
constexpr int32_t kAnswerLimit = 1000;

// Gives each test a simulated gripper and an open connection to it. The helpers fill in handle_,
// so a test that reopens the connection must store the new handle there for them and for TearDown.
class Gripper : public QrnTest {
 protected:
  void SetUp() override {
    QrnTest::SetUp();
    Qrn().set_serialization_mode(kJson);
    handle_ = Open(peer_.Port(), 1, kAnswerLimit);
    ASSERT_GT(handle_, 0);
    // Opening reads a register of the gripper; clearing the log lets tests count their own traffic
    // from zero.
    peer_.ClearLog();
  }
  void TearDown() override {
    // Also runs after tests that freed the handle themselves, which works because freeing an
    // unknown handle succeeds.
    Free(handle_);
    QrnTest::TearDown();
  }
  // Reports a failed open without stopping the test and returns whatever the record holds; SetUp's
  // check for a positive handle stops it there.
  int32_t Open(const std::string& port, int32_t address, int32_t timeout) {
    auto r = OpenResult(port, address, timeout);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.value;
  }
  CallResult<dto::IntResponse> OpenResult(const std::string& port, int32_t address, int32_t timeout) {
    dto::Ge1xGripperOpenConnectionRequest req;
    req.portName = port;
    req.deviceAddress = address;
    req.timeout = timeout;
    return CallFor<dto::IntResponse>("ge1x_gripper/open_connection", &req, kJson);
  }
  void Free(int32_t handle) {
    dto::Ge1xGripperEmptyRequest req;
    req.connectionId = handle;
    EXPECT_TRUE(CallPath("ge1x_gripper/free_connection", &req, kJson).ok());
  }
  // A handle of 0 means the fixture's own, so this helper cannot send 0 itself.
  Answer Empty(const std::string& path, int32_t handle = 0) {
    dto::Ge1xGripperEmptyRequest req;
    req.connectionId = handle ? handle : handle_;
    return CallPath(path, &req, kJson);
  }
  template <class R>
  CallResult<R> EmptyFor(const std::string& path) {
    dto::Ge1xGripperEmptyRequest req;
    req.connectionId = handle_;
    return CallFor<R>(path, &req, kJson);
  }
  // Takes the address as int32, as the request does, so tests can pass values outside the 16-bit
  // register range.
  Answer Read(int32_t address) {
    dto::Ge1xGripperReadRegisterRequest req;
    req.connectionId = handle_;
    req.registerAddress = address;
    return CallPath("ge1x_gripper/read_register", &req, kJson);
  }
  Answer Write(int32_t address, int32_t data) {
    dto::Ge1xGripperWriteRegisterRequest req;
    req.connectionId = handle_;
    req.registerAddress = address;
    req.data = data;
    return CallPath("ge1x_gripper/write_register", &req, kJson);
  }
  Answer Move(double position, bool wait) {
    dto::Ge1xGripperMoveRequest req;
    req.connectionId = handle_;
    req.position = position;
    req.waitUntilIdle = wait;
    return CallPath("ge1x_gripper/move", &req, kJson);
  }
  Answer Home(bool wait) {
    dto::Ge1xGripperWaitUntilIdleRequest req;
    req.connectionId = handle_;
    req.waitUntilIdle = wait;
    return CallPath("ge1x_gripper/home", &req, kJson);
  }
  // A failed request is reported as a test failure, and the returned state is then just the
  // record's default.
  dto::ProductGe1xGripperState State() {
    auto r = EmptyFor<dto::Ge1xGripperGetStateResponse>("ge1x_gripper/get_state");
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.value;
  }
  static void ExpectError(const Answer& a, Errors kind, const std::string& message) {
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.envelope.errorType, kind) << a.envelope.errorMessage;
    EXPECT_EQ(a.envelope.errorMessage, message);
  }

  // As a member it outlives TearDown, so the port still exists while the connection is being
  // freed.
  GripperPeer peer_;
  int32_t handle_ = 0;
};

// The addresses are the nearest ones outside 1 to 247. They are sent with a timeout that is
// invalid too, which fixes the order of the checks: address first, then timeout.
TEST_F(Gripper, OpenChecksArgumentsAndProbesTheGripper) {
  for (int32_t address : {0, 248}) {
    auto r = OpenResult(peer_.Port(), address, 0);
    EXPECT_EQ(r.error(), Errors::InvalidArgument);
    EXPECT_EQ(r.message(), "Device address must be between 1 and 247");
  }
  auto timeout = OpenResult(peer_.Port(), 1, 0);
  EXPECT_EQ(timeout.message(), "Timeout must be a positive integer");
  // The probe register was read when the fixture opened.
  peer_.ClearLog();
  auto other = OpenResult("/dev/quarnkit-no-such-port", 1, 100);
  EXPECT_EQ(other.error(), Errors::ConnectionFailed);
  // Just the start of the message is compared, as what follows depends on the cause. A missing
  // device fails on opening, while a tcp address is refused one step earlier, on creating the
  // connection.
  EXPECT_EQ(other.message().rfind("Failed to open GE1x Gripper connection: ", 0), 0u) << other.message();
  auto scheme = OpenResult("tcp://127.0.0.1:502", 1, 100);
  EXPECT_EQ(scheme.error(), Errors::ConnectionFailed);
  EXPECT_EQ(scheme.message().rfind("Failed to create GE1x Gripper connection: ", 0), 0u) << scheme.message();
  EXPECT_TRUE(peer_.Log().empty());
}

TEST_F(Gripper, ExplicitAddressReachesTheSamePortAfterFree) {
  Free(handle_);
  // The line is closed in the background; the port is free again soon.
  CallResult<dto::IntResponse> r;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Retries for up to 5 s, and only while the port is reported busy; another error ends the loop
  // and fails the check below.
  do {
    r = OpenResult("rtu://" + peer_.Port(), 1, kAnswerLimit);
  } while (!r.ok() && r.error() == Errors::SerialPortBusy && std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(r.ok()) << r.message();
  // Stored so that TearDown frees the new connection; the old handle is already gone.
  handle_ = r.record.value;
  // SetUp emptied the log and busy attempts leave nothing in it, so the single entry is the probe
  // read of the successful open.
  ASSERT_EQ(peer_.Log().size(), 1u);
  EXPECT_EQ(peer_.Log()[0].address, 0x0302);
}

// The fixture already holds this port, so a second open from the same process gets the busy error
// and its advice to the user.
TEST_F(Gripper, PortInUseIsBusy) {
  auto r = OpenResult(peer_.Port(), 1, kAnswerLimit);
  EXPECT_EQ(r.error(), Errors::SerialPortBusy);
  EXPECT_EQ(r.message(),
            "Cannot open serial port: Port is likely already opened by another application. Please close the "
            "application that is using the port.");
}

// Stands outside the fixture, whose SetUp needs a gripper that answers. It therefore resets the
// library itself, before and after.
TEST(GripperOpen, SilentGripperLeavesNoHandle) {
  ResetLibrary();
  Qrn().set_serialization_mode(kJson);
  GripperPeer peer;
  peer.SetSilent(true);
  dto::Ge1xGripperOpenConnectionRequest req;
  req.portName = peer.Port();
  req.deviceAddress = 1;
  // Kept short because the silent open has to wait it out; the second open goes back to the normal
  // limit.
  req.timeout = 100;
  auto r = CallFor<dto::IntResponse>("ge1x_gripper/open_connection", &req, kJson);
  EXPECT_EQ(r.error(), Errors::ConnectionFailed);
  EXPECT_EQ(r.message(),
            "Failed to communicate with GE1x Gripper. Ensure the port is correct and that the gripper is "
            "connected.");
  // The port was closed again: it opens at once once the gripper answers.
  peer.SetSilent(false);
  req.timeout = kAnswerLimit;
  auto ok = CallFor<dto::IntResponse>("ge1x_gripper/open_connection", &req, kJson);
  ASSERT_TRUE(ok.ok()) << ok.message();
  dto::Ge1xGripperEmptyRequest free;
  free.connectionId = ok.record.value;
  EXPECT_TRUE(CallPath("ge1x_gripper/free_connection", &free, kJson).ok());
  ResetLibrary();
}

// Closing and freeing can be repeated and accept unknown handles. Closing keeps the handle, so a
// read fails with InternalError; after freeing, the handle is unknown and requests report
// ConnectionClosed.
TEST_F(Gripper, CloseAndFreeHandles) {
  EXPECT_TRUE(Empty("ge1x_gripper/close_connection", 99999).ok());
  EXPECT_TRUE(Empty("ge1x_gripper/free_connection", 99999).ok());
  EXPECT_TRUE(Empty("ge1x_gripper/close_connection").ok());
  // The handle stays, the line is closed.
  auto closed = Read(0x0200);
  EXPECT_EQ(closed.envelope.errorType, Errors::InternalError);
  EXPECT_TRUE(Empty("ge1x_gripper/close_connection").ok());
  Free(handle_);
  Free(handle_);
  ExpectError(Read(0x0200), Errors::ConnectionClosed, "Connection has been closed");
  ExpectError(Move(10, false), Errors::ConnectionClosed, "Connection has been closed");
}

// Separates two sources of refusal: the library's own range checks, which must leave the gripper's
// log empty, and the gripper's error replies, which come back as InvalidArgument with different
// texts.
TEST_F(Gripper, RawRegisters) {
  ExpectError(Read(65536), Errors::InvalidArgument, "Register address must be between 0 and FFFF");
  ExpectError(Read(-1), Errors::InvalidArgument, "Register address must be between 0 and FFFF");
  ExpectError(Write(0x0101, 32768), Errors::InvalidArgument,
              "Data must fit in a signed 16-bit integer (-32768 to 32767)");
  ExpectError(Write(-1, 0), Errors::InvalidArgument, "Register address must be between 0 and FFFF");
  EXPECT_TRUE(peer_.Log().empty());

  EXPECT_TRUE(Write(0x0101, 40).ok());
  EXPECT_EQ(peer_.Get(0x0101), 40);
  // Registers are signed 16-bit values, so -1 must not come back as 65535.
  peer_.Set(0x0204, -1);
  dto::Ge1xGripperReadRegisterRequest req;
  req.connectionId = handle_;
  req.registerAddress = 0x0204;
  auto neg = CallFor<dto::IntResponse>("ge1x_gripper/read_register", &req, kJson);
  ASSERT_TRUE(neg.ok()) << neg.message();
  EXPECT_EQ(neg.record.value, -1);
  // The gripper's own refusals.
  ExpectError(Read(0x0102), Errors::InvalidArgument, "Invalid register address");
  // 5 passes the library's 16-bit check, but the force register takes 20 and up, so it is the
  // gripper that refuses.
  ExpectError(Write(0x0101, 5), Errors::InvalidArgument, "Invalid data");
  ExpectError(Write(0x0411, -32768), Errors::InvalidArgument, "Invalid data");
  // Comes last because the gripper stays silent from here on and the read uses up the whole time
  // limit.
  peer_.SetSilent(true);
  ExpectError(Read(0x0200), Errors::RequestTimeout, "Device has not responded in given timeout");
}

// The state comes from two registers: homing at 0x0200, then gripping at 0x0201. The second is
// read just when the first holds 1, which the number of logged requests confirms.
TEST_F(Gripper, StatusDecoding) {
  struct Case {
    int16_t homing, gripping;
    dto::ProductGe1xGripperState state;
    bool grippingRead;
  };
  using S = dto::ProductGe1xGripperState;
  // Rows pair the two raw values with the state they must give. With homing at 0 or 2 the gripping
  // value 1 has no effect; with homing at 1 a gripping value of -1 still means that there is no
  // reference position.
  for (const Case& c : std::vector<Case>{{-1, 2, S::NoReferencePosition, false},
                                         {0, 1, S::NoReferencePosition, false},
                                         {2, 1, S::Homing, false},
                                         {1, -1, S::NoReferencePosition, true},
                                         {1, 0, S::Moving, true},
                                         {1, 1, S::Idle, true},
                                         {1, 2, S::ObjectDetected, true},
                                         {1, 3, S::ObjectDropped, true}}) {
    peer_.Set(0x0200, c.homing);
    peer_.Set(0x0201, c.gripping);
    peer_.ClearLog();
    EXPECT_EQ(State(), c.state) << c.homing << "/" << c.gripping;
    EXPECT_EQ(peer_.Log().size(), c.grippingRead ? 2u : 1u);
  }
  // 5 and, below, 4 lie outside the known values of their registers. The message names the
  // register that could not be decoded.
  peer_.Set(0x0200, 5);
  auto bad = Empty("ge1x_gripper/get_state");
  ExpectError(bad, Errors::InvalidResponse, "Received a different message type (Homing State) when expecting a reply.");
  peer_.Set(0x0200, 1);
  peer_.Set(0x0201, 4);
  ExpectError(Empty("ge1x_gripper/get_state"), Errors::InvalidResponse,
              "Received a different message type (Gripping State) when expecting a reply.");

  auto homed = EmptyFor<dto::BoolResponse>("ge1x_gripper/is_homed");
  EXPECT_TRUE(homed.ok() && homed.record.value);
  // 2 means that homing is still running, which does not count as homed.
  peer_.Set(0x0200, 2);
  EXPECT_FALSE(EmptyFor<dto::BoolResponse>("ge1x_gripper/is_homed").record.value);

  // Positions are held in tenths: 505 reads as 50.5, and small negative readings are passed on
  // rather than clamped.
  for (auto [raw, position] : std::vector<std::pair<int16_t, double>>{{505, 50.5}, {-3, -0.3}, {1000, 100}}) {
    peer_.Set(0x0202, raw);
    auto p = EmptyFor<dto::DoubleResponse>("ge1x_gripper/get_position");
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_DOUBLE_EQ(p.record.value, position);
  }
  EXPECT_EQ(EmptyFor<dto::IntResponse>("ge1x_gripper/get_current").record.value, 120);
  // The register counts presets from 0 and the library from 1. The sum is kept in 16 bits, so
  // 32767 comes out as -32768.
  peer_.Set(0x0412, 0);
  EXPECT_EQ(EmptyFor<dto::IntResponse>("ge1x_gripper/get_io_input_preset_number").record.value, 1);
  peer_.Set(0x0412, 32767);
  EXPECT_EQ(EmptyFor<dto::IntResponse>("ge1x_gripper/get_io_input_preset_number").record.value, -32768);

  peer_.Set(0x0205, 33);
  auto code = EmptyFor<dto::Ge1xGripperGetErrorResponse>("ge1x_gripper/get_error");
  EXPECT_EQ(code.record.value, dto::ProductGe1xGripperError::EncoderCommunicationError);
  EXPECT_EQ(peer_.Get(0x0205), 33);  // reading does not clear it
  // 5 is no known error code, so it is refused instead of being passed on as a number; clear_error
  // then sets the register to 0.
  peer_.Set(0x0205, 5);
  ExpectError(Empty("ge1x_gripper/get_error"), Errors::InvalidResponse,
              "Received a different message type (Error) when expecting a reply.");
  EXPECT_TRUE(Empty("ge1x_gripper/clear_error").ok());
  EXPECT_EQ(peer_.Get(0x0205), 0);
}

TEST_F(Gripper, HomeThenMoveWaitsThroughThePolls) {
  peer_.Set(0x0402, 1);  // I/O control on
  ASSERT_TRUE(Home(true).ok());
  // The order matters: I/O control is switched off, the driver enabled, homing started, and I/O
  // control put back once the motion is over.
  EXPECT_EQ(peer_.Writes(), (Writes{{0x0402, 0}, {0x050F, 1}, {0x0100, 1}, {0x0402, 1}}));
  EXPECT_EQ(State(), dto::ProductGe1xGripperState::Idle);

  peer_.SetMotionPolls(4);
  // Taken before the move because the counter runs on from homing; the difference shows that the
  // move polled until the motion had ended.
  const int before = peer_.StatePolls();
  ASSERT_TRUE(Move(12.37, true).ok());
  // Tenths are cut off, not rounded: 12.37 times 10 is 123.7 and is sent as 123.
  EXPECT_EQ(peer_.Get(0x0103), 123);
  EXPECT_EQ(peer_.Get(0x0202), 123);
  EXPECT_GE(peer_.StatePolls() - before, 4);
  EXPECT_EQ(State(), dto::ProductGe1xGripperState::Idle);

  for (double p : {0.0, 100.0}) {
    EXPECT_TRUE(Move(p, true).ok());
    EXPECT_EQ(peer_.Get(0x0103), static_cast<int16_t>(p * 10));
  }
  peer_.ClearLog();
  // 100.05 would be cut to 1000, a valid register value, so the range check has to look at the
  // position before it is scaled.
  for (double p : {100.05, -0.1}) {
    ExpectError(Move(p, true), Errors::InvalidArgument, "Position must be between 0 and 100");
  }
  // Not a number travels in BSON only.
  Qrn().set_serialization_mode(0);
  dto::Ge1xGripperMoveRequest nan;
  nan.connectionId = handle_;
  // NaN compares false with both limits, so a check for "below 0 or above 100" alone would let it
  // through.
  nan.position = std::nan("");
  ExpectError(CallPath("ge1x_gripper/move", &nan, 0), Errors::InvalidArgument, "Position must be between 0 and 100");
  Qrn().set_serialization_mode(kJson);
  EXPECT_TRUE(peer_.Log().empty());

  peer_.SetObjectInTheWay(true);
  // Stopping at an object counts as a successful move; the state tells the caller that the target
  // was not reached.
  ASSERT_TRUE(Move(80, true).ok());
  EXPECT_EQ(State(), dto::ProductGe1xGripperState::ObjectDetected);
}

TEST_F(Gripper, HomeRestoresIoControlAlsoOnFailure) {
  peer_.Set(0x0402, 1);
  peer_.SetErrorAfterMotion(3);
  ExpectError(Home(true), Errors::Ge1xGripperMovementFailed, "Overcurrent");
  // Writing 1 to 0x0503 clears the error. I/O control is restored after that, so a failed homing
  // leaves the setting as it was found.
  EXPECT_EQ(peer_.Writes(), (Writes{{0x0402, 0}, {0x050F, 1}, {0x0100, 1}, {0x0503, 1}, {0x0402, 1}}));
  peer_.SetErrorAfterMotion(0);
  peer_.Set(0x0402, 0);
  peer_.ClearLog();
  ASSERT_TRUE(Home(false).ok());
  // With I/O control already off, homing does not touch 0x0402 at all, neither before nor after.
  EXPECT_EQ(peer_.Writes(), (Writes{{0x050F, 1}, {0x0100, 1}}));
  ASSERT_TRUE(Empty("ge1x_gripper/wait_until_idle").ok());
  EXPECT_EQ(State(), dto::ProductGe1xGripperState::Idle);
}

TEST_F(Gripper, MovementErrorsAreClearedAndReported) {
  // Not waiting still reads the error code once.
  peer_.Set(0x0205, 3);
  ExpectError(Move(50, false), Errors::Ge1xGripperMovementFailed, "Overcurrent");
  EXPECT_EQ(peer_.Writes(), (Writes{{0x0103, 500}, {0x0503, 1}}));
  EXPECT_EQ(peer_.Get(0x0205), 0);

  // Never homed: the wait ends at once.
  peer_.ClearLog();
  EXPECT_TRUE(Empty("ge1x_gripper/wait_until_idle").ok());
  // Without a reference position there is no motion to wait for, so one state read is enough; the
  // error code is still checked before the call succeeds.
  ASSERT_EQ(peer_.Log().size(), 2u);  // homing state, error code
  EXPECT_EQ(peer_.Log()[1].address, 0x0205);

  dto::Ge1xGripperActivatePresetRequest preset;
  preset.connectionId = handle_;
  preset.presetNumber = 5;
  ExpectError(CallPath("ge1x_gripper/activate_preset", &preset, kJson), Errors::InvalidArgument,
              "Preset number must be between 1 and 4");
  ASSERT_TRUE(Home(true).ok());
  // Each preset takes three registers, position, force and speed. Preset 3 starts at 0x040B, and
  // 700 stands for position 70.0.
  peer_.Set(0x040B, 700);
  preset.presetNumber = 3;
  preset.waitUntilIdle = true;
  ASSERT_TRUE(CallPath("ge1x_gripper/activate_preset", &preset, kJson).ok());
  EXPECT_EQ(peer_.Get(0x0202), 700);
}

TEST_F(Gripper, StopEndsAWaitingMoveFromAnotherThread) {
  ASSERT_TRUE(Home(true).ok());
  // So many polls that the move cannot end by itself within the test; it has to be ended by the
  // stop request.
  peer_.SetMotionPolls(1000000);
  Answer moved;
  std::thread mover([&] { moved = Move(90, true); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (peer_.StatePolls() < 10 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  dto::Ge1xGripperWaitUntilIdleRequest stop;
  stop.connectionId = handle_;
  stop.waitUntilIdle = true;
  EXPECT_TRUE(CallPath("ge1x_gripper/stop", &stop, kJson).ok());
  // The other thread writes the move's answer, so it may be read only after the join. A stopped
  // move counts as success, not as an error.
  mover.join();
  EXPECT_TRUE(moved.ok()) << moved.envelope.errorMessage;
  EXPECT_EQ(State(), dto::ProductGe1xGripperState::Idle);
}

TEST_F(Gripper, DriverEnableAndDisable) {
  struct Case {
    const char* path;
    int16_t before;
    Writes writes;
  };
  // A driver already in the wanted state is switched to the opposite one first and then back,
  // which gives two writes; otherwise a single write is enough.
  for (const Case& c : std::vector<Case>{{"ge1x_gripper/driver_enable", 1, {{0x050F, 0}, {0x050F, 1}}},
                                         {"ge1x_gripper/driver_enable", 0, {{0x050F, 1}}},
                                         {"ge1x_gripper/driver_disable", 0, {{0x050F, 1}, {0x050F, 0}}},
                                         {"ge1x_gripper/driver_disable", 1, {{0x050F, 0}}}}) {
    peer_.Set(0x050F, c.before);
    peer_.ClearLog();
    EXPECT_TRUE(Empty(c.path).ok()) << c.path;
    EXPECT_EQ(peer_.Writes(), c.writes) << c.path << " " << c.before;
  }
  // 2 is neither on nor off. The register is read before anything is written, so the request fails
  // without changing the driver.
  peer_.Set(0x050F, 2);
  peer_.ClearLog();
  ExpectError(Empty("ge1x_gripper/driver_enable"), Errors::InvalidResponse,
              "Received a different message type (Driver Enabled) when expecting a reply.");
  EXPECT_TRUE(peer_.Writes().empty());
}

TEST_F(Gripper, ForceAndSpeedRanges) {
  struct Case {
    const char* path;
    int32_t value;
    const char* error;  // null: accepted
  };
  // Values on both sides of the limits: 19 and 101 are refused for force while 20 and 100 pass;
  // speed starts at 1. A refused value must not cause any traffic.
  for (const Case& c : std::vector<Case>{{"ge1x_gripper/set_force", 19, "Force must be between 20 and 100"},
                                         {"ge1x_gripper/set_force", 101, "Force must be between 20 and 100"},
                                         {"ge1x_gripper/set_force", 20, nullptr},
                                         {"ge1x_gripper/set_force", 100, nullptr},
                                         {"ge1x_gripper/set_speed", 0, "Speed must be between 1 and 100"},
                                         {"ge1x_gripper/set_speed", 1, nullptr}}) {
    peer_.ClearLog();
    // Force and speed have separate request types and registers, 0x0101 and 0x0104, so the path
    // decides which record is filled.
    bool force = std::string(c.path) == "ge1x_gripper/set_force";
    Answer a;
    if (force) {
      dto::Ge1xGripperSetForceRequest req;
      req.connectionId = handle_;
      req.force = c.value;
      a = CallPath(c.path, &req, kJson);
    } else {
      dto::Ge1xGripperSetSpeedRequest req;
      req.connectionId = handle_;
      req.speed = c.value;
      a = CallPath(c.path, &req, kJson);
    }
    if (c.error) {
      ExpectError(a, Errors::InvalidArgument, c.error);
      EXPECT_TRUE(peer_.Log().empty());
    } else {
      EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
      EXPECT_EQ(peer_.Writes(), (Writes{{force ? 0x0101 : 0x0104, static_cast<int16_t>(c.value)}}));
    }
  }
}

TEST_F(Gripper, SettingsAreWrittenAndSavedOnlyWhenChanged) {
  dto::Ge1xGripperSetHomeDirectionRequest dir;
  dir.connectionId = handle_;
  dir.direction = dto::ProductGe1xGripperDirection::Open;
  dir.saveToFlash = true;
  // The gripper already homes in the open direction, so nothing is written, and the save is
  // skipped as well although saveToFlash is set.
  EXPECT_TRUE(CallPath("ge1x_gripper/set_home_direction", &dir, kJson).ok());
  EXPECT_TRUE(peer_.Writes().empty());
  dir.direction = dto::ProductGe1xGripperDirection::Close;
  EXPECT_TRUE(CallPath("ge1x_gripper/set_home_direction", &dir, kJson).ok());
  // The setting goes out first, then the write to 0x0300 that saves it; the other way round the
  // old value would be saved.
  EXPECT_EQ(peer_.Writes(), (Writes{{0x0301, 1}, {0x0300, 1}}));

  peer_.ClearLog();
  dto::Ge1xGripperSetAutoHomeRequest autoHome;
  autoHome.connectionId = handle_;
  autoHome.enabled = true;
  EXPECT_TRUE(CallPath("ge1x_gripper/set_auto_home", &autoHome, kJson).ok());
  dto::Ge1xGripperSetIoEnabledRequest io;
  io.connectionId = handle_;
  io.enabled = true;
  EXPECT_TRUE(CallPath("ge1x_gripper/set_io_enabled", &io, kJson).ok());
  // Neither request asks for saving, so the two settings are written without a write to 0x0300.
  EXPECT_EQ(peer_.Writes(), (Writes{{0x0504, 1}, {0x0402, 1}}));

  dto::Ge1xGripperSetIoInputFilterRequest filter;
  filter.connectionId = handle_;
  // The duration goes into one signed 16-bit register, so the range ends at 32767; the two bad
  // values lie just outside it.
  for (int32_t bad : {32768, -1}) {
    filter.duration = bad;
    ExpectError(CallPath("ge1x_gripper/set_io_input_filter", &filter, kJson), Errors::InvalidArgument,
                "Duration must be between 0 and 32767");
  }
  filter.duration = 32767;
  EXPECT_TRUE(CallPath("ge1x_gripper/set_io_input_filter", &filter, kJson).ok());
  EXPECT_EQ(peer_.Get(0x0411), 32767);
}

TEST_F(Gripper, PresetsWriteOnlyChangedRegisters) {
  dto::Ge1xGripperSetPresetRequest req;
  req.connectionId = handle_;
  req.presetNumber = 5;
  // The position is invalid too; the expected message shows that the preset number is checked
  // first.
  req.position = -1;
  ExpectError(CallPath("ge1x_gripper/set_preset", &req, kJson), Errors::InvalidArgument,
              "Preset number must be between 1 and 4");
  req.presetNumber = 2;
  req.position = 0;
  req.force = 50;
  req.speed = 50;
  req.saveToFlash = true;
  EXPECT_TRUE(CallPath("ge1x_gripper/set_preset", &req, kJson).ok());
  // The gripper already holds these three values, so neither they nor the save request are sent.
  EXPECT_TRUE(peer_.Writes().empty());
  req.speed = 70;
  EXPECT_TRUE(CallPath("ge1x_gripper/set_preset", &req, kJson).ok());
  // Just the speed differs, so one register of preset 2 is written, followed by the save.
  EXPECT_EQ(peer_.Writes(), (Writes{{0x040A, 70}, {0x0300, 1}}));
  peer_.ClearLog();
  req.presetNumber = 4;
  req.position = 33.39;
  req.force = 90;
  req.saveToFlash = false;
  EXPECT_TRUE(CallPath("ge1x_gripper/set_preset", &req, kJson).ok());
  // The position is cut to tenths as in a move: 33.39 becomes 333. All three values are new to
  // preset 4, and without saveToFlash no write to 0x0300 follows.
  EXPECT_EQ(peer_.Writes(), (Writes{{0x040E, 333}, {0x040F, 90}, {0x0410, 70}}));
}

TEST_F(Gripper, SavingWaitsForTheGripperToAnswer) {
  // Silent for a few reads, then answering: the save succeeds.
  peer_.SetSilentSaveReads(3);
  dto::Ge1xGripperSetAutoHomeRequest autoHome;
  autoHome.connectionId = handle_;
  autoHome.enabled = true;
  autoHome.saveToFlash = true;
  EXPECT_TRUE(CallPath("ge1x_gripper/set_auto_home", &autoHome, kJson).ok());

  // Silent for good: given up after 5 s, the setting stays written.
  peer_.SetSilentSaveReads(-1);
  autoHome.enabled = false;
  const auto start = std::chrono::steady_clock::now();
  ExpectError(CallPath("ge1x_gripper/set_auto_home", &autoHome, kJson), Errors::DeviceFailed,
              "Device did not respond after saving settings to flash.");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the library keeps trying for the full 5 s; the upper one leaves two
  // seconds for slow machines.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(7));
  // The register was changed before the save began, and a failed save does not take it back.
  EXPECT_EQ(peer_.Get(0x0504), 0);
}

// Calibration uses the same start register as homing with a different value, and saves to flash by
// itself when it succeeds.
TEST_F(Gripper, CalibrateWaitsAndSaves) {
  ASSERT_TRUE(Empty("ge1x_gripper/calibrate").ok());
  EXPECT_EQ(peer_.Writes(), (Writes{{0x050F, 1}, {0x0100, 0xA5}, {0x0300, 1}}));
  EXPECT_EQ(State(), dto::ProductGe1xGripperState::Idle);
  peer_.ClearLog();
  peer_.SetErrorAfterMotion(36);
  ExpectError(Empty("ge1x_gripper/calibrate"), Errors::Ge1xGripperMovementFailed, "FlashChipError");
  // After a failed motion the error is cleared and the write to 0x0300 is missing, so a failed
  // calibration is not saved.
  EXPECT_EQ(peer_.Writes(), (Writes{{0x050F, 1}, {0x0100, 0xA5}, {0x0503, 1}}));
}

// When no thread can start, the close of a freed connection runs on the
// caller: the port is free again as soon as the free returns. Runs in a
// child process whose thread starts fail (the simulated gripper starts
// before).
TEST(GripperThreadStartsChild, DISABLED_FreeClosesOnTheCaller) {
  GripperPeer peer;
  ResetLibrary();
  Qrn().set_serialization_mode(kJson);
  dto::Ge1xGripperOpenConnectionRequest open;
  open.portName = peer.Port();
  open.deviceAddress = 1;
  open.timeout = kAnswerLimit;
  if (auto why = FailThreadStarts(); !why.empty()) GTEST_SKIP() << why;
  // The second round opens the same port straight away, without the retry loop used above. It
  // would be reported busy if the first close were still pending.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto opened = CallFor<dto::IntResponse>("ge1x_gripper/open_connection", &open, kJson);
    ASSERT_TRUE(opened.ok()) << opened.message();
    dto::Ge1xGripperEmptyRequest req;
    req.connectionId = opened.record.value;
    EXPECT_TRUE(CallPath("ge1x_gripper/free_connection", &req, kJson).ok());
  }
}

// Runs the disabled test by name in a child process, since making thread starts fail would affect
// the other tests in this one.
TEST(GripperThreadStarts, FreeClosesOnTheCallerWhenNoThreadStarts) {
  RunChildTest("GripperThreadStartsChild.DISABLED_FreeClosesOnTheCaller");
}

}  // namespace ge1xgrippertest
