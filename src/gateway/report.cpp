/*
 * Formats problems into lines for the process log and thins out repeated ones. Both limiters
 * decide under a mutex whether a line is due and take their counter there, but write after
 * releasing it, so logging does not hold up other threads at the lock.
 */
#include "gateway/report.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "logging/log.h"
#include "utils/format.h"

namespace gateway {
namespace {

constexpr long long kIntervalNs = 5'000'000'000LL;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex& ReportMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

void Report(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = utils::VSprintf(fmt, args);
  va_end(args);
  logging::Println(text);
}

void RateLimitedReport::Emit() {
  const long long now = NowNs();
  long long suppressed;
  {
    std::lock_guard lock(ReportMutex());
    // Zero means nothing has been logged yet, so the first call passes at once. After a line at 10
    // s, a call at 12 s is counted and one at 15 s is written.
    if (lastNs_ != 0 && now - lastNs_ < kIntervalNs) {
      suppressed_++;
      return;
    }
    lastNs_ = now;
    suppressed = suppressed_;
    suppressed_ = 0;
  }
  if (suppressed > 0) {
    Report("%s (%lld more since the last report)", text_, suppressed);
  } else {
    Report("%s", text_);
  }
}

void DropReport::Dropped() {
  const long long now = NowNs();
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    pending_++;
    if (lastNs_ != 0 && now - lastNs_ < kIntervalNs) return;
    lastNs_ = now;
    n = std::exchange(pending_, 0);
  }
  Write(n);
}

void DropReport::Flush() {
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    if (pending_ == 0) return;
    // Flushing also restarts the interval, so a drop soon after it is counted rather than logged
    // at once.
    lastNs_ = NowNs();
    n = std::exchange(pending_, 0);
  }
  Write(n);
}

void DropReport::Write(uint64_t n) const {
  Report("%s: %llu of the oldest %s events dropped", cause_, static_cast<unsigned long long>(n), queue_);
}

}  // namespace gateway
