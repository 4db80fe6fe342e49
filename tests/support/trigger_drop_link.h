// A loopback TCP relay between the library and a device chain that loses one
// chosen line on its way to the library, as a serial link loses a line whose
// checksum was broken in transit:
//
//   TriggerDropLink link(chain_.Port());
//   int32_t id = Open(link.Port());
//   link.DropNextEndingWith("trigger 2");  // the heading "#01 0 07 trigger 2:CS"
//   ... request; link.Dropped() holds the line that was swallowed ...
//
// Every other byte passes unchanged in both directions. A line is compared
// without its line end and without a trailing ":XX" checksum. One connection
// is relayed at a time; a new one is accepted when it ends. The destructor
// stops the relay thread and joins it.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TriggerDropLink {
 public:
  explicit TriggerDropLink(int targetPort);
  ~TriggerDropLink();
  TriggerDropLink(const TriggerDropLink&) = delete;
  TriggerDropLink& operator=(const TriggerDropLink&) = delete;

  int Port() const { return port_; }
  // The next device line whose text ends with suffix is swallowed; later
  // ones pass. A call replaces a drop that has not happened yet.
  void DropNextEndingWith(const std::string& suffix);
  // The lines swallowed so far, as they came (without the line feed).
  std::vector<std::string> Dropped() const;

 private:
  void Run();
  void Relay(int host, int device);
  // Sends a device line on to the host unless it is the one to lose.
  bool Pass(int host, const std::string& line);

  int targetPort_;
  int port_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::string dropSuffix_;
  std::vector<std::string> dropped_;
  std::thread thread_;
};

}  // namespace testsupport
