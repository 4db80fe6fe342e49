// Translators over hand-made axes (1 mm and 1 mm/s are 1000 native units):
// blocks to exact stream commands and warnings, word execution and its
// errors, the all-or-nothing rule, coordinate systems, offsets, scaling,
// units, arcs and corner smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "dto/error_data.h"
#include "gcode/translator.h"
#include "support/gcode_axes.h"
#include "units/units.h"

namespace gcodetranslatortest {

using testsupport::GcodeAxis;

using Texts = std::vector<std::string>;
constexpr const char* kMm = "Length:millimetres";

// Test bench that owns a translator and the unit registry it was built with. Members are destroyed
// in reverse order, so the translator goes before the registry. State carries over from one block
// to the next on the same rig, so the order of calls in a test matters.
struct Rig {
  units::units registry;
  std::unique_ptr<gcode::translator> t;

  // kinds: one letter per stream axis ('l' linear, 'r' rotary, see
  // testsupport::GcodeAxis).
  explicit Rig(const std::string& kinds = "ll", const dto::GcodeTranslatorConfig* config = nullptr) {
    std::vector<ioc::CommandIssuingInfo> infos;
    for (char k : kinds) infos.push_back(GcodeAxis(registry, k));
    auto [made, err] = gcode::translator::newTranslator(infos, config, registry);
    // EXPECT records a failure but does not stop the constructor, so the null check below keeps it
    // from calling into a translator that was never made.
    EXPECT_EQ(err, nullptr) << err->Message();
    t = std::move(made);
    if (!t) return;
    // The rate has no unit, so 5000 counts in native units, which is 5 mm/s on a linear axis. This
    // is the "set maxspeed 5000" that G0 moves show in the tests below.
    dto::Measurement rate;
    rate.value = 5000;
    EXPECT_EQ(t->setTraverseRate(&rate), nullptr);
  }

  // A failure is recorded without stopping the test, and the result is returned either way.
  // Warnings are not checked here, so a block that only warns still passes.
  dto::GcodeTranslateResult Ok(const std::string& block) {
    auto [r, err] = t->translateRequest(block);
    EXPECT_EQ(err, nullptr) << block << ": " << (err ? err->Message() : "");
    return r;
  }
  // These are the commands released by this call, not always those of this block's own move: under
  // G64 a block can release the move held before it and keep its own back.
  Texts Commands(const std::string& block) { return Ok(block).commands; }
  Texts Warnings(const std::string& block) {
    Texts out;
    for (const auto& w : Ok(block).warnings) out.push_back(w->message);
    return out;
  }
  Texts Flush() { return t->flushRequest().commands; }
  // The counterpart of Ok: it expects the block to be refused and hands back the error, so that
  // callers can check its type, text and range.
  errors::Err Fail(const std::string& block) {
    auto [r, err] = t->translateRequest(block);
    EXPECT_NE(err, nullptr) << block;
    return err;
  }
  // With a unit the result is the G-code position, after offsets and scaling; with an empty unit
  // it is the device position in native units.
  double Position(const std::string& axis, const std::string& unit = kMm) {
    auto [r, err] = t->getAxisPosition(axis, unit);
    EXPECT_EQ(err, nullptr) << (err ? err->Message() : "");
    return r.value;
  }
};

// The kind, text and block range of an execution error.
void ExpectExecError(const errors::Err& err, const std::string& message, int32_t from, int32_t to) {
  // An ASSERT in a helper returns from the helper alone, so the calling test goes on with its next
  // case. The range checked below is half-open and counts from 0: in "G90 G1 X10" the word G1 is 4
  // to 6.
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::GCodeExecution) << err->Message();
  EXPECT_EQ(err->Message(), message);
  auto data = std::dynamic_pointer_cast<const dto::ExceptionsGCodeExecutionExceptionData>(err->CustomData());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->fromBlock, from) << message;
  EXPECT_EQ(data->toBlock, to) << message;
}

// All cases run on one translator, so each depends on the ones before it. F600 is 600 mm/min, or
// 10 mm/s, hence 10000; the speed is sent when it changes, which is why "G1 Y-2.5" after a G1 at
// the same rate has no "set maxspeed".
TEST(GcodeTranslator, ExactStopBlocksBecomeStreamCommands) {
  Rig rig("lll");
  // G90 lets the first move work without a known start position, and G61 makes moves go out with
  // their own block instead of being held.
  rig.Ok("G90 G61");
  struct Case {
    std::string block;
    Texts commands;
  } cases[] = {
      {"G0 X10 Y5", {"set maxspeed 5000", "on a b line abs 10000 5000"}},
      {"G1 X20 F600", {"set maxspeed 10000", "on a line abs 20000"}},
      {"G1 Y-2.5", {"on b line abs -2500"}},
      {"X21 Z1", {"on a c line abs 21000 1000"}},  // implied motion in the current mode
      {"G0 X0 Y0 Z0", {"set maxspeed 5000", "line abs 0 0 0"}},
      {"G91 G1 X0.0004", {"set maxspeed 10000", "on a line abs 0"}},
      {"G4", {"wait 1"}},
      {"G4 P1.5", {"wait 1500"}},
      {"M64 P2", {"io set do 2 1"}},
      {"M65 P2", {"io set do 2 0"}},
      {"M66 P1 L3", {"wait io di 1 == 1"}},
      {"M66 P4 L4.7", {"wait io di 4 == 0"}},
      {"M68 E1 Q2.5", {"io set ao 1 2.5"}},
      {"M700 (io set do 1 1) (Stream Text)", {"io set do 1 1", "Stream Text"}},
      {"G90 G61.1 G1 Y1", {"on b line abs 1000", "wait 1"}},
      {"G61 G9 G1 Y2", {"on b line abs 2000", "wait 1"}},
      {"G1 Y3", {"on b line abs 3000"}},
  };
  // Details the cases fix: a relative step of 0.0004 mm is 0.4 units and rounds to nothing, yet
  // its line is still sent; G4 without P waits 1; L4.7 is cut to mode 4. G61.1 adds "wait 1" to
  // its move, and G9 does so for its own block only, as the plain "G1 Y3" after it shows.
  for (const auto& c : cases) EXPECT_EQ(rig.Commands(c.block), c.commands) << c.block;
}

TEST(GcodeTranslator, WarningsNameTheirWords) {
  Rig rig;
  // Gives both axes a position and sets a feed rate, so that the cases below meet warnings and not
  // the errors for a missing position or rate.
  rig.Ok("G90 G61 G0 X0 Y0 F600");
  struct Case {
    std::string block;
    std::string message;
    int32_t from, to;
  } cases[] = {
      {"E10", "Word unused E10.", 0, 3},
      {"G1 M3 X10", "Unknown command M3.", 3, 5},
      {"G94", "Unknown command G94.", 0, 3},
      {"G99", "Unknown command G99.", 0, 3},
      {"G1 N10 X1", "Line number should be the first word.", 3, 6},
      {"G1", "Axes not defined, movement ignored.", 0, 2},
      {"G40", "Tools radius compensation is not supported.", 0, 3},
      {"G43", "Tool length compensation is not supported.", 0, 3},
      {"S100", "Spindle speed setting is not supported.", 0, 4},
      {"T2", "Tool change is not supported.", 0, 2},
      {"M700", "No commands to pass through.", 0, 4},
      {"G1 X1.0001", "Line is below device resolution.", 0, 2},
      {"G1 X2 P3", "Word unused P3.", 6, 8},
  };
  // The order matters for "G1 X1.0001": the earlier "G1 N10 X1" left X at 1000 units, and 1000.1
  // rounds to the same 1000, so the line has no length on the device.
  for (const auto& c : cases) {
    auto r = rig.Ok(c.block);
    // Exactly one warning is expected. ASSERT ends the test otherwise, which also keeps the lines
    // below from reading element 0 of an empty list.
    ASSERT_EQ(r.warnings.size(), 1u) << c.block;
    EXPECT_EQ(r.warnings[0]->message, c.message) << c.block;
    EXPECT_EQ(r.warnings[0]->fromBlock, c.from) << c.block;
    EXPECT_EQ(r.warnings[0]->toBlock, c.to) << c.block;
  }
  // The counterpart of the "G1 N10 X1" case: as the first word, a line number gives no warning.
  EXPECT_TRUE(rig.Ok("N10 G1 X3").warnings.empty());
  // A feed rate that rounds to nothing still moves, at the slowest speed.
  rig.t->setFeedRateOverride(0);
  auto slow = rig.Ok("G1 X4");
  // The override of 0 turns 10000 into 0, which is raised to 1, so the axis still moves and the
  // block carries a warning instead of failing.
  ASSERT_EQ(slow.warnings.size(), 1u);
  EXPECT_EQ(slow.warnings[0]->message, "Feed rate rounded to minimum speed.");
  EXPECT_EQ(slow.commands, (Texts{"set maxspeed 1", "on a line abs 4000"}));
}

TEST(GcodeTranslator, ExecutionErrorsNameTheirWords) {
  // Nothing is set up on purpose: with no position and no feed rate, "X10" fails as a relative
  // move from an unknown start, and "G90 G1 X10" gets past that to the missing feed rate.
  Rig rig;
  struct Case {
    std::string block;
    std::string message;
    int32_t from, to;
  } cases[] = {
      {"X10", "Axis X is not initialized. Use G28, G90 or setAxisPosition method.", 0, 3},
      {"G90 G1 X10", "Feed rate is not set.", 4, 6},
      {"F0", "Invalid feed rate 0.000000.", 0, 2},
      {"G0 G1 X1", "Conflict between G0 and G1, they both belong the same modal group.", 3, 5},
      {"G0 X1 G28", "Conflict between G28 and G0, they both use coordinates.", 6, 9},
      {"G10 G92 X1", "Conflict between G10 and G92, they both use coordinates.", 4, 7},
      {"M7 M8 M9", "Conflict between M7 and M9, they both belong the same modal group.", 6, 8},
      {"G20", "Inches are not supported.", 0, 3},
      {"G41", "Tools radius compensation is not supported.", 0, 3},
      {"G54.1", "Only 9 coordinate systems are currently supported.", 0, 5},
      {"G93", "Inverse time feed rate mode is not supported.", 0, 3},
      {"G95", "Feed rate per revolution is not supported.", 0, 3},
      {"G4 P-1", "Invalid dwell time P-1.", 0, 2},
      {"G10 X1", "L parameter not provided", 0, 3},
      {"G10 L20 P1", "L parameter value L20 not supported.", 4, 7},
      {"G10 L2", "P parameter not provided", 0, 3},
      {"G10 L2 P1.5", "P parameter P1.5 is not an integer.", 7, 11},
      {"G10 L2 P11 X5", "P parameter P11 out of range.", 7, 10},
      {"G64 P0", "Invalid deviation value.", 4, 6},
      {"M64", "P parameter (digital output number) is missing.", 0, 3},
      {"M64 P0", "0 is not a valid IO channel number. The channel numbers start with 1.", 4, 6},
      {"M65 P1.5", "1.5 is not a valid IO channel number.", 4, 8},
      {"M65 P-2", "-2 is not a valid IO channel number.", 4, 7},
      {"M65 P10000000000", "10000000000 is not a valid IO channel number.", 4, 16},
      {"M66 P1 L3 E1",
       "Waiting for analog input (parameter E) is not supported by the translator. Use stream command passthough "
       "(M700) to achieve this functionality.",
       0, 3},
      {"M66 P1 L3 Q1", "Timeout (parameter Q) is not supported. Only indefinite waiting is supported.", 0, 3},
      {"M66 L3", "P parameter (digital input number) is missing.", 0, 3},
      {"M66 P0 L3", "0 is not a valid IO channel number. The channel numbers start with 1.", 4, 6},
      {"M66 P1", "L parameter (mode) is missing.", 0, 3},
      {"M66 P1 L0.5", "Mode 0 is not supported.", 0, 3},
      {"M66 P1 L2",
       "Mode 2 is not supported. Only modes 3 and 4 are supported. Use stream command passthough (M700) to achieve "
       "this functionality.",
       0, 3},
      {"M66 P1 L1000000000000000000000000000000",
       "Mode 1000000000000000019884624838656 is not supported. Only modes 3 and 4 are supported. Use stream command "
       "passthough (M700) to achieve this functionality.",
       0, 3},
      {"M68 Q1", "E parameter (output number) is missing.", 0, 3},
      {"M68 E1", "Q parameter (voltage) is missing.", 0, 3},
      {"M701", "P parameter is missing.", 0, 4},
  };
  // One translator serves the whole table because a failed block leaves no trace, so each case
  // meets the same fresh state. If a case began to succeed, its modes would leak into the ones
  // after it. The long mode number in the table is the double nearest to 1e30, printed in full.
  for (const auto& c : cases) ExpectExecError(rig.Fail(c.block), c.message, c.from, c.to);
}

TEST(GcodeTranslator, AFailedBlockLeavesTheStateAsItWas) {
  Rig rig;
  rig.Ok("G90 G0 X5 Y5");  // held for smoothing under G64
  // Modes, positions, offsets, the feed rate and the buffer of the failed
  // block's earlier words are all dropped.
  ExpectExecError(rig.Fail("F600 M64 P1 G55 G91 G10 L3 X9"), "L parameter value L3 not supported.", 24, 26);
  // Here the fault is in the last word, after an arc and a feed rate in the same block, so an arc
  // that had already been worked out must be dropped as well.
  ExpectExecError(rig.Fail("G91 G2 X0 Y0 I1 F600 G4 P-1"), "Invalid dwell time P-1.", 21, 23);
  EXPECT_EQ(rig.t->getCurrentCoordinateSystem().value, "G54");
  // The position is where the held move will end, although none of its commands has been returned
  // yet.
  EXPECT_EQ(rig.Position("X"), 5);
  // Still absolute, still no feed rate, still one held line.
  ExpectExecError(rig.Fail("G1 X1"), "Feed rate is not set.", 0, 2);
  // The new move releases the held one and is held in its place. It also shows that G0 is still
  // the motion mode, since G1 would fail again for want of a feed rate.
  EXPECT_EQ(rig.Commands("X1"), (Texts{"set maxspeed 5000", "line abs 5000 5000"}));
  // X1 was read as absolute. Had a G91 of the failed blocks stuck, the move from 5 would end at
  // 6000.
  EXPECT_EQ(rig.Flush(), (Texts{"on a line abs 1000"}));
  auto [offset, err] = rig.t->getAxisOffset("G54", "X", kMm);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(offset.value, 0);
  // A syntax error changes nothing either.
  EXPECT_EQ(rig.Fail("G91 X(")->Type(), dto::Errors::GCodeSyntax);
  // X is at 1, so a surviving G91 would give 3000 here. The speed is still 5000 and is not sent
  // again.
  EXPECT_EQ(rig.Commands("G61 X2"), (Texts{"on a line abs 2000"}));
}

TEST(GcodeTranslator, CoordinateSystemsOffsetsAndScaling) {
  // X maps to the device as 2 * x + 1 mm, with the translation added after scaling. The numbers
  // below all follow from this; Y has no translation.
  dto::GcodeTranslatorConfig config;
  config.axisTransformations.emplace();
  auto x = dto::make_value<dto::GcodeAxisTransformation>();
  x->axisLetter = "X";
  x->scaling = 2;
  x->translation = dto::make_value<dto::Measurement>();
  x->translation->value = 1;
  x->translation->unit = kMm;
  auto y = dto::make_value<dto::GcodeAxisTransformation>();
  y->axisLetter = "Y";
  y->scaling = 0;  // behaves as 1
  config.axisTransformations->push_back(x);
  config.axisTransformations->push_back(y);
  Rig rig("ll", &config);

  // X5 becomes 5 * 2 + 1 = 11 mm, or 11000 units, while Y5 stays 5000.
  EXPECT_EQ(rig.Commands("G90 G61 G0 X5 Y5"), (Texts{"set maxspeed 5000", "line abs 11000 5000"}));
  // G55 with an offset set by G10; G53 moves in machine coordinates.
  rig.Ok("G10 L2 P2 X100 Y-1");
  // The system's offset is added before scaling: (100 + 1) * 2 + 1 = 203 mm for X, and -1 + 1 = 0
  // for Y.
  EXPECT_EQ(rig.Commands("G55 X1 Y1"), (Texts{"line abs 203000 0"}));
  EXPECT_EQ(rig.t->getCurrentCoordinateSystem().value, "G55");
  // G53 leaves out the G55 offset but keeps the axis transformation: 1 * 2 + 1 = 3 mm.
  EXPECT_EQ(rig.Commands("G53 X1"), (Texts{"on a line abs 3000"}));
  rig.Ok("G10 L2 P0 Y2");  // P0: the current system
  // P0 wrote Y2 into G55, which was current, so Y1 ends at 2 + 1 = 3 mm.
  EXPECT_EQ(rig.Commands("Y1"), (Texts{"on b line abs 3000"}));
  // G59.1 has no offset, so X1 is 3 mm again. X already stands there from the G53 move, and the
  // line is sent all the same.
  EXPECT_EQ(rig.Commands("G59.1 X1"), (Texts{"on a line abs 3000"}));
  rig.Ok("G54");

  // G92 at X = 7: the offset takes up the difference; positions read in a
  // unit are G-code positions, without one device positions.
  rig.Ok("X7");
  // G92 changes the offset without moving, so no command comes out.
  EXPECT_EQ(rig.Commands("G92 X0"), Texts{});
  EXPECT_EQ(rig.Position("X"), 0);
  // The device has not moved: X7 is 7 * 2 + 1 = 15 mm, whatever G92 now calls that place.
  EXPECT_EQ(rig.Position("X", ""), 15000);
  EXPECT_EQ(rig.Position("X", "Length:micrometres"), 0);
  auto [g92, err] = rig.t->getAxisOffset("G92", "X", kMm);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(g92.value, 7);
  // The system's name is accepted in lower case. An offset is a distance, so in native units it is
  // scaled alone: 7 * 2 = 14 mm.
  auto [native, nerr] = rig.t->getAxisOffset("g92", "X", "");
  ASSERT_EQ(nerr, nullptr);
  EXPECT_EQ(native.value, 14000);  // scaled, no translation
  // The G92 offset counts before scaling: (1 + 7) * 2 + 1 = 17 mm.
  EXPECT_EQ(rig.Commands("X1"), (Texts{"on a line abs 17000"}));
  rig.Ok("G92.1");
  // With the offset cleared, the same device position reads (17 - 1) / 2 = 8.
  EXPECT_EQ(rig.Position("X"), 8);
  rig.Ok("G10 L2 P10 X1");  // P10 is the G92 offset
  // The new offset of 1 gives (8 + 1) * 2 + 1 = 19 mm.
  EXPECT_EQ(rig.Commands("X8"), (Texts{"on a line abs 19000"}));

  EXPECT_EQ(rig.t->getAxisOffset("G60", "X", kMm).second->Message(), "Invalid coordinate system G60.");
  EXPECT_EQ(rig.t->getAxisOffset("G 54", "X", kMm).second->Message(), "Invalid coordinate system G 54.");
  EXPECT_EQ(rig.t->getAxisOffset("G54", "Q", kMm).second->Message(), "Invalid axis Q.");
  // The unit must fit the kind of axis: an angle cannot be converted for the linear X axis, and
  // the error is of the conversion type.
  EXPECT_EQ(rig.t->getAxisOffset("G54", "X", "Angle:degrees").second->Type(), dto::Errors::ConversionFailed);
}

TEST(GcodeTranslator, PositionsAndHomes) {
  Rig rig("lr");
  EXPECT_EQ(rig.t->getAxisPosition("X", kMm).second->Message(), "Position of axis X is not initialized.");
  // An empty unit means native units, so 2500 reads back as 2.5 mm.
  ASSERT_EQ(rig.t->setAxisPosition("X", 2500, ""), nullptr);
  EXPECT_EQ(rig.Position("X"), 2.5);
  EXPECT_EQ(rig.t->setAxisPosition("y", 1, "")->Message(), "Invalid axis y.");  // case kept
  // Only the first character of the name counts, so "Yes" is axis Y.
  ASSERT_EQ(rig.t->setAxisPosition("Yes", 90, "Angle:degrees"), nullptr);
  EXPECT_NEAR(rig.Position("Y", "Angle:radians"), std::numbers::pi / 2, 1e-12);

  // A new translator is relative: X1 moves from 2.5 to 3.5, held under G64.
  EXPECT_EQ(rig.Commands("X1"), Texts{});
  EXPECT_EQ(rig.t->setAxisPosition("X", 0, kMm)->Message(),
            "Position cannot be set because optimization buffer is not empty; call flush method first.");
  // The flush empties the buffer, which is what lets the same setAxisPosition call succeed on the
  // next line.
  EXPECT_EQ(rig.Flush(), (Texts{"set maxspeed 5000", "on a line abs 3500"}));
  ASSERT_EQ(rig.t->setAxisPosition("X", 0, kMm), nullptr);

  // The last argument picks the home: true is the one G28 goes to, false the one for G30. They may
  // be given in different units.
  ASSERT_EQ(rig.t->setAxisHomePosition("X", 10, kMm, true), nullptr);
  ASSERT_EQ(rig.t->setAxisHomePosition("X", 20000, "", false), nullptr);
  // G28 without axis words sends all axes home. Y was given no home and goes to 0.
  EXPECT_EQ(rig.Commands("G61 G28"), (Texts{"set maxspeed 5000", "line abs 10000 0"}));
  // Still relative: X0 stays at 10 on the way to the secondary home.
  EXPECT_EQ(rig.Commands("G30 X0"), (Texts{"on a line abs 10000", "on a line abs 20000"}));
  // G28.1 runs before the move of its block: 20 becomes the home.
  EXPECT_EQ(rig.Commands("G90 X3 G28.1"), (Texts{"on a line abs 3000"}));
  // With an axis word G28 first moves to the given point and then sends home the named axes alone,
  // so Y does not appear in either line.
  EXPECT_EQ(rig.Commands("G28 X5"), (Texts{"on a line abs 5000", "on a line abs 20000"}));
  EXPECT_EQ(rig.t->setAxisPosition("Q", 0, kMm)->Message(), "Invalid axis Q.");
  EXPECT_EQ(rig.t->setAxisPosition("X", 0, "Angle:degrees")->Type(), dto::Errors::ConversionFailed);

  // Program end flushes, then forgets positions and the current speed.
  rig.Ok("G64 G1 X4 F60");
  // F60 is 1 mm/s, hence 1000. The held G1 must come out here, because M2 ends the program with an
  // empty buffer.
  EXPECT_EQ(rig.Commands("M2"), (Texts{"set maxspeed 1000", "on a line abs 4000"}));
  EXPECT_EQ(rig.t->getAxisPosition("X", kMm).second->Message(), "Position of axis X is not initialized.");
  // G90 would allow a move without a known start, but a relative one has nothing to add to.
  ExpectExecError(rig.Fail("G91 X1"), "Axis X is not initialized. Use G28, G90 or setAxisPosition method.", 4, 6);
  // The speed is sent again although it was 1000 before, since the translator no longer assumes
  // what the stream has. The block has no F word, so the feed rate itself outlived M2.
  EXPECT_EQ(rig.Commands("G90 G61 G1 X1"), (Texts{"set maxspeed 1000", "on a line abs 1000"}));

  rig.t->resetAfterStreamError();
  EXPECT_EQ(rig.t->getAxisPosition("X", kMm).second->Message(), "Position of axis X is not initialized.");
  // The live calls refuse with an error on a translator built from axes alone, as it has no stream
  // to read from or send to.
  EXPECT_EQ(rig.t->resetPositionFromStream()->Message(), "Translator is not a live translator.");
  EXPECT_EQ(rig.t->flushLiveRequest(false).second->Message(), "Translator is not a live translator.");
}

TEST(GcodeTranslator, RatesAndOverride) {
  Rig rig;
  rig.Ok("G90 G61 G0 X0 Y0");
  ASSERT_EQ(rig.t->setFeedRateOverride(1.5), nullptr);
  // The override multiplies the feed rate: 10000 * 1.5 = 15000.
  EXPECT_EQ(rig.Commands("G1 X1 F600"), (Texts{"set maxspeed 15000", "on a line abs 1000"}));
  EXPECT_EQ(rig.t->setFeedRateOverride(-0.5)->Message(), "Invalid feed rate override -0.500000");
  EXPECT_EQ(rig.t->setFeedRateOverride(std::nan(""))->Type(), dto::Errors::InvalidArgument);
  // The setter takes any finite value at or above zero. Whether the product fits is decided when a
  // move uses it, so the error below names the G1 and not the override.
  ASSERT_EQ(rig.t->setFeedRateOverride(1e30), nullptr);
  ExpectExecError(rig.Fail("G1 X2"), "Feed rate is too high.", 0, 2);
  ASSERT_EQ(rig.t->setFeedRateOverride(1), nullptr);

  dto::Measurement rate;
  rate.value = 2;
  rate.unit = "Velocity:millimetres per second";
  ASSERT_EQ(rig.t->setTraverseRate(&rate), nullptr);
  EXPECT_EQ(rig.Commands("G0 X3"), (Texts{"set maxspeed 2000", "on a line abs 3000"}));
  // 0.0004 mm/s is 0.4 native units and rounds to 0. A traverse rate that small is refused,
  // whereas a feed rate is raised to 1 with a warning.
  rate.value = 0.0004;
  EXPECT_EQ(rig.t->setTraverseRate(&rate)->Message(), "Invalid traverse rate 0.0004.");
  rate.value = 1e300;
  EXPECT_EQ(rig.t->setTraverseRate(&rate)->Message(), "Invalid traverse rate 1e+300.");
  // A length where a velocity is needed. Just the start of the message is compared, as the rest
  // gives the cause of the failed conversion.
  rate.unit = kMm;
  rate.value = 1;
  const std::string refused = rig.t->setTraverseRate(&rate)->Message();
  EXPECT_EQ(refused.rfind("Cannot convert traverse rate using axis X: ", 0), 0u) << refused;
  EXPECT_EQ(rig.t->setTraverseRate(nullptr)->Message(), "Traverse rate not specified.");
}

TEST(GcodeTranslator, Arcs) {
  Rig rig("lll");
  // Arcs need a known start, because the centre is by default given relative to it. Feed rate and
  // positions are set once for the whole table.
  rig.Ok("G90 G61 G0 X0 Y0 Z0 F600");
  struct Case {
    std::string block;
    Texts commands;
  } cases[] = {
      {"G2 X10 Y0 I5 J0", {"set maxspeed 10000", "on a b arc abs cw 5000 0 10000 0"}},
      {"G3 X0 Y0 I-5", {"on a b arc abs ccw 5000 0 0 0"}},
      {"G2 X0 Y0 J5", {"on a b arc abs cw 0 5000 0 0"}},  // a full circle stays an arc
      {"G2 X10 Y0 Z3 I5", {"helix abs cw 5000 0 10000 0 3000"}},
      {"G18 G3 X10 Z3 I0 K5", {"on a c arc abs ccw 10000 8000 10000 3000"}},
      {"G90.1 G17 G2 X0 Y0 I5 J0", {"on a b arc abs cw 5000 0 0 0"}},
      {"G91.1 M701 P0 G2 X10 Y0 Z0 I5", {"on c line abs 0", "on a b arc abs cw 5000 0 10000 0"}},
      {"M701 P1 G91 G2 X0 Y0 I-5", {"on a b arc abs cw 5000 0 0 0"}},  // arcs read axis words as absolute
  };
  // Each arc starts where the one before ended. In the second case X is at 10, so I-5 puts the
  // centre at 5000. In the G18 case the start is X10 Z3, so K5 gives the centre 10000 8000. With
  // M701 P0 the Z move from 3 to 0 is sent before a flat arc instead of forming a helix.
  for (const auto& c : cases) EXPECT_EQ(rig.Commands(c.block), c.commands) << c.block;

  rig.Ok("G90");
  ExpectExecError(rig.Fail("G2 X10 R5"), "Radius arc not supported.", 7, 9);
  ExpectExecError(rig.Fail("G2 X10"), "At least one of parameter I or J must be specified as non-zero number.", 0, 2);
  ExpectExecError(rig.Fail("G90.1 G2 X10 I5"), "Both parameters I and J must be specified.", 6, 8);
  // From 0 the centre is at 5: the start radius is 5, the end radius 10.02 - 5 = 5.02, and the
  // difference of 0.02 mm is too much.
  ExpectExecError(rig.Fail("G2 X10.02 Y0 I5"), "Specified coordinates do not form an arc (radius difference 0.020000).",
                  0, 2);
  // The radii differ by just 0.0002 mm, which is accepted, but the end rounds to the start. As an
  // arc that would have the form of a full circle, like the J5 case above, so a line is sent
  // instead.
  auto below = rig.Ok("G2 X0.0002 Y0 I0.5");
  EXPECT_EQ(below.commands, (Texts{"on a b line abs 0 0"}));
  ASSERT_EQ(below.warnings.size(), 1u);
  EXPECT_EQ(below.warnings[0]->message, "Arc is below device resolution.");

}

TEST(GcodeTranslator, ArcsNeedTheirPlaneAxes) {
  dto::GcodeTranslatorConfig config;
  config.axisMappings.emplace();
  auto mapping = dto::make_value<dto::GcodeAxisMapping>();
  mapping->axisLetter = "X";
  mapping->axisIndex = 0;
  // One stream axis mapped to X, so the translator has no Y or Z at all.
  config.axisMappings->push_back(mapping);
  Rig rig("l", &config);
  rig.Ok("G90 G61 G0 X0 F600");
  ExpectExecError(rig.Fail("G2 X1 I1"), "Axis Y is not defined.", 0, 2);
  // The G19 plane is Y and Z. With neither axis present, the block moves nothing and warns twice,
  // and the stray Y1 is reported as unused instead of failing the block.
  auto none = rig.Ok("G19 G2 Y1 J1");
  EXPECT_TRUE(none.commands.empty());
  ASSERT_EQ(none.warnings.size(), 2u);
  EXPECT_EQ(none.warnings[0]->message, "Axes not defined, movement ignored.");
  EXPECT_EQ(none.warnings[1]->message, "Word unused Y1.");

  // Here Y exists but its position was never given, which is a different error from an axis that
  // is not defined.
  Rig two;
  two.Ok("G90 F600 G0 X0");
  ExpectExecError(two.Fail("G2 X1 I1"), "Axis Y is not initialized. Use G28, G90 or setAxisPosition method.", 0, 2);
}

TEST(GcodeTranslator, CornersAreRoundedUnderG64) {
  Rig rig;
  rig.Ok("G90 G0 X0 Y0");
  // Gives the next line a known start at 0 0 and leaves the buffer empty, so that the first corner
  // below is formed by the two G1 moves alone.
  EXPECT_EQ(rig.Flush(), (Texts{"set maxspeed 5000", "line abs 0 0"}));
  EXPECT_EQ(rig.Commands("G1 X10 F600"), Texts{});
  // r = 100 * sin(45°) / (1 - sin(45°)) = 241.42 native units
  EXPECT_EQ(rig.Commands("G1 Y10"), (Texts{"set maxspeed 10000", "on a line abs 9759",
                                           "arc abs ccw 9759 241 10000 241 join maxspeed 10000"}));
  // The rest of the second line, from the end of the arc to Y10, goes out with the flush; a second
  // flush has nothing left.
  EXPECT_EQ(rig.Flush(), (Texts{"on b line abs 10000 join maxspeed 10000"}));
  EXPECT_EQ(rig.Flush(), Texts{});

  // At different speeds the corner takes two half arcs, one at each speed.
  rig.Ok("G1 X0");
  // The corner is at 0 10. The first arc ends halfway round, at 241.42 - 241.42 * sin(45°) = 71,
  // where the speed changes from 10000 to the 20000 of F1200; the second goes on to 0 9759.
  EXPECT_EQ(rig.Commands("G1 Y0 F1200"),
            (Texts{"on a line abs 241", "arc abs ccw 241 9759 71 9929 join maxspeed 10000", "set maxspeed 20000",
                   "arc abs ccw 241 9759 0 9759 join maxspeed 20000"}));
  EXPECT_EQ(rig.Flush(), (Texts{"on b line abs 0 join maxspeed 20000"}));

  struct Case {
    std::string name;
    Texts blocks;
    Texts commands;  // of the last block, then of a flush
  } cases[] = {
      {"in line", {"G1 X5", "G1 X10"}, {"on a line abs 5000", "on a line abs 10000"}},
      {"reversal", {"G1 X5", "G1 X1"}, {"on a line abs 5000", "on a line abs 1000"}},
      {"radius below 10", {"G64 P0.001 G1 X5", "G1 Y5"}, {"on a line abs 5000", "on b line abs 5000"}},
      {"G61 emits at once", {"G61 G1 X5", "G1 Y5"}, {"on b line abs 5000"}},
      {"diagonal lines on both axes", {"G64 G1 X5 Y5", "G1 X10 Y0"},
       {"line abs 4829 4829", "arc abs cw 5000 4659 5171 4829 join maxspeed 20000",
        "line abs 10000 0 join maxspeed 20000"}},
  };
  // Straight and reversed lines keep their ends. P0.001 is a deviation of 1 unit, giving a radius
  // of 2.4, under the limit of 10, so that corner stays sharp. For the diagonals the arc starts
  // 241.42 units before the corner along the line, 170.7 on each axis: 5000 - 170.7 = 4829.
  for (const auto& c : cases) {
    // Puts the start back to 0 0 and restores both G64 and its deviation, which the P0.001 and G61
    // cases change.
    rig.Ok("G64 P0.1 G1 X0 Y0");
    rig.Flush();
    Texts got;
    // Each pass overwrites the list, so what the earlier blocks released is dropped; the flush
    // below then adds what is still held.
    for (const auto& b : c.blocks) got = rig.Commands(b);
    for (const auto& f : rig.Flush()) got.push_back(f);
    EXPECT_EQ(got, c.commands) << c.name;
  }
}

TEST(GcodeTranslator, AxisLettersAndConstruction) {
  units::units registry;
  // Returns the translator and the error together, so the same helper serves the good and the
  // refused setups.
  auto build = [&](const std::string& kinds, const dto::GcodeTranslatorConfig* config) {
    std::vector<ioc::CommandIssuingInfo> infos;
    for (char k : kinds) infos.push_back(GcodeAxis(registry, k));
    return gcode::translator::newTranslator(infos, config, registry);
  };
  auto mapped = [](std::vector<std::pair<std::string, int32_t>> list) {
    dto::GcodeTranslatorConfig c;
    c.axisMappings.emplace();
    for (auto& [letter, index] : list) {
      auto m = dto::make_value<dto::GcodeAxisMapping>();
      m->axisLetter = letter;
      m->axisIndex = index;
      c.axisMappings->push_back(m);
    }
    return c;
  };
  auto seven = build("lllllll", nullptr);
  ASSERT_EQ(seven.second, nullptr);
  // Without a mapping the letters are dealt out to the stream axes in this order. There are seven,
  // so an eighth axis has no letter and is refused.
  EXPECT_EQ(seven.first->axisLettersInOrder, (std::vector<int32_t>{'X', 'Y', 'Z', 'A', 'B', 'C', 'E'}));
  EXPECT_EQ(build("llllllll", nullptr).second->Message(), "Too many axes.");
  EXPECT_EQ(build("", nullptr).second->Message(), "No axes defined.");  // a stream without axes

  auto zx = mapped({{"Z", 0}, {"X", 1}});
  auto [t, err] = build("ll", &zx);
  ASSERT_EQ(err, nullptr);
  // The letters keep their own order whatever the mapping says, while streamAxis holds the place
  // in the stream: X is second there. The velocity axis is Z, the one mapped to stream axis 0.
  EXPECT_EQ(t->axisLettersInOrder, (std::vector<int32_t>{'X', 'Z'}));
  EXPECT_EQ(t->velocityAxis, 'Z');
  EXPECT_EQ(t->axes.at('X').streamAxis, 1);

  struct Case {
    std::string kinds;
    dto::GcodeTranslatorConfig config;
    std::string message;
  } cases[] = {
      {"ll", mapped({{"x", 0}}), "Invalid axis letter: x."},
      {"ll", mapped({{"", 0}}), "Invalid axis letter: ."},
      {"ll", mapped({{"X", 2}}), "Invalid axis index 2, only 2 axes are available."},
      {"ll", mapped({{"X", 0}, {"Xylophone", 1}}), "Duplicate axis: X."},
      {"ll", mapped({{"X", 1}, {"Y", 1}}), "Duplicate axis index: 1."},
      {"ln", {}, "Axis Y appears to be immobile."},
  };
  // Letters are case-sensitive and judged by their first character, so "Xylophone" clashes with X.
  // An index must be below the number of axes, and neither a letter nor an index may be used
  // twice.
  for (const auto& c : cases) {
    auto [made, e] = build(c.kinds, &c.config);
    ASSERT_NE(e, nullptr) << c.message;
    EXPECT_EQ(e->Type(), dto::Errors::InvalidArgument);
    EXPECT_EQ(e->Message(), c.message);
  }
  dto::GcodeTranslatorConfig unknown;
  unknown.axisTransformations.emplace();
  auto tr = dto::make_value<dto::GcodeAxisTransformation>();
  tr->axisLetter = "Zed";
  unknown.axisTransformations->push_back(tr);
  // Two axes without a mapping are X and Y, so there is no Z. The message quotes the name as
  // given, not its first letter.
  EXPECT_EQ(build("ll", &unknown).second->Message(), "Transformation specified for unknown axis: Zed.");
  dto::GcodeTranslatorConfig twice;
  twice.axisTransformations.emplace();
  // Both names stand for X, so the second entry is refused.
  for (const char* letter : {"X", "Xa"}) {
    auto entry = dto::make_value<dto::GcodeAxisTransformation>();
    entry->axisLetter = letter;
    twice.axisTransformations->push_back(entry);
  }
  EXPECT_EQ(build("ll", &twice).second->Message(), "Transformation already specified for axis: Xa.");

  // A translator on seven stream axes cannot move the seventh alone.
  Rig rig("lllllll");
  rig.Ok("G90 G61");
  // A line that moves all axes needs no "on" prefix with axis names, so the seventh axis can take
  // part in it.
  EXPECT_EQ(rig.Commands("G0 X1 Y1 Z1 A1 B1 C1 E1"), (Texts{"set maxspeed 5000", "line abs 1000 1000 1000 1000 1000 1000 1000"}));
  ExpectExecError(rig.Fail("G0 E2"),
                  "Axis E cannot be moved on its own: stream commands name only the first six stream axes.", 0, 2);
}

}  // namespace gcodetranslatortest

namespace gcodetranslatortest {

// An override that is not a finite number at or above zero is refused with
// its error, and the one before it stays in force.
TEST(GcodeTranslator, OverridesThatAreNotFiniteOrNegativeAreRefused) {
  Rig rig;
  rig.Ok("G90 G61 G0 X0 Y0");
  ASSERT_EQ(rig.t->setFeedRateOverride(1.5), nullptr);
  const double inf = std::numeric_limits<double>::infinity();
  // One translator takes all four bad values in turn, so the check after the loop also shows that
  // none of them replaced the 1.5.
  for (double bad : {std::nan(""), inf, -inf, -0.5}) {
    const errors::Err err = rig.t->setFeedRateOverride(bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument) << bad;
    // The comparison stops before the number, so the test does not depend on how NaN or infinity
    // is printed.
    EXPECT_EQ(err->Message().rfind("Invalid feed rate override ", 0), 0u) << err->Message();
  }
  // 10000 * 1.5 = 15000: the earlier override is still the one in use.
  EXPECT_EQ(rig.Commands("G1 X1 F600"), (Texts{"set maxspeed 15000", "on a line abs 1000"}));
}

}  // namespace gcodetranslatortest
