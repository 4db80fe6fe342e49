// Watches the test process's own scheduling while a timed scenario runs: a
// thread sleeps in short steps and keeps the longest time it woke late. A
// scenario whose outcome rests on a margin of time (a peer that talks every
// few milliseconds to a request that gives up after some silence) reports
// it when it fails, to tell a loaded machine from a fault. It sees only this
// process, and a stall of one thread need not show in it: a scenario that
// an outcome tells was stalled (a limit that ended it early) is made again
// on that outcome, not on the watch.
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

  std::chrono::microseconds Longest() const { return std::chrono::microseconds(longest_.load()); }

 private:
  static constexpr std::chrono::milliseconds kStep{5};
  std::atomic<bool> stop_{false};
  std::atomic<long long> longest_{0};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace testsupport
