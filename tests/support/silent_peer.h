// A peer that takes the connection and then neither reads from it nor
// closes it until the peer object goes: writes towards it block once the
// buffers are full, and the end of file it is sent goes unanswered.
//
//   auto peer = SilentPeer::Tcp();      // or SilentPeer::Pty(), then Path()
//   auto conn = std::make_shared<communication::TCPConnection>(peer->Connect());
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "communication/io.h"

namespace testsupport {

class SilentPeer {
 public:
  // Listens on 127.0.0.1 (an ephemeral port) with a small receive buffer
  // and accepts connections in the background.
  static std::unique_ptr<SilentPeer> Tcp();
  // Opens a pty pair; the library opens Path() as a serial port.
  static std::unique_ptr<SilentPeer> Pty();
  ~SilentPeer();

  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return acceptedCount_.load(); }
  // A socket connected to the peer whose send buffer is small, so writes
  // block after some kilobytes rather than megabytes; -1 on failure.
  int Connect() const;
  const std::string& Path() const { return path_; }
  bool IsTcp() const { return listenFd_ >= 0; }
  // Sends bytes to the library (over the first connection accepted, or the
  // pty), still reading nothing; false when they could not all go.
  bool Send(const std::string& bytes);
  // Closes the connections it took (their peers see the end); it goes on
  // listening as before.
  void DropAccepted();

 private:
  SilentPeer() = default;
  void Accept();

  int listenFd_ = -1;
  int masterFd_ = -1;
  int slaveFd_ = -1;
  int port_ = 0;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> acceptedCount_{0};
  std::thread acceptor_;
  std::atomic<int> accepted_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

// A socket connected to 127.0.0.1:port whose send buffer is small, as
// SilentPeer::Connect makes; -1 on failure.
int ConnectWithSmallSendBuffer(int port);

// Bytes enough to fill the buffers between the library and a silent peer
// (a pty, or a socket from Connect) many times over, so a write of them
// blocks.
inline constexpr size_t kMoreThanTheBuffersHold = 256u << 10;

// Waits until some writer holds the transport's turn to write (an empty
// write that may not wait then times out instead of succeeding): a writer
// blocked on a full line, for a test that starts a second one. False when
// none did within the generous time limit.
bool WaitUntilTheTurnIsTaken(communication::IO& io);

// A transport to a silent peer: TCP (tcp) or a serial port on its pty. io is
// null, and a failure of the test recorded, when it could not be opened.
struct SilentLink {
  std::unique_ptr<SilentPeer> peer;
  std::shared_ptr<communication::IO> io;
};
SilentLink OpenSilentLink(bool tcp);

}  // namespace testsupport
