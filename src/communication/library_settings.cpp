/*
 * Holds the library-wide settings so that threads can read and change them without locking of
 * their own. The two scalar settings are independent atomics, the application name is a string
 * behind a mutex, and the language is passed through to the gateway's setting.
 */
#include "communication/library_settings.h"

#include <atomic>
#include <mutex>

#include "gateway/settings.h"

namespace communication {
namespace {

std::atomic<int64_t> idlePollingPeriodNs{50'000'000};
std::atomic<bool> ffCheckEnabled{true};

struct Texts {
  std::mutex lock;
  std::string hostApplication;
};

Texts& SharedTexts() {
  static Texts& texts = *new Texts();  // never freed
  return texts;
}

}  // namespace

std::chrono::nanoseconds GetIdlePollingPeriod() {
  // Relaxed order is enough because no other data is published through this value.
  return std::chrono::nanoseconds(idlePollingPeriodNs.load(std::memory_order_relaxed));
}

void SetIdlePollingPeriod(std::chrono::nanoseconds period) {
  idlePollingPeriodNs.store(period.count(), std::memory_order_relaxed);
}

bool GetFfCheckEnabled() { return ffCheckEnabled.load(std::memory_order_relaxed); }

void SetFfCheckEnabled(bool enabled) { ffCheckEnabled.store(enabled, std::memory_order_relaxed); }

// One value for the whole library: the gateway's test path reports the same.
std::string GetHostLanguage() { return gateway::GetHostLanguage(); }

void SetHostLanguage(std::string language) { gateway::SetHostLanguage(std::move(language)); }

std::string GetHostApplication() {
  Texts& t = SharedTexts();
  std::lock_guard guard(t.lock);
  // The returned copy is made before guard unlocks, so a concurrent set cannot change the string
  // midway.
  return t.hostApplication;
}

void SetHostApplication(std::string application) {
  Texts& t = SharedTexts();
  std::lock_guard guard(t.lock);
  t.hostApplication = std::move(application);
}

}  // namespace communication
