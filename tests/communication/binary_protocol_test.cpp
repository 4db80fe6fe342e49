/*
 * Checks the six-byte binary packet format: first encoding, decoding and text rendering as plain
 * calls, then the same format through a protocol object talking to a test peer over local TCP.
 * Byte 0 is the device, byte 1 the command, and the rest is little-endian data, whose top byte
 * gives way to the message ID when IDs are on. The Msg helper builds the inputs and expected
 * values throughout. Failures come back as an error pointer next to the result, so the tests check
 * that pointer before relying on the value.
 */
#include "communication/binary_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "communication/transports.h"
#include "support/binary_peer.h"

namespace {

using communication::BinaryMessage;
using communication::BinaryPacket;
using communication::DecodeBinaryMessage;

BinaryMessage Msg(int32_t device, int32_t command, int32_t id, int32_t data) {
  // The cast lets a test pass command numbers wider than a byte, such as 276, which encodes as 276
  // - 256 = 20.
  return BinaryMessage{device, static_cast<dto::BinaryCommandCode>(command), id, data};
}

struct EncodeCase {
  const char* name;
  BinaryMessage message;
  bool ids;
  BinaryPacket bytes;        // when error is empty
  std::string error;         // expected InvalidArgument message
};

TEST(BinaryPacketEncoding, EncodesFieldsOrRejectsOutOfRangeValues) {
  // With IDs, data must fit signed 24 bits, -8388608 to 8388607. The lowest value is 0x800000 in
  // 24 bits, hence bytes 0, 0, 128. The last row breaks both limits and expects the ID error,
  // which pins the order of the checks.
  const std::vector<EncodeCase> cases = {
      {"plain", Msg(1, 20, 0, 1000), false, {1, 20, 232, 3, 0, 0}, ""},
      {"plain negative", Msg(2, 21, 0, -2), false, {2, 21, 254, 255, 255, 255}, ""},
      {"plain full word", Msg(3, 1, 0, 0x7F123456), false, {3, 1, 0x56, 0x34, 0x12, 0x7F}, ""},
      {"id ignored without ids", Msg(3, 1, 300, 5), false, {3, 1, 5, 0, 0, 0}, ""},
      {"device and command cut to 8 bits", Msg(257, 276, 0, 0), false, {1, 20, 0, 0, 0, 0}, ""},
      {"with id", Msg(1, 20, 7, -1), true, {1, 20, 255, 255, 255, 7}, ""},
      {"lowest 24-bit data", Msg(1, 20, 255, -8388608), true, {1, 20, 0, 0, 128, 255}, ""},
      {"highest 24-bit data", Msg(1, 20, 0, 8388607), true, {1, 20, 255, 255, 127, 0}, ""},
      {"data too large", Msg(1, 20, 1, 8388608), true, {},
       "Data value is too large for the Binary Protocol with IDs enabled."},
      {"data too small", Msg(1, 20, 1, -8388609), true, {},
       "Data value is too large for the Binary Protocol with IDs enabled."},
      {"id too large", Msg(1, 20, 256, 0), true, {}, "Message ID is out of range."},
      {"id negative, checked before data", Msg(1, 20, -1, 8388608), true, {},
       "Message ID is out of range."},
  };
  for (const auto& c : cases) {
    // Names the row in failure output, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto [bytes, err] = c.message.Encode(c.ids);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so err is not dereferenced
      // while null.
      ASSERT_EQ(err, nullptr) << err->String();
      EXPECT_EQ(bytes, c.bytes);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
      EXPECT_EQ(err->Message(), c.error);
    }
  }
}

TEST(BinaryPacketEncoding, DecodesWithAndWithoutIdsAndRejectsShortPackets) {
  const std::vector<uint8_t> bytes = {1, 20, 255, 255, 255, 7};
  auto [withIds, err1] = DecodeBinaryMessage(bytes, true);
  ASSERT_EQ(err1, nullptr);
  EXPECT_EQ(withIds, Msg(1, 20, 7, -1));
  auto [plain, err2] = DecodeBinaryMessage(bytes, false);
  ASSERT_EQ(err2, nullptr);
  // Without IDs the final 7 becomes the high data byte: 0x07FFFFFF is 134217727, and the ID reads
  // as 0.
  EXPECT_EQ(plain, Msg(1, 20, 0, 134217727));

  // Positive 24-bit data keeps its sign; the top byte of a plain word is data.
  EXPECT_EQ(DecodeBinaryMessage(std::vector<uint8_t>{255, 60, 1, 0, 0x7F, 9}, true).first,
            Msg(255, 60, 9, 0x7F0001));
  // A high byte of 0x80 sets the sign bit of the 32-bit word.
  EXPECT_EQ(DecodeBinaryMessage(std::vector<uint8_t>{5, 60, 0, 0, 0, 0x80}, false).first.Data,
            INT32_MIN);

  // Every message survives a round trip in both modes.
  for (const BinaryMessage& m : {Msg(9, 53, 0, 37), Msg(0, 255, 0, -70000), Msg(200, 1, 0, 0)}) {
    for (bool ids : {false, true}) {
      auto [packet, err] = m.Encode(ids);
      ASSERT_EQ(err, nullptr);
      EXPECT_EQ(DecodeBinaryMessage(packet, ids).first, m) << m.Render() << " ids=" << ids;
    }
  }

  auto [none, err3] = DecodeBinaryMessage(std::vector<uint8_t>{1, 2, 3}, false);
  ASSERT_NE(err3, nullptr);
  EXPECT_EQ(err3->Type(), dto::Errors::InvalidPacket);
  EXPECT_NE(err3->Message().find("[1 2 3]"), std::string::npos) << err3->Message();
  EXPECT_NE(err3->Message().find("Binary packet is too small."), std::string::npos);
}

TEST(BinaryPacketEncoding, RendersPacketsAndMessages) {
  EXPECT_EQ(communication::RenderBinaryPacket(BinaryPacket{1, 20, 232, 3, 0, 0}), "[1 20 232 3 0 0]");
  // The text puts the ID before the data, unlike the packet, where the ID comes last.
  EXPECT_EQ(Msg(1, 20, 0, 1000).Render(), "{1 20 0 1000}");
  EXPECT_EQ(Msg(0, 255, 12, -3).Render(), "{0 255 12 -3}");
}

TEST(BinaryProtocolLayer, SendsAndReceivesPacketsOverTcp) {
  auto peer = testsupport::BinaryPeer::Tcp();
  // The peer echoes device, command and ID but always answers with data -5, so the reply can be
  // told apart from the request.
  peer->OnPacket([](const testsupport::PeerPacket& p) {
    return testsupport::BinaryAnswers{
        testsupport::PeerAnswer(testsupport::PacketBytes(p.device(), p.command(), -5, p.id()))};
  });
  auto [port, openErr] = communication::OpenTCP("127.0.0.1", peer->Port());
  ASSERT_EQ(openErr, nullptr);
  communication::BinaryProtocolCommunication protocol(port, {true});

  // An encoding failure writes nothing; the next packet is the first on the wire.
  auto bad = protocol.Send(Msg(1, 20, 0, 1 << 24));
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Type(), dto::Errors::InvalidArgument);

  ASSERT_EQ(protocol.Send(Msg(3, 60, 42, 1000)), nullptr);
  // Send can return before the peer has read the bytes, so wait before looking at what arrived.
  ASSERT_TRUE(peer->WaitForPackets(1));
  const auto sent = peer->Received();
  // Exactly one packet shows that the rejected message sent nothing, and it guards the index
  // below.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, (std::array<uint8_t, 6>{3, 60, 232, 3, 0, 42}));

  auto [reply, err] = protocol.Receive();
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(reply, Msg(3, 60, 42, -5));

  // Closing the port directly, not through the protocol object, must make both later calls return
  // errors.
  port->Close();
  auto [none, closedErr] = protocol.Receive();
  ASSERT_NE(closedErr, nullptr);
  EXPECT_EQ(closedErr->Type(), dto::Errors::ConnectionClosed);
  ASSERT_NE(protocol.Send(Msg(3, 60, 1, 1)), nullptr);
}

}  // namespace
