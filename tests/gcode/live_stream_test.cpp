// Live translators on a real live stream of the simulated controller: the
// start position read from the device, blocks reaching the device as stream
// commands, a move held for smoothing until flushed with the wait, and a fault
// the device reports.
#include <string>
#include <vector>

#include "dto/requests_gcode.h"
#include "stream/stream_fixture.h"

namespace gcodelivestreamtest {
using namespace streamtest;
using dto::Errors;
using Texts = std::vector<std::string>;
constexpr int32_t kStage = 2;

// The integrated stage (device 2) streams on its only axis.
class GcodeLiveStream : public StreamTest {
 protected:
  Answer SetupStageLive() {
    auto r = At<dto::StreamSetupLiveRequest>(1, false, kStage);
    r.axes = {1};
    return Call("device/stream_setup_live", r);
  }
  CallResult<dto::TranslatorCreateResponse> CreateLive() {
    dto::TranslatorCreateLiveRequest req;
    req.interfaceId = id_;
    req.device = kStage;
    req.streamId = 1;
    return Query<dto::TranslatorCreateResponse>("gcode/create_live", req);
  }
  CallResult<dto::GcodeTranslateResult> Translate(int32_t id, const std::string& block) {
    dto::TranslatorTranslateRequest req;
    req.translatorId = id;
    req.block = block;
    return Query<dto::GcodeTranslateResult>("gcode/translate_live", req);
  }
  CallResult<dto::TranslatorFlushResponse> FlushLive(int32_t id, bool wait) {
    dto::TranslatorFlushLiveRequest req;
    req.translatorId = id;
    req.waitUntilIdle = wait;
    return Query<dto::TranslatorFlushResponse>("gcode/flush_live", req);
  }
  CallResult<dto::DoubleResponse> Position(int32_t id) {
    dto::TranslatorGetAxisPositionRequest req;
    req.translatorId = id;
    req.axis = "X";
    req.unit = kMillimetres;
    return Query<dto::DoubleResponse>("gcode/get_axis_position", req);
  }
  // The stream commands among the commands the chain received, as sent.
  static Texts StreamLines(const std::string& history) {
    Texts out;
    const std::string prefix = "2 0 stream 1 ";
    size_t at = 0;
    while (at < history.size()) {
      size_t end = history.find(" | ", at);
      if (end == std::string::npos) end = history.size();
      const std::string entry = history.substr(at, end - at);
      if (entry.rfind(prefix, 0) == 0) out.push_back(entry.substr(prefix.size()));
      at = end + 3;
    }
    return out;
  }
};

TEST_P(GcodeLiveStream, BlocksReachTheDeviceAndFlushWaits) {
  ASSERT_TRUE(SetupStageLive().ok());
  const std::string two = Native(1, 2, kMillimetres, kStage);
  ASSERT_EQ(chain_.Control("set 2 1 pos " + two), "OK");
  History();
  auto made = CreateLive();
  ASSERT_TRUE(made.ok()) << made.message();
  const int32_t id = made.record.translatorId;
  // The translator starts where the device's axis is.
  auto start = Position(id);
  ASSERT_TRUE(start.ok()) << start.message();
  EXPECT_NEAR(start.record.value, 2, 1e-4) << two << ": " << History();

  // An exact-stop move goes out at once, relative moves work from the start.
  auto moved = Translate(id, "G61 G91 G1 X1 F600");
  ASSERT_TRUE(moved.ok()) << moved.message();
  ASSERT_EQ(moved.record.commands.size(), 2u);
  EXPECT_EQ(moved.record.commands[1], "line abs " + Native(1, 3, kMillimetres, kStage));
  EXPECT_EQ(StreamLines(History()), moved.record.commands);

  // Under G64 the last move is held for smoothing; nothing reaches the
  // device until the flush, which then waits for the axis to stop.
  auto held = Translate(id, "G64 G90 X5");
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_TRUE(held.record.commands.empty());
  EXPECT_TRUE(StreamLines(History()).empty());
  auto flushed = FlushLive(id, true);
  ASSERT_TRUE(flushed.ok()) << flushed.message();
  ASSERT_FALSE(flushed.record.commands.empty());
  EXPECT_EQ(flushed.record.commands.back(), "line abs " + Native(1, 5, kMillimetres, kStage));
  const std::string afterFlush = History();
  EXPECT_EQ(StreamLines(afterFlush), flushed.record.commands);
  // The wait asks the axis for its state after the last line went out.
  const size_t lastLine = afterFlush.rfind("2 0 stream 1 line");
  ASSERT_NE(lastLine, std::string::npos);
  EXPECT_NE(afterFlush.find("2 1 ", lastLine), std::string::npos) << afterFlush;
  auto end = Position(id);
  ASSERT_TRUE(end.ok());
  EXPECT_NEAR(end.record.value, 5, 1e-4);

  // Without the wait nothing but the held lines goes out.
  auto quick = FlushLive(id, false);
  ASSERT_TRUE(quick.ok()) << quick.message();
  EXPECT_TRUE(quick.record.commands.empty());
  EXPECT_EQ(History(), "");
}

TEST_P(GcodeLiveStream, ADeviceFaultForgetsThePosition) {
  ASSERT_TRUE(SetupStageLive().ok());
  auto made = CreateLive();
  ASSERT_TRUE(made.ok()) << made.message();
  const int32_t id = made.record.translatorId;
  ASSERT_TRUE(Translate(id, "G61 G90 G1 X1 F600").ok());

  ASSERT_EQ(chain_.Control("stream 2 stream 1 fault axislimit"), "OK");
  auto failed = Translate(id, "X2");
  EXPECT_EQ(failed.error(), Errors::StreamExecution);
  // What the translator thought the position was may be wrong now: it has
  // to be read from the device again before the next move.
  EXPECT_EQ(Position(id).message(), "Position of axis X is not initialized.");
}

INSTANTIATE_TEST_SUITE_P(Modes, GcodeLiveStream, ::testing::Values(0, 1), ModeName);

}  // namespace gcodelivestreamtest
