// Keeps the shared object loaded for the life of the process, whatever the
// host does with its own handle.
#pragma once

namespace gateway {

// Opens the shared object that contains `address` once more (RTLD_NOW |
// RTLD_GLOBAL) and never closes that handle. Does nothing after the first
// call, when the loader knows no file for the address, or when the address
// lies in the main program (a static link of the library).
void OpenSelf(const void* address);

}  // namespace gateway
