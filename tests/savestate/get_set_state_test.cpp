// Reading a device's state and restoring it, through the C boundary against
// the simulated chain and the device-database fixture: devices 1 and 2 are
// both the controller QK-C2 (50001) with the linear stage QK-LS100 (70001)
// on both axes, so a state read from one fits the other.
#include <gtest/gtest.h>

#include "dto/error_data.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_tuning.h"
#include "savestate/records.h"
#include "support/chain_fixture.h"

namespace savestatetest {
using namespace testsupport;

class GetSetState : public ChainTest {
 protected:
  explicit GetSetState(ChainSetup setup = {.fixtureDb = true, .identify = {1, 2}}) : ChainTest(std::move(setup)) {}

  // Sends a command; the reply's data, or "RJ <reason>".
  std::string Send(int32_t device, int32_t axis, const std::string& command) {
    auto req = To<dto::GenericCommandRequest>(device, axis);
    req.command = command;
    req.checkErrors = false;
    auto r = CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.replyFlag == "OK" ? r.record.data : "RJ " + r.record.data;
  }

  CallResult<dto::StringResponse> GetState(int32_t device, int32_t axis = 0) {
    auto req = To<dto::AxisEmptyRequest>(device, axis);
    return CallFor<dto::StringResponse>("device/get_state", &req, mode());
  }
  savestate::DeviceState DeviceStateOf(int32_t device) {
    auto r = GetState(device);
    EXPECT_TRUE(r.ok()) << r.message();
    savestate::DeviceState state;
    EXPECT_EQ(dbservice::dto::FromJson(r.record.value, state), nullptr) << r.record.value;
    return state;
  }
  static std::string Text(const savestate::DeviceState& state) {
    auto [json, err] = dbservice::dto::ToJson(state);
    EXPECT_EQ(err, nullptr);
    return json;
  }
  CallResult<dto::AsciiSetStateDeviceResponse> SetDevice(int32_t device, const std::string& state,
                                                         bool deviceOnly = false) {
    auto req = To<dto::SetStateRequest>(device);
    req.state = state;
    req.deviceOnly = deviceOnly;
    return CallFor<dto::AsciiSetStateDeviceResponse>("device/set_device_state", &req, mode());
  }
  CallResult<dto::AsciiSetStateAxisResponse> SetAxis(int32_t device, int32_t axis, const std::string& state) {
    auto req = To<dto::SetStateRequest>(device, axis);
    req.state = state;
    return CallFor<dto::AsciiSetStateAxisResponse>("device/set_axis_state", &req, mode());
  }
  CallResult<dto::CanSetStateAxisResponse> CanSetAxis(int32_t device, int32_t axis, const std::string& state) {
    auto req = To<dto::CanSetStateRequest>(device, axis);
    req.state = state;
    return CallFor<dto::CanSetStateAxisResponse>("device/can_set_axis_state", &req, mode());
  }
  // The commands device d received since the history was cleared.
  std::vector<std::string> Received(int32_t d) {
    std::vector<std::string> out;
    std::string history = chain_.Control("history");
    history = history.size() > 3 ? history.substr(3) : "";  // "OK a | b | c"
    const std::string prefix = std::to_string(d) + " ";
    size_t start = 0;
    while (start < history.size()) {
      size_t end = history.find(" | ", start);
      if (end == std::string::npos) end = history.size();
      std::string line = history.substr(start, end - start);
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
      start = end + 3;
    }
    return out;
  }
  static size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? SIZE_MAX : static_cast<size_t>(it - lines.begin());
  }
};

TEST_P(GetSetState, AStateReadFromOneDeviceIsRestoredOntoAnother) {
  ASSERT_EQ(Send(1, 0, "set device.name left-stage"), "0");
  ASSERT_EQ(Send(1, 1, "set maxspeed 12345"), "0");
  ASSERT_EQ(Send(1, 2, "servo 3 set kp 7.25"), "0");
  ASSERT_EQ(Send(1, 2, "servo set startup 3"), "0");
  ASSERT_EQ(Send(1, 1, "tools storepos 4 2500"), "0");
  ASSERT_EQ(Send(1, 0, "storage set note a long value"), "0");
  ASSERT_EQ(Send(1, 2, "storage axis set axisnote 12"), "0");
  ASSERT_EQ(Send(1, 0, "trigger 2 enable 3"), "0");

  const savestate::DeviceState state = DeviceStateOf(1);
  ASSERT_TRUE(state.Context.has_value());
  EXPECT_EQ(state.Context->Type, "controller");
  EXPECT_EQ(state.Context->Version, 4);
  EXPECT_EQ(state.Context->FirmwareVersion.Minor, 38);
  EXPECT_EQ(state.DeviceID, "50001");
  EXPECT_EQ(state.Settings, (savestate::StringMap{{"comm.alert", "1"}, {"device.name", "left-stage"}}));
  EXPECT_EQ(state.Storage, (savestate::StringMap{{"note", "a long value"}}));
  // Only the enabled trigger is kept; the simulated device has no buffers.
  ASSERT_EQ(state.Triggers.size(), 1u);
  const savestate::Trigger& trigger = state.Triggers.at("2");
  EXPECT_EQ(trigger.When, "none");
  EXPECT_EQ(trigger.A, "none");
  EXPECT_EQ(trigger.Count, 3);
  EXPECT_TRUE(trigger.Enabled);
  EXPECT_TRUE(state.StreamBuffers.empty());
  EXPECT_FALSE(state.ServoTuning.has_value());  // a controller's own axis data lives under "axes"
  ASSERT_EQ(state.Axes.size(), 2u);
  const savestate::PeripheralState& one = state.Axes.at("1");
  EXPECT_EQ(one.PeripheralID, "70001");
  EXPECT_EQ(one.SerialNumber, "3456");
  // "pos" is never saved.
  EXPECT_EQ(one.Settings, (savestate::StringMap{{"maxspeed", "12345"}, {"peripheralid", "70001"}, {"resolution", "64"}}));
  ASSERT_EQ(one.StoredPositions.size(), 16u);
  EXPECT_EQ(one.StoredPositions.at("4"), 2500);
  const savestate::PeripheralState& two = state.Axes.at("2");
  ASSERT_TRUE(two.ServoTuning.has_value());
  EXPECT_EQ(two.ServoTuning->Startup, 3);
  ASSERT_EQ(two.ServoTuning->Paramsets.size(), 9u);
  EXPECT_EQ(two.ServoTuning->Paramsets.at("3").Type, "ffpid");
  EXPECT_EQ(two.ServoTuning->Paramsets.at("3").Parameters.at("kp"), "7.25");
  EXPECT_EQ(two.Storage, (savestate::StringMap{{"axisnote", "12"}}));

  // Device 2 takes the rest whole and then reads back the same state, apart
  // from its own serial number. The fixture's controller lists no trigger
  // count, so it cannot take the trigger (a restore holding one fails,
  // naming it).
  savestate::DeviceState withoutTriggers = state;
  withoutTriggers.Triggers.clear();
  ASSERT_EQ(Send(2, 1, "driver disable"), "0");
  auto set = SetDevice(2, Text(withoutTriggers));
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_TRUE(set.record.warnings.empty());
  ASSERT_EQ(set.record.axisResponses.size(), 2u);
  EXPECT_EQ(set.record.axisResponses[0]->axisNumber, 1);
  EXPECT_EQ(set.record.axisResponses[1]->axisNumber, 2);
  savestate::DeviceState restored = DeviceStateOf(2);
  EXPECT_EQ(restored.SerialNumber, "12346");
  restored.SerialNumber = state.SerialNumber;
  EXPECT_EQ(Text(restored), Text(withoutTriggers));
  // The driver that was off stays off; the one that was on is on again.
  EXPECT_EQ(Send(2, 0, "get driver.enabled"), "0 1");
  EXPECT_EQ(Send(2, 0, "get system.access"), "1");
}

// Triggers, stream buffers and PVT buffers go from one device to the other
// through the state: the firmware that has trigger conditions and actions,
// and a device that had other triggers and buffers before.
TEST_P(GetSetState, TriggersAndBuffersAreRestored) {
  for (int32_t device : {1, 2}) {
    const std::string d = std::to_string(device);
    ASSERT_EQ(chain_.Control("set " + d + " 0 version 7.33"), "OK");
    ASSERT_EQ(chain_.Control("set " + d + " 0 version.build 100"), "OK");
    dto::DeviceIdentifyRequest identify;
    identify.interfaceId = id_;
    identify.device = device;
    ASSERT_TRUE(CallFor<dto::AsciiDeviceIdentity>("device/identify", &identify, mode()).ok());
  }
  for (const char* command : {"trigger 1 when 1 pos > 1000", "trigger 1 action a 2 move abs 500",
                              "trigger 1 action b stop", "trigger 1 enable 4", "trigger 3 when time 250",
                              "stream 1 setup store 4 2", "stream 1 line abs 100 200", "stream 1 wait 50",
                              "stream 1 setup disable", "pvt 1 setup store 2 1", "pvt 1 point abs p 100 v 0 t 50",
                              "pvt 1 setup disable"})
    ASSERT_EQ(Send(1, 0, command), "0") << command;
  // Device 2: another trigger, a stream buffer of its own, another buffer 4,
  // and the same PVT buffer 2.
  for (const char* command : {"trigger 5 action a stop", "trigger 5 enable", "stream 2 setup store 9 1",
                              "stream 2 line abs 7", "stream 2 setup store 4 1", "stream 2 line rel 1",
                              "stream 2 setup disable", "pvt 1 setup store 2 1", "pvt 1 point abs p 100 v 0 t 50",
                              "pvt 1 setup disable"})
    ASSERT_EQ(Send(2, 0, command), "0") << command;

  const savestate::DeviceState state = DeviceStateOf(1);
  ASSERT_EQ(state.Triggers.size(), 2u);
  const savestate::Trigger& one = state.Triggers.at("1");
  EXPECT_EQ(one.When, "1 pos > 1000");
  EXPECT_EQ(one.A, "2 move abs 500");
  EXPECT_EQ(one.B, "stop");
  EXPECT_EQ(one.Count, 4);
  EXPECT_TRUE(one.Enabled);
  EXPECT_EQ(state.Triggers.at("3").When, "time 250");
  EXPECT_FALSE(state.Triggers.at("3").Enabled);
  ASSERT_EQ(state.StreamBuffers.size(), 1u);
  EXPECT_EQ(state.StreamBuffers.at("4").Lines,
            (std::vector<std::string>{"setup store 4 2", "line abs 100 200", "wait 50"}));
  ASSERT_EQ(state.PvtBuffers.size(), 1u);
  EXPECT_EQ(state.PvtBuffers.at("2").Lines, (std::vector<std::string>{"setup store 2 1", "point abs p 100 v 0 t 50"}));

  // The device alone: the axes' data would push the buffer commands out of
  // the simulator's history.
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  auto set = SetDevice(2, Text(state), true);
  ASSERT_TRUE(set.ok()) << set.message();
  const std::vector<std::string> sent = Received(2);
  // The unknown buffer 9 and the differing buffer 4 are erased; the equal
  // PVT buffer is left as it is.
  EXPECT_NE(IndexOf(sent, "0 stream buffer 9 erase"), SIZE_MAX);
  EXPECT_LT(IndexOf(sent, "0 stream buffer 4 erase"), IndexOf(sent, "0 stream 1 setup store 4 2"));
  EXPECT_EQ(IndexOf(sent, "0 pvt buffer 2 erase"), SIZE_MAX);
  EXPECT_EQ(IndexOf(sent, "0 pvt 1 point abs p 100 v 0 t 50"), SIZE_MAX);

  const savestate::DeviceState restored = DeviceStateOf(2);
  EXPECT_EQ(dbservice::dto::ToJson(restored.Triggers).first, dbservice::dto::ToJson(state.Triggers).first);
  EXPECT_EQ(dbservice::dto::ToJson(restored.StreamBuffers).first, dbservice::dto::ToJson(state.StreamBuffers).first);
  EXPECT_EQ(dbservice::dto::ToJson(restored.PvtBuffers).first, dbservice::dto::ToJson(state.PvtBuffers).first);
  // Trigger 5, absent from the state, is cleared and disabled.
  EXPECT_EQ(Send(2, 0, "trigger show"), "4 d d d d d");

  // A trigger count beyond what the protocol addresses fails the triggers'
  // part of the restore before any trigger is touched.
  ASSERT_EQ(chain_.Control("set 2 0 trigger.numtriggers 2147483647"), "OK");
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  auto huge = SetDevice(2, Text(state), true);
  ASSERT_EQ(huge.error(), dto::Errors::SetDeviceStateFailed) << huge.message();
  auto data = std::make_shared<dto::ExceptionsSetDeviceStateExceptionData>();
  huge.answer.Record(*data, mode());
  EXPECT_EQ(data->triggers,
            (std::vector<std::string>{"Could not get number of triggers: The device reports 2147483647 as its "
                                      "number of triggers, outside 0 to 65535."}));
  for (const std::string& line : Received(2)) EXPECT_EQ(line.find(" trigger "), std::string::npos) << line;
}

TEST_P(GetSetState, OneAxisIsReadAndRestored) {
  ASSERT_EQ(Send(1, 2, "set maxspeed 5000"), "0");
  auto read = GetState(1, 2);
  ASSERT_TRUE(read.ok()) << read.message();
  savestate::AxisState state;
  ASSERT_EQ(dbservice::dto::FromJson(read.record.value, state), nullptr);
  ASSERT_TRUE(state.Context && state.Axis);
  EXPECT_EQ(state.Context->Type, "peripheral");
  EXPECT_EQ(state.Axis->Settings.at("maxspeed"), "5000");

  ASSERT_EQ(Send(2, 0, "set system.access 1"), "0");
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  auto set = SetAxis(2, 1, read.record.value);
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_EQ(set.record.axisNumber, 1);
  EXPECT_EQ(Send(2, 1, "get maxspeed"), "5000");
  const std::vector<std::string> sent = Received(2);
  EXPECT_LT(IndexOf(sent, "1 driver disable"), IndexOf(sent, "0 set system.access 2"));
  EXPECT_LT(IndexOf(sent, "0 set system.access 2"), IndexOf(sent, "1 set maxspeed 5000"));
  EXPECT_NE(IndexOf(sent, "0 set system.access 1"), SIZE_MAX);
  EXPECT_NE(IndexOf(sent, "1 driver enable"), SIZE_MAX);

  // An axis without a peripheral has no state.
  ASSERT_EQ(Send(1, 2, "set peripheralid 0"), "0");
  auto none = GetState(1, 2);
  EXPECT_EQ(none.error(), dto::Errors::NotSupported);
  EXPECT_EQ(none.message(), "Could not get this axis' state");
}

TEST_P(GetSetState, SettingsAreWrittenInTheirOrder) {
  // Written by hand: the groups, the limits first and the values that are
  // never written as saved.
  const std::string state =
      R"({"context":{"v":4,"type":"controller","fw":{"major":7,"minor":38,"build":1}},"deviceId":"50001",)"
      R"("serial":"1","settings":{"comm.alert":"1","knob.enable":"-1","accel":"9","system.access":"2"},)"
      R"("axes":{"1":{"peripheralId":"70001","settings":{"maxspeed":"3000","limit.min":"5","limit.max":"300000",)"
      R"("resolution":"64","ictrl.kp":"3","pos":"77"}}}})";
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  auto set = SetDevice(1, state);
  ASSERT_TRUE(set.ok()) << set.message();
  const std::vector<std::string> sent = Received(1);
  const size_t resolution = IndexOf(sent, "1 set resolution 64");
  const size_t max = IndexOf(sent, "1 set limit.max 300000");
  const size_t min = IndexOf(sent, "1 set limit.min 5");
  const size_t speed = IndexOf(sent, "1 set maxspeed 3000");
  ASSERT_NE(speed, SIZE_MAX);
  EXPECT_LT(resolution, max);
  EXPECT_LT(max, min);
  EXPECT_LT(min, speed);
  EXPECT_NE(IndexOf(sent, "0 set knob.enable 1"), SIZE_MAX);
  for (const std::string& line : sent) {
    EXPECT_EQ(line.find("accel"), std::string::npos) << line;
    EXPECT_EQ(line.find("ictrl"), std::string::npos) << line;  // no "ictrl.type" saved
    EXPECT_EQ(line.find("set pos"), std::string::npos) << line;
  }
  // The access level the state saved is left on the device.
  std::string lastAccess;
  for (const std::string& line : sent)
    if (line.rfind("0 set system.access", 0) == 0) lastAccess = line;
  EXPECT_EQ(lastAccess, "0 set system.access 2");
  // A device that was not modified gets no restore.
  EXPECT_EQ(IndexOf(sent, "0 system restore"), SIZE_MAX);
}

TEST_P(GetSetState, FailuresAreGatheredAndTheRestGoesOn) {
  const std::string state =
      R"({"context":{"v":4,"type":"controller","fw":{"major":7,"minor":38,"build":1}},"deviceId":"50001",)"
      R"("serial":"1","settings":{"device.name":"ok-name","no.such.setting":"1"},)"
      R"("triggers":{"1":{"when":"none","a":"none","b":"none","count":0,"enabled":true}},)"
      R"("streamBuffers":{"3":{"lines":["line abs 10"]}},)"
      R"("axes":{"2":{"peripheralId":"70001","settings":{"maxspeed":"0","resolution":"64"},)"
      R"("storedPositions":{"3":42},"servoTuning":{"startup":2,"paramsets":{"1":{"type":"ffpid","parameters":{"nokp":"1"}}}}}}})";
  ASSERT_EQ(Send(1, 0, "trigger 4 enable"), "0");
  auto set = SetDevice(1, state);
  ASSERT_EQ(set.error(), dto::Errors::SetDeviceStateFailed) << set.message();
  EXPECT_EQ(set.message(), "Could not set the device to the requested state");
  auto data = std::make_shared<dto::ExceptionsSetDeviceStateExceptionData>();
  set.answer.Record(*data, mode());
  EXPECT_EQ(data->settings, (std::vector<std::string>{"no.such.setting"}));
  // The saved lines lack the setup that stores them: stream 1 is disabled and
  // refuses the first.
  EXPECT_EQ(data->streamBuffers, (std::vector<std::string>{"stream 1 line abs 10"}));
  EXPECT_TRUE(data->pvtBuffers.empty());
  // The fixture's controller lists no trigger count: no trigger is touched,
  // and the saved one is named.
  EXPECT_EQ(data->triggers,
            (std::vector<std::string>{"Unable to restore state of trigger 1: the device has 0 triggers."}));
  ASSERT_EQ(data->peripherals.size(), 1u);
  const auto& axis = *data->peripherals[0];
  EXPECT_EQ(axis.axisNumber, 2);
  EXPECT_EQ(axis.settings, (std::vector<std::string>{"maxspeed"}));
  EXPECT_EQ(axis.servoTuning.rfind("Could not set nokp to 1: ", 0), 0u) << axis.servoTuning;
  EXPECT_TRUE(axis.storedPositions.empty());
  // The rest was written: the name, position 3 and 0 for every other.
  EXPECT_EQ(Send(1, 0, "get device.name"), "ok-name");
  EXPECT_EQ(Send(1, 2, "tools storepos 3"), "42");
  EXPECT_EQ(Send(1, 2, "tools storepos 1"), "0");
  EXPECT_EQ(Send(1, 0, "trigger show"), "d d d e d d");
  // A failed restore leaves the drivers off.
  EXPECT_EQ(Send(1, 0, "get driver.enabled"), "0 0");
}

// Counts read from the device size loops: one beyond what the protocol
// addresses is refused rather than looped over (1e8 buffers once built a
// list of that many numbers, 2e9 streams meant as many commands).
TEST_P(GetSetState, DeviceCountsBeyondWhatTheProtocolAddressesAreRefused) {
  ASSERT_EQ(chain_.Control("set 1 0 stream.numbufs 100000000"), "OK");
  auto got = GetState(1);
  EXPECT_EQ(got.error(), dto::Errors::InvalidData);
  EXPECT_EQ(got.message(), "The device reports 100000000 as its number of stream buffers, outside 0 to 65535.");
  ASSERT_EQ(chain_.Control("unset 1 0 stream.numbufs"), "OK");

  ASSERT_EQ(chain_.Control("set 1 0 stream.numstreams 2000000000"), "OK");
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  const std::string state =
      R"({"context":{"v":4,"type":"controller","fw":{"major":7,"minor":38,"build":1}},"deviceId":"50001",)"
      R"("serial":"1","settings":{},"streamBuffers":{"3":{"lines":["line abs 10"]}}})";
  auto set = SetDevice(1, state, true);
  ASSERT_EQ(set.error(), dto::Errors::SetDeviceStateFailed) << set.message();
  auto data = std::make_shared<dto::ExceptionsSetDeviceStateExceptionData>();
  set.answer.Record(*data, mode());
  ASSERT_FALSE(data->streamBuffers.empty());
  EXPECT_EQ(data->streamBuffers[0], "get stream.numstreams");
  for (const std::string& line : Received(1)) EXPECT_EQ(line.find("setup disable"), std::string::npos) << line;
}

TEST_P(GetSetState, ChecksStopARestoreBeforeAnythingIsWritten) {
  const std::string other =
      R"({"context":{"v":4,"type":"controller","fw":{"major":7,"minor":38,"build":1}},"deviceId":"50001",)"
      R"("serial":"1","settings":{"device.name":"x"},"axes":{"1":{"peripheralId":"70002","settings":{}}}})";
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  auto set = SetDevice(1, other);
  EXPECT_EQ(set.error(), dto::Errors::NotSupported);
  EXPECT_EQ(set.message(), "Cannot set a state with peripheral ID 70002 to a peripheral with ID 70001.");
  for (const std::string& line : Received(1)) EXPECT_EQ(line.find("set "), std::string::npos) << line;

  // Without the axes the same state is the device's alone.
  auto deviceOnly = SetDevice(1, other, true);
  ASSERT_TRUE(deviceOnly.ok()) << deviceOnly.message();
  EXPECT_TRUE(deviceOnly.record.axisResponses.empty());
  EXPECT_EQ(Send(1, 0, "get device.name"), "x");

  auto wrongKind = SetAxis(1, 1, other);
  EXPECT_EQ(wrongKind.error(), dto::Errors::NotSupported);
  EXPECT_EQ(wrongKind.message(),
            "Invalid save state. This save state cannot be set to an axis, are you sure it's for axes?");
}

// A restore returns its own target to defaults when that target reports
// modified hardware the state does not have: the device's flag for a device
// state, the peripheral's for an axis state, never the other one. A state
// saved from modified hardware writes its target's flag instead (which the
// simulated devices refuse: the flags are read-only there).
TEST_P(GetSetState, OnlyTheTargetsOwnModifiedFlagDecidesARestoreToDefaults) {
  savestate::DeviceState device = DeviceStateOf(1);
  auto read = GetState(1, 1);
  ASSERT_TRUE(read.ok()) << read.message();
  savestate::AxisState axis;
  ASSERT_EQ(dbservice::dto::FromJson(read.record.value, axis), nullptr);
  ASSERT_TRUE(axis.Axis.has_value());
  const std::string deviceText = Text(device), axisText = read.record.value;
  device.Settings["device.hw.modified"] = "1";
  axis.Axis->Settings["peripheral.hw.modified"] = "1";
  const std::string modifiedDeviceText = Text(device);
  auto [modifiedAxisText, err] = dbservice::dto::ToJson(axis);
  ASSERT_EQ(err, nullptr);

  struct Case {
    const char* what;
    bool toAxis;  // axis 1 of device 2, else device 2 alone
    const std::string& state;
    const char* deviceFlag;      // device 2's "device.hw.modified"
    const char* peripheralFlag;  // its axis 1's "peripheral.hw.modified"
    std::vector<std::string> restores;
    std::vector<std::string> flagWrites;  // refused: the restore fails on them
  } cases[] = {
      {"device, modified", false, deviceText, "1", "0", {"0 system restore"}, {}},
      {"device, peripheral modified", false, deviceText, "0", "1", {}, {}},
      {"axis, modified", true, axisText, "0", "1", {"1 axis restore"}, {}},
      {"axis, device modified", true, axisText, "1", "0", {}, {}},
      {"device saved modified", false, modifiedDeviceText, "1", "1", {}, {"0 set device.hw.modified 1"}},
      {"axis saved modified", true, modifiedAxisText, "1", "1", {}, {"1 set peripheral.hw.modified 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chain_.Control(std::string("set 2 0 device.hw.modified ") + c.deviceFlag), "OK");
    ASSERT_EQ(chain_.Control(std::string("set 2 1 peripheral.hw.modified ") + c.peripheralFlag), "OK");
    ASSERT_EQ(chain_.Control("history clear"), "OK");
    Answer answer = c.toAxis ? SetAxis(2, 1, c.state).answer : SetDevice(2, c.state, true).answer;
    std::vector<std::string> restores, flagWrites;
    for (const std::string& line : Received(2)) {
      if (line.ends_with(" restore")) restores.push_back(line);
      if (line.find("set ") != std::string::npos && line.find(".hw.modified") != std::string::npos)
        flagWrites.push_back(line);
    }
    EXPECT_EQ(restores, c.restores);
    EXPECT_EQ(flagWrites, c.flagWrites);
    if (c.flagWrites.empty()) {
      EXPECT_TRUE(answer.ok()) << answer.envelope.errorMessage;
    } else if (c.toAxis) {
      EXPECT_EQ(answer.envelope.errorType, dto::Errors::SetPeripheralStateFailed);
      dto::ExceptionsSetPeripheralStateExceptionData data;
      answer.Record(data, mode());
      EXPECT_EQ(data.settings, (std::vector<std::string>{"peripheral.hw.modified"}));
    } else {
      EXPECT_EQ(answer.envelope.errorType, dto::Errors::SetDeviceStateFailed);
      dto::ExceptionsSetDeviceStateExceptionData data;
      answer.Record(data, mode());
      EXPECT_EQ(data.settings, (std::vector<std::string>{"device.hw.modified"}));
    }
  }
}

// Every saved trigger is either written or named among the failures: the
// fixture's controller at 7.38 lists no trigger count (so it has none to
// write), and at 7.33 it has as many as its "trigger.numtriggers" says.
TEST_P(GetSetState, ASavedTriggerTheDeviceCannotTakeIsNamedAmongTheFailures) {
  ASSERT_EQ(Send(1, 0, "trigger 1 when time 250"), "0");
  ASSERT_EQ(Send(1, 0, "trigger 1 enable 3"), "0");
  const savestate::DeviceState saved = DeviceStateOf(1);
  ASSERT_EQ(saved.Triggers.size(), 1u);
  EXPECT_EQ(saved.Triggers.at("1").When, "time 250");
  EXPECT_EQ(saved.Triggers.at("1").Count, 3u);
  ASSERT_EQ(Send(1, 0, "trigger 1 disable"), "0");
  auto none = SetDevice(1, Text(saved), true);
  ASSERT_EQ(none.error(), dto::Errors::SetDeviceStateFailed) << none.message();
  dto::ExceptionsSetDeviceStateExceptionData noneData;
  none.answer.Record(noneData, mode());
  EXPECT_EQ(noneData.triggers,
            (std::vector<std::string>{"Unable to restore state of trigger 1: the device has 0 triggers."}));
  EXPECT_TRUE(noneData.settings.empty());
  EXPECT_TRUE(noneData.storage.empty());
  EXPECT_EQ(Send(1, 0, "trigger show"), "d d d d d d");

  // Four triggers: 1 and 4 are written, 2 and 3 cleared; 5 and the keys that
  // name no trigger ("0" among them) are reported.
  ASSERT_EQ(chain_.Control("set 2 0 version 7.33"), "OK");
  ASSERT_EQ(chain_.Control("set 2 0 version.build 100"), "OK");
  ASSERT_EQ(chain_.Control("set 2 0 trigger.numtriggers 4"), "OK");
  Identify(2);
  ASSERT_EQ(Send(2, 0, "trigger 3 enable"), "0");
  const std::string state =
      R"({"context":{"v":4,"type":"controller","fw":{"major":7,"minor":33,"build":100}},"deviceId":"50001",)"
      R"("serial":"1","settings":{},"triggers":{)"
      R"("1":{"when":"time 250","a":"none","b":"none","count":3,"enabled":false},)"
      R"("4":{"when":"time 100","a":"none","b":"none","count":0,"enabled":true},)"
      R"("5":{"when":"time 100","a":"none","b":"none","count":0,"enabled":true},)"
      R"("x":{"when":"time 100","a":"none","b":"none","count":0,"enabled":true},)"
      R"("0":{"when":"time 100","a":"none","b":"none","count":0,"enabled":true}}})";
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  auto beyond = SetDevice(2, state, true);
  ASSERT_EQ(beyond.error(), dto::Errors::SetDeviceStateFailed) << beyond.message();
  dto::ExceptionsSetDeviceStateExceptionData beyondData;
  beyond.answer.Record(beyondData, mode());
  EXPECT_EQ(beyondData.triggers,
            (std::vector<std::string>{"Unable to restore state of trigger 0: not a trigger number.",
                                      "Unable to restore state of trigger 5: the device has 4 triggers.",
                                      "Unable to restore state of trigger x: not a trigger number."}));
  const std::vector<std::string> sent = Received(2);
  EXPECT_NE(IndexOf(sent, "0 trigger 1 when time 250"), SIZE_MAX);
  for (const std::string& line : sent) {
    EXPECT_EQ(line.find("trigger 5"), std::string::npos) << line;
    EXPECT_EQ(line.find("trigger 0"), std::string::npos) << line;
  }
  EXPECT_EQ(Send(2, 0, "trigger show"), "3 d d e");

  ASSERT_EQ(chain_.Control("set 2 0 trigger.numtriggers 1"), "OK");
  auto one = SetDevice(2, state, true);
  ASSERT_EQ(one.error(), dto::Errors::SetDeviceStateFailed) << one.message();
  dto::ExceptionsSetDeviceStateExceptionData oneData;
  one.answer.Record(oneData, mode());
  EXPECT_EQ(oneData.triggers,
            (std::vector<std::string>{"Unable to restore state of trigger 0: not a trigger number.",
                                      "Unable to restore state of trigger 4: the device has 1 trigger.",
                                      "Unable to restore state of trigger 5: the device has 1 trigger.",
                                      "Unable to restore state of trigger x: not a trigger number."}));

  // Within the count the same state restores cleanly.
  ASSERT_EQ(chain_.Control("set 2 0 trigger.numtriggers 6"), "OK");
  Identify(2);
  auto within = SetDevice(2, state.substr(0, state.find(R"(,"x":)")) + "}}", true);
  ASSERT_TRUE(within.ok()) << within.message();
  EXPECT_EQ(Send(2, 0, "trigger show"), "3 d d e e d");
}

INSTANTIATE_TEST_SUITE_P(Modes, GetSetState, ::testing::Values(0, 1), ModeName);

// A controller with one axis: "get peripheralid" sent to the device itself
// answers as that axis would, so only the axis number keeps an axis state
// off the device.
class OneAxisState : public GetSetState {
 protected:
  OneAxisState()
      : GetSetState({.chain = {.devices = 1, .axes = 1, .extraArgs = {}}, .fixtureDb = true, .identify = {1}}) {}
};

TEST_P(OneAxisState, AxisStatesGoOnlyToAnAxisTheDeviceHas) {
  ASSERT_EQ(Send(1, 1, "storage axis set an 5"), "0");
  ASSERT_EQ(Send(1, 1, "set maxspeed 4321"), "0");
  auto read = GetState(1, 1);
  ASSERT_TRUE(read.ok()) << read.message();
  const std::string axisText = read.record.value;
  savestate::DeviceState device = DeviceStateOf(1);
  ASSERT_EQ(device.Axes.size(), 1u);
  device.Axes["0"] = device.Axes.at("1");
  device.Axes.erase("1");
  const std::string deviceText = Text(device);
  ASSERT_EQ(Send(1, 1, "storage axis set an 7"), "0");
  ASSERT_EQ(Send(1, 1, "set maxspeed 1234"), "0");

  ASSERT_EQ(chain_.Control("history clear"), "OK");
  for (int32_t axis : {0, -1, 2}) {
    SCOPED_TRACE(axis);
    const std::string refusal = "Target axis out of range: " + std::to_string(axis);
    auto can = CanSetAxis(1, axis, axisText);
    ASSERT_TRUE(can.ok()) << can.message();
    EXPECT_EQ(can.record.axisNumber, axis);
    EXPECT_EQ(can.record.error.value_or(""), refusal);
    auto set = SetAxis(1, axis, axisText);
    EXPECT_EQ(set.error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(set.message(), refusal);
  }
  EXPECT_EQ(chain_.Control("history"), "OK");
  // A device state whose axis part names axis 0 is refused the same way.
  auto set = SetDevice(1, deviceText);
  EXPECT_EQ(set.error(), dto::Errors::NotSupported);
  EXPECT_EQ(set.message(), "Target axis out of range: 0");
  for (const std::string& line : Received(1)) EXPECT_EQ(line.find("set "), std::string::npos) << line;
  EXPECT_EQ(Send(1, 0, "storage get an"), "RJ BADDATA");
  EXPECT_EQ(Send(1, 1, "storage axis get an"), "7");

  // Axis 1 takes it.
  auto can = CanSetAxis(1, 1, axisText);
  ASSERT_TRUE(can.ok()) << can.message();
  EXPECT_FALSE(can.record.error.has_value()) << *can.record.error;
  auto set1 = SetAxis(1, 1, axisText);
  ASSERT_TRUE(set1.ok()) << set1.message();
  EXPECT_EQ(Send(1, 1, "storage axis get an"), "5");
  EXPECT_EQ(Send(1, 1, "get maxspeed"), "4321");
}

INSTANTIATE_TEST_SUITE_P(Modes, OneAxisState, ::testing::Values(0, 1), ModeName);

}  // namespace savestatetest
