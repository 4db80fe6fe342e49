// Handle table: objects handed to the host are named by a positive 32-bit
// handle. Every table draws its handles from its own counter: 1, 2, 3, ... up
// to INT32_MAX, then it wraps to 1 and skips handles that are still in use. A
// freed handle is therefore not drawn again until the counter has wrapped.
//
// Store, Load and Delete may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace utils {

template <typename T>
class TokenMap {
 public:
  // latestId is the last handle drawn; the next Store tries latestId + 1.
  // Anything but 0 is only useful to tests that need the wrap-around without
  // drawing 2^31 handles first. It must not be negative.
  explicit TokenMap(int32_t latestId = 0) : latestID_(latestId) {}

  TokenMap(const TokenMap&) = delete;
  TokenMap& operator=(const TokenMap&) = delete;

  // Stores the value under a new handle (>= 1) and returns the handle.
  int32_t Store(T value) {
    for (;;) {
      int32_t candidate = NextCandidate();
      if (candidate <= 0) {
        // The value after INT32_MAX: start again from the bottom. Exactly one
        // drawer sees INT32_MIN per wrap, so only it resets the counter; the
        // others that drew a negative value keep retrying until it has.
        if (candidate == std::numeric_limits<int32_t>::min()) latestID_.store(0);
        continue;
      }
      std::unique_lock lock(mutex_);
      // A handle still in use after a wrap-around is skipped. Checking and
      // inserting under one lock keeps handles unique even if a drawer was
      // delayed across a whole wrap.
      if (map_.try_emplace(candidate, std::move(value)).second) return candidate;
    }
  }

  // The value stored under the handle, or nullopt when there is none.
  std::optional<T> Load(int32_t handle) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Removes the entry and returns the value it held, or nullopt when there
  // was none (nothing changes then).
  std::optional<T> Delete(int32_t handle) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) return std::nullopt;
    std::optional<T> value(std::move(it->second));
    map_.erase(it);
    return value;
  }

  // Test hook: moves the counter, as if latestId had been the last handle
  // drawn. Must not be negative.
  void SetLatestIDForTesting(int32_t latestId) { latestID_.store(latestId); }

 private:
  int32_t NextCandidate() {
    // Atomic integers wrap on overflow; the +1 is done unsigned so it wraps
    // the same way instead of overflowing a signed int.
    uint32_t previous = static_cast<uint32_t>(latestID_.fetch_add(1));
    return static_cast<int32_t>(previous + 1u);
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<int32_t, T> map_;
  std::atomic<int32_t> latestID_;
};

}  // namespace utils
