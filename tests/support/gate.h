// A one-shot gate for thread tests: threads wait on it, with a time limit,
// until the test opens it. Waits are always bounded so a broken test fails
// instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

// Generous limit for something that must happen.
inline constexpr std::chrono::milliseconds kEventually{5000};
// Short window in which something must not happen.
inline constexpr std::chrono::milliseconds kNotYet{50};

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

  // True once the gate is open; false when the time ran out first.
  bool WaitFor(std::chrono::milliseconds timeout = kEventually) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

  bool IsOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace testsupport
