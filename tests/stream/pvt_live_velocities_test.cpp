// Live PVT points against the simulated controller: velocities the queue
// computes from both neighbours (unequal segment times, some velocities
// given, an action between the points), the refusals of points it cannot
// complete or the device cannot take, and the header of a stored buffer.
#include <string>
#include <vector>

#include "stream/pvt_items.h"
#include "stream/pvt_live_fixture.h"

namespace streamtest {
namespace {

using dto::Errors;

constexpr const char* kDegPerSecond = "Angular Velocity:degrees per second";

class PvtVelocities : public PvtLiveTest {};

// A point waits for the next one and goes with the mean of the average
// velocities of its incoming and outgoing segments, each over its own time.
TEST_P(PvtVelocities, ComputedFromBothNeighboursOverTheirOwnTimes) {
  ASSERT_OK(SetupLive({1, 2}, 1, true));
  ASSERT_EQ(Position(1), 0);
  ASSERT_EQ(Position(2), 0);
  History();
  // From 0 at setup, A at 1 mm and 10° after 100 ms, B at 4 mm and 30°
  // after 200 ms. Axis 1 of A is left out: 0.5 × (1 mm / 0.1 s + 3 mm /
  // 0.2 s) = 12.5 mm/s (the times swapped would give 17.5). Axis 2 of A is
  // given as 7°/s and goes as given (computed it would be 100°/s).
  ASSERT_OK(Call("device/stream_point", Point({M(1, kMillimetres), M(10, kDegrees)},
                                              {NoV(), V(7, kDegPerSecond)}, M(100, kMs))));
  EXPECT_EQ(Sent(), "");
  ASSERT_OK(Call("device/stream_point",
                 Point({M(4, kMillimetres), M(30, kDegrees)}, {V(0), V(0)}, M(200, kMs))));
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p " + NativeOf(1, "pos", 1, kMillimetres) + " " +
                        NativeOf(2, "pos", 10, kDegrees) + " v " + NativeOf(1, "maxspeed", 12.5, kMmPerSecond) + " " +
                        NativeOf(2, "maxspeed", 7, kDegPerSecond) + " t 100.0 | 1 0 pvt 1 point abs p " +
                        NativeOf(1, "pos", 4, kMillimetres) + " " + NativeOf(2, "pos", 30, kDegrees) +
                        " v 0 0 t 200.0");
  ASSERT_OK(WaitIdle());
}

// An output action between two points leaves them each other's
// neighbours: the velocities come from the points alone, and the action
// keeps its place between them.
TEST_P(PvtVelocities, AnActionBetweenPointsLeavesThemNeighbours) {
  ASSERT_OK(SetupLive({1}, 1, true));
  ASSERT_EQ(Position(1), 0);
  History();
  // From 0 at setup, P0 at 1 mm after 100 ms, the output, P1 at 3 mm after
  // 100 ms, P2 at 6 mm after 200 ms: P0 goes with 0.5 × (10 + 20) = 15 mm/s
  // once P1 arrives, the output after it; P1 with 0.5 × (20 + 15) =
  // 17.5 mm/s once P2 arrives.
  ASSERT_OK(Call("device/stream_point", Point({M(1, kMillimetres)}, {}, M(100, kMs))));
  auto out = At<dto::StreamSetDigitalOutputRequest>(1, true);
  out.channelNumber = 1;
  out.value = dto::AsciiDigitalOutputAction::On;
  ASSERT_OK(Call("device/stream_set_digital_output", out));
  EXPECT_EQ(Sent(), "");
  ASSERT_OK(Call("device/stream_point", Point({M(3, kMillimetres)}, {NoV()}, M(100, kMs))));
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p " + NativeOf(1, "pos", 1, kMillimetres) + " v " +
                        NativeOf(1, "maxspeed", 15, kMmPerSecond) + " t 100.0 | 1 0 pvt 1 io set do 1 1");
  ASSERT_OK(Call("device/stream_point", Point({M(6, kMillimetres)}, {V(0)}, M(200, kMs))));
  EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p " + NativeOf(1, "pos", 3, kMillimetres) + " v " +
                        NativeOf(1, "maxspeed", 17.5, kMmPerSecond) + " t 100.0 | 1 0 pvt 1 point abs p " +
                        NativeOf(1, "pos", 6, kMillimetres) + " v 0 t 200.0");
  ASSERT_OK(WaitIdle());
}

// A call resets the queue's history once it is sent: the next absolute
// point has no previous point to compute its velocity from.
TEST_P(PvtVelocities, AfterACallAPointWithoutVelocityIsRefused) {
  ASSERT_OK(SetupLive({1}, 1, true));
  auto call = At<dto::StreamCallRequest>(1, true);
  call.pvtBuffer = 2;
  ASSERT_OK(Call("device/stream_call", call));
  History();
  auto refused = Call("device/stream_point", Point({M(1, kMillimetres)}, {}, M(100, kMs)));
  EXPECT_EQ(refused.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(refused.envelope.errorMessage, "The first submitted absolute point must have defined velocity.");
  EXPECT_EQ(Sent(), "");
  // Nothing of it waits.
  EXPECT_OK(WaitIdle());
}

// A starting point must stand still: a velocity below zero is refused as
// one above, on both paths, before anything is sent.
TEST_P(PvtVelocities, AStartingPointWithAnyVelocityButZeroIsRefused) {
  ASSERT_OK(SetupLive({1}, 1, true));
  const double x = Position(1);
  History();
  struct Case {
    double velocity;
    std::string unit;
  };
  for (const Case& c : {Case{-1, ""}, Case{-0.5, kMmPerSecond}, Case{1, ""}}) {
    SCOPED_TRACE(c.velocity);
    auto single = Call("device/stream_point", Point({M(x)}, {V(c.velocity, c.unit)}, M(0)));
    EXPECT_EQ(single.envelope.errorType, Errors::InvalidArgument);
    EXPECT_EQ(single.envelope.errorMessage, "Starting point velocity must be zero.");
    auto submit = Submit();
    const auto unit = c.unit.empty() ? std::nullopt : std::optional<std::string>(c.unit);
    submit.sequenceData = {pvttest::Point({x}, {c.velocity}, 0, false, std::nullopt, unit),
                           pvttest::Point({x}, {0}, 100, false, std::nullopt, unit)};
    auto listed = Call("device/stream_pvt_submit_sequence_data", submit);
    EXPECT_EQ(listed.envelope.errorType, Errors::InvalidArgument);
    EXPECT_EQ(listed.envelope.errorMessage, "Starting point velocity must be zero.");
    EXPECT_EQ(Sent(), "");
  }
}

// The time of a point goes to the device in tenths of a millisecond in a
// 32-bit slot: 214748364.7 ms is its largest value; the next tenth and
// 3e8 ms are refused before anything is sent.
TEST_P(PvtVelocities, ATimeBeyondTheDevicesSlotIsRefusedBeforeSending) {
  ASSERT_OK(SetupStore(5, {1}, 1, true));
  History();
  struct Case {
    double ms;
    bool taken;
  };
  for (const Case& c : {Case{214748364.7, true}, Case{214748364.8, false}, Case{3e8, false}}) {
    SCOPED_TRACE(c.ms);
    auto sent = Call("device/stream_point", Point({M(10)}, {V(0)}, M(c.ms)));
    if (c.taken) {
      EXPECT_TRUE(sent.ok()) << sent.envelope.errorMessage;
      EXPECT_EQ(Sent(), "1 0 pvt 1 point abs p 10 v 0 t 214748364.7");
    } else {
      EXPECT_EQ(sent.envelope.errorType, Errors::InvalidArgument);
      EXPECT_EQ(sent.envelope.errorMessage.rfind("The time of the PVT point is ", 0), 0u)
          << sent.envelope.errorMessage;
      EXPECT_EQ(Sent(), "");
    }
  }
}

// The header of a stored buffer names its number of axes; a header that
// names none is refused, one that names one reads back.
TEST_P(PvtVelocities, AStoredBufferHeaderMustNameAxes) {
  struct Case {
    int buffer;
    int axes;
    std::string point;
  };
  for (const Case& c : {Case{8, 0, "point abs p 5 v 0 t 10"}, Case{9, 1, "point abs p 5 v 0 t 10"}}) {
    SCOPED_TRACE(c.axes);
    const std::string b = std::to_string(c.buffer);
    ASSERT_EQ(chain_.Control("stream 1 pvt " + b + " store setup store " + b + " " + std::to_string(c.axes)), "OK");
    ASSERT_EQ(chain_.Control("stream 1 pvt " + b + " store " + c.point), "OK");
    dto::PvtBufferGetSequenceDataRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.bufferNumber = c.buffer;
    auto read = CallFor<dto::PvtBufferGetSequenceDataResponse>("device/pvt_buffer_get_data", &r, mode());
    if (c.axes == 0) {
      EXPECT_EQ(read.error(), Errors::InvalidData);
      EXPECT_EQ(read.message(), "Invalid number of channels in PVT Sequence Data: 0");
    } else {
      ASSERT_TRUE(read.ok()) << read.message();
      ASSERT_EQ(read.record.sequenceData.size(), 1u);
      EXPECT_EQ(read.record.sequenceData[0]->pvtPointValue->positions[0]->value, 5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PvtVelocities, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace streamtest
