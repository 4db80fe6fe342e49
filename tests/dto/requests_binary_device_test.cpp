// Records of the binary-protocol device paths: their time-outs, the
// rounding of values into packet data, and which conversion applies to the
// data and reply of a generic command.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dto/requests_binary_device.h"
#include "dto/requests_connection.h"
#include "support/bson_check.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::ReencodeJson;

// Serves two tests: an infinite time-out below, and an infinite native value that has no place in
// packet data.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each row gives a name, a function that builds the record, the JSON text expected, and the BSON
// fields expected as name:type in the order they are written. Fields that a builder leaves alone
// still show up, as 0 or an empty string, so a row pins the defaults as well as the values set.
TEST(BinaryDeviceRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"detect",
       [] {
         auto r = std::make_unique<BinaryDeviceDetectRequest>();
         r->interfaceId = 2;
         r->identifyDevices = true;
         return r;
       },
       R"({"interfaceId":2,"identifyDevices":true})", "interfaceId:int32 identifyDevices:bool"},
      {"detect response",
       [] {
         auto r = std::make_unique<BinaryDeviceDetectResponse>();
         r->devices = {1, 3};
         return r;
       },
       R"({"devices":[1,3]})", "devices:array"},
      {"home",
       [] {
         auto r = std::make_unique<BinaryDeviceHomeRequest>();
         r->device = 1;
         r->timeout = 30;
         r->unit = "Length:millimetres";
         return r;
       },
       R"({"interfaceId":0,"device":1,"timeout":30,"unit":"Length:millimetres"})",
       "interfaceId:int32 device:int32 timeout:double unit:string"},
      {"stop",
       [] {
         auto r = std::make_unique<BinaryDeviceStopRequest>();
         r->device = 1;
         // A fraction with an exact binary form, so the JSON text is 0.25 with no rounding digits.
         r->timeout = 0.25;
         return r;
       },
       R"({"interfaceId":0,"device":1,"timeout":0.25,"unit":""})",
       "interfaceId:int32 device:int32 timeout:double unit:string"},
      {"move",
       [] {
         auto r = std::make_unique<BinaryDeviceMoveRequest>();
         r->device = 1;
         // The enum goes out as its number: Rel is 1 in the JSON text and an int32 in BSON.
         r->type = AxisMoveType::Rel;
         r->arg = -2.5;
         return r;
       },
       R"({"interfaceId":0,"device":1,"timeout":0,"type":1,"arg":-2.5,"unit":""})",
       "interfaceId:int32 device:int32 timeout:double type:int32 arg:double unit:string"},
      {"get setting",
       [] {
         auto r = std::make_unique<BinaryDeviceGetSettingRequest>();
         r->device = 1;
         r->setting = BinaryBinarySettings{64};
         return r;
       },
       R"({"interfaceId":0,"device":1,"setting":64,"unit":""})",
       "interfaceId:int32 device:int32 setting:int32 unit:string"},
      {"set setting",
       [] {
         auto r = std::make_unique<BinaryDeviceSetSettingRequest>();
         r->device = 1;
         // Setting 0 is a real setting and must be written like any other, not dropped as if it
         // were unset.
         r->setting = BinaryBinarySettings{0};
         r->value = 12.5;
         r->unit = "Acceleration:metres per second squared";
         return r;
       },
       R"({"interfaceId":0,"device":1,"setting":0,"value":12.5,)"
       R"("unit":"Acceleration:metres per second squared"})",
       "interfaceId:int32 device:int32 setting:int32 value:double unit:string"},
  });
}

TEST(BinaryDeviceRecords, GenericCommandMatchesTheIndependentCodec) {
  BinaryGenericWithUnitsRequest r;
  r.interfaceId = 2;
  r.device = 1;
  r.command = kBinaryReturnSetting;
  // The field is a double, so a whole number stays a double in BSON (42.0) while the JSON text
  // shows plain 42.
  r.data = 42;
  r.toUnit = "Length:millimetres";
  r.timeout = 1.5;
  auto bytes = r.ToBytes();
  // Stops here on failure, since the comparison below needs the encoded bytes.
  ASSERT_TRUE(bytes.ok()) << bytes.status.text();
  EXPECT_EQ(testsupport::DescribeBson(bytes.value),
            "interfaceId int32 2\n"
            "device int32 1\n"
            "command int32 53\n"
            "data double 42.0\n"
            "fromUnit string \n"
            "toUnit string Length:millimetres\n"
            "timeout double 1.5");
  EXPECT_EQ(testsupport::JsonOf(r),
            R"({"interfaceId":2,"device":1,"command":53,"data":42,"fromUnit":"",)"
            R"("toUnit":"Length:millimetres","timeout":1.5})");
  EXPECT_EQ(testsupport::RoundTripProblems(r), "");
  // A null list decodes as an empty one, and an empty list is written as [], so null does not
  // survive a round trip.
  EXPECT_EQ(ReencodeJson<BinaryDeviceDetectResponse>(R"({"devices":null})"), R"({"devices":[]})");
}

// Seconds become whole milliseconds by cutting, not rounding: 0.0015 s is 1.5 ms and gives 1 ms.
// The default is chosen after the cut, which is why 0.0004 s ends at 500 ms just as zero, negative
// values and NaN do. Values too large for a duration end at kMaxRequestTimeout.
TEST(BinaryDeviceRecords, TimeoutsAreSecondsCutToMillisecondsWithTheDefaultForNothing) {
  struct Case {
    double seconds;
    nanoseconds want;
  } cases[] = {
      {1.5, 1500ms},
      {0.0015, 1ms},
      {0.0004, 500ms},  // cut to 0 ms: the default
      {0, 500ms},
      {-3, 500ms},
      {std::nan(""), 500ms},
      {-kInf, 500ms},
      {kInf, kMaxRequestTimeout},
      {1e300, kMaxRequestTimeout},
  };
  // The four records each have their own timeout field and EffectiveTimeout, so every case runs
  // through all of them to keep their rules the same.
  for (const auto& c : cases) {
    BinaryDeviceHomeRequest home;
    home.timeout = c.seconds;
    BinaryDeviceStopRequest stop;
    stop.timeout = c.seconds;
    BinaryDeviceMoveRequest move;
    move.timeout = c.seconds;
    BinaryGenericWithUnitsRequest generic;
    generic.timeout = c.seconds;
    EXPECT_EQ(home.EffectiveTimeout(), c.want) << c.seconds;
    EXPECT_EQ(stop.EffectiveTimeout(), c.want) << c.seconds;
    EXPECT_EQ(move.EffectiveTimeout(), c.want) << c.seconds;
    EXPECT_EQ(generic.EffectiveTimeout(), c.want) << c.seconds;
  }
}

// The range is checked on the rounded value, not the raw one: 2147483647.4 rounds down to the
// largest int32 and passes, while 2147483647.5 rounds away from zero to 2147483648 and is refused.
// NaN and the infinities are refused too.
TEST(BinaryDeviceRecords, NativeValuesRoundHalfAwayFromZeroAndNeverWrap) {
  struct Case {
    double native;
    bool ok;
    // Stays 0 in the refused cases, where the data must come back as 0 beside the error.
    int32_t data;
  } cases[] = {
      {2.5, true, 3},
      {-2.5, true, -3},
      {2.4999, true, 2},
      {-0.4, true, 0},
      {0, true, 0},
      {2147483647, true, 2147483647},
      {2147483647.4, true, 2147483647},
      {-2147483648.4, true, -2147483647 - 1},
      {2147483647.5, false, 0},   // rounds to 2^31
      {-2147483648.5, false, 0},  // rounds below -2^31
      {3e9, false, 0},
      {-1e300, false, 0},
      {std::nan(""), false, 0},
      {kInf, false, 0},
      {-kInf, false, 0},
  };
  for (const auto& c : cases) {
    // The result is a pair of data and error; an empty error means the value fits.
    auto [data, err] = BinaryDataFromNative(c.native);
    EXPECT_EQ(!err, c.ok) << c.native;
    EXPECT_EQ(data, c.data) << c.native;
    if (err) {
      EXPECT_EQ(err->Type(), Errors::InvalidArgument) << c.native;
    }
  }
  // The message spells the value out in full digits, 3000000000 and not 3e+09.
  EXPECT_EQ(BinaryDataFromNative(3e9).second->Message(),
            "Value 3000000000 does not fit into the data of a binary command "
            "(-2147483648 to 2147483647).");
}

// Move types with no command give an empty optional, and so does 42, a number cast straight into
// the enum, so callers must check before they use the result.
TEST(BinaryDeviceRecords, OnlyAbsRelAndVelHaveAMoveCommand) {
  struct Case {
    AxisMoveType type;
    std::optional<int32_t> command;
  } cases[] = {
      {AxisMoveType::Abs, 20},          {AxisMoveType::Rel, 21},
      {AxisMoveType::Vel, 22},          {AxisMoveType::Max, std::nullopt},
      {AxisMoveType::Min, std::nullopt}, {AxisMoveType::Index, std::nullopt},
      {AxisMoveType{42}, std::nullopt},
  };
  for (const auto& c : cases) {
    BinaryDeviceMoveRequest r;
    r.type = c.type;
    auto cmd = r.MoveCommand();
    // Must end the test on a mismatch: the block below reads *c.command after checking just cmd.
    ASSERT_EQ(cmd.has_value(), c.command.has_value()) << static_cast<int>(c.type);
    if (cmd) {
      EXPECT_EQ(static_cast<int32_t>(*cmd), *c.command);
    }
  }
}

// A row's index in the table is the setting's number. Command 43 stands in rows 0 and 3 and must
// give 0, so the first match wins. For command 53 the data itself names the command to look up:
// 43.9 is cut to 43, found in row 0, and the reply converts as setting 0. Data of 0 must not match
// the zeros that fill the table's empty places, and NaN or 1e20 fits no command number.
TEST(BinaryDeviceRecords, GenericCommandsConvertThroughTheSettingTheyConcern) {
  // Settings 0..3: set-only, get-only, set-only, and a later row repeating
  // the set command of row 0.
  const BinarySettingCommands table[] = {{0, 43}, {60, 0}, {0, 42}, {0, 43}};
  constexpr std::optional<int32_t> none;
  struct Case {
    int32_t command;
    double data;
    // The setting whose conversion applies to the data sent and to the reply; at most one of them
    // is set in each case.
    std::optional<int32_t> dataSetting, replySetting;
  } cases[] = {
      {43, 5, 0, none},       // a set command: data for the setting, reply for the command
      {42, 5, 2, none},
      {60, 0, none, 1},       // a get command: reply for the setting
      {53, 43, none, 0},      // return setting: the row of the data, reply for it
      {53, 43.9, none, 0},    // data cut to a whole number
      {53, 60, none, 1},
      {53, -43.5, none, none},
      {53, 0, none, none},    // 0 stands for "no command" in the table
      {53, std::nan(""), none, none},
      {53, 1e20, none, none},
      {20, 5, none, none},    // no row
      {0, 0, none, none},
  };
  for (const auto& c : cases) {
    BinaryGenericWithUnitsRequest r;
    r.command = BinaryCommandCode{c.command};
    r.data = c.data;
    BinaryGenericConversion plan = r.ConversionPlan(table);
    // Turns the optional enum into an optional number, to compare with the plain numbers of the
    // cases.
    auto num = [](std::optional<BinaryBinarySettings> s) {
      return s ? std::optional<int32_t>(static_cast<int32_t>(*s)) : std::nullopt;
    };
    EXPECT_EQ(num(plan.dataSetting), c.dataSetting) << c.command << " " << c.data;
    EXPECT_EQ(num(plan.replySetting), c.replySetting) << c.command << " " << c.data;
  }
  // With an empty table even 43, a set command above, finds no row, and neither conversion is
  // chosen.
  BinaryGenericWithUnitsRequest r;
  r.command = BinaryCommandCode{43};
  BinaryGenericConversion plan = r.ConversionPlan({});
  EXPECT_FALSE(plan.dataSetting || plan.replySetting);
}

}  // namespace
