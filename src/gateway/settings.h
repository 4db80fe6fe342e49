// Process-wide settings of the boundary. Each may be read and written from
// any thread at any time, also before start-up has completed.
#pragma once

#include <cstdint>
#include <string>

namespace gateway {

// Serialization modes of every part of every buffer.
inline constexpr int32_t kModeBson = 0;
inline constexpr int32_t kModeJson = 1;

// The current mode. Read it once per call and use that value for every
// decoding and encoding of the call.
int32_t GetSerializationMode();
// Accepts kModeBson and kModeJson; any other value is refused (reported, and
// the mode stays as it was). Returns whether the value was accepted.
bool SetSerializationMode(int32_t mode);

// 0 delivers events at once through the host's handler; any other value
// queues them until the host polls.
uint8_t GetEventMode();
void SetEventMode(uint8_t mode);

// The language of the host binding, as it declared it; "Unknown" until then.
std::string GetHostLanguage();
void SetHostLanguage(std::string language);

}  // namespace gateway
