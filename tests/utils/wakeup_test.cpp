#include "utils/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sleeper under its own lock: a wake that comes between the ticket and the
// sleep is not lost, a sleep ends at its deadline, and a condition set by
// another thread ends the sleep.
TEST(Wakeup, WakesAreNotLostAndSleepsEndAtTheirDeadline) {
  utils::Wakeup wakeup;
  std::mutex lock;
  bool ready = false;

  // Woken before it sleeps: the sleep returns at once.
  uint32_t ticket = wakeup.Prepare();
  wakeup.Wake();
  auto start = Clock::now();
  wakeup.Sleep(ticket, start + 5s);
  EXPECT_LT(Clock::now() - start, 2s);

  // Nobody wakes it: it ends at its deadline, not before.
  start = Clock::now();
  ticket = wakeup.Prepare();
  while (Clock::now() < start + 100ms) wakeup.Sleep(ticket, start + 100ms);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // The loop of a real sleeper, many times over.
  for (int round = 0; round < 200; round++) {
    ready = false;
    std::thread setter([&] {
      {
        std::lock_guard guard(lock);
        ready = true;
      }
      wakeup.Wake();
    });
    const auto deadline = Clock::now() + 10s;
    std::unique_lock guard(lock);
    while (!ready && Clock::now() < deadline) {
      const uint32_t t = wakeup.Prepare();
      guard.unlock();
      wakeup.Sleep(t, deadline);
      guard.lock();
    }
    EXPECT_TRUE(ready);
    guard.unlock();
    setter.join();
  }
}

// The waiter frees the word as soon as it sees the value it waited for,
// while the setter may still be in Set (the sanitizers check that Set does
// not touch it after the change); a wait ends at its deadline.
TEST(WaitWord, TheWaiterMayFreeTheWordOnceItSeesTheValue) {
  {
    utils::WaitWord word(0);
    const auto start = Clock::now();
    uint32_t seen = 0;
    while (seen == 0 && Clock::now() < start + 100ms) seen = word.WaitWhile(0, start + 100ms);
    EXPECT_EQ(seen, 0u);
    EXPECT_GE(Clock::now() - start, 100ms);
  }
  for (int round = 0; round < 500; round++) {
    auto word = std::make_unique<utils::WaitWord>(0);
    utils::WaitWord* raw = word.get();
    std::thread setter([raw, round] { raw->Set(1 + round % 2); });
    uint32_t seen = 0;
    const auto deadline = Clock::now() + 10s;
    while (seen == 0 && Clock::now() < deadline) seen = word->WaitWhile(0, deadline);
    EXPECT_EQ(seen, 1u + round % 2);
    word.reset();
    setter.join();
  }
}

}  // namespace
