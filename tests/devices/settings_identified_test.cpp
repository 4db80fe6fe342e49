// Settings of identified devices through the C boundary, against the
// simulated chain and the fixture database: units and conversions, the
// database defaults, existence and conversion queries, typed reads single
// and many, and the one-by-one typed read that fails part way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "dto/ascii.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_settings.h"
#include "support/chain_fixture.h"

namespace settingsidentifiedtest {
using namespace testsupport;

// Unit names carry their dimension before the colon. The part before it here, "Length", is the
// dimension the conversion descriptor of "pos" reports further down, and the full string comes
// back in results and in error messages.
constexpr const char* kMm = "Length:millimetres";
constexpr const char* kMmPerSecond = "Velocity:millimetres per second";

// An empty list and {0} both ask for the device scope. With axis numbers, the values come back in
// the order of the list, so {2, 1} puts axis 2 first. The unit field is left untouched when no
// unit is given, which keeps "no unit" apart from a unit that is set to something.
dto::value_ptr<dto::AsciiGetSetting> Entry(const std::string& setting, std::vector<int32_t> axes,
                                           const std::string& unit = "") {
  auto e = dto::make_value<dto::AsciiGetSetting>();
  e->setting = setting;
  e->axes = std::move(axes);
  if (!unit.empty()) e->unit = unit;
  return e;
}

// Carries no axis list: such an entry is read on the axis of the request that holds it, so the
// same entry gives another value when the request's axis changes.
dto::value_ptr<dto::AsciiGetAxisSetting> AxisEntry(const std::string& setting, const std::string& unit = "") {
  auto e = dto::make_value<dto::AsciiGetAxisSetting>();
  e->setting = setting;
  if (!unit.empty()) e->unit = unit;
  return e;
}

// Runs the simulated chain with the fixture database loaded. The tests call Identify() before
// anything that needs units, defaults or the axis count, and that covers device 1; device 2 stays
// unidentified and serves for the refusals.
class IdentifiedSettings : public ChainTest {
 protected:
  IdentifiedSettings() : ChainTest({.fixtureDb = true}) {}

  // The same request record serves the plain, default, typed, existence and conversion queries, so
  // tests build it once and change the path. An empty unit asks for native units. Device 1 is the
  // preset; tests that want the unidentified device overwrite the field afterwards.
  dto::DeviceGetSettingRequest Get(int32_t axis, const std::string& setting, const std::string& unit = "") const {
    dto::DeviceGetSettingRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.setting = setting;
    req.unit = unit;
    return req;
  }
  // Returns a value, so it has to use EXPECT_TRUE: the fatal ASSERT macros work only in functions
  // returning void. After a failed call the test goes on with whatever the record holds, and the
  // recorded failure explains the odd number. Other tests take their expected values from here, so
  // the fixed numbers in ReadsAndWritesInUnits are what pins the conversion itself.
  double Convert(int32_t axis, const std::string& setting, double value, const std::string& unit, bool fromNative,
                 bool round = false) {
    dto::DeviceConvertSettingRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.setting = setting;
    req.value = value;
    req.unit = unit;
    req.fromNative = fromNative;
    req.round = round;
    auto r = CallFor<dto::DoubleResponse>("device/convert_setting", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.value;
  }
  // The list is taken by value and moved into the request. Tests for the axis form pass an empty
  // list and an axis, then fill the request's two lists themselves.
  dto::DeviceMultiGetSettingRequest Many(std::vector<dto::value_ptr<dto::AsciiGetSetting>> settings,
                                         int32_t axis = 0) const {
    dto::DeviceMultiGetSettingRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = axis;
    req.settings = std::move(settings);
    return req;
  }
};

TEST_P(IdentifiedSettings, ReadsAndWritesInUnits) {
  Identify();
  // The fixture's stage has 20 microsteps per micrometre.
  const double mm = 0.15;
  // 0.15 mm is 150 micrometres, and 150 * 20 gives 3000 microsteps. Going to millimetres is
  // compared with a floating-point tolerance; the way back asks for rounding and must hit the
  // whole number exactly. The third value is 123.456 * 20 = 2469.12.
  EXPECT_DOUBLE_EQ(Convert(1, "pos", 3000, kMm, true), mm);
  EXPECT_EQ(Convert(1, "pos", mm, kMm, false, true), 3000);
  EXPECT_EQ(Convert(1, "pos", 0.123456, kMm, false, true), 2469);  // rounded from 2469.12

  dto::DeviceSetSettingRequest set;
  set.interfaceId = id_;
  set.device = 1;
  set.axis = 1;
  set.setting = "pos";
  set.value = mm;
  set.unit = kMm;
  // The write is checked through the chain's control channel and not through get_setting. If both
  // directions used the same wrong factor, a write followed by a read would still agree; the raw
  // 3000 in the simulated device would not.
  auto w = CallPath("device/set_setting", &set, mode());
  ASSERT_TRUE(w.ok()) << w.envelope.errorMessage;
  EXPECT_EQ(chain_.Control("get 1 1 pos"), "OK 3000");

  auto req = Get(1, "pos", kMm);
  auto r = CallFor<dto::DoubleResponse>("device/get_setting", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_DOUBLE_EQ(r.record.value, mm);
  // Native units when the unit is empty.
  req.unit = "";
  r = CallFor<dto::DoubleResponse>("device/get_setting", &req, mode());
  EXPECT_EQ(r.record.value, 3000);

  // Axis 2 holds 153600, so the expected speed is 153600 / 32768 = 4.6875 mm/s.
  req = Get(2, "maxspeed", kMmPerSecond);
  r = CallFor<dto::DoubleResponse>("device/get_setting", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  // 1 mm/s is 32768 native velocity units.
  EXPECT_DOUBLE_EQ(r.record.value, 153600.0 / 32768);
  // A unit of another dimension is refused.
  req.unit = kMm;
  EXPECT_FALSE(CallFor<dto::DoubleResponse>("device/get_setting", &req, mode()).ok());

  // Converting needs a unit, in either direction.
  dto::DeviceConvertSettingRequest convert;
  // Everything but the unit is filled in, and "pos" on axis 1 has just been converted above, so
  // the missing unit is the one thing left to refuse.
  convert.interfaceId = id_;
  convert.device = 1;
  convert.axis = 1;
  convert.setting = "pos";
  convert.fromNative = true;
  auto c = CallFor<dto::DoubleResponse>("device/convert_setting", &convert, mode());
  EXPECT_EQ(c.error(), dto::Errors::InvalidArgument);
  EXPECT_EQ(c.message(), "Invalid units: Native units.");
}

TEST_P(IdentifiedSettings, DatabaseDefaults) {
  Identify();
  // Taken after Identify(), so that whatever identification sends is not counted. The window runs
  // to the end of the case table and includes a call of Convert(), so it also shows that
  // converting sends nothing.
  const long before = Lines();
  auto req = Get(2, "maxspeed");
  auto number = CallFor<dto::DoubleResponse>("device/get_setting_default", &req, mode());
  ASSERT_TRUE(number.ok()) << number.message();
  EXPECT_EQ(number.record.value, 153600);
  req.unit = kMmPerSecond;
  number = CallFor<dto::DoubleResponse>("device/get_setting_default", &req, mode());
  EXPECT_DOUBLE_EQ(number.record.value, Convert(2, "maxspeed", 153600, kMmPerSecond, true));

  req = Get(1, "resolution");
  auto integer = CallFor<dto::Int64Response>("device/get_setting_default_int", &req, mode());
  ASSERT_TRUE(integer.ok()) << integer.message();
  EXPECT_EQ(integer.record.value, 64);
  req = Get(0, "comm.alert");
  auto flag = CallFor<dto::BoolResponse>("device/get_setting_default_bool", &req, mode());
  ASSERT_TRUE(flag.ok()) << flag.message();
  EXPECT_TRUE(flag.record.value);
  req = Get(0, "device.name");
  // The default "QK device" differs from the "QK-C2" that the simulated device reports for the
  // same setting in ReadsTypedValues. A default that was wrongly read from the device would
  // therefore show up here.
  auto text = CallFor<dto::StringResponse>("device/get_setting_default_str", &req, mode());
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.record.value, "QK device");
  req = Get(2, "maxspeed");
  text = CallFor<dto::StringResponse>("device/get_setting_default_str", &req, mode());
  EXPECT_EQ(text.record.value, "153600");

  // The kind of error tells two situations apart. "pos" on axis 1 is known but has no default,
  // which is InvalidArgument; "pos" on axis 0 is not found at all, since it belongs to axes, and
  // gives NotSupported. Text that does not fit the requested type is InvalidArgument and the
  // message quotes the default. An axis above the device's two is refused before the setting
  // matters.
  struct Case {
    const char* path;
    int32_t axis;
    const char* setting;
    dto::Errors kind;
    std::string message;
  } cases[] = {
      {"device/get_setting_default", 1, "pos", dto::Errors::InvalidArgument,
       "Setting pos does not have a default value."},
      {"device/get_setting_default_str", 0, "no.such", dto::Errors::NotSupported, "Setting no.such not found."},
      {"device/get_setting_default", 0, "pos", dto::Errors::NotSupported, "Setting pos not found."},
      {"device/get_setting_default", 0, "device.name", dto::Errors::InvalidArgument,
       "Default value QK device of setting device.name cannot be converted to number."},
      {"device/get_setting_default_int", 0, "device.name", dto::Errors::InvalidArgument,
       "Default value QK device of setting device.name cannot be converted to integer."},
      {"device/get_setting_default_bool", 1, "maxspeed", dto::Errors::InvalidArgument,
       "Default value 153600 of setting maxspeed cannot be converted to boolean."},
      {"device/get_setting_default", 3, "pos", dto::Errors::InvalidArgument, "Target axis out of range: 3"},
  };
  for (const Case& c : cases) {
    req = Get(c.axis, c.setting);
    // The four paths answer with different record types on success. These cases look at the error
    // alone, so the bare envelope is enough and one loop can serve them.
    auto r = CallPath(c.path, &req, mode());
    EXPECT_EQ(r.envelope.errorType, c.kind) << c.path << " " << c.setting;
    EXPECT_EQ(r.envelope.errorMessage, c.message) << c.path << " " << c.setting;
  }
  EXPECT_EQ(Lines(), before);  // defaults come from the database alone

  // Another device that was never identified has no defaults.
  req = Get(0, "device.name");
  // Identification belongs to a single device, not to the interface: device 2 sits on the same
  // connection and still has no tables.
  req.device = 2;
  EXPECT_EQ(CallPath("device/get_setting_default_str", &req, mode()).envelope.errorType,
            dto::Errors::DeviceNotIdentified);
}

TEST_P(IdentifiedSettings, KnowsWhichSettingsExistAndConvert) {
  Identify();
  // The scope is part of the question: "pos" exists on axis 1 and not on axis 0. An unknown name
  // is a successful answer of false here, while can_convert_setting below fails with NotSupported
  // for the same name.
  struct Has {
    int32_t axis;
    const char* setting;
    bool has;
  } has[] = {{1, "pos", true}, {0, "pos", false}, {0, "device.name", true}, {2, "no.such", false}};
  for (const Has& h : has) {
    auto req = Get(h.axis, h.setting);
    auto r = CallFor<dto::BoolResponse>("device/has_setting", &req, mode());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.record.value, h.has) << h.axis << " " << h.setting;
  }
  auto req = Get(1, "pos");
  EXPECT_TRUE(CallFor<dto::BoolResponse>("device/can_convert_setting", &req, mode()).record.value);
  req = Get(1, "resolution");
  // "resolution" exists but has no unit conversion. Asked whether it converts, the call succeeds
  // with false; asked for the conversion itself, further down, it fails with ConversionFailed.
  // Callers can thus use the first query to avoid the error of the second.
  auto r = CallFor<dto::BoolResponse>("device/can_convert_setting", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r.record.value);
  req = Get(1, "no.such");
  r = CallFor<dto::BoolResponse>("device/can_convert_setting", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::NotSupported);
  EXPECT_EQ(r.message(), "Cannot find setting no.such.");

  req = Get(1, "pos");
  // The resolution in the descriptor is the same 64 that DatabaseDefaults reads as the default of
  // "resolution" on axis 1.
  auto d = CallFor<dto::UnitConversionDescriptor>("device/get_setting_unit_conversion", &req, mode());
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d.record.dimension, "Length");
  EXPECT_EQ(d.record.conversionFunction, "linear-resolution");
  EXPECT_EQ(d.record.decimalPlaces, 0);
  EXPECT_EQ(d.record.resolution, 64);
  req = Get(1, "resolution");
  EXPECT_EQ(CallFor<dto::UnitConversionDescriptor>("device/get_setting_unit_conversion", &req, mode()).error(),
            dto::Errors::ConversionFailed);
}

TEST_P(IdentifiedSettings, ReadsTypedValues) {
  Identify();
  ASSERT_EQ(chain_.Control("set 1 1 pos 3000"), "OK");
  // The variant depends on the request as well as on the setting: "pos" is an int64 in native
  // units and becomes a double once a unit is asked for, as 3000 turns into 0.15. "accel" is the
  // setting the database has no type for, and its numeric text comes back as a double, not as an
  // int64.
  struct Case {
    int32_t axis;
    const char* setting;
    std::string unit;
    std::string variant;
  } cases[] = {
      {1, "pos", "", "int64"},        {1, "pos", kMm, "double"},       {0, "system.voltage", "", "double"},
      {0, "comm.alert", "", "bool"},  {0, "device.name", "", "string"}, {1, "accel", "", "double"},
      {1, "resolution", "", "int64"},
  };
  for (const Case& c : cases) {
    auto req = Get(c.axis, c.setting, c.unit);
    auto r = CallFor<dto::TypedSettingResponse>("device/get_setting_typed", &req, mode());
    ASSERT_TRUE(r.ok()) << c.setting << ": " << r.message();
    // The typed value is held through a pointer that can be empty, so this has to stop the test
    // before the next line dereferences it.
    ASSERT_TRUE(r.record.value);
    EXPECT_EQ(r.record.value->variantValueType, c.variant) << c.setting << " " << c.unit;
  }
  // The loop above checks the variant name alone. From here on the payload is checked too, in the
  // field that belongs to the variant: int64Value for native "pos", doubleValue with a unit,
  // stringValue for text.
  auto req = Get(1, "pos");
  auto r = CallFor<dto::TypedSettingResponse>("device/get_setting_typed", &req, mode());
  EXPECT_EQ(r.record.value->int64Value, 3000);
  req.unit = kMm;
  r = CallFor<dto::TypedSettingResponse>("device/get_setting_typed", &req, mode());
  EXPECT_DOUBLE_EQ(r.record.value->doubleValue, Convert(1, "pos", 3000, kMm, true));
  req = Get(0, "system.voltage");
  EXPECT_EQ(CallFor<dto::TypedSettingResponse>("device/get_setting_typed", &req, mode()).record.value->doubleValue,
            48.1);
  req = Get(0, "device.name");
  EXPECT_EQ(CallFor<dto::TypedSettingResponse>("device/get_setting_typed", &req, mode()).record.value->stringValue,
            "QK-C2");
  // A setting the database does not know is a number when it reads as one,
  // else text.
  ASSERT_EQ(chain_.Control("set 1 1 accel fast"), "OK");
  req = Get(1, "accel");
  r = CallFor<dto::TypedSettingResponse>("device/get_setting_typed", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.value->variantValueType, "string");
  EXPECT_EQ(r.record.value->stringValue, "fast");

  // Types that do not convert refuse a unit before anything is sent.
  const long before = Lines();
  // Both settings were read without trouble in the table above when no unit was given, so the unit
  // is what causes the refusal. The message names the setting's type, "Bool" for the first and
  // "String" for the second.
  for (const char* setting : {"comm.alert", "device.name"}) {
    req = Get(0, setting, kMm);
    r = CallFor<dto::TypedSettingResponse>("device/get_setting_typed", &req, mode());
    EXPECT_EQ(r.error(), dto::Errors::NotSupported);
    EXPECT_EQ(r.message(), std::string("Unit conversion is not supported for setting \"") + setting +
                               "\" of type " + (setting == std::string("comm.alert") ? "Bool" : "String") + ".");
  }
  EXPECT_EQ(Lines(), before);
}

TEST_P(IdentifiedSettings, ReadsOneSettingFromAllAxes) {
  Identify();
  // Giving axis 2 a value of its own makes the order visible: {153600, 9000} is right and the
  // reverse is not.
  ASSERT_EQ(chain_.Control("set 1 2 maxspeed 9000"), "OK");
  auto req = Get(0, "maxspeed");
  auto r = CallFor<dto::DoubleArrayResponse>("device/get_setting_from_all_axes", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.values, (std::vector<double>{153600, 9000}));
  // One value on a two-axis device: a device setting.
  req = Get(0, "system.voltage");
  // This refusal rests on the axis count known from identification: one value against two axes. On
  // a device that was not identified the same read succeeds and returns {48.1}, as the settings
  // paths test shows.
  r = CallFor<dto::DoubleArrayResponse>("device/get_setting_from_all_axes", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::InvalidArgument);
  EXPECT_EQ(r.message(), "Setting 'system.voltage' is device scope, and cannot be fetched with GetFromAllAxes.");
}

TEST_P(IdentifiedSettings, ReadsManySettingsTypedAndInUnits) {
  Identify();
  ASSERT_EQ(chain_.Control("set 1 1 pos 3000"), "OK");
  ASSERT_EQ(chain_.Control("set 1 2 maxspeed 9000"), "OK");
  // 3000 native units, so 0.15 mm. The untyped and the typed read below are both held against it.
  const double posMm = Convert(1, "pos", 3000, kMm, true);

  // Numbers in units: axis 1's value of a device setting converts on the device.
  std::vector<dto::value_ptr<dto::AsciiGetSetting>> entries;
  entries.push_back(Entry("pos", {1}, kMm));
  // The axes are listed backwards on purpose of the check below: values[0] must be axis 2's 9000,
  // about 0.2747 mm/s, and not axis 1's 153600.
  entries.push_back(Entry("maxspeed", {2, 1}, kMmPerSecond));
  entries.push_back(Entry("system.voltage", {}));
  // The vector is moved from here and used again below. Its state after the move is unspecified,
  // so each later block starts with clear() before it pushes new entries.
  auto req = Many(std::move(entries));
  auto numbers = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  ASSERT_TRUE(numbers.ok()) << numbers.message();
  ASSERT_EQ(numbers.record.results.size(), 3u);
  EXPECT_DOUBLE_EQ(numbers.record.results[0]->values.at(0), posMm);
  EXPECT_EQ(numbers.record.results[0]->unit, kMm);
  EXPECT_DOUBLE_EQ(numbers.record.results[1]->values.at(0), Convert(2, "maxspeed", 9000, kMmPerSecond, true));
  EXPECT_EQ(numbers.record.results[2]->values, (std::vector<double>{48.1}));
  EXPECT_EQ(numbers.record.results[2]->unit, "");
  // An axis number beyond the device's axes.
  entries.clear();
  entries.push_back(Entry("pos", {3}));
  req = Many(std::move(entries));
  auto beyond = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  EXPECT_EQ(beyond.error(), dto::Errors::InvalidArgument);
  EXPECT_EQ(beyond.message(), "Invalid axis number 3 on a device with 2 axes");
  // A conversion that fails names the value.
  entries.clear();
  entries.push_back(Entry("resolution", {2}, kMm));
  req = Many(std::move(entries));
  // "resolution" has no conversion, as the unit conversion query of another test shows. The read
  // fails as a whole, and the message gives the axis from the entry's list, 2, not a position in
  // the answer.
  auto failed = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  EXPECT_EQ(failed.error(), dto::Errors::ConversionFailed);
  EXPECT_EQ(failed.message(), "Could not convert setting \"resolution\" of axis 2 to \"Length:millimetres\"");

  // Typed: each entry as the single typed read gives it.
  entries.clear();
  entries.push_back(Entry("pos", {1}, kMm));
  entries.push_back(Entry("comm.alert", {}));
  entries.push_back(Entry("device.name", {0}));
  entries.push_back(Entry("maxspeed", {2, 1}));
  req = Many(std::move(entries));
  auto typed = CallFor<dto::GetSettingsTypedResponse>("device/get_many_settings_typed", &req, mode());
  ASSERT_TRUE(typed.ok()) << typed.message();
  ASSERT_EQ(typed.record.values.size(), 4u);
  ASSERT_EQ(typed.record.values[0]->values.size(), 1u);
  EXPECT_EQ(typed.record.values[0]->values[0]->variantValueType, "double");
  EXPECT_DOUBLE_EQ(typed.record.values[0]->values[0]->doubleValue, posMm);
  EXPECT_EQ(typed.record.values[0]->unit, kMm);
  ASSERT_EQ(typed.record.values[1]->values.size(), 1u);
  EXPECT_EQ(typed.record.values[1]->values[0]->variantValueType, "bool");
  EXPECT_TRUE(typed.record.values[1]->values[0]->boolValue);
  ASSERT_EQ(typed.record.values[2]->values.size(), 1u);
  EXPECT_EQ(typed.record.values[2]->values[0]->stringValue, "QK-C2");
  // Two axes in one entry give two typed values in one result, again in the entry's order: axis
  // 2's 9000 first, then axis 1's 153600. Entries without an axis list, or with {0}, gave one
  // value each above.
  ASSERT_EQ(typed.record.values[3]->values.size(), 2u);
  EXPECT_EQ(typed.record.values[3]->values[0]->int64Value, 9000);
  EXPECT_EQ(typed.record.values[3]->values[1]->int64Value, 153600);
  // A unit on a type that does not convert.
  entries.clear();
  entries.push_back(Entry("comm.alert", {}, kMm));
  req = Many(std::move(entries));
  auto refused = CallFor<dto::GetSettingsTypedResponse>("device/get_many_settings_typed", &req, mode());
  EXPECT_EQ(refused.error(), dto::Errors::NotSupported);
  EXPECT_EQ(refused.message(), "Unit conversion is not supported for setting \"comm.alert\" of type Bool.");

  // The axis form answers only the axis settings, on the request's axis.
  req = Many({}, 2);
  // This entry must leave no trace: the answer below has two values, both from axisSettings. The
  // untyped axis form behaves differently and answers the entries of both lists, with this one
  // first.
  req.settings.push_back(Entry("device.name", {}));
  req.axisSettings.push_back(AxisEntry("maxspeed"));
  req.axisSettings.push_back(AxisEntry("pos", kMm));
  auto axis = CallFor<dto::GetAxisSettingsTypedResponse>("device/get_many_axis_settings_typed", &req, mode());
  ASSERT_TRUE(axis.ok()) << axis.message();
  ASSERT_EQ(axis.record.values.size(), 2u);
  EXPECT_EQ(axis.record.values[0]->setting, "maxspeed");
  EXPECT_EQ(axis.record.values[0]->value->int64Value, 9000);
  EXPECT_EQ(axis.record.values[1]->setting, "pos");
  EXPECT_EQ(axis.record.values[1]->value->variantValueType, "double");
  // Axis 1 stands at 3000 and axis 2 was not moved, so a 0 here proves that the request's axis 2
  // was read.
  EXPECT_DOUBLE_EQ(axis.record.values[1]->value->doubleValue, 0);

  // Units need identification: device 2 was never identified.
  req = Many({});
  req.device = 2;
  req.settings.push_back(Entry("pos", {1}, kMm));
  auto unidentified = CallFor<dto::GetSettingResults>("device/get_many_settings", &req, mode());
  EXPECT_EQ(unidentified.error(), dto::Errors::DeviceNotIdentified);
  EXPECT_EQ(unidentified.message(),
            "Cannot perform this operation. Device number 2 is not identified. Call device.identify() to enable "
            "this operation.");
}

// Typed reads one by one: a rejected setting fails the read where its value
// is needed, and a failure that ends the read before a setting was reached
// is the answer, never an empty success.
TEST_P(IdentifiedSettings, TypedReadOneByOneAnswersTheReadFailure) {
  // The device's limits are read along with the first read of many settings and not again by the
  // next, so the limit has to be gone before the first such call. Without it the settings are
  // asked for one at a time.
  ASSERT_EQ(chain_.Control("unset 1 0 get.settings.max"), "OK");
  Identify();
  std::vector<dto::value_ptr<dto::AsciiGetSetting>> entries;
  entries.push_back(Entry("system.voltage", {}));
  // The setting before it can be read, yet the typed read fails as a whole with the device's
  // BadCommand. The untyped read of the same pair fails with InvalidData and "returned no value"
  // instead, so the two forms must not be expected to agree.
  entries.push_back(Entry("no.such", {}));
  auto req = Many(std::move(entries));
  auto r = CallFor<dto::GetSettingsTypedResponse>("device/get_many_settings_typed", &req, mode());
  EXPECT_EQ(r.error(), dto::Errors::BadCommand);
  EXPECT_EQ(r.message(),
            "BADCOMMAND: All requested setting were incorrect or invalid; a firmware update may be required.");
  // Without the rejected setting the values come.
  req.settings.pop_back();
  req.settings.push_back(Entry("maxspeed", {2}));
  r = CallFor<dto::GetSettingsTypedResponse>("device/get_many_settings_typed", &req, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r.record.values.size(), 2u);
  ASSERT_EQ(r.record.values[0]->values.size(), 1u);
  EXPECT_EQ(r.record.values[0]->values[0]->doubleValue, 48.1);
  EXPECT_EQ(r.record.values[1]->values.at(0)->int64Value, 153600);

  // The connection closes at the first command: device-scope entries only.
  req.settings.clear();
  req.settings.push_back(Entry("system.voltage", {}));
  req.settings.push_back(Entry("device.name", {0}));
  // Armed right before the call because it takes effect on the next command to device 1. It also
  // has to stay at the end of the test, since the connection is gone afterwards.
  ASSERT_EQ(chain_.Control("next 1 disconnect"), "OK");
  r = CallFor<dto::GetSettingsTypedResponse>("device/get_many_settings_typed", &req, mode());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), dto::Errors::ConnectionFailed) << r.message();
}

// A TEST_P body does not run until its suite is instantiated. The two parameters reach the calls
// through mode(), so each test above runs once per encoding, on a fixture object of its own.
INSTANTIATE_TEST_SUITE_P(Modes, IdentifiedSettings, ::testing::Values(0, 1), ModeName);

}  // namespace settingsidentifiedtest
