// A loopback TCP proxy between the library and a device chain (or any TCP
// peer) that loses chosen lines, as a serial link does when a line fails
// its checksum and is dropped:
//
//   LineProxy proxy(chain_.Port());
//   // The second continuation line device 1 sends from now on is lost.
//   proxy.Drop(LineProxy::From::Device, "^#01 0 \\d+ cont ", 2);
//   id_ = Open(proxy.Port());
//   ...
//   EXPECT_EQ(proxy.Dropped().size(), 1u);
//
// Everything else passes unchanged, line by line. One connection at a time:
// each accepted one gets its own connection to the target; when either
// side closes, so does the other. The destructor stops the proxy's thread
// and closes every socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class LineProxy {
 public:
  enum class From { Host, Device };

  // Listens on 127.0.0.1 (an ephemeral port) and forwards to
  // 127.0.0.1:targetPort. Throws std::runtime_error when it cannot listen.
  explicit LineProxy(int targetPort);
  ~LineProxy();
  LineProxy(const LineProxy&) = delete;
  LineProxy& operator=(const LineProxy&) = delete;

  int Port() const;

  // Drops the nth line (counted from 1, from now on) that comes from `from`
  // and in which the ECMAScript regular expression pattern finds a match
  // (the line without its line feed); other lines pass. Each call adds one
  // such rule, which drops one line.
  void Drop(From from, const std::string& pattern, int nth = 1);
  // The lines dropped so far, in order, without their line feeds.
  std::vector<std::string> Dropped() const;
  // Lines forwarded so far from `from`, without their line feeds.
  std::vector<std::string> Passed(From from) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
