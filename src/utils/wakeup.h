// Sleeping until another thread wakes the sleeper or a deadline passes,
// without a lock of one's own, in two forms:
//
// - Wakeup, for a condition guarded by a lock it does not own:
//     lock; while (!condition && now < deadline) {
//       ticket = w.Prepare(); unlock; w.Sleep(ticket, deadline); lock; }
//   and whoever makes the condition true calls Wake, best after it has let
//   go of the lock. A Wake after Prepare is never lost. Unlike a condition
//   variable, the sleeper comes back without the lock and takes it as any
//   other thread does, so a wake costs one system call on each side.
// - WaitWord, a small value whose change one thread waits for. Set is the
//   setter's last access to it, so the waiter may end the word's life as
//   soon as it sees the value it waited for.
//
// Neither costs a system call when nobody sleeps. One sleeper at a time;
// either may come back now and then for no reason, so the sleeper checks
// its condition and the time again.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace utils {

namespace wakeup_detail {

using Deadline = std::chrono::steady_clock::time_point;

// Sleeps while *word holds value, until the deadline (max: none).
inline void FutexWait(std::atomic<uint32_t>& word, uint32_t value, Deadline deadline) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  timespec until{};
  const timespec* timeout = nullptr;
  if (deadline != Deadline::max()) {
    // The steady clock is CLOCK_MONOTONIC, which an absolute futex wait
    // uses.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    if (ns.count() <= 0) return;
    until.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    until.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    timeout = &until;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, value,
            timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Only the address is passed: the word may be gone by now, and a sleeper
// on a word at the same place wakes for nothing, which every sleeper allows.
inline void FutexWake(void* address) {
  ::syscall(SYS_futex, static_cast<uint32_t*>(address), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

}  // namespace wakeup_detail

class Wakeup {
 public:
  using Deadline = wakeup_detail::Deadline;
  // Sleeps as long as it takes.
  static constexpr Deadline kNoDeadline = Deadline::max();

  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Marks a sleeper; called while the condition is known false (under its
  // lock), before the lock is let go.
  uint32_t Prepare() { return word_.fetch_or(kSleeper, std::memory_order_acq_rel) | kSleeper; }

  // Returns once Wake was called after the Prepare that gave the ticket, or
  // when the deadline passes (or for no reason).
  void Sleep(uint32_t ticket, Deadline deadline) {
    if (word_.load(std::memory_order_acquire) != ticket) return;
    wakeup_detail::FutexWait(word_, ticket, deadline);
  }

  void Wake() {
    const uint32_t before = word_.fetch_add(kCount, std::memory_order_acq_rel);
    if ((before & kSleeper) == 0) return;
    word_.fetch_and(~kSleeper, std::memory_order_acq_rel);
    wakeup_detail::FutexWake(&word_);
  }

 private:
  static constexpr uint32_t kSleeper = 1;
  static constexpr uint32_t kCount = 2;
  // The low bit marks a sleeper; the rest counts wakes.
  std::atomic<uint32_t> word_{0};
};

class WaitWord {
 public:
  using Deadline = wakeup_detail::Deadline;
  static constexpr Deadline kNoDeadline = Deadline::max();

  explicit WaitWord(uint32_t value = 0) : word_(value << 1) {}
  WaitWord(const WaitWord&) = delete;
  WaitWord& operator=(const WaitWord&) = delete;

  uint32_t Get() const { return word_.load(std::memory_order_acquire) >> 1; }

  // Sleeps while the value is `value`, until the deadline; returns the
  // value then (still `value` when the deadline passed, or for no reason).
  uint32_t WaitWhile(uint32_t value, Deadline deadline) {
    uint32_t word = word_.load(std::memory_order_acquire);
    if ((word >> 1) != value) return word >> 1;
    if ((word & kSleeper) == 0) {
      if (!word_.compare_exchange_strong(word, word | kSleeper, std::memory_order_acq_rel)) {
        return word >> 1;
      }
      word |= kSleeper;
    }
    wakeup_detail::FutexWait(word_, word, deadline);
    return Get();
  }

  // Values fit in 31 bits. The last access to the word.
  void Set(uint32_t value) {
    void* address = &word_;
    if (word_.exchange(value << 1, std::memory_order_acq_rel) & kSleeper) {
      wakeup_detail::FutexWake(address);
    }
  }

 private:
  static constexpr uint32_t kSleeper = 1;
  // The value shifted left by one; the low bit marks a sleeper.
  std::atomic<uint32_t> word_;
};

}  // namespace utils
