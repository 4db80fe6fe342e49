// The simulated binary-protocol devices: a chain of devices that speak the
// six-byte protocol, with or without message ids. Each has a number, a
// product (device id, firmware, serial number, optional peripheral),
// settings read through "return setting" (53), a position that moves
// (home 1, absolute 20, relative 21, constant speed 22, stop 23), a park
// state (65) and a status (54). Single-threaded: the binary server's loop
// calls everything.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using BinaryClock = std::chrono::steady_clock;
using BinaryPacket = std::array<uint8_t, 6>;

struct BinaryChainOptions {
  int devices = 1;
  bool messageIds = false;
  int motionMs = 0;  // how long an absolute or relative move or a home takes
};

// One packet as the device sees it.
struct BinaryFrame {
  int device = 0;
  int command = 0;
  int32_t data = 0;
  int id = -1;  // -1 without message ids
};

struct BinaryDevice {
  int number = 1;
  int32_t deviceId = 60101;
  int32_t firmware = 628;  // major * 100 + minor
  int32_t build = 1234;
  int32_t serial = 10001;
  bool muted = false;
  // Setting number -> value; 37 resolution, 66 peripheral id (absent: no
  // peripheral), 101 auto-reply disabled, 42 target speed, 44 maximum
  // position.
  std::map<int, int32_t> settings;
  // Commands answered with an error code instead.
  std::map<int, int32_t> errors;

  // Motion: the position goes linearly from `from` to `to` between start
  // and end; a move at constant speed has no end but the maximum position.
  int64_t from = 0, to = 0;
  BinaryClock::time_point start{}, end{};
  bool moving = false;
  int pendingCommand = 0;  // the command whose reply the end of the move sends
  int pendingId = -1;
  bool parked = false;

  int64_t PositionAt(BinaryClock::time_point now) const;
};

class BinaryChain {
 public:
  explicit BinaryChain(BinaryChainOptions options);

  // Handles one packet from the host; the replies go out at once.
  std::vector<BinaryFrame> Handle(const BinaryFrame& frame, BinaryClock::time_point now);
  // Replies of moves that have ended by now.
  std::vector<BinaryFrame> Tick(BinaryClock::time_point now);
  std::optional<BinaryClock::time_point> NextDeadline() const;

  // One control command; the answer is "OK ..." or "ERR <reason>".
  std::string Control(const std::string& line, BinaryClock::time_point now);

  // Frames from and to bytes in the chain's id mode.
  BinaryFrame Decode(const BinaryPacket& bytes) const;
  BinaryPacket Encode(const BinaryFrame& frame) const;

 private:
  BinaryDevice* Find(int number);
  void Answer(BinaryDevice& d, const BinaryFrame& in, BinaryClock::time_point now,
              std::vector<BinaryFrame>& out);
  void StartMove(BinaryDevice& d, const BinaryFrame& in, int64_t target, BinaryClock::time_point now);
  void StopMotion(BinaryDevice& d, BinaryClock::time_point now);
  BinaryFrame Reply(const BinaryDevice& d, const BinaryFrame& in, int command, int64_t data) const;

  BinaryChainOptions options_;
  std::vector<BinaryDevice> devices_;
  std::vector<BinaryFrame> received_;
};

}  // namespace sim
