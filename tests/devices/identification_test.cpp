// Identification through the C boundary, in both encodings, against the
// simulated chain and the device-database fixture: a controller with a
// linear and a rotary stage and an integrated stage, an assumed firmware
// version, labels, products the database does not know, mock devices and
// custom unit conversions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dto/ascii.h"
#include "dto/requests_device.h"
#include "dto/requests_devicedb.h"
#include "dto/requests_generic.h"
#include "dto/requests_settings.h"
#include "dto/requests_storage.h"
#include "support/chain_fixture.h"
#include "support/device_db_env.h"

namespace identificationtest {
using namespace testsupport;

// Device 1: the controller with QK-LS100 on axis 1 and QK-RS360 on axis 2;
// device 2: the integrated stage QK-ILS50.
DeviceChainOptions Products() {
  DeviceChainOptions o;
  // The number before the colon is the device on the chain, and the tests pass the same number to
  // Identify. Control lines such as "product 2 process-controller" later change what device 2
  // plays while the chain is running.
  o.extraArgs = {"--product", "1:mixed-controller", "--product", "2:stage"};
  return o;
}

// Each helper fills one request, stamps it with the interface id and sends it with mode(), so a
// test body reads the same in both encodings. Results come back as a typed record with an error,
// or as a bare Answer where only the envelope matters.
class Identification : public ChainTest {
 protected:
  Identification() : ChainTest({.chain = Products(), .fixtureDb = true}) {}

  // An id of 0 stands for the fixture's own interface; the mock test passes the id of the
  // interface it opened itself. The assumed version is a pointer so that a request without a
  // version can be told from one that carries 0.0.0.
  CallResult<dto::AsciiDeviceIdentity> Identify(int32_t device, const dto::FirmwareVersion* assume = nullptr,
                                                int32_t id = 0) {
    dto::DeviceIdentifyRequest req;
    req.interfaceId = id ? id : id_;
    req.device = device;
    if (assume) req.assumeVersion = dto::make_value<dto::FirmwareVersion>(*assume);
    return CallFor<dto::AsciiDeviceIdentity>("device/identify", &req, mode());
  }
  // Reads what identification stored for one axis, so it is called after Identify. Axes count from
  // 1, and a number past the device's axis count is answered with InvalidArgument.
  CallResult<dto::AsciiAxisIdentity> AxisIdentity(int32_t device, int32_t axis, int32_t id = 0) {
    dto::AxisEmptyRequest req;
    req.interfaceId = id ? id : id_;
    req.device = device;
    req.axis = axis;
    return CallFor<dto::AsciiAxisIdentity>("device/get_axis_identity", &req, mode());
  }
  // Usable on a device in either state: an unidentified one gives a plain false here, whereas
  // device/get_identity answers with an error. The EXPECT keeps a failed call from passing as that
  // false.
  bool IsIdentified(int32_t device) {
    dto::DeviceEmptyRequest req;
    req.interfaceId = id_;
    req.device = device;
    auto r = CallFor<dto::BoolResponse>("device/get_is_identified", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.value;
  }
  // The path decides whose description comes back. The axis is part of the request in both cases,
  // and callers send 0 with the device path.
  std::string Text(const std::string& path, int32_t device, int32_t axis) {
    dto::AxisToStringRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = axis;
    auto r = CallFor<dto::StringResponse>(path, &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.value;
  }
  // The command the template becomes with one argument in the unit.
  CallResult<dto::StringResponse> Prepare(int32_t device, int32_t axis, const std::string& text, double value,
                                          const std::string& unit) {
    // Hands back the whole result and not just the text, because a conversion that fails is the
    // expected outcome in one of the tests.
    dto::PrepareCommandRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = axis;
    req.commandTemplate = text;
    auto m = dto::make_value<dto::Measurement>();
    m->value = value;
    m->unit = unit;
    req.parameters.push_back(std::move(m));
    return CallFor<dto::StringResponse>("device/prepare_command", &req, mode());
  }
  // The native position of a length on the axis.
  double Native(int32_t device, int32_t axis, double value, const std::string& unit = "Length:metres") {
    // Obtains the conversion from the command it produces, as no move is wanted. 1 mm on axis 1 of
    // device 1 comes back as "move abs 20000"; the nine characters of the prefix are checked and
    // skipped, and the rest is read as the number.
    auto r = Prepare(device, axis, "move abs ?", value, unit);
    EXPECT_TRUE(r.ok()) << r.message();
    const std::string prefix = "move abs ";
    EXPECT_EQ(r.record.value.compare(0, prefix.size(), prefix), 0) << r.record.value;
    return std::atof(r.record.value.c_str() + prefix.size());
  }
  Answer SetStorage(int32_t device, int32_t axis, const std::string& key, const std::string& value, bool encode) {
    dto::DeviceSetStorageRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = axis;
    req.key = key;
    req.value = value;
    req.encode = encode;
    // Labels have a path of their own although the request type is the same. Choosing it by key
    // lets the tests store labels and raw conversion tables through one helper.
    return CallPath(key == dto::kLabelStorageKey ? "device/set_label" : "device/set_storage", &req, mode());
  }
  // One conversion to be stored: a single native step of the setting is worth this value in this
  // unit.
  struct Factor {
    std::string setting;
    double value;
    std::string unit;
  };
  // The factors go out together in one request, so clashes between them can be detected. Returns
  // the Answer because several callers compare the refusal text. What is stored shows in Native
  // only after the next Identify.
  Answer SetConversions(int32_t device, int32_t axis, const std::vector<Factor>& factors) {
    dto::DeviceSetUnitConversionsRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = axis;
    for (const Factor& f : factors) {
      auto factor = dto::make_value<dto::AsciiConversionFactor>();
      factor->setting = f.setting;
      factor->value = f.value;
      factor->unit = f.unit;
      req.conversions.push_back(std::move(factor));
    }
    return CallPath("device/set_unit_conversions", &req, mode());
  }
};

// Goes from the device's identity to those of its axes, then to the texts and conversions. There
// is a single Identify call, so the later checks also show what was kept from it.
TEST_P(Identification, ControllerWithALinearAndARotaryStage) {
  // Labels stored before identification are read by it.
  ASSERT_TRUE(SetStorage(1, 0, dto::kLabelStorageKey, "Left rig", true).ok());
  // Axis 2 gets a label and axis 1 gets none, so that the texts further down cover both forms,
  // with and without a label before the product name.
  ASSERT_TRUE(SetStorage(1, 2, dto::kLabelStorageKey, "Turntable", true).ok());
  auto r = Identify(1);
  ASSERT_TRUE(r.ok()) << r.message();
  const dto::AsciiDeviceIdentity& d = r.record;
  EXPECT_EQ(d.deviceId, 50001);
  EXPECT_EQ(d.serialNumber, 12345u);
  EXPECT_EQ(d.name, "QK-C2 two-axis controller");
  EXPECT_EQ(d.axisCount, 2);
  // The version is optional in the record. Its presence is asserted, not just expected, because
  // the next lines dereference it.
  ASSERT_TRUE(d.firmwareVersion);
  EXPECT_EQ(d.firmwareVersion->major, 7);
  EXPECT_EQ(d.firmwareVersion->minor, 38);
  EXPECT_EQ(d.firmwareVersion->build, 15566);
  EXPECT_FALSE(d.isModified);
  EXPECT_FALSE(d.isIntegrated);

  // Id, name, serial number and type all differ between the two rows, so an identity filed under
  // the wrong axis fails on each of them.
  struct Expected {
    int32_t axis, peripheralId;
    const char* name;
    uint32_t serial;
    dto::AsciiAxisType type;
  } const axes[] = {{1, 70001, "QK-LS100 linear stage", 3456, dto::AsciiAxisType::Linear},
                    {2, 70002, "QK-RS360 rotary stage", 3457, dto::AsciiAxisType::Rotary}};
  for (const Expected& e : axes) {
    SCOPED_TRACE(e.axis);
    auto a = AxisIdentity(1, e.axis);
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.record.peripheralId, e.peripheralId);
    EXPECT_EQ(a.record.peripheralName, e.name);
    EXPECT_EQ(a.record.peripheralSerialNumber, e.serial);
    EXPECT_TRUE(a.record.isPeripheral);
    EXPECT_FALSE(a.record.isModified);
    EXPECT_EQ(a.record.axisType, e.type);
    EXPECT_EQ(a.record.resolution, 64u);
  }
  // With two axes, 3 is the first number out of range.
  EXPECT_EQ(AxisIdentity(1, 3).error(), dto::Errors::InvalidArgument);

  // The cached identity, the labels in the texts, and each axis's own tables.
  dto::DeviceEmptyRequest req;
  req.interfaceId = id_;
  req.device = 1;
  auto cached = CallFor<dto::AsciiDeviceIdentity>("device/get_identity", &req, mode());
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached.record.name, d.name);
  EXPECT_TRUE(IsIdentified(1));
  // Searching backwards from position 0 can match only at the very start, so this means "begins
  // with". The part after the arrow describes the connection and is left out of the comparison.
  EXPECT_EQ(Text("device/device_to_string", 1, 0).rfind("Device 1 SN: 12345 Left rig (QK-C2 two-axis controller) -> ", 0),
            0u);
  EXPECT_EQ(Text("device/axis_to_string", 1, 2).rfind("Axis 2 Turntable (QK-RS360 rotary stage) -> ", 0), 0u);
  EXPECT_EQ(Text("device/axis_to_string", 1, 1).rfind("Axis 1 (QK-LS100 linear stage) -> ", 0), 0u);
  // 1 mm is 1000 micrometres, and 1000 times 20 gives 20000.
  EXPECT_EQ(Native(1, 1, 1, "Length:millimetres"), 20000);  // 20 microsteps per micrometre
  // The refusal speaks of peripherals because axis 1 carries one. On the integrated stage the same
  // call is refused with a text about devices.
  auto conversions = SetConversions(1, 1, {{"pos", 1, "Length:millimetres"}});
  EXPECT_EQ(conversions.envelope.errorMessage, "Unit conversions can only be set on modified peripherals.");
}

TEST_P(Identification, IntegratedStage) {
  auto r = Identify(2);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.deviceId, 50101);
  EXPECT_EQ(r.record.name, "QK-ILS50 integrated linear stage");
  EXPECT_EQ(r.record.axisCount, 1);
  EXPECT_TRUE(r.record.isIntegrated);
  EXPECT_EQ(r.record.firmwareVersion->minor, 30);
  EXPECT_EQ(r.record.firmwareVersion->build, 700);
  auto a = AxisIdentity(2, 1);
  ASSERT_TRUE(a.ok()) << a.message();
  // Id 0 means that no peripheral is attached. The stage is part of the device, so its name stands
  // in the device identity, while the axis still reports the type of motion.
  EXPECT_EQ(a.record.peripheralId, 0);
  EXPECT_EQ(a.record.peripheralName, "");
  EXPECT_FALSE(a.record.isPeripheral);
  EXPECT_EQ(a.record.axisType, dto::AsciiAxisType::Linear);
  // Device-level commands use the axis's tables.
  EXPECT_EQ(Native(2, 1, 1, "Length:millimetres"), 20997);
  EXPECT_EQ(Native(2, 0, 1, "Length:millimetres"), 20997);
  // With neither a label nor a peripheral name, nothing stands between the axis number and the
  // arrow.
  EXPECT_EQ(Text("device/axis_to_string", 2, 1).rfind("Axis 1 -> ", 0), 0u);
}

TEST_P(Identification, ProcessControllerAxesAreProcesses) {
  // The product is changed before device 2 is identified for the first time, so the identity has
  // to come from what the device reports now and not from the options the chain was started with.
  ASSERT_EQ(chain_.Control("product 2 process-controller"), "OK");
  auto r = Identify(2);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.name, "QK-PC1 process controller");
  EXPECT_FALSE(r.record.isIntegrated);
  EXPECT_EQ(r.record.axisCount, 2);
  // Both axes are checked, since the type has to hold for the whole controller. They are not
  // peripherals either, although a controller with two axes might suggest it.
  for (int32_t axis : {1, 2}) {
    auto a = AxisIdentity(2, axis);
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.record.axisType, dto::AsciiAxisType::Process);
    EXPECT_FALSE(a.record.isPeripheral);
  }
  // A process axis is described by its number alone.
  EXPECT_EQ(Text("device/axis_to_string", 2, 1).rfind("Axis 1 -> Device 2 SN: 12346 (QK-PC1 process controller)", 0),
            0u);
}

TEST_P(Identification, AssumedVersionSkipsTheVersionReads) {
  // Lines() is a running total, so costs are taken as differences. If the first identification
  // takes n lines, the second accounts for Lines() - before - full, and this must be n - 2: an
  // assumed version saves two requests and changes nothing else in the count.
  const long before = Lines();
  ASSERT_TRUE(Identify(1).ok());
  const long full = Lines() - before;
  dto::FirmwareVersion v;
  v.major = 7;
  v.minor = 20;
  v.build = 1000;
  auto r = Identify(1, &v);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Lines() - before - full, full - 2);
  EXPECT_EQ(r.record.firmwareVersion->minor, 20);
  EXPECT_EQ(r.record.firmwareVersion->build, 1000);
  // 0.0.0 is no assumption.
  dto::FirmwareVersion zero;
  auto z = Identify(1, &zero);
  ASSERT_TRUE(z.ok()) << z.message();
  // Minor 38 is what the chain itself reports, not the 20 assumed a moment ago. So the version was
  // read from the device although the request carried a version field.
  EXPECT_EQ(z.record.firmwareVersion->minor, 38);
}

TEST_P(Identification, FailuresLeaveTheDeviceUnidentified) {
  // The device is identified first, so the first case shows that a failed attempt also discards an
  // identity that was valid before it.
  ASSERT_TRUE(Identify(1).ok());
  ASSERT_TRUE(IsIdentified(1));
  // The cases run in order on one chain, and what "set" changes stays changed. The second case
  // therefore has to put device id 50001 back after the first one set 59999; a new case must allow
  // for what earlier ones left behind.
  struct Case {
    // Lines beginning with "next" queue replies that are used up one per request. Identification
    // asks for the device id, the serial number and then the version, so in the third case "seven"
    // lands on the version. In the fourth the refused serial number is tolerated and the refused
    // version ends the attempt.
    std::vector<std::string> controls;
    dto::Errors kind;
    const char* message;  // beginning
  } const cases[] = {
      {{"set 1 0 deviceid 59999"}, dto::Errors::DeviceDbFailed, ""},
      {{"set 1 0 deviceid 50001", "next 1 data 50001x"}, dto::Errors::InvalidData, "Cannot parse device ID: 50001x"},
      {{"next 1 data 50001", "next 1 data 12345", "next 1 data seven"}, dto::Errors::InvalidData,
       "Cannot parse fw: seven"},
      {{"next 1 data 50001", "next 1 reject BADCOMMAND", "next 1 reject BADCOMMAND"}, dto::Errors::BadCommand, ""},
      // An axis count the protocol cannot address is refused before any
      // axis is asked (2147483647 once sent a million commands).
      {{"set 1 0 system.axiscount 2147483647"}, dto::Errors::InvalidData,
       "The device reports 2147483647 as its number of axes, outside 0 to 9."},
      {{"set 1 0 system.axiscount 10"}, dto::Errors::InvalidData,
       "The device reports 10 as its number of axes, outside 0 to 9."},
      {{"set 1 0 system.axiscount -1"}, dto::Errors::InvalidData,
       "The device reports -1 as its number of axes, outside 0 to 9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controls.back());
    for (const std::string& line : c.controls) ASSERT_EQ(chain_.Control(line), "OK");
    auto r = Identify(1);
    EXPECT_EQ(r.error(), c.kind) << r.message();
    // Only the beginning is compared, which leaves the wording after it free.
    EXPECT_EQ(r.message().rfind(c.message, 0), 0u) << r.message();
    EXPECT_FALSE(IsIdentified(1));
    dto::DeviceEmptyRequest req;
    req.interfaceId = id_;
    req.device = 1;
    // The flag alone would not show whether a stale record is still handed out, so the cached
    // identity is requested as well and has to be refused.
    EXPECT_EQ(CallPath("device/get_identity", &req, mode()).envelope.errorType, dto::Errors::DeviceNotIdentified);
  }
}

// With the store on, an entry that decodes but is not the device's product
// (empty, only its "device" part, another device's) is never taken for it:
// identification fails, naming the entry, until the store is cleared.
TEST_P(Identification, StoreEntriesOfNoOrAnotherProductFailIdentification) {
  // A fresh directory keeps entries of other tests out, so whatever is found in it was written by
  // this test.
  TempDir dir;
  dto::ToggleDeviceDbStoreRequest store;
  store.toggleOn = true;
  store.storeLocation = dir.Path();
  ASSERT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
  // This identification is what fills the store; the entry altered below is its product.
  auto first = Identify(2);
  ASSERT_TRUE(first.ok()) << first.message();
  std::string entry;
  // Only the beginning of the file name is relied on, which carries the device id. The assertion
  // after the loop catches a change of naming, which would otherwise leave the cases writing to no
  // entry at all.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    if (e.path().filename().string().rfind("cache1_api2.2_dev50101", 0) == 0) entry = e.path().string();
  ASSERT_FALSE(entry.empty());
  // Kept for two uses: as the base of the entry for another device, and to check at the end that
  // the entry is rebuilt with the same content.
  const std::string stored = ReadFile(entry);
  std::string otherDevice = stored;
  const std::string id = "\"device_id\":50101";
  ASSERT_NE(otherDevice.find(id), std::string::npos) << stored;
  // Only the id is exchanged, so the entry stays complete and well formed. It can be turned down
  // only by comparing the device it names with the device that was asked for.
  otherDevice.replace(otherDevice.find(id), id.size(), "\"device_id\":50001");
  const std::pair<const char*, std::string> cases[] = {
      {"empty", "{}"},
      {"device part only", R"({"device":{"device_id":50101,"name":"QK-ILS50 integrated linear stage"}})"},
      {"another device", otherDevice},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    // Written straight over the file, behind the library's back. Each Identify must look at the
    // entry again, otherwise the altered content would go unnoticed.
    ASSERT_TRUE(WriteFile(entry, content));
    auto r = Identify(2);
    // Reports what the device was taken for and carries on with the next content, so one wrong
    // acceptance does not hide the results of the others.
    if (r.ok()) {
      ADD_FAILURE() << "identified as " << r.record.deviceId << " \"" << r.record.name << "\"";
      continue;
    }
    EXPECT_EQ(r.error(), dto::Errors::DeviceDbFailed);
    EXPECT_NE(r.message().find("Cannot read the store: "), std::string::npos) << r.message();
    // The message has to give the full path of the entry and the remedy, because identification
    // keeps failing until someone clears the store.
    EXPECT_NE(r.message().find(entry), std::string::npos) << r.message();
    EXPECT_NE(r.message().find("clear the store"), std::string::npos) << r.message();
    EXPECT_FALSE(IsIdentified(2));
  }
  // Cleared, the store takes the product from the source again.
  dto::EmptyRequest empty;
  ASSERT_TRUE(CallPath("device_db/clear_store", &empty, mode()).ok());
  auto again = Identify(2);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again.record.deviceId, 50101);
  EXPECT_EQ(Native(2, 1, 1, "Length:millimetres"), 20997);
  // Fetching the product anew gives the same bytes as the first time, which also shows that the
  // altered content is gone.
  EXPECT_EQ(ReadFile(entry), stored);
  // The right entry stays a hit: identified from it with the source gone.
  dto::SetDeviceDbSourceRequest gone;
  gone.sourceType = dto::DeviceDbSourceType::File;
  gone.urlOrFilePath = dir.File("missing.sqlite");
  ASSERT_TRUE(CallPath("device_db/set_source", &gone, mode()).ok());
  auto hit = Identify(2);
  ASSERT_TRUE(hit.ok()) << hit.message();
  EXPECT_EQ(hit.record.name, "QK-ILS50 integrated linear stage");
  // The request names no interface, so the switch reaches beyond this test's connection. It is
  // turned off while the temporary directory is still in scope.
  store.toggleOn = false;
  store.storeLocation.reset();
  EXPECT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
}

// A product whose answer has no settings rows, or no commands, is what a
// source may answer: identified from the source with the store on, it is
// identified again from its entry, also once the source is gone.
TEST_P(Identification, ProductsWithoutSettingsOrCommandsAreIdentifiedAgainFromTheStore) {
  ASSERT_EQ(chain_.Control("product 2 process-controller"), "OK");
  TempDir dir;
  const std::string db = dir.File("bare.sqlite");
  // The rows are removed from a copy, so the fixture shared with the other tests keeps them.
  std::filesystem::copy_file(DeviceDbFixturePath(), db);
  // The process controller 50301 without settings; the rotary stage 70002
  // (axis 2 of the controller) without commands.
  ASSERT_EQ(BuildSqlite(db, R"(
      UPDATE Data_ProductAttributes SET AsciiSettingValueGroupId = NULL WHERE ID = 7;
      UPDATE Data_ProductAttributes SET AsciiCommandGroupId = NULL WHERE ID = 4;)"),
            "");
  dto::SetDeviceDbSourceRequest source;
  source.sourceType = dto::DeviceDbSourceType::File;
  source.urlOrFilePath = db;
  ASSERT_TRUE(CallPath("device_db/set_source", &source, mode()).ok());
  dto::ToggleDeviceDbStoreRequest store;
  store.toggleOn = true;
  // A subdirectory keeps bare.sqlite apart from the entries that are counted at the end.
  store.storeLocation = dir.File("store");
  ASSERT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
  // Tells through the interface which tables a product brought along: a command or setting is
  // known only if its rows were in the answer. The call's own success is checked separately, so an
  // error is not mistaken for "not known".
  auto has = [&](int32_t device, int32_t axis, const char* command) {
    dto::DeviceHasCommandRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.axis = axis;
    req.command = command;
    auto r = CallFor<dto::BoolResponse>("device/has_command", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.value;
  };
  // The same checks run three times. The first round reads the edited database and fills the
  // store, the second finds the entries there, and in the third the source is missing, so the
  // entries are all that is left. The text is both the trace and the switch for that last step.
  for (const char* from : {"the source", "the store", "the store, the source gone"}) {
    SCOPED_TRACE(from);
    if (std::string(from) == "the store, the source gone") {
      source.urlOrFilePath = dir.File("missing.sqlite");
      ASSERT_TRUE(CallPath("device_db/set_source", &source, mode()).ok());
    }
    auto process = Identify(2);
    ASSERT_TRUE(process.ok()) << process.message();
    EXPECT_EQ(process.record.name, "QK-PC1 process controller");
    EXPECT_TRUE(has(2, 1, "process on"));
    EXPECT_FALSE(has(2, 0, "get system.voltage"));  // no settings
    auto controller = Identify(1);
    ASSERT_TRUE(controller.ok()) << controller.message();
    EXPECT_EQ(controller.record.name, "QK-C2 two-axis controller");
    // Axis 1 is checked next to axis 2 to show that the gap stays with the rotary stage: the
    // linear stage on the same controller keeps its commands.
    EXPECT_TRUE(has(1, 1, "move abs ?"));
    EXPECT_FALSE(has(1, 2, "move abs ?"));  // no commands
    auto rotary = AxisIdentity(1, 2);
    ASSERT_TRUE(rotary.ok()) << rotary.message();
    EXPECT_EQ(rotary.record.peripheralName, "QK-RS360 rotary stage");
  }
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("store")))
    entries += e.path().filename().string().rfind("cache1_api2.2_dev", 0) == 0;
  // Two devices were identified three times each, yet there are two entries. The later rounds
  // reuse them, and the peripherals of the controller add none under this prefix.
  EXPECT_EQ(entries, 2u);
  store.toggleOn = false;
  store.storeLocation.reset();
  EXPECT_TRUE(CallPath("device_db/toggle_store", &store, mode()).ok());
}

TEST_P(Identification, SettingsTheDeviceLacksTakeTheirDefaults) {
  // Three settings are taken away, not set to zero, so the defaults must come from the library.
  // The modified flag is set to 10 to show that values other than 1 count as modified too.
  for (const char* line : {"unset 1 0 system.serial", "unset 1 0 version.build", "unset 1 2 peripheralid",
                           "set 1 0 device.hw.modified 10"})
    ASSERT_EQ(chain_.Control(line), "OK");
  auto r = Identify(1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.serialNumber, 0u);
  // A build the device does not give is -1, unlike the missing serial number, which becomes 0.
  EXPECT_EQ(r.record.firmwareVersion->build, -1);
  EXPECT_TRUE(r.record.isModified);
  // Axis 2 without a peripheral takes the controller's own tables.
  auto a = AxisIdentity(1, 2);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.record.peripheralId, 0);
  EXPECT_FALSE(a.record.isPeripheral);
  EXPECT_EQ(a.record.axisType, dto::AsciiAxisType::Unknown);
}

TEST_P(Identification, MockDevicesAreIdentifiedWithoutSending) {
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Mock;
  std::vector<dto::value_ptr<dto::AsciiMockDevice>> mocks;
  auto controller = dto::make_value<dto::AsciiMockDevice>();
  controller->deviceId = 50001;
  // The list is optional and must exist before it can be filled. The second mock leaves it out,
  // which is the difference the checks on device 2 are about.
  controller->peripherals.emplace();
  for (int32_t p : {70001, 70002}) {
    auto peripheral = dto::make_value<dto::AsciiMockPeripheral>();
    peripheral->peripheralId = p;
    // Only one of the two gets a resolution, so the test sees both the value from the request, 32,
    // and the one filled in when none is given, 64.
    if (p == 70002) peripheral->resolution = 32;
    controller->peripherals->push_back(std::move(peripheral));
  }
  // The position in the list becomes the device number: this controller is device 1, the bare one
  // is device 2, and 3 has nothing behind it. The shared product id 50001 plays no part in that.
  mocks.push_back(std::move(controller));
  auto bare = dto::make_value<dto::AsciiMockDevice>();
  bare->deviceId = 50001;
  mocks.push_back(std::move(bare));
  req.mockDevices = std::move(mocks);
  const int32_t mock = OpenWith(req);
  ASSERT_NE(mock, 0);

  auto r = Identify(1, nullptr, mock);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.axisCount, 2);
  EXPECT_EQ(r.record.serialNumber, 0u);
  EXPECT_EQ(r.record.firmwareVersion->major, 7);
  auto a1 = AxisIdentity(1, 1, mock), a2 = AxisIdentity(1, 2, mock);
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(a1.record.resolution, 64u);  // the database default
  EXPECT_EQ(a2.record.resolution, 32u);
  EXPECT_EQ(a2.record.axisType, dto::AsciiAxisType::Rotary);
  // A controller without mock peripherals has no axes to offer.
  auto b = Identify(2, nullptr, mock);
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(b.record.axisCount, 0);
  auto missing = Identify(3, nullptr, mock);
  EXPECT_EQ(missing.error(), dto::Errors::InvalidArgument);
  EXPECT_EQ(missing.message(), "Mock device with ID 3 not found");
}

TEST_P(Identification, CustomConversionsOfAModifiedStage) {
  ASSERT_TRUE(Identify(2).ok());
  // The value for the unmodified stage, against which the scales below are compared.
  ASSERT_EQ(Native(2, 1, 1, "Length:millimetres"), 20997);
  // Only a modified device takes conversions (an empty list only erases).
  auto refused = SetConversions(2, 1, {{"pos", 1, "Length:millimetres"}});
  EXPECT_EQ(refused.envelope.errorType, dto::Errors::InvalidOperation);
  EXPECT_EQ(refused.envelope.errorMessage, "Unit conversions can only be set on modified devices.");
  // Accepted even for axis 0 of an unmodified device. Further down axis 0 is refused as soon as
  // the list holds a factor.
  EXPECT_TRUE(SetConversions(2, 0, {}).ok());

  // The modified stage carries a position scale twice the database's.
  ASSERT_EQ(chain_.Control("product 2 modified-stage"), "OK");
  // Whether the device is modified is learned by identifying it, so the change of product has no
  // effect on conversions before this call.
  auto r = Identify(2);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r.record.isModified);
  // Twice 20997 would be 41994. The result is one higher because rounding comes after scaling: a
  // length worth between 20997.25 and 20997.5 steps rounds down to 20997, but doubled it rounds to
  // 41995.
  EXPECT_EQ(Native(2, 1, 1, "Length:millimetres"), 41995);

  // Stored from the host: one native step of "pos" is 0.1 mm.
  auto twice = SetConversions(2, 1, {{"pos", 0.1, "Length:millimetres"}, {"pos", 0.2, "Length:millimetres"}});
  // Both factors give a length for the same dimension, so neither could be preferred. The message
  // lists the settings involved, here the same one twice.
  EXPECT_EQ(twice.envelope.errorMessage,
            "Dimension specified by multiple setting (pos, pos). Specify dimension only once.");
  // Conversions belong to a single axis, so the device as a whole is no target for them.
  auto axis0 = SetConversions(2, 0, {{"pos", 0.1, "Length:millimetres"}});
  EXPECT_EQ(axis0.envelope.errorMessage, "Target axis out of range: 0");
  auto unknown = SetConversions(2, 1, {{"no.such.setting", 1, "Length:millimetres"}});
  EXPECT_EQ(unknown.envelope.errorMessage, "Cannot find setting no.such.setting.");
  auto stored = SetConversions(2, 1, {{"pos", 0.1, "Length:millimetres"}});
  ASSERT_TRUE(stored.ok()) << stored.envelope.errorMessage;
  EXPECT_EQ(Native(2, 1, 1, "Length:millimetres"), 41995);  // until identified again
  ASSERT_TRUE(Identify(2).ok());
  // 1 mm at 0.1 mm per step makes 10 steps. The table stored by the host now takes precedence over
  // the scale the stage brings itself.
  EXPECT_EQ(Native(2, 1, 1, "Length:millimetres"), 10);

  // A stored scale no conversion can use leaves "pos" without one: the
  // conversion fails, never answering inf or NaN.
  dto::DeviceGetStorageRequest get;
  get.interfaceId = id_;
  get.device = 2;
  get.axis = 1;
  // The key under which the conversions set above are kept in the axis's storage. Reading them
  // back decoded gives a valid table to alter, so the test need not build one by hand.
  get.key = "quarn.unit_conversions";
  get.decode = true;
  auto table = CallFor<dto::StringResponse>("device/get_storage", &get, mode());
  ASSERT_TRUE(table.ok()) << table.message();
  const size_t at = table.record.value.find("\"scale\":");
  ASSERT_NE(at, std::string::npos) << table.record.value;
  // The piece to exchange runs from "scale": up to the next closing brace. That works only while
  // the scale is the last member of its row; a member after it would be cut out too.
  const size_t end = table.record.value.find('}', at);
  // (JSON has no infinity: "1e999" is refused by the parser, so the table
  // is unreadable and identification reports it.)
  for (const char* scale : {"0", "-0.0", "null"}) {
    SCOPED_TRACE(scale);
    // Each scale is put into the untouched table, so one case does not build on the last.
    std::string bad = table.record.value;
    bad.replace(at, end - at, std::string("\"scale\":") + scale);
    ASSERT_TRUE(SetStorage(2, 1, "quarn.unit_conversions", bad, true).ok());
    // Identification still succeeds with such a row. The failure surfaces only when a length is
    // converted, and only there does the caller get an error.
    ASSERT_TRUE(Identify(2).ok());
    auto converted = Prepare(2, 1, "move abs ?", 1, "Length:millimetres");
    EXPECT_EQ(converted.error(), dto::Errors::ConversionFailed) << converted.record.value;
  }

  // A table of another version stops identification.
  ASSERT_TRUE(SetStorage(2, 1, "quarn.unit_conversions", "{\"v\":2,\"rows\":[]}\n", true).ok());
  auto newer = Identify(2);
  // Unlike an unusable scale, an unknown table version makes identification itself fail, as none
  // of its rows can be relied on to mean what this library expects.
  EXPECT_EQ(newer.error(), dto::Errors::NotSupported);
  EXPECT_EQ(newer.message(), "Conversion table in device's storage not compatible with this version of the library.");
}

TEST_P(Identification, ConnectionClosedHalfwayAnswersWithinTheTimeOut) {
  // The chain drops the link on "get version": the request waiting for that
  // answer ends at once with the connection's failure, and so does the next
  // identification, well inside the default time-out of 1 s.
  ASSERT_EQ(chain_.Control("next 1 data 50001"), "OK");
  ASSERT_EQ(chain_.Control("next 1 data 12345"), "OK");
  // Queued third, so the device id and the serial number are answered normally and the link breaks
  // with the identification half done.
  ASSERT_EQ(chain_.Control("next 1 disconnect"), "OK");
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto r = Identify(1);
  // Either error is accepted, since which one arrives depends on whether the loss is noticed
  // during the request or has already closed the connection.
  EXPECT_TRUE(r.error() == dto::Errors::ConnectionFailed || r.error() == dto::Errors::ConnectionClosed)
      << r.message();
  // The limit lies below the 1 s time-out, so a request that merely waited for its time to run out
  // would fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(800));
  // Timed afresh, so that the second attempt is judged alone. The link is already down by then,
  // hence the tighter limit.
  start = Clock::now();
  auto again = Identify(1);
  EXPECT_TRUE(again.error() == dto::Errors::ConnectionFailed || again.error() == dto::Errors::ConnectionClosed)
      << again.message();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(IsIdentified(1));
}

// Runs the whole suite twice, with the parameter choosing the encoding that mode() passes to each
// call.
INSTANTIATE_TEST_SUITE_P(Modes, Identification, ::testing::Values(0, 1), ModeName);

// A device with the most axes the protocol addresses (one digit: 9) and one
// that reports none are both identified; 10 is refused (above).
class IdentificationAtTheAxisCountLimits : public ChainTest {
 protected:
  // A single device with nine axes and no product argument, because only the count matters here.
  IdentificationAtTheAxisCountLimits() : ChainTest({.chain = {.devices = 1, .axes = 9, .extraArgs = {}}, .fixtureDb = true}) {}
  CallResult<dto::AsciiDeviceIdentity> Identify() {
    dto::DeviceIdentifyRequest req;
    req.interfaceId = id_;
    req.device = 1;
    return CallFor<dto::AsciiDeviceIdentity>("device/identify", &req, mode());
  }
  // Reduces the call to its error. Success is the value-initialised Errors{}, which is what the
  // test compares with for an axis that exists.
  dto::Errors AxisIdentityError(int32_t axis) {
    dto::AxisEmptyRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    return CallFor<dto::AsciiAxisIdentity>("device/get_axis_identity", &req, mode()).error();
  }
};

TEST_P(IdentificationAtTheAxisCountLimits, NineAxesAndNoAxisAreIdentified) {
  auto nine = Identify();
  ASSERT_TRUE(nine.ok()) << nine.message();
  EXPECT_EQ(nine.record.axisCount, 9);
  EXPECT_EQ(AxisIdentityError(9), dto::Errors{});
  EXPECT_EQ(AxisIdentityError(10), dto::Errors::InvalidArgument);
  std::vector<std::string> asked;
  for (const std::string& c : Commands())
    if (c.rfind("1 9 ", 0) == 0) asked.push_back(c);
  EXPECT_FALSE(asked.empty());  // the ninth axis was asked for its own identity

  // Zero is the lower limit and still a valid count, unlike the -1 refused in the failures test.
  ASSERT_EQ(chain_.Control("set 1 0 system.axiscount 0"), "OK");
  (void)History();
  auto none = Identify();
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_EQ(none.record.axisCount, 0);
  EXPECT_EQ(AxisIdentityError(1), dto::Errors::InvalidArgument);
  // The prefix "1 0 " addresses device 1 itself. The first identification did address axis 9, so
  // its lines must have been taken out of the history by now, or they would fail this check.
  for (const std::string& c : Commands()) EXPECT_EQ(c.rfind("1 0 ", 0), 0u) << "an axis was asked: " << c;
}

INSTANTIATE_TEST_SUITE_P(Modes, IdentificationAtTheAxisCountLimits, ::testing::Values(0, 1), ModeName);

}  // namespace identificationtest
