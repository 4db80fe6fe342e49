// Starts the simulated device chain (the quarnkit_sim program) for one test
// and talks to its control socket:
//
//   DeviceChain chain;                       // TCP, 2 devices with 2 axes
//   DeviceChain chain({.pty = true});        // the library opens chain.Path()
//   ... point the library at 127.0.0.1:chain.Port() ...
//   chain.Control("next 1 reject BADDATA");  // "OK" or "ERR <reason>"
//
// The constructor returns once the program answers on its control socket.
// The destructor ends the program and reaps it. Every wait has a deadline;
// a chain that does not start throws std::runtime_error.
#pragma once

#include "support/child_process.h"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct DeviceChainOptions {
  bool pty = false;
  int devices = 2;
  int axes = 2;
  std::vector<std::string> extraArgs;
};

class DeviceChain {
 public:
  explicit DeviceChain(DeviceChainOptions options = {});
  ~DeviceChain();
  DeviceChain(const DeviceChain&) = delete;
  DeviceChain& operator=(const DeviceChain&) = delete;

  // The device port (TCP); 0 for a pty chain.
  int Port() const { return port_; }
  // The pty path; empty for a TCP chain.
  const std::string& Path() const { return path_; }
  int ControlPort() const { return controlPort_; }

  // Sends one control command and answers its one-line reply (without the
  // line feed), or "ERR no answer" when none comes within 5 s.
  std::string Control(const std::string& line);

 private:
  bool ConnectControl();
  void Stop();

  PipedChild child_;  // closing its stdin ends the program too
  int port_ = 0;
  std::string path_;
  int controlPort_ = 0;
  std::mutex controlLock_;
  int controlFd_ = -1;
  std::string controlIn_;
};

}  // namespace testsupport
