// A delivery queue that carries at most one item and is then closed: the
// channel of a one-shot subscription. Put never blocks (a second Put, or a
// Put after Close, is dropped); receivers wait with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace utils {

template <typename T>
class OneSlotQueue {
 public:
  enum class Status { Item, Closed, TimedOut };
  struct Result {
    Status status;
    std::optional<T> item;  // present exactly when status is Item
  };

  // Queues the item and closes the queue; false when it was closed already.
  bool Put(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      item_ = std::move(item);
      closed_ = true;
    }
    changed_.notify_all();
    return true;
  }

  // Closes the queue without an item; later closes change nothing.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // The item (taken by the first receiver only), Closed when the queue was
  // closed without one or the item was taken, TimedOut at the time limit.
  Result Receive(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return closed_; })) {
      return {Status::TimedOut, std::nullopt};
    }
    return Take();
  }

  // As Receive, without waiting.
  Result TryReceive() {
    std::lock_guard lock(mutex_);
    if (!closed_) return {Status::TimedOut, std::nullopt};
    return Take();
  }

 private:
  Result Take() {
    if (!item_) return {Status::Closed, std::nullopt};
    Result r{Status::Item, std::move(item_)};
    item_.reset();
    return r;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> item_;
  bool closed_ = false;
};

}  // namespace utils
