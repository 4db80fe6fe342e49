// Motion of identified devices through the C boundary, in both encodings:
// the simulated chain plays the device-database fixture's products, whose
// command trees decide which moves can be built.
#include <gtest/gtest.h>

#include <cmath>

#include "dto/ascii.h"
#include "dto/requests_device.h"
#include "dto/requests_generic.h"
#include "dto/requests_motion.h"
#include "dto/requests_settings.h"
#include "support/chain_fixture.h"

namespace identifiedmotiontest {
using namespace testsupport;

constexpr const char* kMillimetres = "Length:millimetres";

// Device 1: the controller with a linear stage on axis 1 and a rotary one
// on axis 2; device 2: the integrated stage QK-ILS50.
DeviceChainOptions Products() {
  DeviceChainOptions o;
  o.extraArgs = {"--product", "1:mixed-controller", "--product", "2:stage"};
  return o;
}

class IdentifiedMotion : public ChainTest {
 protected:
  IdentifiedMotion() : ChainTest({.chain = Products(), .fixtureDb = true, .identify = {1, 2}}) {}
  Answer Move(int32_t device, dto::AxisMoveType type, double arg, const std::string& unit, bool wait = true) {
    dto::DeviceMoveRequest r;
    r.interfaceId = id_;
    r.device = device;
    r.axis = 1;
    r.type = type;
    r.arg = arg;
    r.unit = unit;
    r.waitUntilIdle = wait;
    return CallPath("device/move", &r, mode());
  }
  CallResult<dto::DoubleResponse> Position(int32_t device, const std::string& unit) {
    dto::DeviceGetSettingRequest r;
    r.interfaceId = id_;
    r.device = device;
    r.axis = 1;
    r.setting = "pos";
    r.unit = unit;
    return CallFor<dto::DoubleResponse>("device/get_setting", &r, mode());
  }
};

TEST_P(IdentifiedMotion, HomeThenMoveAndReadThePositionBack) {
  for (int32_t device : {1, 2}) {
    dto::DeviceHomeRequest home;
    home.interfaceId = id_;
    home.device = device;
    home.axis = 1;
    home.waitUntilIdle = true;
    auto h = CallPath("device/home", &home, mode());
    ASSERT_TRUE(h.ok()) << h.envelope.errorMessage;
    auto to = Move(device, dto::AxisMoveType::Abs, 25000, "");
    ASSERT_TRUE(to.ok()) << to.envelope.errorMessage;
    auto at = Position(device, "");
    ASSERT_TRUE(at.ok()) << at.message();
    EXPECT_EQ(at.record.value, 25000) << device;
    auto by = Move(device, dto::AxisMoveType::Rel, -5000, "");
    ASSERT_TRUE(by.ok()) << by.envelope.errorMessage;
    EXPECT_EQ(Position(device, "").record.value, 20000) << device;
    EXPECT_EQ(chain_.Control("get " + std::to_string(device) + " 1 pos"), "OK 20000");
  }
}

TEST_P(IdentifiedMotion, ACyclicMoveTheCommandTreeLacksIsTheCyclicModeError) {
  dto::DeviceMoveRequest r;
  r.interfaceId = id_;
  r.device = 2;
  r.axis = 1;
  r.type = dto::AxisMoveType::Abs;
  r.arg = 1;
  r.unit = kMillimetres;
  r.cyclicDirection = dto::CyclicDirection::Shortest;
  ASSERT_EQ(chain_.Control("history clear"), "OK");
  auto a = CallPath("device/move", &r, mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_EQ(a.envelope.errorMessage,
            "Cyclic Direction and Extra Cycles arguments are only supported on devices in Cyclic mode. Consult "
            "the ASCII protocol manual for more information.");
  EXPECT_EQ(chain_.Control("history"), "OK");
  // A length far beyond any integer position is refused before sending, by
  // the command builder, against the range of the slot's type.
  auto far = Move(2, dto::AxisMoveType::Abs, 1e30, kMillimetres, false);
  EXPECT_EQ(far.envelope.errorType, dto::Errors::ConversionFailed) << far.envelope.errorMessage;
  EXPECT_NE(far.envelope.errorMessage.find("it is outside the range of its type"), std::string::npos)
      << far.envelope.errorMessage;
  EXPECT_EQ(chain_.Control("history"), "OK");
}

INSTANTIATE_TEST_SUITE_P(Modes, IdentifiedMotion, ::testing::Values(0, 1), ModeName);

}  // namespace identifiedmotiontest
