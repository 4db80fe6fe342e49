// Single-axis movement through the C boundary, in both encodings, against
// the simulated chain: the commands each move request becomes, refusals
// before anything is sent, the fault check of replies, waits that end on a
// poll or an alert with their error precedence, the broadcast home and
// stop, busy and homed queries, parking, index positions and drivers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "dto/error_data.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_motion.h"
#include "support/device_chain.h"
#include "support/host_calls.h"

namespace movementpathstest {
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dto::AxisMoveType;
using dto::CyclicDirection;
using dto::Errors;

// The cyclic test compares this with the whole error message, so a change to the product's wording
// has to be made here too, down to the last full stop.
constexpr const char* kCyclicOnly =
    "Cyclic Direction and Extra Cycles arguments are only supported on devices in Cyclic mode. Consult the "
    "ASCII protocol manual for more information.";

// Fixture that gives each test its own simulated chain and one open TCP connection to it. The test
// parameter, read through mode(), picks the encoding: 1 is JSON and 0 the binary one. The helpers
// build requests for device 1 unless told otherwise, send them by path, and leave the checks to
// the test.
class MotionPaths : public QrnModeTest {
 protected:
  // The chain is built here, before SetUp runs, because Open needs its port. The default argument
  // lets gtest construct the fixture without options, while a derived fixture can pass its own
  // chain layout.
  explicit MotionPaths(DeviceChainOptions options = {}) : chain_(std::move(options)) {}
  void SetUp() override {
    QrnModeTest::SetUp();
    id_ = Open();
  }
  // Runs even after a failed ASSERT in the test body, so the connection is given back in that case
  // too. An id of 0 means nothing was opened.
  void TearDown() override {
    if (id_) {
      dto::InterfaceEmptyRequest req;
      req.interfaceId = id_;
      EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
    }
    // The polling period request names no connection, so the value is not tied to the one just
    // freed. Tests here set it anywhere from 20 to 10000 ms; putting back 50 keeps that from
    // changing the timing of the next test.
    SetIdlePollingPeriod(50);
    QrnModeTest::TearDown();
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal checks need a function returning void. A
  // failed open is therefore reported here, and the test still goes on with whatever id the record
  // holds.
  int32_t Open() {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = chain_.Port();
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.interfaceId;
  }
  void SetIdlePollingPeriod(int32_t ms) {
    dto::IntRequest req;
    req.value = ms;
    EXPECT_TRUE(CallPath("library/set_idle_polling_period", &req, mode()).ok());
  }

  // Speed, acceleration, the wait flag and the cyclic fields keep the defaults of the record.
  // Tests build on that: MoveOf(Abs, 100) goes out as "move abs 100" and returns without waiting
  // for the axis.
  dto::DeviceMoveRequest MoveOf(AxisMoveType type, double arg, int32_t axis = 1) {
    dto::DeviceMoveRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.axis = axis;
    r.type = type;
    r.arg = arg;
    return r;
  }
  // Takes the record by value, so a test can alter its own copy and send it again.
  Answer Move(dto::DeviceMoveRequest r) { return CallPath("device/move", &r, mode()); }
  // A template because stop and home have separate record types that share these four fields. The
  // stop record is the default; a home request has to name its type, as in
  // OnAxis<dto::DeviceHomeRequest>.
  template <class R = dto::DeviceStopRequest>
  Answer OnAxis(const std::string& path, int32_t axis, bool wait = false, int32_t device = 1) {
    R r;
    r.interfaceId = id_;
    r.device = device;
    r.axis = axis;
    r.waitUntilIdle = wait;
    return CallPath(path, &r, mode());
  }
  // Axis 0 asks about the device as a whole. The device number can be changed to address one that
  // is not on the chain.
  template <class Resp>
  CallResult<Resp> Query(const std::string& path, int32_t axis, int32_t device = 1) {
    dto::AxisEmptyRequest r;
    r.interfaceId = id_;
    r.device = device;
    r.axis = axis;
    return CallFor<Resp>(path, &r, mode());
  }
  Answer Plain(const std::string& path, int32_t axis) {
    dto::AxisEmptyRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.axis = axis;
    return CallPath(path, &r, mode());
  }
  // The commands the chain received since the last call.
  std::string History() {
    // The chain answers "OK" alone when it has recorded nothing, otherwise "OK " and the commands
    // joined by " | ". Cutting three characters turns "OK 1 1 home" into "1 1 home"; the size
    // check is needed because substr(3) on the two characters of "OK" would throw. Reading and
    // clearing are two steps, so call this when no request is still sending, or a command arriving
    // in between is lost.
    std::string h = chain_.Control("history");
    EXPECT_EQ(h.rfind("OK", 0), 0u) << h;
    EXPECT_EQ(chain_.Control("history clear"), "OK");
    return h.size() > 3 ? h.substr(3) : "";
  }
  // The axis idle at once, without flags, and the history empty.
  void Settle(int32_t axis = 1) {
    // Settings and positions are left alone, so what one case of a table sets is still there for
    // the next. A failed ASSERT in here leaves this helper but not the calling test.
    ASSERT_EQ(chain_.Control("busy 1 " + std::to_string(axis) + " 0"), "OK");
    ASSERT_EQ(chain_.Control("warn 1 " + std::to_string(axis) + " clear"), "OK");
    ASSERT_EQ(chain_.Control("history clear"), "OK");
  }
  // Waits until the chain has received a command with this text: its reply
  // has gone out, so what a later control line changes shows only in later
  // answers. False when it has not come within kEventually.
  bool Received(const std::string& command) {
    // Looks for the text anywhere in the history and does not clear it. The history must have been
    // emptied beforehand, usually by Settle, or an older command with the same text would match at
    // once. A prefix is enough: "1 1 move abs 50000" also finds the command with a speed after it.
    const auto until = Clock::now() + kEventually;
    while (chain_.Control("history").find(command) == std::string::npos) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  static std::string Msg(const Answer& a) { return a.envelope.errorMessage; }
  static Errors Kind(const Answer& a) { return a.envelope.errorType; }

  // Outlives TearDown, since gtest destroys the fixture afterwards, so the connection is freed
  // while the chain still exists.
  DeviceChain chain_;
  int32_t id_ = 0;
};

// ---- moves and the commands they send ----------------------------------------------------------

TEST_P(MotionPaths, MoveRequestsBecomeTheirCommands) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The cases with a direction run on axis 2, which needs a cycle distance to accept them; the
  // index case runs on axis 1 and needs an index distance.
  ASSERT_EQ(chain_.Control("set 1 2 limit.cycle.dist 3600"), "OK");
  ASSERT_EQ(chain_.Control("set 1 1 motion.index.dist 100"), "OK");
  struct Case {
    const char* name;
    dto::DeviceMoveRequest request;
    std::string sent;
    bool bsonOnly = false;  // JSON has no infinities
  };
  // A speed or acceleration of 0 stands for "not given" and adds no word to the command.
  // Acceleration comes after speed in the command, so an acceleration alone needs a speed in front
  // of it: rel 5 with acceleration 3 first reads maxspeed, gets 153600 and becomes "move rel 5
  // 153600 3". A vel move already has its speed as the argument and skips that query.
  auto with = [this](AxisMoveType type, double arg, double velocity, double accel, int32_t axis = 1) {
    auto r = MoveOf(type, arg, axis);
    r.velocity = velocity;
    r.acceleration = accel;
    return r;
  };
  // An absent cycle count and a count of 0 differ: std::nullopt adds nothing, while 0 is still
  // sent as "cycles 0".
  auto cyclic = [&](double arg, std::optional<CyclicDirection> direction, std::optional<int32_t> cycles) {
    auto r = MoveOf(AxisMoveType::Abs, arg, 2);
    r.cyclicDirection = direction;
    r.extraCycles = cycles;
    return r;
  };
  const Case cases[] = {
      {"max without speed", with(AxisMoveType::Max, 7, 0, 0), "1 1 move max"},
      {"abs with speed", with(AxisMoveType::Abs, 100, 20, 0), "1 1 move abs 100 20"},
      {"rel with acceleration takes maxspeed", with(AxisMoveType::Rel, 5, 0, 3),
       "1 1 get maxspeed | 1 1 move rel 5 153600 3"},
      {"vel with acceleration does not", with(AxisMoveType::Vel, 40, 0, 3), "1 1 move vel 40 3"},
      {"min with acceleration takes maxspeed", with(AxisMoveType::Min, 0, 0, 3),
       "1 1 get maxspeed | 1 1 move min 153600 3"},
      {"index", [&] {
         // An index move takes its target from argInt. The 99 in arg is a decoy that must not show
         // up in the command.
         auto r = MoveOf(AxisMoveType::Index, 99);
         r.argInt = 4;
         return r;
       }(),
       "1 1 move index 4"},
      {"infinite acceleration is sent as 0", with(AxisMoveType::Abs, 100, 500, kInf), "1 1 move abs 100 500 0",
       true},
      {"speed and acceleration", with(AxisMoveType::Rel, 2.5, 1000.5, 7), "1 1 move rel 2.5 1000.5 7"},
      {"shortest with extra cycles", cyclic(0, CyclicDirection::Shortest, 2), "1 2 move abs 0 shortest cycles 2"},
      {"positive", cyclic(10, CyclicDirection::Positive, std::nullopt), "1 2 move abs 10 pos"},
      {"negative", cyclic(10, CyclicDirection::Negative, 0), "1 2 move abs 10 neg cycles 0"},
      {"a direction outside the table adds no word", cyclic(10, static_cast<CyclicDirection>(7), 2),
       "1 2 move abs 10 cycles 2"},
  };
  for (const Case& c : cases) {
    if (c.bsonOnly && mode() == 1) continue;
    // Settles the axis the case uses. If it were still moving from the case before, the reply
    // would carry a flag for the interrupted movement, and reading it would add "warnings clear"
    // to the history compared below.
    Settle(c.request.axis);
    auto a = Move(c.request);
    EXPECT_TRUE(a.ok()) << c.name << ": " << Msg(a);
    EXPECT_EQ(History(), c.sent) << c.name;
  }
}

TEST_P(MotionPaths, MovesRefusedBeforeAnythingIsSent) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    dto::DeviceMoveRequest request;
    std::string message;  // "" when only the kind is checked
    bool bsonOnly = false;  // JSON has no NaN or infinities
  };
  // These three requests break one rule each: a cycle count without a direction, a type value that
  // the enum does not define, and a target that is not a number.
  auto cycles = MoveOf(AxisMoveType::Abs, 0);
  cycles.extraCycles = 2;
  auto type = MoveOf(static_cast<AxisMoveType>(9), 0);
  auto nan = MoveOf(AxisMoveType::Rel, std::nan(""));
  nan.acceleration = 3;  // not even "get maxspeed" goes out
  const Case cases[] = {
      {"extra cycles without a direction", cycles, "Cyclic Direction must be specified when Extra Cycles is used."},
      {"a move type outside the table", type, "Move type 9 is not one of the move types."},
      {"NaN", nan, "", true},
      {"infinite", MoveOf(AxisMoveType::Abs, kInf), "", true},
      {"beyond any integer", MoveOf(AxisMoveType::Abs, 1e19), ""},
      {"below any integer", MoveOf(AxisMoveType::Rel, -1e300), ""},
  };
  for (const Case& c : cases) {
    if (c.bsonOnly && mode() == 1) continue;
    Settle();
    auto a = Move(c.request);
    // The error kind alone could also come from the device; the empty history below is what proves
    // that the request was refused before sending.
    EXPECT_EQ(Kind(a), Errors::InvalidArgument) << c.name << ": " << Msg(a);
    if (!c.message.empty()) {
      EXPECT_EQ(Msg(a), c.message) << c.name;
    }
    EXPECT_EQ(History(), "") << c.name;
  }
  // The largest values a device takes still go out.
  Settle();
  // 9e18 still fits a signed 64-bit integer, whose largest value is about 9.22e18, while the 1e19
  // refused above does not. It goes out in full digits without an exponent, and the refusal now
  // comes from the device.
  EXPECT_EQ(Kind(Move(MoveOf(AxisMoveType::Abs, 9e18))), Errors::BadData);  // beyond the limits
  EXPECT_EQ(History(), "1 1 move abs 9000000000000000000");
}

TEST_P(MotionPaths, CyclicRejectionsBecomeTheCyclicModeError) {
  // A direction on an axis that is not cyclic: the device refuses it.
  Settle();
  // Axis 1 has no cycle distance set in this test, so the chain itself rejects the direction. The
  // library then answers with its own explanation instead of the device's rejection.
  auto r = MoveOf(AxisMoveType::Abs, 10);
  r.cyclicDirection = CyclicDirection::Positive;
  auto a = Move(r);
  EXPECT_EQ(Kind(a), Errors::InvalidArgument);
  EXPECT_EQ(Msg(a), kCyclicOnly);
  // The same rejection of a move without cyclic arguments is the device's own.
  Settle();
  // Forces the same rejection on a command without a direction or cycles. The special message
  // would mislead here, so the rejection has to come through with the command text in it.
  ASSERT_EQ(chain_.Control("next 1 reject CYCLICONLY"), "OK");
  a = Move(MoveOf(AxisMoveType::Abs, 10));
  EXPECT_EQ(Kind(a), Errors::CommandFailed);
  EXPECT_EQ(Msg(a).rfind("Command \"move abs 10\" rejected: CYCLICONLY: ", 0), 0u) << Msg(a);
}

TEST_P(MotionPaths, FaultFlagsOfTheReplyAreReadClearedAndFail) {
  Settle();
  ASSERT_EQ(chain_.Control("warn 1 1 FS"), "OK");
  ASSERT_EQ(chain_.Control("warn 1 1 WL"), "OK");
  ASSERT_EQ(chain_.Control("warn 1 1 WR"), "OK");
  auto a = Move(MoveOf(AxisMoveType::Abs, 100));  // no wait: the axis is not polled
  EXPECT_EQ(Kind(a), Errors::MovementFailed);
  EXPECT_EQ(Msg(a),
            "Movement may have failed because fault was observed: Stalled and Stopped (FS), Unexpected Limit "
            "Trigger (WL).");
  dto::ExceptionsMovementFailedExceptionData detail;
  a.Record(detail, mode());
  // The warnings list holds every flag that was raised, WR included, while the reason and the
  // message name just the two faults.
  EXPECT_EQ(detail.warnings, (std::vector<std::string>{"FS", "WL", "WR"}));
  EXPECT_EQ(detail.reason, "Stalled and Stopped (FS), Unexpected Limit Trigger (WL)");
  EXPECT_EQ(detail.device, 1);
  EXPECT_EQ(detail.axis, 1);
  // The one extra command both fetches the flags and clears them. No status request follows, which
  // shows that the fault was noticed from the reply to the move itself.
  EXPECT_EQ(History(), "1 1 move abs 100 | 1 1 warnings clear");
  EXPECT_EQ(chain_.Control("get 1 1 pos").substr(0, 3), "OK ");

  // A fault the table does not know is still a fault; warnings alone are not.
  Settle();
  ASSERT_EQ(chain_.Control("warn 1 1 FX"), "OK");
  a = Move(MoveOf(AxisMoveType::Rel, 1));
  EXPECT_EQ(Msg(a), "Movement may have failed because fault was observed: Unknown fault (FX).");
  Settle();
  // A plain warning also leads to "warnings clear", as the history below shows, but the move still
  // succeeds.
  ASSERT_EQ(chain_.Control("warn 1 1 WR"), "OK");
  EXPECT_TRUE(Move(MoveOf(AxisMoveType::Rel, 1)).ok());
  EXPECT_EQ(History(), "1 1 move rel 1 | 1 1 warnings clear");
}

TEST_P(MotionPaths, SinusoidsHomeAndStop) {
  // A count of 0 is left out of the command, so "move sin 100 50" has no end of its own and needs
  // a stop. Any other count used here is added as the last word, as in "move sin 100 50 2.5".
  auto sin = [this](double count, bool wait) {
    dto::DeviceMoveSinRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.axis = 2;
    r.amplitude = 100;
    r.period = 50;
    r.count = count;
    r.waitUntilIdle = wait;
    return CallPath("device/move_sin", &r, mode());
  };
  Settle(2);
  EXPECT_TRUE(sin(0, false).ok());
  EXPECT_TRUE(OnAxis("device/move_sin_stop", 2).ok());
  EXPECT_EQ(History(), "1 2 move sin 100 50 | 1 2 move sin stop");
  Settle(2);
  EXPECT_TRUE(sin(2.5, false).ok());
  EXPECT_TRUE(OnAxis("device/stop", 2).ok());
  EXPECT_TRUE(OnAxis<dto::DeviceHomeRequest>("device/home", 2).ok());
  // "home" replaces the stop still decelerating: its reply carries NI,
  // which is read and cleared, and is no fault.
  EXPECT_EQ(History(), "1 2 move sin 100 50 2.5 | 1 2 stop | 1 2 home | 1 2 warnings clear");
  Settle(2);
  // Pins the number format of the count: 1e6 is written "1e+06", unlike the position of a move,
  // which is written in full digits.
  EXPECT_TRUE(sin(1e6, false).ok());
  EXPECT_EQ(History(), "1 2 move sin 100 50 1e+06");
}

// ---- waiting for a movement --------------------------------------------------------------------

TEST_P(MotionPaths, AWaitEndsOnTheIdleAlertOrOnAPoll) {
  // With alerts the wait ends when the alert comes, long before the next
  // poll would; without, at the first poll that finds the axis idle.
  SetIdlePollingPeriod(2000);
  // At 0.2 s the move ends far ahead of the first 2 s poll. The 1.5 s bound below lies between the
  // two, so a wait that depended on polling would miss it.
  auto r = MoveOf(AxisMoveType::Abs, 2000);
  r.velocity = 16384;  // 0.2 s
  r.waitUntilIdle = true;
  Settle();
  auto start = Clock::now();
  auto a = Move(r);
  EXPECT_TRUE(a.ok()) << Msg(a);
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(chain_.Control("get 1 1 pos"), "OK 2000");
  EXPECT_EQ(History(), "1 1 move abs 2000 16384 | 1 1");

  ASSERT_EQ(chain_.Control("set 1 0 comm.alert 0"), "OK");
  SetIdlePollingPeriod(20);
  // The axis stands at 2000 after the first move, so going back to 0 takes another 0.2 s. That
  // leaves room for about ten polls at 20 ms. The exact number depends on timing, so the check
  // below compares just the start of the history with three of them.
  r.arg = 0;
  Settle();
  a = Move(r);
  EXPECT_TRUE(a.ok()) << Msg(a);
  EXPECT_EQ(chain_.Control("get 1 1 pos"), "OK 0");
  const std::string polls = History();
  EXPECT_EQ(polls.rfind("1 1 move abs 0 16384 | 1 1 | 1 1 | 1 1", 0), 0u) << polls;
}

TEST_P(MotionPaths, WaitFailuresFollowFaultThenManualControlThenNewCommand) {
  ASSERT_EQ(chain_.Control("set 1 0 comm.alert 0"), "OK");  // the flags come from polls
  SetIdlePollingPeriod(20);
  // The order inside flags matters, because the list in the error detail is compared with it
  // element by element. The first two rows each raise two flags, and the message names the one
  // that wins: a fault over manual control, and manual control over a new command.
  struct Case {
    std::vector<std::string> flags;
    std::optional<Errors> kind;  // none: the wait ends well
    std::string message;
  } cases[] = {
      {{"NC", "FS"}, Errors::MovementFailed, "Movement may have failed because fault was observed: Stalled and Stopped (FS)."},
      {{"NI", "NC"}, Errors::MovementInterrupted, "Movement was interrupted by: Manual control."},
      {{"NI"}, Errors::MovementInterrupted, "Movement was interrupted by: New command."},
      {{"WR"}, std::nullopt, ""},  // a warning alone ends nothing
  };
  for (const Case& c : cases) {
    Settle();
    auto r = MoveOf(AxisMoveType::Abs, 300000);
    r.velocity = 1638.4;  // 30 s
    r.waitUntilIdle = true;
    // The future comes from std::async, so its destructor blocks until the move returns. It is
    // declared after r, which it uses by reference, and is therefore destroyed first; an ASSERT
    // leaving the loop early cannot leave the thread with a dangling request.
    auto pending = std::async(std::launch::async, [&] { return Move(r); });
    // Raising the flags before the move's reply has gone out would put them on that reply, and the
    // reply check would fail the command instead of the wait.
    ASSERT_TRUE(Received("1 1 move abs 300000")) << c.message;
    // In one line: a poll between two lines would see the first flag alone.
    std::string warn = "warn 1 1";
    for (const std::string& f : c.flags) warn += " " + f;
    ASSERT_EQ(chain_.Control(warn), "OK");
    // Nothing else ends this wait soon, as the warning does not. Making the axis idle after 100 ms
    // lets it finish normally.
    if (!c.kind) {
      ASSERT_EQ(chain_.Control("busy 1 1 100"), "OK");
    }
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << c.message;
    auto a = pending.get();
    if (!c.kind) {
      EXPECT_TRUE(a.ok()) << Msg(a);
      continue;
    }
    EXPECT_EQ(Kind(a), *c.kind) << c.message;
    EXPECT_EQ(Msg(a), c.message);
    dto::ExceptionsMovementInterruptedExceptionData detail;  // the same fields as the failed one
    a.Record(detail, mode());
    EXPECT_EQ(detail.warnings, c.flags);
    EXPECT_EQ(detail.axis, 1);
  }
}

TEST_P(MotionPaths, AMoveThatInterruptsAnotherIsNotInterruptedByThat) {
  SetIdlePollingPeriod(20);
  Settle();
  // Left running without a wait, so that the second move has something to interrupt.
  auto first = MoveOf(AxisMoveType::Abs, 100000);
  first.velocity = 1638.4;
  ASSERT_TRUE(Move(first).ok());
  auto second = MoveOf(AxisMoveType::Abs, 0);
  second.velocity = 16384;
  second.waitUntilIdle = true;
  auto a = Move(second);  // its own reply says NI
  EXPECT_TRUE(a.ok()) << Msg(a);
  // The "warnings clear" after the second move is what keeps its wait going: it takes away the NI
  // flag of the first movement, so the polls that follow do not mistake it for an interruption of
  // the second.
  EXPECT_EQ(History().rfind("1 1 move abs 100000 1638.4 | 1 1 move abs 0 16384 | 1 1 warnings clear | 1 1", 0), 0u);
  // A fault still ends such a wait.
  ASSERT_TRUE(Move(first).ok());
  ASSERT_EQ(chain_.Control("set 1 0 comm.alert 0"), "OK");
  second.arg = 50000;
  second.velocity = 1638.4;  // 50 s
  auto pending = std::async(std::launch::async, [&] { return Move(second); });
  ASSERT_TRUE(Received("1 1 move abs 50000"));
  // Sent only once the second command has been received, so the fault meets the wait and not the
  // reply.
  ASSERT_EQ(chain_.Control("fault 1 1 FS"), "OK");
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(Kind(pending.get()), Errors::MovementFailed);
}

TEST_P(MotionPaths, AConnectionClosedDuringAWaitEndsItAtOnce) {
  // With a cycle distance the axis has no end to run into, so the movement cannot finish by itself
  // and end the wait early.
  ASSERT_EQ(chain_.Control("set 1 2 limit.cycle.dist 3600"), "OK");
  SetIdlePollingPeriod(10000);  // only the closing can end the wait in time
  auto r = MoveOf(AxisMoveType::Vel, 1000, 2);  // round and round
  r.waitUntilIdle = true;
  auto pending = std::async(std::launch::async, [&] { return Move(r); });
  // Gives the move time to go out and its wait to begin. The clock starts after this pause, so the
  // one second below is measured from the closing.
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  // The connection is closed but id_ is kept, so TearDown still frees it and expects that to
  // succeed on a closed connection.
  dto::InterfaceEmptyRequest close;
  close.interfaceId = id_;
  EXPECT_TRUE(CallPath("interface/close", &close, mode()).ok());
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(Kind(pending.get()), Errors::ConnectionClosed);
}

// ---- busy, homed, parking, index positions and drivers -------------------------------------------

TEST_P(MotionPaths, BusyAndHomedQueries) {
  Settle();
  EXPECT_FALSE(Query<dto::BoolResponse>("device/is_busy", 1).record.value);
  ASSERT_EQ(chain_.Control("busy 1 1 2000"), "OK");
  // Axis 1 is busy, so the query for the whole device at axis 0 must agree, while axis 2 must not
  // be affected.
  EXPECT_TRUE(Query<dto::BoolResponse>("device/is_busy", 1).record.value);
  EXPECT_TRUE(Query<dto::BoolResponse>("device/is_busy", 0).record.value);
  EXPECT_FALSE(Query<dto::BoolResponse>("device/is_busy", 2).record.value);
  // Waits for the axis to be idle; without that the next query could still find it slowing down.
  EXPECT_TRUE(OnAxis("device/stop", 1, true).ok());
  EXPECT_FALSE(Query<dto::BoolResponse>("device/is_busy", 1).record.value);

  Settle();
  EXPECT_TRUE(Query<dto::BoolResponse>("device/is_homed", 1).record.value);
  ASSERT_EQ(chain_.Control("unhome 1 1"), "OK");
  EXPECT_FALSE(Query<dto::BoolResponse>("device/is_homed", 1).record.value);
  EXPECT_FALSE(Query<dto::BoolResponse>("device/is_homed", 1).record.value);  // not cleared by asking
  // WH counts as not homed as well, besides the flag that "unhome" raises.
  ASSERT_EQ(chain_.Control("warn 1 2 WH"), "OK");
  EXPECT_FALSE(Query<dto::BoolResponse>("device/is_homed", 2).record.value);
  // The query sends "warnings" without "clear", which is why asking twice gives the same answer.
  EXPECT_EQ(History(), "1 1 warnings | 1 1 warnings | 1 1 warnings | 1 2 warnings");
  EXPECT_TRUE(OnAxis<dto::DeviceHomeRequest>("device/home", 1, true).ok());
  EXPECT_TRUE(Query<dto::BoolResponse>("device/is_homed", 1).record.value);
  // No device 9 answers on this chain, so the query runs into the request timeout.
  EXPECT_EQ(Kind(Query<dto::BoolResponse>("device/is_busy", 1, 9).answer), Errors::RequestTimeout);
}

TEST_P(MotionPaths, ParkingAndItsRejections) {
  Settle();
  EXPECT_TRUE(Plain("device/park", 1).ok());
  EXPECT_TRUE(Query<dto::BoolResponse>("device/is_parked", 1).record.value);
  EXPECT_EQ(Kind(Move(MoveOf(AxisMoveType::Rel, 10))), Errors::CommandFailed);  // the axis holds
  EXPECT_TRUE(Plain("device/unpark", 1).ok());
  EXPECT_FALSE(Query<dto::BoolResponse>("device/is_parked", 1).record.value);
  EXPECT_EQ(History(), "1 1 tools parking park | 1 1 get parking.state | 1 1 move rel 10 | "
                       "1 1 tools parking unpark | 1 1 get parking.state");
  // Parked is not simply "any state but zero": 2 must be answered with false just like 0.
  for (const char* state : {"0", "2"}) {
    ASSERT_EQ(chain_.Control(std::string("next 1 data ") + state), "OK");
    EXPECT_FALSE(Query<dto::BoolResponse>("device/is_parked", 1).record.value) << state;
  }
  ASSERT_EQ(chain_.Control("next 1 reject BADCOMMAND"), "OK");
  auto parked = Query<dto::BoolResponse>("device/is_parked", 1);
  EXPECT_EQ(parked.error(), Errors::NotSupported);
  EXPECT_EQ(parked.message(), "This device type does not support parking.");

  // A moving axis cannot be parked; the same rejection of unpark is the device's own.
  ASSERT_EQ(chain_.Control("busy 1 1 2000"), "OK");
  auto a = Plain("device/park", 1);
  EXPECT_EQ(Kind(a), Errors::CommandFailed);
  EXPECT_EQ(Msg(a), "Axis cannot be parked while in motion.");
  // The message is the library's own text, but the detail keeps the command and the reason as the
  // device gave them, so a caller can still tell what was rejected.
  dto::ExceptionsCommandFailedExceptionData detail;
  a.Record(detail, mode());
  EXPECT_EQ(detail.command, "tools parking park");
  EXPECT_EQ(detail.responseData, "STATUSBUSY");
  // Each row forces one rejection reason. DEVICEONLY and LOCKSTEP get texts of their own that
  // differ between park and unpark; the last two rows pass the device's rejection on.
  struct Case {
    const char* path;
    const char* reason;
    Errors kind;
    std::string message;
  } cases[] = {
      {"device/park", "DEVICEONLY", Errors::NotSupported,
       "Firmware of a version 6 and lower do not support parking of a specific axis. Park the entire device using "
       "AllAxes."},
      {"device/park", "LOCKSTEP", Errors::CommandFailed,
       "The command has failed because the axis is part of an enabled lockstep group. Park the entire lockstep "
       "group using Lockstep Park."},
      {"device/unpark", "DEVICEONLY", Errors::NotSupported,
       "Firmware of a version 6 and lower do not support parking of a specific axis. Unpark the entire device "
       "using AllAxes."},
      {"device/unpark", "LOCKSTEP", Errors::CommandFailed,
       "The command has failed because the axis is part of an enabled lockstep group. Unpark the entire lockstep "
       "group using Lockstep Unpark."},
      {"device/unpark", "STATUSBUSY", Errors::CommandFailed,
       "Command \"tools parking unpark\" rejected: STATUSBUSY: "},
      {"device/park", "BADDATA", Errors::BadData, "Command \"tools parking park\" rejected: BADDATA: "},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chain_.Control(std::string("next 1 reject ") + c.reason), "OK");
    auto r = Plain(c.path, 1);
    EXPECT_EQ(Kind(r), c.kind) << c.path << " " << c.reason;
    // Compares just as many characters as the row holds, because the passed-on rejections continue
    // with the device's own explanation after the colon.
    EXPECT_EQ(Msg(r).substr(0, c.message.size()), c.message) << c.path << " " << c.reason;
  }
}

TEST_P(MotionPaths, IndexCountAndPosition) {
  // Rows build on one another, as settings stay. A cyclic axis rounds up: (360 + 49) / 50 gives 8
  // and (100 + 29) / 30 gives 4. A linear one counts both ends: (100 - 0) / 50 + 1 gives 3. The
  // last row keeps the maximum of 100 from the row before, so (100 - 10) / 30 + 1 gives 4. The
  // expected commands show that the limits are read only when there is no cycle distance to use.
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // control lines
    int32_t count;
    std::string sent;
  } cases[] = {
      {"no index distance", {"set 1 1 motion.index.dist 0"}, 0, "1 1 get motion.index.dist"},
      {"cyclic", {"set 1 1 motion.index.dist 50", "set 1 1 limit.cycle.dist 360"}, 8,
       "1 1 get motion.index.dist | 1 1 get limit.cycle.dist"},
      {"cyclic, not a whole number of indices", {"set 1 1 motion.index.dist 30", "set 1 1 limit.cycle.dist 100"}, 4,
       "1 1 get motion.index.dist | 1 1 get limit.cycle.dist"},
      {"linear", {"set 1 1 motion.index.dist 50", "set 1 1 limit.cycle.dist 0", "set 1 1 limit.max 100"}, 3,
       "1 1 get motion.index.dist | 1 1 get limit.cycle.dist | 1 1 get limit.min | 1 1 get limit.max"},
      {"no cycle setting", {"set 1 1 motion.index.dist 30", "unset 1 1 limit.cycle.dist", "set 1 1 limit.min 10"},
       4, "1 1 get motion.index.dist | 1 1 get limit.cycle.dist | 1 1 get limit.min | 1 1 get limit.max"},
  };
  for (const Case& c : cases) {
    for (const std::string& line : c.setup) ASSERT_EQ(chain_.Control(line), "OK") << line;
    Settle();
    auto r = Query<dto::IntResponse>("device/get_index_count", 1);
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_EQ(r.record.value, c.count) << c.name;
    EXPECT_EQ(History(), c.sent) << c.name;
  }
  ASSERT_EQ(chain_.Control("unset 1 2 motion.index.dist"), "OK");
  auto none = Query<dto::IntResponse>("device/get_index_count", 2);
  EXPECT_EQ(none.error(), Errors::NotSupported);
  EXPECT_EQ(none.message(), "Device does not support motion indices.");

  // The position: the number the device reports, 0 while it has no reference.
  ASSERT_EQ(chain_.Control("set 1 1 limit.min 0"), "OK");
  ASSERT_EQ(chain_.Control("set 1 1 pos 60"), "OK");
  Settle();
  EXPECT_EQ(Query<dto::IntResponse>("device/get_index_position", 1).record.value, 3);
  EXPECT_EQ(History(), "1 1 get motion.index.num");
  ASSERT_EQ(chain_.Control("unhome 1 1"), "OK");
  EXPECT_EQ(Query<dto::IntResponse>("device/get_index_position", 1).record.value, 0);
  EXPECT_EQ(Query<dto::IntResponse>("device/get_index_position", 1).record.value, 0);
  // The flags are asked for only when the reply carries one; the homed axis above needed a single
  // command. They are read without clearing, so the second query answers 0 again.
  EXPECT_EQ(History(), "1 1 get motion.index.num | 1 1 warnings | 1 1 get motion.index.num | 1 1 warnings");
  ASSERT_EQ(chain_.Control("warn 1 1 clear"), "OK");
  // A flag that has nothing to do with the reference must leave the reported number as it is.
  ASSERT_EQ(chain_.Control("warn 1 1 WL"), "OK");
  EXPECT_EQ(Query<dto::IntResponse>("device/get_index_position", 1).record.value, 3);
}

TEST_P(MotionPaths, IndexCountOfSettingsNoAxisCanHaveIsInvalidData) {
  // Each set of settings once crashed the host (a division of the smallest
  // integer by -1) or answered a wrong count (cut to 32 bits).
  const char* cases[][4] = {
      {"-1", "-9223372036854775806", "0", "0"},
      {"-30", "0", "0", "100"},
      {"2", "9223372036854775807", "0", "0"},
      {"1", "-9223372036854775807", "0", "0"},
      {"1", "0", "0", "4294967296"},
      {"1", "0", "-9223372036854775807", "9223372036854775807"},
      {"10", "0", "100", "0"},
  };
  // The columns are index distance, cycle distance, minimum and maximum. In the first row
  // -9223372036854775806 + (-1) - 1 is the smallest 64-bit integer, which cannot be divided by -1.
  // In the fifth, 4294967296 / 1 + 1 is 4294967297, which would read as 1 if cut to 32 bits. The
  // sixth overflows in maximum minus minimum, and the last has its maximum below its minimum.
  for (const auto& c : cases) {
    const std::string name = std::string("dist ") + c[0] + " cycle " + c[1] + " min " + c[2] + " max " + c[3];
    ASSERT_EQ(chain_.Control(std::string("set 1 1 motion.index.dist ") + c[0]), "OK");
    ASSERT_EQ(chain_.Control(std::string("set 1 1 limit.cycle.dist ") + c[1]), "OK");
    ASSERT_EQ(chain_.Control(std::string("set 1 1 limit.min ") + c[2]), "OK");
    ASSERT_EQ(chain_.Control(std::string("set 1 1 limit.max ") + c[3]), "OK");
    auto r = Query<dto::IntResponse>("device/get_index_count", 1);
    EXPECT_EQ(r.error(), Errors::InvalidData) << name << ": " << r.record.value;
    // Only the start is compared, since the text in the brackets depends on the settings of the
    // row.
    EXPECT_EQ(r.message().rfind("The device's index settings give no valid number of index positions (", 0), 0u)
        << name << ": " << r.message();
  }
  // The largest count the response carries is still an answer.
  ASSERT_EQ(chain_.Control("set 1 1 limit.max 2147483646"), "OK");
  ASSERT_EQ(chain_.Control("set 1 1 limit.min 0"), "OK");
  ASSERT_EQ(chain_.Control("set 1 1 motion.index.dist 1"), "OK");
  auto r = Query<dto::IntResponse>("device/get_index_count", 1);
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.value, 2147483647);
}

TEST_P(MotionPaths, DriverEnableRetriesUntilItsTimeLimit) {
  auto enable = [this](double seconds) {
    dto::DriverEnableRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.axis = 1;
    r.timeout = seconds;
    return CallPath("device/driver_enable", &r, mode());
  };
  EXPECT_TRUE(Plain("device/driver_disable", 1).ok());
  // Shows that the disable took effect, so that the success of enable(0) means something.
  EXPECT_EQ(Kind(Move(MoveOf(AxisMoveType::Rel, 1))), Errors::DriverDisabled);
  EXPECT_TRUE(enable(0).ok());
  EXPECT_TRUE(Move(MoveOf(AxisMoveType::Rel, 1)).ok());

  // While held, the driver refuses to be enabled, and the chain counts the attempts.
  ASSERT_EQ(chain_.Control("driver 1 1 hold"), "OK");
  // A time limit of zero or less still allows the first attempt but no retry.
  for (double none : {0.0, -1.0}) {
    auto a = enable(none);
    EXPECT_EQ(Kind(a), Errors::DriverDisabled);
    EXPECT_EQ(Msg(a).rfind("Command \"driver enable\" rejected: DRIVERDISABLED: ", 0), 0u) << Msg(a);
    EXPECT_EQ(chain_.Control("driver 1 1 attempts"), "OK 1") << none;  // exactly one
    // Given again so that the next value starts with a fresh count; the check above expects
    // exactly 1 each time.
    ASSERT_EQ(chain_.Control("driver 1 1 hold"), "OK");
  }
  if (mode() == 0) {  // JSON carries no NaN
    // NaN compares false with everything, so a careless loop condition could retry for ever. It
    // has to behave like a limit of 0.
    EXPECT_EQ(Kind(enable(std::nan(""))), Errors::DriverDisabled);
    EXPECT_EQ(chain_.Control("driver 1 1 attempts"), "OK 1");
    ASSERT_EQ(chain_.Control("driver 1 1 hold"), "OK");
  }
  SetIdlePollingPeriod(50);
  auto start = Clock::now();
  // Half a second at one attempt per 50 ms makes about ten attempts. The bounds of 5 and 12 leave
  // room for a slow machine but catch a loop that does not pause between attempts.
  EXPECT_EQ(Kind(enable(0.5)), Errors::DriverDisabled);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms);
  const int attempts = std::stoi(chain_.Control("driver 1 1 attempts").substr(3));
  EXPECT_GE(attempts, 5);  // about one per idle-polling period
  EXPECT_LE(attempts, 12);

  // Released while retrying: the next attempt succeeds.
  ASSERT_EQ(chain_.Control("driver 1 1 hold"), "OK");
  // The limit of 30 s is far beyond the 2 s allowed below, so a result in time must come from the
  // release and not from the limit running out.
  auto pending = std::async(std::launch::async, [&] { return enable(30); });
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(chain_.Control("driver 1 1 release"), "OK");
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(pending.get().ok());
}

// The cyclic count (cycle + dist - 1) / dist at the ends of what it may
// answer: the largest count the response carries is an answer, one more is
// not, and a cycle that gives no whole index position is no count at all.
TEST_P(MotionPaths, CyclicIndexCountAtItsLimits) {
  // Traced through the formula, 4294967293 + 1 over 2 is 2147483647 and still fits. The negative
  // cycles give 4 / 10, 0 / 10 and 5 / 7, which integer division turns into 0, and that is
  // refused. A cycle of 1 with distance 10 gives 10 / 10, one position.
  struct Case {
    const char* dist;
    const char* cycle;
    int64_t count;  // -1: InvalidData
  } const cases[] = {
      {"1", "2147483647", 2147483647},
      {"2", "4294967293", 2147483647},
      {"1", "2147483648", -1},
      {"10", "-5", -1},
      {"10", "-9", -1},
      {"10", "1", 1},
      {"7", "-1", -1},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("dist ") + c.dist + " cycle " + c.cycle;
    ASSERT_EQ(chain_.Control(std::string("set 1 1 motion.index.dist ") + c.dist), "OK");
    ASSERT_EQ(chain_.Control(std::string("set 1 1 limit.cycle.dist ") + c.cycle), "OK");
    Settle();
    auto r = Query<dto::IntResponse>("device/get_index_count", 1);
    // A negative cycle distance is still handled as cyclic: the limits are not read, and the error
    // names just the two settings that were used.
    EXPECT_EQ(History(), "1 1 get motion.index.dist | 1 1 get limit.cycle.dist") << name;
    if (c.count < 0) {
      EXPECT_EQ(r.error(), Errors::InvalidData) << name << ": " << r.record.value;
      EXPECT_EQ(r.message(), std::string("The device's index settings give no valid number of index positions "
                                         "(motion.index.dist ") +
                                 c.dist + ", limit.cycle.dist " + c.cycle + ").")
          << name;
    } else {
      ASSERT_TRUE(r.ok()) << name << ": " << r.message();
      EXPECT_EQ(r.record.value, c.count) << name;
    }
  }
}

// Runs each test of the suite once per encoding. A derived fixture forms a suite of its own and
// needs its own line like this.
INSTANTIATE_TEST_SUITE_P(Modes, MotionPaths, ::testing::Values(0, 1), ModeName);

// ---- every device of a connection --------------------------------------------------------------

class MotionOnAll : public MotionPaths {
 protected:
  // Static because it is called to build the argument for the base class, before any part of this
  // object exists.
  static DeviceChainOptions ThreeOneAxisDevices() {
    DeviceChainOptions o;
    o.devices = 3;
    o.axes = 1;
    return o;
  }
  MotionOnAll() : MotionPaths(ThreeOneAxisDevices()) {}
  // The request names no device or axis; the command goes out as a broadcast to "0 0", and the
  // response lists the devices that took it.
  CallResult<dto::DeviceOnAllResponse> OnAll(const std::string& path, bool wait) {
    dto::DeviceOnAllRequest r;
    r.interfaceId = id_;
    r.waitUntilIdle = wait;
    return CallFor<dto::DeviceOnAllResponse>(path, &r, mode());
  }
};

TEST_P(MotionOnAll, HomeAndStopAllSkipDevicesWithoutTheCommand) {
  // Affects one command only: in the stop further down, device 2 is listed again.
  ASSERT_EQ(chain_.Control("next 2 reject BADCOMMAND"), "OK");
  auto home = OnAll("device/home_all", true);
  ASSERT_TRUE(home.ok()) << home.message();
  EXPECT_EQ(home.record.deviceAddresses, (std::vector<int32_t>{1, 3}));
  // Each device listed was waited for, one after the other, at axis 0.
  const std::string sent = History();
  EXPECT_EQ(sent.rfind("0 0 home | 1 0", 0), 0u) << sent;
  EXPECT_NE(sent.find("| 3 0"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("| 2 0"), std::string::npos) << sent;

  auto stop = OnAll("device/stop_all", false);
  ASSERT_TRUE(stop.ok()) << stop.message();
  EXPECT_EQ(stop.record.deviceAddresses, (std::vector<int32_t>{1, 2, 3}));
  // Without the wait flag the broadcast is the whole traffic; no device is polled.
  EXPECT_EQ(History(), "0 0 stop");

  // With two failing devices the later one's error is the answer.
  ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
  ASSERT_EQ(chain_.Control("next 3 reject STATUSBUSY"), "OK");
  auto failed = OnAll("device/stop_all", false);
  EXPECT_EQ(failed.error(), Errors::CommandFailed);
  EXPECT_EQ(failed.message().rfind("Command \"stop\" rejected: STATUSBUSY: ", 0), 0u) << failed.message();
  // A fault in one reply fails the whole request after the others were handled.
  ASSERT_EQ(chain_.Control("warn 2 1 FS"), "OK");
  failed = OnAll("device/home_all", false);
  EXPECT_EQ(failed.error(), Errors::MovementFailed);
  // Starts with the failed stop, as the history was not cleared after it. Only device 2, whose
  // reply carried a flag, is asked for its warnings.
  EXPECT_EQ(History(), "0 0 stop | 0 0 home | 2 0 warnings clear");
}

INSTANTIATE_TEST_SUITE_P(Modes, MotionOnAll, ::testing::Values(0, 1), ModeName);



}  // namespace movementpathstest
