// Records of the detection, identity, description and command paths.
#include <gtest/gtest.h>

#include "dto/requests_device.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// Builds a descriptor with a fixed function name and one decimal place. resolution is deliberately
// absent from the assignments, so the tests below expect it as null; setting it here would change
// the expected text of both.
value_ptr<UnitConversionDescriptor> Descriptor(const char* dimension, double scale) {
  auto d = make_value<UnitConversionDescriptor>();
  d->dimension = dimension;
  d->conversionFunction = "linear";
  d->scale = scale;
  d->decimalPlaces = 1;
  return d;
}

// Rows run as in the connection tests: name, factory, expected JSON, expected top-level BSON
// types. Nested records and lists show up in the last column only as "document" or "array", so
// their content is pinned by the JSON alone.
TEST(DeviceRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"detect",
       [] {
         auto r = std::make_unique<DeviceDetectRequest>();
         r->interfaceId = 1;
         r->identifyDevices = true;
         // The enum is written as its number, and ProcessController must be 1, the same value that
         // OnlyProcessControllers tests for further down.
         r->type = DeviceType::ProcessController;
         return r;
       },
       R"({"interfaceId":1,"identifyDevices":true,"type":1})",
       "interfaceId:int32 identifyDevices:bool type:int32"},
      {"detect response",
       [] {
         auto r = std::make_unique<DeviceDetectResponse>();
         r->devices = {1, 2, 5};
         return r;
       },
       R"({"devices":[1,2,5]})", "devices:array"},
      {"identify with version",
       [] {
         auto r = std::make_unique<DeviceIdentifyRequest>();
         r->interfaceId = 1;
         r->device = 2;
         // emplace returns a reference to the version held by the request. build is not set and is
         // expected as 0, and the field becomes a document; in the next row, without emplace, the
         // same field is an explicit null.
         auto& v = r->assumeVersion.emplace();
         v.major = 7;
         v.minor = 38;
         return r;
       },
       R"({"interfaceId":1,"device":2,"assumeVersion":{"major":7,"minor":38,"build":0}})",
       "interfaceId:int32 device:int32 assumeVersion:document"},
      {"identify without version",
       [] {
         auto r = std::make_unique<DeviceIdentifyRequest>();
         r->device = 3;
         return r;
       },
       R"({"interfaceId":0,"device":3,"assumeVersion":null})",
       "interfaceId:int32 device:int32 assumeVersion:null"},
      {"forget",
       [] {
         auto r = std::make_unique<ForgetDevicesRequest>();
         r->interfaceId = 4;
         r->exceptDevices = {2};
         return r;
       },
       R"({"interfaceId":4,"exceptDevices":[2]})", "interfaceId:int32 exceptDevices:array"},
      {"renumber",
       [] {
         auto r = std::make_unique<RenumberRequest>();
         r->interfaceId = 1;
         r->device = 3;
         r->address = 9;
         return r;
       },
       R"({"interfaceId":1,"device":3,"address":9})", "interfaceId:int32 device:int32 address:int32"},
      {"to string",
       [] {
         auto r = std::make_unique<AxisToStringRequest>();
         r->interfaceId = 1;
         r->device = 2;
         r->axis = 1;
         r->typeOverride = "Lamp";
         return r;
       },
       R"({"interfaceId":1,"device":2,"axis":1,"typeOverride":"Lamp"})",
       "interfaceId:int32 device:int32 axis:int32 typeOverride:string"},
      {"has command",
       [] {
         auto r = std::make_unique<DeviceHasCommandRequest>();
         r->interfaceId = 1;
         r->device = 2;
         // axis stays unset and is still written, as 0.
         r->command = "get pos";
         r->allowPartial = true;
         return r;
       },
       R"({"interfaceId":1,"device":2,"axis":0,"command":"get pos","allowPartial":true})",
       "interfaceId:int32 device:int32 axis:int32 command:string allowPartial:bool"},
      {"prepare command",
       [] {
         auto r = std::make_unique<PrepareCommandRequest>();
         r->interfaceId = 1;
         r->device = 2;
         r->axis = 1;
         r->commandTemplate = "move abs ?";
         // Parameters are held through value_ptr, so a slot has to be given a Measurement before p
         // can be used to fill it. An empty slot could be stored but is refused on decoding, as
         // the validation test below shows.
         auto& p = r->parameters.emplace_back(make_value<Measurement>());
         p->value = 2.5;
         p->unit = "Length:millimetres";
         return r;
       },
       R"({"interfaceId":1,"device":2,"axis":1,"commandTemplate":"move abs ?",)"
       R"("parameters":[{"value":2.5,"unit":"Length:millimetres"}]})",
       "interfaceId:int32 device:int32 axis:int32 commandTemplate:string parameters:array"},
      {"command unit conversion",
       [] {
         auto r = std::make_unique<GetCommandUnitConversionResponse>();
         r->value.push_back(Descriptor("Length", 0.5));
         return r;
       },
       R"({"value":[{"dimension":"Length","conversionFunction":"linear","scale":0.5,)"
       R"("resolution":null,"decimalPlaces":1}]})",
       "value:array"},
  });
}

// Unlike most lists in these records, the list of conversions may hold nulls. A null slot must be
// neither refused nor dropped: with Length, null, Velocity the last descriptor has to stay at
// index 2, or a reader that goes by position would pair it with the wrong argument.
TEST(DeviceRecords, NullSlotOfACommandConversionStaysInPlace) {
  GetCommandUnitConversionResponse r;
  r.value.push_back(Descriptor("Length", 0.5));
  r.value.push_back(nullptr);
  r.value.push_back(Descriptor("Velocity", 2));
  auto bytes = r.ToBytes();
  ASSERT_TRUE(bytes.ok()) << bytes.status.text();
  // The null slot keeps its own index, value.1, with no fields below it. Descriptor receives the
  // integer 2 as a double, so the scale is written as double 2.0 and not as an int32.
  EXPECT_EQ(testsupport::DescribeBson(bytes.value),
            "value array\n"
            "value.0 document\n"
            "value.0.dimension string Length\n"
            "value.0.conversionFunction string linear\n"
            "value.0.scale double 0.5\n"
            "value.0.resolution null\n"
            "value.0.decimalPlaces int32 1\n"
            "value.1 null\n"
            "value.2 document\n"
            "value.2.dimension string Velocity\n"
            "value.2.conversionFunction string linear\n"
            "value.2.scale double 2.0\n"
            "value.2.resolution null\n"
            "value.2.decimalPlaces int32 1");
  EXPECT_EQ(testsupport::RoundTripProblems(r), "");

  GetCommandUnitConversionResponse back;
  ASSERT_TRUE(back.FromBytes(bytes.value).ok());
  // The size is asserted before indexing, because a list that came back shorter would make the
  // next lines read past its end.
  ASSERT_EQ(back.value.size(), 3u);
  EXPECT_TRUE(back.value[0] && back.value[2]);
  // The middle slot must be an empty pointer, not a descriptor filled with defaults.
  EXPECT_FALSE(back.value[1]);
}

// A missing list and a null list both come back as an empty one, as the rows for exceptDevices and
// devices show. A null item depends on the record: PrepareCommandRequest refuses it even after a
// good first item, while GetCommandUnitConversionResponse keeps it. An optional version stays null
// and is not turned into 0.0.0.
TEST(DeviceRecords, ValidationAndNormalisation) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      {ReencodeJson<DeviceDetectResponse>, R"({"devices":null})", R"({"devices":[]})"},
      {ReencodeJson<ForgetDevicesRequest>, R"({"interfaceId":1})",
       R"({"interfaceId":1,"exceptDevices":[]})"},
      {ReencodeJson<PrepareCommandRequest>, R"({"parameters":null})",
       R"({"interfaceId":0,"device":0,"axis":0,"commandTemplate":"","parameters":[]})"},
      {ReencodeJson<PrepareCommandRequest>, R"({"parameters":[{"value":1},null]})",
       "FAIL Required item in property Parameters of PrepareCommandRequest is nil"},
      {ReencodeJson<GetCommandUnitConversionResponse>, R"({"value":null})", R"({"value":[]})"},
      {ReencodeJson<GetCommandUnitConversionResponse>, R"({"value":[null]})", R"({"value":[null]})"},
      {ReencodeJson<DeviceIdentifyRequest>, R"({"device":1,"assumeVersion":null})",
       R"({"interfaceId":0,"device":1,"assumeVersion":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

// AssumedVersion returns null both when the version is absent and when major, minor and build are
// all 0, so a sender may use 0.0.0 to mean "nothing assumed". One nonzero number is enough to
// count: 0.0.1 and 0.1.0 are assumed versions.
TEST(DeviceRecords, AssumedVersionOnlyWhenSomeNumberIsSet) {
  struct Case {
    const char* json;
    bool assumed;
  } cases[] = {
      {R"({})", false},
      {R"({"assumeVersion":{"major":0,"minor":0,"build":0}})", false},
      {R"({"assumeVersion":{"major":0,"minor":0,"build":1}})", true},
      {R"({"assumeVersion":{"major":0,"minor":1,"build":0}})", true},
      {R"({"assumeVersion":{"major":7,"minor":0,"build":0}})", true},
  };
  for (const auto& c : cases) {
    DeviceIdentifyRequest r;
    // Stops the test if decoding fails, since a half-filled record would make the checks below
    // meaningless.
    ASSERT_TRUE(r.FromBytesJson(c.json).ok()) << c.json;
    const FirmwareVersion* v = r.AssumedVersion();
    EXPECT_EQ(v != nullptr, c.assumed) << c.json;
    if (v) {
      // The pointer must be the very object that GetAssumeVersion exposes, not a copy, so callers
      // should treat it as borrowed from the request.
      EXPECT_EQ(v, r.GetAssumeVersion().get()) << c.json;
    }
  }
}

// The cast puts numbers without a matching case into the enum. Only 1 may switch the filter on; a
// test for "not zero" would wrongly let 2 and -1 through as well.
TEST(DeviceRecords, OnlyTypeOneFiltersForProcessControllers) {
  for (int32_t t : {0, 1, 2, -1}) {
    DeviceDetectRequest r;
    r.type = static_cast<DeviceType>(t);
    EXPECT_EQ(r.OnlyProcessControllers(), t == 1) << t;
  }
}

}  // namespace
