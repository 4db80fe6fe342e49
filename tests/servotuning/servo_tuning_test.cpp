// Servo tuning through the C boundary against the simulated chain and the
// device-database fixture: device 1 is the integrated servo stage SV-4
// (feed-forward PID controller version 4, simple-tuning guidance, storage
// commands); device 2 the controller SV-C2 with the linear stage QK-LS100
// (controller version 3) on axis 1 and the servo rotary table SV-R
// (version 4, no storage commands on the controller) on axis 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_storage.h"
#include "dto/requests_tuning.h"
#include "support/chain_fixture.h"

namespace servotuningtest {
using namespace testsupport;
using Paramset = dto::AsciiServoTuningParamset;

// Native position units of the servo stage in one metre: 0.047625 um per
// microstep at resolution 64.
constexpr double kStageUnitsPerMetre = 64 * 328083.9895013123;
// Its product: force constant 10, drive ratio 1, carriage 500 g, motor
// 20000 g mm^2, so the guidance inertia J0 = 0.5 kg + 2e-5 kg m^2.
constexpr double kStageForque = 10;
constexpr double kStageJ0 = 0.5 + 2e-5;

// Requests go through the C boundary in the mode given by the test parameter, and the checks look
// at two things: the commands the chain recorded and the values the simulated device holds.
// Commands() hands over the history and empties it, so each call shows just what was sent since
// the last one. Several tests call it and drop the result for that reason.
class ServoTuning : public ChainTest {
 protected:
  // Both devices are identified before a test starts, and the history is then cleared. Without
  // that the identification traffic would be in the first Commands() list, and the exact
  // comparisons would fail.
  ServoTuning()
      : ChainTest({.chain = {.extraArgs = {"--product", "1:servo-stage", "--product", "2:servo-controller"}},
                   .fixtureDb = true,
                   .identify = {1, 2},
                   .clearHistory = true}) {}

  // The value the simulated device holds.
  double Value(int device, int axis, const char* set, const char* name) {
    // This asks the simulator over its control channel, not over the device protocol, so it leaves
    // nothing in the list Commands() returns and can sit between two checks of it.
    std::ostringstream cmd;
    cmd << "servo " << device << " " << axis << " value " << set << " " << name;
    const std::string r = chain_.Control(cmd.str());
    EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
    // The number starts after the three characters of "OK ". A reply with nothing there gives NaN,
    // which equals no expected value, where std::stod would throw on the empty string.
    return r.size() > 3 ? std::stod(r.substr(3)) : NAN;
  }

  // Builds a request of any type with the connection and axis filled in. The paramset is 1 unless
  // named, which is the set the PID helpers below work on.
  template <class R>
  R For(int32_t device, int32_t axis, int32_t paramset = 1) {
    R r;
    r.interfaceId = id_;
    r.device = device;
    r.axis = axis;
    // The check is made at compile time, so request types without a paramset member can use this
    // helper too, and the argument is then ignored. A LoadParamset names two sets, which its
    // callers fill in themselves.
    if constexpr (requires { r.paramset; }) r.paramset = Paramset{paramset};
    return r;
  }

  CallResult<dto::AsciiParamsetInfo> GetRaw(int32_t device, int32_t axis, int32_t paramset) {
    auto req = For<dto::ServoTuningRequest>(device, axis, paramset);
    return CallFor<dto::AsciiParamsetInfo>("servotuning/get_raw", &req, mode());
  }
  // The parameters go into the request in the order given, which matters because the tests check
  // the order of the commands. With defaults set, the library adds the parameters that were not
  // named.
  Answer SetRaw(int32_t device, int32_t axis, int32_t paramset, std::vector<std::pair<std::string, double>> params,
                bool defaults) {
    auto req = For<dto::SetServoTuningRequest>(device, axis, paramset);
    for (auto& [name, value] : params) {
      // The list holds optional entries: emplace_back adds an empty one and the second emplace
      // puts a parameter in it. Both calls are needed before the name and value can be set.
      auto& p = req.tuningParams.emplace_back().emplace();
      p.name = name;
      p.value = value;
    }
    req.setUnspecifiedToDefault = defaults;
    return CallPath("servotuning/set_raw", &req, mode());
  }
  // The answer is a PID record like the one GetPid returns, so a test can compare what it asked
  // for with what comes back from the same call.
  CallResult<dto::AsciiPidTuning> SetPid(int32_t device, int32_t axis, double p, double i, double d, double fc) {
    auto req = For<dto::SetServoTuningPIDRequest>(device, axis);
    req.p = p;
    req.i = i;
    req.d = d;
    req.fc = fc;
    return CallFor<dto::AsciiPidTuning>("servotuning/set_pid", &req, mode());
  }
  CallResult<dto::AsciiPidTuning> GetPid(int32_t device, int32_t axis) {
    auto req = For<dto::ServoTuningRequest>(device, axis);
    return CallFor<dto::AsciiPidTuning>("servotuning/get_pid", &req, mode());
  }
};

// ---- paramsets and raw tuning ------------------------------------------------------------------

TEST_P(ServoTuning, RawReadAnswersTheParametersInDeviceOrderWithTheDatabaseAlgorithm) {
  auto r = GetRaw(1, 1, 1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.type, "ffpid");
  EXPECT_EQ(r.record.version, 4);
  ASSERT_EQ(r.record.params.size(), 19u);
  EXPECT_EQ(r.record.params[0]->name, "gain");
  EXPECT_EQ(r.record.params[0]->value, 1000000);
  EXPECT_EQ(r.record.params[18]->name, "deadband");
  EXPECT_EQ(r.record.params[18]->value, 0.25);
  // One command is all that a raw read sends, so the version in the answer is obtained without a
  // further query to the device.
  EXPECT_EQ(Commands(), std::vector<std::string>{"1 1 servo 1 get all"});

  // The controller's linear stage reports version 3 of the same controller.
  auto v3 = GetRaw(2, 1, 1);
  ASSERT_TRUE(v3.ok()) << v3.message();
  EXPECT_EQ(v3.record.version, 3);
}

// The table runs from 0 to 11: 0 is the live set, 10 staging and 11 the defaults, while a number
// such as 5 is sent as it is. 12 and -1 are the nearest values outside it on either side.
TEST_P(ServoTuning, ParamsetsAreNamedByTheirWordsAndNumbersOutsideTheTableFailUnsent) {
  struct Case {
    int32_t paramset;
    const char* command;
  } cases[] = {{0, "1 1 servo live get all"}, {5, "1 1 servo 5 get all"},
               {10, "1 1 servo staging get all"}, {11, "1 1 servo default get all"}};
  for (const Case& c : cases) {
    auto r = GetRaw(1, 1, c.paramset);
    ASSERT_TRUE(r.ok()) << c.paramset << ": " << r.message();
    EXPECT_EQ(Commands(), std::vector<std::string>{c.command});
  }
  for (int32_t bad : {12, -1}) {
    auto r = GetRaw(1, 1, bad);
    EXPECT_EQ(r.error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(r.message(), "No paramset is indexed by: " + std::to_string(bad));
  }
  // The target is valid and just the source is out of range, so this shows that both ends of a
  // copy are checked before its command is sent.
  auto load = For<dto::LoadParamset>(1, 1);
  load.toParamset = Paramset{1};
  load.fromParamset = Paramset{12};
  EXPECT_EQ(CallPath("servotuning/load_paramset", &load, mode()).envelope.errorMessage,
            "No paramset is indexed by: 12");
  EXPECT_TRUE(Commands().empty());
}

TEST_P(ServoTuning, RawWriteAppendsTheUnnamedDefaultsWithNineDecimals) {
  ASSERT_TRUE(SetRaw(1, 1, 2, {{"kp", 1}}, true).ok());
  const std::vector<std::string> h = Commands();
  // The defaults are read first, then kp, then every other parameter in default order.
  ASSERT_EQ(h.size(), 1u + 19u);
  EXPECT_EQ(h[0], "1 1 servo default get all");
  // The parameter given by the caller moves to the front and is not sent a second time. So
  // deadband, at index 18 of the device's list, ends at 19 here: one place less for the skipped
  // kp, two more for the read and the kp line.
  EXPECT_EQ(h[1], "1 1 servo 2 set kp 1.000000000");
  EXPECT_EQ(h[2], "1 1 servo 2 set gain 1000000.000000000");
  EXPECT_EQ(h[6], "1 1 servo 2 set ki 0.500000000");
  EXPECT_EQ(h[7], "1 1 servo 2 set fc1 1000.000000000");
  EXPECT_EQ(h[19], "1 1 servo 2 set deadband 0.250000000");
  EXPECT_EQ(Value(1, 1, "2", "kp"), 1);

  // Without the flag only the given parameters go out; the defaults of the
  // device record are kept and not read again.
  ASSERT_TRUE(SetRaw(1, 1, 2, {{"ki", 0.125}, {"kd", 3}}, false).ok());
  EXPECT_EQ(Commands(), (std::vector<std::string>{"1 1 servo 2 set ki 0.125000000", "1 1 servo 2 set kd 3.000000000"}));
  // The flag is set again, for another paramset, yet the first command is already a write: the
  // defaults kept from the first call serve this one.
  ASSERT_TRUE(SetRaw(1, 1, 3, {{"kp", 2}}, true).ok());
  EXPECT_EQ(Commands().front(), "1 1 servo 3 set kp 2.000000000");
}

TEST_P(ServoTuning, DefaultsAreReadOncePerDeviceRecordAndSharedByItsAxes) {
  ASSERT_TRUE(SetRaw(2, 1, 1, {{"kp", 1}}, true).ok());
  EXPECT_EQ(Commands().front(), "2 1 servo default get all");
  // Axis 2 carries a different product from axis 1, but no second read goes out, since the
  // defaults belong to the device record and not to the axis.
  ASSERT_TRUE(SetRaw(2, 2, 1, {{"kp", 1}}, true).ok());
  EXPECT_EQ(Commands().front(), "2 2 servo 1 set kp 1.000000000");
  // A new identification replaces the record, and with it the defaults.
  ASSERT_NO_FATAL_FAILURE(Identify(2));
  // Drops the commands sent by the new identification, so that front() below is the first command
  // of the write.
  Commands();
  ASSERT_TRUE(SetRaw(2, 2, 1, {{"kp", 1}}, true).ok());
  EXPECT_EQ(Commands().front(), "2 2 servo default get all");
}

TEST_P(ServoTuning, ADeviceRejectionStopsTheRawWrite) {
  // The bad name stands in the middle so that the test can tell stopping from skipping. kp and
  // nosuch are sent, ki is not, and the count of two also shows that no command follows to put kp
  // back.
  auto r = SetRaw(1, 1, 1, {{"kp", 1}, {"nosuch", 2}, {"ki", 3}}, false);
  EXPECT_EQ(r.envelope.errorType, dto::Errors::BadData);
  EXPECT_EQ(Commands().size(), 2u);
  // A parameter name cannot smuggle a second command onto the line.
  r = SetRaw(1, 1, 1, {{"kp 1\n/1 1 system restore", 1}}, false);
  EXPECT_EQ(r.envelope.errorType, dto::Errors::InvalidArgument);
  // This name is refused before sending, unlike nosuch above, which had to reach the device to be
  // rejected.
  EXPECT_TRUE(Commands().empty());
}

TEST_P(ServoTuning, AValueThatIsNotFiniteFailsTheWholeWriteUnsent) {
  // Only BSON carries such a number from the host.
  if (mode() != 0) GTEST_SKIP() << "JSON has no infinite number";
  // kp comes first and is a good value, yet it must not go out either. That holds only if every
  // value is checked before the first command is sent; checking each one just before its own
  // command would leave the paramset half written.
  auto r = SetRaw(1, 1, 1, {{"kp", 2}, {"ki", INFINITY}}, false);
  EXPECT_EQ(r.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_EQ(r.envelope.errorMessage, "Servo tuning parameter ki cannot be set to +Inf: it is not a finite number.");
  EXPECT_TRUE(Commands().empty());
}

// A device reporting a value that is no finite number: the raw read fails
// rather than hand it on, for every spelling the device could use.
TEST_P(ServoTuning, RawReadRefusesParameterValuesThatAreNotFinite) {
  for (const char* word : {"nan", "inf", "-inf"}) {
    // The value is planted through the control channel because a raw write refuses numbers that
    // are not finite, so it could not be put there that way.
    ASSERT_EQ(chain_.Control(std::string("servo 1 1 put 1 deadband ") + word), "OK") << word;
    auto r = GetRaw(1, 1, 1);
    EXPECT_EQ(r.error(), dto::Errors::InvalidData) << word;
    EXPECT_EQ(r.message(), std::string("Cannot parse parameter value of 'parameter deadband ") + word + "'");
  }
}

// Parameters finite each whose PID values are not: the PID view fails
// rather than answer an infinity.
TEST_P(ServoTuning, PidValuesThatAreNoFiniteNumberAreRefused) {
  // Reading once while the values are still ordinary shows that the failure below comes from the
  // two planted numbers and not from the setup.
  ASSERT_TRUE(GetPid(1, 1).ok());
  // Each number fits a double, but P grows with the product of gain and kp. 1e200 times 1e200 is
  // 1e400, far above the largest double of about 1.8e308, so P becomes infinite.
  ASSERT_EQ(chain_.Control("servo 1 1 put 1 gain 1e200"), "OK");
  ASSERT_EQ(chain_.Control("servo 1 1 put 1 kp 1e200"), "OK");
  auto r = GetPid(1, 1);
  EXPECT_EQ(r.error(), dto::Errors::InvalidData);
  EXPECT_TRUE(r.message().starts_with("The PID values of this paramset are no finite numbers (P +Inf, "))
      << r.message();
}

TEST_P(ServoTuning, RawReadRefusesOtherControllerTypes) {
  ASSERT_EQ(chain_.Control("servo 1 1 type pid"), "OK");
  auto r = GetRaw(1, 1, 1);
  EXPECT_EQ(r.error(), dto::Errors::NotSupported);
  EXPECT_EQ(r.message(), "No support for 'type pid' servo tuning. Please update QRN.");
  // So does the PID view of it.
  EXPECT_EQ(GetPid(1, 1).message(), "No support for 'type pid' servo tuning. Please update QRN.");
}

TEST_P(ServoTuning, StartupParamsetAndCopies) {
  auto set = For<dto::ServoTuningRequest>(1, 1, 10);
  ASSERT_TRUE(CallPath("servotuning/set_startup_set", &set, mode()).ok());
  auto get = For<dto::AxisEmptyRequest>(1, 1);
  auto r = CallFor<dto::ServoTuningParamsetResponse>("servotuning/get_startup_set", &get, mode());
  ASSERT_TRUE(r.ok()) << r.message();
  // Number 10 goes out as the word staging, and the word in the device's reply is turned back into
  // 10, so this checks the table in both directions.
  EXPECT_EQ(r.record.paramset, Paramset{10});
  EXPECT_EQ(Commands(), (std::vector<std::string>{"1 1 servo set startup staging", "1 1 servo get startup"}));

  // A controller without storage commands only copies the parameters.
  ASSERT_TRUE(SetRaw(2, 1, 3, {{"kp", 7}}, false).ok());
  // Clears the write of kp from the history, so the list below holds the copy alone.
  Commands();
  auto load = For<dto::LoadParamset>(2, 1);
  load.toParamset = Paramset{0};
  load.fromParamset = Paramset{3};
  ASSERT_TRUE(CallPath("servotuning/load_paramset", &load, mode()).ok());
  EXPECT_EQ(Commands(), std::vector<std::string>{"2 1 servo live load 3"});
  // The device does the copying itself on the one load command. Finding 7 in the live set shows
  // that the source and target were not swapped.
  EXPECT_EQ(Value(2, 1, "live", "kp"), 7);
}

// ---- PID values --------------------------------------------------------------------------------

TEST_P(ServoTuning, PidVersion3ScalesByPowersOfTenAndLowersTheHighSpeedCutOff) {
  // QK-LS100: force constant 12.5, drive ratio 2, 20 microsteps per micrometre.
  const double s = 2e7;
  // fc1 is the requested cut-off times 1e9. The high-speed one is a quarter of it but not below
  // 100, and never above the cut-off itself: 1000 gives 250, 200 gives 100 because a quarter would
  // be 50, and 50 stays 50. Each row covers one of these branches.
  struct Case {
    double fc, fc1, fcHs;
  } cases[] = {{1000, 1e12, 2.5e11}, {200, 2e11, 1e11}, {50, 5e10, 5e10}};
  for (const Case& c : cases) {
    auto r = SetPid(2, 1, 3, 0.5, 0.25, c.fc);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.record.type, "ffpid");
    EXPECT_EQ(r.record.version, 3);
    EXPECT_DOUBLE_EQ(r.record.p, 3);
    EXPECT_DOUBLE_EQ(r.record.i, 0.5);
    EXPECT_DOUBLE_EQ(r.record.d, 0.25);
    EXPECT_DOUBLE_EQ(r.record.fc, c.fc);
    EXPECT_DOUBLE_EQ(Value(2, 1, "1", "fc1"), c.fc1);
    EXPECT_DOUBLE_EQ(Value(2, 1, "1", "fc2"), c.fc1);
    EXPECT_DOUBLE_EQ(Value(2, 1, "1", "fc1.hs"), c.fcHs);
    EXPECT_DOUBLE_EQ(Value(2, 1, "1", "fc2.hs"), c.fcHs);
  }
  EXPECT_DOUBLE_EQ(Value(2, 1, "1", "kp"), 3e6);
  EXPECT_DOUBLE_EQ(Value(2, 1, "1", "kp.hs"), 3e6);
  EXPECT_DOUBLE_EQ(Value(2, 1, "1", "ki"), 5e5);
  EXPECT_DOUBLE_EQ(Value(2, 1, "1", "kd.hs"), 2.5e5);
  // The gain is 1e18 times the drive ratio over force constant times units per metre: 2e18 / (12.5
  // * 2e7) = 8e9. The ratio is compared with 1 because an absolute tolerance of 1e-12 would mean
  // nothing at that size.
  EXPECT_NEAR(Value(2, 1, "1", "gain") / (1e18 * 2 / (12.5 * s)), 1, 1e-12);  // 8e9
  EXPECT_EQ(Value(2, 1, "1", "finv1"), 0);
  // Every other parameter is back at its default.
  EXPECT_EQ(Value(2, 1, "1", "ilim"), 50);
}

TEST_P(ServoTuning, PidVersion4ReadsBackWhatItWrote) {
  // Puts a value other than the default into ilim first. The check for 50 further down then proves
  // that setting PID values resets the parameters it does not compute.
  ASSERT_TRUE(SetRaw(1, 1, 1, {{"ilim", 9}}, false).ok());
  auto r = SetPid(1, 1, 2000, 1e5, 0.5, 1000);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.version, 4);
  // The values pass through decimal text with nine places and through the device's units on the
  // way, so the comparison allows a small relative error. The cut-off is a whole number stored
  // unscaled and comes back exactly.
  EXPECT_NEAR(r.record.p, 2000, 2000 * 1e-9);
  EXPECT_NEAR(r.record.i, 1e5, 1e5 * 1e-9);
  EXPECT_NEAR(r.record.d, 0.5, 0.5 * 1e-9);
  EXPECT_EQ(r.record.fc, 1000);
  const double k = 1000 * 1e6 / (kStageForque * kStageUnitsPerMetre);
  EXPECT_NEAR(Value(1, 1, "1", "gain"), k, 1e-9);
  EXPECT_DOUBLE_EQ(Value(1, 1, "1", "kp"), 2);
  EXPECT_DOUBLE_EQ(Value(1, 1, "1", "ki"), 0.005);
  EXPECT_DOUBLE_EQ(Value(1, 1, "1", "kd"), 10);
  EXPECT_DOUBLE_EQ(Value(1, 1, "1", "fc1"), 1000);
  // Linear with drive ratio 1: the high-speed cut-off is lowered.
  EXPECT_DOUBLE_EQ(Value(1, 1, "1", "fc1.hs"), 250);
  EXPECT_EQ(Value(1, 1, "1", "ilim"), 50);

  // The rotary table keeps the cut-off.
  auto rotary = SetPid(2, 2, 2000, 1e5, 0.5, 1000);
  ASSERT_TRUE(rotary.ok()) << rotary.message();
  EXPECT_DOUBLE_EQ(Value(2, 2, "1", "fc1.hs"), 1000);
  EXPECT_NEAR(rotary.record.p, 2000, 2000 * 1e-6);

  // A gain the device halved halves the values read.
  ASSERT_TRUE(SetRaw(1, 1, 1, {{"gain", k / 2}}, false).ok());
  // P is worked out from kp times the gain on the device, so 2000 drops to 1000 although kp was
  // not touched. The cut-off does not depend on the gain and stays at 1000.
  auto halved = GetPid(1, 1);
  ASSERT_TRUE(halved.ok()) << halved.message();
  EXPECT_NEAR(halved.record.p, 1000, 1e-3);
  EXPECT_EQ(halved.record.fc, 1000);
}

TEST_P(ServoTuning, PidReverseCalculationNamesTheFirstMissingParameter) {
  ASSERT_EQ(chain_.Control("servo 2 1 drop gain"), "OK");
  EXPECT_TRUE(GetPid(2, 1).ok());  // version 3 does not use the gain
  ASSERT_EQ(chain_.Control("servo 1 1 drop gain"), "OK");
  auto r = GetPid(1, 1);
  EXPECT_EQ(r.error(), dto::Errors::InternalError);
  EXPECT_EQ(r.message(),
            "Cannot calculate device's PID values. No value for gain available on the device's current tuning.");
  // gain is still missing at this point. The message now names kd, so kd is looked for before gain
  // and the first one found missing ends the calculation.
  ASSERT_EQ(chain_.Control("servo 1 1 drop kd"), "OK");
  EXPECT_EQ(GetPid(1, 1).message(),
            "Cannot calculate device's PID values. No value for kd available on the device's current tuning.");
}

// ---- simple tuning -----------------------------------------------------------------------------

class SimpleTuning : public ServoTuning {
 protected:
  // Gives a complete, valid request that tests then change in one place. Stiffness is always entry
  // 0 and dampingRatio entry 1, and tests rely on that order when they drop the last entry or
  // index the answer.
  dto::SetSimpleTuning Tuning(int32_t device, int32_t axis, int32_t paramset, double stiffness, double damping) {
    auto req = For<dto::SetSimpleTuning>(device, axis, paramset);
    // The entries are written as std::pair because a bare braced list inside a braced list gives
    // the loop no type to deduce.
    for (auto [name, value] : {std::pair{"Stiffness", stiffness}, std::pair{"dampingRatio", damping}}) {
      auto& p = req.tuningParams.emplace_back().emplace();
      p.name = name;
      p.value = value;
    }
    req.enableFeedForward = true;
    return req;
  }
  // Takes the request by value, so a test can go on changing its own copy and apply it again.
  Answer Apply(dto::SetSimpleTuning req) { return CallPath("servotuning/set_simple_tuning", &req, mode()); }
  // Reads back the simple tuning kept in the device's storage. isSet tells whether a record exists
  // for the paramset, and isUsed whether the paramset still holds what that tuning wrote.
  CallResult<dto::AsciiSimpleTuning> Recorded(int32_t device, int32_t axis, int32_t paramset) {
    auto req = For<dto::ServoTuningRequest>(device, axis, paramset);
    return CallFor<dto::AsciiSimpleTuning>("servotuning/get_simple_tuning", &req, mode());
  }
  // The stored text of an axis key.
  CallResult<dto::StringResponse> Stored(int32_t device, int32_t axis, const std::string& key) {
    auto req = For<dto::DeviceGetStorageRequest>(device, axis);
    req.key = key;
    return CallFor<dto::StringResponse>("device/get_storage", &req, mode());
  }
  CallResult<dto::DoubleResponse> StoredNumber(int32_t device, int32_t axis, const std::string& key) {
    auto req = For<dto::DeviceStorageRequest>(device, axis);
    req.key = key;
    return CallFor<dto::DoubleResponse>("device/get_storage_number", &req, mode());
  }
};

// Values so small that their conversion underflows are still finite
// numbers: every reader of the paramset takes them as the device holds them.
TEST_P(SimpleTuning, TinyParameterValuesAreReadExactly) {
  // A simple tuning on record makes its reader compare it with the paramset.
  ASSERT_TRUE(Apply(Tuning(1, 1, 1, 0.5, 0.5)).ok());
  // All three lie below the smallest normal double, about 2.2e-308, and one is negative. Parsing
  // such text can report a range error although the result is usable, so a reader that treats that
  // as a failure would refuse them.
  struct Case {
    const char* name;
    double value;
  } cases[] = {{"kp", 1e-320}, {"ki", std::numeric_limits<double>::denorm_min()}, {"kd", -2.5e-310}};
  for (const Case& c : cases) {
    std::ostringstream put;
    // Seventeen significant digits are enough to bring any double back from text unchanged. The
    // stream's default of six could plant a slightly different number and break the exact
    // comparison below.
    put.precision(17);
    put << "servo 1 1 put 1 " << c.name << " " << c.value;
    ASSERT_EQ(chain_.Control(put.str()), "OK") << put.str();
  }
  auto r = GetRaw(1, 1, 1);
  ASSERT_TRUE(r.ok()) << r.message();
  for (const Case& c : cases) {
    // Entries are optional, so each is tested for presence before its name is read.
    auto it = std::find_if(r.record.params.begin(), r.record.params.end(),
                           [&](const auto& p) { return p && p->name == c.name; });
    ASSERT_NE(it, r.record.params.end()) << c.name;
    // The comparison is exact on purpose: a tolerance of any usual size would also accept a value
    // rounded to zero.
    EXPECT_EQ((*it)->value, c.value) << c.name;
  }
  auto pid = GetPid(1, 1);
  ASSERT_TRUE(pid.ok()) << pid.message();
  EXPECT_TRUE(std::isfinite(pid.record.p) && std::isfinite(pid.record.i) && std::isfinite(pid.record.d));
  auto rec = Recorded(1, 1, 1);
  ASSERT_TRUE(rec.ok()) << rec.message();
  EXPECT_TRUE(rec.record.isSet);
  EXPECT_FALSE(rec.record.isUsed);  // the paramset no longer holds what the tuning wrote
}

TEST_P(SimpleTuning, DefinitionsComeFromTheFirstGuidanceEntry) {
  auto req = For<dto::AxisEmptyRequest>(1, 1);
  auto r = CallFor<dto::GetSimpleTuningParamDefinitionResponse>("servotuning/get_simple_params_definition", &req,
                                                                mode());
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r.record.params.size(), 2u);
  EXPECT_EQ(r.record.params[0]->name, "Stiffness");
  EXPECT_EQ(r.record.params[0]->minLabel, "soft");
  EXPECT_EQ(r.record.params[0]->maxLabel, "stiff");
  EXPECT_EQ(r.record.params[0]->dataType, "Interpolated");
  EXPECT_EQ(r.record.params[0]->defaultValue, 0.5);
  EXPECT_EQ(r.record.params[1]->name, "dampingRatio");
  // With no default of its own, this parameter reads as 0.5 for a paramset that was never tuned,
  // as a later test checks.
  EXPECT_FALSE(r.record.params[1]->defaultValue.has_value());
}

TEST_P(SimpleTuning, GuidanceInertiaWritesTheInterpolatedValuesUnscaled) {
  // The simple tuning computes no value for ilim, so this 9 must be gone afterwards; the table
  // below expects the default of 50.
  ASSERT_TRUE(SetRaw(1, 1, 2, {{"ilim", 9}}, false).ok());
  ASSERT_TRUE(Apply(Tuning(1, 1, 2, 0.25, 0.5)).ok());
  // Stiffness 0.25: kp 1500, ki 150, kd 20, fc1 750 (raw), divided by 1000
  // where scaled; dampingRatio 0.5: fcla 5, fc2 300.
  struct Case {
    const char* name;
    double value;
  } cases[] = {{"kp", 1.5},   {"ki", 0.15},   {"kd", 0.02},     {"kp.hs", 1.5}, {"ki.hs", 0.15},
               {"kd.hs", 0.02}, {"fc1", 750}, {"fc1.hs", 800},  {"fcla", 5},    {"fclg", 5},
               {"fcla.hs", 0}, {"fclg.hs", 5}, {"fc2", 300},    {"fc2.hs", 300}, {"finv1", 0},
               {"ilim", 50},  {"finv2", 6.103515625}};
  for (const Case& c : cases) EXPECT_NEAR(Value(1, 1, "2", c.name), c.value, 1e-8) << c.name;
  // No load is given, so the total inertia is the guidance inertia and the scaling ratio is 1.
  // Only the gain depends on the inertia then: about 4.7625 * 0.50002 = 2.38134525.
  const double g = 1000 * 1e6 * (kStageJ0 / (kStageUnitsPerMetre * kStageForque));
  EXPECT_NEAR(Value(1, 1, "2", "gain"), g, 1e-8);

  auto rec = Recorded(1, 1, 2);
  ASSERT_TRUE(rec.ok()) << rec.message();
  EXPECT_TRUE(rec.record.isSet);
  EXPECT_TRUE(rec.record.isUsed);
  EXPECT_EQ(rec.record.loadInertia, 0);
  // The tuning used the product's own carriage mass. The record leaves the field empty instead of
  // filling in that number, so a reader can tell that the caller gave none.
  EXPECT_FALSE(rec.record.carriageInertia.has_value());
  EXPECT_TRUE(rec.record.enableFeedForward);
  ASSERT_EQ(rec.record.tuningParams.size(), 2u);
  EXPECT_EQ(rec.record.tuningParams[0]->value, 0.25);
  EXPECT_EQ(rec.record.tuningParams[1]->value, 0.5);
  // The name dampingRatio becomes the last part of the key in kebab case, after the paramset's
  // number, and the value is stored as plain text.
  EXPECT_EQ(Stored(1, 1, "quarn.servo-tune.2.damping-ratio").record.value, "0.5");

  // A changed parameter means the paramset no longer holds the tuning.
  ASSERT_TRUE(SetRaw(1, 1, 2, {{"kp", 1.6}}, false).ok());
  rec = Recorded(1, 1, 2);
  ASSERT_TRUE(rec.ok()) << rec.message();
  EXPECT_FALSE(rec.record.isUsed);
}

TEST_P(SimpleTuning, ALoadOfFourTimesTheGuidanceInertiaScalesByTheSquareRootOfAFifth) {
  auto req = Tuning(1, 1, 1, 0.5, 0);
  // The factor 1000 turns kilograms into grams, giving 2000.08. The load is added to the guidance
  // inertia, so the total is five times J0 and not four.
  req.loadInertia = 4 * kStageJ0 * 1000;
  req.loadInertiaUnits = "Inertia:grams";
  req.enableFeedForward = false;
  ASSERT_TRUE(Apply(req).ok());
  // The ratio is the square root of guidance inertia over total inertia, here sqrt(1/5), about
  // 0.447.
  const double r = std::sqrt(0.2);
  // Each parameter scales by its own power of the ratio. kp uses the square, 2 / 5 = 0.4; ki the
  // cube, 0.2 * 0.0894 = 0.0179; kd and the cut-offs the ratio itself, so 0.02 becomes 0.00894 and
  // 1000 becomes about 447.
  EXPECT_NEAR(Value(1, 1, "1", "kp"), 2000.0 / 5000, 1e-9);
  EXPECT_NEAR(Value(1, 1, "1", "ki"), 200.0 / 1000 * r * r * r, 1e-9);
  EXPECT_NEAR(Value(1, 1, "1", "kd"), 20.0 / 1000 * r, 1e-9);
  EXPECT_NEAR(Value(1, 1, "1", "fc1"), 1000 * r, 1e-6);
  EXPECT_NEAR(Value(1, 1, "1", "fc2"), 200 * r, 1e-6);
  EXPECT_NEAR(Value(1, 1, "1", "fcla"), 0, 1e-12);
  EXPECT_EQ(Value(1, 1, "1", "finv2"), 0);
  // The gain grows with the total inertia, five times the guidance value: about 4.7625 * 2.5001 =
  // 11.90672625.
  EXPECT_NEAR(Value(1, 1, "1", "gain"), 1e9 * (5 * kStageJ0 / (kStageUnitsPerMetre * kStageForque)), 1e-8);
  // Recorded in kilograms.
  auto rec = Recorded(1, 1, 1);
  ASSERT_TRUE(rec.ok()) << rec.message();
  EXPECT_NEAR(rec.record.loadInertia, 4 * kStageJ0, 1e-9);
  EXPECT_FALSE(rec.record.enableFeedForward);
  EXPECT_TRUE(rec.record.isUsed);
}

TEST_P(SimpleTuning, RefusedInputs) {
  auto outOfRange = Tuning(1, 1, 1, 1.0001, 0);
  auto unknown = Tuning(1, 1, 1, 0, 1);
  // Both known parameters are already in the request, so the extra name is the only thing wrong
  // with it and decides the message.
  auto& extra = unknown.tuningParams.emplace_back().emplace();
  extra.name = "Speed";
  extra.value = 0.5;
  auto missing = Tuning(1, 1, 1, 0, 1);
  // Removes dampingRatio, the last entry. It has no default in the guidance, and the call asks for
  // it instead of assuming the 0.5 that a read reports.
  missing.tuningParams.pop_back();
  auto noInertia = Tuning(1, 1, 1, 0, 1);
  // Zero counts as a given inertia and replaces the product's own 500 g. With the motor at zero
  // and no load, nothing is left to add up. A negative carriage inertia behaves differently and
  // counts as none.
  noInertia.carriageInertia = 0;
  noInertia.motorInertia = 0;
  auto badUnit = Tuning(1, 1, 1, 0, 1);
  badUnit.loadInertia = 1;
  badUnit.loadInertiaUnits = "Length:metres";
  struct Case {
    const char* what;
    dto::SetSimpleTuning req;
    dto::Errors kind;
    const char* message;
  } cases[] = {
      {"out of range", outOfRange, dto::Errors::InvalidArgument,
       "Invalid value 1.000100 for passed parameter Stiffness. These values must be between 0 and 1."},
      {"unknown", unknown, dto::Errors::InvalidArgument, "No tuning guidance for passed parameter: Speed"},
      {"missing", missing, dto::Errors::InvalidArgument, "No tuning provided for dampingRatio"},
      {"no inertia", noInertia, dto::Errors::InvalidArgument, "Total system inertia must be greater than zero."},
      {"unit", badUnit, dto::Errors::ConversionFailed,
       "Dimensions of unit Length:metres and Inertia:kilograms are not compatible."},
  };
  for (const Case& c : cases) {
    auto a = Apply(c.req);
    EXPECT_EQ(a.envelope.errorType, c.kind) << c.what;
    EXPECT_EQ(a.envelope.errorMessage, c.message) << c.what;
  }
  // An inertia so large that the gains overflow: refused before anything is
  // sent (the gain went out as "inf").
  auto huge = Tuning(1, 1, 1, 0, 1);
  // The number itself is finite, so it passes as input. The gain comes to about 4.76 times the
  // inertia in kilograms, and 4.76e308 is more than a double can hold.
  huge.loadInertia = 1e308;
  auto a = Apply(huge);
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_TRUE(a.envelope.errorMessage.starts_with("Servo tuning parameter ")) << a.envelope.errorMessage;
  EXPECT_TRUE(a.envelope.errorMessage.ends_with(": it is not a finite number.")) << a.envelope.errorMessage;
  // The ends of the range are values like any other; nothing was written before.
  EXPECT_EQ(Value(1, 1, "1", "kp"), 1.5);
  EXPECT_TRUE(Apply(Tuning(1, 1, 1, 0, 1)).ok());
}

TEST_P(SimpleTuning, RecordWithoutCarriageInertiaErasesItsKeyAndKeepsFeedForward) {
  auto req = Tuning(1, 1, 2, 0.5, 0.5);
  req.carriageInertia = 300;
  req.carriageInertiaUnits = "Inertia:grams";
  ASSERT_TRUE(Apply(req).ok());
  // 300 grams are stored as 0.3, so the record does not depend on the unit the caller used.
  EXPECT_NEAR(StoredNumber(1, 1, "quarn.servo-tune.2.car-inertia").record.value, 0.3, 1e-12);
  req.carriageInertia.reset();
  req.enableFeedForward = false;
  ASSERT_TRUE(Apply(req).ok());
  // The key must be erased and not just left alone: the 0.3 of the first tuning would otherwise be
  // read back as part of the second.
  EXPECT_EQ(Stored(1, 1, "quarn.servo-tune.2.car-inertia").error(), dto::Errors::NoValueForKey);
  EXPECT_EQ(Stored(1, 1, "quarn.servo-tune.2.feed-forward").record.value, "0");
  // A negative carriage inertia counts as none.
  req.carriageInertia = -1;
  ASSERT_TRUE(Apply(req).ok());
  EXPECT_EQ(Stored(1, 1, "quarn.servo-tune.2.car-inertia").error(), dto::Errors::NoValueForKey);
}

TEST_P(SimpleTuning, AParamsetNeverTunedReadsAsTheDefaults) {
  auto rec = Recorded(1, 1, 4);
  ASSERT_TRUE(rec.ok()) << rec.message();
  EXPECT_FALSE(rec.record.isSet);
  EXPECT_FALSE(rec.record.isUsed);
  EXPECT_TRUE(rec.record.enableFeedForward);
  EXPECT_EQ(rec.record.loadInertia, 0);
  ASSERT_EQ(rec.record.tuningParams.size(), 2u);
  EXPECT_EQ(rec.record.tuningParams[0]->value, 0.5);  // its default
  EXPECT_EQ(rec.record.tuningParams[1]->value, 0.5);  // none given
}

TEST_P(SimpleTuning, DevicesWithoutStorageOrSupportedGuidance) {
  // The rotary table is tuned, but its controller keeps no record.
  ASSERT_TRUE(Apply(Tuning(2, 2, 1, 0.5, 0.5)).ok());
  // Without a storage record to look at, a value on the axis shows that the tuning was written.
  // finv2 is nonzero here because the helper turns feed-forward on.
  EXPECT_NEAR(Value(2, 2, "1", "finv2"), 6.103515625, 1e-9);
  auto rec = Recorded(2, 2, 1);
  // The read fails instead of answering isSet false, which would look the same as a paramset that
  // was never tuned.
  EXPECT_EQ(rec.error(), dto::Errors::NotSupported);
  EXPECT_EQ(rec.message(), "Simple tuning cannot be fetched from a device that does not support storage commands");
  // The linear stage's guidance is for another algorithm.
  auto a = Apply(Tuning(2, 1, 1, 0.5, 0.5));
  EXPECT_EQ(a.envelope.errorType, dto::Errors::NotSupported);
  EXPECT_EQ(a.envelope.errorMessage, "Guidance data included only unsupported algorithms: ffpid 3");
}

TEST_P(SimpleTuning, TheRecordFollowsACopyOfItsParamset) {
  ASSERT_TRUE(Apply(Tuning(1, 1, 2, 0.75, 0.25)).ok());
  auto load = For<dto::LoadParamset>(1, 1);
  load.toParamset = Paramset{4};
  load.fromParamset = Paramset{2};
  ASSERT_TRUE(CallPath("servotuning/load_paramset", &load, mode()).ok());
  auto rec = Recorded(1, 1, 4);
  ASSERT_TRUE(rec.ok()) << rec.message();
  EXPECT_TRUE(rec.record.isSet);
  // Set 4 is compared with its own copied record, so this holds only if both the parameters and
  // the storage keys were copied.
  EXPECT_TRUE(rec.record.isUsed);
  EXPECT_EQ(rec.record.tuningParams[0]->value, 0.75);

  // Copying the defaults over it erases the record, except label keys.
  auto label = For<dto::DeviceSetStorageRequest>(1, 1);
  label.key = "quarn.servo-tune.4.my-label";
  label.value = "fast";
  ASSERT_TRUE(CallPath("device/set_storage", &label, mode()).ok());
  // Only the source changes; the target is still set 4. The defaults have no tuning record to
  // bring along, so the old one has to go or it would describe values the set no longer holds.
  load.fromParamset = Paramset{11};
  ASSERT_TRUE(CallPath("servotuning/load_paramset", &load, mode()).ok());
  EXPECT_EQ(Stored(1, 1, "quarn.servo-tune.4.my-label").record.value, "fast");
  EXPECT_EQ(Stored(1, 1, "quarn.servo-tune.4.stiffness").error(), dto::Errors::NoValueForKey);
  EXPECT_EQ(Stored(1, 1, "quarn.servo-tune.4.load-inertia").error(), dto::Errors::NoValueForKey);
  // The erasing is limited to keys with the target's number, so the record of set 2, the earlier
  // source, is still there.
  EXPECT_EQ(Stored(1, 1, "quarn.servo-tune.2.stiffness").record.value, "0.75");
  EXPECT_EQ(Value(1, 1, "4", "kp"), 1.5);
}

// Mode 0 is BSON and mode 1 JSON, and each test runs in both. The derived fixture needs its own
// line: GoogleTest ties tests to the suite they are written for, so SimpleTuning does not inherit
// those of ServoTuning.
INSTANTIATE_TEST_SUITE_P(Modes, ServoTuning, ::testing::Values(0, 1), ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, SimpleTuning, ::testing::Values(0, 1), ModeName);

}  // namespace servotuningtest
