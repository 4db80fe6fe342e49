// The binary device protocol: fixed six-byte packets of device number,
// command number and a 32-bit little-endian data word. When message ids are
// in use the last byte carries the id and the data shrinks to 24 bits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "communication/io.h"
#include "dto/enums.h"
#include "errors/errors.h"
#include "utils/atomic_value.h"

namespace communication {

inline constexpr int32_t kBinaryPacketSize = 6;
using BinaryPacket = std::array<uint8_t, kBinaryPacketSize>;

struct BinaryMessage {
  int32_t Device = 0;
  dto::BinaryCommandCode Command{};
  // The message id; 0 when message ids are not in use.
  int32_t ID = 0;
  int32_t Data = 0;

  // The six bytes of the packet. With ids the id must lie in 0..255 and the
  // data in 24 signed bits (InvalidArgument otherwise). Device and command
  // are cut to their low 8 bits without a check.
  std::pair<BinaryPacket, errors::Err> Encode(bool useMessageIDs) const;
  // "{1 20 0 1000}": Device, Command, ID and Data.
  std::string Render() const;

  int32_t CommandNumber() const { return static_cast<int32_t>(Command); }
  bool operator==(const BinaryMessage&) const = default;
};

// "[1 20 232 3 0 0]": the bytes in decimal.
std::string RenderBinaryPacket(std::span<const uint8_t> bytes);

// Fewer than six bytes fail with InvalidPacket; bytes past the sixth are ignored.
std::pair<BinaryMessage, errors::Err> DecodeBinaryMessage(std::span<const uint8_t> bytes,
                                                          bool useMessageIDs);

struct BinaryProtocolOptions {
  bool UseMessageIDs = false;
};

// The binary protocol layer of one connection: any number of senders, one
// receiver (the request manager's read loop).
class BinaryProtocolCommunication {
 public:
  explicit BinaryProtocolCommunication(std::shared_ptr<IO> port, BinaryProtocolOptions options = {});

  // Encodes and writes one packet; nothing is written when encoding fails.
  errors::Err Send(const BinaryMessage& message);
  // As Send, but a write that cannot go out by the deadline fails with
  // RequestTimeout, or ConnectionFailed when it was cut off part way
  // (IO::WriteUntil, ConvertCommErr).
  errors::Err SendUntil(const BinaryMessage& message, Deadline deadline);
  // As SendUntil, on port (the caller took it from Port(), so that it knows
  // which transport a failure was on).
  errors::Err SendUntil(const std::shared_ptr<IO>& port, const BinaryMessage& message,
                        Deadline deadline);
  // Reads and decodes one packet.
  std::pair<BinaryMessage, errors::Err> Receive();

  const BinaryProtocolOptions& Options() const { return options_; }
  void ReplacePort(std::shared_ptr<IO> port);
  std::shared_ptr<IO> Port() const;

 private:
  utils::AtomicValue<std::shared_ptr<IO>> port_;
  const BinaryProtocolOptions options_;
};

}  // namespace communication
