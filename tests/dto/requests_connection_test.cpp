// Request and response records of the connection paths, and the reply
// time-outs they carry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dto/requests_connection.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::ReencodeJson;

// A millisecond time-out is an int32 field that TimeoutDuration widens to nanoseconds, so
// 2147483647 must come out as 2147483647 ms without overflow. Zero and negative values, down to
// INT32_MIN, collapse to a zero duration, which stands for "no time-out given".
// GenericCommandRequest and SetInterfaceTimeoutRequest get the same rows because the rule has to
// hold alike for both.
TEST(ConnectionTimeouts, MillisecondsConvertAndNonPositiveMeansDefault) {
  struct Case {
    int32_t ms;
    nanoseconds want;
  } cases[] = {
      {1, 1ms}, {1000, 1000ms}, {2147483647, 2147483647ms}, {0, 0ns}, {-1, 0ns}, {INT32_MIN, 0ns},
  };
  for (const auto& c : cases) {
    GenericCommandRequest g;
    g.timeout = c.ms;
    EXPECT_EQ(g.TimeoutDuration(), c.want) << c.ms;
    // TimeoutOr must swap in the fallback exactly where TimeoutDuration is zero. For ms = 1 it
    // returns 1 ms; for ms = -1 the wanted duration is 0 ns, so the 1000 ms of
    // kAsciiDefaultTimeout is expected.
    EXPECT_EQ(g.TimeoutOr(kAsciiDefaultTimeout), c.want > 0ns ? c.want : nanoseconds(1000ms)) << c.ms;
    SetInterfaceTimeoutRequest s;
    s.timeout = c.ms;
    EXPECT_EQ(s.TimeoutDuration(), c.want) << c.ms;
  }
}

TEST(ConnectionTimeouts, SecondsCutToWholeMillisecondsAndOddValuesStayDefined) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    nanoseconds want;  // 0 = the default applies
  } cases[] = {
      {0.0015, 1ms},
      {0.0004, 0ns},
      {0.001, 1ms},
      {1.0, 1000ms},
      {2.9999, 2999ms},
      {86400, 86400000ms},
      {0, 0ns},
      {-0.0, 0ns},
      {-2, 0ns},
      {std::numeric_limits<double>::denorm_min(), 0ns},
      {std::nan(""), 0ns},
      {-kInf, 0ns},
      {kInf, kMaxRequestTimeout},
      {1e300, kMaxRequestTimeout},
      {9.3e15, kMaxRequestTimeout},  // beyond int64 once in milliseconds
      {2147483.648, kMaxRequestTimeout},
  };
  for (const auto& c : cases) {
    GenericBinaryRequest r;
    r.timeout = c.seconds;
    EXPECT_EQ(r.TimeoutDuration(), c.want) << c.seconds;
    // EffectiveTimeout takes no fallback argument and must supply 500 ms by itself. So 0.0004 s
    // yields 500 ms here although TimeoutDuration yields 0, while 0.001 s is kept as 1 ms.
    EXPECT_EQ(r.EffectiveTimeout(), c.want > 0ns ? c.want : nanoseconds(500ms)) << c.seconds;
  }
}

// Three fields are set and the others show their defaults on the wire. The optionals
// connectionName, realm and mockDevices are written as explicit nulls instead of being left out,
// while plain strings, numbers and flags go out as empty, 0 or false.
TEST(ConnectionRecords, OpenInterfaceRequestKeepsAbsentOptionalsNull) {
  OpenInterfaceRequest r;
  r.interfaceType = InterfaceType::Tcp;
  r.hostName = "::1";
  r.port = 55550;
  // The dump gives name, type and value of the elements in the order they are written, so moving,
  // renaming or retyping a field breaks this text. InterfaceType::Tcp goes out as the int32 1.
  EXPECT_EQ(testsupport::DescribeBson(r.ToBytes().value),
            "interfaceType int32 1\n"
            "portName string \n"
            "baudRate int32 0\n"
            "hostName string ::1\n"
            "port int32 55550\n"
            "transport int32 0\n"
            "rejectRoutedConnection bool false\n"
            "cloudId string \n"
            "connectionName null\n"
            "realm null\n"
            "token string \n"
            "api string \n"
            "testPort bool false\n"
            "mockDevices null");
  EXPECT_EQ(testsupport::RoundTripProblems(r), "");

  // Decoding into a fresh record shows that null is read back as absent. Looking at r would prove
  // nothing, since its optionals were not set to begin with.
  OpenInterfaceRequest back;
  ASSERT_TRUE(back.FromBytes(r.ToBytes().value).ok());
  EXPECT_FALSE(back.connectionName.has_value());
  EXPECT_FALSE(back.realm.has_value());
  EXPECT_FALSE(back.mockDevices.has_value());

  // Present but empty stays apart from absent.
  r.realm = "";
  // emplace puts an empty list into the optional, so mockDevices must change from null to array
  // and realm from null to string, while connectionName is still unset and stays null.
  r.mockDevices.emplace();
  EXPECT_EQ(testsupport::BsonTopLevelTypes(r),
            "interfaceType:int32 portName:string baudRate:int32 hostName:string port:int32 "
            "transport:int32 rejectRoutedConnection:bool cloudId:string connectionName:null "
            "realm:string token:string api:string testPort:bool mockDevices:array");
  EXPECT_EQ(testsupport::RoundTripProblems(r), "");
}

// A row holds a name, a factory that builds the record, the expected JSON and the expected
// top-level BSON types. Both texts give the fields in the same order. Fields the factory leaves
// alone appear as well, so a changed default shows up here just like a changed name or type.
TEST(ConnectionRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"mock connection",
       [] {
         auto r = std::make_unique<OpenInterfaceRequest>();
         r->interfaceType = InterfaceType::Mock;
         // The first emplace fills the optional with an empty list, and emplace_back returns a
         // reference to the new slot, so d can be filled in place. Only deviceId is set, which is
         // why the device's other four fields are expected as null.
         auto& d = r->mockDevices.emplace().emplace_back(make_value<AsciiMockDevice>());
         d->deviceId = 50419;
         return r;
       },
       R"({"interfaceType":5,"portName":"","baudRate":0,"hostName":"","port":0,"transport":0,)"
       R"("rejectRoutedConnection":false,"cloudId":"","connectionName":null,"realm":null,"token":"",)"
       R"("api":"","testPort":false,"mockDevices":[{"deviceId":50419,"firmwareVersion":null,)"
       R"("isModified":null,"resolution":null,"peripherals":null}]})",
       "interfaceType:int32 portName:string baudRate:int32 hostName:string port:int32 "
       "transport:int32 rejectRoutedConnection:bool cloudId:string connectionName:null "
       "realm:null token:string api:string testPort:bool mockDevices:array"},
      {"open binary",
       [] {
         auto r = std::make_unique<OpenBinaryInterfaceRequest>();
         r->portName = "/dev/ttyUSB0";
         r->baudRate = 9600;
         // interfaceType, hostName and port are left alone, yet they are written as 0, an empty
         // string and 0.
         r->useMessageIds = true;
         return r;
       },
       R"({"interfaceType":0,"portName":"/dev/ttyUSB0","baudRate":9600,"hostName":"","port":0,"useMessageIds":true})",
       "interfaceType:int32 portName:string baudRate:int32 hostName:string port:int32 useMessageIds:bool"},
      {"open response",
       [] {
         auto r = std::make_unique<OpenInterfaceResponse>();
         r->interfaceId = 3;
         return r;
       },
       R"({"interfaceId":3})", "interfaceId:int32"},
      {"set timeout",
       [] {
         auto r = std::make_unique<SetInterfaceTimeoutRequest>();
         r->interfaceId = 1;
         // Encoding must leave a negative time-out as it is. Turning -5 into "use the default" is
         // the job of TimeoutDuration, on the side that reads the request.
         r->timeout = -5;
         return r;
       },
       R"({"interfaceId":1,"timeout":-5})", "interfaceId:int32 timeout:int32"},
      {"set checksum",
       [] {
         auto r = std::make_unique<SetInterfaceChecksumEnabledRequest>();
         r->interfaceId = 1;
         r->isEnabled = true;
         return r;
       },
       R"({"interfaceId":1,"isEnabled":true})", "interfaceId:int32 isEnabled:bool"},
      {"generic command",
       [] {
         auto r = std::make_unique<GenericCommandRequest>();
         r->interfaceId = 1;
         r->device = 2;
         r->axis = 1;
         r->command = "get pos";
         r->checkErrors = true;
         r->timeout = 250;
         return r;
       },
       R"({"interfaceId":1,"device":2,"axis":1,"command":"get pos","checkErrors":true,"timeout":250})",
       "interfaceId:int32 device:int32 axis:int32 command:string checkErrors:bool timeout:int32"},
      {"response collection",
       [] {
         auto r = std::make_unique<GenericCommandResponseCollection>();
         // axisNumber is not set and is expected as 0. The message type is written as its number,
         // 1 for Info, not as a name. The BSON column stops at the top level, so it says just
         // "array", and the item's fields are checked through the JSON.
         auto& m = r->responses.emplace_back(make_value<AsciiResponse>());
         m->deviceAddress = 1;
         m->replyFlag = "OK";
         m->status = "IDLE";
         m->warningFlag = "--";
         m->data = "0";
         m->messageType = AsciiMessageType::Info;
         return r;
       },
       R"({"responses":[{"deviceAddress":1,"axisNumber":0,"replyFlag":"OK","status":"IDLE",)"
       R"("warningFlag":"--","data":"0","messageType":1}]})",
       "responses:array"},
      {"generic binary",
       [] {
         auto r = std::make_unique<GenericBinaryRequest>();
         r->interfaceId = 2;
         r->device = 1;
         // The field is an enum, hence the cast, but it travels as the plain int32 60.
         r->command = static_cast<BinaryCommandCode>(60);
         r->data = -1;
         r->checkErrors = true;
         // The fraction must survive encoding: 0.0015 is sent as a double, and the cut to 1 ms
         // happens only when the receiver asks for the duration.
         r->timeout = 0.0015;
         return r;
       },
       R"({"interfaceId":2,"device":1,"command":60,"data":-1,"checkErrors":true,"timeout":0.0015})",
       "interfaceId:int32 device:int32 command:int32 data:int32 checkErrors:bool timeout:double"},
      {"binary collection",
       [] {
         auto r = std::make_unique<BinaryMessageCollection>();
         auto& m = r->messages.emplace_back(make_value<BinaryMessage>());
         m->deviceAddress = 1;
         // Here command takes a plain integer, without the cast that GenericBinaryRequest needs,
         // though both appear as 60 in the JSON.
         m->command = 60;
         m->data = -20;
         return r;
       },
       R"({"messages":[{"deviceAddress":1,"command":60,"data":-20}]})", "messages:array"},
      {"custom open",
       [] {
         auto r = std::make_unique<CustomInterfaceOpenResponse>();
         r->transportId = 7;
         return r;
       },
       R"({"transportId":7})", "transportId:int32"},
      {"custom read",
       [] {
         auto r = std::make_unique<CustomInterfaceReadRequest>();
         r->transportId = 7;
         return r;
       },
       R"({"transportId":7})", "transportId:int32"},
      {"custom write",
       [] {
         auto r = std::make_unique<CustomInterfaceWriteRequest>();
         r->transportId = 7;
         r->message = "@01 0 OK IDLE -- 0";
         return r;
       },
       R"({"transportId":7,"message":"@01 0 OK IDLE -- 0"})", "transportId:int32 message:string"},
      {"custom close",
       [] {
         auto r = std::make_unique<CustomInterfaceCloseRequest>();
         r->transportId = 7;
         r->errorMessage = "Link lost";
         return r;
       },
       R"({"transportId":7,"errorMessage":"Link lost"})", "transportId:int32 errorMessage:string"},
  });
}

// ReencodeJson decodes the input and encodes the result again, or gives "FAIL" and the error text.
// Two rules show: a null item inside these lists is refused, while a null in place of a whole
// plain list is accepted and comes back as an empty list.
TEST(ConnectionRecords, ValidationAndNormalisation) {
  struct Case {
    // A function pointer lets rows of one table test different record types, each naming its own
    // instance of the template.
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      {ReencodeJson<OpenInterfaceRequest>, R"({"mockDevices":[null]})",
       "FAIL Required item in property MockDevices of OpenInterfaceRequest is nil"},
      {ReencodeJson<OpenInterfaceRequest>, R"({"mockDevices":[{"peripherals":[null]}]})",
       "FAIL Required item in property Peripherals of MockDevice is nil"},
      {ReencodeJson<GenericCommandResponseCollection>, R"({"responses":[null]})",
       "FAIL Required item in property Responses of GenericCommandResponseCollection is nil"},
      {ReencodeJson<GenericCommandResponseCollection>, R"({"responses":null})", R"({"responses":[]})"},
      {ReencodeJson<BinaryMessageCollection>, R"({"messages":[null]})",
       "FAIL Required item in property Messages of BinaryMessageCollection is nil"},
      {ReencodeJson<BinaryMessageCollection>, R"({"messages":null})", R"({"messages":[]})"},
  };
  // The texts are compared in full, so the wording of an error is pinned too. In the nested case
  // the inner record's error arrives unchanged: it names Peripherals of MockDevice, not the outer
  // request, and not the C++ name AsciiMockDevice.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

}  // namespace
