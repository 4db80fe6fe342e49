// A one-shot gate for thread tests: threads wait on it, with a time limit,
// until the test opens it. Waits are always bounded so a broken test fails
// instead of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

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

// A callback's body that a test holds up: Hold() announces itself, waits
// until the test releases it (at most kEventually) and counts. Tests share
// it with the callback (shared_ptr), so a callback that runs late keeps it.
struct HeldCall {
  void Hold() {
    calls++;
    entered.Open();
    release.WaitFor();
    finished++;
  }
  Gate entered, release;
  std::atomic<int> calls{0}, finished{0};
};

// Waits until the test's reference is the only one left, that is, until
// whatever else held the object (a late run, a late callback) has let go.
template <class T>
bool WaitUntilSoleOwner(const std::shared_ptr<T>& p, std::chrono::milliseconds timeout = kEventually) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (p.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs fn on a thread of its own and waits at most limit for it to return.
// When it is still running then (a wait that is not bounded), opens release
// so that it can end and the test can fail instead of hanging: false.
template <class Fn>
bool ReturnsWithin(std::chrono::nanoseconds limit, Gate& release, Fn fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  release.Open();
  return false;
}

}  // namespace testsupport
