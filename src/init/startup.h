// Start-up: builds the container once per process, normally from the
// shared object's load-time constructor. Every exported function except the
// event-handler setter goes through WaitForStartup first.
//
// Start-up runs while the loader initialises the shared object, so managers
// must reach data of other source files through functions (function-local
// statics), never through namespace-scope objects with dynamic initialisers,
// whose order across files is unspecified.
#pragma once

#include <string>

#include "gateway/call_manager.h"
#include "gateway/host_handler.h"

namespace init {

// Runs start-up if nobody has, or waits for the run in progress. Returns the
// gateway, or null when start-up failed; *error then points at the failure
// text, which lives as long as the process. `self` is an address inside the
// shared object, used to keep the object loaded.
gateway::CallManager* WaitForStartup(gateway::HostHandler& host, const void* self,
                                     const std::string** error);

}  // namespace init
