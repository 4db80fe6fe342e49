// Sleeping until another thread wakes the sleeper or a deadline passes,
// without a lock of one's own: a Wakeup, for a condition guarded by a lock
// it does not own:
//     lock; while (!condition && now < deadline) {
//       ticket = w.Prepare(); unlock; w.Sleep(ticket, deadline); lock; }
// and whoever makes the condition true calls Wake, best after it has let go
// of the lock. A Wake after Prepare is never lost. Unlike a condition
// variable, the sleeper comes back without the lock and takes it as any
// other thread does, so a wake costs one system call on each side, and
// none when nobody sleeps. One sleeper at a time; it may come back now and
// then for no reason, so it checks its condition and the time again.
//
// A Wakeup also holds a small state (0 to 3) that another thread posts for
// the sleeper (WaitWhileState), with or without waking it: a caller that
// queues a write and then waits for the write's answer sleeps on one word
// for both, and a writer that sends the write for it need not wake it when
// the answer's Wake will (see Post). Post is the poster's last access to
// the word, so the sleeper may end its life as soon as it sees the state.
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

  // Returns once Wake was called (or the state changed) after the Prepare
  // that gave the ticket, or when the deadline passes (or for no reason).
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

  // The wakes so far, as a mark for Post.
  uint32_t Wakes() const { return word_.load(std::memory_order_acquire) & kCountMask; }

  uint32_t State() const { return (word_.load(std::memory_order_acquire) & kStateMask) >> kStateShift; }

  // The sleeper's own start of a new state, before anyone posts one; it also
  // ends an earlier WaitWhileState's call for every change.
  void Begin(uint32_t state) {
    uint32_t word = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(word, (word & ~(kStateMask | kEveryChange)) | state << kStateShift,
                                        std::memory_order_acq_rel)) {
    }
  }

  // Sets the state (0 to 3) and wakes the sleeper, except when `quiet` and
  // no Wake came since the mark `since` (from Wakes) and the sleeper did not
  // ask for every change: it sleeps on, until the next Wake or its
  // deadline. The last access to the word, which the sleeper may end as
  // soon as it sees the state.
  void Post(uint32_t state, bool quiet, uint32_t since) {
    void* address = &word_;
    uint32_t word = word_.load(std::memory_order_relaxed);
    bool wake;
    uint32_t next;
    do {
      wake = (word & kSleeper) != 0 &&
             !(quiet && (word & kEveryChange) == 0 && (word & kCountMask) == since);
      next = (word & ~(kStateMask | (wake ? kSleeper : 0))) | state << kStateShift;
    } while (!word_.compare_exchange_weak(word, next, std::memory_order_acq_rel));
    if (wake) wakeup_detail::FutexWake(address);
  }

  // Sleeps while the state is `state`, until the deadline, or until a Wake;
  // `everyChange` makes every later Post wake it. Returns the state then.
  uint32_t WaitWhileState(uint32_t state, Deadline deadline, bool everyChange) {
    uint32_t word = word_.load(std::memory_order_acquire);
    if ((word & kStateMask) >> kStateShift != state) return (word & kStateMask) >> kStateShift;
    const uint32_t marked = word | kSleeper | (everyChange ? kEveryChange : 0);
    if (marked != word && !word_.compare_exchange_strong(word, marked, std::memory_order_acq_rel)) {
      return (word & kStateMask) >> kStateShift;
    }
    wakeup_detail::FutexWait(word_, marked, deadline);
    return State();
  }

 private:
  // The low bit marks a sleeper, the next two hold the state, the next asks
  // for a wake at every Post; the rest counts wakes.
  static constexpr uint32_t kSleeper = 1;
  static constexpr uint32_t kStateShift = 1;
  static constexpr uint32_t kStateMask = 3u << kStateShift;
  static constexpr uint32_t kEveryChange = 8;
  static constexpr uint32_t kCount = 16;
  static constexpr uint32_t kCountMask = ~(kCount - 1);
  std::atomic<uint32_t> word_{0};
};

}  // namespace utils
