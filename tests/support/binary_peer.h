// A scripted device (or chain of devices) speaking the binary protocol over
// a loopback TCP socket. Every six-byte packet it receives is recorded and
// handed to the answer handler, whose answers go out after their delays
// while the peer goes on reading:
//
//   auto peer = BinaryPeer::Tcp();
//   peer->OnPacket([](const PeerPacket& p) {
//     return BinaryAnswers{{PacketBytes(p.device(), p.command(), 42), 100ms}};
//   });
//
// Without a handler the peer stays silent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace testsupport {

struct PeerPacket {
  std::array<uint8_t, 6> bytes{};
  int32_t device() const { return bytes[0]; }
  int32_t command() const { return bytes[1]; }
  // The last byte (the message id when ids are in use).
  int32_t id() const { return bytes[5]; }
  // The data word, 32 bits.
  int32_t data32() const;
  // The data word, 24 signed bits (ids in use).
  int32_t data24() const;
};

// Six bytes: device, command, data little-endian; with id >= 0 the last
// byte is the id and the data keeps its low 24 bits.
std::array<uint8_t, 6> PacketBytes(int32_t device, int32_t command, int32_t data, int32_t id = -1);

struct BinaryAnswer {
  std::vector<uint8_t> bytes;
  std::chrono::milliseconds delay{0};
};
using BinaryAnswers = std::vector<BinaryAnswer>;

BinaryAnswer PeerAnswer(const std::array<uint8_t, 6>& packet,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));

class BinaryPeer {
 public:
  using Handler = std::function<BinaryAnswers(const PeerPacket&)>;

  // Listens on 127.0.0.1 (an ephemeral port) and serves one connection at a
  // time.
  static std::unique_ptr<BinaryPeer> Tcp();
  ~BinaryPeer();
  BinaryPeer(const BinaryPeer&) = delete;
  BinaryPeer& operator=(const BinaryPeer&) = delete;

  int Port() const { return port_; }

  void OnPacket(Handler handler);
  // Sends bytes on the current connection now (waiting up to 5 s for a
  // connection to be accepted first).
  void Send(const std::vector<uint8_t>& bytes);
  void Send(const std::array<uint8_t, 6>& packet);
  // Closes the current connection from the device side.
  void DropConnection();

  std::vector<PeerPacket> Received() const;
  // Waits until at least n packets have arrived; false at the time limit.
  bool WaitForPackets(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  BinaryPeer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testsupport
