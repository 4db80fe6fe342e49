// The lockstep mover as moveable handles use it, against the simulated
// chain: travel limits less the offsets (also for a group remembered from
// an enable, which carries no offsets), homed state over every axis, and
// drivers.
#include <gtest/gtest.h>

#include <chrono>

#include "motion/lockstep.h"
#include "support/device_world.h"

namespace lockstepmovertest {
using namespace std::chrono_literals;
using testsupport::DeviceWorld;

class LockstepMover : public ::testing::Test {
 protected:
  LockstepMover() : w(testsupport::DeviceChainOptions{false, 1, 3, {}}), mover(*w.gateway, *w.devices) {}
  errors::Err Enable(std::vector<int32_t> axes) {
    dto::LockstepEnableRequest r;
    r.interfaceId = w.id;
    r.device = 1;
    r.lockstepGroupId = 1;
    r.axes = std::move(axes);
    return mover.lockstepEnable(r);
  }
  std::string History() {
    std::string h = w.chain.Control("history");
    EXPECT_EQ(w.chain.Control("history clear"), "OK");
    return h.size() > 3 ? h.substr(3) : "";
  }
  DeviceWorld w;
  motion::lockstepManager mover;
};

TEST_F(LockstepMover, LimitBoundsLessTheOffsetsGiveTheTightestRange) {
  ASSERT_EQ(w.chain.Control("set 1 1 limit.min 0"), "OK");
  ASSERT_EQ(w.chain.Control("set 1 1 limit.max 10000"), "OK");
  ASSERT_EQ(w.chain.Control("set 1 2 limit.min -200"), "OK");
  ASSERT_EQ(w.chain.Control("set 1 2 limit.max 9000"), "OK");
  ASSERT_EQ(w.chain.Control("set 1 3 limit.min 100"), "OK");
  ASSERT_EQ(w.chain.Control("set 1 3 limit.max 20000"), "OK");
  ASSERT_EQ(w.chain.Control("set 1 2 pos 300"), "OK");
  ASSERT_EQ(w.chain.Control("set 1 3 pos 1000"), "OK");
  ASSERT_EQ(Enable({1, 2, 3}), nullptr);
  History();
  moveable::MoverEmptyRequest target(w.id, 1, 1);

  // The entry from the enable has no offsets: the device is asked once.
  auto [max, err] = mover.GetLimitBound(target, true, "");
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(max.value, 8700);  // axis 2: 9000 - 300
  EXPECT_EQ(History(),
            "1 0 lockstep 1 info | 1 1 get limit.max | 1 2 get limit.max | 1 3 get limit.max");
  auto [min, minErr] = mover.GetLimitBound(target, false, "");
  ASSERT_EQ(minErr, nullptr);
  EXPECT_EQ(min.value, 0);  // axis 1; axis 2 gives -500, axis 3 -900
  EXPECT_EQ(History(), "1 1 get limit.min | 1 2 get limit.min | 1 3 get limit.min");

  // A group that is not enabled.
  auto [none, noneErr] = mover.GetLimitBound({w.id, 1, 2}, true, "");
  ASSERT_NE(noneErr, nullptr);
  EXPECT_EQ(noneErr->Type(), dto::Errors::LockstepNotEnabled);
}

TEST_F(LockstepMover, HomedOverEveryAxisAndDrivers) {
  ASSERT_EQ(Enable({1, 3}), nullptr);
  moveable::MoverEmptyRequest target(w.id, 1, 1);
  auto [homed, err] = mover.IsHomed(target);
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(homed.value);
  ASSERT_EQ(w.chain.Control("unhome 1 3"), "OK");
  History();
  auto [secondary, serr] = mover.IsHomed(target);
  ASSERT_EQ(serr, nullptr);
  EXPECT_FALSE(secondary.value);
  EXPECT_EQ(History(), "1 1 warnings | 1 3 warnings");
  EXPECT_EQ(mover.Home({target, true}), nullptr);
  auto [again, aerr] = mover.IsHomed(target);
  EXPECT_TRUE(aerr == nullptr && again.value);

  // Drivers do not look at the cache; a time limit of 0 tries once.
  History();
  EXPECT_EQ(mover.DriverDisable(target), nullptr);
  ASSERT_EQ(w.chain.Control("driver 1 3 hold"), "OK");
  auto refused = mover.DriverEnable(target, 0ns);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Type(), dto::Errors::DriverDisabled);
  EXPECT_EQ(History(), "1 0 lockstep 1 driver disable | 1 0 lockstep 1 driver enable");
}

}  // namespace lockstepmovertest
