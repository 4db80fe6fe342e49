// Records of the stream I/O and stream-setting paths.
#include <gtest/gtest.h>

#include "dto/core_paths.h"
#include "dto/requests_stream_io.h"
#include "support/record_decode.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace streamiorecordstest {
using namespace dto;
using testsupport::Make;

// Wraps the fields of one record in the address that the records here start with, and gives the
// complete text expected on output. The argument must be empty or begin with a comma, because it
// follows directly after the pvt field. The values 1, 2, 3 and true are fixed, so a record
// compared with this text has to carry the same ones.
std::string Addressed(const std::string& rest) {
  return R"({"interfaceId":1,"device":2,"streamId":3,"pvt":true)" + rest + "}";
}

// Each row gives a label, a factory, the input JSON and the text expected after decoding. Inputs
// leave out fields or pass null, while the expected side spells out each field, so the table fixes
// what absence means: 0, false, "" or an empty list. None of these stream records yields null on
// output.
TEST(StreamIoRecords, DecodeInBothEncodings) {
  // These are the same address fields and values as in Addressed, without the braces. If one of
  // the two is changed, the other must follow or the rows stop matching.
  const std::string addr = R"("interfaceId":1,"device":2,"streamId":3,"pvt":true)";
  // Builds the input the way Addressed builds the expected text, so a row shows just the fields it
  // is about. It holds addr by reference and must not outlive this test.
  auto in = [&](const std::string& rest) { return "{" + addr + rest + "}"; };
  testsupport::ExpectDecodeTable({
      // An absent action is Off.
      {"digital output", MakeRecord<StreamSetDigitalOutputRequest>, in(R"(,"channelNumber":2)"),
       Addressed(R"(,"channelNumber":2,"value":0)")},
      {"all digital, values null", MakeRecord<StreamSetAllDigitalOutputsRequest>,
       in(R"(,"values":null)"), Addressed(R"(,"values":[])")},
      {"digital schedule", MakeRecord<StreamSetDigitalOutputScheduleRequest>,
       in(R"(,"channelNumber":1,"value":1,"futureValue":2,"delay":10,"unit":"Time:ms")"),
       Addressed(R"(,"channelNumber":1,"value":1,"futureValue":2,"delay":10,"unit":"Time:ms")")},
      // No list of these records is optional: "futureValues" too is an array.
      {"all digital schedule without lists", MakeRecord<StreamSetAllDigitalOutputsScheduleRequest>,
       in(""), Addressed(R"(,"values":[],"futureValues":[],"delay":0,"unit":"")")},
      {"all digital schedule, future null", MakeRecord<StreamSetAllDigitalOutputsScheduleRequest>,
       in(R"(,"values":[1,3],"futureValues":null)"),
       Addressed(R"(,"values":[1,3],"futureValues":[],"delay":0,"unit":"")")},
      {"analog output", MakeRecord<StreamSetAnalogOutputRequest>, in(R"(,"value":2.5)"),
       Addressed(R"(,"channelNumber":0,"value":2.5)")},
      {"all analog", MakeRecord<StreamSetAllAnalogOutputsRequest>, in(R"(,"values":[1,0.5])"),
       Addressed(R"(,"values":[1,0.5])")},
      {"analog schedule", MakeRecord<StreamSetAnalogOutputScheduleRequest>,
       in(R"(,"futureValue":-1)"),
       Addressed(R"(,"channelNumber":0,"value":0,"futureValue":-1,"delay":0,"unit":"")")},
      {"all analog schedule without lists", MakeRecord<StreamSetAllAnalogOutputsScheduleRequest>,
       in(R"(,"values":null)"), Addressed(R"(,"values":[],"futureValues":[],"delay":0,"unit":"")")},
      // Without "analog" a digital output is meant.
      {"cancel schedule", MakeRecord<StreamCancelOutputScheduleRequest>, in(R"(,"channelNumber":4)"),
       Addressed(R"(,"analog":false,"channelNumber":4)")},
      {"cancel all, channels null", MakeRecord<StreamCancelAllOutputsScheduleRequest>,
       in(R"(,"analog":true,"channels":null)"), Addressed(R"(,"analog":true,"channels":[])")},
      {"cancel all", MakeRecord<StreamCancelAllOutputsScheduleRequest>,
       in(R"(,"channels":[true,false])"), Addressed(R"(,"analog":false,"channels":[true,false])")},
      {"wait digital", MakeRecord<StreamWaitDigitalInputRequest>, in(R"(,"value":true)"),
       Addressed(R"(,"channelNumber":0,"value":true)")},
      {"wait analog", MakeRecord<StreamWaitAnalogInputRequest>,
       in(R"(,"channelNumber":1,"condition":"!=","value":0.5)"),
       Addressed(R"(,"channelNumber":1,"condition":"!=","value":0.5)")},
      // Without "hold" the stream is released.
      {"hold", MakeRecord<StreamSetHoldRequest>, in(""), Addressed(R"(,"hold":false)")},
      {"get max speed", MakeRecord<StreamGetMaxSpeedRequest>, in(R"(,"unit":"Velocity:mm/s")"),
       Addressed(R"(,"unit":"Velocity:mm/s")")},
      {"get tangential", MakeRecord<StreamGetMaxTangentialAccelerationRequest>, in(""),
       Addressed(R"(,"unit":"")")},
      {"get centripetal", MakeRecord<StreamGetMaxCentripetalAccelerationRequest>, in(""),
       Addressed(R"(,"unit":"")")},
      {"set max speed", MakeRecord<StreamSetMaxSpeedRequest>, in(R"(,"maxSpeed":12.5)"),
       Addressed(R"(,"maxSpeed":12.5,"unit":"")")},
      {"set tangential", MakeRecord<StreamSetMaxTangentialAccelerationRequest>,
       in(R"(,"maxTangentialAcceleration":3)"),
       Addressed(R"(,"maxTangentialAcceleration":3,"unit":"")")},
      {"set centripetal", MakeRecord<StreamSetMaxCentripetalAccelerationRequest>,
       in(R"(,"maxCentripetalAcceleration":4,"unit":"Acceleration:m/s^2")"),
       Addressed(R"(,"maxCentripetalAcceleration":4,"unit":"Acceleration:m/s^2")")},
  });
}

// Only the records with lists, an escaped character or a value worth checking appear here, each
// with its binary field types. Make runs the lambda on a new record, and the generic parameter
// takes the record type named in the template argument.
TEST(StreamIoRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"all digital schedule",
       Make<StreamSetAllDigitalOutputsScheduleRequest>([](auto& r) {
         // The address must repeat the numbers built into Addressed. A field left at its default
         // would differ from the expected text.
         r.interfaceId = 1;
         r.device = 2;
         r.streamId = 3;
         r.pvt = true;
         // Actions are written as numbers, On being 1. The list of future values is left empty to
         // show that it still encodes as an array and not as null.
         r.values = {AsciiDigitalOutputAction::On};
         r.delay = 5;
       }),
       Addressed(R"(,"values":[1],"futureValues":[],"delay":5,"unit":"")"),
       "interfaceId:int32 device:int32 streamId:int32 pvt:bool values:array futureValues:array "
       "delay:double unit:string"},
      {"cancel all",
       Make<StreamCancelAllOutputsScheduleRequest>([](auto& r) {
         r.interfaceId = 1;
         r.device = 2;
         r.streamId = 3;
         r.pvt = true;
         r.analog = true;
         // The two flags differ, so a reversed list would show. They stand for positions in the
         // list and stay JSON booleans, while the digital output values above are numbers.
         r.channels = {false, true};
       }),
       Addressed(R"(,"analog":true,"channels":[false,true])"),
       "interfaceId:int32 device:int32 streamId:int32 pvt:bool analog:bool channels:array"},
      {"wait analog",
       Make<StreamWaitAnalogInputRequest>([](auto& r) {
         r.interfaceId = 1;
         r.device = 2;
         r.streamId = 3;
         r.pvt = true;
         // The record keeps the condition as plain text, and the escaping happens in the JSON
         // writer alone. A reader of the JSON gets ">=" back.
         r.condition = ">=";
         r.value = -0.25;
       }),
       // The JSON writer escapes "<" and ">" as \u003c and \u003e.
       Addressed(R"(,"channelNumber":0,"condition":"\u003e=","value":-0.25)"),
       "interfaceId:int32 device:int32 streamId:int32 pvt:bool channelNumber:int32 "
       "condition:string value:double"},
      {"set centripetal",
       Make<StreamSetMaxCentripetalAccelerationRequest>([](auto& r) {
         r.interfaceId = 1;
         r.device = 2;
         r.streamId = 3;
         r.pvt = true;
         // A whole double loses its decimal point in JSON, so the type list is what shows that the
         // field is a double.
         r.maxCentripetalAcceleration = 100;
       }),
       Addressed(R"(,"maxCentripetalAcceleration":100,"unit":"")"),
       "interfaceId:int32 device:int32 streamId:int32 pvt:bool maxCentripetalAcceleration:double "
       "unit:string"},
  });
}

// Only the exact text "!=" is translated, to "<>". Everything else passes through unchanged,
// including the empty string and "!==", so DeviceCondition() does not validate the operator. The
// translation is no part of encoding either: the "wait analog" row of the decode table still
// writes "!=".
TEST(StreamIoRecords, AnalogConditionAsTheDeviceWritesIt) {
  struct Case {
    const char* given;
    const char* sent;
  } cases[] = {{"!=", "<>"}, {"==", "=="}, {"<", "<"}, {">=", ">="}, {"", ""}, {"!==", "!=="}};
  for (const auto& c : cases) {
    StreamWaitAnalogInputRequest r;
    r.condition = c.given;
    // The given text is printed on failure, since several rows expect the same text that they pass
    // in.
    EXPECT_EQ(r.DeviceCondition(), c.sent) << c.given;
  }
}

}  // namespace streamiorecordstest
