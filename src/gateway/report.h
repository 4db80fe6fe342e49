// Problems the boundary cannot hand back to the host as a response (a
// refused setting, a dropped event) are written to the process log.
#pragma once

namespace gateway {

void Report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// As Report, but at most one line per interval for the same condition; the
// number of suppressed lines is added to the next one.
class RateLimitedReport {
 public:
  explicit constexpr RateLimitedReport(const char* text) : text_(text) {}
  void Emit();

 private:
  const char* text_;
  long long lastNs_ = 0;
  long long suppressed_ = 0;
};

}  // namespace gateway
