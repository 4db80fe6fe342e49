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
// the tag, on a library worker when async is not 0, else before returning.
// The callback runs exactly once: when no answer can be built it receives the
// preallocated InternalError answer. An asynchronous call that cannot be
// started is refused on the library's refusal thread, never before this
// returns (see AsyncWorkers in boundary.cpp).
void CallInternal(const CallManager* gw, const std::string& startupError, const void* request,
                  long long tag, CallbackFn callback, uint8_t async) noexcept;

// Runs one request and returns the response buffer from malloc, or, when
// no answer could be built, the preallocated InternalError answer, which
// must not be released (see IsFallbackAnswer).
void* CallInternalSync(const CallManager* gw, const std::string& startupError,
                       const void* request) noexcept;

// True for the preallocated InternalError answer that replaces an answer
// which could not be built; it lives as long as the process.
bool IsFallbackAnswer(const void* buffer) noexcept;

// Every queued event as one buffer from malloc.
void* PollEventsInternal(CallManager* gw) noexcept;

}  // namespace gateway
