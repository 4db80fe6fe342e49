// Records of the objective changer, illuminator, microscope, autofocus and
// WDI autofocus-sensor paths.
#include <gtest/gtest.h>

#include "common/targets.h"
#include "dto/requests_microscopy.h"
#include "support/record_decode.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::DecodeBothModes;

// The handlers address illuminator channels as axes and every request by
// its connection.
static_assert(common::AxisTarget<ChannelOn> && common::AxisTarget<ChannelSetIntensity>);
// Checked while compiling: if a record loses one of the members that the concept asks for, the
// build stops here and not deep inside a handler template.
static_assert(common::DeviceTarget<MicroscopeTriggerCameraRequest>);
static_assert(common::InterfaceTarget<ObjectiveChangerChangeRequest> &&
              common::InterfaceTarget<AutofocusSetObjectiveParamsRequest> &&
              common::InterfaceTarget<MicroscopeInitRequest> &&
              common::InterfaceTarget<WdiGenericFloatRequest>);

// Builds each record by hand and compares its JSON and its list of field names and types. Nested
// records are the main point: an optional one that is set has type document, one that is not set
// is written as null with type null, and a list that was never filled is written as an empty
// array. The field order is part of the expected result.
TEST(MicroscopyRequestRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"objective change with offset",
       [] {
         auto r = std::make_unique<ObjectiveChangerChangeRequest>();
         r->interfaceId = 1;
         r->turretAddress = 2;
         r->focusAddress = 3;
         r->focusAxis = 1;
         r->objective = 4;
         // The offset starts as null, so the measurement must be created before its value and unit
         // are assigned. Without this line there would be nothing to write into.
         r->focusOffset = make_value<Measurement>();
         r->focusOffset->value = 0.5;
         r->focusOffset->unit = "Length:millimetres";
         return r;
       },
       R"({"interfaceId":1,"turretAddress":2,"focusAddress":3,"focusAxis":1,"objective":4,)"
       R"("focusOffset":{"value":0.5,"unit":"Length:millimetres"}})",
       "interfaceId:int32 turretAddress:int32 focusAddress:int32 focusAxis:int32 objective:int32 "
       "focusOffset:document"},
      {"objective changer found",
       [] {
         auto r = std::make_unique<ObjectiveChangerCreateResponse>();
         // The response calls this field turret, while requests call it turretAddress. The two
         // names are separate keys, and the decoding test below checks that neither is taken for
         // the other.
         r->turret = 2;
         r->focusAddress = 3;
         r->focusAxis = 1;
         return r;
       },
       R"({"turret":2,"focusAddress":3,"focusAxis":1})",
       "turret:int32 focusAddress:int32 focusAxis:int32"},
      {"datum",
       [] {
         auto r = std::make_unique<ObjectiveChangerSetRequest>();
         // The value is signed, and the minus and the fraction must both survive.
         r->value = -1.25;
         r->unit = "Length:micrometres";
         return r;
       },
       R"({"interfaceId":0,"turretAddress":0,"focusAddress":0,"focusAxis":0,"value":-1.25,)"
       R"("unit":"Length:micrometres"})",
       "interfaceId:int32 turretAddress:int32 focusAddress:int32 focusAxis:int32 value:double "
       "unit:string"},
      {"illuminator found",
       [] {
         auto r = std::make_unique<FindDeviceResponse>();
         // The response key is address; the request that looks for the device uses deviceAddress
         // for its hint.
         r->address = 7;
         return r;
       },
       R"({"address":7})", "address:int32"},
      {"untimed channel switch",
       [] {
         auto r = std::make_unique<ChannelOn>();
         r->device = 7;
         r->axis = 2;
         // The duration is left out on purpose: an untimed switch is written with "duration":null,
         // so the key is there even without a value.
         r->on = true;
         return r;
       },
       R"({"interfaceId":0,"device":7,"axis":2,"on":true,"duration":null})",
       "interfaceId:int32 device:int32 axis:int32 on:bool duration:null"},
      {"camera trigger",
       [] {
         auto r = std::make_unique<MicroscopeTriggerCameraRequest>();
         r->device = 1;
         r->channelNumber = 3;
         // The channel number is an int32 and the delay a double, although 3 and 10 look alike in
         // the JSON.
         r->delay = 10;
         r->unit = "Time:milliseconds";
         r->wait = true;
         return r;
       },
       R"({"interfaceId":0,"device":1,"channelNumber":3,"delay":10,"unit":"Time:milliseconds",)"
       R"("wait":true})",
       "interfaceId:int32 device:int32 channelNumber:int32 delay:double unit:string wait:bool"},
      {"microscope init",
       [] {
         auto r = std::make_unique<MicroscopeInitRequest>();
         r->interfaceId = 1;
         // emplace creates the required configuration and returns a reference to it, so one member
         // can be set in the same statement. The other members stay null and are all written,
         // which shows that a part that is not configured differs from one at address 0.
         r->config.emplace().illuminator = 4;
         r->force = true;
         return r;
       },
       R"({"interfaceId":1,"config":{"focusAxis":null,"xAxis":null,"yAxis":null,"illuminator":4,)"
       R"("filterChanger":null,"objectiveChanger":null,"autofocus":null,"cameraTrigger":null},)"
       R"("force":true})",
       "interfaceId:int32 config:document force:bool"},
      {"focus once",
       [] {
         auto r = std::make_unique<AutofocusFocusRequest>();
         r->providerId = 5;
         r->interfaceId = 1;
         r->focusAddress = 2;
         r->focusAxis = 1;
         r->once = true;
         // A negative time-out is carried as it is. The record does not turn it into 0 or refuse
         // it.
         r->timeout = -1;
         return r;
       },
       R"({"providerId":5,"interfaceId":1,"focusAddress":2,"focusAxis":1,"turretAddress":0,)"
       R"("scan":false,"once":true,"timeout":-1})",
       "providerId:int32 interfaceId:int32 focusAddress:int32 focusAxis:int32 "
       "turretAddress:int32 scan:bool once:bool timeout:int32"},
      {"objective params without list",
       [] { return std::make_unique<AutofocusGetObjectiveParamsResponse>(); },
       R"({"parameters":[]})", "parameters:array"},
      {"set objective params",
       [] {
         auto r = std::make_unique<AutofocusSetObjectiveParamsRequest>();
         r->objective = 2;
         // Finish the first item before adding the second: when the list grows, its elements may
         // move, and a reference taken earlier must not be used after that.
         auto& kp = r->parameters.emplace_back(make_value<NamedParameter>());
         // The value of this parameter is left unset and must be written as null, in contrast to
         // the 20 of the next one. A parameter without a value is therefore kept in the list and
         // not dropped.
         kp->name = "control_loop_kp";
         auto& mag = r->parameters.emplace_back(make_value<NamedParameter>());
         mag->name = "magnification";
         mag->value = 20;
         return r;
       },
       R"({"providerId":0,"interfaceId":0,"focusAddress":0,"focusAxis":0,"turretAddress":0,)"
       R"("objective":2,"parameters":[{"name":"control_loop_kp","value":null},)"
       R"({"name":"magnification","value":20}]})",
       "providerId:int32 interfaceId:int32 focusAddress:int32 focusAxis:int32 "
       "turretAddress:int32 objective:int32 parameters:array"},
      {"wdi integer register",
       [] {
         auto r = std::make_unique<WdiGenericRequest>();
         r->interfaceId = 9;
         r->registerId = 200;
         r->size = 2;
         r->registerBank = "U";
         // The integer record carries signed data, and the list may be filled while count stays 0:
         // the record does not derive one from the other.
         r->data = {1, -2};
         return r;
       },
       R"({"interfaceId":9,"registerId":200,"size":2,"count":0,"offset":0,"registerBank":"U",)"
       R"("data":[1,-2]})",
       "interfaceId:int32 registerId:int32 size:int32 count:int32 offset:int32 "
       "registerBank:string data:array"},
      {"wdi float register",
       [] {
         // The float record has no size field, unlike the integer one above, so its key list is
         // one shorter. Its data list is left empty and is written as [].
         auto r = std::make_unique<WdiGenericFloatRequest>();
         r->count = 3;
         r->offset = 1;
         return r;
       },
       R"({"interfaceId":0,"registerId":0,"count":3,"offset":1,"registerBank":"","data":[]})",
       "interfaceId:int32 registerId:int32 count:int32 offset:int32 registerBank:string "
       "data:array"},
      {"wdi status",
       [] {
         auto r = std::make_unique<WdiGetStatusResponse>();
         // The status is a nested record that must exist before it is written. Creating it sets
         // both flags to false, so only laserOn has to be changed.
         r->status.emplace().laserOn = true;
         return r;
       },
       R"({"status":{"inRange":false,"laserOn":true}})", "status:document"},
  });
}

// Feeds JSON to a record and compares what is written back, or the text after FAIL when the record
// is refused. The cases separate three kinds of nested field: a required record fails when null or
// missing but passes when empty, an optional one becomes null, and a list becomes empty. Unknown
// keys cause no error, so a wrong key shows only as a default value in the result.
TEST(MicroscopyRequestRecords, DecodeInBothModes) {
  struct Case {
    const char* name;
    std::string (*decode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      // The turret and the illuminator are named differently in request and
      // response; a response key in a request is not read.
      {"turret key of the response is not a request key",
       DecodeBothModes<ObjectiveChangerRequest>, R"({"turret":2,"focusAddress":3})",
       R"({"interfaceId":0,"turretAddress":0,"focusAddress":3,"focusAxis":0})"},
      {"turret key of the request is not a response key",
       DecodeBothModes<ObjectiveChangerCreateResponse>, R"({"turretAddress":2,"focusAxis":1})",
       R"({"turret":0,"focusAddress":0,"focusAxis":1})"},
      {"illuminator hint missing", DecodeBothModes<FindDeviceRequest>, R"({"interfaceId":1})",
       R"({"interfaceId":1,"deviceAddress":0})"},
      {"illuminator address is not the hint", DecodeBothModes<FindDeviceResponse>,
       R"({"deviceAddress":3})", R"({"address":0})"},
      {"illuminator address", DecodeBothModes<FindDeviceResponse>, R"({"address":3})",
       R"({"address":3})"},
      // Required configurations and statuses.
      {"init without config", DecodeBothModes<MicroscopeInitRequest>,
       R"({"interfaceId":1,"force":true})",
       "FAIL Required property Config of MicroscopeInitRequest is nil"},
      {"init with null config", DecodeBothModes<MicroscopeInitRequest>, R"({"config":null})",
       "FAIL Required property Config of MicroscopeInitRequest is nil"},
      {"init with empty config", DecodeBothModes<MicroscopeInitRequest>, R"({"config":{}})",
       R"({"interfaceId":0,"config":{"focusAxis":null,"xAxis":null,"yAxis":null,)"
       R"("illuminator":null,"filterChanger":null,"objectiveChanger":null,"autofocus":null,)"
       R"("cameraTrigger":null},"force":false})"},
      {"empty request without config", DecodeBothModes<MicroscopeEmptyRequest>,
       R"({"interfaceId":1})", "FAIL Required property Config of MicroscopeEmptyRequest is nil"},
      {"config response without config", DecodeBothModes<MicroscopeConfigResponse>, "{}",
       "FAIL Required property Config of MicroscopeConfigResponse is nil"},
      {"autofocus status null", DecodeBothModes<AutofocusGetStatusResponse>,
       R"({"status":null})", "FAIL Required property Status of AutofocusGetStatusResponse is nil"},
      {"wdi status missing", DecodeBothModes<WdiGetStatusResponse>, "{}",
       "FAIL Required property Status of WdiGetStatusResponse is nil"},
      {"wdi status empty", DecodeBothModes<WdiGetStatusResponse>, R"({"status":{}})",
       R"({"status":{"inRange":false,"laserOn":false}})"},
      // Lists of parameters: null items refused, a missing list is empty.
      {"set params null item", DecodeBothModes<AutofocusSetObjectiveParamsRequest>,
       R"({"objective":1,"parameters":[{"name":"magnification","value":10},null]})",
       "FAIL Required item in property Parameters of AutofocusSetObjectiveParamsRequest is nil"},
      {"get params null item", DecodeBothModes<AutofocusGetObjectiveParamsResponse>,
       R"({"parameters":[null]})",
       "FAIL Required item in property Parameters of AutofocusGetObjectiveParamsResponse is nil"},
      {"set params without list", DecodeBothModes<AutofocusSetObjectiveParamsRequest>,
       R"({"objective":-1})",
       R"({"providerId":0,"interfaceId":0,"focusAddress":0,"focusAxis":0,"turretAddress":0,)"
       R"("objective":-1,"parameters":[]})"},
      {"get params null list", DecodeBothModes<AutofocusGetObjectiveParamsResponse>,
       R"({"parameters":null})", R"({"parameters":[]})"},
      // Optional nested records: null and missing alike, written as null.
      {"channel duration null", DecodeBothModes<ChannelOn>, R"({"on":true,"duration":null})",
       R"({"interfaceId":0,"device":0,"axis":0,"on":true,"duration":null})"},
      {"channel duration kept", DecodeBothModes<ChannelOn>,
       R"({"duration":{"value":-2,"unit":"Time:seconds"}})",
       R"({"interfaceId":0,"device":0,"axis":0,"on":false,)"
       R"("duration":{"value":-2,"unit":"Time:seconds"}})"},
      {"change without offset", DecodeBothModes<ObjectiveChangerChangeRequest>,
       R"({"objective":9})",
       R"({"interfaceId":0,"turretAddress":0,"focusAddress":0,"focusAxis":0,"objective":9,)"
       R"("focusOffset":null})"},
      {"third party null", DecodeBothModes<MicroscopeFindRequest>, R"({"thirdParty":null})",
       R"({"interfaceId":0,"thirdParty":null})"},
      {"third party without autofocus", DecodeBothModes<MicroscopeFindRequest>,
       R"({"interfaceId":2,"thirdParty":{}})",
       R"({"interfaceId":2,"thirdParty":{"autofocus":null}})"},
      // Ranges are the handlers' business.
      {"intensity above one", DecodeBothModes<ChannelSetIntensity>, R"({"intensity":1.5})",
       R"({"interfaceId":0,"device":0,"axis":0,"intensity":1.5})"},
      {"wdi data missing, register beyond a byte", DecodeBothModes<WdiGenericRequest>,
       R"({"registerId":300,"size":3,"registerBank":"XY"})",
       R"({"interfaceId":0,"registerId":300,"size":3,"count":0,"offset":0,"registerBank":"XY",)"
       R"("data":[]})"},
      {"wdi float data null", DecodeBothModes<WdiGenericFloatRequest>, R"({"data":null})",
       R"({"interfaceId":0,"registerId":0,"count":0,"offset":0,"registerBank":"","data":[]})"},
  };
  // The name is printed on failure because several cases share a decoder and differ only in the
  // input.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.want) << c.name;
}

// A record can also be built in code, where no decoder has looked at it. Encoding in either form
// and copying must therefore check the required parts themselves, and report a failed status
// instead of reading a configuration that is not there.
TEST(MicroscopyRequestRecords, RequiredRecordsAreCheckedBeforeEncodingAndCopying) {
  MicroscopeEmptyRequest empty;
  // One text for all three calls: the caller gets the same message whichever operation meets the
  // gap first. Here it has no FAIL in front, since it is read straight from the status.
  const char* text = "Required property Config of MicroscopeEmptyRequest is nil";
  EXPECT_EQ(empty.ToBytes().status.text(), text);
  EXPECT_EQ(empty.ToBytesJson().status.text(), text);
  EXPECT_EQ(empty.Clone().status.text(), text);

  MicroscopeConfigResponse response;
  // Gives the response its required configuration, without which Clone would fail as it does for
  // the record above.
  response.config.emplace().autofocus = 3;
  auto copy = response.Clone();
  // The test stops here if the copy failed, because the lines below read through copy.value.
  ASSERT_TRUE(copy.ok());
  response.config->autofocus = 4;  // the copy shares nothing
  // Still 3 after the original was set to 4. A copy that only took over the pointer to the nested
  // record would show 4 here.
  EXPECT_EQ(copy.value->GetConfig()->GetAutofocus(), 3);

  AutofocusGetObjectiveParamsResponse params;
  // A null item in the list is refused on encoding too, with the same wording as on decoding. The
  // list itself may be empty, but whatever it holds must be a real record.
  params.parameters.push_back(nullptr);
  EXPECT_EQ(params.ToBytes().status.text(),
            "Required item in property Parameters of AutofocusGetObjectiveParamsResponse is nil");
}

}  // namespace
