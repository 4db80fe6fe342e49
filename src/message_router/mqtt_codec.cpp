#include "message_router/mqtt_codec.h"

#include <algorithm>
#include <array>
#include <utility>

#include "utils/utf8.h"

namespace messagerouter::mqtt {

namespace {

// Control packet types (the high nibble of the first byte).
enum : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

constexpr std::array<const char*, 16> kTypeNames = {
    "reserved type 0", "CONNECT", "CONNACK",     "PUBLISH",  "PUBACK",  "PUBREC",   "PUBREL",     "PUBCOMP",
    "SUBSCRIBE",       "SUBACK",  "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT", "reserved type 15"};

constexpr size_t kMaxText = 0xFFFF;
// Fixed header (1 byte) and the longest remaining length (4 bytes).
constexpr size_t kMaxHeader = 5;

std::string Hex(unsigned value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
  return out;
}

// Well-formed UTF-8 without U+0000: no overlong forms, no surrogates, nothing
// past U+10FFFF. The standard makes both a protocol violation.
bool IsMqttText(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    uint32_t code = 0;
    const size_t n = utils::Utf8Sequence(text, at, &code);
    if (n == 0 || code == 0) return false;
    at += n;
  }
  return true;
}

// The encoders' refusal: no packet, and the reason where it is wanted.
std::string Refuse(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return {};
}

// A text field the standard allows: at most 65535 bytes, UTF-8, no NUL.
bool TextFits(const char* what, std::string_view text, std::string* why) {
  if (text.size() > kMaxText) {
    Refuse(why, std::string(what) + " is longer than 65535 bytes");
    return false;
  }
  if (!IsMqttText(text)) {
    Refuse(why, std::string(what) + " is not UTF-8 without NUL");
    return false;
  }
  return true;
}

bool TopicFits(std::string_view topic, std::string* why) {
  if (topic.empty()) {
    Refuse(why, "an empty topic");
    return false;
  }
  return TextFits("the topic", topic, why);
}

bool HasWildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

// A text field: 2-byte big-endian length and the bytes.
void PutText(std::string& out, std::string_view text) {
  out += static_cast<char>(text.size() >> 8);
  out += static_cast<char>(text.size() & 0xFF);
  out.append(text);
}

void PutU16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

// The fixed header: first byte and the remaining length, 7 bits a byte,
// least significant first, the top bit telling that another byte follows.
std::string Header(uint8_t first, size_t remaining) {
  std::string out(1, static_cast<char>(first));
  do {
    uint8_t digit = remaining & 0x7F;
    remaining >>= 7;
    if (remaining > 0) digit |= 0x80;
    out += static_cast<char>(digit);
  } while (remaining > 0);
  return out;
}

uint16_t U16At(const std::string& buffer, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(buffer[at]) << 8) | static_cast<uint8_t>(buffer[at + 1]));
}

}  // namespace

// ---- encoders -------------------------------------------------------------------

std::string EncodeConnect(std::string_view clientId, uint16_t keepAliveSeconds, std::string* why) {
  if (!TextFits("the client id", clientId, why)) return {};
  std::string body;
  PutText(body, "MQTT");
  body += static_cast<char>(4);     // protocol level: 3.1.1
  body += static_cast<char>(0x02);  // clean session; no will, user or password
  PutU16(body, keepAliveSeconds);
  PutText(body, clientId);
  return Header(kConnect << 4, body.size()) + body;
}

std::string EncodeSubscribe(uint16_t packetId, std::string_view topic, uint8_t qos, std::string* why) {
  if (packetId == 0) return Refuse(why, "packet identifier 0");
  if (qos > 2) return Refuse(why, "quality of service " + std::to_string(qos));
  if (!TopicFits(topic, why)) return {};
  std::string body;
  PutU16(body, packetId);
  PutText(body, topic);
  body += static_cast<char>(qos);
  return Header(kSubscribe << 4 | 0x02, body.size()) + body;
}

std::string EncodeUnsubscribe(uint16_t packetId, std::string_view topic, std::string* why) {
  if (packetId == 0) return Refuse(why, "packet identifier 0");
  if (!TopicFits(topic, why)) return {};
  std::string body;
  PutU16(body, packetId);
  PutText(body, topic);
  return Header(kUnsubscribe << 4 | 0x02, body.size()) + body;
}

std::string EncodePublish(std::string_view topic, std::string_view payload, std::string* why) {
  if (!TopicFits(topic, why)) return {};
  if (HasWildcard(topic)) return Refuse(why, "a wildcard (\"+\" or \"#\") in the topic of a message");
  if (payload.size() > kMaxRemainingLength - 2 - topic.size())
    return Refuse(why, "a message of " + std::to_string(payload.size()) + " bytes is larger than MQTT carries");
  const size_t remaining = 2 + topic.size() + payload.size();
  std::string out = Header(kPublish << 4, remaining);
  out.reserve(out.size() + remaining);
  PutText(out, topic);
  out.append(payload);
  return out;
}

std::string EncodePingreq() { return Header(kPingreq << 4, 0); }

std::string EncodeDisconnect() { return Header(kDisconnect << 4, 0); }

std::string ConnackRefusal(uint8_t returnCode) {
  switch (returnCode) {
    case 0:
      return "Connection Accepted";
    case 1:
      return "Connection Refused: unacceptable protocol version";
    case 2:
      return "Connection Refused: identifier rejected";
    case 3:
      return "Connection Refused: Server unavailable";
    case 4:
      return "Connection Refused: bad user name or password";
    case 5:
      return "Connection Refused: not authorized";
    default:
      return "Connection Refused: unknown return code " + std::to_string(returnCode);
  }
}

// ---- decoder --------------------------------------------------------------------

Decoder::Decoder(size_t maxPacket) : maxPacket_(std::min(maxPacket, kMaxRemainingLength)) {}

void Decoder::Feed(const void* data, size_t size) {
  if (!error_.empty() || failed_ || size == 0) return;
  // Bytes already taken go first, so that a long stream keeps only what is
  // still owed.
  if (at_ == buffer_.size()) {
    buffer_.clear();
    at_ = scan_ = 0;
    if (buffer_.capacity() > kCompactCapacity) std::string().swap(buffer_);
  } else if (at_ > 0) {
    buffer_.erase(0, at_);
    scan_ -= at_;
    at_ = 0;
  }
  buffer_.append(static_cast<const char*>(data), size);
  Scan();
}

// Walks the packets that have come complete since the last scan, checking
// each, and checks the header of the incomplete one at the end as far as it
// has come. A fault stops the walk: the bytes from the faulty packet on are
// dropped, and the fault becomes the error once the packets before it have
// been taken.
void Decoder::Scan() {
  while (scan_ < buffer_.size()) {
    size_t total = 0;
    std::string fault;
    if (!Examine(scan_, &total, &fault)) {
      if (!fault.empty()) {
        failed_ = true;
        fault_ = std::move(fault);
        buffer_.resize(scan_);
        if (at_ == scan_) error_ = fault_;
      }
      return;
    }
    scan_ += total;
  }
}

// Checks the packet that starts at `at`. True when it is complete and sound
// (*total its length, fixed header included); false with *fault empty when
// more bytes are needed to tell, or with *fault set when it is wrong.
bool Decoder::Examine(size_t at, size_t* total, std::string* fault) const {
  const size_t have = buffer_.size() - at;
  const auto first = static_cast<uint8_t>(buffer_[at]);
  const uint8_t type = first >> 4;
  const uint8_t flags = first & 0x0F;
  const std::string name = kTypeNames[type];
  const std::string aName = (name[0] == 'U' ? "an " : "a ") + name;  // "an UNSUBACK"

  // The type and its flags are known from the first byte.
  switch (type) {
    case 0:
    case 15:
      *fault = "a packet of the " + name;
      return false;
    case kConnect:
    case kSubscribe:
    case kUnsubscribe:
    case kPingreq:
    case kDisconnect:
      *fault = aName + " packet, which only a client sends";
      return false;
    case 4:
    case 5:
    case 6:
    case 7:
      *fault = aName + " packet, which belongs to a quality of service the link does not use";
      return false;
    case kPublish: {
      const unsigned qos = (flags >> 1) & 0x03;
      if (qos == 3) {
        *fault = "a PUBLISH with quality of service 3, which does not exist";
        return false;
      }
      if (qos > 0) {
        *fault = "a PUBLISH at quality of service " + std::to_string(qos) + ", which the link does not use";
        return false;
      }
      if (flags & 0x08) {
        *fault = "a PUBLISH at quality of service 0 marked as a duplicate";
        return false;
      }
      break;  // retained or not: both are fine
    }
    default:
      if (flags != 0) {
        *fault = aName + " with reserved header flags " + Hex(flags) + " (0x00 expected)";
        return false;
      }
      break;
  }

  // The remaining length.
  size_t remaining = 0;
  size_t header = 1;
  for (;; ++header) {
    if (header == kMaxHeader) {
      *fault = "a remaining length of more than 4 bytes";
      return false;
    }
    if (header >= have) return false;
    const auto digit = static_cast<uint8_t>(buffer_[at + header]);
    remaining |= static_cast<size_t>(digit & 0x7F) << (7 * (header - 1));
    if (!(digit & 0x80)) break;
  }
  ++header;

  const auto lengthFault = [&](const char* expected) {
    *fault = aName + " with a remaining length of " + std::to_string(remaining) + " (" + expected + " expected)";
    return false;
  };
  size_t payload = remaining;  // what the bound applies to
  switch (type) {
    case kConnack:
      if (remaining != 2) return lengthFault("2");
      break;
    case kUnsuback:
      if (remaining != 2) return lengthFault("2");
      break;
    case kPingresp:
      if (remaining != 0) return lengthFault("0");
      break;
    case kSuback:
      if (remaining == 2) {
        *fault = "a SUBACK with no return codes";
        return false;
      }
      if (remaining < 2) return lengthFault("at least 3");
      break;
    case kPublish: {
      if (remaining < 2) return lengthFault("at least 2");
      if (have < header + 2) return false;
      const size_t topic = U16At(buffer_, at + header);
      if (topic > remaining - 2) {
        *fault = "a PUBLISH whose topic of " + std::to_string(topic) +
                 " bytes runs past its packet (remaining length " + std::to_string(remaining) + ")";
        return false;
      }
      payload = remaining - 2 - topic;
      break;
    }
    default:
      break;
  }
  if (payload > maxPacket_) {
    *fault = "a message of " + std::to_string(payload) + " bytes is larger than the link accepts";
    return false;
  }
  if (have - header < remaining) return false;

  // The whole packet is here: its contents.
  const size_t body = at + header;
  switch (type) {
    case kConnack: {
      const auto ack = static_cast<uint8_t>(buffer_[body]);
      if (ack & 0xFE) {
        *fault = "a CONNACK with reserved acknowledge flags " + Hex(ack & 0xFE) + " set";
        return false;
      }
      if ((ack & 0x01) && buffer_[body + 1] != 0) {
        *fault = "a CONNACK that refuses the connection with a session present";
        return false;
      }
      break;
    }
    case kSuback:
    case kUnsuback: {
      if (U16At(buffer_, body) == 0) {
        *fault = aName + " with packet identifier 0";
        return false;
      }
      for (size_t i = body + 2; i < body + remaining; ++i) {
        const auto code = static_cast<uint8_t>(buffer_[i]);
        if (code > 0x02 && code != 0x80) {
          *fault = "a SUBACK with the reserved return code " + Hex(code);
          return false;
        }
      }
      break;
    }
    case kPublish: {
      const std::string_view topic(buffer_.data() + body + 2, remaining - 2 - payload);
      if (topic.empty()) {
        *fault = "a PUBLISH with an empty topic";
        return false;
      }
      if (!IsMqttText(topic)) {
        *fault = "a PUBLISH whose topic is not UTF-8 or holds NUL";
        return false;
      }
      if (HasWildcard(topic)) {
        *fault = "a PUBLISH whose topic holds a wildcard";
        return false;
      }
      break;
    }
    default:
      break;
  }
  *total = header + remaining;
  return true;
}

std::optional<Packet> Decoder::Next() {
  if (at_ == scan_) {
    if (failed_ && error_.empty()) error_ = fault_;
    return std::nullopt;
  }
  // Checked by Scan: a sound, complete packet.
  const auto type = static_cast<uint8_t>(buffer_[at_]) >> 4;
  size_t header = 1;
  size_t remaining = 0;
  for (;; ++header) {
    const auto digit = static_cast<uint8_t>(buffer_[at_ + header]);
    remaining |= static_cast<size_t>(digit & 0x7F) << (7 * (header - 1));
    if (!(digit & 0x80)) break;
  }
  ++header;
  const size_t body = at_ + header;
  at_ = body + remaining;
  std::optional<Packet> packet;
  switch (type) {
    case kConnack:
      packet = Connack{(buffer_[body] & 0x01) != 0, static_cast<uint8_t>(buffer_[body + 1])};
      break;
    case kSuback: {
      Suback suback{U16At(buffer_, body), {}};
      suback.returnCodes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(body + 2),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(body + remaining));
      packet = std::move(suback);
      break;
    }
    case kUnsuback:
      packet = Unsuback{U16At(buffer_, body)};
      break;
    case kPingresp:
      packet = Pingresp{};
      break;
    default: {  // PUBLISH
      const size_t topic = U16At(buffer_, body);
      packet = Publish{buffer_.substr(body + 2, topic), buffer_.substr(body + 2 + topic, remaining - 2 - topic)};
      break;
    }
  }
  if (at_ == scan_ && failed_) error_ = fault_;
  return packet;
}

}  // namespace messagerouter::mqtt
