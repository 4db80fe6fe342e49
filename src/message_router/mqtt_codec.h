// The MQTT 3.1.1 packets a cloud link uses: what the client sends (CONNECT,
// SUBSCRIBE, UNSUBSCRIBE, PUBLISH at quality of service 0, PINGREQ,
// DISCONNECT) and what it takes from the broker (CONNACK, SUBACK, UNSUBACK,
// PUBLISH at quality of service 0, PINGRESP). The transport (WebSocket over
// TCP or TLS) is elsewhere: bytes go in and out here as they come, a packet
// may span several reads and a read may hold several packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace messagerouter::mqtt {

// The largest remaining length a fixed header can carry (4 bytes of it).
constexpr size_t kMaxRemainingLength = 268435455;

// ---- packets the client sends ------------------------------------------------
// Each answers the whole packet, fixed header included. What the standard
// does not allow is the caller's fault, and the encoders answer an empty
// string for it, with the reason in *why when why is given: a text longer
// than 65535 bytes, not UTF-8 or holding NUL; an empty topic, a wildcard
// ("+", "#") in a published topic; packet identifier 0; a quality of
// service above 2; a payload that does not fit a remaining length. An
// empty answer is never a packet: it must not be sent.

// CONNECT, protocol level 4, clean session, no will, user or password.
std::string EncodeConnect(std::string_view clientId, uint16_t keepAliveSeconds, std::string* why = nullptr);
// SUBSCRIBE of one topic filter at the given quality of service.
std::string EncodeSubscribe(uint16_t packetId, std::string_view topic, uint8_t qos, std::string* why = nullptr);
// UNSUBSCRIBE of one topic filter.
std::string EncodeUnsubscribe(uint16_t packetId, std::string_view topic, std::string* why = nullptr);
// PUBLISH at quality of service 0, not retained, not a duplicate.
std::string EncodePublish(std::string_view topic, std::string_view payload, std::string* why = nullptr);
std::string EncodePingreq();
std::string EncodeDisconnect();

// ---- packets from the broker -------------------------------------------------

struct Connack {
  bool sessionPresent = false;
  uint8_t returnCode = 0;  // 0 accepted, 1-5 refused (ConnackRefusal)
};
struct Suback {
  uint16_t packetId = 0;
  std::vector<uint8_t> returnCodes;  // 0x00-0x02 granted, 0x80 failure
};
struct Unsuback {
  uint16_t packetId = 0;
};
struct Publish {
  std::string topic;
  std::string payload;
};
struct Pingresp {};

using Packet = std::variant<Connack, Suback, Unsuback, Publish, Pingresp>;

// The meaning of a refused CONNACK's return code, as the standard names it
// ("Connection Refused: not authorized" for 5); an unknown code is named by
// its number.
std::string ConnackRefusal(uint8_t returnCode);

// Cuts the broker's byte stream into packets. Everything is checked before
// it is used: a remaining length of more than 4 bytes, a packet larger than
// the bound given, a packet type a client never receives (or one the link
// does not use: PUBLISH above quality of service 0, PUBREL, ...), reserved
// flags that are not as the standard fixes them, a length that does not
// match the packet's contents, a topic that runs past its packet or is not
// a topic name (empty, not UTF-8, NUL or a wildcard in it), a SUBACK
// without return codes or with a reserved one, packet identifier 0 and a
// CONNACK with reserved bits set all end the stream: the decoder keeps the
// first error and takes nothing after it. Packets are handed out in the
// order they came, so the sound packets before a faulty one are still
// handed out; the error shows once they have been taken.
//
// The bound applies to what the link carries: a PUBLISH's payload (the
// remaining length less the topic and its length field), and the whole
// remaining length of any other packet. A PUBLISH past it is refused as
// soon as its remaining length and its topic's 2-byte length have come, a
// packet of another kind as soon as its remaining length has: its body is
// never buffered. The error then names the payload's length, the size of
// the message the broker was asked to carry: "a message of N bytes is
// larger than the link accepts".
//
// Memory: the bytes fed and not yet taken by Next. Of an incomplete packet
// at most 5 + 2 + 65535 + maxPacket bytes are held (fixed header, topic,
// payload); taken bytes are dropped at the next Feed.
class Decoder {
 public:
  // maxPacket: the largest payload of a PUBLISH and the largest remaining
  // length of another packet taken (at most kMaxRemainingLength).
  explicit Decoder(size_t maxPacket);

  // Takes bytes as they arrived; nothing more once the stream went wrong.
  void Feed(const void* data, size_t size);

  // The next complete packet; nullopt when more bytes are needed or after
  // an error (then Error() says what was wrong).
  std::optional<Packet> Next();

  // Empty until the stream went wrong and every sound packet before the
  // fault has been taken; then what was wrong, in words fit to follow
  // "Connection Lost: " (for a packet past the bound: "a message of N bytes
  // is larger than the link accepts").
  const std::string& Error() const { return error_; }

  // Bytes held and not yet taken: those of complete packets Next has still
  // to hand out and those of an incomplete packet.
  size_t Buffered() const { return buffer_.size() - at_; }

 private:
  // Above this capacity an emptied buffer gives its memory back.
  static constexpr size_t kCompactCapacity = 64 << 10;

  void Scan();
  bool Examine(size_t at, size_t* total, std::string* fault) const;

  size_t maxPacket_;
  std::string buffer_;
  size_t at_ = 0;    // the first byte not yet taken by Next
  size_t scan_ = 0;  // the end of the packets known complete and sound
  bool failed_ = false;
  std::string fault_;  // what was wrong at scan_, once failed_
  std::string error_;
};

}  // namespace messagerouter::mqtt
