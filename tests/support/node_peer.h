// Runs one of the Node test peers of tests/peers (message router, MQTT
// broker, mDNS responder) for one test. The peer prints "READY <value>" when
// it listens and answers each control line on stdin with one line.
//
//   if (auto why = testsupport::NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
//   testsupport::NodePeer router("router.js", {"--tcp", "--version", "1.3"});
//   router.Ready();             // the value after "READY"
//   router.Control("drop");     // "OK" or "ERR ..."
//
// Node comes from QRN_NODE or the PATH; the packages are installed in
// tests/peers by scripts/deps.sh (npm ci). The destructor ends the program
// and reaps it; every wait has a deadline.
//
// A peer run as another user (a root test's) runs from a copy of the peers
// that belongs to that user, in a temporary folder it can enter: the clone
// may lie in a folder closed to others, as root's home is. The copy is made
// once per test process and removed when the process exits; one that a
// killed process left behind is removed when the next copy is made.
#pragma once

#include "support/child_process.h"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A copy of the peers is the folder <temporary folder>/<PeerCopyPrefix(pid
// of its maker)><random>: the prefix names the process that made it and
// its pid namespace.
std::string PeerCopyPrefix(pid_t maker);
// Removes from the folder base the copies whose maker no longer runs (of
// this pid namespace; never this process's own). Every copy being made
// first removes those of the temporary folders it may use.
void RemoveStalePeerCopies(const std::string& base);

class NodePeer {
 public:
  // Why the peers cannot run here (no node, packages not installed), or empty.
  static std::string Missing();
  // Why the peers cannot run here as the user runAsUser: Missing()'s
  // reasons, not being root, or no copy of the peers that user can reach.
  // Empty when they can; the copy is then made.
  static std::string MissingAs(int runAsUser);

  // runAsUser >= 0 runs the peer as that user (the test must be root).
  NodePeer(const std::string& script, std::vector<std::string> args,
           std::vector<std::string> extraEnv = {}, int runAsUser = -1);
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  const std::string& Ready() const { return ready_; }
  // The address of the token service of a router peer started with --cloud
  // (its ready line ends with the service's port).
  std::string TokenService() const { return "http://127.0.0.1:" + ready_.substr(ready_.find(' ') + 1); }
  // Sends one control line; its answer, or "ERR no answer" after 5 s.
  std::string Control(const std::string& line);

 private:
  bool ReadLine(std::string* line, int timeoutMs);

  PipedChild child_;
  std::string ready_;
  std::mutex lock_;
};

}  // namespace testsupport
