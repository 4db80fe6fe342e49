// Records of the GE1x gripper paths.
#include <gtest/gtest.h>

#include "dto/requests_gripper.h"
#include "support/record_decode.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::DecodeBothModes;

// Pins down how the gripper records are written and read. Each entry of the first table builds a
// record, then gives the JSON it must produce and the name and type of its fields in order; the
// second test goes the other way, feeding JSON in and comparing what is written back. A field the
// builder leaves alone is still written, as 0 or false, so renaming, reordering or retyping a
// field breaks an entry.
TEST(GripperRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"open connection",
       [] {
         auto r = std::make_unique<Ge1xGripperOpenConnectionRequest>();
         r->portName = "/dev/ttyUSB0";
         r->deviceAddress = 1;
         r->timeout = 500;
         return r;
       },
       R"({"portName":"/dev/ttyUSB0","deviceAddress":1,"timeout":500})",
       "portName:string deviceAddress:int32 timeout:int32"},
      {"write register",
       [] {
         auto r = std::make_unique<Ge1xGripperWriteRegisterRequest>();
         r->connectionId = 4;
         // 65535 and -32768 are the ends of the unsigned and the signed 16-bit range. Both fields
         // are int32, so neither value wraps: the address stays positive and the data stays
         // negative.
         r->registerAddress = 65535;
         r->data = -32768;
         return r;
       },
       R"({"connectionId":4,"registerAddress":65535,"data":-32768})",
       "connectionId:int32 registerAddress:int32 data:int32"},
      {"move",
       [] {
         auto r = std::make_unique<Ge1xGripperMoveRequest>();
         r->position = 42.5;
         r->waitUntilIdle = true;
         return r;
       },
       R"({"connectionId":0,"position":42.5,"waitUntilIdle":true})",
       "connectionId:int32 position:double waitUntilIdle:bool"},
      {"home direction",
       [] {
         auto r = std::make_unique<Ge1xGripperSetHomeDirectionRequest>();
         // Enumerations travel as their number: Close must come out as 1, with type int32.
         // Renumbering the enumeration would change the message without any change to the record.
         r->direction = ProductGe1xGripperDirection::Close;
         r->saveToFlash = true;
         return r;
       },
       R"({"connectionId":0,"direction":1,"saveToFlash":true})",
       "connectionId:int32 direction:int32 saveToFlash:bool"},
      {"preset",
       [] {
         auto r = std::make_unique<Ge1xGripperSetPresetRequest>();
         r->connectionId = 2;
         r->presetNumber = 3;
         // The position is a double while force and speed are int32, yet the JSON shows 100, 20
         // and 1 alike. Only the type list tells them apart.
         r->position = 100;
         r->force = 20;
         r->speed = 1;
         return r;
       },
       R"({"connectionId":2,"presetNumber":3,"position":100,"force":20,"speed":1,"saveToFlash":false})",
       "connectionId:int32 presetNumber:int32 position:double force:int32 speed:int32 "
       "saveToFlash:bool"},
      {"error code",
       [] {
         auto r = std::make_unique<Ge1xGripperGetErrorResponse>();
         r->value = ProductGe1xGripperError::MotorPhaseLoss;
         return r;
       },
       R"({"value":10})", "value:int32"},
      {"state",
       [] {
         auto r = std::make_unique<Ge1xGripperGetStateResponse>();
         r->value = ProductGe1xGripperState::ObjectDropped;
         return r;
       },
       R"({"value":5})", "value:int32"},
  });
}

// Each decoder is a plain function from input text to the text written back, so records of
// different types fit in one table. Unset fields show up in the expected text with their defaults,
// which makes a key that was silently ignored visible.
TEST(GripperRecords, DecodeInBothModes) {
  struct Case {
    const char* name;
    std::string (*decode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      // Enumerations carry any number; the handlers judge it.
      {"direction out of range", DecodeBothModes<Ge1xGripperSetHomeDirectionRequest>,
       R"({"connectionId":1,"direction":7})",
       R"({"connectionId":1,"direction":7,"saveToFlash":false})"},
      {"negative direction", DecodeBothModes<Ge1xGripperSetHomeDirectionRequest>,
       R"({"direction":-1,"saveToFlash":true})",
       R"({"connectionId":0,"direction":-1,"saveToFlash":true})"},
      {"error code without a name", DecodeBothModes<Ge1xGripperGetErrorResponse>,
       R"({"value":5})", R"({"value":5})"},
      {"state out of range", DecodeBothModes<Ge1xGripperGetStateResponse>, R"({"value":6})",
       R"({"value":6})"},
      // Missing keys are zero: no wait, and values the handler refuses.
      {"move without wait", DecodeBothModes<Ge1xGripperMoveRequest>,
       R"({"connectionId":1,"position":150})",
       R"({"connectionId":1,"position":150,"waitUntilIdle":false})"},
      {"open without timeout or address", DecodeBothModes<Ge1xGripperOpenConnectionRequest>,
       R"({"portName":"tcp://10.0.0.5:502"})",
       R"({"portName":"tcp://10.0.0.5:502","deviceAddress":0,"timeout":0})"},
      {"preset out of range", DecodeBothModes<Ge1xGripperActivatePresetRequest>,
       R"({"presetNumber":9,"waitUntilIdle":true})",
       R"({"connectionId":0,"presetNumber":9,"waitUntilIdle":true})"},
  };
  // The case name is added to a failure because two cases may use the same decoder.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.want) << c.name;
}

}  // namespace
