// The exported C functions and globals of the shared object.
#include "quarnkit/quarnkit.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "gateway/boundary.h"
#include "gateway/settings.h"
#include "init/startup.h"

extern "C" {
QRN_API void (*eventHandler)(void*, long long) = nullptr;
QRN_API long long eventHandlerTag = 0;
}

namespace {

// Reads and writes the two globals above as one pair. Constant-initialised,
// so the host may set its handler before anything else has run.
constinit gateway::HostHandler g_host(&eventHandler, &eventHandlerTag);

const std::string& FallbackError() {
  static const std::string* text = new std::string("Library start-up failed");
  return *text;
}

// Waits for start-up. Returns the gateway, or null with the start-up failure.
gateway::CallManager* Ready(const std::string** error) {
  *error = &FallbackError();
  try {
    return init::WaitForStartup(g_host, reinterpret_cast<const void*>(&qrn_setEventHandler), error);
  } catch (...) {
    return nullptr;
  }
}

// Start-up begins while the shared object is loaded.
__attribute__((constructor)) void StartAtLoad() {
  const std::string* error;
  (void)Ready(&error);
}

}  // namespace

extern "C" {

QRN_API int32_t qrn_call(void* request, long long tag, void (*callback)(void*, long long),
                         uint8_t async) {
  const std::string* error;
  gateway::CallManager* gw = Ready(&error);
  gateway::CallInternal(gw, *error, request, tag, callback, async);
  return 0;
}

QRN_API void* qrn_call_sync(void* request) {
  const std::string* error;
  gateway::CallManager* gw = Ready(&error);
  return gateway::CallInternalSync(gw, *error, request);
}

QRN_API void* qrn_poll_events(void) {
  const std::string* error;
  return gateway::PollEventsInternal(Ready(&error));
}

QRN_API void qrn_free(void* buffer) {
  const std::string* error;
  (void)Ready(&error);
  if (gateway::IsFallbackAnswer(buffer)) return;  // preallocated, never released
  std::free(buffer);
}

QRN_API void qrn_set_serialization_mode(int32_t mode) {
  const std::string* error;
  (void)Ready(&error);
  (void)gateway::SetSerializationMode(mode);
}

QRN_API void qrn_set_event_mode(uint8_t mode) {
  const std::string* error;
  (void)Ready(&error);
  gateway::SetEventMode(mode);
}

QRN_API void qrn_setEventHandler(long long tag, void (*handler)(void*, long long)) {
  g_host.Set(tag, handler);
}

}  // extern "C"
