// The parts of the poll loop the simulated ASCII and binary chains share:
// the end of the program (SIGTERM, SIGINT or the end of standard input) and
// the control socket with its clients, each sending command lines and
// reading one answer line per command.
#pragma once

#include <poll.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

namespace sim {

class StopWatch {
 public:
  StopWatch() = default;
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  // Installs the signal handlers (SIGPIPE is ignored); false when that fails.
  // Standard input is watched when it is a pipe or a socket: the starter
  // holds its other end. A terminal, /dev/null or a file is not watched.
  bool Start();
  // Adds its two entries to the poll set.
  void AddTo(std::vector<pollfd>& fds);
  // After poll: true when the program should end.
  bool Stopped(const std::vector<pollfd>& fds) const;

 private:
  int pipe_[2] = {-1, -1};
  bool watchStdin_ = false;
  size_t first_ = 0;
};

class ControlClients {
 public:
  // Answers one command line (without its line feed) with one answer line.
  using Handler = std::function<std::string(const std::string& line)>;

  explicit ControlClients(Handler handler) : handler_(std::move(handler)) {}
  ~ControlClients();
  ControlClients(const ControlClients&) = delete;
  ControlClients& operator=(const ControlClients&) = delete;

  // Opens the control socket on 127.0.0.1 at a free port; false on failure.
  bool Listen(int* port);
  // Adds the control socket and every client to the poll set.
  void AddTo(std::vector<pollfd>& fds);
  // After poll: accepts, reads, answers and writes; drops the clients that
  // went away or hold too much.
  void Serve(const std::vector<pollfd>& fds);

 private:
  struct Client {
    int fd = -1;
    std::string in, out;
  };
  bool Read(Client& client);  // false: the client is gone

  Handler handler_;
  int listenFd_ = -1;
  std::vector<Client> clients_;
  size_t first_ = 0;  // the control socket's entry in the poll set
};

}  // namespace sim
