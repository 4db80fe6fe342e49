// Live PVT sequences through the C boundary against the simulated
// controller: points with and without velocities, the action queue and
// its velocity calculation, a refused queued point, starting points, points
// as columns, sequence items, stored buffers read back, and the regime of a
// device that is not identified.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "stream/pvt_items.h"
#include "stream/pvt_live_fixture.h"
#include "support/gate.h"
#include "utils/format.h"
#include "utils/number_format.h"

namespace streamtest {
namespace {

using dto::Errors;

class PvtLive : public PvtLiveTest {};

TEST_P(PvtLive, PointsWithVelocitiesReachTheDeviceAsNativeText) {
  ASSERT_TRUE(SetupLive({1, 2}, 1, true).ok());
  History();
  // Native values go as they are; the time keeps its one decimal.
  auto native = Point({M(1000), M(2000)}, {V(10), V(-20)}, M(250.5));
  ASSERT_OK(Call("device/stream_point", native));
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p 1000 2000 v 10 -20 t 250.5");

  // Units are converted per axis and the time by the device.
  auto converted = Point({M(2, kMillimetres), M(-500)}, {V(5, kMmPerSecond), V(0)}, M(0.5, "Time:seconds"));
  converted.type = dto::StreamSegmentType::Rel;
  ASSERT_OK(Call("device/stream_point", converted));
  const std::string expected = "1 0 pvt 1 point rel p " + NativeOf(1, "pos", 2, kMillimetres) + " -500 v " +
                               NativeOf(1, "maxspeed", 5, kMmPerSecond) +
                               " 0 t 500.0";
  EXPECT_EQ(Sent(), expected);

  // Wrong counts are refused before anything is sent.
  auto fewer = Point({M(1)}, {V(0), V(0)}, M(10));
  auto f = Call("device/stream_point", fewer);
  EXPECT_EQ(f.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(f.envelope.errorMessage, "The number of positions is not equal to the number of axes.");
  auto velocities = Point({M(1), M(2)}, {V(0)}, M(10));
  auto v = Call("device/stream_point", velocities);
  EXPECT_EQ(v.envelope.errorMessage, "The number of velocities is not equal to the number of axes.");
  // A value beyond the device's integer range never leaves the library.
  auto huge = Point({M(1e30), M(0)}, {V(0), V(0)}, M(10));
  auto h = Call("device/stream_point", huge);
  EXPECT_EQ(h.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(Sent(), "");

  // A point for a stream, not a PVT sequence, finds no PVT state.
  ASSERT_TRUE(SetupLive({3}, 2).ok());
  auto onStream = Point({M(1)}, {V(0)}, M(10), 2);
  onStream.pvt = false;
  auto s = Call("device/stream_point", onStream);
  EXPECT_EQ(s.envelope.errorType, Errors::PvtSetupFailed);
  EXPECT_EQ(s.envelope.errorMessage, "PVT stream is not initialized.");
}

TEST_P(PvtLive, PointsWithoutVelocitiesWaitForTheirNeighbour) {
  ASSERT_TRUE(SetupLive({1, 2}, 1, true).ok());
  ASSERT_EQ(Position(1), 0);
  History();
  // A (1 mm) then B (2 mm), 100 ms each, from 0 at setup: A waits until B
  // arrives, then goes with the mean of both segments' velocities, 10 mm/s.
  ASSERT_OK(Call("device/stream_point", Point({M(1, kMillimetres), M(0)}, {}, M(100, kMs))));
  EXPECT_EQ(Sent(), "");
  auto busy = WaitIdle();
  EXPECT_EQ(busy.envelope.errorType, Errors::InvalidOperation);
  EXPECT_EQ(busy.envelope.errorMessage,
            "The PVT sequence contains points that were not yet sent to the device. Make sure that the last "
            "submitted point has defined velocity.");
  // An action that resets the queue's history is refused while A waits.
  auto generic = Generic("call 2", 1, true);
  EXPECT_EQ(generic.envelope.errorType, Errors::InvalidOperation);
  EXPECT_EQ(generic.envelope.errorMessage,
            "Cannot perform the action because the PVT sequence has queued points for calculation. The action could "
            "potentially result in an incorrect result of the calculation.");
  EXPECT_EQ(Sent(), "");

  ASSERT_OK(Call("device/stream_point", Point({M(2, kMillimetres), M(0)}, {NoV(), NoV()}, M(100, kMs))));
  const std::string a = NativeOf(1, "pos", 1, kMillimetres), b = NativeOf(1, "pos", 2, kMillimetres);
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p " + a + " 0 v " + NativeOf(1, "maxspeed", 10, kMmPerSecond) +
                        " 0 t 100.0");

  // A last point with zero velocities closes the sequence: B goes with
  // (10 mm/s + 0) / 2, the last point with its own.
  ASSERT_OK(Call("device/stream_point", Point({M(2, kMillimetres), M(0)}, {V(0), V(0)}, M(100, kMs))));
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p " + b + " 0 v " + NativeOf(1, "maxspeed", 5, kMmPerSecond) +
                        " 0 t 100.0 | 1 0 pvt 1 point abs p " + b + " 0 v 0 0 t 100.0");
  ASSERT_TRUE(WaitIdle().ok());
  EXPECT_EQ(utils::FormatTrimmed(Position(1)), b);

  // A relative point without velocity followed by an absolute one.
  auto rel = Point({M(100), M(0)}, {}, M(100));
  rel.type = dto::StreamSegmentType::Rel;
  ASSERT_OK(Call("device/stream_point", rel));
  auto mixed = Call("device/stream_point", Point({M(0), M(0)}, {}, M(100)));
  EXPECT_EQ(mixed.envelope.errorType, Errors::InvalidOperation);
  EXPECT_EQ(mixed.envelope.errorMessage,
            "Cannot calculate velocity of the previous relative point because the current point is absolute. The "
            "error was partially or completely caused by previously submitted PVT action. The action itself and 1 "
            "actions submitted afterward were discarded.");
  EXPECT_TRUE(WaitIdle().ok());
}

TEST_P(PvtLive, ARefusedQueuedPointCutsTheQueueAndSaysWhatWasDiscarded) {
  ASSERT_TRUE(SetupLive({1}, 1, true).ok());
  ASSERT_EQ(Position(1), 0);
  History();
  // A lies beyond the axis's travel: it waits for its velocity, two output
  // actions wait behind it, and B's arrival sends A, which the device
  // refuses.
  ASSERT_OK(Call("device/stream_point", Point({M(5e8)}, {}, M(100))));
  for (auto value : {dto::AsciiDigitalOutputAction::On, dto::AsciiDigitalOutputAction::Off}) {
    auto out = At<dto::StreamSetDigitalOutputRequest>(1, true);
    out.channelNumber = 1;
    out.value = value;
    ASSERT_OK(Call("device/stream_set_digital_output", out));
  }
  EXPECT_EQ(Sent(), "");
  auto refused = Call("device/stream_point", Point({M(0)}, {}, M(100)));
  EXPECT_EQ(refused.envelope.errorType, Errors::BadData);
  EXPECT_NE(refused.envelope.errorMessage.find("The error was partially or completely caused by previously submitted "
                                               "PVT action. The action itself and 3 actions submitted afterward were "
                                               "discarded."),
            std::string::npos)
      << refused.envelope.errorMessage;
  EXPECT_EQ(chain_.Control("io 1 get do 1"), "OK 0");
  // Nothing waits any more, and the next absolute point still has the
  // setup position as its previous point.
  EXPECT_TRUE(WaitIdle().ok());
  History();
  ASSERT_OK(Call("device/stream_point", Point({M(1, kMillimetres)}, {}, M(100, kMs))));
  ASSERT_OK(Call("device/stream_point", Point({M(1, kMillimetres)}, {V(0)}, M(100, kMs))));
  const std::string one = NativeOf(1, "pos", 1, kMillimetres);
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p " + one + " v " + NativeOf(1, "maxspeed", 5, kMmPerSecond) +
                        " t 100.0 | 1 0 pvt 1 point abs p " + one + " v 0 t 100.0");

  // A velocity the queue computes beyond the device's range refuses the
  // point that caused it; the waiting point stays and can still be sent.
  // (0.1 ms is the shortest time the device's time slot holds.)
  ASSERT_TRUE(WaitIdle().ok());
  History();
  ASSERT_OK(Call("device/stream_point", Point({M(2000)}, {}, M(0.1))));
  auto tooFast = Call("device/stream_point", Point({M(1e17)}, {}, M(0.1)));
  EXPECT_EQ(tooFast.envelope.errorType, Errors::InvalidArgument) << tooFast.envelope.errorMessage;
  EXPECT_EQ(Sent(), "");
  ASSERT_OK(Call("device/stream_point", Point({M(2000)}, {V(0)}, M(100))));
  EXPECT_EQ(Count(Sent(), "pvt 1 point abs p 2000"), 2u);
}

TEST_P(PvtLive, ASequenceTheDeviceDisabledWhileAPointWaited) {
  ASSERT_OK(SetupLive({1}, 1, true));
  ASSERT_OK(Call("device/stream_point", Point({M(1000)}, {}, M(100))));
  ASSERT_EQ(chain_.Control("stream 1 pvt 1 disable"), "OK");
  auto sent = Call("device/stream_point", Point({M(2000)}, {}, M(100)));
  EXPECT_EQ(sent.envelope.errorType, Errors::PvtMode);
  EXPECT_EQ(sent.envelope.errorMessage.rfind(
                "The PVT sequence was disabled during operation. Setup the PVT sequence again.", 0),
            0u)
      << sent.envelope.errorMessage;
  EXPECT_EQ(Mode(1, true).record.pvtMode, dto::AsciiPvtMode::Disabled);
  auto after = Call("device/stream_point", Point({M(3000)}, {V(0)}, M(100)));
  EXPECT_EQ(after.envelope.errorType, Errors::PvtMode);
}

TEST_P(PvtLive, StartingPointsAreCheckedAgainstThePresentPosition) {
  ASSERT_TRUE(SetupLive({1, 2}, 1, true).ok());
  const double x = Position(1), y = Position(2);
  History();
  // At the present position: accepted, not sent.
  ASSERT_OK(Call("device/stream_point", Point({M(x), M(y + 0.4)}, {V(0), V(0)}, M(0))));
  EXPECT_EQ(Sent(), "");
  // One native unit away: refused, naming the axis.
  auto off = Call("device/stream_point", Point({M(x), M(y + 1)}, {V(0), V(0)}, M(0)));
  EXPECT_EQ(off.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(off.envelope.errorMessage,
            utils::Sprintf("Device axis 2 is not at the expected starting position. Expected: %.3f, actual: %.3f (in "
                           "device units).",
                           y + 1, y));
  auto moving = Call("device/stream_point", Point({M(x), M(y)}, {V(1), V(0)}, M(0)));
  EXPECT_EQ(moving.envelope.errorMessage, "Starting point velocity must be zero.");
  auto relative = Point({M(0), M(0)}, {V(0), V(0)}, M(0));
  relative.type = dto::StreamSegmentType::Rel;
  EXPECT_EQ(Call("device/stream_point", relative).envelope.errorMessage,
            "Starting point cannot have relative positions.");
  EXPECT_EQ(Sent(), "");

  // Only live sequences have a starting position.
  ASSERT_TRUE(SetupStore(9, {1}, 2, true).ok());
  History();
  auto stored = Call("device/stream_point", Point({M(0)}, {V(0)}, M(0), 2));
  EXPECT_EQ(stored.envelope.errorType, Errors::PvtMode);
  EXPECT_EQ(stored.envelope.errorMessage, "Starting points can only be specified in live streams.");

  // In a sequence the starting point is skipped and the actions before it
  // are sent; a wrong one sends nothing.
  auto submit = Submit();
  auto item = [](auto setter) {
    auto i = dto::make_value<dto::AsciiPvtSequenceItem>();
    setter(*i);
    return i;
  };
  auto point = [&](double px, double py, double t) {
    return item([&](dto::AsciiPvtSequenceItem& i) {
      i.variantValueType = "PvtPoint";
      i.pvtPointValue = dto::make_value<dto::AsciiPvtPoint>();
      i.pvtPointValue->positions = {M(px), M(py)};
      i.pvtPointValue->velocities = {M(0), M(0)};
      i.pvtPointValue->time = dto::required<dto::Measurement>(M(t));
    });
  };
  auto cancel = item([](dto::AsciiPvtSequenceItem& i) {
    i.variantValueType = "PvtCancelOutputScheduleAction";
    i.pvtCancelOutputScheduleActionValue = dto::make_value<dto::AsciiPvtCancelOutputScheduleAction>();
    i.pvtCancelOutputScheduleActionValue->channel = 1;
    i.pvtCancelOutputScheduleActionValue->ioType = dto::AsciiIoPortType::DigitalOutput;
  });
  submit.sequenceData = {cancel, point(x, y + 1, 0), point(x + 100, y, 100)};
  auto wrong = Call("device/stream_pvt_submit_sequence_data", submit);
  EXPECT_EQ(wrong.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(Sent(), "");
  submit.sequenceData = {cancel, point(x, y, 0), point(x + 100, y, 100)};
  ASSERT_OK(Call("device/stream_pvt_submit_sequence_data", submit));
  EXPECT_EQ(Sent(), "1 0 pvt 1 io cancel schedule do 1 | 1 0 pvt 1 point abs p " + utils::FormatTrimmed(x + 100) + " " +
                        utils::FormatTrimmed(y) + " v 0 0 t 100.0");
}

// The position read of a starting point holds no lock of the sequence: the
// mode, a disabling and a new setup go on while the device is slow to
// answer, and the starting point checked against the replaced setup is
// refused instead of being skipped as accepted by the new one.
TEST_P(PvtLive, ConcurrentCallsGoOnWhileAStartingPointIsChecked) {
  ASSERT_OK(SetupLive({1}, 1, true));
  const double x = Position(1);
  History();
  constexpr auto kSlow = std::chrono::milliseconds(3000);
  dto::SetInterfaceTimeoutRequest timeout;
  timeout.interfaceId = id_;
  timeout.timeout = 2 * static_cast<int32_t>(kSlow.count());
  ASSERT_OK(Call("interface/set_timeout", timeout));
  ASSERT_EQ(chain_.Control("next 1 delay " + std::to_string(kSlow.count())), "OK");
  const long before = Lines();
  Answer start;
  std::thread checker([&] { start = Call("device/stream_point", Point({M(x)}, {V(0)}, M(0))); });
  // The position read is the first line the point sends.
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (Lines() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(LastCommand(), "get pos");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Mode(1, true).record.pvtMode, dto::AsciiPvtMode::Live);
  EXPECT_OK(Call("device/stream_disable", At(1, true)));
  EXPECT_OK(SetupLive({1}, 1, true));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kSlow / 2);
  checker.join();
  EXPECT_EQ(start.envelope.errorType, Errors::InvalidOperation) << start.envelope.errorMessage;
  EXPECT_EQ(start.envelope.errorMessage,
            "The PVT sequence was set up again while its starting point was checked. Submit the starting point "
            "again.");
  ASSERT_OK(Call("device/stream_point", Point({M(x)}, {V(0)}, M(0))));
}

// A submitted sequence whose item fails answers that item's error; the
// items before it stay queued or sent, and go out in their order, nothing
// after it is handled.
TEST_P(PvtLive, AFailedSubmissionKeepsTheItemsBeforeTheFailingOne) {
  ASSERT_OK(SetupLive({1}, 1, true));
  ASSERT_EQ(Position(1), 0);
  History();
  auto submit = Submit();
  // Two points, then one beyond every native range: the two wait in the
  // queue and leave ahead of the next point.
  submit.sequenceData = {pvttest::Point({1000}, {0}, 100), pvttest::Point({2000}, {0}, 100),
                         pvttest::Point({1e19}, {0}, 100)};
  auto failed = Call("device/stream_pvt_submit_sequence_data", submit);
  EXPECT_EQ(failed.envelope.errorType, Errors::InvalidArgument) << failed.envelope.errorMessage;
  EXPECT_EQ(Sent(), "");
  ASSERT_OK(Call("device/stream_point", Point({M(3000)}, {V(0)}, M(100))));
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p 1000 v 0 t 100.0 | 1 0 pvt 1 point abs p 2000 v 0 t 100.0 | "
                    "1 0 pvt 1 point abs p 3000 v 0 t 100.0");

  // An action sends the point before it; the point after it stays queued,
  // the point after the failing one is not handled.
  ASSERT_OK(WaitIdle());
  History();
  submit.sequenceData = {pvttest::Point({4000}, {0}, 100), pvttest::DigitalOut(1, dto::AsciiDigitalOutputAction::On),
                         pvttest::Point({5000}, {0}, 100), pvttest::Point({1e19}, {0}, 100),
                         pvttest::Point({7000}, {0}, 100)};
  failed = Call("device/stream_pvt_submit_sequence_data", submit);
  EXPECT_EQ(failed.envelope.errorType, Errors::InvalidArgument) << failed.envelope.errorMessage;
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p 4000 v 0 t 100.0 | 1 0 pvt 1 io set do 1 1") << failed.envelope.errorMessage;
  ASSERT_OK(Call("device/stream_point", Point({M(6000)}, {V(0)}, M(100))));
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p 5000 v 0 t 100.0 | 1 0 pvt 1 point abs p 6000 v 0 t 100.0");
}

TEST_P(PvtLive, PointsAsColumnsAndSequenceItemsOfEveryKind) {
  ASSERT_TRUE(SetupLive({1, 2}, 1, true).ok());
  ASSERT_TRUE(SetupLive({3}, 2, true).ok());
  ASSERT_EQ(Position(1), 0);
  History();
  auto columns = At<dto::PvtPointsRequest>(2, true);
  columns.type = dto::StreamSegmentType::Rel;
  auto column = [](std::vector<double> values, const std::string& unit = "") {
    auto c = dto::make_value<dto::AsciiMeasurementSequence>();
    c->values = std::move(values);
    if (!unit.empty()) c->unit = unit;
    return c;
  };
  columns.positions = {column({100, 200})};
  columns.velocities = {column({1, 0})};
  columns.times = dto::required<dto::AsciiMeasurementSequence>(column({10, 20}, kMs));
  ASSERT_OK(Call("device/stream_points", columns));
  EXPECT_EQ(Sent(), "1 0 pvt 2 point rel p 100 v 1 t 10.0 | 1 0 pvt 2 point rel p 200 v 0 t 20.0");

  // Every action kind between points: each goes out in list order, on a
  // device with two analog and two digital outputs.
  ASSERT_EQ(chain_.Control("io 1 counts 2 0 2 0"), "OK");
  auto item = [](const char* tag, auto setter) {
    auto i = dto::make_value<dto::AsciiPvtSequenceItem>();
    i->variantValueType = tag;
    setter(*i);
    return i;
  };
  auto point = [&](double mm, double t) {
    return item("PvtPoint", [&](dto::AsciiPvtSequenceItem& i) {
      i.pvtPointValue = dto::make_value<dto::AsciiPvtPoint>();
      i.pvtPointValue->positions = {M(mm, kMillimetres), M(0)};
      i.pvtPointValue->velocities = {M(mm * 2, kMmPerSecond), M(0)};
      i.pvtPointValue->time = dto::required<dto::Measurement>(M(t, kMs));
    });
  };
  auto submit = Submit();
  submit.sequenceData = {
      point(1, 100),
      item("PvtCallAction",
           [](auto& i) {
             i.pvtCallActionValue = dto::make_value<dto::AsciiPvtCallAction>();
             i.pvtCallActionValue->bufferNumber = 3;
           }),
      item("PvtSetDigitalOutputAction",
           [](auto& i) {
             i.pvtSetDigitalOutputActionValue = dto::make_value<dto::AsciiPvtSetDigitalOutputAction>();
             i.pvtSetDigitalOutputActionValue->channel = 1;
             i.pvtSetDigitalOutputActionValue->value = dto::AsciiDigitalOutputAction::On;
           }),
      item("PvtSetAllDigitalOutputsAction",
           [](auto& i) {
             i.pvtSetAllDigitalOutputsActionValue = dto::make_value<dto::AsciiPvtSetAllDigitalOutputsAction>();
             i.pvtSetAllDigitalOutputsActionValue->values = {dto::AsciiDigitalOutputAction::Toggle,
                                                            dto::AsciiDigitalOutputAction::Keep};
           }),
      point(3, 100),
      item("PvtSetAnalogOutputAction",
           [](auto& i) {
             i.pvtSetAnalogOutputActionValue = dto::make_value<dto::AsciiPvtSetAnalogOutputAction>();
             i.pvtSetAnalogOutputActionValue->channel = 1;
             i.pvtSetAnalogOutputActionValue->value = dto::required<dto::Measurement>(M(2.5));
           }),
      item("PvtSetAllAnalogOutputsAction",
           [](auto& i) {
             i.pvtSetAllAnalogOutputsActionValue = dto::make_value<dto::AsciiPvtSetAllAnalogOutputsAction>();
             i.pvtSetAllAnalogOutputsActionValue->values = {M(1), M(-1)};
           }),
      item("PvtCancelOutputScheduleAction",
           [](auto& i) {
             i.pvtCancelOutputScheduleActionValue = dto::make_value<dto::AsciiPvtCancelOutputScheduleAction>();
             i.pvtCancelOutputScheduleActionValue->channel = 2;
             i.pvtCancelOutputScheduleActionValue->ioType = dto::AsciiIoPortType::AnalogOutput;
           }),
      item("PvtCancelAllOutputsScheduleAction",
           [](auto& i) {
             i.pvtCancelAllOutputsScheduleActionValue =
                 dto::make_value<dto::AsciiPvtCancelAllOutputsScheduleAction>();
             i.pvtCancelAllOutputsScheduleActionValue->ioType = dto::AsciiIoPortType::DigitalOutput;
             i.pvtCancelAllOutputsScheduleActionValue->cancel = std::vector<dto::qbool>{true, false};
           }),
      point(3, 100),
  };
  ASSERT_OK(Call("device/stream_pvt_submit_sequence_data", submit));
  const std::string p1 = NativeOf(1, "pos", 1, kMillimetres), p2 = NativeOf(1, "pos", 3, kMillimetres);
  const std::string v1 = NativeOf(1, "maxspeed", 2, kMmPerSecond);
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p " + p1 + " 0 v " + v1 + " 0 t 100.0 | 1 0 pvt 1 call 3 | " +
                        "1 0 pvt 1 io set do 1 1 | 1 0 pvt 1 io set do port t k | 1 0 pvt 1 point abs p " + p2 +
                        " 0 v " + NativeOf(1, "maxspeed", 6, kMmPerSecond) + " 0 t 100.0 | " +
                        "1 0 pvt 1 io set ao 1 2.500 | 1 0 pvt 1 io set ao port 1.000 -1.000 | " +
                        "1 0 pvt 1 io cancel schedule ao 2 | 1 0 pvt 1 io cancel schedule do port 1 0 | " +
                        "1 0 pvt 1 point abs p " + p2 + " 0 v " + NativeOf(1, "maxspeed", 6, kMmPerSecond) +
                        " 0 t 100.0");

  // An invalid item anywhere sends nothing.
  auto bad = Submit();
  bad.sequenceData = {point(0, 100), item("PvtCallAction", [](auto& i) {
                        i.pvtCallActionValue = dto::make_value<dto::AsciiPvtCallAction>();
                        i.pvtCallActionValue->bufferNumber = 0;
                      })};
  EXPECT_FALSE(Call("device/stream_pvt_submit_sequence_data", bad).ok());
  EXPECT_EQ(Sent(), "");
}

TEST_P(PvtLive, AStoredBufferReadsBackInTheHostsUnits) {
  ASSERT_TRUE(SetupStore(5, {1, 2}, 1, true).ok());
  // The first absolute point of a stored sequence has no previous point:
  // without velocities it is refused at once and leaves nothing queued.
  auto first = Call("device/stream_point", Point({M(1), M(1)}, {}, M(10)));
  EXPECT_EQ(first.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(first.envelope.errorMessage, "The first submitted absolute point must have defined velocity.");

  const double mm[] = {1.5, 3.25};
  const double speed[] = {2, 0};
  for (int k = 0; k < 2; k++)
    ASSERT_TRUE(Call("device/stream_point", Point({M(mm[k], kMillimetres), M(10 * k, kDegrees)},
                                                  {V(speed[k], kMmPerSecond), V(0)}, M(100 + k * 50, kMs)))
                    .ok());
  auto call = At<dto::StreamCallRequest>(1, true);
  call.pvtBuffer = 2;
  ASSERT_OK(Call("device/stream_call", call));
  ASSERT_OK(Call("device/stream_disable", At(1, true)));

  auto read = [&](bool units) {
    dto::PvtBufferGetSequenceDataRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.bufferNumber = 5;
    if (units) {
      std::vector<dto::value_ptr<dto::AsciiPvtBufferAxisUnits>> axes;
      for (int32_t axis : {1, 2}) {
        auto a = dto::make_value<dto::AsciiPvtBufferAxisUnits>();
        a->axisNumber = axis;
        a->positionUnits = axis == 1 ? kMillimetres : kDegrees;
        a->velocityUnits = axis == 1 ? kMmPerSecond : "";
        axes.push_back(std::move(a));
      }
      r.axes = std::move(axes);
      r.timeUnits = kMs;
    }
    return CallFor<dto::PvtBufferGetSequenceDataResponse>("device/pvt_buffer_get_data", &r, mode());
  };
  auto got = read(true);
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got.record.sequenceData.size(), 3u);
  // Each value reads back as the device's own conversion gives the native
  // value the buffer holds.
  auto asUnit = [&](int32_t axis, const std::string& setting, double native, const std::string& unit) {
    EXPECT_EQ(chain_.Control("set 1 " + std::to_string(axis) + " " + setting + " " + utils::FormatTrimmed(native)),
              "OK");
    dto::DeviceGetSettingRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.axis = axis;
    r.setting = setting;
    r.unit = unit;
    auto g = CallFor<dto::DoubleResponse>("device/get_setting", &r, mode());
    EXPECT_TRUE(g.ok()) << g.message();
    return g.record.value;
  };
  auto native = read(false);
  ASSERT_TRUE(native.ok()) << native.message();
  ASSERT_EQ(native.record.sequenceData.size(), 3u);
  for (int k = 0; k < 2; k++) {
    const auto& item = got.record.sequenceData[static_cast<size_t>(k)];
    ASSERT_EQ(item->variantValueType, "PvtPoint");
    const auto& p = *item->pvtPointValue;
    const auto& n = *native.record.sequenceData[static_cast<size_t>(k)]->pvtPointValue;
    EXPECT_EQ(n.positions[0]->unit.value_or("?"), "");
    EXPECT_EQ(utils::FormatTrimmed(n.positions[0]->value), NativeOf(1, "pos", mm[k], kMillimetres));
    EXPECT_EQ(p.positions[0]->unit.value_or("?"), kMillimetres);
    EXPECT_DOUBLE_EQ(p.positions[0]->value, asUnit(1, "pos", n.positions[0]->value, kMillimetres));
    EXPECT_DOUBLE_EQ(p.positions[1]->value, asUnit(2, "pos", n.positions[1]->value, kDegrees));
    EXPECT_DOUBLE_EQ(p.velocities[0]->value, asUnit(1, "maxspeed", n.velocities[0]->value, kMmPerSecond));
    EXPECT_EQ(p.velocities[1]->unit.value_or("?"), "");
    EXPECT_EQ(n.time->value, 100 + k * 50);
    EXPECT_EQ(p.time->value, 100 + k * 50);
    EXPECT_EQ(p.time->unit.value_or("?"), kMs);
  }
  EXPECT_EQ(got.record.sequenceData[2]->variantValueType, "PvtCallAction");
  EXPECT_EQ(got.record.sequenceData[2]->pvtCallActionValue->bufferNumber, 2);

  // A request naming fewer axes than the buffer has.
  dto::PvtBufferGetSequenceDataRequest one;
  one.interfaceId = id_;
  one.device = 1;
  one.bufferNumber = 5;
  auto a = dto::make_value<dto::AsciiPvtBufferAxisUnits>();
  a->axisNumber = 1;
  one.axes = std::vector<dto::value_ptr<dto::AsciiPvtBufferAxisUnits>>{a};
  auto mismatch = CallFor<dto::PvtBufferGetSequenceDataResponse>("device/pvt_buffer_get_data", &one, mode());
  EXPECT_EQ(mismatch.message(),
            "The number of axes in options (1) does not match the number of axes in the buffer (2).");
  one.axes.reset();
  one.bufferNumber = 6;
  auto empty = CallFor<dto::PvtBufferGetSequenceDataResponse>("device/pvt_buffer_get_data", &one, mode());
  EXPECT_EQ(empty.error(), Errors::InvalidData);
  EXPECT_EQ(empty.message(), "No PVT points found in buffer.");

  // On the integrated stage (a fine native step) millimetres come back as
  // sent, to within one step.
  auto store = At<dto::StreamSetupStoreRequest>(1, true, 2);
  store.pvtBuffer = 7;
  store.axes = {1};
  ASSERT_OK(Call("device/stream_setup_store", store));
  for (double at : {1.5, 3.25}) {
    auto p = Point({M(at, kMillimetres)}, {V(at, kMmPerSecond)}, M(20, kMs));
    p.device = 2;
    ASSERT_OK(Call("device/stream_point", p));
  }
  ASSERT_OK(Call("device/stream_disable", At(1, true, 2)));
  dto::PvtBufferGetSequenceDataRequest stage;
  stage.interfaceId = id_;
  stage.device = 2;
  stage.bufferNumber = 7;
  auto u = dto::make_value<dto::AsciiPvtBufferAxisUnits>();
  u->axisNumber = 1;
  u->positionUnits = kMillimetres;
  u->velocityUnits = kMmPerSecond;
  stage.axes = std::vector<dto::value_ptr<dto::AsciiPvtBufferAxisUnits>>{u};
  auto back = CallFor<dto::PvtBufferGetSequenceDataResponse>("device/pvt_buffer_get_data", &stage, mode());
  ASSERT_TRUE(back.ok()) << back.message();
  ASSERT_EQ(back.record.sequenceData.size(), 2u);
  const double step = 1 / std::atof(NativeOf(1, "pos", 1, kMillimetres, 2).c_str());
  ASSERT_LT(step, 0.001);
  EXPECT_NEAR(back.record.sequenceData[0]->pvtPointValue->positions[0]->value, 1.5, step);
  EXPECT_NEAR(back.record.sequenceData[1]->pvtPointValue->positions[0]->value, 3.25, step);
  EXPECT_NEAR(back.record.sequenceData[1]->pvtPointValue->velocities[0]->value, 3.25, 0.01);
  EXPECT_EQ(back.record.sequenceData[1]->pvtPointValue->time->value, 20);
}

TEST_P(PvtLive, DevicesWithoutPvtAndDevicesNotIdentified) {
  // Device 2 plays the integrated stage without streams or PVT commands.
  ASSERT_EQ(chain_.Control("product 2 stage"), "OK");
  dto::DeviceIdentifyRequest identify;
  identify.interfaceId = id_;
  identify.device = 2;
  ASSERT_OK(CallPath("device/identify", &identify, mode()));
  History();
  auto setup = At<dto::StreamSetupLiveRequest>(1, true, 2);
  setup.axes = {1};
  auto refused = Call("device/stream_setup_live", setup);
  EXPECT_EQ(refused.envelope.errorType, Errors::NotSupported);
  EXPECT_EQ(refused.envelope.errorMessage, "PVT is not supported on this device.");
  EXPECT_EQ(History(), "2 0 pvt 1 setup disable");
  EXPECT_EQ(Mode(1, true).record.pvtMode, dto::AsciiPvtMode::Disabled);

  // The connection opened again without identifying anything: every point
  // carries its velocities and goes at once, in the host's values.
  ASSERT_TRUE(Free(id_));
  id_ = Open();
  ASSERT_NE(id_, 0);
  ASSERT_OK(SetupLive({1}, 3, true));
  History();
  auto missing = Call("device/stream_point", Point({M(10)}, {}, M(10), 3));
  EXPECT_EQ(missing.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(missing.envelope.errorMessage,
            "Stream was set up on non-identified device. Velocity calculation is not available.");
  ASSERT_OK(Call("device/stream_point", Point({M(10)}, {V(3)}, M(10), 3)));
  auto call = At<dto::StreamCallRequest>(3, true);
  call.pvtBuffer = 4;
  ASSERT_OK(Call("device/stream_call", call));
  EXPECT_EQ(Sent(), "1 0 pvt 3 point abs p 10 v 3 t 10 | 1 0 pvt 3 call 4");
  // A starting point sends nothing.
  ASSERT_OK(WaitIdle(3));
  History();
  ASSERT_OK(Call("device/stream_point", Point({M(Position(1))}, {V(0)}, M(0), 3)));
  EXPECT_EQ(Sent(), "");
  // Only a time of 0 marks one: at a negative time the same point is an
  // ordinary point and does not pass as success unsent.
  auto negative = Call("device/stream_point", Point({M(Position(1))}, {V(0)}, M(-1), 3));
  EXPECT_FALSE(negative.ok()) << Sent();
}

INSTANTIATE_TEST_SUITE_P(Modes, PvtLive, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace streamtest
