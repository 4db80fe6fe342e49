// Records of the events that connections raise.
#include <gtest/gtest.h>

#include "dto/events_connection.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using testsupport::ReencodeJson;

// Apart from the disconnected event, the records wrap another record next to the two ids. The
// kinds column shows that part only as "document", so its fields are checked through the JSON
// text.
TEST(ConnectionEvents, Encode) {
  testsupport::ExpectRecordTable({
      {"alert",
       [] {
         auto e = std::make_unique<AlertEventWrapper>();
         e->interfaceId = 1;
         e->sessionId = 2;
         // The wrapped record is absent at first and must be created before the arrow may be used
         // on it.
         e->alert.emplace();
         e->alert->deviceAddress = 3;
         e->alert->axisNumber = 1;
         e->alert->status = "IDLE";
         e->alert->warningFlag = "--";
         // An empty text is still written, as "data":"".
         e->alert->data = "";
         return e;
       },
       R"({"interfaceId":1,"sessionId":2,"alert":{"deviceAddress":3,"axisNumber":1,"status":"IDLE",)"
       R"("warningFlag":"--","data":""}})",
       "interfaceId:int32 sessionId:int32 alert:document"},
      {"unknown response",
       [] {
         auto e = std::make_unique<UnknownResponseEventWrapper>();
         e->interfaceId = 1;
         // emplace returns the new record, so one field can be set in the same statement. The
         // remaining fields keep their defaults and are expected as 0 or "", while Info is written
         // as 1.
         e->unknownResponse.emplace().messageType = AsciiMessageType::Info;
         return e;
       },
       R"({"interfaceId":1,"sessionId":0,"unknownResponse":{"deviceAddress":0,"axisNumber":0,"replyFlag":"",)"
       R"("status":"","warningFlag":"","data":"","messageType":1}})",
       "interfaceId:int32 sessionId:int32 unknownResponse:document"},
      {"disconnected",
       [] {
         auto e = std::make_unique<DisconnectedEvent>();
         e->interfaceId = 4;
         e->sessionId = 1;
         // The error type travels as a number: ConnectionClosed is expected as 6.
         e->errorType = Errors::ConnectionClosed;
         e->errorMessage = "Connection has been closed";
         return e;
       },
       R"({"interfaceId":4,"sessionId":1,"errorType":6,"errorMessage":"Connection has been closed"})",
       "interfaceId:int32 sessionId:int32 errorType:int32 errorMessage:string"},
      {"unknown binary response",
       [] {
         auto e = std::make_unique<UnknownBinaryResponseEventWrapper>();
         e->interfaceId = 2;
         e->unknownResponse.emplace().command = 255;
         // The data is signed, so -64 must come back with its sign.
         e->unknownResponse->data = -64;
         return e;
       },
       R"({"interfaceId":2,"sessionId":0,"unknownResponse":{"deviceAddress":0,"command":255,"data":-64}})",
       "interfaceId:int32 sessionId:int32 unknownResponse:document"},
      {"reply only",
       [] {
         auto e = std::make_unique<BinaryReplyOnlyEventWrapper>();
         e->interfaceId = 2;
         // The command is a plain number here, and the unset data is written as 0.
         e->reply.emplace().command = 8;
         return e;
       },
       R"({"interfaceId":2,"sessionId":0,"reply":{"deviceAddress":0,"command":8,"data":0}})",
       "interfaceId:int32 sessionId:int32 reply:document"},
  });
}

// The rows share one input that has both ids but no wrapped record, so the missing record is the
// only cause of failure. ReencodeJson puts FAIL in front of the status text.
TEST(ConnectionEvents, WrappedRecordsAreRequired) {
  struct Case {
    // A plain function pointer is enough, since each row names one instantiation of ReencodeJson.
    std::string (*reencode)(const std::string&);
    const char* text;
  } cases[] = {
      {ReencodeJson<AlertEventWrapper>, "FAIL Required property Alert of AlertEventWrapper is nil"},
      {ReencodeJson<UnknownResponseEventWrapper>,
       "FAIL Required property UnknownResponse of UnknownResponseEventWrapper is nil"},
      {ReencodeJson<UnknownBinaryResponseEventWrapper>,
       "FAIL Required property UnknownResponse of UnknownBinaryResponseEventWrapper is nil"},
      {ReencodeJson<BinaryReplyOnlyEventWrapper>, "FAIL Required property Reply of BinaryReplyOnlyEventWrapper is nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reencode(R"({"interfaceId":1,"sessionId":0})"), c.text);
  // This event wraps nothing, so even an empty object is accepted and is filled with zeros and an
  // empty message.
  EXPECT_EQ(ReencodeJson<DisconnectedEvent>("{}"),
            R"({"interfaceId":0,"sessionId":0,"errorType":0,"errorMessage":""})");
}

}  // namespace
