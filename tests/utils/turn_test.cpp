#include "utils/turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One holder at a time: a wait for the turn ends at its deadline while the
// turn is held, and a waiter without one gets the turn as soon as the holder
// leaves its scope, also by an exception.
TEST(Turn, WaitsEndAtTheirDeadlineAndTheTurnComesBackWhenTheHolderLeaves) {
  utils::Turn turn;
  std::promise<void> held, leave;
  std::thread holder([&] {
    try {
      const utils::Turn::Held mine = turn.HoldUntil(utils::Turn::kNoDeadline);
      held.set_value();
      leave.get_future().wait();
      throw std::runtime_error("write failed");
    } catch (const std::runtime_error&) {
    }
  });
  held.get_future().wait();

  const auto start = Clock::now();
  {
    const utils::Turn::Held late = turn.HoldUntil(start + 100ms);
    EXPECT_FALSE(late);
  }
  EXPECT_GE(Clock::now() - start, 100ms);

  std::atomic<bool> got{false};
  auto waiter = std::async(std::launch::async, [&] {
    const utils::Turn::Held next = turn.HoldUntil(Clock::now() + 10s);
    got = static_cast<bool>(next);
    return static_cast<bool>(next);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  leave.set_value();
  EXPECT_TRUE(waiter.get());
  holder.join();
  // Free again once the last holder has left.
  EXPECT_TRUE(turn.HoldUntil(Clock::now()));
}

}  // namespace
