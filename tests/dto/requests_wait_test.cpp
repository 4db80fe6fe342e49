// Records of the wait, warning and process-controller paths, and how their
// time-outs become durations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dto/requests_wait.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::ReencodeJson;

// Each row holds a name, a builder, the expected JSON and the expected name:type list, both in the
// order of the fields. Fields that a builder leaves alone must still be written with their
// defaults, such as interfaceId 0 in the rows below, so a dropped or reordered field fails its
// row.
TEST(WaitRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"wait until idle",
       [] {
         auto r = std::make_unique<DeviceWaitUntilIdleRequest>();
         r->interfaceId = 1;
         r->device = 2;
         r->axis = 3;
         r->throwErrorOnFault = true;
         return r;
       },
       R"({"interfaceId":1,"device":2,"axis":3,"throwErrorOnFault":true})",
       "interfaceId:int32 device:int32 axis:int32 throwErrorOnFault:bool"},
      {"wait to respond",
       [] {
         auto r = std::make_unique<WaitToRespondRequest>();
         r->device = 1;
         // The fraction .5 is exact in binary, so the JSON text can be compared without rounding.
         r->timeout = 2500.5;
         return r;
       },
       R"({"interfaceId":0,"device":1,"timeout":2500.5})",
       "interfaceId:int32 device:int32 timeout:double"},
      {"get warnings",
       [] {
         auto r = std::make_unique<DeviceGetWarningsRequest>();
         r->axis = 1;
         r->clear = true;
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":1,"clear":true})",
       "interfaceId:int32 device:int32 axis:int32 clear:bool"},
      {"warnings",
       [] {
         auto r = std::make_unique<DeviceGetWarningsResponse>();
         r->flags = {"FF", "WR"};
         return r;
       },
       R"({"flags":["FF","WR"]})", "flags:array"},
      {"wait to clear",
       [] {
         auto r = std::make_unique<WaitToClearWarningsRequest>();
         // A whole number in a double field is written without a decimal point, as 100, while its
         // type in the list stays double.
         r->timeout = 100;
         r->warningFlags = {"NI"};
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":0,"timeout":100,"warningFlags":["NI"]})",
       "interfaceId:int32 device:int32 axis:int32 timeout:double warningFlags:array"},
      {"process on",
       [] {
         auto r = std::make_unique<ProcessOn>();
         r->axis = 1;
         r->on = true;
         // The duration and its unit travel side by side as given: 5 stays 5 and is not converted
         // by way of the unit text.
         r->duration = 5;
         r->unit = "Time:seconds";
         return r;
       },
       R"({"interfaceId":0,"device":0,"axis":1,"on":true,"duration":5,"unit":"Time:seconds"})",
       "interfaceId:int32 device:int32 axis:int32 on:bool duration:double unit:string"},
  });
}

// The expected text lists each field with its BSON type and value, and the fields of the nested
// record follow their parent with a dotted path. The sensor is an enumeration and goes out as its
// int32 number, 10 for Thermistor.
TEST(WaitRecords, ProcessControllerSourceMatchesTheIndependentCodec) {
  SetProcessControllerSource r;
  r.interfaceId = 1;
  r.device = 4;
  r.axis = 2;
  // The source is absent until emplace creates it. A record without one is refused, as the first
  // validation case below shows.
  auto& s = r.source.emplace();
  s.sensor = ProductProcessControllerSourceSensor::Thermistor;
  s.port = 2;
  auto bytes = r.ToBytes();
  // Stops here on a failed encoding, because the bytes have a meaning only when the status is ok.
  ASSERT_TRUE(bytes.ok()) << bytes.status.text();
  EXPECT_EQ(testsupport::DescribeBson(bytes.value),
            "interfaceId int32 1\n"
            "device int32 4\n"
            "axis int32 2\n"
            "source document\n"
            "source.sensor int32 10\n"
            "source.port int32 2");
  EXPECT_EQ(testsupport::JsonOf(r),
            R"({"interfaceId":1,"device":4,"axis":2,"source":{"sensor":10,"port":2}})");
  EXPECT_EQ(testsupport::RoundTripProblems(r), "");
}

// Each case decodes the input and encodes it again. A failure comes back as text that starts with
// FAIL, so good and bad inputs share one comparison. A missing or null list becomes an empty one,
// but a missing required record is an error.
TEST(WaitRecords, ValidationAndNormalisation) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      {ReencodeJson<SetProcessControllerSource>, R"({"axis":1})",
       "FAIL Required property Source of SetProcessControllerSource is nil"},
      {ReencodeJson<DeviceGetWarningsResponse>, R"({"flags":null})", R"({"flags":[]})"},
      {ReencodeJson<WaitToClearWarningsRequest>, R"({})",
       R"({"interfaceId":0,"device":0,"axis":0,"timeout":0,"warningFlags":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;
}

// Converting a double outside the range of the integer type is undefined in C++, so NaN,
// infinities and huge values have to be dealt with before the cast. 2500.5 ms gives 2500500 us,
// 0.0000015 ms is 1.5 ns and is cut to 1 ns, and 9.3e12 ms would be 9.3e18 ns, above the int64
// limit of about 9.22e18, so it becomes the longest wait.
TEST(WaitRecords, MillisecondTimeoutsBecomeWholeNanosecondsAndStayDefined) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const nanoseconds max = kMaxWaitTimeout;
  struct Case {
    double ms;
    nanoseconds want;
  } cases[] = {
      {1, 1ms},
      {2500.5, 2500500us},
      {0.0000015, 1ns},   // cut toward zero
      {0.0000009, 0ns},
      {0, 0ns},
      {-0.0, 0ns},
      {-100, 0ns},
      {std::nan(""), 0ns},
      {-kInf, 0ns},
      {kInf, max},
      {1e300, max},
      {9.3e12, max},  // beyond int64 once in nanoseconds
      {3.15e11, 315000000000ms},  // just under the longest wait stays as asked
  };
  // Both requests offer their own TimeoutDuration, and both must give the same result for the same
  // number.
  for (const auto& c : cases) {
    WaitToRespondRequest respond;
    respond.timeout = c.ms;
    WaitToClearWarningsRequest clear;
    clear.timeout = c.ms;
    EXPECT_EQ(respond.TimeoutDuration(), c.want) << c.ms;
    EXPECT_EQ(clear.TimeoutDuration(), c.want) << c.ms;
  }
  // The longest wait can be added to the current time without overflow.
  EXPECT_GT(std::chrono::steady_clock::now() + max, std::chrono::steady_clock::now());
}

TEST(WaitRecords, PendingFlagsFollowTheRequestedOrder) {
  WaitToClearWarningsRequest r;
  r.warningFlags = {"NI", "FF", "NI", "WR"};
  // The result walks the requested flags and keeps those that are also reported, repeats included.
  // FF is dropped because it is not reported, and FS because it was not asked for.
  EXPECT_EQ(r.PendingFlags({"WR", "NI", "FS"}),
            (std::vector<std::string>{"NI", "NI", "WR"}));
  EXPECT_TRUE(r.PendingFlags({"ni", "FS"}).empty()) << "flags compare exactly";
  // An empty request leaves nothing pending, whatever is reported; it does not stand for all
  // flags.
  r.warningFlags.clear();
  EXPECT_TRUE(r.PendingFlags({"FF"}).empty());
}

}  // namespace
