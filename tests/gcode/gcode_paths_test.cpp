// The "gcode/" paths through the C boundary: translators made from a device
// definition of the fixture database and from an identified device of the
// simulated chain (the integrated stage QK-ILS50: 1 mm is 20997.38 native
// units, 1 mm/s is 34402.1), translating and flushing, positions, offsets,
// rates, and the handle table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dto/error_data.h"
#include "dto/requests_device.h"
#include "dto/requests_gcode.h"
#include "dto/requests_generic.h"
#include "support/chain_fixture.h"

namespace gcodepathstest {
using namespace testsupport;
using dto::Errors;
using Texts = std::vector<std::string>;
constexpr const char* kMm = "Length:millimetres";

// A test that needs the stage opens the connection itself (OpenAndIdentify).
class GcodePaths : public ChainTest {
 protected:
  // The connection stays closed at first because a translator made from a definition only needs
  // the fixture database, so the offline tests run without talking to the simulated stage.
  GcodePaths() : ChainTest({.chain = Options(), .fixtureDb = true, .open = false}) {}
  // Static because it is called to build the argument of the base class constructor, before this
  // object's own members exist.
  static DeviceChainOptions Options() {
    DeviceChainOptions o;
    o.devices = 1;
    o.extraArgs = {"--product", "1:stage"};
    return o;
  }
  // Identify reports failure through fatal assertions, which only leave Identify itself. The
  // wrapper makes this method stop there too.
  void OpenAndIdentify() {
    id_ = Open();
    ASSERT_NE(id_, 0);
    ASSERT_NO_FATAL_FAILURE(Identify(1));
  }
  // Builds the smallest definition the tests need: one axis and a top speed of 1 mm/s, which G0
  // moves then use as "set maxspeed 34402". The axis names no peripheral, so errors call it
  // peripheral 0. Passing nullopt leaves the resolution out, which gcode/create refuses.
  static dto::TranslatorCreateRequest Definition(std::optional<int32_t> resolution) {
    dto::TranslatorCreateRequest req;
    req.definition = dto::make_value<dto::GcodeDeviceDefinition>();
    req.definition->deviceId = 50101;
    auto axis = dto::make_value<dto::GcodeAxisDefinition>();
    axis->microstepResolution = resolution;
    req.definition->axes.push_back(axis);
    req.definition->maxSpeed = dto::make_value<dto::Measurement>();
    req.definition->maxSpeed->value = 1;
    req.definition->maxSpeed->unit = "Velocity:millimetres per second";
    return req;
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
  // void. After a failure the caller therefore still gets an id and goes on. Real handles are
  // above 0, since 0 is what a request without a handle names.
  int32_t Create() {
    auto req = Definition(64);
    auto r = CallFor<dto::TranslatorCreateResponse>("gcode/create", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_GT(r.record.translatorId, 0);
    return r.record.translatorId;
  }
  // Returns the whole result, so callers can check errors and warnings as well as commands. The
  // path parameter lets the same request go to gcode/translate_live.
  CallResult<dto::GcodeTranslateResult> Translate(int32_t id, const std::string& block,
                                                  const char* path = "gcode/translate") {
    dto::TranslatorTranslateRequest req;
    req.translatorId = id;
    req.block = block;
    return CallFor<dto::GcodeTranslateResult>(path, &req, mode());
  }
  // For blocks that must succeed: a failure is recorded together with the block's text. Warnings
  // are not looked at, so a test that cares about them calls Translate itself.
  Texts Commands(int32_t id, const std::string& block) {
    auto r = Translate(id, block);
    EXPECT_TRUE(r.ok()) << block << ": " << r.message();
    return r.record.commands;
  }
  // Serves the paths whose request holds nothing but the translator's handle, such as free and the
  // two resets.
  Answer Empty(const std::string& path, int32_t id) {
    dto::TranslatorEmptyRequest req;
    req.translatorId = id;
    return CallPath(path, &req, mode());
  }
  // The position, home and secondary home paths share this request record, so the path alone
  // decides which of the three is set.
  Answer SetPosition(const std::string& path, int32_t id, double value, const std::string& unit) {
    dto::TranslatorSetAxisPositionRequest req;
    req.translatorId = id;
    req.axis = "X";
    req.position = value;
    req.unit = unit;
    return CallPath(path, &req, mode());
  }
  // An empty unit asks for native units, so 10 mm set through SetPosition reads back as about
  // 209973.75.
  CallResult<dto::DoubleResponse> Position(int32_t id, const std::string& unit) {
    dto::TranslatorGetAxisPositionRequest req;
    req.translatorId = id;
    req.axis = "X";
    req.unit = unit;
    return CallFor<dto::DoubleResponse>("gcode/get_axis_position", &req, mode());
  }
};

TEST_P(GcodePaths, OfflineTranslatorFromADefinition) {
  auto noResolution = Definition(std::nullopt);
  auto refused = CallFor<dto::TranslatorCreateResponse>("gcode/create", &noResolution, mode());
  EXPECT_EQ(refused.error(), Errors::InvalidArgument);
  EXPECT_EQ(refused.message(), "Resolution not provided for axis with peripheral 0.");
  auto noAxes = Definition(64);
  noAxes.definition->axes.clear();
  auto none = CallFor<dto::TranslatorCreateResponse>("gcode/create", &noAxes, mode());
  EXPECT_EQ(none.message(), "No axes defined.");

  // With no record at all there is no definition either. The answer must be an error that names
  // the missing property, not a crash.
  auto bare = CallFor<dto::TranslatorCreateResponse>("gcode/create", nullptr, mode());
  EXPECT_FALSE(bare.ok());
  EXPECT_NE(bare.message().find("Definition"), std::string::npos) << bare.message();

  const int32_t id = Create();
  // At 20997.375 native units per mm, X1 rounds to 20997. The speed command comes first because
  // this translator has not set a speed yet.
  EXPECT_EQ(Commands(id, "G90 G61 G0 X1"), (Texts{"set maxspeed 34402", "line abs 20997"}));
  // G64 blends moves, so this one is held back until a later block or a flush settles it. F60 is
  // 60 mm per minute, the 1 mm/s already in force, which is why the flush below yields the move to
  // 41995 without a new speed.
  EXPECT_EQ(Commands(id, "G64 G1 X2 F60"), Texts{});
  auto flushed = CallFor<dto::TranslatorFlushResponse>("gcode/flush", nullptr, mode());
  EXPECT_FALSE(flushed.ok());  // a request without a handle names translator 0
  EXPECT_EQ(flushed.message(), "Translator 0 is no longer available");
  dto::TranslatorEmptyRequest flushReq;
  flushReq.translatorId = id;
  auto flush = CallFor<dto::TranslatorFlushResponse>("gcode/flush", &flushReq, mode());
  ASSERT_TRUE(flush.ok()) << flush.message();
  EXPECT_EQ(flush.record.commands, (Texts{"line abs 41995"}));

  // Errors carry the characters of the block at fault.
  auto syntax = Translate(id, "G1 X1.2.3");
  EXPECT_EQ(syntax.error(), Errors::GCodeSyntax);
  EXPECT_EQ(syntax.message(), "Cannot parse word value: invalid syntax in \"1.2.3\".");
  dto::ExceptionsGCodeSyntaxExceptionData syntaxAt;
  syntax.answer.Record(syntaxAt, mode());
  // The range is zero-based and its end is exclusive. In "G1 X1.2.3" the X stands at 3 and the
  // last digit at 8, so the faulty word spans 3 to 9.
  EXPECT_EQ(syntaxAt.fromBlock, 3);
  EXPECT_EQ(syntaxAt.toBlock, 9);
  auto exec = Translate(id, "G0 G1 X1");
  EXPECT_EQ(exec.error(), Errors::GCodeExecution);
  dto::ExceptionsGCodeExecutionExceptionData execAt;
  exec.answer.Record(execAt, mode());
  // G0 and G1 contradict each other in one block, and the second of them, at characters 3 and 4,
  // is the one blamed.
  EXPECT_EQ(execAt.fromBlock, 3);
  EXPECT_EQ(execAt.toBlock, 5);
  // An unused word is only a warning: the move is still translated. G61 ends blending, so the
  // command comes out at once instead of waiting for a flush.
  auto warned = Translate(id, "G61 X3 Q7");
  ASSERT_TRUE(warned.ok()) << warned.message();
  EXPECT_EQ(warned.record.commands, (Texts{"line abs 62992"}));
  ASSERT_EQ(warned.record.warnings.size(), 1u);
  EXPECT_EQ(warned.record.warnings[0]->message, "Word unused Q7.");
  EXPECT_EQ(warned.record.warnings[0]->fromBlock, 7);
  EXPECT_EQ(warned.record.warnings[0]->toBlock, 9);

  // An offline translator has no stream to send to.
  EXPECT_TRUE(Translate(id, "G90", "gcode/translate_live").ok());
  auto live = Translate(id, "X4", "gcode/translate_live");
  EXPECT_EQ(live.error(), Errors::InternalError);
  EXPECT_EQ(live.message(), "Translator is not a live translator.");
  dto::TranslatorFlushLiveRequest flushLive;
  flushLive.translatorId = id;
  flushLive.waitUntilIdle = true;
  EXPECT_EQ(CallPath("gcode/flush_live", &flushLive, mode()).envelope.errorMessage,
            "Translator is not a live translator.");
  EXPECT_EQ(Empty("gcode/reset_position_from_stream", id).envelope.errorMessage,
            "Translator is not a live translator.");

  ASSERT_TRUE(Empty("gcode/free", id).ok());
  auto gone = Translate(id, "X1");
  EXPECT_EQ(gone.error(), Errors::InvalidArgument);
  EXPECT_EQ(gone.message(), "Translator " + std::to_string(id) + " is no longer available");
  // Freeing a handle that is already gone succeeds, unlike translating with it.
  EXPECT_TRUE(Empty("gcode/free", id).ok());
  EXPECT_NE(Create(), id);  // handles are not reused
}

// A number that the device cannot hold fails its block with the translator's
// error, and the translator goes on from the state before that block.
TEST_P(GcodePaths, NumbersBeyondTheDevicesRangeFailTheBlock) {
  const int32_t id = Create();
  ASSERT_EQ(Commands(id, "G90 G61 G0 X1"), (Texts{"set maxspeed 34402", "line abs 20997"}));
  // G-code numbers have no exponent ("1e306" is the words 1 and E306): the
  // large values are written out.
  const std::string e306 = "1" + std::string(306, '0');
  // All cases run on the same translator, one after another, so any state a failed block left
  // behind would show in the checks after the loop. The first overflows a double: 1e306 mm times
  // 20997 is about 2.1e310. The second gives about 2.1e19, above the Int64 limit of about 9.2e18.
  // Dwell times are sent in milliseconds, and 2147484000 is just above the 32-bit limit of
  // 2147483647.
  struct Case {
    std::string block;
    std::string message;
  } cases[] = {
      // Infinite in native units: it was sent as "+Inf".
      {"G90 G61 G1 X" + e306 + " F600",
       "Cannot convert units for axis X: ConversionFailed: The conversion of 1e+306 Length:millimetres gives no "
       "finite number.."},
      // Finite, but beyond the 64 bits of the axis's position.
      {"G90 G61 G0 X1000000000000000",
       "Cannot move axis X: The value 1e+15 Length:millimetres cannot be sent to the device: it is outside the "
       "range of its type Int64."},
      {"G4 P" + e306, "Invalid dwell time P1e+306: it exceeds the device's range."},
      {"G4 P2147484", "Invalid dwell time P2.147484e+06: it exceeds the device's range."},
  };
  for (const auto& c : cases) {
    auto r = Translate(id, c.block);
    EXPECT_EQ(r.error(), Errors::GCodeExecution) << c.block;
    EXPECT_EQ(r.message(), c.message) << c.block;
  }
  // The longest dwell that fits, and the position before the failed blocks.
  EXPECT_EQ(Commands(id, "G4 P2147483"), Texts{"wait 2147483000"});
  // The relative move starts from the 1 mm reached before the failed blocks and ends at 2 mm. The
  // exact sum 41994.75 is rounded to 41995; adding two already rounded steps would give 41994.
  EXPECT_EQ(Commands(id, "G91 G0 X1"), Texts{"line abs 41995"});

  // A block beyond the length bound is refused before it is read.
  auto tooLong = Translate(id, "G0 X1 (" + std::string(70000, 'c') + ")");
  EXPECT_EQ(tooLong.error(), Errors::GCodeSyntax);
  EXPECT_EQ(tooLong.message(), "Block is too long: a block has at most 65536 bytes.");
}

TEST_P(GcodePaths, PositionsOffsetsAndRates) {
  const int32_t id = Create();
  EXPECT_EQ(Position(id, kMm).message(), "Position of axis X is not initialized.");
  ASSERT_TRUE(SetPosition("gcode/set_axis_position", id, 10, kMm).ok());
  EXPECT_EQ(Position(id, kMm).record.value, 10);
  EXPECT_NEAR(Position(id, "").record.value, 10 * 64 * 0.001 * 328083.9895013123, 1e-6);

  // Home and secondary home are set apart.
  ASSERT_TRUE(SetPosition("gcode/set_axis_home", id, 1, kMm).ok());
  ASSERT_TRUE(SetPosition("gcode/set_axis_secondary_home", id, 2, kMm).ok());
  // Only the first move carries a speed, because G30 travels at the same one.
  EXPECT_EQ(Commands(id, "G61 G28"), (Texts{"set maxspeed 34402", "line abs 20997"}));
  EXPECT_EQ(Commands(id, "G30"), (Texts{"line abs 41995"}));

  // G92 X0 declares the current place, 2 mm after G30, to be zero. Nothing moves, so there are no
  // commands; the 2 mm becomes the offset and the reported position drops to 0.
  EXPECT_TRUE(Commands(id, "G92 X0").empty());
  dto::TranslatorGetAxisOffsetRequest offset;
  offset.translatorId = id;
  offset.coordinateSystem = "G92";
  offset.axis = "X";
  offset.unit = kMm;
  auto g92 = CallFor<dto::DoubleResponse>("gcode/get_axis_offset", &offset, mode());
  ASSERT_TRUE(g92.ok()) << g92.message();
  EXPECT_EQ(g92.record.value, 2);
  EXPECT_EQ(Position(id, kMm).record.value, 0);
  offset.coordinateSystem = "X";
  EXPECT_EQ(CallPath("gcode/get_axis_offset", &offset, mode()).envelope.errorMessage, "Invalid coordinate system X.");

  Commands(id, "G59.2");
  auto cs = CallFor<dto::StringResponse>("gcode/get_current_coordinate_system", nullptr, mode());
  EXPECT_FALSE(cs.ok());
  dto::TranslatorEmptyRequest csReq;
  csReq.translatorId = id;
  cs = CallFor<dto::StringResponse>("gcode/get_current_coordinate_system", &csReq, mode());
  ASSERT_TRUE(cs.ok()) << cs.message();
  EXPECT_EQ(cs.record.value, "G59.2");

  dto::TranslatorSetFeedRateOverrideRequest override;
  override.translatorId = id;
  override.coefficient = -1;
  auto negative = CallPath("gcode/set_feed_rate_override", &override, mode());
  EXPECT_EQ(negative.envelope.errorType, Errors::InvalidArgument);
  EXPECT_EQ(negative.envelope.errorMessage, "Invalid feed rate override -1.000000");
  override.coefficient = 0.5;
  ASSERT_TRUE(CallPath("gcode/set_feed_rate_override", &override, mode()).ok());
  // Still relative, with the G92 offset of 2 mm.
  EXPECT_EQ(Commands(id, "G1 X1 F60"), (Texts{"set maxspeed 17201", "line abs 62992"}));

  dto::TranslatorSetTraverseRateRequest rate;
  rate.translatorId = id;
  rate.traverseRate = 1000;
  ASSERT_TRUE(CallPath("gcode/set_traverse_rate", &rate, mode()).ok());  // native units
  // The feed rate override of 0.5 is still set but does not touch G0 moves: the speed is 1000, not
  // 500. X0 lands on 41995 because of the 2 mm G92 offset.
  EXPECT_EQ(Commands(id, "G90 G0 X0"), (Texts{"set maxspeed 1000", "line abs 41995"}));
  rate.traverseRate = 0;
  EXPECT_EQ(CallPath("gcode/set_traverse_rate", &rate, mode()).envelope.errorMessage, "Invalid traverse rate 0.");

  // After a stream error the real position is unknown, so the reset forgets it and reading it
  // fails as on a new translator.
  ASSERT_TRUE(Empty("gcode/reset_after_stream_error", id).ok());
  EXPECT_EQ(Position(id, kMm).message(), "Position of axis X is not initialized.");
}

TEST_P(GcodePaths, TranslatorsFromAnIdentifiedDevice) {
  OpenAndIdentify();
  dto::TranslatorCreateFromDeviceRequest req;
  req.interfaceId = id_;
  req.device = 1;
  // The axis list is checked in steps: an empty list is refused, then an axis number the device
  // does not have, and only axis 1 gives a translator.
  auto none = CallFor<dto::TranslatorCreateResponse>("gcode/create_from_device", &req, mode());
  EXPECT_EQ(none.message(), "Axes not specified");
  req.axes = {2};
  auto missing = CallFor<dto::TranslatorCreateResponse>("gcode/create_from_device", &req, mode());
  EXPECT_EQ(missing.message(), "Target axis out of range: 2");
  req.axes = {1};
  auto made = CallFor<dto::TranslatorCreateResponse>("gcode/create_from_device", &req, mode());
  ASSERT_TRUE(made.ok()) << made.message();
  // The traverse rate is the device's own maximum speed.
  EXPECT_EQ(Commands(made.record.translatorId, "G90 G61 G0 X1"), (Texts{"set maxspeed 153600", "line abs 20997"}));

  // A live translator needs a stream that is set up.
  dto::TranslatorCreateLiveRequest live;
  live.interfaceId = id_;
  live.device = 1;
  live.streamId = 1;
  // The connection and device are valid here, but stream 1 was never set up.
  auto refused = CallFor<dto::TranslatorCreateResponse>("gcode/create_live", &live, mode());
  EXPECT_FALSE(refused.ok());
}

// Runs each test once per serialization mode, which mode() hands to the calls, so both encodings
// must give the same results.
INSTANTIATE_TEST_SUITE_P(Modes, GcodePaths, ::testing::Values(0, 1), ModeName);

}  // namespace gcodepathstest
