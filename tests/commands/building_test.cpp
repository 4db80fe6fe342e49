// Command texts built from templates, with unit conversion, rounding and
// decimal places, whatever the host's locale.
#include "commands/building.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "devicedb/tables.h"
#include "units/units.h"

namespace buildingtest {

namespace dbdto = dbservice::dto;
using commands::CommandArgImpl;
using common::ConversionMode;
using W = std::vector<std::string>;

// Leaves IsParam and IsCommand at their defaults, so a node made here is a fixed word at which a
// template may not end unless the caller sets IsCommand afterwards.
dbdto::CommandNode Node(std::string word, std::vector<dbdto::CommandNode> children = {}) {
  dbdto::CommandNode n;
  n.Command = std::move(word);
  n.Nodes = std::move(children);
  return n;
}

// Builds a parameter node, the one that a "?" in a template stands for. dim refers to a row id of
// the conversion table (1 to 3 in Axis), and 0 marks a slot without unit conversion. isCommand
// says whether a template may end at this slot; children continue the template after it.
dbdto::CommandNode Slot(std::string type, int32_t dim, bool isCommand, std::vector<dbdto::CommandNode> children = {}) {
  dbdto::CommandNode n = Node("value", std::move(children));
  n.IsParam = true;
  n.IsCommand = isCommand;
  n.ParamType = std::move(type);
  n.ContextualDimensionID = dim;
  return n;
}

// A settings row carries the same two facts as a parameter slot, the type and the dimension id, so
// "set" templates can be converted and rounded like the commands in the tree.
dbdto::SettingsTableRow Setting(std::string name, std::string type, int32_t dim) {
  dbdto::SettingsTableRow r;
  r.Name = std::move(name);
  r.ParamType = std::move(type);
  r.ContextualDimensionID = dim;
  return r;
}

// An axis: position in 1e7 native units per metre, velocity in 1.6384e7 per
// m/s, acceleration in 10 per m/s², and a command tree and settings table
// over them.
struct Axis {
  units::units registry;
  ioc::CommandIssuingInfo info;

  Axis() {
    // The ids 1, 2 and 3 are what Slot and Setting name as dim, so a change here must be carried
    // through the tree and the settings below. The last number in each row is native units per
    // base unit: 0.0125 m times 1e7 gives 125000.
    info.ConversionTable = registry.GetConversionTable(
        dbdto::ConversionTable{{{1, "position", "Length", "linear", 1e7},
                                {2, "velocity", "Velocity", "linear", 1.6384e7},
                                {3, "acceleration", "Acceleration", "linear", 10}}},
        0);
    auto root = std::make_shared<dbdto::CommandNode>();
    // "move max" takes no argument, so the word itself must be marked as a command. Node does not
    // do that, which is why this one is built apart from the others.
    dbdto::CommandNode max = Node("max");
    max.IsCommand = true;
    // Only nodes with IsCommand end a valid template: "move abs ?" is accepted, while "move abs"
    // stops on an unmarked word and is refused in the failure test. The Uint8 slot under "io set
    // do" is unmarked too, because a second slot has to follow it. "odd" has a type that the
    // library does not know, to reach that error through the tree.
    root->Nodes = {
        Node("move", {Node("abs", {Slot("Int32", 1, true)}), Node("rel", {Slot("Int32DP3", 1, true)}),
                      Node("vel", {Slot("Int32", 2, true)}), max}),
        Node("io", {Node("set", {Node("do", {Slot("Uint8", 0, false, {Slot("Int16DP1", 0, true)})})})}),
        Node("odd", {Slot("Float99", 1, true)}),
    };
    info.CommandTree = devicedb::NewCommandTree(root);
    auto settings = std::make_shared<dbdto::SettingsTable>();
    // Two rows exist for the error paths: "comm.address" has dimension 0 and so no conversion, and
    // "weird" has an unknown type. "limit.max" has two decimal places, which shows that settings
    // are rounded by their type as well.
    settings->Rows = {Setting("pos", "Int64", 1), Setting("accel", "Uint16", 3), Setting("comm.address", "Uint8", 0),
                      Setting("weird", "Float99", 1), Setting("limit.max", "Int32DP2", 1)};
    info.SettingsTable = devicedb::NewSettingsTable(settings);
  }
};

// Each value is scaled to native units, rounded to the decimals of the slot's type and printed
// with exactly that many. For "move rel", 1.23456 micrometres is 1.23456e-6 m, times 1e7 is
// 12.3456, and DP3 makes it 12.346; a plain 2 becomes 2.000.
TEST(CommandBuilding, TemplatesBecomeExactTexts) {
  Axis axis;
  struct Case {
    W words;
    std::vector<CommandArgImpl> args;
    const char* text;
  };
  // Arguments pair with the "?" words from left to right. The last rows on "accel" show that an
  // exact 0 is allowed there; what the failure test refuses is a nonzero value that rounds to 0.
  const Case cases[] = {
      {{"move", "abs", "?"}, {{12.5, "Length:millimetres"}}, "move abs 125000"},
      {{"move", "abs", "?"}, {{1, "Length:inches"}}, "move abs 254000"},
      {{"move", "abs", "?"}, {{3.7}}, "move abs 4"},  // no unit: still rounded by the slot's type
      {{"move", "abs", "?"}, {{-2.5}}, "move abs -3"},
      {{"move", "abs", "?"}, {{0.00005, "Length:millimetres"}}, "move abs 1"},  // 0.5 rounds away from zero
      {{"move", "rel", "?"}, {{1.23456, "Length:micrometres"}}, "move rel 12.346"},
      {{"move", "rel", "?"}, {{2}}, "move rel 2.000"},
      {{"move", "vel", "?"}, {{1, "Velocity:millimetres per second"}}, "move vel 16384"},
      {{"move", "max"}, {}, "move max"},
      // The ends of each type's range.
      {{"move", "abs", "?"}, {{2147483647}}, "move abs 2147483647"},
      {{"move", "abs", "?"}, {{-2147483648.0}}, "move abs -2147483648"},
      {{"move", "rel", "?"}, {{-2147483.648}}, "move rel -2147483.648"},
      {{"set", "accel", "?"}, {{65535}}, "set accel 65535"},
      {{"set", "pos", "?"}, {{1, "Length:millimetres"}}, "set pos 10000"},
      {{"set", "limit.max", "?"}, {{0.123456, "Length:millimetres"}}, "set limit.max 1234.56"},
      {{"set", "unknown", "?"}, {{1.25}}, "set unknown 1.25"},  // sent as given
      {{"set", "accel", "?"}, {{0, "Acceleration:millimetres per second squared"}}, "set accel 0"},
      {{"set", "accel", "?"}, {{1, "Acceleration:metres per second squared"}}, "set accel 10"},
      {{"io", "set", "do", "?", "?"}, {{3}, {1.26}}, "io set do 3 1.3"},
  };
  // A fatal assert ends the whole test, so the rows after the first one that returns an error are
  // not tried; a wrong text alone lets the loop go on.
  for (const Case& c : cases) {
    auto [text, err] = commands::BuildCommand(c.words, c.args, &axis.info);
    ASSERT_FALSE(err) << c.text << ": " << err->Message();
    EXPECT_EQ(text, c.text);
  }
}

// The message is compared whole, so any change of wording in the library has to be made here too.
// The kind is checked apart from it, because several causes share one: ConversionFailed covers
// wrong dimensions, unknown units, overflow and values out of range.
TEST(CommandBuilding, FailuresNameWhatIsWrong) {
  Axis axis;
  struct Case {
    W words;
    std::vector<CommandArgImpl> args;
    dto::Errors kind;
    const char* message;
  };
  // The range is judged after scaling and rounding. 2147483647.5 rounds to 2147483648, one past
  // the end of Int32; 250 m becomes 2.5e9, past it too. 9223372036854775807 has no exact double
  // and is stored as 2 to the 63rd, the first value Int64 cannot hold, so the message shows
  // ...808. The 0.0001 mm/s² row scales to 0.000001, which rounds to the forbidden 0.
  const Case cases[] = {
      {{"move", "abs", "?"}, {{1}, {2}}, dto::Errors::InvalidArgument,
       "Number of arguments provided (2) does not match number of arguments in command template [move abs ?]."},
      {{"move", "abs", "?"}, {}, dto::Errors::InvalidArgument,
       "Number of arguments provided (0) does not match number of arguments in command template [move abs ?]."},
      {{"set", "pos"}, {}, dto::Errors::InvalidArgument,
       "Set command should be followed by a setting name and a value. Got \"set pos\"."},
      {{"set", "pos", "5"}, {}, dto::Errors::InvalidArgument,
       "Set command should be followed by a setting name and a value. Got \"set pos 5\"."},
      {{"set", "?", "?"}, {{1}, {2}}, dto::Errors::InvalidArgument,
       "Set command should be followed by a setting name and a value. Got \"set ? ?\"."},
      {{"set", "unknown", "?"}, {{1.25, "Length:millimetres"}}, dto::Errors::NotSupported,
       "Setting name \"unknown\" not found."},
      {{"home", "now"}, {}, dto::Errors::NotSupported, "Command with template \"home now\" not supported."},
      {{"move", "abs"}, {}, dto::Errors::NotSupported, "Command with template \"move abs\" not supported."},
      {{"io", "set", "do", "?", "?"}, {{3, "Length:millimetres"}, {1}}, dto::Errors::ConversionFailed,
       "Command argument index 0 does not support unit conversion."},
      {{"move", "abs", "?"}, {{1, "Angle:degrees"}}, dto::Errors::ConversionFailed,
       "Invalid units: Angle:degrees. Provide units of dimension Length."},
      {{"move", "abs", "?"}, {{1, "Length:furlongs"}}, dto::Errors::ConversionFailed, "Unknown unit: Length:furlongs"},
      {{"set", "accel", "?"}, {{0.0001, "Acceleration:millimetres per second squared"}}, dto::Errors::ConversionFailed,
       "The result of conversion and rounding is a forbidden value. Acceleration cannot be 0. Provided value: "
       "0.000100 Acceleration:millimetres per second squared."},
      {{"set", "weird", "?"}, {{1}}, dto::Errors::NotSupported,
       "Unknown argument type 'Float99' received from database. Please update the library."},
      {{"odd", "?"}, {{1, "Length:metres"}}, dto::Errors::NotSupported,
       "Unknown argument type 'Float99' received from database. Please update the library."},
      // Values that are no finite number never reach a device.
      {{"move", "abs", "?"}, {{NAN}}, dto::Errors::ConversionFailed,
       "The value NaN cannot be sent to the device: it is not a finite number in native units."},
      {{"move", "abs", "?"}, {{1e308, "Length:inches"}}, dto::Errors::ConversionFailed,
       "The conversion of 1e+308 Length:inches gives no finite number."},
      // Nor do values outside the range of the slot's integer type.
      {{"move", "abs", "?"}, {{2147483647.5}}, dto::Errors::ConversionFailed,
       "The value 2147483647.5 cannot be sent to the device: it is outside the range of its type Int32."},
      {{"move", "abs", "?"}, {{250, "Length:metres"}}, dto::Errors::ConversionFailed,
       "The value 250 Length:metres cannot be sent to the device: it is outside the range of its type Int32."},
      {{"move", "rel", "?"}, {{2147483.648}}, dto::Errors::ConversionFailed,
       "The value 2147483.648 cannot be sent to the device: it is outside the range of its type Int32DP3."},
      {{"set", "accel", "?"}, {{-1}}, dto::Errors::ConversionFailed,
       "The value -1 cannot be sent to the device: it is outside the range of its type Uint16."},
      {{"set", "pos", "?"}, {{9223372036854775807.0}}, dto::Errors::ConversionFailed,
       "The value 9223372036854775808 cannot be sent to the device: it is outside the range of its type Int64."},
  };
  // BuildCommand returns its text and error together, so each row also checks that no half-built
  // command comes back beside an error.
  for (const Case& c : cases) {
    auto [text, err] = commands::BuildCommand(c.words, c.args, &axis.info);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err->Type(), c.kind) << c.message;
    EXPECT_EQ(err->Message(), c.message);
    EXPECT_EQ(text, "");
  }
}

TEST(CommandBuilding, WithoutIssuingInformation) {
  auto [text, err] = commands::BuildCommand(W{"tool", "?", "?", "?", "?", "?x", "??"},
                                            std::vector<CommandArgImpl>{{1.5}, {100}, {1e-13}, {-0.25}}, nullptr);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(text, "tool 1.5 100 0 -0.25 ?x ??");
  // A unit needs the conversion table, so naming one without info is an error and the value is not
  // sent unconverted.
  auto [none, unitErr] =
      commands::BuildCommand(W{"tool", "?"}, std::vector<CommandArgImpl>{{1, "Length:metres"}}, nullptr);
  ASSERT_TRUE(unitErr);
  EXPECT_EQ(unitErr->Type(), dto::Errors::NotSupported);
  EXPECT_EQ(unitErr->Message(), "Unit conversion information is not available");
  EXPECT_EQ(commands::BuildCommand(W{"say", "hello"}, std::vector<CommandArgImpl>{}, nullptr).first, "say hello");
}

TEST(CommandBuilding, SingleValueConversions) {
  Axis axis;
  const W abs{"move", "abs", "?"};
  struct Case {
    ConversionMode mode;
    double value;
    double expected;
  };
  // 0.00123456 mm is 1.23456e-6 m, which is 12.3456 in native units; the rounded mode makes it 12
  // for the Int32 slot. FromNative goes the other way: 125000 divided by 1e7 is 0.0125 m, or 12.5
  // mm.
  for (const Case& c : {Case{ConversionMode::ToNative, 0.00123456, 12.3456}, Case{ConversionMode::ToNativeRounded, 0.00123456, 12},
                        Case{ConversionMode::FromNative, 125000, 12.5}}) {
    auto [v, err] = commands::ConvertUnitsForCommandArg(abs, &axis.info, 0, c.value, "Length:millimetres", c.mode);
    ASSERT_FALSE(err);
    EXPECT_NEAR(v, c.expected, 1e-9);
  }
  EXPECT_EQ(commands::ConvertUnitsForCommandArg(abs, &axis.info, 0, 2.5, "", ConversionMode::ToNativeRounded).first, 3);
  // The index counts the "?" slots from 0, not the words. This template has one slot, so 0 is its
  // only valid index, and 1 and -1 are the nearest values on either side of it.
  for (int32_t index : {1, -1}) {
    auto [v, err] = commands::ConvertUnitsForCommandArg(abs, &axis.info, index, 1, "", ConversionMode::ToNative);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
    EXPECT_EQ(err->Message(),
              "Argument index " + std::to_string(index) + " is out of range for command template [move abs ?].");
  }

  // An unknown setting has no type to round by, so 7.77 comes back unchanged even in the rounded
  // mode. The known "limit.max" goes to its two decimals: 1234.56.
  EXPECT_EQ(commands::ConvertUnitSetting(&axis.info, "nope", 7.77, "", ConversionMode::ToNativeRounded).first, 7.77);
  EXPECT_EQ(commands::ConvertUnitSetting(&axis.info, "limit.max", 0.123456, "Length:millimetres",
                                         ConversionMode::ToNativeRounded).first,
            1234.56);
  EXPECT_NEAR(commands::ConvertUnitSetting(&axis.info, "pos", 10000, "Length:millimetres", ConversionMode::FromNative).first,
              1, 1e-12);
  struct Fail {
    const char* setting;
    const char* message;
  };
  // Once a unit is named, the missing conversion is an error. The two messages tell apart a
  // setting that is not in the table and one that is there with dimension 0. For an unknown
  // setting the kind is ConversionFailed here, but NotSupported from BuildCommand.
  for (const Fail& f : {Fail{"nope", "Conversion information not found for setting \"nope\"."},
                        Fail{"comm.address", "Conversion not available for setting \"comm.address\"."}}) {
    auto [v, err] = commands::ConvertUnitSetting(&axis.info, f.setting, 1, "Length:metres", ConversionMode::ToNative);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Type(), dto::Errors::ConversionFailed);
    EXPECT_EQ(err->Message(), f.message);
  }
  EXPECT_EQ(commands::GetSettingInfo(&axis.info, "accel").first, (common::ParamInfo{3, "Uint16"}));
}

TEST(CommandBuilding, DescriptorsOfTheSlotsAndBaseUnits) {
  Axis axis;
  // The result has one entry per "?" slot. decimalPlaces comes from the slot's type, 3 for
  // Int32DP3, while the shared table row keeps -1; writing into that row would leak one slot's
  // decimals into every other user of the dimension.
  auto [rel, err] = commands::GetCommandUnitConversions(W{"move", "rel", "?"}, &axis.info);
  ASSERT_FALSE(err);
  ASSERT_EQ(rel.size(), 1u);
  ASSERT_TRUE(rel[0]);
  EXPECT_EQ(rel[0]->dimension, "Length");
  EXPECT_EQ(rel[0]->conversionFunction, "linear");
  EXPECT_EQ(rel[0]->scale, 1e7);
  EXPECT_EQ(rel[0]->decimalPlaces, 3);
  EXPECT_EQ(axis.info.ConversionTable->GetConversionData(1).first.decimalPlaces, -1);  // the table's copy is untouched
  // Slots with dimension 0 still take their place in the result, as empty entries, so an
  // argument's index stays valid as an index into it. Test an entry before reading through it.
  auto [io, ioErr] = commands::GetCommandUnitConversions(W{"io", "set", "do", "?", "?"}, &axis.info);
  ASSERT_FALSE(ioErr);
  EXPECT_EQ(io.size(), 2u);
  EXPECT_FALSE(io[0]);
  EXPECT_FALSE(io[1]);
  auto [none, setErr] = commands::GetCommandUnitConversions(W{"set", "unknown", "?"}, &axis.info);
  ASSERT_TRUE(setErr);
  EXPECT_EQ(setErr->Message(), "Setting name \"unknown\" not found.");

  struct Case {
    CommandArgImpl arg;
    double expected;
  };
  // An argument without a unit is taken as native units of the given dimension: 125000 divided by
  // 1e7 is 0.0125 m. One with a unit is converted from that unit, so 12.5 mm gives the same
  // result.
  for (const Case& c : {Case{{125000}, 0.0125}, Case{{12.5, "Length:millimetres"}, 0.0125}, Case{{2, "Length:metres"}, 2}}) {
    auto [base, baseErr] = commands::ConvertToBaseUnits(&axis.info, c.arg, 1);
    ASSERT_FALSE(baseErr);
    EXPECT_NEAR(base.Value, c.expected, 1e-15);
    EXPECT_EQ(base.Unit, "Length:metres");
  }
  auto [bad, badErr] = commands::ConvertToBaseUnits(&axis.info, CommandArgImpl(1, "Angle:degrees"), 1);
  ASSERT_TRUE(badErr);
  EXPECT_EQ(badErr->Message(), "Dimensions of unit Angle:degrees and Length:metres are not compatible.");
}

// A comma-decimal locale: an installed one, or one compiled into a
// temporary directory from the system's locale sources.
std::string CommaLocale() {
  // A successful setlocale switches the whole process, so this search has a side effect: on
  // success the comma locale is already active, and the caller has to set it back.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"})
    if (std::setlocale(LC_ALL, name)) return name;
  // The process id keeps test processes that run at the same time from sharing, and deleting, one
  // directory.
  const std::string dir = ::testing::TempDir() + "qrn_locale_" + std::to_string(getpid());
  const std::string cmd = "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  // A failing exit status alone does not end the attempt; it is given up only when the locale's
  // directory is missing as well.
  if (std::system(cmd.c_str()) != 0 && access((dir + "/de_DE.UTF-8").c_str(), F_OK) != 0) return {};
  // LOCPATH has to be set before the setlocale call below, which would otherwise not look in the
  // temporary directory.
  setenv("LOCPATH", dir.c_str(), 1);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) return "de_DE.UTF-8";
  return {};
}

TEST(CommandBuilding, NumbersIgnoreTheHostLocale) {
  const std::string name = CommaLocale();
  if (name.empty()) GTEST_SKIP() << "no comma-decimal locale can be made here (package locales missing)";
  // Shows that printf formatting really writes a comma now. Without this check the test could pass
  // under a locale that changes nothing.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5") << "the locale " << name << " does not use a decimal comma";

  // All library calls run while the comma locale is active and only keep their results. Their
  // asserts come after the reset below, since a fatal assert returns at once and would leave the
  // locale switched for later tests.
  Axis axis;
  auto [rel, err] = commands::BuildCommand(W{"move", "rel", "?"},
                                           std::vector<CommandArgImpl>{{1.5, "Length:micrometres"}}, &axis.info);
  auto [plain, err2] = commands::BuildCommand(W{"tool", "?"}, std::vector<CommandArgImpl>{{1.5}}, nullptr);
  auto [v, err3] = commands::BuildCommand(W{"set", "accel", "?"},
                                          std::vector<CommandArgImpl>{{0.0001, "Acceleration:millimetres per second squared"}},
                                          &axis.info);
  units::units registry;
  // Called for its error text, which contains a fractional number, so that messages from the units
  // code are covered as well as command texts.
  auto [none, scaleErr] = registry.GetScaledUnitForDimension("Velocity", "Angle:radians");
  std::setlocale(LC_ALL, "C");
  // Removes the directory only when LOCPATH lies under the test's temporary directory; a path from
  // the user's environment that points elsewhere is left alone.
  if (const char* made = std::getenv("LOCPATH"); made && std::string(made).starts_with(::testing::TempDir())) {
    std::system(("rm -rf " + std::string(made)).c_str());
    unsetenv("LOCPATH");
  }
  ASSERT_FALSE(err);
  EXPECT_EQ(rel, "move rel 15.000");
  ASSERT_FALSE(err2);
  EXPECT_EQ(plain, "tool 1.5");
  ASSERT_TRUE(err3);
  EXPECT_NE(err3->Message().find("Provided value: 0.000100 Acceleration"), std::string::npos) << err3->Message();
  ASSERT_TRUE(scaleErr);
  EXPECT_EQ(scaleErr->Message(), "Cannot find unit for dimension Velocity with scale 0.01745329");
}

}  // namespace buildingtest
