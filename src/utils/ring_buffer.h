// A fixed-capacity queue that overwrites its oldest entry when full. The
// slots are allocated once; adding an entry never allocates and never waits
// for anything but the queue's own lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace utils {

template <typename T>
class RingBuffer {
 public:
  // capacity must be positive.
  explicit RingBuffer(size_t capacity) : buf_(capacity), capacity_(capacity) {}

  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Adds an entry; when the queue is full the oldest entry is dropped, and
  // the answer is true.
  bool Enqueue(T entry) {
    T dropped{};
    bool full;
    {
      std::lock_guard lock(mu_);
      std::swap(dropped, buf_[tail_]);
      buf_[tail_] = std::move(entry);
      tail_ = (tail_ + 1) % capacity_;
      full = size_ == capacity_;
      if (full) {
        head_ = tail_;
      } else {
        size_++;
      }
    }
    // An overwritten entry is destroyed outside the lock.
    return full;
  }

  // Removes and returns the oldest entry; nothing when the queue is empty.
  std::optional<T> Dequeue() {
    std::lock_guard lock(mu_);
    if (size_ == 0) return std::nullopt;
    std::optional<T> out(std::exchange(buf_[head_], T{}));
    head_ = (head_ + 1) % capacity_;
    size_--;
    return out;
  }

  // The oldest entry, left in place.
  std::optional<T> Peek() const {
    std::lock_guard lock(mu_);
    if (size_ == 0) return std::nullopt;
    return buf_[head_];
  }

  size_t Length() const {
    std::lock_guard lock(mu_);
    return size_;
  }

  size_t Capacity() const { return capacity_; }

  bool IsEmpty() const { return Length() == 0; }

  // Empties the queue and every slot, so no old entry stays referenced.
  void Clear() {
    std::vector<T> old;
    {
      std::lock_guard lock(mu_);
      old = TakeLocked();
    }
  }

  // Copies of the entries, oldest first; the queue is unchanged.
  std::vector<T> Snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    out.reserve(size_);
    for (size_t i = 0; i < size_; i++) out.push_back(buf_[(head_ + i) % capacity_]);
    return out;
  }

  // Every entry, oldest first, taken out of the queue under one hold of the
  // lock: two calls never see the same entry.
  std::vector<T> SnapshotAndClear() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

 private:
  std::vector<T> TakeLocked() {
    std::vector<T> out;
    out.reserve(size_);
    for (size_t i = 0; i < size_; i++) out.push_back(std::exchange(buf_[(head_ + i) % capacity_], T{}));
    head_ = tail_ = size_ = 0;
    return out;
  }

  mutable std::mutex mu_;
  std::vector<T> buf_;
  const size_t capacity_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t size_ = 0;
};

}  // namespace utils
