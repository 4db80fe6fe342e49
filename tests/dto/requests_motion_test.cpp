// Records of the single-axis movement and lockstep paths: both encodings,
// absent optional and list fields, the mover number, the driver-enable
// time-out as a duration, and the path table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dto/core_paths.h"
#include "dto/requests_motion.h"
#include "dto/requests_wait.h"
#include "support/record_roundtrip.h"
#include "support/record_table.h"

namespace {
using namespace dto;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::Make;
using testsupport::ReencodeJson;

// Checks the movement records from the outside in: the encoded form, the defaults after decoding,
// copying, two values computed from the fields, and the table that links a path to its records.
// Axis and lockstep records run in parallel; they share most fields and differ mainly in whether
// they name an axis or a group, and GetMoverNumber hides that difference. Optional fields keep
// "absent" apart from 0 through every one of these steps.
TEST(MotionRecords, Encode) {
  testsupport::ExpectRecordTable({
      {"move with every field",
       Make<DeviceMoveRequest>([](DeviceMoveRequest& r) {
         r.interfaceId = 1;
         r.device = 2;
         r.axis = 3;
         r.waitUntilIdle = true;
         r.type = AxisMoveType::Rel;
         // Both arguments are filled, although a move would hardly need the two together. The
         // record writes every field whatever the type says, so nothing here depends on the kind
         // of move.
         r.arg = -2.5;
         r.argInt = 4;
         r.unit = "Length:millimetres";
         r.velocity = 10;
         r.velocityUnit = "Velocity:millimetres per second";
         r.acceleration = 1.5;
         // Set to the empty string explicitly, which encodes just as a unit that was never set
         // does.
         r.accelerationUnit = "";
         // Positive has the number 0. It must be written as 0 with type int32, not as null: the
         // next entry, where the field is absent, shows the other case.
         r.cyclicDirection = CyclicDirection::Positive;
         r.extraCycles = -2;
       }),
       R"({"interfaceId":1,"device":2,"axis":3,"waitUntilIdle":true,"type":1,"arg":-2.5,"argInt":4,)"
       R"("unit":"Length:millimetres","velocity":10,"velocityUnit":"Velocity:millimetres per second",)"
       R"("acceleration":1.5,"accelerationUnit":"","cyclicDirection":0,"extraCycles":-2})",
       "interfaceId:int32 device:int32 axis:int32 waitUntilIdle:bool type:int32 arg:double argInt:int32 "
       "unit:string velocity:double velocityUnit:string acceleration:double accelerationUnit:string "
       "cyclicDirection:int32 extraCycles:int32"},
      {"move without cyclic arguments", Make<DeviceMoveRequest>([](DeviceMoveRequest&) {}),
       R"({"interfaceId":0,"device":0,"axis":0,"waitUntilIdle":false,"type":0,"arg":0,"argInt":0,)"
       R"("unit":"","velocity":0,"velocityUnit":"","acceleration":0,"accelerationUnit":"",)"
       R"("cyclicDirection":null,"extraCycles":null})",
       "interfaceId:int32 device:int32 axis:int32 waitUntilIdle:bool type:int32 arg:double argInt:int32 "
       "unit:string velocity:double velocityUnit:string acceleration:double accelerationUnit:string "
       "cyclicDirection:null extraCycles:null"},
      {"lockstep move keeps what the group ignores",
       Make<LockstepMoveRequest>([](LockstepMoveRequest& r) {
         r.lockstepGroupId = 2;
         // Index is written as 5. The position in argInt goes along with it, while arg stays at
         // its default of 0.
         r.type = AxisMoveType::Index;
         r.argInt = 7;
         // Cyclic arguments are encoded for a group just as they are for an axis: Shortest is
         // written as 2, and both fields have type int32.
         r.cyclicDirection = CyclicDirection::Shortest;
         r.extraCycles = 1;
       }),
       R"({"interfaceId":0,"device":0,"lockstepGroupId":2,"waitUntilIdle":false,"type":5,"arg":0,)"
       R"("argInt":7,"unit":"","velocity":0,"velocityUnit":"","acceleration":0,"accelerationUnit":"",)"
       R"("cyclicDirection":2,"extraCycles":1})",
       "interfaceId:int32 device:int32 lockstepGroupId:int32 waitUntilIdle:bool type:int32 arg:double "
       "argInt:int32 unit:string velocity:double velocityUnit:string acceleration:double "
       "accelerationUnit:string cyclicDirection:int32 extraCycles:int32"},
      {"move sin", Make<DeviceMoveSinRequest>([](DeviceMoveSinRequest& r) {
         r.axis = 1;
         r.amplitude = 2;
         r.amplitudeUnits = "Length:millimetres";
         r.period = 0.5;
         r.periodUnits = "Time:seconds";
         // The count is a double, so half a period can be asked for: 2.5 must not be cut to 2.
         r.count = 2.5;
         r.waitUntilIdle = true;
       }),
       R"({"interfaceId":0,"device":0,"axis":1,"amplitude":2,"amplitudeUnits":"Length:millimetres",)"
       R"("period":0.5,"periodUnits":"Time:seconds","count":2.5,"waitUntilIdle":true})",
       "interfaceId:int32 device:int32 axis:int32 amplitude:double amplitudeUnits:string period:double "
       "periodUnits:string count:double waitUntilIdle:bool"},
      {"lockstep move sin", Make<LockstepMoveSinRequest>([](LockstepMoveSinRequest& r) { r.lockstepGroupId = 1; }),
       R"({"interfaceId":0,"device":0,"lockstepGroupId":1,"amplitude":0,"amplitudeUnits":"",)"
       R"("period":0,"periodUnits":"","count":0,"waitUntilIdle":false})",
       "interfaceId:int32 device:int32 lockstepGroupId:int32 amplitude:double amplitudeUnits:string "
       "period:double periodUnits:string count:double waitUntilIdle:bool"},
      {"home", Make<DeviceHomeRequest>([](DeviceHomeRequest& r) { r.waitUntilIdle = true; }),
       R"({"interfaceId":0,"device":0,"axis":0,"waitUntilIdle":true})",
       "interfaceId:int32 device:int32 axis:int32 waitUntilIdle:bool"},
      {"stop", Make<DeviceStopRequest>([](DeviceStopRequest& r) { r.axis = 2; }),
       R"({"interfaceId":0,"device":0,"axis":2,"waitUntilIdle":false})",
       "interfaceId:int32 device:int32 axis:int32 waitUntilIdle:bool"},
      {"driver enable", Make<DriverEnableRequest>([](DriverEnableRequest& r) { r.timeout = 2.5; }),
       R"({"interfaceId":0,"device":0,"axis":0,"timeout":2.5})",
       "interfaceId:int32 device:int32 axis:int32 timeout:double"},
      {"on all", Make<DeviceOnAllRequest>([](DeviceOnAllRequest& r) { r.interfaceId = 3; }),
       R"({"interfaceId":3,"waitUntilIdle":false})", "interfaceId:int32 waitUntilIdle:bool"},
      {"on all response never filled", Make<DeviceOnAllResponse>([](DeviceOnAllResponse&) {}),
       R"({"deviceAddresses":[]})", "deviceAddresses:array"},
      {"lockstep empty", Make<LockstepEmptyRequest>([](LockstepEmptyRequest& r) { r.lockstepGroupId = 1; }),
       R"({"interfaceId":0,"device":0,"lockstepGroupId":1})", "interfaceId:int32 device:int32 lockstepGroupId:int32"},
      {"lockstep enable", Make<LockstepEnableRequest>([](LockstepEnableRequest& r) { r.axes = {1, 3}; }),
       R"({"interfaceId":0,"device":0,"lockstepGroupId":0,"axes":[1,3]})",
       "interfaceId:int32 device:int32 lockstepGroupId:int32 axes:array"},
      {"lockstep get", Make<LockstepGetRequest>([](LockstepGetRequest& r) { r.unit = "Length:millimetres"; }),
       R"({"interfaceId":0,"device":0,"lockstepGroupId":0,"unit":"Length:millimetres"})",
       "interfaceId:int32 device:int32 lockstepGroupId:int32 unit:string"},
      {"lockstep set", Make<LockstepSetRequest>([](LockstepSetRequest& r) {
         r.value = 0.25;
         // -1 is kept as it is; the record neither checks the index nor changes it.
         r.axisIndex = -1;
       }),
       R"({"interfaceId":0,"device":0,"lockstepGroupId":0,"value":0.25,"unit":"","axisIndex":-1})",
       "interfaceId:int32 device:int32 lockstepGroupId:int32 value:double unit:string axisIndex:int32"},
      {"lockstep home", Make<LockstepHomeRequest>([](LockstepHomeRequest& r) { r.waitUntilIdle = true; }),
       R"({"interfaceId":0,"device":0,"lockstepGroupId":0,"waitUntilIdle":true})",
       "interfaceId:int32 device:int32 lockstepGroupId:int32 waitUntilIdle:bool"},
      {"lockstep stop", Make<LockstepStopRequest>([](LockstepStopRequest&) {}),
       R"({"interfaceId":0,"device":0,"lockstepGroupId":0,"waitUntilIdle":false})",
       "interfaceId:int32 device:int32 lockstepGroupId:int32 waitUntilIdle:bool"},
      {"lockstep wait", Make<LockstepWaitUntilIdleRequest>([](LockstepWaitUntilIdleRequest& r) {
         // Named throwErrorOnFault here and waitUntilIdle in the stop and home records: this
         // request is itself the wait, so it has no waitUntilIdle field.
         r.throwErrorOnFault = true;
       }),
       R"({"interfaceId":0,"device":0,"lockstepGroupId":0,"throwErrorOnFault":true})",
       "interfaceId:int32 device:int32 lockstepGroupId:int32 throwErrorOnFault:bool"},
      {"lockstep axes", Make<LockstepGetAxisNumbersResponse>([](LockstepGetAxisNumbersResponse& r) {
         // The order of the axes is part of the answer: 2 before 1 must stay that way and not be
         // sorted.
         r.axes = {2, 1};
       }),
       R"({"axes":[2,1]})", "axes:array"},
  });
}

// Decodes and encodes again, so each expected text shows what a handler would find in the record.
// Missing plain fields become 0, false or an empty string, missing optional fields stay null, and
// a list that is null or missing becomes empty. Numbers outside an enumeration are kept, so type 9
// comes back as 9.
TEST(MotionRecords, DecodingDefaultsAbsenceAndUncheckedValues) {
  struct Case {
    std::string (*reencode)(const std::string&);
    const char* input;
    const char* want;
  } cases[] = {
      // Only the address: an absolute move to 0 in native units, nothing else.
      {ReencodeJson<DeviceMoveRequest>, R"({"interfaceId":1,"device":2,"axis":3})",
       R"({"interfaceId":1,"device":2,"axis":3,"waitUntilIdle":false,"type":0,"arg":0,"argInt":0,)"
       R"("unit":"","velocity":0,"velocityUnit":"","acceleration":0,"accelerationUnit":"",)"
       R"("cyclicDirection":null,"extraCycles":null})"},
      // Null and 0 are different: 0 is Positive, present.
      {ReencodeJson<DeviceMoveRequest>, R"({"cyclicDirection":null,"extraCycles":0})",
       R"({"interfaceId":0,"device":0,"axis":0,"waitUntilIdle":false,"type":0,"arg":0,"argInt":0,)"
       R"("unit":"","velocity":0,"velocityUnit":"","acceleration":0,"accelerationUnit":"",)"
       R"("cyclicDirection":null,"extraCycles":0})"},
      // A move type or direction outside the table decodes; the handler refuses it.
      {ReencodeJson<DeviceMoveRequest>, R"({"type":9,"cyclicDirection":7})",
       R"({"interfaceId":0,"device":0,"axis":0,"waitUntilIdle":false,"type":9,"arg":0,"argInt":0,)"
       R"("unit":"","velocity":0,"velocityUnit":"","acceleration":0,"accelerationUnit":"",)"
       R"("cyclicDirection":7,"extraCycles":null})"},
      {ReencodeJson<LockstepEnableRequest>, R"({"axes":null})",
       R"({"interfaceId":0,"device":0,"lockstepGroupId":0,"axes":[]})"},
      {ReencodeJson<LockstepEnableRequest>, R"({})", R"({"interfaceId":0,"device":0,"lockstepGroupId":0,"axes":[]})"},
      {ReencodeJson<DeviceOnAllResponse>, R"({"deviceAddresses":null})", R"({"deviceAddresses":[]})"},
      {ReencodeJson<LockstepGetAxisNumbersResponse>, R"({})", R"({"axes":[]})"},
  };
  // The input serves as the label, since these cases have no names.
  for (const auto& c : cases) EXPECT_EQ(c.reencode(c.input), c.want) << c.input;

  DeviceMoveRequest wrong;
  // Absence is tolerated, a wrong type is not: text where a number belongs makes decoding fail
  // instead of leaving arg at 0, which would be a valid position to move to.
  EXPECT_TRUE(wrong.FromBytesJson(R"({"arg":"far"})").failed());
}

// Positive equals 0, which makes it the telling case: a copy that tested the value and not its
// presence would lose the field and turn a cyclic move into a plain one. The other optional field
// is left absent and must not appear in the copy.
TEST(MotionRecords, CloneKeepsPresenceOfOptionalFields) {
  DeviceMoveRequest r;
  r.cyclicDirection = CyclicDirection::Positive;
  auto copy = r.Clone();
  ASSERT_TRUE(copy.ok());
  // Checked with ASSERT because the next line reads the value, which is undefined for an empty
  // optional.
  ASSERT_TRUE(copy.value->cyclicDirection.has_value());
  EXPECT_EQ(*copy.value->cyclicDirection, CyclicDirection::Positive);
  EXPECT_FALSE(copy.value->extraCycles.has_value());
}

// Builds a record of type R, puts the number into whichever field the type has, and returns what
// GetMoverNumber makes of it. One helper can thus serve both families, and a new record with
// either field needs no change here.
template <class R>
int32_t Mover(int32_t axisOrGroup) {
  R r;
  // The choice is made while compiling. The branch not taken is never instantiated, so a record
  // without an axis member still compiles; an ordinary if would need both members in every type.
  if constexpr (requires { r.axis; }) {
    r.axis = axisOrGroup;
  } else {
    r.lockstepGroupId = axisOrGroup;
  }
  // The device gets a number that no case expects, so a GetMoverNumber that returned the device by
  // mistake would give 99 and fail.
  r.device = 99;
  return r.GetMoverNumber();
}

// Axis records are called with 3 and group records with 2. Each type is listed by itself because
// each must supply the number under the same method name, whatever its own field is called.
TEST(MotionRecords, MoverNumberIsTheAxisOrTheGroup) {
  EXPECT_EQ(Mover<DeviceHomeRequest>(3), 3);
  EXPECT_EQ(Mover<DeviceStopRequest>(3), 3);
  EXPECT_EQ(Mover<DeviceMoveRequest>(3), 3);
  EXPECT_EQ(Mover<DeviceMoveSinRequest>(3), 3);
  EXPECT_EQ(Mover<DriverEnableRequest>(3), 3);
  EXPECT_EQ(Mover<LockstepEmptyRequest>(2), 2);
  EXPECT_EQ(Mover<LockstepHomeRequest>(2), 2);
  EXPECT_EQ(Mover<LockstepStopRequest>(2), 2);
  EXPECT_EQ(Mover<LockstepMoveRequest>(2), 2);
  EXPECT_EQ(Mover<LockstepMoveSinRequest>(2), 2);
  EXPECT_EQ(Mover<LockstepWaitUntilIdleRequest>(2), 2);
  EXPECT_EQ(Mover<LockstepEnableRequest>(2), 2);
  EXPECT_EQ(Mover<LockstepGetRequest>(2), 2);
  EXPECT_EQ(Mover<LockstepSetRequest>(2), 2);
}

// The time-out arrives as seconds in a double and leaves as whole nanoseconds. Zero, negative
// numbers and NaN give 0, and anything too large gives the maximum. The limits matter because
// converting a double that is NaN or out of range to an integer is undefined in C++, so they have
// to be applied before the conversion. For example, 1e10 seconds are 1e19 nanoseconds, above the
// int64 limit of about 9.2e18.
TEST(MotionRecords, DriverEnableSecondsBecomeWholeNanosecondsAndStayDefined) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The upper limit is the shared constant and not a number written here, so the test follows if
  // the limit is changed.
  const nanoseconds max = kMaxWaitTimeout;
  struct Case {
    double seconds;
    nanoseconds want;
  } cases[] = {
      {2.5, 2500ms},
      {1e-9, 1ns},
      {1.5e-9, 1ns},  // the part of a nanosecond is dropped
      {0.9e-9, 0ns},
      {0, 0ns},
      {-1, 0ns},  // one attempt, as for 0
      {std::nan(""), 0ns},
      {-kInf, 0ns},
      {kInf, max},
      {1e300, max},
      {1e10, max},  // beyond int64 once in nanoseconds
  };
  for (const auto& c : cases) {
    DriverEnableRequest r;
    r.timeout = c.seconds;
    // Durations are compared exactly, without a tolerance, so 1e-9 must give 1 nanosecond and not
    // be rounded down to 0.
    EXPECT_EQ(r.TimeoutDuration(), c.want) << c.seconds;
  }
}

// Looks up each path and compares the names of the records it creates. This guards the link
// between a path and its types: a path tied to the wrong record would still compile, and might
// even decode, because missing keys only become defaults. Some paths share a record, such as
// device/stop and device/move_sin_stop, so a change to DeviceStopRequest affects both.
TEST(MotionRecords, PathTableNamesTheRecordsOfEveryMotionPath) {
  struct Case {
    const char* path;
    const char* request;
    const char* response;  // "" = envelope only
  } cases[] = {
      {"device/driver_disable", "AxisEmptyRequest", ""},
      {"device/driver_enable", "DriverEnableRequest", ""},
      {"device/home", "DeviceHomeRequest", ""},
      {"device/home_all", "DeviceOnAllRequest", "DeviceOnAllResponse"},
      {"device/move", "DeviceMoveRequest", ""},
      {"device/move_sin", "DeviceMoveSinRequest", ""},
      {"device/move_sin_stop", "DeviceStopRequest", ""},
      {"device/is_busy", "AxisEmptyRequest", "BoolResponse"},
      {"device/is_homed", "AxisEmptyRequest", "BoolResponse"},
      {"device/stop", "DeviceStopRequest", ""},
      {"device/stop_all", "DeviceOnAllRequest", "DeviceOnAllResponse"},
      {"device/get_index_position", "AxisEmptyRequest", "IntResponse"},
      {"device/get_index_count", "AxisEmptyRequest", "IntResponse"},
      {"device/is_parked", "AxisEmptyRequest", "BoolResponse"},
      {"device/park", "AxisEmptyRequest", ""},
      {"device/unpark", "AxisEmptyRequest", ""},
      {"device/lockstep_enable", "LockstepEnableRequest", ""},
      {"device/lockstep_disable", "LockstepEmptyRequest", ""},
      {"device/lockstep_stop", "LockstepStopRequest", ""},
      {"device/lockstep_home", "LockstepHomeRequest", ""},
      {"device/lockstep_move", "LockstepMoveRequest", ""},
      {"device/lockstep_move_sin", "LockstepMoveSinRequest", ""},
      {"device/lockstep_move_sin_stop", "LockstepStopRequest", ""},
      {"device/lockstep_is_busy", "LockstepEmptyRequest", "BoolResponse"},
      {"device/lockstep_wait_until_idle", "LockstepWaitUntilIdleRequest", ""},
      {"device/lockstep_get_axis_numbers", "LockstepEmptyRequest", "LockstepGetAxisNumbersResponse"},
      {"device/lockstep_get_offsets", "LockstepGetRequest", "DoubleArrayResponse"},
      {"device/lockstep_get_twists", "LockstepGetRequest", "DoubleArrayResponse"},
      {"device/lockstep_get_pos", "LockstepGetRequest", "DoubleResponse"},
      {"device/lockstep_set_tolerance", "LockstepSetRequest", ""},
      {"device/lockstep_is_enabled", "LockstepEmptyRequest", "BoolResponse"},
      {"device/lockstep_to_string", "LockstepEmptyRequest", "StringResponse"},
      {"device/lockstep_park", "LockstepEmptyRequest", ""},
      {"device/lockstep_unpark", "LockstepEmptyRequest", ""},
      {"device/lockstep_is_parked", "LockstepEmptyRequest", "BoolResponse"},
  };
  // A factory may be null, which stands for a path without a response record and gives an empty
  // name. Otherwise a record is created only to ask for its name.
  auto name = [](RecordFactory f) -> std::string { return f ? f()->MessageName() : ""; };
  for (const auto& c : cases) {
    // The lookup gives null for a path it does not know, so the ASSERT below has to come before
    // the first use of p.
    const CorePath* p = FindCorePath(c.path);
    ASSERT_NE(p, nullptr) << c.path;
    EXPECT_EQ(name(p->request), c.request) << c.path;
    EXPECT_EQ(name(p->response), c.response) << c.path;
    // None of these paths has a separate response for a single axis; adding one to any of them
    // would fail here.
    EXPECT_EQ(p->axisResponse, nullptr) << c.path;
  }
}

}  // namespace
