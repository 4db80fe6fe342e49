// Waiting until a device or axis is idle, reading and clearing its warning
// flags, and waiting for flags to clear: through the C boundary in both
// encodings against the simulated chain, plus the interruption checks that
// only the motion features switch on, and the fault-flag text.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "communication/library_settings.h"
#include "devices/waits.h"
#include "dto/error_data.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_tools.h"
#include "dto/requests_wait.h"
#include "support/device_chain.h"
#include "support/device_world.h"
#include "support/host_calls.h"

namespace waitstest {
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the simulator's running count of lines, so a test takes it before and after a call and
// compares the difference. The 6 skips the text "lines=", and std::stol stops at the first
// character that isn't part of the number. A reply without the field gives -1 both times, a
// difference of 0, which fails the tests that expect lines.
long LinesOf(DeviceChain& chain) {
  const std::string stats = chain.Control("stats");
  const auto at = stats.find("lines=");
  return at == std::string::npos ? -1 : std::stol(stats.substr(at + 6));
}

// ---- the fault-flag text -----------------------------------------------------------------------

devices::WarningsFlags Flags(std::vector<std::string> ordered) {
  // Check answers membership while Ordered keeps the device's order and any repeats. The loop must
  // run before the move, which leaves the argument without dependable contents.
  devices::WarningsFlags f;
  for (const auto& flag : ordered) f.Check.insert(flag);
  f.Ordered = std::move(ordered);
  return f;
}

// The table pins which flags count as faults. WL is one although it doesn't start with F, F_
// matches although its second character isn't a letter, and FZZ fails on its length. With FX, NI,
// WL the reason joins the texts of FX and WL and passes over NI.
TEST(WarningFlags, FaultReasonsNameEachMatchingFlagInDeviceOrder) {
  struct Case {
    std::vector<std::string> flags;
    std::string reason;  // "" = no fault
  } cases[] = {
      {{}, ""},
      {{"WR", "NI", "NC", "FZZ"}, ""},  // warnings and notes, and no two-letter fault
      {{"FF"}, "Critical System Error (FF)"},
      {{"FX", "NI", "WL"}, "Unknown fault (FX), Unexpected Limit Trigger (WL)"},
      {{"F_", "FS"}, "Unknown fault (F_), Stalled and Stopped (FS)"},
  };
  for (const auto& c : cases) {
    std::string gotReason;
    std::vector<std::string> gotFlags;
    // The callback builds the error, so CheckErrorFlags decides only whether there is a fault and
    // how the reason reads. Capturing both arguments lets the test check them apart from the
    // finished message.
    errors::Err err = devices::CheckErrorFlags(
        Flags(c.flags), devices::FaultFlagPattern(),
        [&](const std::string& reason, const std::vector<std::string>& warnings) {
          gotReason = reason;
          gotFlags = warnings;
          return errors::ErrMovementFailed(reason, warnings, 1, 2);
        });
    if (c.reason.empty()) {
      EXPECT_EQ(err, nullptr) << ::testing::PrintToString(c.flags);
      continue;
    }
    ASSERT_NE(err, nullptr) << ::testing::PrintToString(c.flags);
    EXPECT_EQ(gotReason, c.reason);
    EXPECT_EQ(gotFlags, c.flags);  // every flag, fault or not
    EXPECT_EQ(err->Message(), "Movement may have failed because fault was observed: " + c.reason + ".");
  }
  // With another pattern the other unknown texts show.
  utils::Regex any("^..$");
  std::string reason;
  // The pattern alone selects the flags, so here even a plain warning reaches the callback. The
  // fallback text depends on the flag: FX above gives "Unknown fault", WQ gives "Unknown warning"
  // and QQ gives "Unknown warning flag". The returned error is dropped because only the reason
  // matters.
  devices::CheckErrorFlags(Flags({"WQ", "QQ"}), any, [&](const std::string& r, const std::vector<std::string>&) {
    reason = r;
    return errors::ErrInternal(r);
  });
  EXPECT_EQ(reason, "Unknown warning (WQ), Unknown warning flag (QQ)");
}

TEST(WarningFlags, RemoveTakesOutEveryOccurrence) {
  devices::WarningsFlags f = Flags({"NI", "WR", "NI"});
  // True means the flag was present. Both copies of NI go in one call, and from Ordered as well as
  // from the lookup behind Has, so the second Remove below returns false.
  EXPECT_TRUE(f.Remove("NI"));
  EXPECT_EQ(f.Ordered, (std::vector<std::string>{"WR"}));
  EXPECT_FALSE(f.Has("NI"));
  EXPECT_FALSE(f.Remove("NI"));
  devices::WarningsFlags empty;
  EXPECT_FALSE(empty.Remove("WR"));
  // WR, the one flag left after the removals, is enough to indicate that homing is needed.
  EXPECT_TRUE(f.IndicatesHomingNeeded());
}

// ---- through the boundary ----------------------------------------------------------------------

class Waits : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    id_ = OpenConnection();
  }
  void TearDown() override {
    // The polling period and internal mode belong to the library, not to the connection, so they
    // would leak into the next test if they weren't put back here.
    SetPeriodMs(50);
    SetInternalMode(false);
    // Some tests have already closed the connection or lost its link by now. Freeing must still
    // succeed, since the id stays valid until this call.
    if (id_) {
      dto::InterfaceEmptyRequest req;
      req.interfaceId = id_;
      EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
    }
    QrnModeTest::TearDown();
  }
  int32_t OpenConnection() {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = chain_.Port();
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    // A gtest ASSERT can only be used in a function returning void, so this one records the
    // failure with EXPECT and returns the id regardless.
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.interfaceId;
  }
  void SetPeriodMs(int32_t ms) {
    dto::IntRequest req;
    req.value = ms;
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but carries
    // on.
    ASSERT_TRUE(CallPath("library/set_idle_polling_period", &req, mode()).ok());
  }
  void SetInternalMode(bool on) {
    dto::SetInternalModeRequest req;
    req.mode = on;
    ASSERT_TRUE(CallPath("library/set_internal_mode", &req, mode()).ok());
  }
  void Control(const std::string& line) { ASSERT_EQ(chain_.Control(line), "OK") << line; }

  // Returns the raw answer instead of asserting, so tests can inspect errors and run the call on
  // another thread. Axis 0 waits for the whole device.
  Answer WaitIdle(int32_t axis, bool throwOnFault, int32_t device = 1) {
    dto::DeviceWaitUntilIdleRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = axis;
    req.throwErrorOnFault = throwOnFault;
    return CallPath("device/wait_until_idle", &req, mode());
  }
  CallResult<dto::DeviceGetWarningsResponse> Warnings(int32_t axis, bool clear) {
    dto::DeviceGetWarningsRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.clear = clear;
    return CallFor<dto::DeviceGetWarningsResponse>("device/get_warnings", &req, mode());
  }
  // The limit is in milliseconds, and 0 still allows one reading.
  Answer WaitToClear(std::vector<std::string> flags, double timeoutMs) {
    dto::WaitToClearWarningsRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = 1;
    req.timeout = timeoutMs;
    req.warningFlags = std::move(flags);
    return CallPath("device/wait_to_clear_warnings", &req, mode());
  }

  DeviceChain chain_;
  // 0 stands for no connection and makes TearDown skip the free.
  int32_t id_ = 0;
};

TEST_P(Waits, AnAxisWaitEndsOnItsIdleAlertWithoutAnotherPoll) {
  SetPeriodMs(10000);  // polling alone would take ten seconds
  Control("busy 1 1 200");
  const long before = LinesOf(chain_);
  const auto start = Clock::now();
  Answer a = WaitIdle(1, true);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  // The 200 ms of busy time begin before the clock does, so the lower bound leaves some slack. The
  // upper bound stays below the 10 s period, which shows that a second poll didn't end the wait.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  // One poll; no "warnings" for a reply whose warning field is "--".
  EXPECT_EQ(LinesOf(chain_) - before, 1);
}

TEST_P(Waits, AnIdleAxisTakesOnePoll) {
  SetPeriodMs(10000);
  const long before = LinesOf(chain_);
  const auto start = Clock::now();
  ASSERT_TRUE(WaitIdle(2, true).ok());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(LinesOf(chain_) - before, 1);
}

TEST_P(Waits, ADeviceWaitPollsOnEveryAxisAlertUntilThePollSaysIdle) {
  SetPeriodMs(10000);
  // Axis 1 stops after about 200 ms and axis 2 after about 700 ms. A wait that ended on the first
  // alert would return near 200 ms and miss the 600 ms bound below.
  Control("busy 1 1 200");
  Control("busy 1 2 700");
  const long before = LinesOf(chain_);
  const auto start = Clock::now();
  Answer a = WaitIdle(0, true);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(a.ok()) << a.envelope.errorMessage;
  EXPECT_GE(took, 600ms);  // axis 1's alert alone did not end it
  EXPECT_LT(took, 5s);
  EXPECT_EQ(LinesOf(chain_) - before, 3);  // the first poll and one per alert
}

TEST_P(Waits, WithoutAlertsTheWaitPollsAtThePeriod) {
  // Turns the device's alerts off, which leaves polling as the way to notice that the axis has
  // stopped.
  Control("set 1 0 comm.alert 0");
  SetPeriodMs(20);
  Control("busy 1 1 300");
  const long before = LinesOf(chain_);
  const auto start = Clock::now();
  ASSERT_TRUE(WaitIdle(1, false).ok());
  EXPECT_GE(Clock::now() - start, 250ms);
  // 300 ms at a 20 ms period allows about 15 polls. Asking for 5 keeps the test steady on a slow
  // machine.
  EXPECT_GE(LinesOf(chain_) - before, 5);
}

TEST_P(Waits, FaultsFailTheWaitAndAreClearedOnlyWhenChecked) {
  SetPeriodMs(10000);
  Control("warn 1 1 FX");
  Control("warn 1 1 NI");
  Control("warn 1 1 WL");
  Control("busy 1 1 5000");
  // Unchecked: the axis is waited for, and no "warnings" is sent.
  Control("busy 1 2 100");
  Control("warn 1 2 FS");
  const long before = LinesOf(chain_);
  ASSERT_TRUE(WaitIdle(2, false).ok());
  EXPECT_EQ(LinesOf(chain_) - before, 1);
  // FS is still set, so the unchecked wait neither failed on it nor cleared it.
  EXPECT_EQ(Warnings(2, false).record.flags, (std::vector<std::string>{"FS"}));

  Answer a = WaitIdle(1, true);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::MovementFailed);
  EXPECT_EQ(a.envelope.errorMessage,
            "Movement may have failed because fault was observed: Unknown fault (FX), Unexpected Limit Trigger "
            "(WL).");
  dto::ExceptionsMovementFailedExceptionData detail;
  a.Record(detail, mode());
  // The detail carries every flag read, NI included, while the reason names just the two faults.
  EXPECT_EQ(detail.warnings, (std::vector<std::string>{"FX", "NI", "WL"}));
  EXPECT_EQ(detail.reason, "Unknown fault (FX), Unexpected Limit Trigger (WL)");
  EXPECT_EQ(detail.device, 1);
  EXPECT_EQ(detail.axis, 1);
  // This has to come before the next Warnings call, which sends a line of its own and would
  // replace the last one.
  EXPECT_NE(chain_.Control("last").find("warnings clear"), std::string::npos);
  EXPECT_TRUE(Warnings(1, false).record.flags.empty());  // the reading cleared them
}

TEST_P(Waits, CriticalSystemErrorFailsEveryCommandOutsideInternalMode) {
  Control("warn 1 1 FF");
  Answer a = WaitIdle(1, true);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::DeviceFailed);
  EXPECT_EQ(a.envelope.errorMessage, "Critical System Error (FF flag). Please contact Quarn support.");

  // FF isn't set again here, so the MovementFailed below also shows that the DeviceFailed answer
  // left the flag in place.
  SetInternalMode(true);
  a = WaitIdle(1, true);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::MovementFailed);
  EXPECT_EQ(a.envelope.errorMessage,
            "Movement may have failed because fault was observed: Critical System Error (FF).");
  EXPECT_TRUE(Warnings(1, false).record.flags.empty());
}

TEST_P(Waits, GetWarningsReadsAndOptionallyClears) {
  auto none = Warnings(1, false);
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none.record.flags.empty());

  Control("warn 1 1 WR");
  Control("warn 1 1 NI");
  Control("warn 1 0 WV");
  EXPECT_EQ(Warnings(1, false).record.flags, (std::vector<std::string>{"WR", "NI"}));
  // A reading of axis 0 returns the device's own flag first and then those of its axis, whereas
  // the reading of axis 1 above leaves WV out.
  EXPECT_EQ(Warnings(0, false).record.flags, (std::vector<std::string>{"WV", "WR", "NI"}));
  // A clearing read still returns the flags it found. The next reading is the one that comes back
  // empty.
  EXPECT_EQ(Warnings(1, true).record.flags, (std::vector<std::string>{"WR", "NI"}));
  EXPECT_TRUE(Warnings(1, false).record.flags.empty());

  Control("next 1 reject BADCOMMAND");
  EXPECT_EQ(Warnings(1, false).error(), dto::Errors::BadCommand);
}

TEST_P(Waits, WaitToClearWarnings) {
  SetPeriodMs(10000);
  // Nothing to wait for: one reading.
  Control("warn 1 1 NI");
  long before = LinesOf(chain_);
  // NI is set but wasn't asked about, so it doesn't hold the wait up.
  EXPECT_TRUE(WaitToClear({"WR", "FS"}, 0).ok());
  EXPECT_EQ(LinesOf(chain_) - before, 1);

  // A limit of 0 gives exactly one reading, and names what is left.
  Control("warn 1 1 WR");
  before = LinesOf(chain_);
  Answer a = WaitToClear({"FS", "WR", "NI"}, 0);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::Timeout);
  // The message follows the order of the request, not the order of setting, which was NI and then
  // WR. FS is left out because it isn't set.
  EXPECT_EQ(a.envelope.errorMessage, "The following flags have not cleared in time: WR, NI");
  EXPECT_EQ(LinesOf(chain_) - before, 1);

  // A flag that stays: the last reading is at the limit, not a period later.
  auto start = Clock::now();
  a = WaitToClear({"WR"}, 300);
  auto took = Clock::now() - start;
  EXPECT_EQ(a.envelope.errorType, dto::Errors::Timeout);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);

  // Flags that clear while waiting.
  SetPeriodMs(20);
  // WaitToClear blocks this thread, so the flags have to be cleared from another one.
  auto clearer = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(200ms);
    return chain_.Control("warn 1 1 clear");
  });
  start = Clock::now();
  a = WaitToClear({"WR", "NI"}, 10000);
  took = Clock::now() - start;
  EXPECT_EQ(clearer.get(), "OK");
  EXPECT_TRUE(a.ok()) << a.envelope.errorMessage;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
}

// A device that never becomes idle: closing the connection ends the wait at
// once with the connection's error, long before the next poll was due.
TEST_P(Waits, ClosingTheConnectionEndsAWaitAtOnce) {
  SetPeriodMs(10000);
  // About eleven and a half days in milliseconds, so the axis can't become idle during the test.
  Control("busy 1 1 999999999");
  // A future from std::async waits for its task when destroyed, so the test can't leave the
  // fixture while the call is still using it.
  auto waiting = std::async(std::launch::async, [this] { return WaitIdle(1, true); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);  // still busy
  const auto start = Clock::now();
  dto::InterfaceEmptyRequest close;
  close.interfaceId = id_;
  ASSERT_TRUE(CallPath("interface/close", &close, mode()).ok());
  ASSERT_EQ(waiting.wait_for(kEventually), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 2s);
  Answer a = waiting.get();
  EXPECT_EQ(a.envelope.errorType, dto::Errors::ConnectionClosed);

  // Waiting for flags to clear ends the same way.
  dto::InterfaceEmptyRequest reopen;
  // Reopening keeps the same id, so the helpers go on working through id_.
  reopen.interfaceId = id_;
  ASSERT_TRUE(CallPath("interface/reopen", &reopen, mode()).ok());
  Control("warn 1 1 WR");
  auto clearing = std::async(std::launch::async, [this] { return WaitToClear({"WR"}, 60000); });
  EXPECT_EQ(clearing.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(CallPath("interface/close", &close, mode()).ok());
  ASSERT_EQ(clearing.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(clearing.get().envelope.errorType, dto::Errors::ConnectionClosed);
}

TEST_P(Waits, ADeviceThatDropsTheLinkEndsTheWait) {
  SetPeriodMs(10000);
  Control("busy 1 1 999999999");
  auto waiting = std::async(std::launch::async, [this] { return WaitIdle(1, true); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // The link is cut from the simulated side this time, and either of the two connection errors is
  // accepted.
  Control("disconnect");
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  Answer a = waiting.get();
  EXPECT_FALSE(a.ok());
  EXPECT_TRUE(a.envelope.errorType == dto::Errors::ConnectionClosed ||
              a.envelope.errorType == dto::Errors::ConnectionFailed)
      << a.envelope.errorMessage;
}

// The link drops while a poll is out: that poll runs into its time-out, and
// the wait answers the connection's error, not the time-out.
TEST_P(Waits, APollCutOffByTheLinkAnswersTheConnectionsError) {
  SetPeriodMs(10000);
  Control("busy 1 1 999999999");
  // Must be set before the wait starts, so that the delay falls on its first poll. The link is cut
  // after about 200 ms, long before the 3 s reply is due.
  Control("next 1 delay 3000");
  auto waiting = std::async(std::launch::async, [this] { return WaitIdle(1, true); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  Control("disconnect");
  // Allows more than the 2 s of the test above, because the poll that is out has to reach its own
  // time-out first.
  ASSERT_EQ(waiting.wait_for(kEventually), std::future_status::ready);
  Answer a = waiting.get();
  EXPECT_TRUE(a.envelope.errorType == dto::Errors::ConnectionClosed ||
              a.envelope.errorType == dto::Errors::ConnectionFailed)
      << a.envelope.errorMessage;
}

INSTANTIATE_TEST_SUITE_P(Modes, Waits, ::testing::Values(0, 1), ModeName);

// ---- the checks the motion features switch on ----------------------------------------------------

TEST(WaitChecks, InterruptionsAndFaultsInTheirOrder) {
  // Calls WaitUntilIdle directly, because the boundary request used above has no fields for the
  // new-command and manual-control switches.
  DeviceWorld w;
  const auto period = communication::GetIdlePollingPeriod();
  communication::SetIdlePollingPeriod(10ms);
  auto [connection, err] = w.devices->GetInterface(w.id);
  ASSERT_EQ(err, nullptr);
  // The rows fix the precedence: a fault beats manual control, which beats a new command. NI
  // counts only with newCommand on, so the second row succeeds with NI set, and the third reports
  // manual control for NC although NI is set and checked too.
  struct Case {
    std::vector<std::string> flags;
    bool faults, newCommand, manual;
    std::optional<dto::Errors> kind;  // none: the wait succeeds
    std::string message;
  } cases[] = {
      {{"NI"}, false, true, false, dto::Errors::MovementInterrupted, "Movement was interrupted by: New command."},
      {{"NI"}, true, false, true, std::nullopt, ""},
      {{"NC", "NI"}, false, true, true, dto::Errors::MovementInterrupted,
       "Movement was interrupted by: Manual control."},
      {{"NI", "FS"}, true, true, true, dto::Errors::MovementFailed,
       "Movement may have failed because fault was observed: Stalled and Stopped (FS)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    // Flags left by the previous row would otherwise mix with this row's and change the result.
    ASSERT_EQ(w.chain.Control("warn 1 1 clear"), "OK");
    for (const auto& f : c.flags) ASSERT_EQ(w.chain.Control("warn 1 1 " + f), "OK");
    ASSERT_EQ(w.chain.Control("busy 1 1 50"), "OK");
    errors::Err got = devices::WaitUntilIdle(*connection, {w.id, 1, 1}, c.faults, c.newCommand, c.manual);
    if (!c.kind) {
      // The streamed message is evaluated only when the check fails, and then got isn't null.
      EXPECT_EQ(got, nullptr) << got->Message();
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Type(), *c.kind);
    EXPECT_EQ(got->Message(), c.message);
    if (c.kind == dto::Errors::MovementInterrupted) {
      // The cast gives null if the error carries another kind of detail. The warnings in it are
      // the full list in device order, so the third row has both NC and NI although its message
      // names one cause.
      auto detail = std::dynamic_pointer_cast<const dto::ExceptionsMovementInterruptedExceptionData>(got->CustomData());
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->warnings, c.flags);
      EXPECT_EQ(detail->axis, 1);
    }
  }
  // Puts back the library-wide period saved at the start, so later tests don't run at 10 ms.
  communication::SetIdlePollingPeriod(period);
}

}  // namespace waitstest
