// The time-out for poll() of a wait that must last until a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace utils {

// Whole milliseconds, rounded up so the wait never ends before the
// deadline, and capped where poll's int would overflow (a wait that long
// simply polls again).
inline int PollTimeoutMs(std::chrono::nanoseconds left) {
  return static_cast<int>(
      std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), int64_t{1} << 30));
}

}  // namespace utils
