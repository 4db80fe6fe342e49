// One device's lockstep groups used from several host threads at once, over
// the simulated chain: enabling and disabling a group while other threads
// ask whether it is enabled and for its axes. Every one of these calls
// updates the device's record of enabled groups, which its lock guards; the
// test runs in the ThreadSanitizer stage, where an unguarded update fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_motion.h"
#include "support/chain_fixture.h"
#include "support/host_calls.h"

namespace lockstepconcurrencytest {
using namespace testsupport;
using dto::Errors;

class LockstepConcurrency : public ChainTest {
 protected:
  LockstepConcurrency() : ChainTest({.chain = {.devices = 1, .axes = 3, .extraArgs = {}}}) {}
  dto::LockstepEmptyRequest Group() const {
    dto::LockstepEmptyRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.lockstepGroupId = 1;
    return r;
  }
  Answer Enable() {
    dto::LockstepEnableRequest r;
    r.interfaceId = id_;
    r.device = 1;
    r.lockstepGroupId = 1;
    r.axes = {1, 2};
    return CallPath("device/lockstep_enable", &r, mode());
  }
  Answer Disable() {
    auto r = Group();
    return CallPath("device/lockstep_disable", &r, mode());
  }
  CallResult<dto::BoolResponse> IsEnabled() {
    auto r = Group();
    return CallFor<dto::BoolResponse>("device/lockstep_is_enabled", &r, mode());
  }
  CallResult<dto::LockstepGetAxisNumbersResponse> AxisNumbers() {
    auto r = Group();
    return CallFor<dto::LockstepGetAxisNumbersResponse>("device/lockstep_get_axis_numbers", &r, mode());
  }

};

TEST_P(LockstepConcurrency, EnableIsEnabledAndAxisNumbersOnOneDevice) {
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // One thread enables and disables the group; only it enables, so the
  // device never refuses an enable as already done.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) {
      if (!Enable().ok()) failures++;
      if (!Disable().ok()) failures++;
    }
    if (!Enable().ok()) failures++;
  });
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        if (!IsEnabled().ok()) failures++;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        // The group's axes, or not enabled at that moment.
        auto axes = AxisNumbers();
        if (axes.ok() ? axes.record.axes != std::vector<int32_t>{1, 2} : axes.error() != Errors::LockstepNotEnabled)
          failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The group ends enabled, and every thread's view agrees.
  auto on = IsEnabled();
  ASSERT_TRUE(on.ok()) << on.message();
  EXPECT_TRUE(on.record.value);
  auto axes = AxisNumbers();
  ASSERT_TRUE(axes.ok()) << axes.message();
  EXPECT_EQ(axes.record.axes, (std::vector<int32_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Modes, LockstepConcurrency, ::testing::Values(0, 1), ModeName);

}  // namespace lockstepconcurrencytest
