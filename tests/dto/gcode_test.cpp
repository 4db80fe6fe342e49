// Records of G-code translation.
#include <gtest/gtest.h>

#include "dto/gcode.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// The two lists of this record may be absent, and absent is not the same as empty: absent is
// written as null, empty as []. The first part builds a record with one list unset, and the last
// two checks send both forms through decoding and encoding.
TEST(GcodeRecords, TranslatorConfigKeepsAbsentAndEmptyListsApart) {
  GcodeTranslatorConfig c;
  // The list itself has to be created before items can be added. The reference stays usable
  // because the list is not replaced afterwards.
  auto& t = c.axisTransformations.emplace();
  t.push_back(make_value<GcodeAxisTransformation>());
  t[0]->axisLetter = "Z";
  // Written as -1 in JSON but as the double -1.0 in BSON, so only the second text below proves the
  // wire kind.
  t[0]->scaling = -1;
  t[0]->translation = make_value<Measurement>();
  t[0]->translation->value = 2.5;
  t[0]->translation->unit = "Length:millimetres";

  EXPECT_EQ(testsupport::JsonOf(c),
            R"({"axisMappings":null,"axisTransformations":[{"axisLetter":"Z","scaling":-1,)"
            R"("translation":{"value":2.5,"unit":"Length:millimetres"}}]})");
  EXPECT_EQ(testsupport::DescribeBson(c.ToBytes().value),
            "axisMappings null\n"
            "axisTransformations array\n"
            "axisTransformations.0 document\n"
            "axisTransformations.0.axisLetter string Z\n"
            "axisTransformations.0.scaling double -1.0\n"
            "axisTransformations.0.translation document\n"
            "axisTransformations.0.translation.value double 2.5\n"
            "axisTransformations.0.translation.unit string Length:millimetres");
  EXPECT_EQ(testsupport::RoundTripProblems(c), "");

  EXPECT_EQ(ReencodeJson<GcodeTranslatorConfig>(R"({"axisMappings":null,"axisTransformations":[]})"),
            R"({"axisMappings":null,"axisTransformations":[]})");
  // A missing key ends up as null too, the same as an explicit null.
  EXPECT_EQ(ReencodeJson<GcodeTranslatorConfig>("{}"), R"({"axisMappings":null,"axisTransformations":null})");
}

// Shows which gaps are repaired and which are refused. A null list becomes [] in a device
// definition or a translate result, a null item in a list is an error, and a missing maxSpeed is
// an error. In the second row the mapping {} is a valid default item, so checking goes on to the
// transformations and fails there.
TEST(GcodeRecords, ValidationAndNormalisation) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    // Either the complete re-encoded JSON or FAIL followed by the status text.
    const char* want;
  } cases[] = {
      {ReencodeJson<GcodeTranslatorConfig>, R"({"axisMappings":[null]})",
       "FAIL Required item in property AxisMappings of TranslatorConfig is nil"},
      {ReencodeJson<GcodeTranslatorConfig>, R"({"axisMappings":[{}],"axisTransformations":[null]})",
       "FAIL Required item in property AxisTransformations of TranslatorConfig is nil"},
      {ReencodeJson<GcodeDeviceDefinition>, R"({"axes":[null]})",
       "FAIL Required item in property Axes of DeviceDefinition is nil"},
      // The list check passes first, then the required speed is missing.
      {ReencodeJson<GcodeDeviceDefinition>, R"({"axes":null})",
       "FAIL Required property MaxSpeed of DeviceDefinition is nil"},
      {ReencodeJson<GcodeDeviceDefinition>, R"({"deviceId":7,"axes":null,"maxSpeed":{"value":3}})",
       R"({"deviceId":7,"axes":[],"maxSpeed":{"value":3,"unit":null}})"},
      {ReencodeJson<GcodeTranslateResult>, R"({"warnings":[null]})",
       "FAIL Required item in property Warnings of TranslateResult is nil"},
      {ReencodeJson<GcodeTranslateResult>, R"({"commands":null})", R"({"commands":[],"warnings":[]})"},
      {ReencodeJson<GcodeAxisTransformation>, R"({"axisLetter":"X"})",
       R"({"axisLetter":"X","scaling":null,"translation":null})"},
  };
  // The input serves as the label of the row in a failure message.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

TEST(GcodeRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"axis mapping",
       [] {
         auto m = std::make_unique<GcodeAxisMapping>();
         m->axisLetter = "Y";
         m->axisIndex = 1;
         return m;
       },
       R"({"axisLetter":"Y","axisIndex":1})", "axisLetter:string axisIndex:int32"},
      {"device definition",
       [] {
         auto d = std::make_unique<GcodeDeviceDefinition>();
         d->deviceId = 30222;
         // The reference points into the list, so it must not be used after the push_back below,
         // which may move the items to new storage.
         auto& a = d->axes.emplace_back(make_value<GcodeAxisDefinition>());
         a->peripheralId = 70245;
         a->microstepResolution = 64;
         // A default second axis shows the two kinds of unset number side by side: peripheralId
         // becomes 0, microstepResolution becomes null.
         d->axes.push_back(make_value<GcodeAxisDefinition>());
         // The speed is required, so the record would not encode without it. Its unit is left out
         // on purpose and appears as null.
         d->maxSpeed.emplace().value = 10;
         return d;
       },
       R"({"deviceId":30222,"axes":[{"peripheralId":70245,"microstepResolution":64},)"
       R"({"peripheralId":0,"microstepResolution":null}],"maxSpeed":{"value":10,"unit":null}})",
       "deviceId:int32 axes:array maxSpeed:document"},
      {"translate result",
       [] {
         auto r = std::make_unique<GcodeTranslateResult>();
         r->commands = {"on a line abs 10 20"};
         // The warning is created inside the list and then filled through the returned reference;
         // no other item is added while it is in use.
         auto& w = r->warnings.emplace_back(make_value<GcodeTranslateMessage>());
         w->message = "Unsupported word";
         // The block numbers differ, so a mix-up of start and end would show in the text.
         w->fromBlock = 4;
         w->toBlock = 7;
         return r;
       },
       R"({"commands":["on a line abs 10 20"],"warnings":[{"message":"Unsupported word","fromBlock":4,"toBlock":7}]})",
       "commands:array warnings:array"},
  });
}

}  // namespace
