// One holder at a time, and a wait for the turn that can give up at a
// deadline: the writers' turn of a connection. A condition variable rather
// than a timed mutex, whose steady-clock wait not every thread checker
// follows. The turn is held through a Held, which gives it back when it goes
// out of scope, an exception included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace utils {

class Turn {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Waits as long as it takes.
  static constexpr Deadline kNoDeadline = Deadline::max();

  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  class [[nodiscard]] Held {
   public:
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (turn_) turn_->Release();
    }
    // False when the deadline passed before the turn was free.
    explicit operator bool() const { return turn_ != nullptr; }

   private:
    friend class Turn;
    explicit Held(Turn* turn) : turn_(turn) {}
    Turn* turn_;
  };

  // The turn, waited for until the deadline.
  Held HoldUntil(Deadline deadline) {
    std::unique_lock guard(lock_);
    if (deadline == kNoDeadline) {
      changed_.wait(guard, [&] { return !busy_; });
    } else if (!changed_.wait_until(guard, deadline, [&] { return !busy_; })) {
      return Held(nullptr);
    }
    busy_ = true;
    return Held(this);
  }

 private:
  // Frees the turn and wakes a waiter.
  void Release() {
    {
      std::lock_guard guard(lock_);
      busy_ = false;
    }
    changed_.notify_one();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool busy_ = false;
};

}  // namespace utils
