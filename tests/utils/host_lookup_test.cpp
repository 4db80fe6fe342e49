// Name lookups a stop walks away from: what is given up on is bounded, and
// ends on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "support/name_lookup.h"
#include "utils/host_lookup.h"

namespace hostlookuptest {
using namespace std::chrono_literals;

bool WaitForNoneLeft() {
  testsupport::ReleaseSlowLookups();
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (utils::LookupsLeftRunning() > 0 && std::chrono::steady_clock::now() < end) {
    testsupport::ReleaseSlowLookups();
    std::this_thread::sleep_for(5ms);
  }
  return utils::LookupsLeftRunning() == 0;
}

// Up to the bound, a lookup given up on is left running and the caller is
// answered at once; past it a lookup fails at once without a thread. Once
// those left running end, lookups work again. An address takes no thread
// and no place, whatever is left running.
TEST(HostLookup, LookupsLeftRunningAreBounded) {
  ASSERT_TRUE(WaitForNoneLeft());
  std::stop_source stopped;
  stopped.request_stop();
  for (int i = 0; i < utils::kMaxLookupsLeftRunning; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto [list, error] = utils::LookUpHost("bound.slow-found.test", 80, stopped.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(list.get(), nullptr);
    EXPECT_EQ(error, "connection is closed");
    EXPECT_EQ(utils::LookupsLeftRunning(), i + 1);
  }
  auto [past, pastError] = utils::LookUpHost("bound.test", 80, {});
  EXPECT_EQ(past.get(), nullptr);
  EXPECT_EQ(pastError, "too many name lookups still running");
  auto [address, addressError] = utils::LookUpHost("127.0.0.1", 80, stopped.get_token());
  EXPECT_NE(address.get(), nullptr) << addressError;

  ASSERT_TRUE(WaitForNoneLeft());
  auto [again, againError] = utils::LookUpHost("bound.test", 80, {});
  EXPECT_NE(again.get(), nullptr) << againError;
  // A deadline gives up as a stop does.
  auto [late, lateError] =
      utils::LookUpHost("late.slow-found.test", 80, {}, std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(lateError, "i/o timeout");
  EXPECT_TRUE(WaitForNoneLeft());
}

}  // namespace hostlookuptest
