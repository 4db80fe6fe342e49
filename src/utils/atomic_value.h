// One value guarded by a lock, for a value that one thread replaces while
// others read it (the transport of a connection, replaced on reopen). A
// reader gets a copy of either the old or the new value, never a mix.
#pragma once

#include <mutex>
#include <utility>

namespace utils {

template <typename T>
class AtomicValue {
 public:
  AtomicValue() = default;
  explicit AtomicValue(T value) : value_(std::move(value)) {}

  AtomicValue(const AtomicValue&) = delete;
  AtomicValue& operator=(const AtomicValue&) = delete;

  void Set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
    // The old value is destroyed here, outside the lock, so a destructor that
    // reads this holder again cannot deadlock.
  }

  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  T value_{};
  mutable std::mutex mutex_;
};

}  // namespace utils
