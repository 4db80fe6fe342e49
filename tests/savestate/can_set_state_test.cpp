// Saved-state records and the checks that a saved state fits a device or a
// peripheral axis, through the C boundary against the simulated chain and
// the device-database fixture: device 1 is the controller QK-C2 (firmware
// 7.38.15566, save-state version 4) with the linear stage QK-LS100 (70001)
// on both axes; device 2 the integrated stage QK-ILS50, whose axis has no
// peripheral.
#include <gtest/gtest.h>

#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_tuning.h"
#include "savestate/records.h"
#include "support/chain_fixture.h"

namespace savestatetest {
using namespace testsupport;

// The exact text is compared, so the order of keys and the choice of parts that may be missing are
// fixed by this test. The second half reads the text back and expects an equal record.
TEST(SaveStateRecords, MapsAreWrittenInKeyOrderAndEmptyPartsLeftOut) {
  savestate::DeviceState state;
  savestate::SaveStateContext context;
  context.Version = 4;
  context.Type = "controller";
  context.FirmwareVersion = {7, 38, 15566};
  state.Context = context;
  state.DeviceID = "50001";
  state.SerialNumber = "12345";
  // The settings are given out of order on purpose: maxspeed comes first here and after comm.alert
  // in the text.
  state.Settings = {{"maxspeed", "153600"}, {"comm.alert", "1"}};
  // The values fill the trigger's fields in the order when, a, b, count and enabled, as the
  // expected text shows.
  state.Triggers["1"] = {"1 io di 1 == 1", "none", "io set do 1 1", 0, true};
  // The serial number and settings of the axis are left unset and are still written, as an empty
  // string and an empty object. The axis's context, also unset, does not appear at all.
  savestate::PeripheralState axis;
  axis.PeripheralID = "70001";
  // The keys are strings and sort as text, so "10" is written before "2".
  axis.StoredPositions = {{"2", -5}, {"10", 7}};
  state.Axes["1"] = axis;
  auto [json, err] = dbservice::dto::ToJson(state);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(json,
            R"({"context":{"v":4,"type":"controller","fw":{"major":7,"minor":38,"build":15566}},)"
            R"("deviceId":"50001","serial":"12345","settings":{"comm.alert":"1","maxspeed":"153600"},)"
            R"("triggers":{"1":{"when":"1 io di 1 == 1","a":"none","b":"io set do 1 1","count":0,"enabled":true}},)"
            R"("axes":{"1":{"peripheralId":"70001","serial":"","settings":{},"storedPositions":{"10":7,"2":-5}}}})");

  savestate::DeviceState back;
  // The closing brace is cut off and the text goes on with one more key and a new brace. A reader
  // must skip keys it does not know, and the comparison below shows that nothing else changed.
  ASSERT_EQ(dbservice::dto::FromJson(json.substr(0, json.size() - 1) + R"(,"unknown":[1,2]})", back), nullptr);
  EXPECT_EQ(back, state);
}

class CanSetState : public ChainTest {
 protected:
  // Device 2 is made a stage, and both devices are identified against the fixture database before
  // a test runs. The checks need that, since they compare the IDs and firmware in a state with
  // what is known about the device.
  CanSetState()
      : ChainTest({.chain = {.extraArgs = {"--product", "2:stage"}}, .fixtureDb = true, .identify = {1, 2}}) {}

  // A device state made on firmware 7.<minor>.
  static std::string DeviceText(const std::string& deviceId, int minor = 38, int version = 4,
                                const std::string& axes = "", int major = 7) {
    // The text is put together by hand, so that a test can produce states a current device would
    // not write, such as another major firmware or save version. The axes argument is raw JSON and
    // goes in as it stands; when it is empty the whole key is left out.
    return R"({"context":{"v":)" + std::to_string(version) + R"(,"type":"controller","fw":{"major":)" +
           std::to_string(major) + R"(,"minor":)" + std::to_string(minor) + R"(,"build":1}},"deviceId":")" +
           deviceId + R"(","serial":"12345","settings":{})" + (axes.empty() ? "" : R"(,"axes":)" + axes) + "}";
  }
  // An axis state has the type "peripheral" and its data under "axis", with no device ID. This
  // shape is what lets the checks tell it from a device state.
  static std::string AxisText(const std::string& peripheralId, int minor = 38) {
    return R"({"context":{"v":4,"type":"peripheral","fw":{"major":7,"minor":)" + std::to_string(minor) +
           R"(,"build":1}},"axis":{"peripheralId":")" + peripheralId + R"(","serial":"","settings":{}}})";
  }

  CallResult<dto::AsciiCanSetStateDeviceResponse> CanSet(const std::string& state, int32_t device = 1,
                                                         const dto::FirmwareVersion* fw = nullptr) {
    auto req = To<dto::CanSetStateRequest>(device);
    req.state = state;
    // Without a firmware the field stays unset, and the check then uses the firmware of the device
    // itself.
    if (fw) req.firmwareVersion = dto::make_value<dto::FirmwareVersion>(*fw);
    return CallFor<dto::AsciiCanSetStateDeviceResponse>("device/can_set_state", &req, mode());
  }
  // The axis check has its own path and a response for a single axis, but it takes the same
  // request type, with the axis filled in.
  CallResult<dto::CanSetStateAxisResponse> CanSetAxis(const std::string& state, int32_t device, int32_t axis) {
    auto req = To<dto::CanSetStateRequest>(device, axis);
    req.state = state;
    return CallFor<dto::CanSetStateAxisResponse>("device/can_set_axis_state", &req, mode());
  }
  // The error text of a device check, "" when there is none.
  std::string Verdict(const std::string& state, const dto::FirmwareVersion* fw = nullptr) {
    auto r = CanSet(state, 1, fw);
    // A state that does not fit is still a successful call: the reason is in the record's error
    // field, and the call itself fails only when the check could not be carried out.
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.error.value_or("");
  }
};

TEST_P(CanSetState, FirmwareAndVersionChecks) {
  const char* tooNew =
      "Cannot set a version 7.40 state to a version 7.38 product. Use a saved state that targets the product's "
      "version or earlier.";
  struct Case {
    std::string state;
    std::string error;
  } cases[] = {
      {DeviceText("50001", 38), ""},
      {DeviceText("50001", 20), ""},
      {DeviceText("50001", 99), ""},  // development firmware
      {DeviceText("50001", 40), tooNew},
      {DeviceText("50001", 38, 4, "", 6), "No support for setting state with major firmware versions other than 7."},
      {DeviceText("50001", 38, 5),
       "No support for save files with version 5. Try upgrading to the newest version of QuarnKit Library."},
      {AxisText("70001"),
       "Invalid save state. This save state cannot be set to a device, are you sure it's for devices?"},
      {DeviceText("50101"), "Cannot set a state with device ID 50101 to a device with ID 50001"},
      {"null", "Invalid save state. The state does not say what it was made from."},
  };
  // With the device on 7.38, minor 20 and 38 pass because they are not newer, and 40 is refused.
  // 99 would be refused by the same comparison but is let through as development firmware.
  for (const Case& c : cases) EXPECT_EQ(Verdict(c.state), c.error) << c.state;

  auto broken = CanSet("{\"context\":");
  // Text that cannot be parsed is also a verdict and not a failed call.
  ASSERT_TRUE(broken.ok());
  // A result of 0 from rfind with start 0 means that the error begins with this text. The rest is
  // the parser's own wording and is left open.
  EXPECT_EQ(broken.record.error.value_or("").rfind("Could not deserialize the provided state: ", 0), 0u)
      << broken.record.error.value_or("");

  // A version 5 state is refused before the device is asked anything.
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  // The verdict was tested above and is dropped here; only the traffic counts.
  Verdict(DeviceText("50001", 38, 5));
  // A bare "OK" means that the history is still empty after it was cleared.
  EXPECT_EQ(chain_.Control("history"), "OK");
}

TEST_P(CanSetState, ARequestedFirmwareIsJudgedInPlaceOfTheDevicesOwn) {
  dto::FirmwareVersion old;
  old.major = 7;
  old.minor = 20;
  old.build = 1000;
  // The state passes on the device's own 7.38, but 38 is newer than the requested 20.
  EXPECT_EQ(Verdict(DeviceText("50001", 38), &old),
            "Cannot set a version 7.38 state to a version 7.20 product. Use a saved state that targets the product's "
            "version or earlier.");
  // Firmware 7.95 has save-state version 5.
  dto::FirmwareVersion newer;
  newer.major = 7;
  newer.minor = 95;
  newer.build = 100;
  // The state itself has version 4, which is supported. The refusal comes from the save-state
  // version of the requested firmware, so both versions are checked.
  EXPECT_EQ(Verdict(DeviceText("50001", 38), &newer),
            "No support for setting state with save state version 5. Upgrade to the newest version of QRN.");
  // The connection's own record still says 7.38.
  EXPECT_EQ(Verdict(DeviceText("50001", 38)), "");
}

TEST_P(CanSetState, EveryPeripheralIsCheckedAlsoWhenTheDeviceIsNot) {
  // The device ID is wrong, axis 1 matches and axis 2 does not. All three verdicts must come back
  // together, so a caller sees every problem in one go.
  auto r = CanSet(DeviceText("50101", 38, 4,
                             R"({"1":{"peripheralId":"70001","settings":{}},"2":{"peripheralId":"70002","settings":{}}})"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.error.value_or(""), "Cannot set a state with device ID 50101 to a device with ID 50001");
  ASSERT_EQ(r.record.axisResponses.size(), 2u);
  // Sorting the answers by axis number keeps the test free of the order in which they are listed.
  std::map<int32_t, std::string> byAxis;
  for (const auto& a : r.record.axisResponses) byAxis[a->axisNumber] = a->error.value_or("");
  EXPECT_EQ(byAxis[1], "");
  EXPECT_EQ(byAxis[2], "Cannot set a state with peripheral ID 70002 to a peripheral with ID 70001.");

  // The device has axes 1 and 2, so 0 and 3 lie just outside on either side. The device part fits,
  // and an axis out of range is reported with that axis, not as an error of the device.
  auto outside = CanSet(DeviceText(
      "50001", 38, 4, R"({"0":{"peripheralId":"70001","settings":{}},"3":{"peripheralId":"70001","settings":{}}})"));
  ASSERT_TRUE(outside.ok()) << outside.message();
  EXPECT_FALSE(outside.record.error.has_value());
  // Entries of the first check would otherwise remain in the map and spoil the comparison of the
  // whole map below.
  byAxis.clear();
  for (const auto& a : outside.record.axisResponses) byAxis[a->axisNumber] = a->error.value_or("");
  EXPECT_EQ(byAxis, (std::map<int32_t, std::string>{{0, "Target axis out of range: 0"},
                                                     {3, "Target axis out of range: 3"}}));

  // A key that is no number spoils the whole check: axis 1 is a good entry, and yet no axis
  // answers are given, only the error on the device level.
  auto bad = CanSet(DeviceText("50001", 38, 4, R"({"1":{"peripheralId":"70001"},"x":{"peripheralId":"70001"}})"));
  ASSERT_TRUE(bad.ok()) << bad.message();
  EXPECT_EQ(bad.record.error.value_or(""), "Could not parse peripheral address x as an integer");
  EXPECT_TRUE(bad.record.axisResponses.empty());
}

// A state has to be an axis state with a peripheral ID, has to match the peripheral on the axis,
// and has to be aimed at an axis the device has. Device 1 has two axes and device 2 only one, so
// axis 2 is good on the first and out of range on the second.
TEST_P(CanSetState, AxisChecks) {
  struct Case {
    std::string state;
    int32_t device, axis;
    std::string error;
  } cases[] = {
      {AxisText("70001"), 1, 2, ""},
      {AxisText("70002"), 1, 2, "Cannot set a state with peripheral ID 70002 to a peripheral with ID 70001."},
      {DeviceText("50001"), 1, 1,
       "Invalid save state. This save state cannot be set to an axis, are you sure it's for axes?"},
      {AxisText(""), 1, 1, "Invalid save state. This save state cannot be set to an axis, are you sure it's for axes?"},
      {AxisText("70001", 30), 2, 1, "Cannot set state to an axis with no peripheral ID."},
      // Only an axis the device has; axis 0 is the device itself.
      {AxisText("70001"), 1, 0, "Target axis out of range: 0"},
      {AxisText("70001"), 1, 3, "Target axis out of range: 3"},
      {AxisText("70001", 30), 2, 2, "Target axis out of range: 2"},
  };
  for (const Case& c : cases) {
    auto r = CanSetAxis(c.state, c.device, c.axis);
    ASSERT_TRUE(r.ok()) << r.message();
    // The axis number is returned as it was asked for, even when it is out of range.
    EXPECT_EQ(r.record.axisNumber, c.axis);
    EXPECT_EQ(r.record.error.value_or(""), c.error) << c.state;
  }
}

TEST_P(CanSetState, RestoreGoesToTheDeviceManager) {
  // With the history cleared, a restore found in it can only come from the call below.
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  dto::DeviceRestoreRequest req;
  req.interfaceId = id_;
  req.device = 1;
  ASSERT_TRUE(CallPath("device/restore", &req, mode()).ok());
  // The command is searched for within the history, so other lines around it do no harm. Its "1 0"
  // addresses device 1 as a whole.
  EXPECT_NE(chain_.Control("history").find("1 0 system restore"), std::string::npos);
  // No device 7 is on the chain, so nothing answers and the call must report a failure.
  req.device = 7;
  EXPECT_FALSE(CallPath("device/restore", &req, mode()).ok());
}

INSTANTIATE_TEST_SUITE_P(Modes, CanSetState, ::testing::Values(0, 1), ModeName);

}  // namespace savestatetest
