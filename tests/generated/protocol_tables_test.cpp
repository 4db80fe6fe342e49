/*
 * Checks the generated lookup tables against values written out by hand: parameter types, binary
 * settings, warning flags and a few small word maps. Parameter type lookups get the most
 * attention, because names missing from the fixed rows are resolved by a naming rule and must give
 * the same answer when asked again or from several threads. The other tables are constant, so
 * their tests pin sizes, order, chosen rows and the fallback for unknown input.
 */
#include "generated/protocol_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dto/enums.h"

namespace {

using namespace generated;

TEST(GeneratedParamTypes, FixedRowsHaveTheirKindAndPlaces) {
  struct Case {
    const char* name;
    SettingType kind;
    int32_t places;
  };
  const Case cases[] = {
      {"Bool", "Bool", 0},        {"Enum", "Int", 0},          {"Uint", "Int", 0},
      {"Token", "String", 0},     {"IPv4Address", "String", 0}, {"IPv4Mask", "String", 0},
      {"MACAddress", "String", 0}, {"Int16DP1", "Float", 1},    {"Int64DP9", "Float", 9},
      {"Uhalves32", "Float", 1},  {"UTenths", "Float", 1},      {"Utenths", "Float", 1},
      {"Tenths", "Float", 1},     {"Uint16DP2", "Float", 2},    {"UintDP1", "Float", 1},
  };
  for (const Case& c : cases) {
    auto [info, found] = GetParamTypeInfo(c.name);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(info.Name, c.name);
    EXPECT_EQ(info.SettingType, c.kind) << c.name;
    EXPECT_EQ(info.DecimalPlaces, c.places) << c.name;
  }
  auto fixed = FixedParamTypes();
  // The set drops duplicates, so 32 rows and 32 distinct names together prove that no name is
  // listed twice.
  EXPECT_EQ(fixed.size(), 32u);
  std::set<std::string> names;
  for (const auto& row : fixed) names.insert(row.Name);
  EXPECT_EQ(names.size(), 32u);
}

// These names have no fixed row, so only the number after DP is known. Int16DP1 is a fixed Float
// row, for instance, while Int16DP2 gives 2 places and the unknown kind.
TEST(GeneratedParamTypes, DecimalPlacesRuleIsRememberedAsUnknownKind) {
  struct Case {
    const char* name;
    int32_t places;
  };
  for (const Case& c : {Case{"Int16DP2", 2}, Case{"Int32DP5", 5}, Case{"UintDP4", 4},
                        Case{"Int96DP2", 2}, Case{"Uint64DP12", 12}}) {
    auto [info, found] = GetParamTypeInfo(c.name);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(info, (ParamTypeInfo{c.name, c.places, kSettingTypeUnknown}));
    // The second lookup must equal the first, whether it is computed again or remembered.
    auto [again, foundAgain] = GetParamTypeInfo(c.name);
    EXPECT_TRUE(foundAgain);
    EXPECT_EQ(again, info);
  }
}

TEST(GeneratedParamTypes, NamesOutsideTheRuleAreNotFound) {
  // Each name breaks the rule in one way: no digits, a non-digit, wrong case, another prefix, a
  // trailing space, a one-digit width, a number too large for int32_t, or nothing at all.
  for (const char* name : {"Int32DP", "Int32DPx", "int32DP2", "Float32DP2", "Int32DP2 ", "Int7DP2",
                           "Int32DP99999999999", ""}) {
    auto [info, found] = GetParamTypeInfo(name);
    EXPECT_FALSE(found) << name;
    EXPECT_EQ(info, ParamTypeInfo{});
  }
  auto [info, err] = GetParamTypeInfoOrError("Int32DP");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dto::Errors::NotSupported);
  EXPECT_EQ(err->Message(),
            "Unknown argument type 'Int32DP' received from database. Please update the library.");
  auto [ok, none] = GetParamTypeInfoOrError("Int32DP3");
  EXPECT_FALSE(none);
  EXPECT_EQ(ok.DecimalPlaces, 3);
}

TEST(GeneratedParamTypes, ConcurrentLookupsOfNewNamesAgree) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed here.
  std::vector<std::vector<ParamTypeInfo>> seen(8);
  for (size_t t = 0; t < seen.size(); t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        // Gives 50 names, Int32DP100 to Int32DP149, each asked for four times by each of the eight
        // threads.
        std::string name = "Int32DP" + std::to_string(100 + i % 50);
        seen[t].push_back(GetParamTypeInfo(name).first);
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& list : seen)
    for (size_t i = 0; i < list.size(); i++) EXPECT_EQ(list[i].DecimalPlaces, 100 + int32_t(i % 50));
}

TEST(GeneratedParamTypes, NameWithoutKindStopsTheBuild) {
  const generated::detail::SettingTypePair kinds[] = {{"Int32", kSettingTypeInt}};
  // Int8 has places but no kind. The valid Int32 row must not survive either: a fault leaves the
  // table empty.
  const generated::detail::DecimalPlacesPair places[] = {{"Int32", 0}, {"Int8", 0}};
  auto [rows, fault] = generated::detail::BuildParamTypeTable(kinds, places);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(fault,
            "missing SettingType mapping for DB param type \"Int8\" (add it to "
            "dbParamTypeToSettingType in setting_type)");
}

TEST(GeneratedBinarySettings, IndexIsTheEnumerationValue) {
  auto list = BinarySettings();
  ASSERT_EQ(list.size(), 65u);
  EXPECT_EQ(list[0], (BinarySetting{"Acceleration", 0, 43}));
  EXPECT_EQ(list[17], (BinarySetting{"Current Position", 60, 45}));
  EXPECT_EQ(list[55], (BinarySetting{"Peripheral Serial Number", 86, 86}));
  EXPECT_EQ(list[63], (BinarySetting{"Status", 54, 0}));
  EXPECT_EQ(list[64], (BinarySetting{"Target Speed", 0, 42}));
  for (size_t i = 0; i < list.size(); i++) {
    // Zero means the command is absent, as in Status (54, 0) or Acceleration (0, 43); a row with
    // neither would be unusable.
    EXPECT_TRUE(list[i].GetCommand != 0 || list[i].SetCommand != 0) << list[i].Name;
    EXPECT_EQ(list[i].Name, dto::BinarySettingName(static_cast<dto::BinaryBinarySettings>(i)));
  }
  EXPECT_EQ(GetBinarySetting(63)->Name, "Status");
  // With 65 rows the last valid index is 64, so this is the first one past the end.
  EXPECT_FALSE(GetBinarySetting(65));
  EXPECT_FALSE(GetBinarySetting(-1));
}

TEST(GeneratedWarningFlags, OrderAndDescriptions) {
  auto flags = WarningFlags();
  ASSERT_EQ(flags.size(), 34u);
  EXPECT_EQ(flags.front().Flag, "FF");
  EXPECT_EQ(flags[18].Flag, "WL");
  EXPECT_EQ(flags.back().Flag, "NB");
  EXPECT_EQ(WarningFlagDescription("FF"), "Critical System Error");
  EXPECT_EQ(WarningFlagDescription("NB"), "Device in Firmware Update Mode");
  EXPECT_FALSE(WarningFlagDescription("ZZ"));
  std::set<std::string_view> unique;
  for (const auto& f : flags) unique.insert(f.Flag);
  EXPECT_EQ(unique.size(), 34u);
}

TEST(GeneratedSmallMaps, Words) {
  EXPECT_EQ(AxisTypeForDimension("Length"), dto::AsciiAxisType::Linear);
  EXPECT_EQ(AxisTypeForDimension("Angle"), dto::AsciiAxisType::Rotary);
  EXPECT_EQ(AxisTypeForDimension("Velocity"), dto::AsciiAxisType::Unknown);
  EXPECT_EQ(DigitalOutputActionWord(dto::AsciiDigitalOutputAction::Off), "0");
  EXPECT_EQ(DigitalOutputActionWord(dto::AsciiDigitalOutputAction::On), "1");
  EXPECT_EQ(DigitalOutputActionWord(dto::AsciiDigitalOutputAction::Toggle), "t");
  EXPECT_EQ(DigitalOutputActionWord(dto::AsciiDigitalOutputAction::Keep), "k");
  // A value outside the enumeration yields an empty word instead of failing.
  EXPECT_EQ(DigitalOutputActionWord(static_cast<dto::AsciiDigitalOutputAction>(9)), "");
  EXPECT_EQ(BinaryMoveCommand("abs"), 20);
  EXPECT_EQ(BinaryMoveCommand("rel"), 21);
  EXPECT_EQ(BinaryMoveCommand("vel"), 22);
  EXPECT_EQ(BinaryMoveCommand("max"), 0);
  EXPECT_EQ(BinaryDeviceTypeForDimension("Angle"), dto::BinaryDeviceType::Rotary);
  EXPECT_EQ(BinaryDeviceTypeForDimension(""), dto::BinaryDeviceType::Unknown);
}

}  // namespace
