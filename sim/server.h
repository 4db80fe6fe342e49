// The simulator's one loop: the device connection (a loopback TCP socket
// served one connection at a time, or the master side of a pty pair), the
// control socket, timed output and the end of the program (SIGTERM, SIGINT
// or the end of standard input).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "serving.h"

namespace sim {

struct ServerOptions {
  bool pty = false;
  bool verbose = false;  // every line in and out on standard error
  ChainOptions chain;
};

class Server : public Bus {
 public:
  explicit Server(ServerOptions options);
  ~Server() override;

  // Opens the transports and prints the two address lines; false (with a
  // message on standard error) when that fails.
  bool Start();
  // Serves until told to stop. Returns the exit code.
  int Run();

  void Write(std::string line, Clock::time_point due) override;
  void Disconnect() override;

 private:
  void AcceptDevice();
  void ReadDevice();
  void FlushDevice();
  void SendDue(Clock::time_point now);
  int PollTimeout(Clock::time_point now) const;

  ServerOptions options_;
  Chain chain_;
  int listenFd_ = -1;   // TCP
  int deviceFd_ = -1;   // the connection, or the pty master
  int slaveFd_ = -1;    // held open so the master never reads an end
  StopWatch stop_;
  ControlClients control_;
  std::string path_;
  std::string in_, out_;
  unsigned generation_ = 0;
  // Lines that go out later; those of an older connection are dropped.
  std::multimap<Clock::time_point, std::pair<unsigned, std::string>> timed_;
};

}  // namespace sim
