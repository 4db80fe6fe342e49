// Records of the unit paths.
#include <gtest/gtest.h>

#include "dto/requests_units.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// The symbol and enumeration pairs are simple one-key records. Units are carried as text of the
// form dimension, colon, name, and no table of units is consulted when a record is written.
TEST(UnitRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"get symbol",
       [] {
         auto r = std::make_unique<UnitGetSymbolRequest>();
         r->unit = "Length:millimetres";
         return r;
       },
       R"({"unit":"Length:millimetres"})", "unit:string"},
      {"symbol",
       [] {
         auto r = std::make_unique<UnitGetSymbolResponse>();
         r->symbol = "\xC2\xB5m/s";
         return r;
       },
       "{\"symbol\":\"\xC2\xB5m/s\"}", "symbol:string"},
      {"get enum",
       [] {
         auto r = std::make_unique<UnitGetEnumRequest>();
         r->symbol = "mm";
         return r;
       },
       R"({"symbol":"mm"})", "symbol:string"},
      {"enum",
       [] {
         auto r = std::make_unique<UnitGetEnumResponse>();
         r->unit = "Angle:degrees";
         return r;
       },
       R"({"unit":"Angle:degrees"})", "unit:string"},
      {"convert unit",
       [] {
         auto r = std::make_unique<UnitConvertUnitRequest>();
         r->value = 1.5;
         // The source and target units differ, so writing them under each other's keys would be
         // noticed.
         r->fromUnit = "Length:metres";
         r->toUnit = "Length:millimetres";
         return r;
       },
       R"({"value":1.5,"fromUnit":"Length:metres","toUnit":"Length:millimetres"})",
       "value:double fromUnit:string toUnit:string"},
  });
}

// Checks one fully filled record in detail, down to the array items and the members of the nested
// conversion, which a list of top-level types would not show.
TEST(UnitRecords, NativeConversionRequestMatchesTheIndependentCodec) {
  UnitConvertNativeRequest r;
  // The request has a single value and a list side by side, and both are written whether or not
  // they are set. The numbers are doubles: 2 is described as 2.0 in the binary form and appears as
  // 2 in the JSON.
  r.value = 2;
  r.values = {1, -0.5};
  r.unit = "Length:millimetres";
  // The conversion belongs to the request. The reference only gives access to it for the lines
  // below and is valid as long as the request keeps this conversion.
  auto& c = r.conversion.emplace();
  c.dimension = "Length";
  c.conversionFunction = "linear";
  c.scale = 0.1;
  // The resolution is optional and becomes an int32 when set. The next test shows it as null when
  // it is missing, while decimalPlaces falls back to 0.
  c.resolution = 64;
  c.decimalPlaces = 2;
  r.round = true;
  auto bytes = r.ToBytes();
  // The bytes are examined next, so a failed encoding ends the test here and prints its reason.
  ASSERT_TRUE(bytes.ok()) << bytes.status.text();
  EXPECT_EQ(testsupport::DescribeBson(bytes.value),
            "value double 2.0\n"
            "values array\n"
            "values.0 double 1.0\n"
            "values.1 double -0.5\n"
            "unit string Length:millimetres\n"
            "conversion document\n"
            "conversion.dimension string Length\n"
            "conversion.conversionFunction string linear\n"
            "conversion.scale double 0.1\n"
            "conversion.resolution int32 64\n"
            "conversion.decimalPlaces int32 2\n"
            "round bool true");
  EXPECT_EQ(testsupport::JsonOf(r),
            R"({"value":2,"values":[1,-0.5],"unit":"Length:millimetres","conversion":{)"
            R"("dimension":"Length","conversionFunction":"linear","scale":0.1,"resolution":64,)"
            R"("decimalPlaces":2},"round":true})");
  // The helper returns a description of what went wrong, and an empty string means the record came
  // through the round trip unchanged.
  EXPECT_EQ(testsupport::RoundTripProblems(r), "");
}

// The conversion is the one member that must be there: absent and null fail with the same text.
// Once it is present, even an incomplete one is accepted and its gaps are filled with defaults.
TEST(UnitRecords, ValidationAndNormalisation) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      {ReencodeJson<UnitConvertNativeRequest>, R"({"unit":"Length:metres"})",
       "FAIL Required property Conversion of UnitConvertNativeRequest is nil"},
      {ReencodeJson<UnitConvertNativeRequest>, R"({"conversion":null})",
       "FAIL Required property Conversion of UnitConvertNativeRequest is nil"},
      {ReencodeJson<UnitConvertNativeRequest>, R"({"conversion":{"dimension":"Length"}})",
       R"({"value":0,"values":[],"unit":"","conversion":{"dimension":"Length",)"
       R"("conversionFunction":"","scale":0,"resolution":null,"decimalPlaces":0},"round":false})"},
  };
  // The rows have no names, so the input is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

// Unicode has two characters that look alike: the Greek letter mu, bytes CE BC, and the micro
// sign, bytes C2 B5. Lookup uses the second, so a symbol typed with the first is converted. Both
// take two bytes, so the length of the symbol does not change.
TEST(UnitRecords, GreekMuIsLookedUpAsTheMicroSign) {
  // The last row shares its first byte, CE, with mu and differs in the second, so a replacement
  // that looked at the first byte alone would damage it. The plain "um" is not taken as a spelling
  // of the micro sign either.
  struct Case {
    const char* symbol;
    const char* looked_up;
  } cases[] = {
      {"\xCE\xBCm", "\xC2\xB5m"},                             // μm
      {"\xC2\xB5m", "\xC2\xB5m"},                             // µm unchanged
      {"\xCE\xBC\xCE\xBCm/s", "\xC2\xB5\xC2\xB5m/s"},         // every one replaced
      {"um", "um"},
      {"", ""},
      {"\xCE\xBD", "\xCE\xBD"},  // another Greek letter is left alone
  };
  for (const auto& c : cases) {
    UnitGetEnumRequest r;
    r.symbol = c.symbol;
    // The normalised text is returned by the call and compared with the expected bytes. A symbol
    // without a mu, including the empty one, has to come back exactly as it went in.
    EXPECT_EQ(r.NormalizedSymbol(), c.looked_up) << c.symbol;
  }
}

}  // namespace
