// Records of the trigger and oscilloscope paths: their keys and wire types,
// the optional label, and the lists that must not hold null items or be
// written as null.
#include <gtest/gtest.h>

#include "dto/requests_oscilloscope.h"
#include "dto/requests_triggers.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// Each row gives a name, a function that builds the record, the expected JSON, and the keys with
// their wire types in order. The label row shows that an optional member without a value keeps its
// key and gets the type null, so readers can count on the key being there.
TEST(TriggerRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"fire when io",
       [] {
         auto r = std::make_unique<TriggerFireWhenIoRequest>();
         r->interfaceId = 1;
         r->device = 2;
         r->triggerNumber = 3;
         // Port types and trigger conditions are written as numbers. DigitalInput becomes 3, and
         // GE below also becomes 3 in its own enumeration.
         r->portType = AsciiIoPortType::DigitalInput;
         r->channel = 2;
         r->triggerCondition = AsciiTriggerCondition::GE;
         // The threshold is a double on the wire, whereas the members before it are all int32.
         r->value = 1.5;
         return r;
       },
       R"({"interfaceId":1,"device":2,"triggerNumber":3,"portType":3,"channel":2,"triggerCondition":3,"value":1.5})",
       "interfaceId:int32 device:int32 triggerNumber:int32 portType:int32 channel:int32 triggerCondition:int32 "
       "value:double"},
      {"on fire set to setting",
       [] {
         auto r = std::make_unique<TriggerOnFireSetToSettingRequest>();
         // Action B is written as 2, and IncrementBy further down as 1. The address members are
         // left alone here and appear as zeros.
         r->action = AsciiTriggerAction::B;
         r->axis = 1;
         r->setting = "pos";
         r->operation = AsciiTriggerOperation::IncrementBy;
         // The source axis and setting have keys of their own. Giving them values other than those
         // of the target, 2 against 1 and "encoder.pos" against "pos", makes a mix-up of the two
         // pairs visible.
         r->fromAxis = 2;
         r->fromSetting = "encoder.pos";
         return r;
       },
       R"({"interfaceId":0,"device":0,"triggerNumber":0,"action":2,"axis":1,"setting":"pos","operation":1,)"
       R"("fromAxis":2,"fromSetting":"encoder.pos"})",
       "interfaceId:int32 device:int32 triggerNumber:int32 action:int32 axis:int32 setting:string operation:int32 "
       "fromAxis:int32 fromSetting:string"},
      {"set label without one",
       [] { return std::make_unique<TriggerSetLabelRequest>(); },
       R"({"interfaceId":0,"device":0,"triggerNumber":0,"label":null})",
       "interfaceId:int32 device:int32 triggerNumber:int32 label:null"},
      {"states",
       [] {
         auto r = std::make_unique<TriggerStates>();
         // The state is filled as a local value first and copied into the list below, so the
         // record owns its own item and does not depend on this variable after the function
         // returns.
         AsciiTriggerState s;
         s.condition = "when 1 pos == 1000";
         s.actions = {"action a 1 pos += 10"};
         s.enabled = true;
         s.firesTotal = 3;
         s.firesRemaining = 2;
         // The list holds pointers to states and not the states themselves. That is why an item
         // can be null at all, the case the next test deals with.
         r->states.emplace_back(std::make_unique<AsciiTriggerState>(s));
         return r;
       },
       R"({"states":[{"condition":"when 1 pos == 1000","actions":["action a 1 pos += 10"],"enabled":true,)"
       R"("firesTotal":3,"firesRemaining":2}]})",
       "states:array"},
      {"start",
       [] {
         auto r = std::make_unique<OscilloscopeStartRequest>();
         r->captureLength = 500;
         return r;
       },
       R"({"interfaceId":0,"device":0,"captureLength":500})", "interfaceId:int32 device:int32 captureLength:int32"},
      {"sample time",
       [] {
         auto r = std::make_unique<OscilloscopeDataGetSampleTimeRequest>();
         r->dataId = 4;
         // The unit goes out as plain text, exactly as given. Nothing in the record converts the
         // index or the data id by it.
         r->unit = "Time:milliseconds";
         r->index = 7;
         return r;
       },
       R"({"dataId":4,"unit":"Time:milliseconds","index":7})", "dataId:int32 unit:string index:int32"},
      {"read response",
       [] {
         auto r = std::make_unique<OscilloscopeReadResponse>();
         // The response carries bare integers. Lists of this kind have no null items to refuse,
         // only the null list itself, which the next test covers.
         r->dataIds = {1, 2};
         return r;
       },
       R"({"dataIds":[1,2]})", "dataIds:array"},
  });
}

// A list that is absent or null reads as empty, and a null item inside a list of records is
// refused. The nested actions list follows the first rule too: {"actions":null} comes back as
// "actions":[] with the other members of the state at their defaults.
TEST(TriggerRecords, ListsAreNeverNullAndHoldNoNullItems) {
  // The output is computed while the array is being built, so every row has already been decoded
  // and encoded again before the first comparison runs.
  struct Case {
    std::string out;
    const char* expected;
  } cases[] = {
      {ReencodeJson<TriggerStates>("{}"), R"({"states":[]})"},
      {ReencodeJson<TriggerStates>(R"({"states":null})"), R"({"states":[]})"},
      {ReencodeJson<TriggerStates>(R"({"states":[null]})"),
       "FAIL Required item in property States of TriggerStates is nil"},
      {ReencodeJson<TriggerEnabledStates>(R"({"states":[{"enabled":true,"firesRemaining":-1},null]})"),
       "FAIL Required item in property States of TriggerEnabledStates is nil"},
      {ReencodeJson<TriggerStates>(R"({"states":[{"actions":null}]})"),
       R"({"states":[{"condition":"","actions":[],"enabled":false,"firesTotal":0,"firesRemaining":0}]})"},
      {ReencodeJson<OscilloscopeReadResponse>(R"({"dataIds":null})"), R"({"dataIds":[]})"},
      {ReencodeJson<OscilloscopeDataGetSamplesResponse>("{}"), R"({"data":[]})"},
      // Values the operations judge decode as they are.
      {ReencodeJson<TriggerOnFireRequest>(R"({"action":7})"),
       R"({"interfaceId":0,"device":0,"triggerNumber":0,"action":7,"axis":0,"command":""})"},
      {ReencodeJson<TriggerSetLabelRequest>(R"({"label":""})"),
       R"({"interfaceId":0,"device":0,"triggerNumber":0,"label":""})"},
  };
  // Failures and successes are compared in the same way, since a failed decoding arrives as text
  // beginning with FAIL. The last row keeps an empty label as "", which is not the same as the
  // null written for a missing one.
  for (const auto& c : cases) EXPECT_EQ(c.out, c.expected);

  // A null item cannot be encoded either.
  TriggerStates states;
  // The null item is placed directly in the list. Decoding refuses such input, so encoding could
  // not be tested with a record that came from JSON.
  states.states.emplace_back(nullptr);
  // The result is kept because two things are read from it: that encoding failed, and the reason.
  // The reason is the text that decoding gives, here without the FAIL prefix.
  auto bytes = states.ToBytesJson();
  EXPECT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.status.text(), "Required item in property States of TriggerStates is nil");
}

}  // namespace
