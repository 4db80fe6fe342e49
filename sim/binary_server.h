// The simulated binary-protocol chain as a program of its own: started by
// "quarnkit_sim --binary", it serves the chain on a loopback TCP socket and
// takes control commands on a second one (see binary_chain.cpp).
#pragma once

namespace sim {

struct BinaryServerOptions {
  int devices = 1;
  bool messageIds = false;
  int motionMs = 0;
  bool verbose = false;
};

// Prints the two address lines, then serves until told to stop. Returns the
// exit code.
int RunBinaryServer(const BinaryServerOptions& options);

}  // namespace sim
