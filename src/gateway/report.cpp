#include "gateway/report.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "logging/log.h"
#include "utils/format.h"

namespace gateway {
namespace {

constexpr long long kIntervalNs = 5'000'000'000LL;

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
  long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  long long suppressed;
  {
    std::lock_guard lock(ReportMutex());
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

}  // namespace gateway
