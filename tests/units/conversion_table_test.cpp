// A device's conversion table over the unit registry.
#include "units/conversion_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "devicedb/tables.h"
#include "logging/log.h"
#include "support/log_capture.h"
#include "units/units.h"

namespace conversiontabletest {

namespace dbdto = dbservice::dto;

// Built on the first call and kept until the process ends. The tables made from it refer back to
// this same object, as the GetUnits check at the end shows, so it must outlive them.
const units::units& Registry() {
  static const units::units u;
  return u;
}

// Each row holds an id, a name, a dimension, a conversion function and a scale. Rows 2 and 3 also
// need a resolution, which is given when the table is made. Row 4 has no scale and row 5 names an
// unknown function, so those two stay unusable at any resolution.
dbdto::ConversionTable Rows() {
  return dbdto::ConversionTable{{
      {1, "position", "Length", "linear", 1e7},
      {2, "steps", "Length", "linear-resolution", 100},
      {3, "tilt", "Angle", "tangential-resolution", 1000},
      {4, "force", "Force", "linear", std::nullopt},
      {5, "current", "AC Electric Current", "cubic", 1},
      {6, "angle", "Angle", "linear", 100},
      {7, "period", "Time", "reciprocal", 1000},
  }};
}

// Lines the process log receives while fn runs.
template <class Fn>
std::string Logged(Fn fn) {
  return testsupport::Logged("conversion_table", fn);
}

TEST(ConversionTable, UnusableRowsAreLoggedAndKeptWithoutConversion) {
  std::shared_ptr<ioc::ConversionTable> table;
  // The messages appear while the table is being built, so the building has to happen inside the
  // lambda. The table is assigned by reference to stay usable afterwards.
  const std::string log = Logged([&] { table = Registry().GetConversionTable(Rows(), 0); });
  EXPECT_NE(log.find("No scale for: force\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot use linear-resolution or tangential-resolution functions when resolution is 0.\n"),
            std::string::npos);
  EXPECT_NE(log.find("Unknown conversion function: cubic\n"), std::string::npos);

  auto ids = table->GetContextualDimensionIDs();
  // Sorted so that the check does not depend on the order in which the ids come back.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  // Resolution 0 rules out rows 2 and 3, while rows 4 and 5 fail on their own contents. All four
  // still answer with their names.
  for (int32_t id : {2, 3, 4, 5}) {
    EXPECT_FALSE(table->CanConvert(id)) << id;
    auto [name, found] = table->GetContextualDimensionName(id);
    EXPECT_TRUE(found);
    // Metres are the wrong dimension for tilt, force and current, yet the error is about the
    // missing conversion: that check comes before the one on units.
    auto [v, err] = table->Convert(1, "Length:metres", id);
    ASSERT_TRUE(err) << id;
    EXPECT_EQ(err->Type(), dto::Errors::ConversionFailed);
    EXPECT_EQ(err->Message(), "Conversion not available for dimension: " + name + ". Setup custom unit conversions.");
  }
  EXPECT_EQ(table->GetDimensionName(4), std::make_pair(std::string("Force"), true));
  // A name lookup reports an unknown id through its flag, whereas Convert below reports it as an
  // error.
  EXPECT_EQ(table->GetDimensionName(99), std::make_pair(std::string(), false));
  auto [v, err] = table->Convert(1, "Length:metres", 99);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "Invalid dimension ID: 99.");
  EXPECT_EQ(table->GetSourceData(), Rows());
}

// With resolution 64 the rows 2 and 3 work as well. 12.5 mm is 0.0125 m, times 1e7 gives 125000.
// The tangent of 45 degrees is 1, times 64 and 1000 gives 64000. A period of 2 ms gives 1000 /
// 0.002 = 500000.
TEST(ConversionTable, ConvertsBothWays) {
  auto table = Registry().GetConversionTable(Rows(), 64);
  struct Case {
    double value;
    const char* unit;
    int32_t id;
    double native;
  };
  const Case cases[] = {
      {12.5, "Length:millimetres", 1, 125000},
      {1, "Length:inches", 1, 254000},
      {1, "Length:millimetres", 2, 6.4},  // 64 * 0.001 * 100
      {45, "Angle:degrees", 3, 64000},
      {1, "Angle:radians", 6, 5729.577951308232},
      {2, "Time:milliseconds", 7, 500000},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(table->CanConvert(c.id));
    auto [native, err] = table->Convert(c.value, c.unit, c.id);
    ASSERT_FALSE(err) << c.unit << ": " << err->Message();
    // The tolerance grows with the expected number, since the cases run from 6.4 to 500000.
    EXPECT_NEAR(native, c.native, 1e-9 * std::fabs(c.native)) << c.unit;
    // Starts from the expected native number rather than the one just computed, so an error in one
    // direction cannot cancel out in the other.
    auto [back, err2] = table->ConvertBack(c.native, c.unit, c.id);
    ASSERT_FALSE(err2);
    EXPECT_NEAR(back, c.value, 1e-9 * std::fabs(c.value)) << c.unit;
  }
  auto [v, err] = table->Convert(1, "Angle:degrees", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "Invalid units: Angle:degrees. Provide units of dimension Length.");
  EXPECT_EQ(table->GetBaseUnits(6).first, "Angle:degrees");
  auto [none, baseErr] = table->GetBaseUnits(99);
  ASSERT_TRUE(baseErr);
  EXPECT_EQ(baseErr->Message(), "Cannot find base units for dimension .");
}

TEST(ConversionTable, DescriptorsAreCopiesAndSettingsAreRounded) {
  auto table = Registry().GetConversionTable(Rows(), 64);
  auto [a, errA] = table->GetConversionData(2);
  ASSERT_FALSE(errA);
  EXPECT_EQ(a.dimension, "Length");
  EXPECT_EQ(a.conversionFunction, "linear-resolution");
  EXPECT_EQ(a.scale, 100);
  EXPECT_EQ(a.resolution, 64);
  EXPECT_EQ(a.decimalPlaces, -1);
  // Changing the returned descriptor must not reach the table, so a second read still gives -1.
  a.decimalPlaces = 3;
  EXPECT_EQ(table->GetConversionData(2).first.decimalPlaces, -1);
  // The resolution is filled in only where the function uses it; row 1 is plain linear and has
  // none. Row 4 was never usable and gives an error instead of a descriptor.
  EXPECT_FALSE(table->GetConversionData(1).first.resolution.has_value());
  EXPECT_TRUE(table->GetConversionData(4).second);

  auto settingsRows = std::make_shared<dbdto::SettingsTable>();
  dbdto::SettingsTableRow pos;
  pos.Name = "pos";
  // Ties the setting to the "position" row, whose scale is 1e7 per metre. The parameter type then
  // decides the rounding.
  pos.ContextualDimensionID = 1;
  pos.ParamType = "Int32DP3";
  // Differs from pos in name and type alone, so its failure below can only come from the type.
  dbdto::SettingsTableRow odd = pos;
  odd.Name = "odd";
  odd.ParamType = "Float99";
  settingsRows->Rows = {pos, odd};
  auto settings = devicedb::NewSettingsTable(settingsRows);
  // 0.00123456 mm is 1.23456e-6 m, which gives 12.3456 native units; Int32DP3 keeps three
  // decimals, hence 12.346.
  EXPECT_EQ(table->ConvertSettingValue(*settings, "pos", 0.00123456, "Length:millimetres").first, 12.346);
  EXPECT_EQ(table->ConvertSettingValue(*settings, "missing", 7.77, "").first, 7.77);
  auto [v, err] = table->ConvertSettingValue(*settings, "missing", 7.77, "Length:millimetres");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dto::Errors::NotSupported);
  EXPECT_EQ(err->Message(), "Unable to convert setting value: Setting missing not found.");
  auto [v2, err2] = table->ConvertSettingValue(*settings, "odd", 1, "Length:millimetres");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Message(), "Unknown argument type 'Float99' received from database. Please update the library.");
}

// GetScale works backwards from the size of one native unit. A linear unit of 0.0005 gives 1 /
// 0.0005 = 2000, and the resolution kind divides that by 64. For the tangential kind tan(45
// degrees) is 1, leaving 1 / 64. The reciprocal kind returns the size itself.
TEST(ConversionTable, ScaleOfOneNativeUnit) {
  auto table = Registry().GetConversionTable(Rows(), 64);
  EXPECT_DOUBLE_EQ(table->GetScale("linear", 0.0005).first, 2000);
  EXPECT_DOUBLE_EQ(table->GetScale("reciprocal", 2000).first, 2000);
  EXPECT_DOUBLE_EQ(table->GetScale("linear-resolution", 0.0005).first, 2000.0 / 64);
  EXPECT_DOUBLE_EQ(table->GetScale("tangential-resolution", 45).first, 1.0 / 64);
  auto [v, err] = table->GetScale("cubic", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type(), dto::Errors::InternalError);
  EXPECT_EQ(err->Message(), "Unknown conversion function: cubic");
  // A size of 0, or a resolution of 0, is never divided by.
  EXPECT_EQ(table->GetScale("linear", 0).second->Type(), dto::Errors::ConversionFailed);
  auto noResolution = Registry().GetConversionTable(Rows(), 0);
  EXPECT_EQ(noResolution->GetScale("linear-resolution", 0.001).second->Type(), dto::Errors::ConversionFailed);
  // Compares addresses: the table hands out this very registry, not a copy. The cast brings both
  // pointers to the interface type before they are compared.
  EXPECT_EQ(&table->GetUnits(), static_cast<const ioc::Units*>(&Registry()));
}

}  // namespace conversiontabletest
