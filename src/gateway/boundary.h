// The work behind the exported functions, once start-up is settled. `gw` is
// the gateway, or null when start-up failed; `startupError` then holds the
// failure, which every call answers as an InternalError; it must live as long
// as the process, since asynchronous calls read it later. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/call_manager.h"

namespace gateway {

using CallbackFn = void (*)(void*, long long);

// Runs one request and hands the response to callback (when not null) with
// the tag, on a new thread when async is not 0, else before returning.
void CallInternal(const CallManager* gw, const std::string& startupError, const void* request,
                  long long tag, CallbackFn callback, uint8_t async) noexcept;

// Runs one request and returns the response buffer from malloc.
void* CallInternalSync(const CallManager* gw, const std::string& startupError,
                       const void* request) noexcept;

// Every queued event as one buffer from malloc.
void* PollEventsInternal(CallManager* gw) noexcept;

}  // namespace gateway
