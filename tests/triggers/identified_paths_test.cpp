// Trigger and oscilloscope paths on identified devices, through the C
// boundary against the simulated chain and the device-database fixture:
// setting names checked against the device's and axes' tables, commands
// built through the command tree, values converted to native units, the
// settings answered without the device, capture lengths the firmware may
// lack, and sample times that follow the firmware version.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_oscilloscope.h"
#include "dto/requests_settings.h"
#include "dto/requests_triggers.h"
#include "support/chain_fixture.h"

namespace identifiedtriggerstest {
using namespace testsupport;

// Sends trigger and oscilloscope requests to devices that have first been identified, and judges
// each by its answer and by what reached the simulated chain. Identify gives the simulator its
// firmware version before the library identifies the device, because the tables and firmware
// checks used later follow from that step. For then builds a request on the open interface,
// CallPath or CallFor runs it, and LastCommand shows the text that went out. For refusals and
// fixed answers the tests compare Lines before and after, so an unchanged count means that nothing
// was sent.
class IdentifiedPaths : public ChainTest {
 protected:
  IdentifiedPaths() : ChainTest({.fixtureDb = true}) {}

  // The controller with firmware 7.32 or 7.33 has triggers and takes
  // capture lengths; with its default 7.38 it has neither.
  void Identify(int32_t device, const char* version = nullptr) {
    // A null version leaves the simulated device on the version it already has. Version and build
    // are set as a pair and before identification, so that identification finds both.
    if (version) {
      ASSERT_EQ(chain_.Control(SetCommand(device, "version", version)), "OK");
      ASSERT_EQ(chain_.Control(SetCommand(device, "version.build", "100")), "OK");
    }
    // The base class must be named here: a plain Identify(device) would pick this same method with
    // its default version and call itself without end. The assertions return from this method
    // only, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ChainTest::Identify(device);
  }
  // Builds a control command for the simulator, not a device command. The fixed 0 selects the
  // device scope, so (1, "version", "7.32") gives "set 1 0 version 7.32".
  static std::string SetCommand(int32_t device, const char* setting, const char* value) {
    return "set " + std::to_string(device) + " 0 " + setting + " " + value;
  }
  // Fields not set here keep the defaults of the request type, and the tests rely on that, as when
  // an operation left alone comes out as "=".
  template <class R>
  R For(int32_t device = 1) {
    R r;
    r.interfaceId = id_;
    r.device = device;
    // Decided at compile time for each request type: oscilloscope and device requests have no
    // triggerNumber, and the assignment is dropped for them instead of failing to compile.
    if constexpr (requires { r.triggerNumber; }) r.triggerNumber = 1;
    return r;
  }
};

TEST_P(IdentifiedPaths, SettingNamesAreCheckedAgainstTheirScope) {
  ASSERT_NO_FATAL_FAILURE(Identify(1));
  // Condition and value are fixed, so the axis, the setting name and the unit alone decide whether
  // a call is refused.
  auto when = [&](int32_t axis, const std::string& setting, const std::string& unit = "") {
    auto r = For<dto::TriggerFireWhenSettingRequest>();
    r.axis = axis;
    r.setting = setting;
    r.triggerCondition = dto::AsciiTriggerCondition::GT;
    r.value = 5;
    r.unit = unit;
    return CallPath("trigger/fire_when_setting", &r, mode());
  };
  auto onFireSet = [&](int32_t axis, const std::string& setting, const std::string& unit) {
    auto r = For<dto::TriggerOnFireSetRequest>();
    r.action = dto::AsciiTriggerAction::A;
    r.axis = axis;
    r.setting = setting;
    r.value = 5;
    r.unit = unit;
    return CallPath("trigger/on_fire_set", &r, mode());
  };
  // The target is always "pos" on axis 1, which is valid, so a refusal can only come from the
  // source setting or its axis.
  auto fromSetting = [&](int32_t fromAxis, const std::string& setting) {
    auto r = For<dto::TriggerOnFireSetToSettingRequest>();
    r.action = dto::AsciiTriggerAction::B;
    r.axis = 1;
    r.setting = "pos";
    r.fromAxis = fromAxis;
    r.fromSetting = setting;
    return CallPath("trigger/on_fire_set_to_setting", &r, mode());
  };
  struct Case {
    const char* name;
    // The call is stored and not made while the table is built; otherwise requests would run
    // before the line count is taken.
    std::function<Answer()> call;
    const char* message;
  } cases[] = {
      {"axis setting at the device", [&] { return when(0, "pos"); },
       "The following is an axis-scope setting: 'pos'. To use this setting, please specify an axis > 0."},
      {"device setting at an axis", [&] { return when(1, "system.voltage"); },
       "The following is a device-scope setting: 'system.voltage'. To use this setting, please specify an axis of "
       "0."},
      {"unknown at the device", [&] { return when(0, "no.such"); },
       "The following setting is invalid for this device: 'no.such'"},
      {"unknown at an axis", [&] { return when(2, "no.such"); },
       "The following setting is invalid for axis 2: 'no.such'"},
      {"axis setting at the device with a unit", [&] { return onFireSet(0, "pos", "Length:millimetres"); },
       "Unit conversion is not supported without axis selected for axis-scope setting: 'pos'"},
      {"unknown source", [&] { return fromSetting(0, "no.such"); },
       "The following setting is invalid for device: 'no.such'"},
      {"source not on its axis", [&] { return fromSetting(2, "system.voltage"); },
       "The following setting is invalid for axis 2: 'system.voltage'"},
  };
  // One count covers all the cases: a line sent by any of them makes the comparison after the loop
  // fail.
  const long before = Lines();
  for (const auto& c : cases) {
    auto answer = c.call();
    EXPECT_EQ(answer.envelope.errorType, dto::Errors::InvalidArgument) << c.name;
    EXPECT_EQ(answer.envelope.errorMessage, c.message) << c.name;
  }
  EXPECT_EQ(Lines(), before);

  // Without a unit an axis setting at the device goes out unchanged; a
  // name starting "_" is never looked up.
  ASSERT_TRUE(onFireSet(0, "pos", "").ok());
  EXPECT_EQ(LastCommand(), "trigger 1 action a 0 pos = 5");
  ASSERT_TRUE(when(0, "_hidden").ok());
  EXPECT_EQ(LastCommand(), "trigger 1 when 0 _hidden > 5");
  // The source that was refused on axis 2 is accepted at 0, its own scope.
  ASSERT_TRUE(fromSetting(0, "system.voltage").ok());
  EXPECT_EQ(LastCommand(), "trigger 1 action b 1 pos = setting 0 system.voltage");
}

TEST_P(IdentifiedPaths, DistancesAreConvertedToWholeNativeUnits) {
  ASSERT_NO_FATAL_FAILURE(Identify(1));
  // The stage has 20 microsteps per micrometre. Its position setting has no
  // decimal places, so the conversion rounds to whole microsteps.
  struct Case {
    double mm;
    const char* native;
  };
  // At 20000 microsteps per millimetre, 1.23456 gives 24691.2 and goes out as 24691, -0.50003
  // gives -10000.6 and goes out as -10001, and 0.00004 gives 0.8 and goes out as 1. Cutting off
  // the fraction would give -10000 and 0 for the last two, so these values tell rounding from
  // truncation.
  for (const Case& c : {Case{1.23456, "24691"}, Case{-0.50003, "-10001"}, Case{0.00004, "1"}}) {
    auto r = For<dto::TriggerFireWhenDistanceTravelledRequest>();
    r.axis = 1;
    r.distance = c.mm;
    r.unit = "Length:millimetres";
    auto answer = CallPath("trigger/fire_when_distance_travelled", &r, mode());
    ASSERT_TRUE(answer.ok()) << answer.envelope.errorMessage;
    EXPECT_EQ(LastCommand(), std::string("trigger 1 when 1 dist ") + c.native) << c.mm;
  }
}

TEST_P(IdentifiedPaths, ConditionsAndActionsAreBuiltThroughTheCommandTree) {
  ASSERT_NO_FATAL_FAILURE(Identify(1, "7.33"));
  // Device 2 keeps its default firmware and so has no triggers; it serves for the refusals further
  // down.
  ASSERT_NO_FATAL_FAILURE(Identify(2));
  auto fireWhen = For<dto::TriggerFireWhenRequest>();
  fireWhen.condition = "1 pos > 1000";
  ASSERT_TRUE(CallPath("trigger/fire_when", &fireWhen, mode()).ok());
  EXPECT_EQ(LastCommand(), "trigger 1 when 1 pos > 1000");
  auto onFire = For<dto::TriggerOnFireRequest>();
  onFire.action = dto::AsciiTriggerAction::A;
  onFire.axis = 2;
  onFire.command = "move abs 1000";
  ASSERT_TRUE(CallPath("trigger/on_fire", &onFire, mode()).ok());
  EXPECT_EQ(LastCommand(), "trigger 1 action a 2 move abs 1000");
  // Axis 0 adds no number to an action command: the text is "action a stop", whereas a set action
  // writes its 0 out, as in "action a 0 pos = 5".
  onFire.axis = 0;
  onFire.command = "stop";
  ASSERT_TRUE(CallPath("trigger/on_fire", &onFire, mode()).ok());
  EXPECT_EQ(LastCommand(), "trigger 1 action a stop");
  auto interval = For<dto::TriggerFireAtIntervalRequest>();
  interval.interval = 250;
  ASSERT_TRUE(CallPath("trigger/fire_at_interval", &interval, mode()).ok());
  EXPECT_EQ(LastCommand(), "trigger 1 when time 250");

  const long before = Lines();
  // Device 1 does have triggers, so here it is the condition that the command tree lacks. One
  // message covers both causes, and the caller can't tell them apart from it.
  fireWhen.condition = "io di 1 == 1";
  auto refused = CallPath("trigger/fire_when", &fireWhen, mode());
  EXPECT_EQ(refused.envelope.errorType, dto::Errors::NotSupported);
  EXPECT_EQ(refused.envelope.errorMessage,
            "The specified device does not support Triggers, or the following condition is invalid for specified "
            "device/axis: 'io di 1 == 1'");
  auto onStage = For<dto::TriggerOnFireRequest>(2);
  onStage.action = dto::AsciiTriggerAction::B;
  onStage.command = "stop";
  refused = CallPath("trigger/on_fire", &onStage, mode());
  EXPECT_EQ(refused.envelope.errorMessage,
            "The specified device does not support Triggers, or the following command is invalid for specified "
            "device/axis: 'stop'");
  auto stageInterval = For<dto::TriggerFireAtIntervalRequest>(2);
  refused = CallPath("trigger/fire_at_interval", &stageInterval, mode());
  EXPECT_EQ(refused.envelope.errorType, dto::Errors::NotSupported);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(refused.envelope.errorMessage.rfind("The specified device does not support this trigger functionality: ", 0),
            0u)
      << refused.envelope.errorMessage;
  EXPECT_EQ(Lines(), before);
}

TEST_P(IdentifiedPaths, SettingsMissingFromTheTableAreAnsweredWithoutTheDevice) {
  ASSERT_NO_FATAL_FAILURE(Identify(1));
  struct Case {
    const char* path;
    const char* setting;
    int32_t value;
    bool sent;
  } cases[] = {
      {"triggers/get_setting", "trigger.numactions", 0, false},
      {"triggers/get_setting", "trigger.numtriggers", 0, false},
      {"triggers/get_setting", "comm.alert", 1, true},
      {"oscilloscope/get_setting", "scope.numchannels", 6, false},
      {"oscilloscope/get_setting", "scope.channel.size", 1024, false},
      {"oscilloscope/get_setting", "scope.channel.size.max", 1024, false},
      {"oscilloscope/get_setting", "comm.alert", 1, true},
  };
  // With the simulator at 4, an answer of 6 can't have been read from the device.
  ASSERT_EQ(chain_.Control("set 1 0 scope.numchannels 4"), "OK");  // not what the fixed answer says
  for (const auto& c : cases) {
    // The count is taken anew for each case, since some cases are meant to send a line and others
    // are not.
    const long before = Lines();
    auto req = For<dto::DeviceGetSettingRequest>();
    req.setting = c.setting;
    auto r = CallFor<dto::IntResponse>(c.path, &req, mode());
    ASSERT_TRUE(r.ok()) << c.setting << ": " << r.message();
    EXPECT_EQ(r.record.value, c.value) << c.setting;
    // Works in both directions: it fails if a fixed answer still asks the device, and also if
    // "comm.alert" is answered without asking it.
    EXPECT_EQ(Lines() != before, c.sent) << c.setting;
  }
}

TEST_P(IdentifiedPaths, ACaptureLengthNeedsFirmwareThatTakesIt) {
  ASSERT_NO_FATAL_FAILURE(Identify(1, "7.32"));
  ASSERT_NO_FATAL_FAILURE(Identify(2));
  auto add = For<dto::OscilloscopeAddSettingChannelRequest>();
  add.axis = 1;
  add.setting = "pos";
  ASSERT_TRUE(CallPath("oscilloscope/add_setting_channel", &add, mode()).ok());
  auto start = For<dto::OscilloscopeStartRequest>();
  // The same length of 500 is used for both devices, so only the firmware can explain why one
  // start is accepted and the other refused.
  start.captureLength = 500;
  auto answer = CallPath("oscilloscope/start", &start, mode());
  ASSERT_TRUE(answer.ok()) << answer.envelope.errorMessage;
  EXPECT_EQ(LastCommand(), "scope start 500");

  const long before = Lines();
  auto onStage = For<dto::OscilloscopeStartRequest>(2);
  onStage.captureLength = 500;
  answer = CallPath("oscilloscope/start", &onStage, mode());
  EXPECT_EQ(answer.envelope.errorType, dto::Errors::NotSupported);
  EXPECT_EQ(answer.envelope.errorMessage,
            "The Capture Length parameter is not supported by this device's firmware version.");
  EXPECT_EQ(Lines(), before);
}

TEST_P(IdentifiedPaths, SampleTimesFollowTheFirmwareVersion) {
  // The two settings give the times below: 7.33 puts sample i at 10 + 2 * i, and 7.32 puts it one
  // timebase later, at 10 + 2 * (i + 1). Sample 3 is thus at 16 or at 18.
  ASSERT_EQ(chain_.Control("set 1 0 scope.timebase 2"), "OK");
  ASSERT_EQ(chain_.Control("set 1 0 scope.delay 10"), "OK");
  struct Case {
    const char* version;
    std::vector<double> times;
  } cases[] = {
      {"7.32", {12, 14, 16, 18}},
      {"7.33", {10, 12, 14, 16}},
  };
  for (const auto& c : cases) {
    // Identifying again on each pass is what makes the library take up the changed version.
    ASSERT_NO_FATAL_FAILURE(Identify(1, c.version));
    // Removes the channel left by the previous pass, so that the read gives one data id. The same
    // empty request later serves for the read.
    auto clear = For<dto::DeviceEmptyRequest>();
    ASSERT_TRUE(CallPath("oscilloscope/clear_channels", &clear, mode()).ok());
    auto add = For<dto::OscilloscopeAddSettingChannelRequest>();
    add.axis = 1;
    add.setting = "pos";
    ASSERT_TRUE(CallPath("oscilloscope/add_setting_channel", &add, mode()).ok());
    auto start = For<dto::OscilloscopeStartRequest>();
    start.captureLength = 4;
    ASSERT_TRUE(CallPath("oscilloscope/start", &start, mode()).ok());
    auto read = CallFor<dto::OscilloscopeReadResponse>("oscilloscope/read", &clear, mode());
    ASSERT_TRUE(read.ok()) << read.message();
    ASSERT_EQ(read.record.dataIds.size(), 1u);
    dto::OscilloscopeDataGetSampleTimeRequest times;
    // The time requests name only the data, not a device or interface.
    times.dataId = read.record.dataIds[0];
    auto all = CallFor<dto::DoubleArrayResponse>("oscilloscopedata/get_sample_times", &times, mode());
    ASSERT_TRUE(all.ok()) << all.message();
    EXPECT_EQ(all.record.values, c.times) << c.version;
    times.index = 3;
    auto one = CallFor<dto::DoubleResponse>("oscilloscopedata/get_sample_time", &times, mode());
    EXPECT_EQ(one.record.value, c.times[3]) << c.version;
    // The largest index the host can give is a time, not an overflow.
    times.index = std::numeric_limits<int32_t>::max();
    one = CallFor<dto::DoubleResponse>("oscilloscopedata/get_sample_time", &times, mode());
    ASSERT_TRUE(one.ok()) << one.message();
    EXPECT_EQ(one.record.value, c.times[0] + 2 * 2147483647.0) << c.version;
  }
}

// Each test runs once for each value of mode(), so anything it expects must hold in both
// encodings.
INSTANTIATE_TEST_SUITE_P(Modes, IdentifiedPaths, ::testing::Values(0, 1), ModeName);

}  // namespace identifiedtriggerstest
