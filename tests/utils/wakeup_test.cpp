#include "utils/wakeup.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <future>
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

// Whether the thread sleeps now (in the kernel, state S).
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name = text.rfind(')');
  return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
}

// A state posted for a sleeper wakes it, except a quiet one when no Wake
// came since the poster's mark and the sleeper did not ask for every
// change: the sleeper then sleeps on until the next Wake or its deadline.
TEST(Wakeup, APostedStateWakesTheSleeperUnlessQuiet) {
  constexpr uint32_t kQueued = 1;
  constexpr uint32_t kDone = 3;
  struct Case {
    const char* name;
    bool wakeBefore;   // a Wake after the mark, before the post
    bool everyChange;  // the sleeper asks for every change
    bool quiet;
    bool wakesAtOnce;
  };
  for (const Case& c : {Case{"quiet", false, false, true, false}, Case{"woken before", true, false, true, true},
                        Case{"every change", false, true, true, true}, Case{"loud", false, false, false, true}}) {
    SCOPED_TRACE(c.name);
    utils::Wakeup w;
    w.Begin(kQueued);
    const uint32_t mark = w.Wakes();
    std::atomic<pid_t> tid{0};
    std::atomic<int> rounds{0};
    auto slept = std::async(std::launch::async, [&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      const auto deadline = Clock::now() + 10s;
      uint32_t state = kQueued;
      while (state == kQueued && Clock::now() < deadline) {
        rounds++;
        state = w.WaitWhileState(kQueued, deadline, c.everyChange);
      }
      return state;
    });
    // Until the sleeper sleeps in its round-th wait.
    auto asleepIn = [&](int round) {
      const auto until = Clock::now() + 5s;
      while (Clock::now() < until && (rounds < round || !Asleep(tid))) std::this_thread::sleep_for(1ms);
      return rounds == round && Asleep(tid);
    };
    ASSERT_TRUE(asleepIn(1));
    if (c.wakeBefore) {
      w.Wake();  // the state is unchanged: it sleeps again
      ASSERT_TRUE(asleepIn(2));
    }
    w.Post(kDone, c.quiet, mark);
    EXPECT_EQ(slept.wait_for(c.wakesAtOnce ? 5s : 100ms),
              c.wakesAtOnce ? std::future_status::ready : std::future_status::timeout);
    if (!c.wakesAtOnce) w.Wake();
    ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(slept.get(), kDone);
  }
  // A state wait ends at its deadline.
  utils::Wakeup w;
  w.Begin(kQueued);
  const auto start = Clock::now();
  while (Clock::now() < start + 100ms) EXPECT_EQ(w.WaitWhileState(kQueued, start + 100ms, false), kQueued);
  EXPECT_GE(Clock::now() - start, 100ms);
}

// The sleeper frees the word as soon as it sees the state posted, while the
// poster may still be in Post (the sanitizers check that Post does not
// touch it after the change).
TEST(Wakeup, TheSleeperMayFreeTheWordOnceItSeesThePostedState) {
  for (int round = 0; round < 500; round++) {
    auto word = std::make_unique<utils::Wakeup>();
    word->Begin(1);
    utils::Wakeup* raw = word.get();
    std::thread poster([raw, round] { raw->Post(2 + round % 2, false, 0); });
    uint32_t seen = 1;
    const auto deadline = Clock::now() + 10s;
    while (seen == 1 && Clock::now() < deadline) seen = word->WaitWhileState(1, deadline, false);
    EXPECT_EQ(seen, 2u + round % 2);
    word.reset();
    poster.join();
  }
}

}  // namespace
