// Records of the servo-tuning and saved-state paths.
#include <gtest/gtest.h>

#include "common/targets.h"
#include "dto/requests_tuning.h"
#include "support/record_decode.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::DecodeBothModes;

// The handlers take these requests as their own targets.
static_assert(common::AxisTarget<ServoTuningRequest> && common::AxisTarget<SetSimpleTuning> &&
              common::AxisTarget<SetServoTuningPIDRequest> && common::AxisTarget<LoadParamset> &&
              common::AxisTarget<SetStateRequest> && common::AxisTarget<DeviceRestoreRequest> &&
              common::InterfaceTarget<SetServoTuningRequest> &&
              common::InterfaceTarget<CanSetStateRequest>);

// Builds one name and value pair for the lists below. Each call creates a new item and hands its
// ownership to the caller, so two records never end up sharing a parameter.
value_ptr<AsciiServoTuningParam> TuningParam(const char* name, double value) {
  auto p = make_value<AsciiServoTuningParam>();
  p->name = name;
  p->value = value;
  return p;
}

// Pins the JSON and the wire types of records built in code. Rows that leave members unset matter
// as much as the full ones, since they show which members fall back to zero, to an empty string or
// to null.
TEST(TuningRequestRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"set raw",
       [] {
         auto r = std::make_unique<SetServoTuningRequest>();
         r->interfaceId = 1;
         r->device = 2;
         r->axis = 1;
         // The parameter set is chosen by its number through a cast, and the same number, 10,
         // appears in the output. The cast itself checks nothing.
         r->paramset = static_cast<AsciiServoTuningParamset>(10);
         // The helper returns a temporary, so the item is moved into the list and the record
         // becomes its only owner.
         r->tuningParams.push_back(TuningParam("ffpp", 0.5));
         r->setUnspecifiedToDefault = true;
         return r;
       },
       R"({"interfaceId":1,"device":2,"axis":1,"paramset":10,)"
       R"("tuningParams":[{"name":"ffpp","value":0.5}],"setUnspecifiedToDefault":true})",
       "interfaceId:int32 device:int32 axis:int32 paramset:int32 tuningParams:array "
       "setUnspecifiedToDefault:bool"},
      {"pid: one-letter keys",
       [] {
         // All four values are doubles on the wire. The 2 given for one of them looks like an
         // integer in JSON, but the type list still demands a double.
         auto r = std::make_unique<SetServoTuningPIDRequest>();
         r->paramset = static_cast<AsciiServoTuningParamset>(1);
         r->p = 1.5;
         r->i = 2;
         r->d = 0.25;
         r->fc = 1000;
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"paramset":1,"p":1.5,"i":2,"d":0.25,"fc":1000})",
       "interfaceId:int32 device:int32 axis:int32 paramset:int32 p:double i:double d:double "
       "fc:double"},
      {"simple tuning with default inertias",
       [] {
         auto r = std::make_unique<SetSimpleTuning>();
         // The load inertia is a plain number and its unit a plain string, so with the unit unset
         // the output has "loadInertiaUnits":"". The two other inertias are optional and are
         // written as null when nobody sets them.
         r->loadInertia = 2;
         r->tuningParams.push_back(TuningParam("stiffness", 0.75));
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"paramset":0,"loadInertia":2,"loadInertiaUnits":"",)"
       R"("carriageInertia":null,"carriageInertiaUnits":"","motorInertia":null,)"
       R"("motorInertiaUnits":"","tuningParams":[{"name":"stiffness","value":0.75}],)"
       R"("enableFeedForward":false})",
       "interfaceId:int32 device:int32 axis:int32 paramset:int32 loadInertia:double "
       "loadInertiaUnits:string carriageInertia:null carriageInertiaUnits:string "
       "motorInertia:null motorInertiaUnits:string tuningParams:array enableFeedForward:bool"},
      {"simple tuning with inertias",
       [] {
         auto r = std::make_unique<SetSimpleTuning>();
         // Zero is a value here and not a missing one. It is written as 0 with the type double,
         // where the row above has null for the same key, so code must test whether the inertia is
         // present and not whether it is zero.
         r->carriageInertia = 0;
         r->carriageInertiaUnits = "Mass:grams";
         // A small number is written out in decimals: 1e-6 becomes 0.000001 in the JSON and not an
         // exponent form.
         r->motorInertia = 1e-6;
         r->enableFeedForward = true;
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"paramset":0,"loadInertia":0,"loadInertiaUnits":"",)"
       R"("carriageInertia":0,"carriageInertiaUnits":"Mass:grams","motorInertia":0.000001,)"
       R"("motorInertiaUnits":"","tuningParams":[],"enableFeedForward":true})",
       "interfaceId:int32 device:int32 axis:int32 paramset:int32 loadInertia:double "
       "loadInertiaUnits:string carriageInertia:double carriageInertiaUnits:string "
       "motorInertia:double motorInertiaUnits:string tuningParams:array enableFeedForward:bool"},
      {"load paramset",
       [] {
         auto r = std::make_unique<LoadParamset>();
         // The two sets are the ends of the range 0 to 11. As they differ, the expected JSON also
         // shows that the source and the target are not exchanged.
         r->toParamset = static_cast<AsciiServoTuningParamset>(0);
         r->fromParamset = static_cast<AsciiServoTuningParamset>(11);
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"toParamset":0,"fromParamset":11})",
       "interfaceId:int32 device:int32 axis:int32 toParamset:int32 fromParamset:int32"},
      {"definitions",
       [] {
         auto r = std::make_unique<GetSimpleTuningParamDefinitionResponse>();
         // The new definition is filled through the reference returned for the stored pointer. No
         // default value is given, and the key is still written, as null.
         auto& d = r->params.emplace_back(make_value<AsciiSimpleTuningParamDefinition>());
         d->name = "stiffness";
         d->minLabel = "soft";
         d->maxLabel = "stiff";
         d->dataType = "float";
         return r;
       },
       R"({"params":[{"name":"stiffness","minLabel":"soft","maxLabel":"stiff","dataType":"float",)"
       R"("defaultValue":null}]})",
       "params:array"},
      {"can set state with firmware",
       [] {
         auto r = std::make_unique<CanSetStateRequest>();
         r->device = 1;
         r->state = "{}";
         // emplace() creates the optional version, after which only the major number is set. The
         // other two are written as zeros, so a version that is present is complete on the wire,
         // as a nested document.
         r->firmwareVersion.emplace().major = 7;
         return r;
       },
       R"({"interfaceId":0,"device":1,"axis":0,"state":"{}",)"
       R"("firmwareVersion":{"major":7,"minor":0,"build":0}})",
       "interfaceId:int32 device:int32 axis:int32 state:string firmwareVersion:document"},
      {"axis verdict without problem",
       [] {
         auto r = std::make_unique<CanSetStateAxisResponse>();
         // With no problem to report, the error stays unset and is written as null next to the
         // axis number.
         r->axisNumber = 2;
         return r;
       },
       R"({"error":null,"axisNumber":2})", "error:null axisNumber:int32"},
      {"axis verdict with problem",
       [] {
         auto r = std::make_unique<CanSetStateAxisResponse>();
         // An empty text still counts as an error that is present: the wire type changes from null
         // to string. A reader has to check for null and not for an empty text to learn whether
         // there was a problem.
         r->error = "";
         return r;
       },
       R"({"error":"","axisNumber":0})", "error:string axisNumber:int32"},
      {"restore",
       [] {
         auto r = std::make_unique<DeviceRestoreRequest>();
         r->interfaceId = 3;
         r->device = 1;
         // The axis is not set, and it is still written as 0. The hard flag is a plain bool that
         // reads as false when the input does not mention it.
         r->hard = true;
         return r;
       },
       R"({"interfaceId":3,"device":1,"axis":0,"hard":true})",
       "interfaceId:int32 device:int32 axis:int32 hard:bool"},
  });
}

// Covers input that is incomplete, null or out of range. The record settles only its shape,
// meaning lists, optional members and defaults. Numbers and texts inside it pass through
// unchanged, so 12 and -1 come back as 12 and -1, and the state "not json" comes back word for
// word.
TEST(TuningRequestRecords, DecodeInBothModes) {
  struct Case {
    const char* name;
    // DecodeBothModes is a template, so each row points at the instance for its own record type.
    // With a function pointer here, different records can share one table.
    std::string (*decode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      // Lists: a null item is refused, a missing or null list is empty.
      {"raw params null item", DecodeBothModes<SetServoTuningRequest>,
       R"({"tuningParams":[{"name":"a","value":1},null]})",
       "FAIL Required item in property TuningParams of SetServoTuningRequest is nil"},
      {"simple params null item", DecodeBothModes<SetSimpleTuning>, R"({"tuningParams":[null]})",
       "FAIL Required item in property TuningParams of SetSimpleTuning is nil"},
      {"definitions null item", DecodeBothModes<GetSimpleTuningParamDefinitionResponse>,
       R"({"params":[null]})",
       "FAIL Required item in property Params of GetSimpleTuningParamDefinitionResponse is nil"},
      {"raw params missing", DecodeBothModes<SetServoTuningRequest>,
       R"({"device":1,"setUnspecifiedToDefault":true})",
       R"({"interfaceId":0,"device":1,"axis":0,"paramset":0,"tuningParams":[],)"
       R"("setUnspecifiedToDefault":true})"},
      {"definitions missing", DecodeBothModes<GetSimpleTuningParamDefinitionResponse>, "{}",
       R"({"params":[]})"},
      // Optional inertias: null and missing alike.
      {"inertias null", DecodeBothModes<SetSimpleTuning>,
       R"({"loadInertia":2,"carriageInertia":null,"motorInertia":null,"tuningParams":null})",
       R"({"interfaceId":0,"device":0,"axis":0,"paramset":0,"loadInertia":2,"loadInertiaUnits":"",)"
       R"("carriageInertia":null,"carriageInertiaUnits":"","motorInertia":null,)"
       R"("motorInertiaUnits":"","tuningParams":[],"enableFeedForward":false})"},
      // Parameter sets outside 0..11 decode; the handlers refuse them.
      {"paramset out of range", DecodeBothModes<ServoTuningRequest>, R"({"paramset":12})",
       R"({"interfaceId":0,"device":0,"axis":0,"paramset":12})"},
      {"negative paramsets", DecodeBothModes<LoadParamset>,
       R"({"toParamset":-1,"fromParamset":99})",
       R"({"interfaceId":0,"device":0,"axis":0,"toParamset":-1,"fromParamset":99})"},
      {"start-up set missing", DecodeBothModes<ServoTuningParamsetResponse>, "{}",
       R"({"paramset":0})"},
      // Saved state: an optional firmware version; the text is not judged here.
      {"firmware null", DecodeBothModes<CanSetStateRequest>,
       R"({"axis":1,"state":"not json","firmwareVersion":null})",
       R"({"interfaceId":0,"device":0,"axis":1,"state":"not json","firmwareVersion":null})"},
      {"firmware missing", DecodeBothModes<CanSetStateRequest>, R"({"device":2})",
       R"({"interfaceId":0,"device":2,"axis":0,"state":"","firmwareVersion":null})"},
      {"firmware partial", DecodeBothModes<CanSetStateRequest>,
       R"({"firmwareVersion":{"minor":30}})",
       R"({"interfaceId":0,"device":0,"axis":0,"state":"",)"
       R"("firmwareVersion":{"major":0,"minor":30,"build":0}})"},
      {"verdict error null", DecodeBothModes<CanSetStateAxisResponse>,
       R"({"error":null,"axisNumber":3})", R"({"error":null,"axisNumber":3})"},
      {"device state without deviceOnly", DecodeBothModes<SetStateRequest>,
       R"({"device":1,"state":"{\"a\":1}"})",
       R"({"interfaceId":0,"device":1,"axis":0,"state":"{\"a\":1}","deviceOnly":false})"},
      {"restore without hard", DecodeBothModes<DeviceRestoreRequest>, R"({"axis":2})",
       R"({"interfaceId":0,"device":0,"axis":2,"hard":false})"},
  };
  // Results and failures are both plain strings, which lets one comparison serve every row. The
  // name is printed because several rows expect similar text.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.want) << c.name;
}

// Checks the records built in code: the null item stops every way out, and a valid record gives a
// copy that is independent of its source.
TEST(TuningRequestRecords, NullItemsStopEncodingAndCopying) {
  SetServoTuningRequest raw;
  // A good item comes first and the null one second, so a check that looked only at the first item
  // would let this record through.
  raw.tuningParams.push_back(TuningParam("a", 1));
  raw.tuningParams.push_back(nullptr);
  // One text serves for the binary form, the JSON form and the copy. It names the property and the
  // record, but not the position of the null item.
  const char* text = "Required item in property TuningParams of SetServoTuningRequest is nil";
  EXPECT_EQ(raw.ToBytes().status.text(), text);
  EXPECT_EQ(raw.ToBytesJson().status.text(), text);
  EXPECT_EQ(raw.Clone().status.text(), text);

  // This record is valid, so copying it succeeds. One optional inertia is set and the other is
  // left alone, which lets the copy be checked for both states.
  SetSimpleTuning simple;
  simple.motorInertia = 3;
  simple.tuningParams.push_back(TuningParam("b", 0.5));
  auto copy = simple.Clone();
  // The test must stop here if copying failed, because the lines below read through the copied
  // record.
  ASSERT_TRUE(copy.ok());
  simple.tuningParams[0]->value = 1;  // the copy shares nothing
  // The source was changed to 1 after copying and the copy still holds 0.5. The item behind the
  // pointer was duplicated, then, and not just the pointer.
  EXPECT_EQ(copy.value->GetTuningParams()[0]->GetValue(), 0.5);
  EXPECT_EQ(copy.value->GetMotorInertia(), 3);
  // An unset inertia stays unset in the copy. If copying turned it into 0, the copy would be
  // written with a number where the source writes null.
  EXPECT_FALSE(copy.value->GetCarriageInertia().has_value());
}

}  // namespace
