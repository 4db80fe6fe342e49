// Records of the G-code translator paths.
#include <gtest/gtest.h>

#include "dto/core_paths.h"
#include "dto/requests_gcode.h"
#include "support/record_decode.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace gcoderequeststest {
using namespace dto;
using testsupport::Make;

// The smallest definition these tests decode successfully. maxSpeed has to be there, as a
// definition without it is refused. The braces around the whole object are missing because Obj
// adds them.
constexpr const char* kDefinition = R"("definition":{"deviceId":1,"axes":[],"maxSpeed":{"value":5}})";
// The same definition after decoding and encoding: the speed's absent unit is now written as null.
// Keep the two constants in step when changing either.
constexpr const char* kDefinitionOut =
    R"("definition":{"deviceId":1,"axes":[],"maxSpeed":{"value":5,"unit":null}})";

// Wraps one or two fragments in braces without adding a separator, so the second must bring its
// own comma: "definition":{...} and ,"config":null give {"definition":{...},"config":null}.
std::string Obj(const std::string& a, const std::string& b = "") { return "{" + a + b + "}"; }

// A row gives a name, a factory for an empty record, the input JSON and the outcome, which is
// either the record encoded again or "FAIL" with the error. Where an input has two faults, the
// expected text settles which check comes first, so reordering the checks in a record breaks rows
// here. Plain lists such as axes and commands turn from absent or null into [], whereas a
// configuration that is absent or null comes back as null.
TEST(GcodeRequestRecords, DecodeInBothEncodings) {
  testsupport::ExpectDecodeTable({
      {"create without definition", MakeRecord<TranslatorCreateRequest>, "{}",
       "FAIL Required property Definition of TranslatorCreateRequest is nil"},
      {"create with definition null", MakeRecord<TranslatorCreateRequest>,
       R"({"definition":null,"config":{"axisMappings":[null]}})",
       "FAIL Required property Definition of TranslatorCreateRequest is nil"},
      {"definition without speed", MakeRecord<TranslatorCreateRequest>, R"({"definition":{}})",
       "FAIL Required property MaxSpeed of DeviceDefinition is nil"},
      // The axes of a definition come before its speed.
      {"definition with a null axis and no speed", MakeRecord<TranslatorCreateRequest>,
       R"({"definition":{"axes":[null]}})", "FAIL Required item in property Axes of DeviceDefinition is nil"},
      // The definition comes before the configuration.
      {"bad definition and bad configuration", MakeRecord<TranslatorCreateRequest>,
       R"({"definition":{},"config":{"axisMappings":[null]}})",
       "FAIL Required property MaxSpeed of DeviceDefinition is nil"},
      {"create with config null", MakeRecord<TranslatorCreateRequest>, Obj(kDefinition, R"(,"config":null)"),
       Obj(kDefinitionOut, R"(,"config":null)")},
      {"create without config", MakeRecord<TranslatorCreateRequest>, Obj(kDefinition),
       Obj(kDefinitionOut, R"(,"config":null)")},
      // A configuration's absent lists stay null.
      {"create with an empty config", MakeRecord<TranslatorCreateRequest>, Obj(kDefinition, R"(,"config":{})"),
       Obj(kDefinitionOut, R"(,"config":{"axisMappings":null,"axisTransformations":null})")},
      {"create with a null mapping", MakeRecord<TranslatorCreateRequest>,
       Obj(kDefinition, R"(,"config":{"axisMappings":[null]})"),
       "FAIL Required item in property AxisMappings of TranslatorConfig is nil"},
      {"create with a null transformation", MakeRecord<TranslatorCreateRequest>,
       Obj(kDefinition, R"(,"config":{"axisMappings":[],"axisTransformations":[null]})"),
       "FAIL Required item in property AxisTransformations of TranslatorConfig is nil"},

      {"from device without axes", MakeRecord<TranslatorCreateFromDeviceRequest>, R"({"device":1})",
       R"({"interfaceId":0,"device":1,"axes":[],"config":null})"},
      {"from device, axes null", MakeRecord<TranslatorCreateFromDeviceRequest>,
       R"({"axes":null,"config":{"axisMappings":[{"axisLetter":"X","axisIndex":1}]}})",
       R"({"interfaceId":0,"device":0,"axes":[],"config":{"axisMappings":[{"axisLetter":"X","axisIndex":1}],)"
       R"("axisTransformations":null}})"},
      {"from device with a null mapping", MakeRecord<TranslatorCreateFromDeviceRequest>,
       R"({"axes":[1],"config":{"axisMappings":[null]}})",
       "FAIL Required item in property AxisMappings of TranslatorConfig is nil"},
      {"live", MakeRecord<TranslatorCreateLiveRequest>, R"({"interfaceId":1,"device":2,"streamId":3})",
       R"({"interfaceId":1,"device":2,"streamId":3,"config":null})"},
      {"live with a null mapping", MakeRecord<TranslatorCreateLiveRequest>,
       R"({"config":{"axisMappings":[null]}})",
       "FAIL Required item in property AxisMappings of TranslatorConfig is nil"},
      {"created", MakeRecord<TranslatorCreateResponse>, R"({"translatorId":4})", R"({"translatorId":4})"},

      {"empty", MakeRecord<TranslatorEmptyRequest>, "{}", R"({"translatorId":0})"},
      {"translate", MakeRecord<TranslatorTranslateRequest>, R"({"translatorId":1,"block":"G1 X10"})",
       R"({"translatorId":1,"block":"G1 X10"})"},
      {"flush live", MakeRecord<TranslatorFlushLiveRequest>, R"({"waitUntilIdle":true})",
       R"({"translatorId":0,"waitUntilIdle":true})"},
      {"flushed without commands", MakeRecord<TranslatorFlushResponse>, "{}", R"({"commands":[]})"},
      {"flushed, commands null", MakeRecord<TranslatorFlushResponse>, R"({"commands":null})",
       R"({"commands":[]})"},
      {"traverse rate", MakeRecord<TranslatorSetTraverseRateRequest>, R"({"traverseRate":2.5})",
       R"({"translatorId":0,"traverseRate":2.5,"unit":""})"},
      {"set position", MakeRecord<TranslatorSetAxisPositionRequest>,
       R"({"axis":"Y","position":-3,"unit":"Length:mm"})",
       R"({"translatorId":0,"axis":"Y","position":-3,"unit":"Length:mm"})"},
      {"get position", MakeRecord<TranslatorGetAxisPositionRequest>, R"({"axis":"Z"})",
       R"({"translatorId":0,"axis":"Z","unit":""})"},
      {"get offset", MakeRecord<TranslatorGetAxisOffsetRequest>,
       R"({"coordinateSystem":"G59.1","axis":"X"})",
       R"({"translatorId":0,"coordinateSystem":"G59.1","axis":"X","unit":""})"},
      // A negative factor is the path's to refuse.
      {"feed rate override", MakeRecord<TranslatorSetFeedRateOverrideRequest>, R"({"coefficient":-1})",
       R"({"translatorId":0,"coefficient":-1})"},
  });
}

// The other direction: records are filled in code and their JSON and top-level BSON types
// compared. Make turns a lambda that edits a record into the factory the table expects, which
// spares the rows the make_unique and return lines.
TEST(GcodeRequestRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"create",
       Make<TranslatorCreateRequest>([](auto& r) {
         // definition starts out empty, so emplace has to create it before its fields can be set;
         // d then refers to the object inside the request.
         auto& d = r.definition.emplace();
         d.deviceId = 50081;
         // maxSpeed is created the same way, and only its value is set, so the unit is expected as
         // null.
         d.maxSpeed.emplace().value = 20;
         // config is a pointer that starts out null, so it needs an object before the next line
         // may go through it.
         r.config = make_value<GcodeTranslatorConfig>();
         // Creates an empty list of mappings but leaves the transformations alone, so one is
         // written as [] and the other as null. The two must stay distinct within the same
         // configuration.
         r.config->axisMappings.emplace();
       }),
       R"({"definition":{"deviceId":50081,"axes":[],"maxSpeed":{"value":20,"unit":null}},)"
       R"("config":{"axisMappings":[],"axisTransformations":null}})",
       "definition:document config:document"},
      {"create from device",
       Make<TranslatorCreateFromDeviceRequest>([](auto& r) {
         r.interfaceId = 2;
         r.device = 1;
         // config is not touched in this row and is expected as null, also in the BSON types,
         // where the row above has a document.
         r.axes = {1, 2};
       }),
       R"({"interfaceId":2,"device":1,"axes":[1,2],"config":null})",
       "interfaceId:int32 device:int32 axes:array config:null"},
      {"offset",
       Make<TranslatorGetAxisOffsetRequest>([](auto& r) {
         r.translatorId = 3;
         r.coordinateSystem = "G54";
         r.axis = "X";
         r.unit = "Length:mm";
       }),
       R"({"translatorId":3,"coordinateSystem":"G54","axis":"X","unit":"Length:mm"})",
       "translatorId:int32 coordinateSystem:string axis:string unit:string"},
      {"flushed",
       Make<TranslatorFlushResponse>([](auto& r) { r.commands = {"line abs 1 2"}; }),
       R"({"commands":["line abs 1 2"]})", "commands:array"},
      {"feed rate override",
       Make<TranslatorSetFeedRateOverrideRequest>([](auto& r) { r.coefficient = 0.5; }),
       R"({"translatorId":0,"coefficient":0.5})", "translatorId:int32 coefficient:double"},
  });
}

// StreamAddress builds a StreamEmptyRequest from the live request, carrying over interface, device
// and stream number. Since that record can address a PVT sequence as well, pvt must be false, or
// the number 1 would point at a different object on the device.
TEST(GcodeRequestRecords, LiveTranslatorAddressesAStreamNeverAPvtSequence) {
  TranslatorCreateLiveRequest live;
  live.interfaceId = 4;
  live.device = 2;
  live.streamId = 1;
  StreamEmptyRequest s = live.StreamAddress();
  // Comparing the whole JSON checks the three numbers and the flag at once. They are all
  // different, 4, 2 and 1, so two swapped fields would be noticed.
  EXPECT_EQ(testsupport::JsonOf(s), R"({"interfaceId":4,"device":2,"streamId":1,"pvt":false})");
}

}  // namespace gcoderequeststest
