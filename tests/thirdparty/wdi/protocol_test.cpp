// The sensor's frames and register sessions against the scripted sensor:
// the bytes of request frames, values of each width, and every kind of
// failure a reply can bring.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "support/wdi_peer.h"
#include "thirdparty/wdi/protocol.h"

namespace wdiprotocoltest {
using testsupport::WdiFrame;
using testsupport::WdiPeer;
using namespace wdi;

// Each test drives a Session over a real local TCP connection to a scripted peer and checks both
// ends: the returned values or Fault, and the frames and registers the peer recorded. A test calls
// Connect again when it needs another timeout or a stream that no earlier fault has disturbed.
// Faults are set after connecting and before the request whose reply they spoil. The test keeps
// its own share of the stream, so it can close it underneath the session.
class WdiSession : public ::testing::Test {
 protected:
  // The sensor serves one connection at a time: the last one is closed first.
  void Connect(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (stream_) stream_->Close();
    auto [stream, failure] = TcpStream::Dial("127.0.0.1", peer_.Port());
    ASSERT_NE(stream, nullptr) << failure;
    stream_ = stream;
    session_ = std::make_unique<Session>(Transport(stream_, timeout));
  }
  void SetUp() override { Connect(); }
  void TearDown() override {
    if (stream_) stream_->Close();
  }

  // Members are destroyed in reverse order, so the session and its stream go before the peer they
  // are connected to.
  WdiPeer peer_;
  std::shared_ptr<TcpStream> stream_;
  std::unique_ptr<Session> session_;
};

TEST_F(WdiSession, RequestFramesAreByteExact) {
  peer_.Set('U', 20, {0x1010});
  auto [values, f] = session_->ReadRequest(Request{0, 20, 0, 0, kInt16});
  ASSERT_FALSE(f) << f->Text();
  EXPECT_EQ(values, std::vector<int32_t>{0x1010});
  ASSERT_EQ(peer_.Frames().size(), 1u);
  const std::vector<uint8_t> frame = peer_.Frames()[0];
  // Bank 0 goes out as 'U', and a count of 0 adds no count field and reads one value. 0x27 is 0x20
  // for 16 bits plus the low bits 7 that these frames share. The length after the first byte is 5,
  // one more than the four payload bytes, and the whole frame must sum to 0 modulo 256.
  EXPECT_EQ(frame, WdiFrame({'R', 'U', 20, 0x27}));
  EXPECT_EQ(frame[1], 5);
  EXPECT_EQ(frame[2], 0);
  EXPECT_EQ(std::accumulate(frame.begin(), frame.end(), 0u) % 256, 0u);

  // A count and an offset: both flags, then each as 16 bits.
  peer_.ClearFrames();
  ASSERT_FALSE(session_->ReadRequest(Request{'U', 78, 16, 3, kInt16}).second);
  EXPECT_EQ(peer_.Frames().at(0), WdiFrame({'R', 'U', 78, 0x40 + 0x80 + 0x20 + 7, 16, 0, 3, 0}));

  // Writes carry the values in their width, little-endian, truncated.
  struct Case {
    uint8_t type;
    std::vector<int32_t> values;
    std::vector<uint8_t> payload;
  };
  // The fourth byte adds 0x10, 0x20 or 0x30 for the width to the 7, and 0x40 when a count follows.
  // Of these writes just the one with two values has a count: 0x67 is 0x40 + 0x20 + 7, then 2, 0.
  // 0x12345 keeps its low 16 bits, 0x2345, sent as 0x45, 0x23.
  for (const Case& c : {Case{kInt8, {-1}, {'W', 'U', 7, 0x17, 0xFF}},
                        Case{kInt16, {0x12345, -2}, {'W', 'U', 7, 0x67, 2, 0, 0x45, 0x23, 0xFE, 0xFF}},
                        Case{kInt32, {0x01020304}, {'W', 'U', 7, 0x37, 4, 3, 2, 1}},
                        Case{kNoData, {}, {'W', 'U', 7, 0x07}}}) {
    peer_.ClearFrames();
    auto f2 = session_->WriteRequest(Request{0, 7, 0, 0, c.type}, c.values);
    ASSERT_FALSE(f2) << f2->Text();
    EXPECT_EQ(peer_.Frames().at(0), WdiFrame(c.payload)) << int(c.type);
  }
  // The 32-bit write replaced the first value alone and the write without data changed nothing, so
  // -2 from the 16-bit case is still in second place.
  EXPECT_EQ(peer_.Get('U', 7, 2), (std::vector<int32_t>{0x01020304, -2}));
}

TEST_F(WdiSession, ValuesOfEveryWidthAreSignExtended) {
  // At 8 bits -1 travels as 0xFF; without sign extension it would read as 255.
  peer_.Set('U', 9, {-1, -1, -1});
  for (uint8_t type : {kInt8, kInt16, kInt32}) {
    auto [values, f] = session_->ReadRequest(Request{'U', 9, 3, 0, type});
    ASSERT_FALSE(f) << f->Text();
    EXPECT_EQ(values, (std::vector<int32_t>{-1, -1, -1})) << int(type);
  }
  // Single-precision numbers travel as their bit patterns.
  ASSERT_FALSE(session_->WriteRequestFloat(RequestFloat{'P', 11, 0, 0}, {3.5f}));
  // 3.5 is 1.75 times 2, so the exponent field is 128 and the fraction 0.75, which gives
  // 0x40600000.
  EXPECT_EQ(peer_.Get('P', 11), std::vector<int32_t>{0x40600000});
  auto [floats, f] = session_->ReadRequestFloat(RequestFloat{'P', 11, 0, 0});
  ASSERT_FALSE(f);
  EXPECT_EQ(floats, std::vector<float>{3.5f});
}

TEST_F(WdiSession, BadRequestsNeverReachTheSensor) {
  struct Case {
    Request request;
    std::vector<int32_t> values;
    bool read;
    const char* text;
  };
  // kNoData is refused for a read and for a write that has values, though a write without values
  // may use it. A count of 0 is not compared with the values; the last case announces 3 and brings
  // 1.
  for (const Case& c : {
           Case{{'U', 20, 1, 0, kNoData}, {}, true, "invalid argument: no data type specified"},
           Case{{'U', 20, 0, 0, kNoData}, {5}, false, "invalid argument: unsupported data type: 0"},
           Case{{'U', 20, 2, 0, kNoData}, {5, 6}, false,
                "invalid argument: data count is greater than 1 but no data type specified"},
           Case{{'U', 20, 3, 0, kInt16}, {5}, false, "invalid argument: data count does not match the request: 3 != 1"},
       }) {
    Fault f = c.read ? session_->ReadRequest(c.request).second : session_->WriteRequest(c.request, c.values);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(f->Text(), c.text);
  }
  EXPECT_EQ(peer_.FrameCount(), 0u);
}

TEST_F(WdiSession, MalformedRepliesAreTransportOrProtocolErrors) {
  struct Case {
    WdiPeer::FaultKind fault;
    ErrorKind kind;
    const char* text;
  };
  for (const Case& c : {
           Case{WdiPeer::Nak, ErrorKind::Nak, "NAK: Read request from U20"},
           Case{WdiPeer::ArrayReply, ErrorKind::Protocol, "protocol error: expected single data but got array data"},
           Case{WdiPeer::ShortReply, ErrorKind::Protocol, "protocol error: reply too short: 2 bytes"},
           Case{WdiPeer::BadByteOrder, ErrorKind::Transport, "transport error: unsupported byte order: 98"},
           Case{WdiPeer::BadChecksum, ErrorKind::Transport, "transport error: checksum error"},
           Case{WdiPeer::ZeroLength, ErrorKind::Transport, "transport error: invalid frame length: 0"},
       }) {
    // A fresh connection each time: a bad frame leaves the stream out of step.
    Connect();
    peer_.Fault(c.fault);
    auto [values, f] = session_->ReadRequest(Request{'U', 20, 1, 0, kInt16});
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->kind, c.kind) << c.text;
    EXPECT_EQ(f->Text(), c.text);
    EXPECT_TRUE(values.empty());
  }
  // A refused write.
  peer_.Fault(WdiPeer::Nak);
  auto f = session_->WriteRequest(Request{'U', 50, 1, 0, kInt32}, {1});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text(), "NAK: Write request to U50");
}

TEST_F(WdiSession, ASilentOrVanishingSensorFailsTheTransport) {
  Connect(std::chrono::milliseconds(200));
  peer_.Fault(WdiPeer::Silent);
  const auto start = std::chrono::steady_clock::now();
  auto [values, f] = session_->ReadRequest(Request{'U', 20, 1, 0, kInt16});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, ErrorKind::Transport);
  EXPECT_NE(f->Text().find("timeout"), std::string::npos) << f->Text();
  // The clock starts after the connect. 190 ms leaves some slack below the 200 ms timeout, yet a
  // failure that came at once would not pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

  Connect();
  peer_.Fault(WdiPeer::Hangup);
  f = session_->WriteRequest(Request{'U', 50, 1, 0, kInt32}, {1});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, ErrorKind::Transport);

  // After a close nothing more goes out.
  Connect();
  // Close returns an empty text on success, also when the stream is already closed.
  EXPECT_EQ(stream_->Close(), "");
  EXPECT_EQ(stream_->Close(), "");
  f = session_->WriteRequest(Request{'U', 50, 1, 0, kInt32}, {1});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, ErrorKind::Transport);
}

}  // namespace wdiprotocoltest
