// Records of the axis-group and moveable-handle paths: their encoding and
// the validation texts a host sees for malformed requests.
#include <gtest/gtest.h>

#include "dto/requests_moveable.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// Each row pairs a builder with the JSON text and the field types the record must encode to. The
// type list runs in the same order as the JSON keys, so adding or moving a field means changing
// both strings. An unset optional keeps its key and has the type null, as velocity does in the
// last row.
TEST(MoveableRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"axes move",
       [] {
         auto r = std::make_unique<AxesMoveRequest>();
         r->interfaces = {1, 2};
         r->devices = {1, 3};
         r->axes = {1, 1};
         // This adds an empty slot and keeps a reference to it. An item left empty is the nil that
         // validation refuses for Position, so the slot has to be filled before encoding.
         auto& m = r->position.emplace_back();
         m.emplace().value = 5;
         m->unit = "Length:mm";
         return r;
       },
       R"({"interfaces":[1,2],"devices":[1,3],"axes":[1,1],"position":[{"value":5,"unit":"Length:mm"}]})",
       "interfaces:array devices:array axes:array position:array"},
      {"moveable setup",
       [] {
         auto r = std::make_unique<MoveableSetupRequest>();
         r->interfaceId = 1;
         r->device = 2;
         r->moveableNumber = 1;
         // The enumerator is written as its number, here 1, with type int32, so renumbering the
         // enum would change what goes over the wire.
         r->moveableType = MoveableType::Lockstep;
         // Creating the units object and setting one member leaves the other three unset, and they
         // appear as explicit nulls rather than being dropped.
         r->defaultUnits.emplace().position = "Length:mm";
         return r;
       },
       R"({"interfaceId":1,"device":2,"moveableNumber":1,"moveableType":1,)"
       R"("defaultUnits":{"position":"Length:mm","speed":null,"acceleration":null,"time":null}})",
       "interfaceId:int32 device:int32 moveableNumber:int32 moveableType:int32 defaultUnits:document"},
      {"moveable move",
       [] {
         auto r = std::make_unique<MoveableMoveRequest>();
         r->moveableId = 7;
         // SetDouble picks the alternative as well as storing the number: the tag becomes "double"
         // and measurementValue is written as null.
         r->position.emplace().SetDouble(2.5);
         r->waitUntilIdle = true;
         r->cyclicDirection = CyclicDirection::Shortest;
         return r;
       },
       R"({"moveableId":7,"position":{"variantValueType":"double","doubleValue":2.5,"measurementValue":null},)"
       R"("velocity":null,)"
       R"("acceleration":null,"waitUntilIdle":true,"cyclicDirection":2,"extraCycles":null})",
       "moveableId:int32 position:document velocity:null acceleration:null waitUntilIdle:bool "
       "cyclicDirection:int32 extraCycles:null"},
  });
}

// Inputs are decoded and written back, so a good row shows the defaults filled in and a bad one
// gives FAIL and the message. Variant tags must match exactly: "double" and "Measurement" are
// known, "Double" is not, and a missing tag is reported as an empty one, which is why that text
// ends in a space.
TEST(MoveableRecords, ValidationAndNormalisation) {
  struct Case {
    // A plain function pointer lets one table mix record types, since each ReencodeJson
    // instantiation used here has the same signature.
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      // Lists are never absent; mismatched lengths are the handlers' to refuse.
      {ReencodeJson<AxesEmptyRequest>, R"({"interfaces":[1,2],"devices":[1]})",
       R"({"interfaces":[1,2],"devices":[1],"axes":[]})"},
      {ReencodeJson<AxesGetSettingRequest>, R"({"setting":"pos"})",
       R"({"interfaces":[],"devices":[],"axes":[],"unit":[],"setting":"pos"})"},
      {ReencodeJson<AxesMoveRequest>, R"({"position":[null]})",
       "FAIL Required item in property Position of AxesMoveRequest is nil"},
      {ReencodeJson<AxesMoveRequest>, R"({})",
       R"({"interfaces":[],"devices":[],"axes":[],"position":[]})"},
      // Amplitude is checked before period.
      {ReencodeJson<MoveableMoveSinRequest>, R"({"moveableId":1})",
       "FAIL Required property Amplitude of MoveableMoveSinRequest is nil"},
      {ReencodeJson<MoveableMoveSinRequest>,
       R"({"amplitude":{"variantValueType":"double","doubleValue":2}})",
       "FAIL Required property Period of MoveableMoveSinRequest is nil"},
      {ReencodeJson<MoveableMoveRequest>, R"({"position":{"variantValueType":"Double","doubleValue":1}})",
       "FAIL Invalid variant type tag: Double"},
      {ReencodeJson<MoveableMoveRequest>, R"({"position":{}})", "FAIL Invalid variant type tag: "},
      {ReencodeJson<MoveableMoveRequest>,
       R"({"position":{"variantValueType":"double","doubleValue":1},)"
       R"("velocity":{"variantValueType":"double","measurementValue":{"value":1}}})",
       "FAIL Unused property MeasurementValue of variant MeasurementOrValue should not be set"},
      {ReencodeJson<MoveableMoveRequest>, R"({"position":{"variantValueType":"Measurement"}})",
       "FAIL Required property MeasurementValue of variant MeasurementOrValue is nil"},
      {ReencodeJson<MoveableSetAccelerationRequest>, R"({"accelType":1})",
       "FAIL Required property Accel of MoveableSetAccelerationRequest is nil"},
      {ReencodeJson<MoveableSetSettingRequest>, R"({"moveableId":1})",
       "FAIL Required property Value of MoveableSetSettingRequest is nil"},
      // An absent and a zero acceleration type mean the same but are written apart.
      {ReencodeJson<MoveableGetAccelerationRequest>, R"({"accelType":null})",
       R"({"moveableId":0,"accelType":null,"unit":null})"},
      {ReencodeJson<MoveableGetAccelerationRequest>, R"({"accelType":0})",
       R"({"moveableId":0,"accelType":0,"unit":null})"},
      {ReencodeJson<MoveableSetupRequest>, R"({"defaultUnits":null})",
       R"({"interfaceId":0,"device":0,"moveableNumber":0,"moveableType":0,"defaultUnits":null})"},
  };
  // Rows carry no label, so the input is printed to identify the one that failed.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

// Clone applies the required-value check too and reports it through the status of its result, with
// the same text as decoding but without the FAIL prefix the table helper shows.
TEST(MoveableRecords, CloneRefusesAMissingRequiredValue) {
  MoveableSetSettingRequest r;
  r.moveableId = 3;
  auto copy = r.Clone();
  EXPECT_FALSE(copy.ok());
  EXPECT_EQ(copy.status.text(), "Required property Value of MoveableSetSettingRequest is nil");
}

}  // namespace
