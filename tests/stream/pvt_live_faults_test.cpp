// Live PVT sequences where the device or the host does the unexpected,
// through the C boundary against the simulated controller: the device
// identified again with other conversions while a sequence is kept, a
// warning check that fails after the device took the action, times that
// round to nothing in the device's time slot, many actions behind a point
// that waits for its velocity, and a setup whose position read answers NA.
#include <functional>
#include <string>
#include <vector>

#include "dto/events_connection.h"
#include "dto/pvt.h"
#include "dto/requests_wait.h"
#include "stream/pvt_items.h"
#include "stream/pvt_live_fixture.h"
#include "utils/format.h"

namespace pvtfaults {
namespace {

using namespace streamtest;
using dto::Errors;

class PvtLiveFaults : public PvtLiveTest {
 protected:
  // A point on PVT sequence 1 of device 1 along axis 1; a NaN velocity is
  // left out for the queue to compute.
  Answer Point(double position, double velocity, double time, const std::string& unit = kMillimetres,
               const std::string& timeUnit = kMs) {
    auto r = At<dto::PvtPointRequest>(1, true);
    r.positions = {M(position, unit)};
    if (velocity == velocity)
      r.velocities = {dto::nullable<dto::Measurement>(M(velocity, unit == kMillimetres ? kMmPerSecond : unit))};
    else
      r.velocities = {dto::nullable<dto::Measurement>()};
    r.time = dto::required<dto::Measurement>(M(time, timeUnit));
    return Call("device/stream_point", r);
  }
  static double NoV() { return pvttest::kNan(); }

  Answer Submit(pvttest::Items items) {
    dto::PvtSubmitSequenceDataRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.streamId = 1;
    r.sequenceData = std::move(items);
    return Call("device/stream_pvt_submit_sequence_data", r);
  }

  Answer Wait(double ms) {
    auto r = At<dto::StreamWaitRequest>(1, true);
    r.time = ms;
    return Call("device/stream_wait", r);
  }

  // The point line the device receives for one axis.
  std::string Line(const std::string& p, const std::string& v, const std::string& t) {
    return "1 0 pvt 1 point abs p " + p + " v " + v + " t " + t;
  }

  // A live sequence on axis 1 takes a point (1 mm, 0 mm/s, 10 ms); then
  // change() alters the device's conversions and the device is identified
  // again: the next point is refused, naming what changed, and sent once the
  // sequence is set up again, as `after`.
  void ExpectAChangeRefused(const std::function<void()>& change, const std::string& changed,
                            const std::string& after) {
    ASSERT_OK(SetupLive({1}, 1, true));
    History();
    ASSERT_OK(Point(1, 0, 10));
    EXPECT_EQ(Sent(), Line(NativeOf(1, "pos", 1, kMillimetres), "0", "10.0"));
    ASSERT_NO_FATAL_FAILURE(change());
    Identify(1);
    History();
    auto refused = Point(1, 0, 10);
    EXPECT_EQ(refused.envelope.errorType, Errors::InvalidOperation);
    EXPECT_EQ(refused.envelope.errorMessage,
              "The unit conversions of " + changed +
                  " changed since the PVT sequence was set up. Set up the PVT sequence again.");
    EXPECT_EQ(Sent(), "");
    EXPECT_OK(WaitIdle());
    ASSERT_OK(Call("device/stream_disable", At(1, true)));
    ASSERT_OK(SetupLive({1}, 1, true));
    History();
    ASSERT_OK(Point(1, 0, 10));
    EXPECT_EQ(Sent(), after);
  }
};

// A sequence outlives an identification that finds the same device. Its
// values were turned into base units with the conversions of its setup;
// once the device's conversions differ, no point may go out converted
// back with the new ones.
TEST_P(PvtLiveFaults, AKeptSequenceRefusesPointsOnceItsConversionsChanged) {
  ASSERT_OK(SetupLive({1}, 1, true));
  History();
  ASSERT_OK(Point(32000, 0, 100, ""));
  EXPECT_EQ(Sent(), Line("32000", "0", "100.0"));

  // Identified again with nothing changed: the sequence goes on.
  Identify(1);
  History();
  ASSERT_OK(Point(33000, 0, 100, ""));
  EXPECT_EQ(Sent(), Line("33000", "0", "100.0"));

  // A point that waits for its velocity and an action behind it.
  ASSERT_OK(Point(34000, NoV(), 100, ""));
  auto out = At<dto::StreamSetDigitalOutputRequest>(1, true);
  out.channelNumber = 1;
  out.value = dto::AsciiDigitalOutputAction::On;
  ASSERT_OK(Call("device/stream_set_digital_output", out));
  EXPECT_EQ(Sent(), "");

  ASSERT_EQ(chain_.Control("set 1 1 resolution 128"), "OK");
  Identify(1);
  History();
  auto refused = Point(64000, 0, 100, "");
  EXPECT_EQ(refused.envelope.errorType, Errors::InvalidOperation);
  EXPECT_EQ(refused.envelope.errorMessage,
            "The unit conversions of device axis 1 changed since the PVT sequence was set up. Set up the PVT "
            "sequence again. The 2 actions it still held unsent were discarded.");
  // Every further point and action is refused the same way; nothing waits.
  auto again = Point(64000, 0, 100, "");
  EXPECT_EQ(again.envelope.errorType, Errors::InvalidOperation);
  EXPECT_EQ(again.envelope.errorMessage,
            "The unit conversions of device axis 1 changed since the PVT sequence was set up. Set up the PVT "
            "sequence again.");
  EXPECT_EQ(Call("device/stream_set_digital_output", out).envelope.errorMessage, again.envelope.errorMessage);
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(chain_.Control("io 1 get do 1"), "OK 0");
  EXPECT_OK(WaitIdle());

  // Set up again, the sequence takes the new conversions.
  ASSERT_OK(Call("device/stream_disable", At(1, true)));
  ASSERT_OK(SetupLive({1}, 1, true));
  History();
  ASSERT_OK(Point(64000, 0, 100, ""));
  EXPECT_EQ(Sent(), Line("64000", "0", "100.0"));
}

// The conversions a kept sequence compares are the whole of each: a build
// of the firmware whose only difference is the time of PVT points (tenths of
// a millisecond where it was milliseconds), and a position conversion that
// differs only in its scale (a modified stage given one of its own: 0.1 mm
// a step), each refuse the next point.
TEST_P(PvtLiveFaults, AKeptSequenceRefusesPointsOnceOnlyItsTimeConversionChanged) {
  ExpectAChangeRefused([&] { ASSERT_EQ(chain_.Control("set 1 0 version.build 100"), "OK"); }, "the device",
                       Line(NativeOf(1, "pos", 1, kMillimetres), "0", "100.0"));
}

TEST_P(PvtLiveFaults, AKeptSequenceRefusesPointsOnceOnlyAScaleChanged) {
  // The stage is modified before the setup, so that only the scale it is
  // given afterwards tells the two identifications apart.
  ASSERT_EQ(chain_.Control("set 1 1 peripheral.hw.modified 1"), "OK");
  Identify(1);
  ExpectAChangeRefused(
      [&] {
        dto::DeviceSetUnitConversionsRequest r = To<dto::DeviceSetUnitConversionsRequest>(1, 1);
        auto factor = dto::make_value<dto::AsciiConversionFactor>();
        factor->setting = "pos";
        factor->value = 0.1;
        factor->unit = kMillimetres;
        r.conversions.push_back(std::move(factor));
        ASSERT_OK(Call("device/set_unit_conversions", r));
      },
      "device axis 1", Line("10", "0", "10.0"));
}

// The device takes a point but flags a warning, and the check that follows
// fails, because reading the warnings is refused or because they show a
// fault: the point ran, so it stays the previous point of the next
// velocity, and the host is told that it ran.
TEST_P(PvtLiveFaults, APointTheDeviceTookStaysSentWhenItsWarningCheckFails) {
  struct Case {
    std::vector<const char*> script;
    Errors kind;
    bool readRefused;
  };
  const Case cases[] = {
      {{"next 1 delay 1", "next 1 reject BADCOMMAND", "warn 1 0 WT"}, Errors::BadCommand, true},
      {{"warn 1 1 FS"}, Errors::PvtMovementFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.back());
    ASSERT_EQ(chain_.Control("set 1 1 pos 0"), "OK");
    ASSERT_OK(SetupLive({1}, 1, true));
    History();
    ASSERT_OK(Point(1, NoV(), 100));
    for (const char* line : c.script) ASSERT_EQ(chain_.Control(line), "OK");
    // B completes A: A goes with (10 + 20) / 2 mm/s and the device takes it.
    auto checked = Point(3, NoV(), 100);
    EXPECT_EQ(Sent(), Line(NativeOf(1, "pos", 1, kMillimetres), NativeOf(1, "maxspeed", 15, kMmPerSecond), "100.0"));
    EXPECT_EQ(checked.envelope.errorType, c.kind) << checked.envelope.errorMessage;
    const std::string& m = checked.envelope.errorMessage;
    EXPECT_EQ(m.find("The action itself and"), std::string::npos) << m;
    EXPECT_EQ(m.find("The device accepted the PVT action; this error comes from the check of the device's warnings "
                     "that followed it.") != std::string::npos,
              c.readRefused)
        << m;
    EXPECT_TRUE(m.ends_with("The error followed a PVT action the device accepted, which stays sent; the 1 actions "
                            "submitted after it were discarded."))
        << m;
    ASSERT_EQ(chain_.Control("warn 1 0 clear"), "OK");

    // A is the previous point of C: C (3 mm after 200 ms) goes with
    // ((3 - 1) / 0.2 + 0) / 2 = 5 mm/s, not 7.5 as it would from the setup
    // position.
    EXPECT_OK(WaitIdle());
    History();
    ASSERT_OK(Point(3, NoV(), 200));
    ASSERT_OK(Point(3, 0, 100));
    const std::string three = NativeOf(1, "pos", 3, kMillimetres);
    EXPECT_EQ(Sent(), Line(three, NativeOf(1, "maxspeed", 5, kMmPerSecond), "200.0") + " | " +
                          Line(three, "0", "100.0"));
    EXPECT_OK(WaitIdle());
    ASSERT_OK(Call("device/stream_disable", At(1, true)));
  }
}

// The device takes a point with a warning flag and the link breaks while
// its warnings are read. The connection's failure reaches both the PVT call
// and the host's disconnected event; the call adds what it knows to its own
// error, and the event tells the failure as the connection had it. (The
// call and the ending reader run at once: a few rounds, each on a new
// connection, meet both orders.)
TEST_P(PvtLiveFaults, ALinkLostInTheWarningCheckLeavesTheDisconnectedEventAsItWas) {
  HostEvents& events = HostEvents::Install(mode());
  const std::string failure = "Cannot read from connection: EOF";
  for (size_t round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    if (round > 0) {
      id_ = Open();
      ASSERT_NE(id_, 0);
      Identify(1);
      // The point of the last round still runs.
      auto idle = To<dto::DeviceWaitUntilIdleRequest>(1, 0);
      ASSERT_OK(Call("device/wait_until_idle", idle));
    }
    ASSERT_OK(SetupLive({1}, 1, true));
    ASSERT_OK(Point(1, NoV(), 100));
    ASSERT_EQ(chain_.Control("next 1 delay 1"), "OK");     // the point: taken, with the warning flag
    ASSERT_EQ(chain_.Control("next 1 disconnect"), "OK");  // the warnings read: the link breaks
    ASSERT_EQ(chain_.Control("warn 1 0 WT"), "OK");
    auto checked = Point(3, NoV(), 100);
    EXPECT_EQ(checked.envelope.errorType, Errors::ConnectionFailed);
    EXPECT_EQ(checked.envelope.errorMessage,
              failure +
                  " The device accepted the PVT action; this error comes from the check of the device's warnings "
                  "that followed it. The error followed a PVT action the device accepted, which stays sent; the 1 "
                  "actions submitted after it were discarded.");
    ASSERT_TRUE(events.WaitForCount("interface/disconnected", round + 1));
    auto ev = events.Get<dto::DisconnectedEvent>("interface/disconnected", round);
    EXPECT_EQ(ev.interfaceId, id_);
    EXPECT_EQ(ev.errorType, Errors::ConnectionFailed);
    EXPECT_EQ(ev.errorMessage, failure);
    ASSERT_EQ(chain_.Control("warn 1 0 clear"), "OK");
  }
}

// The device's time slot has one decimal of a millisecond: a time that
// rounds to 0 there is a starting point or nothing, never a point sent as
// "t 0.0" or kept unsent as if it had gone.
TEST_P(PvtLiveFaults, TimesThatRoundToNothingAreStartingPointsOrRefused) {
  ASSERT_OK(SetupLive({1}, 1, true));
  ASSERT_EQ(chain_.Control("get 1 1 pos"), "OK 0");
  History();
  ASSERT_OK(Point(0, 0, 0));
  // Away from the present position, each of these is refused on arrival,
  // whatever the host wrote.
  struct Case {
    double time;
    const char* unit;
  };
  for (const Case& c : {Case{5e-324, kMs}, Case{0.0001, kMs}, Case{4e-5, "Time:seconds"}, Case{-0.0001, kMs},
                        Case{-1, kMs}, Case{0.04, ""}}) {
    for (double v : {0.0, NoV()}) {
      auto r = Point(1, v, c.time, kMillimetres, c.unit);
      EXPECT_EQ(r.envelope.errorType, Errors::InvalidArgument) << c.time << " " << c.unit << ": "
                                                                << r.envelope.errorMessage;
    }
  }
  // Nothing of them was sent or waits.
  EXPECT_EQ(Sent(), "");
  EXPECT_OK(WaitIdle());

  // A point that is not the list's first cannot be a starting point. The
  // point before it stays queued: it goes out ahead of the next points.
  auto submitted = Submit({pvttest::Point({0}, {0}, 100, false, kMillimetres, kMmPerSecond, kMs),
                           pvttest::Point({3}, {0}, 0.0001, false, kMillimetres, kMmPerSecond, kMs)});
  EXPECT_EQ(submitted.envelope.errorType, Errors::InvalidArgument) << submitted.envelope.errorMessage;
  EXPECT_TRUE(submitted.envelope.errorMessage.starts_with("The time of the PVT point is 0.0001"))
      << submitted.envelope.errorMessage;
  EXPECT_TRUE(submitted.envelope.errorMessage.ends_with(
      " in native units, which the device takes as 0.0: a point that is not a starting point must have a time "
      "greater than 0."))
      << submitted.envelope.errorMessage;
  EXPECT_EQ(Sent(), "");

  // The next points go as usual, behind the queued point at 0: A with
  // (10 + 10) / 2 mm/s.
  ASSERT_OK(Point(1, NoV(), 100));
  ASSERT_OK(Point(2, 0, 100));
  EXPECT_EQ(Sent(), Line("0", "0", "100.0") + " | " + Line(NativeOf(1, "pos", 1, kMillimetres), NativeOf(1, "maxspeed", 10, kMmPerSecond), "100.0") +
                        " | " + Line(NativeOf(1, "pos", 2, kMillimetres), "0", "100.0"));
  EXPECT_OK(WaitIdle());

  // The same times at the present position are starting points: accepted
  // and not sent.
  History();
  const std::string two = chain_.Control("get 1 1 pos").substr(3);
  ASSERT_OK(Point(std::atof(two.c_str()), 0, 0.0001, ""));
  ASSERT_OK(Point(std::atof(two.c_str()), 0, 5e-324, "", kMs));
  EXPECT_EQ(Sent(), "");
}

// Actions behind a point that waits for its velocity wait with it, up to
// a bound; a request that would queue more is refused, and a list keeps the
// items before the one past the bound.
TEST_P(PvtLiveFaults, ActionsBehindAWaitingPointAreBounded) {
  constexpr int kBound = 4096;
  ASSERT_OK(SetupLive({1}, 1, true));
  History();
  ASSERT_OK(Point(1000, NoV(), 100, ""));
  for (int i = 0; i < kBound - 2; i++) ASSERT_OK(Wait(1));
  // A list that passes the bound keeps the items before the one past it.
  auto list = Submit({pvttest::Call(2), pvttest::Call(3), pvttest::Call(4)});
  EXPECT_EQ(list.envelope.errorType, Errors::InvalidOperation);
  const std::string full = utils::Sprintf(
      "The PVT sequence cannot hold more than %d actions behind a point that waits for the next point to compute "
      "its velocity. Submit the next point, or give the waiting point its velocities.",
      kBound);
  EXPECT_EQ(list.envelope.errorMessage, full);
  auto past = Wait(1);
  EXPECT_EQ(past.envelope.errorType, Errors::InvalidOperation);
  EXPECT_EQ(past.envelope.errorMessage, full);
  EXPECT_EQ(Sent(), "");
  // The next point sends everything, in order.
  ASSERT_OK(Point(2000, 0, 100, ""));
  const std::vector<std::string> sent = Commands();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[sent.size() - 4], "1 0 pvt 1 wait 1");
  EXPECT_EQ(sent[sent.size() - 3], "1 0 pvt 1 call 2");
  EXPECT_EQ(sent[sent.size() - 2], "1 0 pvt 1 call 3");
  EXPECT_EQ(sent.back(), Line("2000", "0", "100.0"));
  EXPECT_OK(WaitIdle());
  EXPECT_OK(Wait(1));
}

// Complete points in a list are no waiting entries: a list of more points
// than the bound, with an action behind them, goes out whole and in order.
TEST_P(PvtLiveFaults, ALongListOfCompletePointsTakesAnActionBehindIt) {
  constexpr int kPoints = 4096 + 4;
  ASSERT_OK(SetupLive({1}, 1, true));
  History();
  pvttest::Items items;
  for (int i = 1; i <= kPoints; i++) items.push_back(pvttest::Point({double(i)}, {0}, 1));
  items.push_back(pvttest::DigitalOut(1, dto::AsciiDigitalOutputAction::On));
  items.push_back(pvttest::Call(2));
  ASSERT_OK(Submit(std::move(items)));
  const std::vector<std::string> sent = Commands();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 3], Line(std::to_string(kPoints), "0", "1.0"));
  EXPECT_EQ(sent[sent.size() - 2], "1 0 pvt 1 io set do 1 1");
  EXPECT_EQ(sent.back(), "1 0 pvt 1 call 2");
}

// A setting in tenths and the time of a PVT point (also tenths) end at the
// same value: 32 bits of tenths of their unit.
TEST_P(PvtLiveFaults, PointsAndCommandsShareTheRangesOfTheirSlots) {
  auto prepare = [&](double value) {
    auto r = To<dto::PrepareCommandRequest>(1, 0);
    r.commandTemplate = "set system.voltage ?";
    r.parameters.push_back(M(value));
    return CallFor<dto::StringResponse>("device/prepare_command", &r, mode());
  };
  auto last = prepare(214748364.7);
  ASSERT_TRUE(last.ok()) << last.message();
  EXPECT_EQ(last.record.value, "set system.voltage 214748364.7");
  auto past = prepare(214748364.8);
  EXPECT_EQ(past.error(), Errors::ConversionFailed) << past.record.value;
  EXPECT_EQ(past.message(),
            "The value 214748364.8 cannot be sent to the device: it is outside the range of its type Tenths.");

  ASSERT_OK(SetupLive({1}, 1, true));
  History();
  auto beyond = Point(0, 0, 214748364.8, "", "");
  EXPECT_EQ(beyond.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(beyond.envelope.errorMessage,
            "The time of the PVT point is 214748364.8 in native units, which the device cannot take: it must be a "
            "finite number within the range of its Tenths parameter.");
  ASSERT_OK(Point(0, 0, 214748364.7, "", ""));
  EXPECT_EQ(Sent(), Line("0", "0", "214748364.7"));
}

// A live setup whose position read answers NA has no previous point for
// the first point: it is undone, and the host is told so.
TEST_P(PvtLiveFaults, ALiveSetupWhosePositionReadsNAIsUndone) {
  ASSERT_OK(SetupLive({1, 2}, 1, true));
  ASSERT_OK(Call("device/stream_disable", At(1, true)));
  History();
  ASSERT_EQ(chain_.Control("next 1 delay 1"), "OK");       // setup live
  ASSERT_EQ(chain_.Control("next 1 data 0 NA 0"), "OK");  // get pos
  auto setup = SetupLive({1, 2}, 1, true);
  EXPECT_EQ(setup.envelope.errorType, Errors::PvtSetupFailed);
  EXPECT_EQ(setup.envelope.errorMessage,
            "The present position of axis 2 could not be read (the device answered NA), so the PVT sequence has no "
            "previous point for its first point. The PVT sequence was disabled again.");
  EXPECT_EQ(History(), "1 0 pvt 1 setup live 1 2 | 1 0 get pos | 1 0 pvt 1 setup disable");
  EXPECT_EQ(Mode(1, true).record.pvtMode, dto::AsciiPvtMode::Disabled);
  ASSERT_OK(SetupLive({1, 2}, 1, true));
  EXPECT_EQ(Mode(1, true).record.pvtMode, dto::AsciiPvtMode::Live);
}

INSTANTIATE_TEST_SUITE_P(Modes, PvtLiveFaults, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace pvtfaults
