// Puts numbered items back into sequence. A message router delivers the
// lines of a device as numbered batches that may arrive out of order, twice,
// or not at all; MessageOrdering releases them strictly in number order from
// 0, drops late items and duplicates, and gives up (calling the time-out
// action once) when a gap stays open for the whole time-out, or 100 items
// (or more than the cost bound, when one is given) wait behind it.
//
// One worker thread per run owns the numbering. Write hands an item over and
// returns once the worker has taken it; the worker blocks while OrderedData
// is full, which in turn blocks writers: that is the push-back on the
// sender. Ids are compared by their signed 32-bit difference, so numbering
// wraps after 4,294,967,295.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace utils {

// A queue of fixed capacity whose waits end early when the caller's stop
// condition turns true. Whoever makes a stop condition true calls Wake
// afterwards. With a cost function, the queue also holds at most maxCost
// (the sum of its items' costs, bytes say), except that one item alone
// always fits.
template <typename T>
class BoundedQueue {
 public:
  using CostFn = std::function<size_t(const T&)>;

  explicit BoundedQueue(size_t capacity, size_t maxCost = 0, CostFn cost = nullptr)
      : capacity_(capacity), maxCost_(maxCost), cost_(std::move(cost)) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while full; false (item not stored) when stop() turned true first.
  bool Push(T item, const std::function<bool()>& stop) {
    const size_t cost = cost_ ? cost_(item) : 0;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return HasRoom(cost) || stop(); });
    if (!HasRoom(cost)) return false;
    items_.emplace_back(std::move(item), cost);
    held_ += cost;
    cv_.notify_all();
    return true;
  }

  // Waits for an item; nullopt when stop() turned true while none was there.
  std::optional<T> Pop(const std::function<bool()>& stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || stop(); });
    return TakeLocked();
  }

  // As Pop, but nullopt also at the time limit.
  std::optional<T> PopFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // The sum of the costs of the items held.
  size_t Cost() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  bool HasRoom(size_t cost) const {
    if (items_.empty()) return true;
    if (items_.size() >= capacity_) return false;
    return maxCost_ == 0 || (held_ <= maxCost_ && cost <= maxCost_ - held_);
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front().first));
    held_ -= items_.front().second;
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  const size_t maxCost_;
  const CostFn cost_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<T, size_t>> items_;
  size_t held_ = 0;
};

// How far id lies ahead of next (negative: behind), as the signed 32-bit
// difference, so that 0 follows 4294967295.
inline int32_t IdDistance(uint32_t id, uint32_t next) {
  return static_cast<int32_t>(id - next);
}

template <typename T>
class MessageOrdering {
 public:
  // Items stored behind a gap at which the ordering gives up at once.
  static constexpr size_t kMaxStored = 100;

  // What the ordering may hold, measured by a cost function (bytes, say):
  // items stored behind a gap together past maxCost make it give up at once,
  // as 100 of them do; released items wait in OrderedData while they would
  // take it past maxCost (one item alone always fits). maxCost 0: no bound.
  struct CostBound {
    size_t maxCost = 0;
    typename BoundedQueue<T>::CostFn cost;
  };

  // The ordering starts stopped; Reset starts it. timeoutFunc runs on the
  // worker thread and must not stop or reset this ordering.
  MessageOrdering(size_t capacity, std::chrono::milliseconds timeout,
                  std::function<void()> timeoutFunc, CostBound bound = {})
      : orderedData_(capacity, bound.maxCost, bound.cost),
        bound_(std::move(bound)),
        timeout_(timeout),
        timeoutFunc_(std::move(timeoutFunc)) {}

  ~MessageOrdering() { Stop(); }

  MessageOrdering(const MessageOrdering&) = delete;
  MessageOrdering& operator=(const MessageOrdering&) = delete;

  // Stops a running worker and starts a new one expecting id 0. When no
  // thread can start, returns why and stays stopped (writes are refused).
  PlainErr Reset() {
    std::lock_guard lock(lifecycle_);
    StopLocked();
    auto run = std::make_shared<Run>();
    try {
      worker_ = std::thread([this, run] { Loop(*run); });
    } catch (const std::system_error& e) {
      return NewPlainError(std::string("Cannot start the ordering worker: ") + e.what());
    }
    run_ = run;
    isRunning_ = true;
    return nullptr;
  }

  // Ends the worker and waits for it; nothing when not running.
  void Stop() {
    std::lock_guard lock(lifecycle_);
    StopLocked();
  }

  // Hands an item to the worker; returns once the worker has taken it.
  PlainErr Write(T data, uint32_t id) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(lifecycle_);
      if (!isRunning_) return NewPlainError("Unexpected write");
      run = run_;
    }
    std::unique_lock lock(run->mu);
    run->cv.wait(lock, [&] { return !run->slot || run->stopped; });
    if (run->stopped) return NewPlainError("Stopped");
    run->slot.emplace(std::move(data), id);
    const uint64_t ticket = ++run->put;
    run->cv.notify_all();
    run->cv.wait(lock, [&] { return run->taken >= ticket || run->stopped; });
    if (run->taken >= ticket) return nullptr;
    return NewPlainError("Stopped");
  }

  BoundedQueue<T>& OrderedData() { return orderedData_; }

 private:
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool shouldStop = false;  // guarded by mu, mirrored in stopFlag
    std::atomic<bool> stopFlag{false};
    bool stopped = false;
    std::optional<std::pair<T, uint32_t>> slot;
    uint64_t put = 0;
    uint64_t taken = 0;
  };

  void StopLocked() {
    if (!isRunning_) return;
    {
      std::lock_guard lock(run_->mu);
      run_->shouldStop = true;
      run_->stopFlag = true;
      run_->cv.notify_all();
    }
    orderedData_.Wake();
    if (worker_.joinable()) worker_.join();
    isRunning_ = false;
    run_.reset();
  }

  // Sends to orderedData; false when asked to stop meanwhile.
  bool Release(Run& run, T data) {
    return orderedData_.Push(std::move(data), [&run] { return run.stopFlag.load(); });
  }

  void Loop(Run& run) {
    uint32_t nextID = 0;
    std::vector<std::pair<T, uint32_t>> stored;
    size_t storedCost = 0;
    bool gapTimer = false;  // running while a gap is open
    std::chrono::steady_clock::time_point gapDeadline{};
    bool timedOut = false;
    for (;;) {
      std::optional<std::pair<T, uint32_t>> item;
      bool gapOpen;
      {
        std::unique_lock lock(run.mu);
        gapOpen = !stored.empty();
        if (!gapOpen) {
          gapTimer = false;
          run.cv.wait(lock, [&] { return run.shouldStop || run.slot.has_value(); });
        } else {
          if (!gapTimer) {
            gapTimer = true;
            gapDeadline = std::chrono::steady_clock::now() + timeout_;
          }
          run.cv.wait_until(lock, gapDeadline,
                            [&] { return run.shouldStop || run.slot.has_value(); });
        }
        if (run.shouldStop) break;
        if (!run.slot) {  // the gap timer fired
          timedOut = true;
          break;
        }
        item = std::move(run.slot);
        run.slot.reset();
        ++run.taken;
        run.cv.notify_all();
      }
      const int32_t diff = IdDistance(item->second, nextID);
      if (diff == 0) {
        ++nextID;
        if (!Release(run, std::move(item->first))) break;
      } else if (diff > 0) {
        // A second copy of an item already waiting is dropped like any
        // other duplicate.
        const uint32_t id = item->second;
        if (std::none_of(stored.begin(), stored.end(), [id](const auto& s) { return s.second == id; })) {
          if (bound_.cost) storedCost += bound_.cost(item->first);
          stored.push_back(std::move(*item));
        }
      }
      bool released = true;
      bool stopping = false;
      while (released && !stopping) {
        released = false;
        for (auto it = stored.begin(); it != stored.end(); ++it) {
          if (it->second != nextID) continue;
          ++nextID;
          T data = std::move(it->first);
          if (bound_.cost) storedCost -= bound_.cost(data);
          stored.erase(it);
          if (!Release(run, std::move(data))) stopping = true;
          released = true;
          break;
        }
      }
      if (stopping) break;
      if (gapOpen && stored.size() >= kMaxStored) {
        timedOut = true;
        break;
      }
      // Past the cost bound the ordering gives up whether or not a gap was
      // open before this item: the memory is held either way.
      if (bound_.maxCost != 0 && storedCost > bound_.maxCost) {
        timedOut = true;
        break;
      }
    }
    if (timedOut && timeoutFunc_) timeoutFunc_();
    std::lock_guard lock(run.mu);
    run.stopped = true;
    run.cv.notify_all();
  }

  BoundedQueue<T> orderedData_;
  const CostBound bound_;
  const std::chrono::milliseconds timeout_;
  const std::function<void()> timeoutFunc_;

  std::mutex lifecycle_;
  bool isRunning_ = false;  // stays true after the worker ended by itself
  std::shared_ptr<Run> run_;
  std::thread worker_;
};

}  // namespace utils
