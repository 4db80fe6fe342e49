// Socket helpers the simulated ASCII and binary chains share.
#pragma once

#include <string>

namespace sim {

// A non-blocking listening socket on 127.0.0.1 at a free port; -1 on failure.
int ListenLoopback(int* port);
// Writes what it can without blocking; false when the other side is gone.
bool WriteSome(int fd, std::string& buffer);

}  // namespace sim
