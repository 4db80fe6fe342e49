// One holder at a time, and a wait for the turn that can give up at a
// deadline: the writers' turn of a connection. A condition variable rather
// than a timed mutex, whose steady-clock wait not every thread checker
// follows. The turn is held through a HeldTurn, which gives it back when it
// goes out of scope, an exception included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace utils {

// A writers' turn held for the length of a scope: whatever ends the scope,
// an exception included, gives it back through the holder's GiveBack(),
// which must not throw. Every writers' turn of a connection is held through
// one: the plain Turn below (a message router's link) and a stream
// transport's, whose giving back also settles the writes queued behind the
// writer. A holder may give the turn back itself before the scope ends
// (Done): nothing is left to do then.
template <class Holder>
class [[nodiscard]] HeldTurn {
 public:
  explicit HeldTurn(Holder* holder = nullptr) noexcept : holder_(holder) {}
  HeldTurn(HeldTurn&& other) noexcept : holder_(std::exchange(other.holder_, nullptr)) {}
  HeldTurn& operator=(HeldTurn&&) = delete;
  ~HeldTurn() {
    if (holder_) holder_->GiveBack();
  }
  // False when no turn is held (the deadline passed before it was free).
  explicit operator bool() const noexcept { return holder_ != nullptr; }
  // Holds the turn from now on, through holder.
  void Hold(Holder* holder) noexcept { holder_ = holder; }
  // The turn has been given back by the holder's own means.
  void Done() noexcept { holder_ = nullptr; }

 private:
  Holder* holder_;
};

class Turn {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Waits as long as it takes.
  static constexpr Deadline kNoDeadline = Deadline::max();

  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  using Held = HeldTurn<Turn>;

  // The turn, waited for until the deadline.
  Held HoldUntil(Deadline deadline) {
    std::unique_lock guard(lock_);
    if (deadline == kNoDeadline) {
      changed_.wait(guard, [&] { return !busy_; });
    } else if (!changed_.wait_until(guard, deadline, [&] { return !busy_; })) {
      return Held();
    }
    busy_ = true;
    return Held(this);
  }

 private:
  friend class HeldTurn<Turn>;
  // Frees the turn and wakes a waiter.
  void GiveBack() noexcept {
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
