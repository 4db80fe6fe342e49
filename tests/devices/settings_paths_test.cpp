// Settings through the C boundary against the simulated chain, on devices
// that were never identified (native units): single reads in every form
// and their parse errors, writes, one setting from all axes, names that
// are no single word, and reading many settings in batches, split batches
// and one by one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dto/ascii.h"
#include "dto/requests_generic.h"
#include "dto/requests_settings.h"
#include "support/chain_fixture.h"
#include "utils/format.h"

namespace settingspathstest {
using namespace testsupport;

// Has the same body as the helper in the identified settings test. The two can be linked into one
// program because each sits in its own namespace. An absent unit stays unset rather than becoming
// an empty string.
dto::value_ptr<dto::AsciiGetSetting> Entry(const std::string& setting, std::vector<int32_t> axes,
                                           const std::string& unit = "") {
  auto e = dto::make_value<dto::AsciiGetSetting>();
  e->setting = setting;
  e->axes = std::move(axes);
  if (!unit.empty()) e->unit = unit;
  return e;
}

// Uses the chain without asking for the fixture database, and no test here calls Identify(). The
// library therefore knows neither the axis count nor any unit tables, which is why long axis lists
// pass unchecked and units are refused below.
class SettingsPaths : public ChainTest {
 protected:
  dto::DeviceGetSettingRequest Get(int32_t axis, const std::string& setting) const {
    dto::DeviceGetSettingRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.setting = setting;
    return req;
  }
  // The list is taken by value, so a test can pass its entries by name, keep the vector, add to it
  // and build a larger request from it later.
  dto::DeviceMultiGetSettingRequest Many(std::vector<dto::value_ptr<dto::AsciiGetSetting>> settings,
                                         int32_t axis = 0) const {
    dto::DeviceMultiGetSettingRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.settings = std::move(settings);
    return req;
  }
  // The last command line the chain received, without id and checksum.
  std::string LastCommand() {
    std::string line = chain_.Control("last");
    const size_t colon = line.rfind(':');
    if (colon != std::string::npos) line.resize(colon);
    // "OK /1 0 12 get ..." -> "get ..."
    size_t pos = 0;
    // Steps over four spaces. In "OK /1 0 12 get maxspeed" they are at 2, 5, 7 and 10, so the text
    // from 11 on is returned. The test for npos in the loop matters: npos + 1 wraps to 0, and the
    // search would start again at the front. A line with fewer spaces gives an empty string.
    for (int words = 0; words < 4 && pos != std::string::npos; words++) pos = line.find(' ', pos + 1);
    return pos == std::string::npos ? "" : line.substr(pos + 1);
  }
};

// ---- single settings ---------------------------------------------------------------------------

TEST_P(SettingsPaths, ReadsOneSettingInEveryForm) {
  // Axis 2 is left at 0, which is why the text read on axis 0 below is "1000 0".
  ASSERT_EQ(chain_.Control("set 1 1 pos 1000"), "OK");
  auto req = Get(1, "pos");
  auto one = CallFor<dto::DoubleResponse>("device/get_setting", &req, mode());
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(one.record.value, 1000);

  // Axis 0 answers one word per axis: fine as text, refused as a number.
  req = Get(0, "pos");
  auto text = CallFor<dto::StringResponse>("device/get_setting_str", &req, mode());
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.record.value, "1000 0");
  auto many = CallFor<dto::DoubleResponse>("device/get_setting", &req, mode());
  EXPECT_EQ(many.error(), dto::Errors::NotSupported);
  EXPECT_EQ(many.message(), "Multiple axis data returned; use axis level settings to get \"pos\".");
  EXPECT_EQ(CallFor<dto::Int64Response>("device/get_setting_int", &req, mode()).error(), dto::Errors::NotSupported);

  req = Get(2, "maxspeed");
  auto integer = CallFor<dto::Int64Response>("device/get_setting_int", &req, mode());
  ASSERT_TRUE(integer.ok()) << integer.message();
  EXPECT_EQ(integer.record.value, 153600);

  req = Get(1, "knob.enable");
  auto flag = CallFor<dto::BoolResponse>("device/get_setting_bool", &req, mode());
  ASSERT_TRUE(flag.ok()) << flag.message();
  EXPECT_TRUE(flag.record.value);

  // Parse failures name the method to use instead.
  ASSERT_EQ(chain_.Control("set 1 1 knob.enable 2"), "OK");
  // The advice in each message depends on what could still work. 48.1 is no integer but is a
  // number, so both the number and the text method are named; a device name is no number either,
  // so text alone is left.
  struct Case {
    const char* path;
    int32_t axis;
    const char* setting;
    std::string message;
  } cases[] = {
      {"device/get_setting_bool", 1, "knob.enable",
       "Setting value is not parsable as boolean; use get or get string method to query \"knob.enable\"."},
      {"device/get_setting", 0, "device.name",
       "Setting value is not parsable as number; use get string method to query \"device.name\"."},
      {"device/get_setting_int", 0, "system.voltage",
       "Setting value is not parsable as integer; use get or get string method to query \"system.voltage\"."},
  };
  for (const Case& c : cases) {
    req = Get(c.axis, c.setting);
    auto r = CallPath(c.path, &req, mode());
    EXPECT_EQ(r.envelope.errorType, dto::Errors::NotSupported) << c.path;
    EXPECT_EQ(r.envelope.errorMessage, c.message) << c.path;
  }
  // A device rejection comes back as it is.
  req = Get(1, "no.such");
  // BadCommand is the device's own verdict. It must stay distinct from the NotSupported errors
  // above, which arise when a reply did arrive and could not be parsed.
  EXPECT_EQ(CallFor<dto::DoubleResponse>("device/get_setting", &req, mode()).error(), dto::Errors::BadCommand);
}

TEST_P(SettingsPaths, WritesOneSettingInEveryForm) {
  dto::DeviceSetSettingRequest number;
  number.interfaceId = id_;
  number.device = 1;
  number.axis = 2;
  number.setting = "maxspeed";
  number.value = 1000;
  // Axis 2 alone is written, and the chain is then asked for both axes, because a command sent
  // without its axis number would change axis 1 as well.
  auto r = CallPath("device/set_setting", &number, mode());
  ASSERT_TRUE(r.ok()) << r.envelope.errorMessage;
  EXPECT_EQ(chain_.Control("get 1 2 maxspeed"), "OK 1000");
  EXPECT_EQ(chain_.Control("get 1 1 maxspeed"), "OK 153600");

  dto::DeviceSetSettingIntRequest integer;
  integer.interfaceId = id_;
  integer.device = 1;
  integer.axis = 1;
  integer.setting = "accel";
  integer.value = 300;
  ASSERT_TRUE(CallPath("device/set_setting_int", &integer, mode()).ok());
  EXPECT_EQ(chain_.Control("get 1 1 accel"), "OK 300");

  dto::DeviceSetSettingBoolRequest flag;
  flag.interfaceId = id_;
  flag.device = 1;
  flag.axis = 1;
  flag.setting = "knob.enable";
  flag.value = false;
  // A boolean goes out as a number: false reads back as 0 from the chain.
  ASSERT_TRUE(CallPath("device/set_setting_bool", &flag, mode()).ok());
  EXPECT_EQ(chain_.Control("get 1 1 knob.enable"), "OK 0");

  // The axis keeps its default here, and the value is read back on axis 0, the device scope.
  dto::DeviceSetSettingStrRequest text;
  text.interfaceId = id_;
  text.device = 1;
  text.setting = "device.name";
  text.value = "Left";
  ASSERT_TRUE(CallPath("device/set_setting_str", &text, mode()).ok());
  EXPECT_EQ(chain_.Control("get 1 0 device.name"), "OK Left");

  // The device's refusal is the answer.
  number.value = 12.5;
  EXPECT_EQ(CallPath("device/set_setting", &number, mode()).envelope.errorType, dto::Errors::BadData);
  // Units need the device's tables: nothing is sent without them.
  const long before = Lines();
  number.unit = "Length:millimetres";
  EXPECT_EQ(CallPath("device/set_setting", &number, mode()).envelope.errorType, dto::Errors::DeviceNotIdentified);
  EXPECT_EQ(Lines(), before);
}

// A setting name is one word of the command. White space would change the
// command and a line break would add a second one: refused, nothing sent.
TEST_P(SettingsPaths, RefusesSettingNamesThatAreNotOneWord) {
  const long before = Lines();
  // The second name would put a complete reset command behind the carriage return. The last one
  // holds the delete character, which is not white space, so a check for white space alone would
  // let it through. The escape ends at "7f" because "s" is no hexadecimal digit.
  for (const std::string& name : std::vector<std::string>{"pos 1", "pos\r/1 0 system reset", "pos\n", "pos\tx", "p\x7fs"}) {
    auto get = Get(1, name);
    for (const char* path : {"device/get_setting", "device/get_setting_str", "device/get_setting_int",
                             "device/get_setting_bool", "device/get_setting_typed",
                             "device/get_setting_from_all_axes"}) {
      auto r = CallPath(path, &get, mode());
      EXPECT_EQ(r.envelope.errorType, dto::Errors::InvalidArgument) << path << " " << name;
    }
    // Each value kind has a request type and a path of its own, so each needs its own check of the
    // name. Where a value is set it is harmless, leaving the name as the reason for the refusal.
    dto::DeviceSetSettingRequest number;
    number.interfaceId = id_;
    number.device = 1;
    number.axis = 1;
    number.setting = name;
    EXPECT_EQ(CallPath("device/set_setting", &number, mode()).envelope.errorType, dto::Errors::InvalidArgument);
    dto::DeviceSetSettingStrRequest text;
    text.interfaceId = id_;
    text.device = 1;
    text.setting = name;
    text.value = "1";
    EXPECT_EQ(CallPath("device/set_setting_str", &text, mode()).envelope.errorType, dto::Errors::InvalidArgument);
    dto::DeviceSetSettingIntRequest integer;
    integer.interfaceId = id_;
    integer.device = 1;
    integer.setting = name;
    EXPECT_EQ(CallPath("device/set_setting_int", &integer, mode()).envelope.errorType, dto::Errors::InvalidArgument);
    dto::DeviceSetSettingBoolRequest flag;
    flag.interfaceId = id_;
    flag.device = 1;
    flag.setting = name;
    EXPECT_EQ(CallPath("device/set_setting_bool", &flag, mode()).envelope.errorType, dto::Errors::InvalidArgument);
    // The bad name stands behind a good one. The names have to be checked for the whole list
    // before the first command leaves, or "pos" would already have been read when the refusal
    // comes, and the line count below would differ.
    std::vector<dto::value_ptr<dto::AsciiGetSetting>> entries;
    entries.push_back(Entry("pos", {}));
    entries.push_back(Entry(name, {1}));
    auto many = Many(std::move(entries));
    EXPECT_EQ(CallPath("device/get_many_settings", &many, mode()).envelope.errorType,
              dto::Errors::InvalidArgument);
  }
  EXPECT_EQ(Lines(), before);
  // The line count shows that nothing was sent; this shows in addition that the position was not
  // written.
  EXPECT_EQ(chain_.Control("get 1 1 pos"), "OK 0");
}

TEST_P(SettingsPaths, ReadsOneSettingFromAllAxes) {
  auto req = Get(2, "maxspeed");
  req.unit = "Length:millimetres";  // neither is read
  // Success is itself the proof that the unit is ignored, since this device is not identified and
  // a unit in effect would be refused. The command below likewise carries no axis number although
  // the request names axis 2.
  auto r = CallFor<dto::DoubleArrayResponse>("device/get_setting_from_all_axes", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.values, (std::vector<double>{153600, 153600}));
  EXPECT_EQ(LastCommand(), "get maxspeed");
  // A device that is not identified answers whatever count it reads.
  req = Get(0, "system.voltage");
  r = CallFor<dto::DoubleArrayResponse>("device/get_setting_from_all_axes", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.values, (std::vector<double>{48.1}));
}

// A value the device does not give ("NA", or a read it rejects) is never
// answered as a number: in either encoding the read fails with InvalidData
// naming the setting. A reply word that is no decimal number is answered
// as any other word that is not a number.
using SettingsPathsNotAvailable = QrnModeTest;

// Built on the plain mode fixture, so the test brings its own chain and opens the interface
// itself. The alias gives these tests a suite name of their own, which is why they need a separate
// instantiation below.
TEST_P(SettingsPathsNotAvailable, ValuesFailTheReadNamingTheSetting) {
  DeviceChain chain;
  dto::OpenInterfaceRequest open;
  open.interfaceType = dto::InterfaceType::Tcp;
  open.hostName = "127.0.0.1";
  open.port = chain.Port();
  auto o = CallFor<dto::OpenInterfaceResponse>("interface/open", &open, mode());
  ASSERT_TRUE(o.ok()) << o.message();
  // Axis 2 keeps the setting. The replies below are therefore partly good, and a read that just
  // skipped the gap would return a shorter list that looks valid.
  ASSERT_EQ(chain.Control("unset 1 1 maxspeed"), "OK");

  dto::DeviceGetSettingRequest req;
  req.interfaceId = o.record.interfaceId;
  req.device = 1;
  req.setting = "maxspeed";
  // This path knows which word of the reply was missing and names the axis. The reads of many
  // settings below give the setting's name alone.
  auto all = CallFor<dto::DoubleArrayResponse>("device/get_setting_from_all_axes", &req, mode());
  EXPECT_EQ(all.error(), dto::Errors::InvalidData);
  EXPECT_EQ(all.message(), "Setting \"maxspeed\" returned no value for axis 1");

  // Batched: the device answers "NA" for the axis without the setting.
  dto::DeviceMultiGetSettingRequest many;
  many.interfaceId = o.record.interfaceId;
  many.device = 1;
  // Both shapes cover axis 1, once by number and once through the device scope. Neither may return
  // axis 2's value by itself.
  for (auto axes : {std::vector<int32_t>{1, 2}, std::vector<int32_t>{}}) {
    many.settings = {Entry("maxspeed", axes)};
    auto batched = CallFor<dto::GetSettingResults>("device/get_many_settings", &many, mode());
    EXPECT_EQ(batched.error(), dto::Errors::InvalidData);
    EXPECT_EQ(batched.message(), "Setting \"maxspeed\" returned no value");
  }
  many.settings = {Entry("maxspeed", {2})};
  auto present = CallFor<dto::GetSettingResults>("device/get_many_settings", &many, mode());
  ASSERT_TRUE(present.ok()) << present.message();
  EXPECT_EQ(present.record.results[0]->values, (std::vector<double>{153600}));

  dto::DeviceGetManyByTypeRequest byType;
  byType.interfaceId = o.record.interfaceId;
  byType.device = 1;
  // The good axis comes first, so the failure must also be found on a later value, and for
  // integers as well as for floating-point numbers.
  byType.intSettings.push_back(Entry("maxspeed", {2, 1}));
  auto ints = CallFor<dto::AsciiGetSettingsByTypeResult>("device/get_many_settings_by_type", &byType, mode());
  EXPECT_EQ(ints.error(), dto::Errors::InvalidData);
  EXPECT_EQ(ints.message(), "Setting \"maxspeed\" returned no value");

  // One by one: a rejected setting beside one that was read.
  ASSERT_EQ(chain.Control("unset 2 0 get.settings.max"), "OK");
  many.device = 2;
  many.settings = {Entry("system.voltage", {}), Entry("no.such", {0})};
  auto single = CallFor<dto::GetSettingResults>("device/get_many_settings", &many, mode());
  EXPECT_EQ(single.error(), dto::Errors::InvalidData);
  EXPECT_EQ(single.message(), "Setting \"no.such\" returned no value");

  // Axis 2 still has the setting, so the failure below comes from the injected reply. Each word is
  // armed anew, as it replaces the data of one reply. The C number parsers accept "nan" and "inf",
  // so a plain strtod would turn these into values.
  req.axis = 2;
  for (const char* word : {"nan", "inf", "-inf"}) {
    ASSERT_EQ(chain.Control(std::string("next 1 data ") + word), "OK");
    auto one = CallFor<dto::DoubleResponse>("device/get_setting", &req, mode());
    EXPECT_EQ(one.error(), dto::Errors::NotSupported) << word;
    EXPECT_EQ(one.message(), "Setting value is not parsable as number; use get string method to query \"maxspeed\".");
  }
}

// The suite's name is the alias, so the instantiation of SettingsPaths at the end does not cover
// it.
INSTANTIATE_TEST_SUITE_P(Modes, SettingsPathsNotAvailable, ::testing::Values(0, 1), ModeName);

// ---- many settings -----------------------------------------------------------------------------

TEST_P(SettingsPaths, BatchesScopesByAxisSetAndAnswersInRequestOrder) {
  ASSERT_EQ(chain_.Control("set 1 2 maxspeed 9000"), "OK");
  ASSERT_EQ(chain_.Control("set 1 1 pos 700"), "OK");
  std::vector<dto::value_ptr<dto::AsciiGetSetting>> entries;
  // The entries are listed against the order of the command: the read on axis 1 is sent first,
  // while the answer keeps maxspeed in front. Code that filled the results in reply order would
  // swap 9000 and 205.
  entries.push_back(Entry("maxspeed", {2}));
  entries.push_back(Entry("accel", {1}));
  auto req = Many(std::move(entries));
  auto r = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(LastCommand(), "get 1 accel 2 maxspeed");
  ASSERT_EQ(r.record.results.size(), 2u);
  EXPECT_EQ(r.record.results[0]->setting, "maxspeed");
  EXPECT_EQ(r.record.results[0]->values, (std::vector<double>{9000}));
  EXPECT_EQ(r.record.results[1]->setting, "accel");
  EXPECT_EQ(r.record.results[1]->values, (std::vector<double>{205}));

  // "pos" on axis 1 and on the device merge into one device-scope read;
  // device-scope reads come first and carry no axis list.
  entries.clear();
  // {1, 2} and {2, 1} count as the same set of axes, so the second and the last entry share the
  // list "1 2", with their names sorted. The merged "pos" read returns 700 and 0 once and serves
  // two entries: the first takes axis 1's 700, the third takes both values.
  entries.push_back(Entry("pos", {1}));
  entries.push_back(Entry("maxspeed", {1, 2}));
  entries.push_back(Entry("pos", {0}));
  entries.push_back(Entry("encoder.pos", {2, 1}));
  req = Many(std::move(entries));
  const long before = Lines();
  r = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Lines() - before, 1);
  EXPECT_EQ(LastCommand(), "get pos 1 2 encoder.pos maxspeed");
  ASSERT_EQ(r.record.results.size(), 4u);
  EXPECT_EQ(r.record.results[0]->values, (std::vector<double>{700}));
  EXPECT_EQ(r.record.results[1]->values, (std::vector<double>{153600, 9000}));
  EXPECT_EQ(r.record.results[2]->values, (std::vector<double>{700, 0}));
  // On the simulated axis 1 encoder.pos reads 700 after pos was set to 700, and axis 2 stays at 0.
  EXPECT_EQ(r.record.results[3]->values, (std::vector<double>{0, 700}));  // in the entry's axis order

  // With an axis the answer holds the first value of each entry.
  req = Many({}, 2);
  auto axisEntry = dto::make_value<dto::AsciiGetAxisSetting>();
  axisEntry->setting = "maxspeed";
  req.axisSettings.push_back(std::move(axisEntry));
  // The entries from this list are answered before those of axisSettings, even though this one is
  // added last. It also keeps its own scope: "pos" on the device reads 700 and 0, and the answer
  // holds the first, 700, not the 0 of the request's axis 2.
  req.settings.push_back(Entry("pos", {}));
  for (const char* path : {"device/get_many_settings", "device/get_many_axis_settings"}) {
    auto axis = CallFor<dto::GetAxisSettingResults>(path, &req, mode());
    ASSERT_TRUE(axis.ok()) << axis.message();
    ASSERT_EQ(axis.record.results.size(), 2u);
    EXPECT_EQ(axis.record.results[0]->setting, "pos");
    EXPECT_EQ(axis.record.results[0]->value, 700);
    EXPECT_EQ(axis.record.results[1]->setting, "maxspeed");
    EXPECT_EQ(axis.record.results[1]->value, 9000);
  }
}

TEST_P(SettingsPaths, RefusesBadAxisListsBeforeSending) {
  // A lone 0 is a valid way to ask for the device scope; it is refused once it stands beside
  // another axis number. Each bad list follows a good entry, so the whole request must be checked
  // before the first command is sent.
  struct Case {
    std::vector<int32_t> axes;
    std::string message;
  } cases[] = {
      {{0, 1}, "Invalid 0 in list of axis numbers. To read device scope settings, pass [] or [0]"},
      {{1, -2}, "Invalid axis number -2"},
  };
  const long before = Lines();
  for (const Case& c : cases) {
    std::vector<dto::value_ptr<dto::AsciiGetSetting>> entries;
    entries.push_back(Entry("pos", {}));
    entries.push_back(Entry("maxspeed", c.axes));
    auto req = Many(std::move(entries));
    auto r = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
    EXPECT_EQ(r.error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(Lines(), before);
}

TEST_P(SettingsPaths, SplitsReadsIntoBatchesOfTheDeviceLimit) {
  // Must come before the first read of many settings, which is when the library learns the limit.
  ASSERT_EQ(chain_.Control("set 1 0 get.settings.max 2"), "OK");
  std::vector<dto::value_ptr<dto::AsciiGetSetting>> entries;
  for (const char* s : {"system.voltage", "maxspeed", "accel"}) entries.push_back(Entry(s, {}));
  auto three = Many(entries);
  // Synchronized: all in one command or not at all.
  auto sync = CallFor<dto::GetSettingResults>("device/get_sync_settings", &three, mode());
  EXPECT_EQ(sync.error(), dto::Errors::NotSupported);
  EXPECT_EQ(sync.message(),
            "This device does not support getting 3 synchronized settings. Max synchronized settings: 2.");
  // Taken after the first synchronized call, which had to ask the device for its limit. The second
  // refusal then needs no traffic at all. The same count is the base for the batched read below:
  // three settings with a limit of 2 make two commands.
  long before = Lines();
  EXPECT_EQ(CallFor<dto::GetSettingResults>("device/get_sync_axis_settings", &three, mode()).error(),
            dto::Errors::NotSupported);
  EXPECT_EQ(Lines(), before);

  auto r = CallFor<dto::GetSettingResults>("device/get_many_settings", &three, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Lines() - before, 2);
  ASSERT_EQ(r.record.results.size(), 3u);
  EXPECT_EQ(r.record.results[0]->values, (std::vector<double>{48.1}));
  // An axis setting asked for without axes gives one value per axis, so this result holds two
  // numbers where system.voltage holds one. The limit counts settings, not values.
  EXPECT_EQ(r.record.results[1]->values, (std::vector<double>{153600, 153600}));
  EXPECT_EQ(r.record.results[2]->values, (std::vector<double>{205, 205}));

  // Five scopes with the limit 2: batches of 1, 2 and 2.
  entries.push_back(Entry("resolution", {1}));
  entries.push_back(Entry("limit.max", {1}));
  auto five = Many(entries);
  before = Lines();
  r = CallFor<dto::GetSettingResults>("device/get_many_settings", &five, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Lines() - before, 3);
  EXPECT_EQ(LastCommand(), "get 1 limit.max resolution");
  EXPECT_EQ(r.record.results[4]->values, (std::vector<double>{305381}));

  // Two fit one synchronized command.
  entries.resize(2);
  auto two = Many(entries);
  r = CallFor<dto::GetSettingResults>("device/get_sync_settings", &two, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(LastCommand(), "get maxspeed system.voltage");
}

// A batch too long for the device's packets is read in halves, down to
// single settings; a single setting that is still too long fails.
TEST_P(SettingsPaths, SplitsCommandsThatAreTooLong) {
  // Shrinks what a command may hold before the first read, since that read is also the one that
  // fetches these limits.
  ASSERT_EQ(chain_.Control("set 1 0 comm.command.packets.max 1"), "OK");
  ASSERT_EQ(chain_.Control("set 1 0 comm.word.size.max 64"), "OK");
  std::vector<std::string> names;
  std::vector<dto::value_ptr<dto::AsciiGetSetting>> entries;
  for (int i = 0; i < 4; i++) {
    names.push_back("quarn.test.long.setting.name.number." + std::to_string(i));
    // Each name has 37 characters, so "get" with two of them takes 79 before address, message id
    // and checksum are added, and with one of them 41. The values 10 to 13 tell the four replies
    // apart after the splitting.
    ASSERT_EQ(chain_.Control("set 1 0 " + names.back() + " " + std::to_string(10 + i)), "OK");
    entries.push_back(Entry(names.back(), {}));
  }
  auto req = Many(entries);
  // The first call also reads the device's limits.
  auto r = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  // Starting the count after the first call leaves out the commands that read the limits. What
  // remains is one command per setting; commands found too long are split before they are sent, so
  // they do not appear in the count.
  long before = Lines();
  r = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Lines() - before, 4);  // "get a b c d" and "get a b" were too long
  ASSERT_EQ(r.record.results.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(r.record.results[i]->values, (std::vector<double>{10.0 + i})) << i;

  // One setting on twenty axes (the device is not identified, so its axis
  // count is not known here): "get 1 2 ... 20 quarn.test...".
  std::vector<int32_t> twenty;
  // The list "1 2 ... 20" takes 51 characters with its spaces, so the command has 4 + 51 + 37 =
  // 92. There is one setting left and no half to split off, so the read fails, and it does so
  // without sending anything.
  for (int32_t a = 1; a <= 20; a++) twenty.push_back(a);
  req = Many({});
  req.settings.push_back(Entry(names[0], twenty));
  before = Lines();
  r = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::CommandTooLong);
  EXPECT_EQ(Lines(), before);
}

// Firmware without "get.settings.max" is asked one command per setting and
// axis; rejections of missing settings are passed over while values come.
TEST_P(SettingsPaths, ReadsOneByOneWithoutTheDeviceLimit) {
  // Has to precede the first read, because the library keeps what it learned about the limit and
  // would go on batching.
  ASSERT_EQ(chain_.Control("unset 1 0 get.settings.max"), "OK");
  ASSERT_EQ(chain_.Control("set 1 2 maxspeed 9000"), "OK");
  std::vector<dto::value_ptr<dto::AsciiGetSetting>> entries;
  entries.push_back(Entry("maxspeed", {2, 1}));
  entries.push_back(Entry("system.voltage", {}));
  auto req = Many(entries);
  auto r = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.results[0]->values, (std::vector<double>{9000, 153600}));
  EXPECT_EQ(r.record.results[1]->values, (std::vector<double>{48.1}));
  // The first call is left out of the count, since it also looks for the limit. The three commands
  // are maxspeed on axis 2, maxspeed on axis 1 and system.voltage.
  long before = Lines();
  CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  EXPECT_EQ(Lines() - before, 3);

  // Synchronized reads need the limit.
  auto sync = CallFor<dto::GetSettingResults>("device/get_sync_settings", &req, mode());
  EXPECT_EQ(sync.error(), dto::Errors::NotSupported);
  EXPECT_EQ(sync.message(), "This device does not support synchronized getting.");

  // Nothing read at all: the highest-ranked rejection is the answer.
  struct Case {
    std::vector<std::pair<std::string, std::vector<int32_t>>> entries;
    dto::Errors kind;
    std::string message;
  } cases[] = {
      {{{"no.such", {}}, {"no.such.either", {1}}},
       dto::Errors::BadCommand,
       "BADCOMMAND: All requested setting were incorrect or invalid; a firmware update may be required."},
      {{{"no.such", {}}, {"system.voltage", {1}}, {"deviceid", {2}}},
       dto::Errors::CommandFailed,
       "DEVICEONLY: requested setting system.voltage is device scope but was requested with axis number."},
  };
  for (const Case& c : cases) {
    entries.clear();
    for (const auto& [name, axes] : c.entries) entries.push_back(Entry(name, axes));
    req = Many(entries);
    r = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
    EXPECT_EQ(r.error(), c.kind);
    EXPECT_EQ(r.message(), c.message);
  }
  // Any other failure ends the read at once.
  ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
  entries.clear();
  entries.push_back(Entry("system.voltage", {}));
  entries.push_back(Entry("maxspeed", {1}));
  req = Many(entries);
  before = Lines();
  EXPECT_EQ(CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode()).error(),
            dto::Errors::BadData);
  EXPECT_EQ(Lines() - before, 1);
}

TEST_P(SettingsPaths, ReadsSettingsByValueKind) {
  ASSERT_EQ(chain_.Control("set 1 2 maxspeed 9000"), "OK");
  dto::DeviceGetManyByTypeRequest req;
  req.interfaceId = id_;
  req.device = 1;
  // The four lists go out as one command. It is ordered by scope and not by kind: the two device
  // settings, then axis set 1, then axis set 1 2. The replies are afterwards handed back to the
  // list each entry came from, and maxspeed {2, 1} again gets axis 2's value first.
  req.floatSettings.push_back(Entry("system.voltage", {}));
  req.intSettings.push_back(Entry("maxspeed", {2, 1}));
  req.boolSettings.push_back(Entry("knob.enable", {1}));
  req.stringSettings.push_back(Entry("device.name", {0}));
  auto r = CallFor<dto::AsciiGetSettingsByTypeResult>("device/get_many_settings_by_type", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(LastCommand(), "get device.name system.voltage 1 knob.enable 1 2 maxspeed");
  ASSERT_EQ(r.record.floatSettings.size(), 1u);
  EXPECT_EQ(r.record.floatSettings[0]->values, (std::vector<double>{48.1}));
  ASSERT_EQ(r.record.intSettings.size(), 1u);
  EXPECT_EQ(r.record.intSettings[0]->values, (std::vector<int64_t>{9000, 153600}));
  ASSERT_EQ(r.record.boolSettings.size(), 1u);
  ASSERT_EQ(r.record.boolSettings[0]->values.size(), 1u);
  EXPECT_TRUE(r.record.boolSettings[0]->values[0]);
  ASSERT_EQ(r.record.stringSettings.size(), 1u);
  EXPECT_EQ(r.record.stringSettings[0]->values, (std::vector<std::string>{"QK-C2"}));

  // Kinds that do not convert refuse a unit before anything is sent.
  const long before = Lines();
  // Changes the request that has just succeeded, so the unit is the sole difference between the
  // two calls.
  req.intSettings[0]->unit = "Length:millimetres";
  r = CallFor<dto::AsciiGetSettingsByTypeResult>("device/get_many_settings_by_type", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::NotSupported);
  EXPECT_EQ(r.message(),
            "Unit conversion is not supported for integer settings. Setting \"maxspeed\" requested unit "
            "\"Length:millimetres\".");
  EXPECT_EQ(Lines(), before);
  // A text that is no number fails as one.
  req.intSettings.clear();
  req.floatSettings.push_back(Entry("device.name", {}));
  r = CallFor<dto::AsciiGetSettingsByTypeResult>("device/get_many_settings_by_type", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::InvalidData);
  EXPECT_EQ(r.message(), "Cannot parse response data \"QK-C2\" as float for setting \"device.name\"");
}

// Fifty settings of one axis: one command per "get.settings.max" settings
// against one command per setting. Prints both times (one run, loopback TCP).
TEST_P(SettingsPaths, BatchedReadOfFiftySettingsNeedsFarFewerCommands) {
  // Device 1 keeps its limit and is read in batches; device 2 loses it before its first read and
  // is asked one command at a time. Both are on the same chain and connection, so the comparison
  // differs in the method alone.
  ASSERT_EQ(chain_.Control("unset 2 0 get.settings.max"), "OK");
  std::vector<dto::value_ptr<dto::AsciiGetSetting>> entries;
  for (int i = 0; i < 50; i++) {
    // The value of each setting is its own index, on both devices, which lets the loop below check
    // every result for its place and not just the number of results.
    const std::string name = "b.s." + std::to_string(i);  // eight fit one packet
    for (int device : {1, 2}) ASSERT_EQ(chain_.Control(utils::Sprintf("set %d 1 %s %d", device, name.c_str(), i)), "OK");
    entries.push_back(Entry(name, {1}));
  }
  auto batched = Many(entries);
  auto oneByOne = Many(entries);
  oneByOne.device = 2;
  double seconds[2] = {0, 0};
  long commands[2] = {0, 0};
  constexpr int kRounds = 10;
  dto::DeviceMultiGetSettingRequest* requests[2] = {&batched, &oneByOne};
  for (int k = 0; k < 2; k++) {
    // Done once before counting and timing, because the commands for the limits would otherwise be
    // added to the first round.
    ASSERT_TRUE(CallPath("device/get_many_settings", requests[k], mode()).ok());  // reads the limits
    const long before = Lines();
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; round++) {
      auto r = CallFor<dto::GetSettingResults>("device/get_many_settings", requests[k], mode());
      ASSERT_TRUE(r.ok()) << r.message();
      ASSERT_EQ(r.record.results.size(), 50u);
      for (int i = 0; i < 50; i++) ASSERT_EQ(r.record.results[i]->values, (std::vector<double>{double(i)}));
    }
    // Both figures are averages per round. The checks of the results run inside the timed span, in
    // the same amount for both methods. Seventy commands in ten rounds give 7, five hundred give
    // 50.
    seconds[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
    commands[k] = (Lines() - before) / kRounds;
  }
  // 50 / 8 is 6.25, and the remainder needs a command of its own. The expected number depends on
  // how many of these short names fit one packet, so longer names would change it.
  EXPECT_EQ(commands[0], 7);  // ceil(50 / 8)
  EXPECT_EQ(commands[1], 50);
  // The times are printed and not checked, as they depend on the machine; the command counts above
  // decide whether the test passes.
  std::printf("50 settings of one axis: batched %.2f ms in %ld commands, one by one %.2f ms in %ld commands\n",
              seconds[0] * 1000, commands[0], seconds[1] * 1000, commands[1]);
}

// Covers the tests of this fixture both above and below the separate suite for missing values,
// once per mode.
INSTANTIATE_TEST_SUITE_P(Modes, SettingsPaths, ::testing::Values(0, 1), ModeName);

}  // namespace settingspathstest
