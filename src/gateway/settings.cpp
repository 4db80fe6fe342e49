/*
 * Holds the process-wide settings: the two modes are independent atomics, and the host language is
 * a string behind its own mutex. Relaxed access keeps each mode value whole but orders no other
 * data with it.
 */
#include "gateway/settings.h"

#include <atomic>
#include <mutex>

#include "gateway/report.h"

namespace gateway {
namespace {

std::atomic<int32_t> g_serializationMode{kModeBson};
std::atomic<uint8_t> g_eventMode{0};

struct HostLanguage {
  std::mutex mu;
  std::string value = "Unknown";
};

// Never destroyed: worker threads may still read it while the process exits.
HostLanguage& Language() {
  static HostLanguage* language = new HostLanguage();
  return *language;
}

}  // namespace

int32_t GetSerializationMode() { return g_serializationMode.load(std::memory_order_relaxed); }

bool SetSerializationMode(int32_t mode) {
  // Checked before the store, so a refused value leaves the current mode untouched.
  if (mode != kModeBson && mode != kModeJson) {
    Report("qrn_set_serialization_mode called with unknown mode: %d", mode);
    return false;
  }
  g_serializationMode.store(mode, std::memory_order_relaxed);
  return true;
}

uint8_t GetEventMode() { return g_eventMode.load(std::memory_order_relaxed); }

void SetEventMode(uint8_t mode) { g_eventMode.store(mode, std::memory_order_relaxed); }

std::string GetHostLanguage() {
  HostLanguage& l = Language();
  std::lock_guard lock(l.mu);
  return l.value;
}

void SetHostLanguage(std::string language) {
  HostLanguage& l = Language();
  std::lock_guard lock(l.mu);
  // The swap leaves the old text in the parameter, which is freed after the lock has been
  // released.
  l.value.swap(language);
}

}  // namespace gateway
