// Detail records of errors: keys, wire kinds, message names in validation
// texts, and lists that are always present.
#include "dto/error_data.h"

#include <gtest/gtest.h>

#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::JsonOf;
using testsupport::RecordCase;

using testsupport::Make;

// Fills the four fields shared by the three movement and operation records that the table names.
// It returns the base type and takes no arguments, so an instantiation such as
// AxisFault<ExceptionsMovementFailedExceptionData> can stand in a row as the builder itself.
template <class T>
std::unique_ptr<Message> AxisFault() {
  auto r = std::make_unique<T>();
  r->warnings = {"FS", "WL"};
  r->reason = "stall";
  r->device = 2;
  // A negative number shows that the sign survives the encoding.
  r->axis = -1;
  return r;
}

// Counterpart of AxisFault for the four PVT and stream movement records, which carry warnings and
// a reason but no device or axis.
template <class T>
std::unique_ptr<Message> SequenceFault() {
  auto r = std::make_unique<T>();
  r->warnings = {"FB"};
  r->reason = "r";
  return r;
}

// A row holds a label, a builder, the expected JSON text and the expected top-level wire kinds.
// The kinds show what the JSON cannot: 5 looks the same in JSON whether it is an int32 or a
// double. Lists appear only as "array" here; their contents are covered by the JSON text and by
// the nested test below.
TEST(ErrorDataRecords, EveryRecordEncodesItsFieldsWithTheirWireKinds) {
  // Shared by all rows built with AxisFault, so the three records are held to the same keys in the
  // same order.
  const std::string axisFault = R"({"warnings":["FS","WL"],"reason":"stall","device":2,"axis":-1})";
  const std::string axisTypes = "warnings:array reason:string device:int32 axis:int32";
  const std::string seqFault = R"({"warnings":["FB"],"reason":"r"})";
  const std::string seqTypes = "warnings:array reason:string";
  testsupport::ExpectRecordTable({
      {"binary command failed",
       Make<ExceptionsBinaryCommandFailedExceptionData>([](auto& r) { r.responseData = -64; }),
       R"({"responseData":-64})", "responseData:int32"},
      {"command failed",
       Make<ExceptionsCommandFailedExceptionData>([](auto& r) {
         // Neighbouring fields get different values, so two swapped fields would change the text.
         // The numbers 1, 2 and 17 keep address, axis and id apart.
         r.command = "move abs 5";
         // The field of the same name is a string here but an int32 in the binary record of the
         // row above.
         r.responseData = "BADDATA";
         r.replyFlag = "RJ";
         r.status = "IDLE";
         r.warningFlag = "--";
         r.deviceAddress = 1;
         r.axisNumber = 2;
         r.id = 17;
       }),
       R"({"command":"move abs 5","responseData":"BADDATA","replyFlag":"RJ","status":"IDLE",)"
       R"("warningFlag":"--","deviceAddress":1,"axisNumber":2,"id":17})",
       "command:string responseData:string replyFlag:string status:string warningFlag:string "
       "deviceAddress:int32 axisNumber:int32 id:int32"},
      {"command too long",
       Make<ExceptionsCommandTooLongExceptionData>([](auto& r) {
         r.fit = "a b";
         r.remainder = "c";
         // The two limits differ, 80 and 5, so an exchange of the keys would be noticed.
         r.packetSize = 80;
         r.packetsMax = 5;
       }),
       R"({"fit":"a b","remainder":"c","packetSize":80,"packetsMax":5})",
       "fit:string remainder:string packetSize:int32 packetsMax:int32"},
      {"address conflict",
       Make<ExceptionsDeviceAddressConflictExceptionData>(
           [](auto& r) { r.deviceAddresses = {1, 1, 3}; }),
       R"({"deviceAddresses":[1,1,3]})", "deviceAddresses:array"},
      {"gcode execution",
       Make<ExceptionsGCodeExecutionExceptionData>([](auto& r) {
         // Both ends of the block range are set here; the syntax row that follows sets only
         // toBlock and expects fromBlock to be written as 0, not left out.
         r.fromBlock = 1;
         r.toBlock = 2;
       }),
       R"({"fromBlock":1,"toBlock":2})", "fromBlock:int32 toBlock:int32"},
      {"gcode syntax",
       Make<ExceptionsGCodeSyntaxExceptionData>([](auto& r) { r.toBlock = 9; }),
       R"({"fromBlock":0,"toBlock":9})", "fromBlock:int32 toBlock:int32"},
      {"invalid packet",
       Make<ExceptionsInvalidPacketExceptionData>([](auto& r) {
         r.packet = "@01 <x>";
         r.reason = "bad";
       }),
       R"({"packet":"@01 \u003cx\u003e","reason":"bad"})", "packet:string reason:string"},
      {"invalid response",
       Make<ExceptionsInvalidResponseExceptionData>([](auto& r) { r.response = "#01 0 x"; }),
       R"({"response":"#01 0 x"})", "response:string"},
      {"movement failed", AxisFault<ExceptionsMovementFailedExceptionData>, axisFault, axisTypes},
      {"movement interrupted", AxisFault<ExceptionsMovementInterruptedExceptionData>, axisFault,
       axisTypes},
      {"operation failed", AxisFault<ExceptionsOperationFailedExceptionData>, axisFault, axisTypes},
      {"pvt movement failed", SequenceFault<ExceptionsPvtMovementFailedExceptionData>, seqFault,
       seqTypes},
      {"pvt movement interrupted", SequenceFault<ExceptionsPvtMovementInterruptedExceptionData>,
       seqFault, seqTypes},
      {"stream movement failed", SequenceFault<ExceptionsStreamMovementFailedExceptionData>,
       seqFault, seqTypes},
      {"stream movement interrupted",
       SequenceFault<ExceptionsStreamMovementInterruptedExceptionData>, seqFault, seqTypes},
      {"stream execution",
       Make<ExceptionsStreamExecutionExceptionData>([](auto& r) {
         // The flag and the reason are both strings, so only their different values reveal a
         // mix-up.
         r.errorFlag = "FX";
         r.reason = "why";
       }),
       R"({"errorFlag":"FX","reason":"why"})", "errorFlag:string reason:string"},
      {"invalid pvt point",
       Make<ExceptionsInvalidPvtPoint>([](auto& r) {
         // The point is kept as text, "1 2 3", and is not split into numbers.
         r.index = 3;
         r.point = "1 2 3";
       }),
       R"({"index":3,"point":"1 2 3"})", "index:int32 point:string"},
      {"pvt execution",
       Make<ExceptionsPvtExecutionExceptionData>([](auto& r) {
         r.errorFlag = "FB";
         // A default item is enough: it is written with index 0 and an empty point. The record's
         // own reason is not set either and appears as "".
         r.invalidPoints.push_back(make_value<ExceptionsInvalidPvtPoint>());
       }),
       R"({"errorFlag":"FB","reason":"","invalidPoints":[{"index":0,"point":""}]})",
       "errorFlag:string reason:string invalidPoints:array"},
      {"peripheral state",
       Make<ExceptionsSetPeripheralStateExceptionData>([](auto& r) {
         r.axisNumber = 1;
         // Only one of the three lists is filled. The other two must still be written as [], and
         // the unset servoTuning as "".
         r.storage = {"k"};
       }),
       R"({"axisNumber":1,"settings":[],"servoTuning":"","storedPositions":[],"storage":["k"]})",
       "axisNumber:int32 settings:array servoTuning:string storedPositions:array storage:array"},
      {"device db inner error",
       Make<ExceptionsDeviceDbInnerError>([](auto& r) {
         // The record can contain itself through innerErrors. Here that list is empty and is
         // written as [], which is where the nesting ends.
         r.code = "unknown";
         // File is written as its number, 1.
         r.sourceType = DeviceDbSourceType::File;
         r.message = "m";
       }),
       R"({"code":"unknown","sourceType":1,"message":"m","innerErrors":[]})",
       "code:string sourceType:int32 message:string innerErrors:array"},
  });
}

// Follows the nesting with DescribeBson, which gives one line per element with its path, kind and,
// for plain values, the value. The top-level kinds of the table above would stop at "innerErrors
// array".
TEST(ErrorDataRecords, NestedListsMatchTheIndependentCodecToFullDepth) {
  ExceptionsDeviceDbFailedExceptionData db;
  db.code = "multiple";
  // Each level needs a real item before its fields can be set through the arrow, so the tree is
  // built from the outside in.
  db.innerErrors.push_back(make_value<ExceptionsDeviceDbInnerError>());
  db.innerErrors[0]->code = "service-error";
  db.innerErrors[0]->innerErrors.push_back(make_value<ExceptionsDeviceDbInnerError>());
  db.innerErrors[0]->innerErrors[0]->code = "not-found";
  // Only the innermost error gets a source type. The level above must keep 0 while this one shows
  // 1, so a value leaking between levels would be seen.
  db.innerErrors[0]->innerErrors[0]->sourceType = DeviceDbSourceType::File;
  // An empty list has a line of its own but no numbered lines below it, which is why the expected
  // text ends with the innermost innerErrors.
  EXPECT_EQ(testsupport::DescribeBson(db.ToBytes().value),
            "code string multiple\n"
            "innerErrors array\n"
            "innerErrors.0 document\n"
            "innerErrors.0.code string service-error\n"
            "innerErrors.0.sourceType int32 0\n"
            "innerErrors.0.message string \n"
            "innerErrors.0.innerErrors array\n"
            "innerErrors.0.innerErrors.0 document\n"
            "innerErrors.0.innerErrors.0.code string not-found\n"
            "innerErrors.0.innerErrors.0.sourceType int32 1\n"
            "innerErrors.0.innerErrors.0.message string \n"
            "innerErrors.0.innerErrors.0.innerErrors array");
  // The helper reports problems as text, so an empty result means that it found none.
  EXPECT_EQ(testsupport::RoundTripProblems(db), "");

  // A second kind of nesting: the device record and its peripherals share key names such as
  // settings and storage, and the paths keep the two levels apart.
  ExceptionsSetDeviceStateExceptionData state;
  state.settings = {"maxspeed"};
  state.peripherals.push_back(make_value<ExceptionsSetPeripheralStateExceptionData>());
  state.peripherals[0]->axisNumber = 2;
  // Digits in a string list remain strings; the expected lines show "string 1" and "string 2", not
  // int32.
  state.peripherals[0]->storedPositions = {"1", "2"};
  EXPECT_EQ(testsupport::DescribeBson(state.ToBytes().value),
            "settings array\n"
            "settings.0 string maxspeed\n"
            "streamBuffers array\n"
            "pvtBuffers array\n"
            "triggers array\n"
            "servoTuning string \n"
            "storedPositions array\n"
            "storage array\n"
            "peripherals array\n"
            "peripherals.0 document\n"
            "peripherals.0.axisNumber int32 2\n"
            "peripherals.0.settings array\n"
            "peripherals.0.servoTuning string \n"
            "peripherals.0.storedPositions array\n"
            "peripherals.0.storedPositions.0 string 1\n"
            "peripherals.0.storedPositions.1 string 2\n"
            "peripherals.0.storage array");
  EXPECT_EQ(testsupport::RoundTripProblems(state), "");
}

// A list given as null and a list that is missing both come back as []. A reader of the re-encoded
// record therefore meets an array in either case. Missing numbers become 0 in the same way.
TEST(ErrorDataRecords, MissingOrNullListsComeBackEmpty) {
  EXPECT_EQ(testsupport::ReencodeJson<ExceptionsMovementFailedExceptionData>(
                R"({"warnings":null,"reason":"r"})"),
            R"({"warnings":[],"reason":"r","device":0,"axis":0})");
  EXPECT_EQ(testsupport::ReencodeJson<ExceptionsDeviceDbFailedExceptionData>(R"({"code":"x"})"),
            R"({"code":"x","innerErrors":[]})");
}

// An empty item is refused both when encoding and when decoding. The expected texts drop the
// "Exceptions" prefix of the C++ type and write the property with a capital letter: invalidPoints
// of ExceptionsPvtExecutionExceptionData becomes "InvalidPoints of PvtExecutionExceptionData".
TEST(ErrorDataRecords, AbsentItemsFailWithTheShortMessageName) {
  struct Case {
    const char* name;
    // Returns only the status, so rows that encode and rows that decode fit the same table.
    std::function<Status()> run;
    const char* text;
  } cases[] = {
      {"invalid points",
       [] {
         ExceptionsPvtExecutionExceptionData r;
         // Growing the list with resize adds an empty pointer. make_value would create a default
         // record, which is valid.
         r.invalidPoints.resize(1);
         return r.ToBytes().status;
       },
       "Required item in property InvalidPoints of PvtExecutionExceptionData is nil"},
      {"outer inner errors",
       [] {
         return ExceptionsDeviceDbFailedExceptionData().FromBytesJson(R"({"innerErrors":[null]})");
       },
       "Required item in property InnerErrors of DeviceDbFailedExceptionData is nil"},
      {"nested inner errors, depth first",
       [] {
         // Two items are null: the second one in the first error's own list and the second one in
         // the outer list. The expected text names DeviceDbInnerError, so the contents of the
         // first error are checked before the outer list reaches its null. With the opposite order
         // it would name DeviceDbFailedExceptionData.
         return ExceptionsDeviceDbFailedExceptionData().FromBytesJson(
             R"({"innerErrors":[{"innerErrors":[{},null]},null]})");
       },
       "Required item in property InnerErrors of DeviceDbInnerError is nil"},
      {"peripherals",
       [] {
         ExceptionsSetDeviceStateExceptionData r;
         // The same empty item as in the first row, but through ToBytesJson, so the JSON encoder
         // is shown to check items as well.
         r.peripherals.resize(1);
         return r.ToBytesJson().status;
       },
       "Required item in property Peripherals of SetDeviceStateExceptionData is nil"},
  };
  // The label goes into the failure message, because the status text alone would not tell which
  // row produced it.
  for (const auto& c : cases) EXPECT_EQ(c.run().text(), c.text) << c.name;
}

}  // namespace
