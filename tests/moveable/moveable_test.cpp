// Moveable handles through the C boundary against the simulated chain and
// the fixture database: setup and the validation of default units, the
// resolution of values and units, the commands each path sends for axis
// and device handles, settings on the handle's axes, and the handle table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "dto/common.h"
#include "dto/error_data.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_motion.h"
#include "dto/requests_moveable.h"
#include "dto/requests_settings.h"
#include "support/chain_fixture.h"

namespace moveabletest {
using namespace testsupport;
using dto::Errors;
using dto::MoveableType;

// Unit names are written as dimension, colon, unit. The dimension is part of the name, so the
// setup tests can offer a length to a rotary axis and expect the full string back in the error
// text. Native units have no constant here and are asked for with the empty string.
constexpr const char* kMm = "Length:millimetres";
constexpr const char* kUm = "Length:micrometres";
constexpr const char* kDeg = "Angle:degrees";
constexpr const char* kMmS = "Velocity:millimetres per second";
constexpr const char* kDegS = "Angular Velocity:degrees per second";
constexpr const char* kMmS2 = "Acceleration:millimetres per second squared";
constexpr const char* kDegS2 = "Angular Acceleration:degrees per second squared";
constexpr const char* kSec = "Time:seconds";

// Device 1: a controller with a linear axis 1 and a rotary axis 2; device
// 2: a stage of one axis; device 3: a process controller.
DeviceChainOptions Products() {
  // The product arguments are numbered by device address, 1 to 3, so they have to agree with the
  // device count set just before them. The tests rely on these addresses when they write literals
  // such as "1 2 stop".
  DeviceChainOptions o;
  o.devices = 3;
  o.extraArgs = {"--product", "1:mixed-controller", "--product", "2:stage", "--product", "3:process-controller"};
  return o;
}

// Each field has three states: absent leaves that default unset, an empty string selects native
// units, and a name selects that unit. Tests fill the struct by position, as in Units{kMm, kMmS,
// kMmS2, kSec}, so the order of the fields matters.
struct Units {
  std::optional<std::string> position, speed, acceleration, time;
};

// Fixture for axis and device handles. Its helpers wrap one request each and pass mode() along, so
// the same test body serves both parameters of the suite. A call that goes through CallPath or Id
// gives the bare answer, while CallFor also decodes the response record.
class Moveables : public ChainTest {
 protected:
  Moveables() : Moveables(Products()) {}
  // Takes the chain as an argument so that a derived fixture can bring its own devices and still
  // share the helpers and the fixture database.
  explicit Moveables(DeviceChainOptions chain) : ChainTest({.chain = std::move(chain), .fixtureDb = true}) {}
  // Returns the result without checking it, for tests that expect setup to fail. A negative
  // interfaceId stands for the fixture's own connection; another number, such as 99, goes into the
  // request unchanged.
  CallResult<dto::IntResponse> SetupHandle(int32_t device, int32_t number, MoveableType type,
                                     std::optional<Units> units = std::nullopt, int32_t interfaceId = -1) {
    dto::MoveableSetupRequest req;
    req.interfaceId = interfaceId < 0 ? id_ : interfaceId;
    req.device = device;
    req.moveableNumber = number;
    req.moveableType = type;
    // An engaged Units creates the defaultUnits object even when all four of its fields are
    // absent. That differs from nullopt, which leaves the object out of the request: the object's
    // presence is what makes setup look at the device.
    if (units) {
      req.defaultUnits = dto::make_value<dto::MovementDefaultMotionUnits>();
      req.defaultUnits->position = units->position;
      req.defaultUnits->speed = units->speed;
      req.defaultUnits->acceleration = units->acceleration;
      req.defaultUnits->time = units->time;
    }
    return CallFor<dto::IntResponse>("moveable/setup", &req, mode());
  }
  // For tests that need a working handle. The checks are EXPECTs, since an ASSERT cannot be used
  // in a function that returns a value, so after a failed setup the test carries on with whatever
  // value the record holds.
  int32_t Handle(int32_t device, int32_t number, MoveableType type, std::optional<Units> units = std::nullopt) {
    auto r = SetupHandle(device, number, type, std::move(units));
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_GT(r.record.value, 0);
    return r.record.value;
  }
  // A bare number, which the library reads in the handle's default unit, or as native when the
  // handle has none.
  static dto::value_ptr<dto::MeasurementOrValue> Plain(double v) {
    auto m = dto::make_value<dto::MeasurementOrValue>();
    m->SetDouble(v);
    return m;
  }
  // A number with an optional unit of its own: nullopt falls back to the handle's default, an
  // empty string forces native, and a name overrides the default. Measured(1500, kUm) and
  // Plain(1.5) on a millimetre handle therefore mean the same position.
  static dto::value_ptr<dto::MeasurementOrValue> Measured(double v, std::optional<std::string> unit) {
    auto inner = dto::make_value<dto::Measurement>();
    inner->value = v;
    inner->unit = std::move(unit);
    auto m = dto::make_value<dto::MeasurementOrValue>();
    m->SetMeasurement(std::move(inner));
    return m;
  }
  Answer Id(const std::string& path, int32_t handle) {
    dto::MoveableIdRequest req;
    req.moveableId = handle;
    return CallPath(path, &req, mode());
  }
  template <class R>
  CallResult<R> IdFor(const std::string& path, int32_t handle) {
    dto::MoveableIdRequest req;
    req.moveableId = handle;
    return CallFor<R>(path, &req, mode());
  }
  // Leaving out the unit and passing an empty one are different requests: with a millimetre
  // default, the first reads 0.1524 and the second 3048 for the same position.
  CallResult<dto::DoubleResponse> GetSetting(const std::string& path, int32_t handle,
                                             std::optional<std::string> unit = std::nullopt) {
    dto::MoveableGetSettingRequest req;
    req.moveableId = handle;
    req.unit = std::move(unit);
    return CallFor<dto::DoubleResponse>(path, &req, mode());
  }
  // A value in a unit as the native integer the device is sent.
  std::string Native(const std::string& setting, double value, const std::string& unit) {
    dto::DeviceConvertSettingRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = 1;
    req.setting = setting;
    req.value = value;
    req.unit = unit;
    req.round = true;
    auto r = CallFor<dto::DoubleResponse>("device/convert_setting", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return std::to_string(static_cast<int64_t>(r.record.value));
  }
  // The opposite direction of Native, for the same axis and without rounding, so that a reading in
  // a unit can be compared with the library's own conversion of the raw number.
  double FromNative(const std::string& setting, double value, const std::string& unit) {
    dto::DeviceConvertSettingRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.axis = 1;
    req.setting = setting;
    req.value = value;
    req.unit = unit;
    req.fromNative = true;
    auto r = CallFor<dto::DoubleResponse>("device/convert_setting", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.value;
  }
  static std::string Msg(const Answer& a) { return a.envelope.errorMessage; }
  static Errors Kind(const Answer& a) { return a.envelope.errorType; }
};

TEST_P(Moveables, SetupValidatesTheDefaultUnitsAgainstTheAxis) {
  // Default units need an identified device; without them nothing is looked at.
  auto unidentified = SetupHandle(1, 1, MoveableType::Axis, Units{kMm, {}, {}, {}});
  EXPECT_EQ(Kind(unidentified.answer), Errors::InvalidArgument);
  EXPECT_EQ(unidentified.message(), "You can only create a moveable on an identified device.");
  // Interface 99, device 7 and axis 5 are not in the chain, yet setup without units succeeds. A
  // wrong target therefore shows up at the first command sent through the handle.
  auto nowhere = SetupHandle(7, 5, MoveableType::Axis, std::nullopt, 99);
  ASSERT_TRUE(nowhere.ok()) << nowhere.message();
  dto::MoveableMoveRequest move;
  move.moveableId = nowhere.record.value;
  EXPECT_FALSE(CallPath("moveable/move_abs", &move, mode()).ok());  // the device manager's error

  for (int32_t d : {1, 2, 3}) Identify(d);
  struct Case {
    const char* name;
    int32_t device;
    int32_t number;
    MoveableType type;
    Units units;
    std::string error;  // empty: the setup succeeds
  };
  // A std::string rather than a literal, because the unit names are plain char pointers and need a
  // string operand for the + chains in the table to compile.
  const std::string q = "\"";
  // Each row's Units converts to an engaged optional, so every row sends a defaultUnits object.
  // That is why the row for a device handle on two axes is refused although it names no unit at
  // all, and why the process controller and the out-of-range axis are refused with a harmless
  // empty position unit.
  const Case cases[] = {
      {"linear, all four", 1, 1, MoveableType::Axis, {kMm, kMmS, kMmS2, kSec}, ""},
      {"rotary, all four", 1, 2, MoveableType::Axis, {kDeg, kDegS, kDegS2, "Time:milliseconds"}, ""},
      {"all empty", 1, 1, MoveableType::Axis, {"", "", "", ""}, ""},
      {"length on rotary", 1, 2, MoveableType::Axis, {kMm, {}, {}, {}},
       "Position unit \"Length:millimetres\" is not a valid unit of angle for this rotary moveable."},
      {"angle on linear", 1, 1, MoveableType::Axis, {kDeg, {}, {}, {}},
       "Position unit \"Angle:degrees\" is not a valid unit of length for this linear moveable."},
      {"angular speed on linear", 1, 1, MoveableType::Axis, {{}, kDegS, {}, {}},
       "Speed unit " + q + kDegS + q + " is not a valid unit of velocity for this linear moveable."},
      {"speed on rotary", 1, 2, MoveableType::Axis, {{}, kMmS, {}, {}},
       "Speed unit " + q + kMmS + q + " is not a valid unit of angular velocity for this rotary moveable."},
      {"angular acceleration on linear", 1, 1, MoveableType::Axis, {{}, {}, kDegS2, {}},
       "Acceleration unit " + q + kDegS2 + q + " is not a valid unit of acceleration for this linear moveable."},
      {"acceleration on rotary", 1, 2, MoveableType::Axis, {{}, {}, kMmS2, {}},
       "Acceleration unit " + q + kMmS2 + q +
           " is not a valid unit of angular acceleration for this rotary moveable."},
      {"length as time", 1, 1, MoveableType::Axis, {{}, {}, {}, kMm},
       "Time unit \"Length:millimetres\" is not a valid unit of time."},
      {"not a unit, quoted", 1, 1, MoveableType::Axis, {"no \"such\"\\unit\n", {}, {}, {}},
       "Position unit \"no \\\"such\\\"\\\\unit\\n\" is not a valid unit of length for this linear moveable."},
      {"the first failing unit decides", 1, 1, MoveableType::Axis, {kMm, kDegS, {}, kMm},
       "Speed unit " + q + kDegS + q + " is not a valid unit of velocity for this linear moveable."},
      {"process controller", 3, 1, MoveableType::Axis, {"", {}, {}, {}},
       "Cannot create a moveable on a process controller."},
      {"axis out of range", 1, 3, MoveableType::Axis, {"", {}, {}, {}}, "Target axis out of range: 3"},
      {"device handle on one axis, axis 1 examined", 2, 0, MoveableType::Device, {kMm, {}, {}, {}}, ""},
      {"device handle on two axes", 1, 0, MoveableType::Device, {},
       "Cannot use 'From Device' to create a moveable on a multi-axis device. Use 'From Axis' instead to specify "
       "an axis."},
  };
  // Failing rows must match the whole message, including quoting and escapes. In the row with
  // several bad units the position passes, then speed and time are both wrong, and the text must
  // be the one for speed.
  for (const Case& c : cases) {
    auto r = SetupHandle(c.device, c.number, c.type, c.units);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.message();
      EXPECT_GT(r.record.value, 0) << c.name;
    } else {
      EXPECT_EQ(Kind(r.answer), Errors::InvalidArgument) << c.name;
      EXPECT_EQ(r.message(), c.error) << c.name;
    }
  }
}

TEST_P(Moveables, ValuesAndUnitsResolveAgainstTheDefaults) {
  Identify(1);
  // Three handles separate the sources of a unit: the first has defaults, the second reaches the
  // same axis without any, and the third addresses a device that is never identified here, so its
  // numbers must reach the wire unconverted.
  const int32_t withUnits = Handle(1, 1, MoveableType::Axis, Units{kMm, kMmS, kMmS2, kSec});
  const int32_t native = Handle(1, 1, MoveableType::Axis);
  const int32_t other = Handle(2, 1, MoveableType::Axis);  // unidentified: every command goes out as given
  // Builds a move with up to three values. Those left out stay null, which the cases use to tell
  // an absent field from a given one.
  auto moveOf = [](int32_t handle, dto::value_ptr<dto::MeasurementOrValue> position,
                   dto::value_ptr<dto::MeasurementOrValue> velocity = nullptr,
                   dto::value_ptr<dto::MeasurementOrValue> accel = nullptr) {
    dto::MoveableMoveRequest r;
    r.moveableId = handle;
    r.position = std::move(position);
    r.velocity = std::move(velocity);
    r.acceleration = std::move(accel);
    return r;
  };
  // 1.5 mm on the fixture's stage (20 microsteps per micrometre).
  const std::string pos = "30000";
  EXPECT_EQ(Native("pos", 1.5, kMm), pos);
  struct Case {
    const char* name;
    const char* path;
    dto::MoveableMoveRequest request;
    std::string sent;
  };
  // Fields a path has no use for are filled on purpose: move_vel is given position 7 and must send
  // 300, and move_max is given position 5 and must send none. For move_min, speed comes before
  // acceleration in the command, so an acceleration alone needs a speed to precede it, and the
  // axis's maxspeed of 153600 is read first.
  Case cases[] = {
      {"plain number in the default unit", "moveable/move_abs", moveOf(withUnits, Plain(1.5)),
       "1 1 move abs " + pos},
      {"measurement without unit", "moveable/move_rel", moveOf(withUnits, Measured(1.5, std::nullopt)),
       "1 1 move rel " + pos},
      {"measurement with its own unit", "moveable/move_abs", moveOf(withUnits, Measured(1500, kUm)),
       "1 1 move abs " + pos},
      {"measurement with the empty unit: native", "moveable/move_abs", moveOf(withUnits, Measured(2000, "")),
       "1 1 move abs 2000"},
      {"absent position is 0", "moveable/move_abs", moveOf(withUnits, nullptr), "1 1 move abs 0"},
      {"no default units: native", "moveable/move_abs", moveOf(native, Plain(2000)), "1 1 move abs 2000"},
      {"vel takes the velocity field", "moveable/move_vel", moveOf(native, Plain(7), Plain(300)),
       "1 1 move vel 300"},
      {"speed and acceleration", "moveable/move_abs", moveOf(other, Plain(5), Plain(300), Plain(7)),
       "2 1 move abs 5 300 7"},
      {"max carries no position", "moveable/move_max", moveOf(other, Plain(5)), "2 1 move max"},
      {"min with an acceleration takes the speed from the axis", "moveable/move_min",
       moveOf(other, nullptr, nullptr, Plain(7)), "2 1 get maxspeed | 2 1 move min 153600 7"},
  };
  for (Case& c : cases) {
    // The moves do not wait, so the busy state of both axes is set before each row and the history
    // emptied. The exact comparison then sees this row's commands alone.
    ASSERT_EQ(chain_.Control("busy 1 1 0"), "OK");
    ASSERT_EQ(chain_.Control("busy 2 1 0"), "OK");
    ASSERT_EQ(chain_.Control("history clear"), "OK");
    auto a = CallPath(c.path, &c.request, mode());
    EXPECT_TRUE(a.ok()) << c.name << ": " << Msg(a);
    EXPECT_EQ(History(), c.sent) << c.name;
  }

  // Plain unit fields: absent takes the default, present and empty is native.
  ASSERT_EQ(chain_.Control("set 1 1 pos 3048"), "OK");
  auto inDefault = GetSetting("moveable/get_position", withUnits);
  ASSERT_TRUE(inDefault.ok()) << inDefault.message();
  EXPECT_DOUBLE_EQ(inDefault.record.value, 0.1524);
  // The four combinations of handle and requested unit: a default overridden by native, no default
  // giving native, and no default with a named unit, which must equal the reading taken through
  // the default. All four put the same "get pos" on the wire, since conversion happens afterwards.
  EXPECT_EQ(GetSetting("moveable/get_position", withUnits, "").record.value, 3048);
  EXPECT_EQ(GetSetting("moveable/get_position", native).record.value, 3048);
  EXPECT_EQ(GetSetting("moveable/get_position", native, kMm).record.value, inDefault.record.value);
  EXPECT_EQ(History(), "1 1 get pos | 1 1 get pos | 1 1 get pos | 1 1 get pos");

  // The smallest value over the handle's one axis, and the value set on it.
  ASSERT_EQ(chain_.Control("set 1 1 maxspeed 9000"), "OK");
  EXPECT_EQ(GetSetting("moveable/get_max_speed", native).record.value, 9000);
  // On this axis 1 mm/s is 32768 native units, so 9000 reads as about 0.2747 mm/s.
  EXPECT_DOUBLE_EQ(GetSetting("moveable/get_max_speed", withUnits).record.value, 9000.0 / 32768);
  dto::MoveableSetSettingRequest set;
  set.moveableId = native;
  set.value = Plain(8000);
  ASSERT_TRUE(CallPath("moveable/set_max_speed", &set, mode()).ok());
  EXPECT_EQ(chain_.Control("get 1 1 maxspeed"), "OK 8000");
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  dto::MoveableSetAccelerationRequest accel;
  accel.moveableId = native;
  accel.accel = Plain(50);
  accel.accelType = dto::AsciiAccelType::DecelOnly;
  // The answer is not looked at: the point is that DecelOnly selects motion.decelonly instead of
  // accel. The read after it leaves the type at its default and must ask for accel.
  CallPath("moveable/set_max_acceleration", &accel, mode());
  EXPECT_EQ(History(), "1 1 set motion.decelonly 50");
  dto::MoveableGetAccelerationRequest getAccel;
  getAccel.moveableId = native;
  CallPath("moveable/get_max_acceleration", &getAccel, mode());
  EXPECT_EQ(History(), "1 1 get accel");

  // Travel limits: the default position unit (which the fixture cannot
  // convert limits to) unless the request names one.
  auto limit = GetSetting("moveable/get_limit_max", withUnits);
  EXPECT_EQ(limit.message(), "Conversion information not found for setting \"limit.max\".");
  EXPECT_EQ(GetSetting("moveable/get_limit_max", withUnits, "").record.value, 305381);
  EXPECT_EQ(GetSetting("moveable/get_limit_min", native).record.value, 0);
}

TEST_P(Moveables, HandlesAndWhatTheirPathsSend) {
  Identify(2);
  // A device handle validates against axis 1 and addresses the number given.
  const int32_t device = Handle(2, 0, MoveableType::Device, Units{kMm, {}, {}, {}});
  const int32_t axis = Handle(1, 2, MoveableType::Axis);
  EXPECT_NE(device, axis);
  // Reading the history also empties it. The bare calls in these tests throw away earlier traffic
  // so that the next comparison starts from nothing.
  History();
  dto::MoveableMoveRequest home;
  home.moveableId = device;
  // Without a wait the home command stands alone in the history, which allows an exact comparison
  // instead of a prefix.
  home.waitUntilIdle = false;
  ASSERT_TRUE(CallPath("moveable/home", &home, mode()).ok());
  EXPECT_EQ(History(), "2 0 home");

  struct Case {
    const char* path;
    std::string sent;
  } cases[] = {
      {"moveable/stop", "1 2 stop"},
      {"moveable/move_sin_stop", "1 2 move sin stop"},
      {"moveable/driver_disable", "1 2 driver disable"},
      {"moveable/driver_enable", "1 2 driver enable"},
      {"moveable/park", "1 2 tools parking park"},
      {"moveable/unpark", "1 2 tools parking unpark"},
      {"moveable/is_homed", "1 2 warnings"},
      {"moveable/is_busy", "1 2"},
      {"moveable/is_parked", "1 2 get parking.state"},
  };
  for (const Case& c : cases) {
    dto::MoveableMoveRequest r;  // every path reads "moveableId" first
    r.moveableId = axis;
    auto a = CallPath(c.path, &r, mode());
    EXPECT_TRUE(a.ok()) << c.path << ": " << Msg(a);
    // rfind with position 0 is a prefix test: the history must begin with the expected command,
    // and anything a path sends after it is accepted.
    EXPECT_EQ(History().rfind(c.sent, 0), 0u) << c.path;
  }
  dto::MoveableMoveSinRequest sin;
  sin.moveableId = axis;
  // Plain numbers on a handle without defaults are native, so 100 and 2000 go out unchanged. Three
  // periods of 2000 ms make the six seconds that the wait below is measured against.
  sin.amplitude = Plain(100);
  sin.period = Plain(2000);
  sin.count = 3;
  ASSERT_TRUE(CallPath("moveable/move_sin", &sin, mode()).ok());
  EXPECT_EQ(History(), "1 2 move sin 100 2000 3");
  // The sinusoid would run for six seconds; stopped, the wait ends with it.
  ASSERT_TRUE(CallPath("moveable/stop", &home, mode()).ok());
  dto::MoveableMoveRequest sinStop;
  sinStop.moveableId = axis;
  ASSERT_TRUE(CallPath("moveable/move_sin_stop", &sinStop, mode()).ok());
  EXPECT_EQ(History(), "2 0 stop | 1 2 move sin stop");
  dto::MoveableWaitUntilIdleRequest wait;
  wait.moveableId = axis;
  const auto waitStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(CallPath("moveable/wait_until_idle", &wait, mode()).ok());
  // Four seconds leave room for the current period to finish but are less than the full six, so a
  // wait that sat through the whole movement would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - waitStart, std::chrono::seconds(4));
  EXPECT_FALSE(IdFor<dto::BoolResponse>("moveable/is_busy", axis).record.value);

  // Handle facts.
  EXPECT_EQ(IdFor<dto::IntResponse>("moveable/get_lockstep", axis).record.value, 0);
  EXPECT_EQ(IdFor<dto::IntResponse>("moveable/get_axis", axis).record.value, 2);
  EXPECT_EQ(IdFor<dto::IntResponse>("moveable/get_axis", device).record.value, 0);

  // Free never fails; the handle is gone afterwards.
  EXPECT_TRUE(Id("moveable/free", axis).ok());
  // The second free of the same handle must succeed as well, so callers may release without
  // tracking whether they already did.
  EXPECT_TRUE(Id("moveable/free", axis).ok());
  for (const char* path : {"moveable/is_busy", "moveable/get_axis", "moveable/park"}) {
    auto gone = Id(path, axis);
    EXPECT_EQ(Kind(gone), Errors::InvalidArgument) << path;
    EXPECT_EQ(Msg(gone), "Moveable with ID " + std::to_string(axis) + " not found") << path;
  }
  History();
  // The freed handle's failures sent nothing that matters here, since the history was emptied just
  // before. The device handle still works, and its busy query is the bare address "2 0".
  EXPECT_EQ(IdFor<dto::BoolResponse>("moveable/is_busy", device).ok(), true);  // others stay
  EXPECT_EQ(History(), "2 0");
}

// Runs each test above once with 0 and once with 1. The derived fixture further down needs its own
// instantiation, because tests belong to the fixture named in their TEST_P and are not inherited.
INSTANTIATE_TEST_SUITE_P(Modes, Moveables, ::testing::Values(0, 1), ModeName);

// A controller of three linear axes whose group 1 holds axes 2, 1 and 3,
// axis 2 the primary one.
class LockstepMoveables : public Moveables {
 protected:
  // The options are filled by position: one device with three axes and no product arguments. None
  // of the base fixture's three products are in this chain.
  LockstepMoveables() : Moveables(DeviceChainOptions{false, 1, 3, {}}) {}
  // The order of the axes is kept as given: the first becomes the primary axis, and settings are
  // read and written in this order, not by axis number.
  Answer Enable(std::vector<int32_t> axes, int32_t group = 1) {
    dto::LockstepEnableRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.lockstepGroupId = group;
    req.axes = std::move(axes);
    return CallPath("device/lockstep_enable", &req, mode());
  }
  Answer Disable(int32_t group = 1) {
    dto::LockstepEmptyRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.lockstepGroupId = group;
    return CallPath("device/lockstep_disable", &req, mode());
  }
  // The base SetUp comes first because it provides the connection that Identify and Enable use.
  // The final History call drops the traffic of enabling the group, so each test starts with an
  // empty record.
  void SetUp() override {
    Moveables::SetUp();
    Identify(1);
    auto enabled = Enable({2, 1, 3});
    ASSERT_TRUE(enabled.ok()) << Msg(enabled);
    History();
  }
  // The exact text of a rejected command. For "home" and reason LOCKSTEP it reads: Command "home"
  // rejected: LOCKSTEP: followed by the description.
  static std::string Rejected(const std::string& command, const std::string& reason,
                              const std::string& description) {
    return "Command \"" + command + "\" rejected: " + reason + ": " + description;
  }
};

TEST_P(LockstepMoveables, SettingsSpanEveryAxisOfTheGroup) {
  const int32_t native = Handle(1, 1, MoveableType::Lockstep);
  const int32_t withUnits = Handle(1, 1, MoveableType::Lockstep, Units{kMm, kMmS, kMmS2, kSec});

  // The smallest maximum speed, wherever in the group it is.
  ASSERT_EQ(chain_.Control("set 1 2 maxspeed 9000"), "OK");
  ASSERT_EQ(chain_.Control("set 1 1 maxspeed 8000"), "OK");
  ASSERT_EQ(chain_.Control("set 1 3 maxspeed 7000"), "OK");
  auto least = GetSetting("moveable/get_max_speed", native);
  ASSERT_TRUE(least.ok()) << least.message();
  EXPECT_EQ(least.record.value, 7000);
  EXPECT_EQ(History(), "1 2 get maxspeed | 1 1 get maxspeed | 1 3 get maxspeed");
  EXPECT_EQ(GetSetting("moveable/get_max_speed", withUnits).record.value, FromNative("maxspeed", 7000, kMmS));
  ASSERT_EQ(chain_.Control("set 1 2 maxspeed 6000"), "OK");
  EXPECT_EQ(GetSetting("moveable/get_max_speed", withUnits, "").record.value, 6000);
  // A failing read is the answer at once.
  ASSERT_EQ(chain_.Control("next 1 delay 0"), "OK");
  ASSERT_EQ(chain_.Control("next 1 reject BADCOMMAND"), "OK");
  History();
  auto unreadable = GetSetting("moveable/get_max_speed", native);
  EXPECT_EQ(unreadable.error(), Errors::BadCommand);
  EXPECT_EQ(History(), "1 2 get maxspeed | 1 1 get maxspeed");

  // Writes go on past failures; the first failure in group order is the
  // answer, with the others counted.
  const std::string badData = "The command's data was incorrect or out of range.";
  const std::string busy = "The device cannot execute the command because it is currently busy.";
  struct Case {
    const char* name;
    std::vector<const char*> answers;  // scripted, one per axis in group order ("": as the device does)
    std::string message;               // empty: success
    std::vector<const char*> written;  // the axes (2, 1, 3) that hold the new value
  };
  // The count in the message leaves out the failure being reported: two failures give 1 and three
  // give 2, while a single failure carries no suffix. The answers follow group order, so {"",
  // "STATUSBUSY", ""} makes axis 1 fail and leaves the new value on axes 2 and 3.
  const Case cases[] = {
      {"every axis takes it", {}, "", {"2", "1", "3"}},
      {"one failure is returned as it is", {"", "STATUSBUSY", ""}, Rejected("set maxspeed 5000", "STATUSBUSY", busy),
       {"2", "3"}},
      {"two failures: the first, one other counted", {"BADDATA", "STATUSBUSY", ""},
       Rejected("set maxspeed 5000", "BADDATA", badData) +
           " (1 other errors occurred while setting maxspeed on other axes in the lockstep)",
       {"3"}},
      {"every axis fails", {"STATUSBUSY", "BADDATA", "BADDATA"},
       Rejected("set maxspeed 5000", "STATUSBUSY", busy) +
           " (2 other errors occurred while setting maxspeed on other axes in the lockstep)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every axis starts each case at 9000, a value different from the 5000 being written, so the
    // readback tells a refused write from an accepted one.
    for (const char* axis : {"1", "2", "3"})
      ASSERT_EQ(chain_.Control(std::string("set 1 ") + axis + " maxspeed 9000"), "OK");
    // An empty entry still has to queue something, otherwise the next rejection would hit the
    // wrong axis. A delay of 0 takes up the place and lets the device answer as usual.
    for (const char* answer : c.answers)
      ASSERT_EQ(chain_.Control(std::string("next 1 ") + (*answer ? std::string("reject ") + answer : "delay 0")),
                "OK");
    History();
    dto::MoveableSetSettingRequest set;
    set.moveableId = native;
    set.value = Plain(5000);
    auto a = CallPath("moveable/set_max_speed", &set, mode());
    EXPECT_EQ(Msg(a), c.message);
    EXPECT_EQ(a.ok(), c.message.empty());
    // All three writes are expected in every case, including those where the first axis refuses.
    // Unlike a failing read, a failing write does not end the loop.
    EXPECT_EQ(History(), "1 2 set maxspeed 5000 | 1 1 set maxspeed 5000 | 1 3 set maxspeed 5000");
    for (const char* axis : {"2", "1", "3"}) {
      // The entries are char pointers, and comparing them directly would compare addresses, so one
      // side is made a std::string.
      const bool written = std::find_if(c.written.begin(), c.written.end(), [&](const char* w) {
                             return std::string(w) == axis;
                           }) != c.written.end();
      EXPECT_EQ(chain_.Control(std::string("get 1 ") + axis + " maxspeed"), written ? "OK 5000" : "OK 9000")
          << "axis " << axis;
    }
  }

  // Acceleration limits name their own setting in the count.
  ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
  ASSERT_EQ(chain_.Control("next 1 reject BADDATA"), "OK");
  History();
  dto::MoveableSetAccelerationRequest accel;
  accel.moveableId = withUnits;
  // The empty unit overrides the handle's acceleration default, so 50 reaches the wire unscaled.
  // With two rejections queued, axes 2 and 1 refuse and axis 3 takes the value, which gives a
  // count of 1.
  accel.accel = Measured(50, "");
  auto a = CallPath("moveable/set_max_acceleration", &accel, mode());
  EXPECT_EQ(Kind(a), Errors::BadData);
  EXPECT_EQ(Msg(a), Rejected("set accel 50", "BADDATA", badData) +
                        " (1 other errors occurred while setting accel on other axes in the lockstep)");
  EXPECT_EQ(History(), "1 2 set accel 50 | 1 1 set accel 50 | 1 3 set accel 50");
  EXPECT_EQ(chain_.Control("get 1 3 accel"), "OK 50");
  // A setting no axis knows fails on every one of them.
  accel.accelType = dto::AsciiAccelType::AccelOnly;
  a = CallPath("moveable/set_max_acceleration", &accel, mode());
  EXPECT_EQ(Kind(a), Errors::BadCommand);
  // Compares the text from " (" onwards, the part with the count and the setting name. Nothing is
  // scripted here: the axes themselves refuse the setting, one failure is the answer and the other
  // two are counted.
  EXPECT_EQ(Msg(a).substr(Msg(a).find(" (")),
            " (2 other errors occurred while setting motion.accelonly on other axes in the lockstep)");
}

TEST_P(LockstepMoveables, MovesGoToTheGroupInTheHandlesUnits) {
  const int32_t handle = Handle(1, 1, MoveableType::Lockstep, Units{kMm, kMmS, kMmS2, kSec});
  const std::string pos = Native("pos", 2, kMm);
  auto moveOf = [&](dto::value_ptr<dto::MeasurementOrValue> position) {
    dto::MoveableMoveRequest r;
    r.moveableId = handle;
    r.position = std::move(position);
    return r;
  };

  // Cyclic arguments are refused before anything is sent.
  auto cyclic = moveOf(Plain(2));
  cyclic.cyclicDirection = dto::CyclicDirection::Positive;
  auto cycles = moveOf(Plain(2));
  // Zero extra cycles is still a cyclic argument, because the field's presence decides and not its
  // value. The two requests set one field each, so either alone must be enough for the refusal.
  cycles.extraCycles = 0;
  for (auto* request : {&cyclic, &cycles}) {
    auto a = CallPath("moveable/move_abs", request, mode());
    EXPECT_EQ(Kind(a), Errors::InvalidArgument);
    EXPECT_EQ(Msg(a), "Cyclic moves are not supported on lockstep moveables");
  }
  // The history has not been read since the fixture's setup, so this also covers creating the
  // handle and converting the position: neither sends a command.
  EXPECT_EQ(History(), "");

  // A plain number and a measurement without unit are millimetres; the
  // group moves as one.
  for (auto request : {moveOf(Plain(2)), moveOf(Measured(2, std::nullopt)), moveOf(Measured(2000, kUm))}) {
    request.waitUntilIdle = true;
    ASSERT_EQ(chain_.Control("busy 1 0 0"), "OK");
    auto a = CallPath("moveable/move_abs", &request, mode());
    EXPECT_TRUE(a.ok()) << Msg(a);
    const std::string sent = History();
    // A prefix test, because waiting for the group to become idle may add commands after the move.
    EXPECT_EQ(sent.rfind("1 0 lockstep 1 move abs " + pos, 0), 0u) << sent;
  }
  for (const char* axis : {"1", "2", "3"})
    EXPECT_EQ(chain_.Control(std::string("get 1 ") + axis + " pos"), "OK " + pos) << axis;

  // Reads come from the primary axis, in the default unit unless the
  // request names one.
  auto here = GetSetting("moveable/get_position", handle);
  ASSERT_TRUE(here.ok()) << here.message();
  // The expected value goes through the library's own conversion of the rounded position, so
  // rounding 2 mm to whole microsteps cannot make the comparison fail.
  EXPECT_DOUBLE_EQ(here.record.value, FromNative("pos", std::stod(pos), kMm));
  EXPECT_EQ(GetSetting("moveable/get_position", handle, "").record.value, std::stod(pos));
  EXPECT_EQ(History(), "1 2 get pos | 1 2 get pos");
  // For a lockstep handle get_axis answers with the primary axis, 2, and not with the number 1 the
  // handle was made with, which is the group and comes from get_lockstep.
  EXPECT_EQ(IdFor<dto::IntResponse>("moveable/get_axis", handle).record.value, 2);
  EXPECT_EQ(IdFor<dto::IntResponse>("moveable/get_lockstep", handle).record.value, 1);

  // Setup validates the units against the primary axis, and a group that
  // is not enabled fails as the lockstep manager reports it.
  auto angle = SetupHandle(1, 1, MoveableType::Lockstep, Units{kDeg, {}, {}, {}});
  EXPECT_EQ(angle.message(),
            "Position unit \"Angle:degrees\" is not a valid unit of length for this linear moveable.");
  // Group 2 was never enabled. With units, setup has to find the primary axis and fails straight
  // away; without them the handle is created and the same error appears at its first use.
  auto unknown = SetupHandle(1, 2, MoveableType::Lockstep, Units{kMm, {}, {}, {}});
  EXPECT_EQ(unknown.error(), Errors::LockstepNotEnabled);
  const int32_t later = Handle(1, 2, MoveableType::Lockstep);
  EXPECT_EQ(GetSetting("moveable/get_max_speed", later).error(), Errors::LockstepNotEnabled);
}

TEST_P(LockstepMoveables, MemberAxesRefuseCommandsOfTheirOwn) {
  // Axis 3 is reached in two ways: through a handle of its own, which the device refuses while the
  // group is enabled, and through the group's handle, which keeps working.
  const int32_t member = Handle(1, 3, MoveableType::Axis);
  const int32_t group = Handle(1, 1, MoveableType::Lockstep);
  // Decodes the answer's record as the details of a failed command, which hold the device's reason
  // and axis number apart from the message text.
  auto detailOf = [this](const Answer& a) {
    dto::ExceptionsCommandFailedExceptionData detail;
    a.Record(detail, mode());
    return detail;
  };
  const std::string lockstep = "The command has failed because the device currently has an enabled lockstep group.";

  // Parking names the group's own paths; the detail keeps the rejection.
  struct Case {
    const char* path;
    std::string message;
  } parking[] = {
      {"moveable/park",
       "The command has failed because the axis is part of an enabled lockstep group. Park the entire lockstep "
       "group using Lockstep Park."},
      {"moveable/unpark",
       "The command has failed because the axis is part of an enabled lockstep group. Unpark the entire lockstep "
       "group using Lockstep Unpark."},
  };
  for (const Case& c : parking) {
    auto a = Id(c.path, member);
    EXPECT_EQ(Kind(a), Errors::CommandFailed) << c.path;
    EXPECT_EQ(Msg(a), c.message) << c.path;
    // The message is replaced by advice about the group's paths, so the original reason, LOCKSTEP,
    // and axis 3 can be read from the detail alone.
    auto detail = detailOf(a);
    EXPECT_EQ(detail.responseData, "LOCKSTEP") << c.path;
    EXPECT_EQ(detail.axisNumber, 3) << c.path;
  }
  dto::AxisEmptyRequest park;
  park.interfaceId = id_;
  park.device = 1;
  // Axis 2 is the primary axis and this path takes an axis instead of a handle, yet the message
  // must be the same as for a secondary axis through its handle.
  park.axis = 2;
  auto parked = CallPath("device/park", &park, mode());
  EXPECT_EQ(Msg(parked), parking[0].message);

  // Movements and homing of one member axis are the device's rejection.
  dto::MoveableMoveRequest move;
  move.moveableId = member;
  move.position = Plain(1000);
  const struct {
    const char* path;
    const char* command;
  } motions[] = {{"moveable/move_abs", "move abs 1000"}, {"moveable/move_rel", "move rel 1000"},
                 {"moveable/home", "home"}};
  // One request serves all three paths, and home takes just the handle from it. Unlike parking,
  // these keep the general rejection text with the command in it, and the position check after the
  // loop shows that axis 3 did not move.
  for (const auto& m : motions) {
    auto a = CallPath(m.path, &move, mode());
    EXPECT_EQ(Kind(a), Errors::CommandFailed) << m.path;
    EXPECT_EQ(Msg(a), Rejected(m.command, "LOCKSTEP", lockstep)) << m.path;
  }
  EXPECT_EQ(chain_.Control("get 1 3 pos"), "OK 0");

  // The group itself still parks and moves its axes.
  History();
  EXPECT_TRUE(Id("moveable/park", group).ok());
  EXPECT_TRUE(IdFor<dto::BoolResponse>("moveable/is_parked", group).record.value);
  EXPECT_TRUE(Id("moveable/unpark", group).ok());
  dto::MoveableMoveRequest groupMove;
  groupMove.moveableId = group;
  groupMove.position = Plain(1000);
  // The move must be finished before the position of axis 3 is read below. That axis started at 0,
  // so reaching 1000 shows that it followed the group.
  groupMove.waitUntilIdle = true;
  auto moved = CallPath("moveable/move_abs", &groupMove, mode());
  EXPECT_TRUE(moved.ok()) << Msg(moved);
  EXPECT_EQ(chain_.Control("get 1 3 pos"), "OK 1000");
  const std::string sent = History();
  EXPECT_EQ(sent.rfind("1 0 lockstep 1 park | 1 0 lockstep 1 get parking.state | "
                       "1 0 lockstep 1 unpark | 1 0 lockstep 1 move abs 1000",
                       0),
            0u)
      << sent;

  // Once the group is disabled the axis is its own again.
  ASSERT_TRUE(Disable().ok());
  EXPECT_TRUE(Id("moveable/park", member).ok());
  EXPECT_TRUE(Id("moveable/unpark", member).ok());
  // This is the request that was rejected with LOCKSTEP above, now with a wait, and it must be
  // accepted.
  move.waitUntilIdle = true;
  auto own = CallPath("moveable/move_abs", &move, mode());
  EXPECT_TRUE(own.ok()) << Msg(own);
  EXPECT_EQ(chain_.Control("get 1 3 pos"), "OK 1000");
}

INSTANTIATE_TEST_SUITE_P(Modes, LockstepMoveables, ::testing::Values(0, 1), ModeName);

}  // namespace moveabletest
