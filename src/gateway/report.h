// Problems the boundary cannot hand back to the host as a response (a
// refused setting, a dropped event) are written to the process log.
#pragma once

#include <cstdint>
#include <mutex>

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

// Counts the events that a full queue drops, oldest first, and logs how many
// ("<cause>: N of the oldest <queue> events dropped"): the first drop at once,
// then at most one line per interval while drops go on, and the rest when the
// queue's owner calls Flush (the queue has been emptied). Thread-safe.
class DropReport {
 public:
  // Both texts are literals.
  constexpr DropReport(const char* cause, const char* queue) : cause_(cause), queue_(queue) {}
  void Dropped();
  void Flush();

 private:
  void Write(uint64_t n) const;

  const char* cause_;
  const char* queue_;
  std::mutex mu_;
  uint64_t pending_ = 0;
  long long lastNs_ = 0;
};

}  // namespace gateway
