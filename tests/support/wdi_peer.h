// A scripted WDI autofocus sensor on a loopback TCP socket. It speaks the
// sensor's frames: every frame is answered with "A" and, for a read, a reply
// frame holding the values of its register file (lettered banks, numbered
// registers, values by offset; unset values read 0). Every request frame
// is recorded as it arrived. Faults are queued and each one replaces the
// answer to the next request:
//
//   WdiPeer peer;
//   peer.Set('U', 80, {0x0B030207});
//   peer.Fault(WdiPeer::Nak);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace testsupport {

// A frame of the sensor's protocol around the payload.
std::vector<uint8_t> WdiFrame(const std::vector<uint8_t>& payload);

class WdiPeer {
 public:
  enum FaultKind {
    Normal,          // the usual answer
    Nak,             // a refusal byte instead of "A"
    Silent,          // no answer at all
    Hangup,          // the connection is closed instead of answering
    BadByteOrder,    // a reply frame that starts with "b"
    BadChecksum,     // a reply frame whose bytes do not sum to 0
    ArrayReply,      // a single value sent as an array of one
    ZeroLength,      // a reply frame whose length field is 0
    ShortReply,      // a reply payload of 2 bytes
  };

  // Listens on 127.0.0.1 (an ephemeral port), one connection at a time.
  WdiPeer();
  ~WdiPeer();
  WdiPeer(const WdiPeer&) = delete;
  WdiPeer& operator=(const WdiPeer&) = delete;

  int Port() const { return port_; }

  void Set(char bank, int reg, std::vector<int32_t> values, int offset = 0);
  std::vector<int32_t> Get(char bank, int reg, int count = 1, int offset = 0) const;
  // Stores a firmware version and a serial number as the sensor's identity.
  void SetIdentity(int hw, int major, int minor, int patch, int32_t serial);
  void Fault(FaultKind kind);

  // Every request frame received so far, whole, and the count of them.
  std::vector<std::vector<uint8_t>> Frames() const;
  size_t FrameCount() const;
  void ClearFrames();
  // Waits until the current connection has been closed by the library.
  bool WaitForHangup(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  int Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testsupport
