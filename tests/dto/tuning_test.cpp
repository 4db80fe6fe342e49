// Records of servo tuning and saved device states.
#include <gtest/gtest.h>

#include "dto/tuning.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// Builds one list item that is not null, ready to be moved into a params or tuningParams list.
// Null items in those lists are refused, so rows go through this helper.
value_ptr<AsciiServoTuningParam> Param(const char* name, double value) {
  auto p = make_value<AsciiServoTuningParam>();
  p->name = name;
  p->value = value;
  return p;
}

// Several records here keep an absent value apart from a zero or an empty text, and the pairs of
// rows below show both forms of the same field.
TEST(TuningRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"paramset info",
       [] {
         auto i = std::make_unique<AsciiParamsetInfo>();
         i->type = "ffpid";
         i->version = 4;
         // 0.125 is a power of two and so exact in binary, which keeps the expected text free of
         // rounding digits.
         i->params.push_back(Param("ki", 0.125));
         return i;
       },
       R"({"type":"ffpid","version":4,"params":[{"name":"ki","value":0.125}]})",
       "type:string version:int32 params:array"},
      {"pid",
       [] {
         auto p = std::make_unique<AsciiPidTuning>();
         p->type = "ffpid";
         p->version = 3;
         p->p = 1.5;
         p->i = -2;
         // Small numbers come out in exponent form with the shortest exponent: 1e-7, not the 1e-07
         // that printf would give.
         p->d = 1e-7;
         p->fc = 300;
         return p;
       },
       R"({"type":"ffpid","version":3,"p":1.5,"i":-2,"d":1e-7,"fc":300})",
       "type:string version:int32 p:double i:double d:double fc:double"},
      {"simple tuning without a recorded tuning",
       [] {
         // Only enableFeedForward is set. The carriage and motor inertia are optional and become
         // null, while loadInertia is a plain double and becomes 0.
         auto s = std::make_unique<AsciiSimpleTuning>();
         s->enableFeedForward = true;
         return s;
       },
       R"({"isUsed":false,"isSet":false,"carriageInertia":null,"motorInertia":null,"loadInertia":0,)"
       R"("tuningParams":[],"enableFeedForward":true})",
       "isUsed:bool isSet:bool carriageInertia:null motorInertia:null loadInertia:double "
       "tuningParams:array enableFeedForward:bool"},
      {"simple tuning recorded",
       [] {
         auto s = std::make_unique<AsciiSimpleTuning>();
         s->isSet = true;
         // Zero is a recorded value here, so it must be written as 0 with the type double and not
         // fall back to null.
         s->carriageInertia = 0;
         s->motorInertia = 2.5;
         s->loadInertia = 0.75;
         s->tuningParams.push_back(Param("stiffness", 0.5));
         return s;
       },
       R"({"isUsed":false,"isSet":true,"carriageInertia":0,"motorInertia":2.5,"loadInertia":0.75,)"
       R"("tuningParams":[{"name":"stiffness","value":0.5}],"enableFeedForward":false})",
       "isUsed:bool isSet:bool carriageInertia:double motorInertia:double loadInertia:double "
       "tuningParams:array enableFeedForward:bool"},
      {"param definition without default",
       [] {
         // The default value is left out on purpose in this row and must show up as null, not as
         // 0.
         auto d = std::make_unique<AsciiSimpleTuningParamDefinition>();
         d->name = "stiffness";
         d->minLabel = "soft";
         d->maxLabel = "stiff";
         d->dataType = "float";
         return d;
       },
       R"({"name":"stiffness","minLabel":"soft","maxLabel":"stiff","dataType":"float","defaultValue":null})",
       "name:string minLabel:string maxLabel:string dataType:string defaultValue:null"},
      {"state fits",
       [] {
         auto r = std::make_unique<AsciiCanSetStateDeviceResponse>();
         // The axis has an error while the device-level error stays null: neither is derived from
         // the other. In the JSON error comes before axisNumber although it is assigned second,
         // because the order of the fields is fixed by the record.
         auto& a = r->axisResponses.emplace_back(make_value<AsciiCanSetStateAxisResponse>());
         a->axisNumber = 2;
         a->error = "Peripheral ID mismatch";
         return r;
       },
       R"({"error":null,"axisResponses":[{"error":"Peripheral ID mismatch","axisNumber":2}]})",
       "error:null axisResponses:array"},
      {"state with empty error text",
       [] {
         auto r = std::make_unique<AsciiCanSetStateDeviceResponse>();
         // An empty text counts as present. A reader that tests error for null sees an error here,
         // unlike in the row above.
         r->error = "";
         return r;
       },
       R"({"error":"","axisResponses":[]})", "error:string axisResponses:array"},
      {"set state",
       [] {
         auto r = std::make_unique<AsciiSetStateDeviceResponse>();
         r->warnings = {"Setting skipped"};
         // The warnings of the axis are separate from those of the device. They are not set here
         // and come out as an empty list, not as null.
         auto& a = r->axisResponses.emplace_back(make_value<AsciiSetStateAxisResponse>());
         a->axisNumber = 1;
         return r;
       },
       R"({"warnings":["Setting skipped"],"axisResponses":[{"warnings":[],"axisNumber":1}]})",
       "warnings:array axisResponses:array"},
  });
}

// One null item fails the whole record, even next to a valid one: {} decodes to an item with
// defaults, so only the null is at fault in the second case. The messages name the type without
// its Ascii prefix. Null lists become empty, also inside nested items, as the warnings of the axis
// show.
TEST(TuningRecords, ValidationAndNormalisation) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      {ReencodeJson<AsciiParamsetInfo>, R"({"params":[null]})",
       "FAIL Required item in property Params of ParamsetInfo is nil"},
      {ReencodeJson<AsciiSimpleTuning>, R"({"tuningParams":[{},null]})",
       "FAIL Required item in property TuningParams of SimpleTuning is nil"},
      {ReencodeJson<AsciiCanSetStateDeviceResponse>, R"({"axisResponses":[null]})",
       "FAIL Required item in property AxisResponses of CanSetStateDeviceResponse is nil"},
      {ReencodeJson<AsciiSetStateDeviceResponse>, R"({"axisResponses":[null]})",
       "FAIL Required item in property AxisResponses of SetStateDeviceResponse is nil"},
      {ReencodeJson<AsciiSetStateDeviceResponse>,
       R"({"warnings":null,"axisResponses":[{"warnings":null,"axisNumber":1}]})",
       R"({"warnings":[],"axisResponses":[{"warnings":[],"axisNumber":1}]})"},
      {ReencodeJson<AsciiCanSetStateDeviceResponse>, R"({"error":null,"axisResponses":null})",
       R"({"error":null,"axisResponses":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

}  // namespace
