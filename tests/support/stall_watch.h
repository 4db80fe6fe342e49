// Watches the test process's own scheduling while a timed scenario runs: a
// thread sleeps in short steps and keeps the longest time it woke late. A
// scenario whose outcome rests on a margin of time (a peer that talks every
// few milliseconds to a request that gives up after some silence) can then
// tell a machine that stalled past the margin, where the attempt proves
// nothing and is made again, from a fault, where nothing stalled:
//
//   for (int attempt = 1;; attempt++) {
//     StallWatch watch;
//     auto outcome = RunTheScenario();
//     if (!Expected(outcome) && attempt < kAttempts && watch.Stalled(kMargin)) continue;
//     EXPECT_...(outcome);
//     break;
//   }
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace testsupport {

class StallWatch {
 public:
  StallWatch()
      : thread_([this] {
          using Clock = std::chrono::steady_clock;
          while (!stop_.load()) {
            const auto asleep = Clock::now();
            std::this_thread::sleep_for(kStep);
            const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asleep - kStep);
            longest_.store(std::max<long long>(longest_.load(), late.count()));
          }
        }) {}
  ~StallWatch() {
    stop_ = true;
    thread_.join();  // within one step
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Whether the process woke at least half the margin late so far: the
  // several threads a message passes (peer, reader, waiting caller) each
  // waking that late add up past the margin.
  bool Stalled(std::chrono::milliseconds margin) const {
    return std::chrono::microseconds(longest_.load()) >= margin / 2;
  }
  std::chrono::microseconds Longest() const { return std::chrono::microseconds(longest_.load()); }

 private:
  static constexpr std::chrono::milliseconds kStep{5};
  std::atomic<bool> stop_{false};
  std::atomic<long long> longest_{0};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace testsupport
