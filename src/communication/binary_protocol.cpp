/*
 * Converts messages of the binary protocol to and from fixed-size packets and carries them over a
 * replaceable port. A send encodes the message, logs the bytes and writes them; a receive reads
 * one packet's worth of bytes, logs them and decodes. Both directions take the same message ID
 * option, which decides whether the top data byte holds an ID or belongs to a full 32-bit value,
 * so the two ends must agree on it.
 */
#include "communication/binary_protocol.h"

#include "communication/log.h"
#include "errors/errors_detail.h"
#include "utils/format.h"

namespace communication {

namespace {

// The range of a signed 24-bit number, -8388608 to 8388607: with IDs on, only three bytes are left
// for the data.
constexpr int32_t kMinData24 = -(1 << 23);
constexpr int32_t kMaxData24 = (1 << 23) - 1;

}  // namespace

std::pair<BinaryPacket, errors::Err> BinaryMessage::Encode(bool useMessageIDs) const {
  uint32_t word;
  if (useMessageIDs) {
    if (ID < 0 || ID > 255) return {{}, errors::ErrInvalidArgument("Message ID is out of range.")};
    if (Data < kMinData24 || Data > kMaxData24) {
      return {{}, errors::ErrInvalidArgument(
                      "Data value is too large for the Binary Protocol with IDs enabled.")};
    }
    // The mask drops the sign bits that would otherwise overwrite the ID: Data -2 with ID 5 gives
    // 0x05FFFFFE.
    word = (static_cast<uint32_t>(Data) & 0xFFFFFFu) | (static_cast<uint32_t>(ID) << 24);
  } else {
    word = static_cast<uint32_t>(Data);
  }
  BinaryPacket packet{};
  packet[0] = static_cast<uint8_t>(Device & 0xFF);
  packet[1] = static_cast<uint8_t>(static_cast<int32_t>(Command) & 0xFF);
  // Lowest byte first, so the ID ends up in the packet's last byte, where DecodeBinaryMessage
  // looks for it.
  for (int i = 0; i < 4; i++) packet[2 + i] = static_cast<uint8_t>(word >> (8 * i));
  return {packet, nullptr};
}

std::string BinaryMessage::Render() const {
  return utils::Sprintf("{%d %d %d %d}", Device, CommandNumber(), ID, Data);
}

std::string RenderBinaryPacket(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::pair<BinaryMessage, errors::Err> DecodeBinaryMessage(std::span<const uint8_t> bytes,
                                                          bool useMessageIDs) {
  // Must come before the indexing below, which reaches bytes[5]; bytes past those are ignored.
  if (bytes.size() < static_cast<size_t>(kBinaryPacketSize)) {
    return {{}, errors::ErrInvalidPacket(RenderBinaryPacket(bytes), "Binary packet is too small.")};
  }
  uint32_t word = 0;
  for (int i = 0; i < 4; i++) word |= static_cast<uint32_t>(bytes[2 + i]) << (8 * i);
  BinaryMessage message;
  message.Device = bytes[0];
  message.Command = static_cast<dto::BinaryCommandCode>(bytes[1]);
  if (useMessageIDs) {
    message.ID = bytes[5];
    uint32_t low = word & 0xFFFFFFu;
    // 0xFFFFFE has bit 23 set and becomes 0xFFFFFFFE, which is -2; 0x000005 stays 5.
    if (low & 0x800000u) low |= 0xFF000000u;  // sign of the 24-bit value
    message.Data = static_cast<int32_t>(low);
  } else {
    message.Data = static_cast<int32_t>(word);
  }
  return {message, nullptr};
}

BinaryProtocolCommunication::BinaryProtocolCommunication(std::shared_ptr<IO> port,
                                                         BinaryProtocolOptions options)
    : port_(std::move(port)), options_(options) {}

errors::Err BinaryProtocolCommunication::Send(const BinaryMessage& message) {
  return SendUntil(message, kNoDeadline);
}

errors::Err BinaryProtocolCommunication::SendUntil(const BinaryMessage& message,
                                                   Deadline deadline) {
  return SendUntil(port_.Get(), message, deadline);
}

errors::Err BinaryProtocolCommunication::SendUntil(const std::shared_ptr<IO>& port,
                                                   const BinaryMessage& message,
                                                   Deadline deadline) {
  auto [packet, err] = message.Encode(options_.UseMessageIDs);
  // A message that cannot be encoded is neither logged nor written.
  if (err) return err;
  LogLineWith([&packet = packet] { return "TX Line: " + RenderBinaryPacket(packet); });
  return ConvertCommErr(port->WriteUntil(packet, deadline));
}

std::pair<BinaryMessage, errors::Err> BinaryProtocolCommunication::Receive() {
  // Holding its own reference keeps the port alive through a blocking read, even if ReplacePort
  // swaps it meanwhile.
  const std::shared_ptr<IO> port = port_.Get();
  std::vector<uint8_t> bytes;
  if (CommErr err = port->Read(kBinaryPacketSize, &bytes)) return {{}, ConvertCommErr(err)};
  LogLineWith([&] { return "RX Line: " + RenderBinaryPacket(bytes); });
  return DecodeBinaryMessage(bytes, options_.UseMessageIDs);
}

void BinaryProtocolCommunication::ReplacePort(std::shared_ptr<IO> port) {
  port_.Set(std::move(port));
}

std::shared_ptr<IO> BinaryProtocolCommunication::Port() const { return port_.Get(); }

}  // namespace communication
