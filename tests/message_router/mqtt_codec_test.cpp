/*
 * Tests the functions that encode MQTT packets and the decoder that takes packets back out of a
 * byte stream. Encoder results are compared with byte lists written out by hand, and decoded
 * packets are turned into one-line texts so that whole sequences can be compared. The decoder is
 * used in a fixed rhythm: Feed some bytes, call Next until it gives nothing, then look at Error.
 * An error appears only once the packets before it have been taken, and from then on the decoder
 * holds no bytes and gives no packets.
 */
#include "message_router/mqtt_codec.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace mqttcodectest {

namespace mqtt = messagerouter::mqtt;

// Takes ints so that a table row can mix hex values, lengths and characters; each is cut down to
// one byte. Zeros are kept, since the string grows by appending and not from a C string.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a signed char such as 0xC3 would be negative, and its shifted value
  // would index before the start of kDigits. The bytes 0x30 and 0x07 give "30 07".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// One line per packet, so that lists of packets compare and print plainly.
std::string Describe(const mqtt::Packet& packet) {
  // Tries the alternatives one by one, and whatever matches none is described as PINGRESP. A new
  // packet type needs its own branch here, or it would pass for one.
  if (const auto* p = std::get_if<mqtt::Connack>(&packet))
    return "CONNACK session=" + std::to_string(p->sessionPresent) + " code=" + std::to_string(p->returnCode);
  if (const auto* p = std::get_if<mqtt::Suback>(&packet)) {
    // Each code brings its own leading space, which is why the expected texts read "codes= 0 1"
    // with a space after the equals sign.
    std::string codes;
    for (uint8_t c : p->returnCodes) codes += " " + std::to_string(c);
    return "SUBACK id=" + std::to_string(p->packetId) + " codes=" + codes;
  }
  if (const auto* p = std::get_if<mqtt::Unsuback>(&packet)) return "UNSUBACK id=" + std::to_string(p->packetId);
  // Gives the full payload size but only its first 16 bytes, so payloads of equal size that differ
  // further on look the same here. "hi" becomes "payload=2:68 69".
  if (const auto* p = std::get_if<mqtt::Publish>(&packet))
    return "PUBLISH topic=" + p->topic + " payload=" + std::to_string(p->payload.size()) + ":" +
           Hex(p->payload.substr(0, 16));
  return "PINGRESP";
}

// The outcome of one run: the packets as Describe words them, in the order they came out, and the
// error left at the end, empty if there was none.
struct Decoded {
  std::vector<std::string> packets;
  std::string error;
};

// Feeds the chunks one after the other, taking every packet after each.
Decoded DecodeChunks(const std::vector<std::string>& chunks, size_t bound = 1 << 20) {
  mqtt::Decoder decoder(bound);
  Decoded out;
  for (const auto& chunk : chunks) {
    decoder.Feed(chunk.data(), chunk.size());
    while (auto packet = decoder.Next()) {
      // Taking the last sound packet may bring a waiting error into view; from that moment nothing
      // may be left in the buffer.
      EXPECT_TRUE(decoder.Error().empty() || decoder.Buffered() == 0);
      out.packets.push_back(Describe(*packet));
    }
  }
  // Read only after the last packet has been taken, because an error stays hidden while packets
  // before it are waiting.
  out.error = decoder.Error();
  return out;
}

// The chunk size must not be 0, or the loop would never advance. The last piece may be shorter: 7
// bytes cut by 3 give pieces of 3, 3 and 1. Empty input gives no pieces.
std::vector<std::string> Split(const std::string& bytes, size_t chunk) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += chunk) out.push_back(bytes.substr(at, chunk));
  return out;
}

// Cuts at random places, sometimes with empty chunks in between.
std::vector<std::string> SplitRandomly(const std::string& bytes, std::mt19937& random) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size();) {
    // A draw of 0 adds an empty chunk and leaves the position where it was. A draw past the end is
    // harmless, since substr stops at the last byte and the loop then ends.
    const size_t n = std::uniform_int_distribution<size_t>(0, 9)(random);
    out.push_back(bytes.substr(at, n));
    at += n;
  }
  return out;
}

TEST(MqttCodec, EncodesExactBytes) {
  const std::string payload128(125, 'x');  // 2 + 1 + 125: a remaining length of 128
  // The second byte of each packet counts what follows it. In the first row, 20 is 10 fixed bytes
  // (the protocol name with its length, the level, the flags and the keep-alive) plus a 2-byte
  // length and the 8 bytes of "realm-id". The keep-alive 0x1234 shows that the high byte goes
  // first.
  struct {
    const char* name;
    std::string encoded;
    std::string expected;
  } const cases[] = {
      {"CONNECT", mqtt::EncodeConnect("realm-id", 30),
       Bytes({0x10, 20, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 8, 'r', 'e', 'a', 'l', 'm', '-', 'i', 'd'})},
      {"CONNECT, keep-alive past a byte, empty id", mqtt::EncodeConnect("", 0x1234),
       Bytes({0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0x12, 0x34, 0, 0})},
      {"SUBSCRIBE", mqtt::EncodeSubscribe(0x0102, "a/b", 0), Bytes({0x82, 8, 1, 2, 0, 3, 'a', '/', 'b', 0})},
      {"SUBSCRIBE at QoS 2, wildcards", mqtt::EncodeSubscribe(7, "a/#", 2),
       Bytes({0x82, 8, 0, 7, 0, 3, 'a', '/', '#', 2})},
      {"UNSUBSCRIBE", mqtt::EncodeUnsubscribe(0xFFFF, "a/b"), Bytes({0xA2, 7, 0xFF, 0xFF, 0, 3, 'a', '/', 'b'})},
      {"PUBLISH", mqtt::EncodePublish("t/u", "hi"), Bytes({0x30, 7, 0, 3, 't', '/', 'u', 'h', 'i'})},
      {"PUBLISH, empty payload", mqtt::EncodePublish("t", ""), Bytes({0x30, 3, 0, 1, 't'})},
      {"PUBLISH, UTF-8 topic", mqtt::EncodePublish("\xC3\xA9", ""), Bytes({0x30, 4, 0, 2, 0xC3, 0xA9})},
      {"PUBLISH, a remaining length of 128", mqtt::EncodePublish("t", payload128),
       Bytes({0x30, 0x80, 0x01, 0, 1, 't'}) + payload128},
      {"PINGREQ", mqtt::EncodePingreq(), Bytes({0xC0, 0x00})},
      {"DISCONNECT", mqtt::EncodeDisconnect(), Bytes({0xE0, 0x00})},
  };
  // Comparing as hex makes a mismatch readable, including bytes that do not print.
  for (const auto& c : cases) EXPECT_EQ(Hex(c.encoded), Hex(c.expected)) << c.name;
}

// What the standard does not allow gives an empty answer and the reason;
// the longest text still encodes.
TEST(MqttCodec, EncodersRefuseWhatTheStandardForbids) {
  // 65535 is the most that the two-byte length before a text can express.
  const std::string longest(65535, 'a');
  const std::string tooLong(65536, 'a');
  // In order: the type byte, three length bytes, the topic's length, the topic and the payload.
  // Three length bytes are needed because the remaining length, 65538, is above 16383, the most
  // that two can carry.
  EXPECT_EQ(mqtt::EncodePublish(longest, "p").size(), 1 + 3 + 2 + 65535 + 1);
  EXPECT_EQ(mqtt::EncodeConnect(longest, 30).size(), 1 + 3 + 10 + 2 + 65535);
  // All rows write to this one string. Braced initializers run left to right, so each encoder call
  // fills it before the next field copies it; putting the copy ahead of the call would pair each
  // row with the reason of the row before.
  std::string why;
  // The bad UTF-8 is of different kinds: C0 AF spells "/" in two bytes instead of one, ED A0 80 is
  // a surrogate, and E2 82 lacks its third byte. The topic with a NUL is built with an explicit
  // length, as the literal alone would end at the NUL.
  struct {
    const char* name;
    std::string encoded;
    std::string why;  // as the encoder gave it
    const char* reason;
  } const cases[] = {
      {"client id too long", mqtt::EncodeConnect(tooLong, 30, &why), why,
       "the client id is longer than 65535 bytes"},
      {"client id not UTF-8", mqtt::EncodeConnect("\xFF", 30, &why), why, "the client id is not UTF-8 without NUL"},
      {"topic too long", mqtt::EncodePublish(tooLong, "p", &why), why, "the topic is longer than 65535 bytes"},
      {"empty topic", mqtt::EncodePublish("", "p", &why), why, "an empty topic"},
      {"wildcard in a published topic", mqtt::EncodePublish("a/+", "p", &why), why,
       "a wildcard (\"+\" or \"#\") in the topic of a message"},
      {"# in a published topic", mqtt::EncodePublish("a/#", "p", &why), why,
       "a wildcard (\"+\" or \"#\") in the topic of a message"},
      {"NUL in a topic", mqtt::EncodeSubscribe(1, std::string("a\0b", 3), 0, &why), why,
       "the topic is not UTF-8 without NUL"},
      {"overlong UTF-8", mqtt::EncodeUnsubscribe(1, "\xC0\xAF", &why), why, "the topic is not UTF-8 without NUL"},
      {"surrogate", mqtt::EncodePublish("\xED\xA0\x80", "p", &why), why, "the topic is not UTF-8 without NUL"},
      {"truncated UTF-8", mqtt::EncodePublish("a\xE2\x82", "p", &why), why, "the topic is not UTF-8 without NUL"},
      {"packet id 0", mqtt::EncodeSubscribe(0, "a", 0, &why), why, "packet identifier 0"},
      {"unsubscribe id 0", mqtt::EncodeUnsubscribe(0, "a", &why), why, "packet identifier 0"},
      {"QoS 3", mqtt::EncodeSubscribe(1, "a", 3, &why), why, "quality of service 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encoded, "") << c.name;
    EXPECT_EQ(c.why, c.reason) << c.name;
  }
}

TEST(MqttCodec, NamesConnackRefusals) {
  // Codes 1 to 5 have texts of their own; 6 is the first without one, and 255 the largest a byte
  // can hold. Both are named by number.
  const std::pair<uint8_t, const char*> cases[] = {
      {1, "Connection Refused: unacceptable protocol version"},
      {2, "Connection Refused: identifier rejected"},
      {3, "Connection Refused: Server unavailable"},
      {4, "Connection Refused: bad user name or password"},
      {5, "Connection Refused: not authorized"},
      {6, "Connection Refused: unknown return code 6"},
      {255, "Connection Refused: unknown return code 255"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(mqtt::ConnackRefusal(code), text);
}

// Every packet a broker sends the link, and the order they came in, whatever
// the cuts: whole, byte by byte, and at random places.
TEST(MqttCodec, DecodesPacketsHoweverTheStreamIsCut) {
  // A SUBACK's codes are whatever follows its two id bytes, so a remaining length of 6 means four
  // codes. The id 0x1234 is 4660 and the code 0x80 is 128. The last row has a remaining length of
  // 203 (2 + 1 + 200), which takes two length bytes, so cutting byte by byte also cuts inside the
  // length.
  struct {
    std::string bytes;
    std::string packet;
  } const table[] = {
      {Bytes({0x20, 2, 0, 0}), "CONNACK session=0 code=0"},
      {Bytes({0x20, 2, 1, 0}), "CONNACK session=1 code=0"},
      {Bytes({0x20, 2, 0, 5}), "CONNACK session=0 code=5"},
      {Bytes({0x90, 3, 0x12, 0x34, 0x80}), "SUBACK id=4660 codes= 128"},
      {Bytes({0x90, 6, 0, 1, 0, 1, 2, 0x80}), "SUBACK id=1 codes= 0 1 2 128"},
      {Bytes({0xB0, 2, 0xFF, 0xFF}), "UNSUBACK id=65535"},
      {Bytes({0xD0, 0}), "PINGRESP"},
      {Bytes({0x30, 7, 0, 3, 'a', '/', 'b', 'h', 'i'}), "PUBLISH topic=a/b payload=2:68 69"},
      {Bytes({0x31, 3, 0, 1, 'r'}), "PUBLISH topic=r payload=0:"},  // retained
      {mqtt::EncodePublish("t", std::string(200, '\0')), "PUBLISH topic=t payload=200:" + Hex(std::string(16, '\0'))},
  };
  // Collects the rows into one stream, with the expected packets in the same order. It holds
  // several CONNACKs, which is fine here: the decoder judges each packet by itself and not by the
  // state of a connection.
  std::string all;
  std::vector<std::string> expected;
  for (const auto& row : table) {
    SCOPED_TRACE(row.packet);
    for (size_t chunk : {row.bytes.size(), size_t{1}}) {
      const Decoded d = DecodeChunks(Split(row.bytes, chunk));
      EXPECT_EQ(d.packets, std::vector<std::string>{row.packet});
      EXPECT_EQ(d.error, "");
    }
    all += row.bytes;
    expected.push_back(row.packet);
  }
  // Several packets in one feed, and the whole list cut anywhere.
  for (size_t chunk : {all.size(), size_t{1}, size_t{3}, size_t{64}}) {
    const Decoded d = DecodeChunks(Split(all, chunk));
    EXPECT_EQ(d.packets, expected) << "chunks of " << chunk;
    EXPECT_EQ(d.error, "");
  }
  // The seed differs from run to run and is printed with any failure; putting that value in here
  // repeats the same cuts.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 50; ++round) {
    // The stream goes in twice over, so the decoder also has to carry on cleanly from the last
    // packet to the first.
    const Decoded d = DecodeChunks(SplitRandomly(all + all, random));
    std::vector<std::string> twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    // Asserts rather than expects, so that the first bad round ends the test instead of up to 50
    // rounds reporting the same fault.
    ASSERT_EQ(d.packets, twice);
    ASSERT_EQ(d.error, "");
  }
}

// A remaining length takes one more byte at each power of 128; encoder and
// decoder agree at both sides of each step.
TEST(MqttCodec, RemainingLengthsAtTheByteBoundaries) {
  // Each length byte carries seven bits, lowest first, and its top bit says that another follows.
  // 128 is therefore 0x80 0x01 (0 + 1 * 128), and 16384 is 0x80 0x80 0x01 (1 * 128 * 128).
  struct {
    size_t remaining;
    std::string header;
  } const cases[] = {
      {4, Bytes({0x30, 0x04})},
      {127, Bytes({0x30, 0x7F})},
      {128, Bytes({0x30, 0x80, 0x01})},
      {16383, Bytes({0x30, 0xFF, 0x7F})},
      {16384, Bytes({0x30, 0x80, 0x80, 0x01})},
      {2097151, Bytes({0x30, 0xFF, 0xFF, 0x7F})},
      {2097152, Bytes({0x30, 0x80, 0x80, 0x80, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    // The 3 bytes taken off are the topic's length and the topic "t". Remaining lengths in the
    // table must stay above 3, since the next line needs a payload with a last byte.
    std::string payload(c.remaining - 3, 'p');
    // A last byte unlike the others shows up a payload that lost its end or was shifted.
    payload.back() = 'q';
    const std::string packet = mqtt::EncodePublish("t", payload);
    ASSERT_EQ(packet.size(), c.header.size() + c.remaining);
    EXPECT_EQ(Hex(packet.substr(0, c.header.size())), Hex(c.header));
    // Rows below 20000 also go byte by byte; the larger ones go in pieces of 4093 bytes, which
    // avoids millions of Feed calls.
    for (size_t chunk : {packet.size(), size_t{c.remaining < 20000 ? 1u : 4093u}}) {
      // The bound equals the payload size, so every row also sits exactly at the limit. That works
      // only because the topic and the header are not counted.
      mqtt::Decoder decoder(payload.size());
      for (const auto& part : Split(packet, chunk)) decoder.Feed(part.data(), part.size());
      auto decoded = decoder.Next();
      ASSERT_TRUE(decoded) << decoder.Error();
      EXPECT_EQ(std::get<mqtt::Publish>(*decoded).topic, "t");
      // Compared inside EXPECT_TRUE so that a failure does not print payloads of up to two
      // megabytes.
      EXPECT_TRUE(std::get<mqtt::Publish>(*decoded).payload == payload);
      EXPECT_EQ(decoder.Buffered(), 0u);
    }
  }
  // The largest remaining length, 4 bytes of it, is taken where the bound
  // allows it; a 5th length byte is refused as soon as the 4th says one
  // follows.
  mqtt::Decoder largest(mqtt::kMaxRemainingLength);
  // FF FF FF 7F is 128^4 - 1, or 268435455. Only ten bytes of this packet ever arrive, so it stays
  // incomplete without being an error, and those ten bytes stay buffered.
  const std::string start = Bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 't', 'p', 'p'});
  largest.Feed(start.data(), start.size());
  EXPECT_FALSE(largest.Next());
  EXPECT_EQ(largest.Error(), "");
  EXPECT_EQ(largest.Buffered(), start.size());
  for (const std::string& fifth :
       {Bytes({0x30, 0xFF, 0xFF, 0xFF, 0x80}), Bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01})}) {
    mqtt::Decoder decoder(mqtt::kMaxRemainingLength);
    decoder.Feed(fifth.data(), fifth.size());
    EXPECT_FALSE(decoder.Next());
    EXPECT_EQ(decoder.Error(), "a remaining length of more than 4 bytes");
  }
}

// The bound is a PUBLISH's payload, or another packet's remaining length:
// taken at the limit, refused one past it as soon as the header says so,
// before any of the body is held.
TEST(MqttCodec, RefusesPacketsPastTheBoundBeforeTheirBody) {
  const size_t bound = 1000;
  {
    // The remaining length here is 1005 (2 + 3 + 1000), already over the bound; the packet passes
    // because only its 1000 payload bytes count.
    const std::string atLimit = mqtt::EncodePublish("a/b", std::string(bound, 'x'));
    const Decoded d = DecodeChunks(Split(atLimit, 7), bound);
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.packets.size(), 1u);
  }
  // EE 07 is 110 + 7 * 128 = 1006; less the topic's 2 length bytes and 3 characters, that leaves a
  // payload of 1001. A PUBLISH can therefore be judged only once its topic length is in, which is
  // why those headers run that far. For a SUBACK the length alone decides: E9 07 is 105 + 896 =
  // 1001.
  struct {
    const char* name;
    std::string header;  // all the decoder needs to refuse
    const char* error;
  } const cases[] = {
      {"PUBLISH", Bytes({0x30, 0xEE, 0x07, 0, 3}), "a message of 1001 bytes is larger than the link accepts"},
      {"PUBLISH, 4-byte length", Bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1}),
       "a message of 268435452 bytes is larger than the link accepts"},
      {"SUBACK", Bytes({0x90, 0xE9, 0x07}), "a message of 1001 bytes is larger than the link accepts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt::Decoder decoder(bound);
    // Byte by byte: nothing is refused before the length is known.
    for (size_t i = 0; i + 1 < c.header.size(); ++i) {
      decoder.Feed(&c.header[i], 1);
      EXPECT_FALSE(decoder.Next());
      ASSERT_EQ(decoder.Error(), "");
    }
    decoder.Feed(&c.header.back(), 1);
    EXPECT_EQ(decoder.Error(), c.error);  // at once: no packet before it is owed
    EXPECT_FALSE(decoder.Next());
    EXPECT_EQ(decoder.Buffered(), 0u);
    const std::string body(4096, 'x');
    // Bytes that arrive after the refusal are dropped and not stored, so the body of a refused
    // packet takes up no memory.
    decoder.Feed(body.data(), body.size());
    EXPECT_EQ(decoder.Buffered(), 0u);
    EXPECT_FALSE(decoder.Next());
  }
  // A SUBACK at the limit is taken.
  std::string suback = Bytes({0x90, 0xE8, 0x07, 0, 1});
  // The two id bytes already count towards the remaining length, so 998 codes bring it to exactly
  // 1000. Zero is a valid return code.
  suback.append(bound - 2, '\0');
  const Decoded d = DecodeChunks({suback}, bound);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.packets.size(), 1u);
}

// Each row is a stream that goes wrong; fed whole and byte by byte it gives
// the same error, and nothing comes out after it.
TEST(MqttCodec, RefusesMalformedAndUnexpectedPackets) {
  // The low four bits of the first byte are flags. In a PUBLISH two of them hold the quality of
  // service and the highest marks a duplicate, so 0x32, 0x34 and 0x36 ask for 1, 2 and 3, and 0x38
  // is a duplicate at 0. SUBSCRIBE, UNSUBSCRIBE and PUBREL carry the flag value 2 that the
  // standard prescribes, so that they are refused for their type. In a CONNACK only bit 0 of the
  // acknowledge flags has a meaning, so 0xFF is reported as 0xFE.
  struct {
    const char* name;
    std::string bytes;
    const char* error;  // a fragment of the error
  } const cases[] = {
      {"reserved type 0", Bytes({0x00, 0}), "a packet of the reserved type 0"},
      {"reserved type 15", Bytes({0xF0, 0}), "a packet of the reserved type 15"},
      {"CONNECT", Bytes({0x10, 0}), "a CONNECT packet, which only a client sends"},
      {"SUBSCRIBE", Bytes({0x82, 0}), "a SUBSCRIBE packet, which only a client sends"},
      {"UNSUBSCRIBE", Bytes({0xA2, 0}), "an UNSUBSCRIBE"},
      {"PINGREQ", Bytes({0xC0, 0}), "a PINGREQ packet, which only a client sends"},
      {"DISCONNECT", Bytes({0xE0, 0}), "a DISCONNECT packet, which only a client sends"},
      {"PUBACK", Bytes({0x40, 2, 0, 1}),
       "a PUBACK packet, which belongs to a quality of service the link does not use"},
      {"PUBREC", Bytes({0x50, 2, 0, 1}), "a PUBREC packet"},
      {"PUBREL", Bytes({0x62, 2, 0, 1}), "a PUBREL packet"},
      {"PUBCOMP", Bytes({0x70, 2, 0, 1}), "a PUBCOMP packet"},
      {"PUBLISH QoS 1", Bytes({0x32, 5, 0, 1, 't', 0, 1}),
       "a PUBLISH at quality of service 1, which the link does not use"},
      {"PUBLISH QoS 2", Bytes({0x34, 5, 0, 1, 't', 0, 1}), "a PUBLISH at quality of service 2"},
      {"PUBLISH QoS 3", Bytes({0x36, 3, 0, 1, 't'}), "a PUBLISH with quality of service 3, which does not exist"},
      {"PUBLISH DUP at QoS 0", Bytes({0x38, 3, 0, 1, 't'}), "a PUBLISH at quality of service 0 marked as a duplicate"},
      {"CONNACK flags", Bytes({0x21, 2, 0, 0}), "a CONNACK with reserved header flags 0x01 (0x00 expected)"},
      {"SUBACK flags", Bytes({0x92, 3, 0, 1, 0}), "a SUBACK with reserved header flags 0x02"},
      {"UNSUBACK flags", Bytes({0xB8, 2, 0, 1}), "an UNSUBACK with reserved header flags 0x08"},
      {"PINGRESP flags", Bytes({0xD1, 0}), "a PINGRESP with reserved header flags 0x01"},
      {"CONNACK short", Bytes({0x20, 1, 0}), "a CONNACK with a remaining length of 1 (2 expected)"},
      {"CONNACK long", Bytes({0x20, 3, 0, 0, 0}), "a CONNACK with a remaining length of 3 (2 expected)"},
      {"CONNACK reserved bits", Bytes({0x20, 2, 0x02, 0}), "a CONNACK with reserved acknowledge flags 0x02 set"},
      {"CONNACK all bits", Bytes({0x20, 2, 0xFF, 0}), "a CONNACK with reserved acknowledge flags 0xFE set"},
      {"CONNACK refusal with session", Bytes({0x20, 2, 0x01, 5}),
       "a CONNACK that refuses the connection with a session present"},
      {"UNSUBACK long", Bytes({0xB0, 3, 0, 1, 0}), "an UNSUBACK with a remaining length of 3 (2 expected)"},
      {"PINGRESP long", Bytes({0xD0, 1, 0}), "a PINGRESP with a remaining length of 1 (0 expected)"},
      {"SUBACK without codes", Bytes({0x90, 2, 0, 1}), "a SUBACK with no return codes"},
      {"SUBACK short", Bytes({0x90, 1, 0}), "a SUBACK with a remaining length of 1 (at least 3 expected)"},
      {"SUBACK reserved code", Bytes({0x90, 4, 0, 1, 0, 3}), "a SUBACK with the reserved return code 0x03"},
      {"SUBACK code 0x81", Bytes({0x90, 3, 0, 1, 0x81}), "a SUBACK with the reserved return code 0x81"},
      {"SUBACK id 0", Bytes({0x90, 3, 0, 0, 0}), "a SUBACK with packet identifier 0"},
      {"UNSUBACK id 0", Bytes({0xB0, 2, 0, 0}), "an UNSUBACK with packet identifier 0"},
      {"PUBLISH without topic length", Bytes({0x30, 1, 0}),
       "a PUBLISH with a remaining length of 1 (at least 2 expected)"},
      {"PUBLISH empty", Bytes({0x30, 0}), "a PUBLISH with a remaining length of 0"},
      {"topic past the packet", Bytes({0x30, 4, 0, 3, 'a', 'b'}),
       "a PUBLISH whose topic of 3 bytes runs past its packet (remaining length 4)"},
      {"topic far past", Bytes({0x30, 3, 0xFF, 0xFF, 'a'}),
       "a PUBLISH whose topic of 65535 bytes runs past its packet"},
      {"empty topic", Bytes({0x30, 3, 0, 0, 'p'}), "a PUBLISH with an empty topic"},
      {"topic not UTF-8", Bytes({0x30, 4, 0, 2, 0xC3, 'a'}), "a PUBLISH whose topic is not UTF-8 or holds NUL"},
      {"NUL in the topic", Bytes({0x30, 4, 0, 2, 'a', 0}), "a PUBLISH whose topic is not UTF-8 or holds NUL"},
      {"wildcard in the topic", Bytes({0x30, 4, 0, 2, 'a', '+'}), "a PUBLISH whose topic holds a wildcard"},
      {"5 length bytes", Bytes({0xD0, 0x80, 0x80, 0x80, 0x80, 0x00}), "a remaining length of more than 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {c.bytes.size(), size_t{1}}) {
      mqtt::Decoder decoder(1 << 20);
      const std::string good = Bytes({0xD0, 0});
      // A sound packet before the fault is still handed out; after it, nothing.
      std::vector<std::string> chunks = Split(good + c.bytes + good, chunk);
      size_t packets = 0;
      for (const auto& part : chunks) {
        decoder.Feed(part.data(), part.size());
        while (decoder.Next()) ++packets;
      }
      EXPECT_EQ(packets, 1u);
      EXPECT_NE(decoder.Error().find(c.error), std::string::npos) << decoder.Error();
      EXPECT_EQ(decoder.Buffered(), 0u);
      // A sound packet in a later Feed must change nothing either, neither giving a packet nor
      // replacing the error.
      const std::string after = mqtt::EncodePublish("t", "late");
      decoder.Feed(after.data(), after.size());
      EXPECT_FALSE(decoder.Next());
      EXPECT_NE(decoder.Error().find(c.error), std::string::npos) << "the first error sticks";
    }
  }
}

// Packets before a fault come out in order, the error shows only after the
// last of them, and a faulty packet's bytes are not held meanwhile.
TEST(MqttCodec, PacketsBeforeAFaultComeOutFirst) {
  mqtt::Decoder decoder(1 << 20);
  // Two sound messages, a CONNACK with a reserved flag set, and a third message that must never
  // come out, all passed in a single Feed.
  const std::string stream = mqtt::EncodePublish("t", "one") + mqtt::EncodePublish("t", "two") +
                             Bytes({0x20, 2, 0x80, 0}) + mqtt::EncodePublish("t", "three");
  decoder.Feed(stream.data(), stream.size());
  // The faulty bytes are already in, but the error is held back while messages before it are
  // waiting. A caller that looks at Error before calling Next would learn nothing of the fault
  // yet.
  EXPECT_EQ(decoder.Error(), "");
  auto first = decoder.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<mqtt::Publish>(*first).payload, "one");
  EXPECT_EQ(decoder.Error(), "");
  auto second = decoder.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<mqtt::Publish>(*second).payload, "two");
  // Taking the last sound message is enough to show the error; no further call to Next is needed.
  EXPECT_EQ(decoder.Error(), "a CONNACK with reserved acknowledge flags 0x80 set");
  EXPECT_EQ(decoder.Buffered(), 0u);
  EXPECT_FALSE(decoder.Next());
}

// Packets cut across feeds, with the bytes already taken dropped in
// between, still come out whole, and only the incomplete rest is held.
TEST(MqttCodec, HoldsOnlyWhatIsOwed) {
  mqtt::Decoder decoder(1 << 16);
  // One packet is 1008 bytes: the type, two length bytes, 2 + 3 for the topic and 1000 of payload.
  const std::string packet = mqtt::EncodePublish("a/b", std::string(1000, 'm'));
  const std::string stream = packet + packet + packet;
  size_t taken = 0;
  // The rounds pass about 6 MB through one decoder with a bound of 65536, so the bound has to
  // apply to each message and not to the stream as a whole.
  for (int round = 0; round < 2000; ++round) {
    // Cut inside the second packet and at the end of the third.
    decoder.Feed(stream.data(), packet.size() + 10);
    while (decoder.Next()) ++taken;
    // The first packet has been taken, and only the ten bytes of the second remain.
    EXPECT_EQ(decoder.Buffered(), 10u);
    decoder.Feed(stream.data() + packet.size() + 10, stream.size() - packet.size() - 10);
    while (decoder.Next()) ++taken;
    // Asserts because bytes left over here would shift every later round.
    ASSERT_EQ(decoder.Buffered(), 0u);
  }
  // Three packets in each of 2000 rounds.
  EXPECT_EQ(taken, 6000u);
  EXPECT_EQ(decoder.Error(), "");
}

}  // namespace mqttcodectest
