// A submitted PVT sequence whose item fails: the items before the failing
// one stay queued or sent, so the host knows exactly what was accepted;
// nothing after it is handled.
#include <optional>
#include <string>

#include "stream/pvt_items.h"
#include "stream/pvt_live_fixture.h"

namespace streamtest {
namespace {

using dto::Errors;

class PvtItemsPrefix : public PvtLiveTest {};

pvttest::Item AnalogOut(int32_t channel, double value, std::optional<double> delay = std::nullopt,
                        std::optional<std::string> unit = std::nullopt) {
  dto::AsciiPvtSetAnalogOutputAction a;
  a.channel = channel;
  a.value = dto::required<dto::Measurement>(pvttest::P(value, unit));
  if (delay) a.delay = pvttest::P(*delay);
  auto item = dto::make_value<dto::AsciiPvtSequenceItem>();
  item->SetPvtSetAnalogOutputAction(dto::make_value<dto::AsciiPvtSetAnalogOutputAction>(std::move(a)));
  return item;
}

// Two points with their velocities, then an analog output whose command
// cannot be built: the request answers the builder's error, and the two
// points, queued, go out ahead of the next point.
TEST_P(PvtItemsPrefix, PointsBeforeAnOutputThatCannotBeBuiltStayQueued) {
  struct Case {
    const char* name;
    int32_t device;
    pvttest::Item output;
    const char* message;  // null: the builder's own text, whatever it is
  };
  // Device 2 (the integrated stage) has no output commands at all; a
  // scheduled output on device 1 lacks its future value.
  const Case cases[] = {
      {"device without outputs", 2, AnalogOut(1, 2.5), nullptr},
      {"value in a unit of length", 1, AnalogOut(1, 2.5, std::nullopt, kMillimetres), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = At<dto::StreamSetupLiveRequest>(1, true, c.device);
    setup.axes = {1};
    ASSERT_OK(Call("device/stream_setup_live", setup));
    History();
    const std::string one = NativeOf(1, "pos", 1, kMillimetres, c.device);
    const std::string two = NativeOf(1, "pos", 2, kMillimetres, c.device);
    const std::string three = NativeOf(1, "pos", 3, kMillimetres, c.device);
    auto submit = Submit();
    submit.device = c.device;
    submit.sequenceData = {pvttest::Point({1}, {0}, 100, false, kMillimetres),
                           pvttest::Point({2}, {0}, 100, false, kMillimetres), c.output};
    auto failed = Call("device/stream_pvt_submit_sequence_data", submit);
    EXPECT_FALSE(failed.ok());
    if (c.message) {
      EXPECT_EQ(failed.envelope.errorMessage, c.message);
    }
    EXPECT_EQ(Sent(), "");

    auto next = Point({M(3, kMillimetres)}, {V(0)}, M(100));
    next.device = c.device;
    ASSERT_OK(Call("device/stream_point", next));
    const std::string prefix = std::to_string(c.device) + " 0 pvt 1 point abs p ";
    EXPECT_EQ(Sent(), prefix + one + " v 0 t 100.0 | " + prefix + two + " v 0 t 100.0 | " + prefix + three +
                          " v 0 t 100.0");
    ASSERT_OK(WaitIdle(1, c.device));
    ASSERT_OK(Call("device/stream_disable", At(1, true, c.device)));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PvtItemsPrefix, ::testing::Values(0, 1), ModeName);

}  // namespace
}  // namespace streamtest
