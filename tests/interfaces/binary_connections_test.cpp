// Binary-protocol connections through the C boundary against a scripted
// binary device over loopback TCP: generic commands with and without
// message ids, error replies and their check, pre-emption, range checks of
// command and device numbers, and the two binary events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dto/error_data.h"
#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "support/binary_peer.h"
#include "support/host_calls.h"

namespace binaryconnectionstest {
using namespace testsupport;
using namespace std::chrono_literals;

// Drives binary-protocol connections through path-addressed calls and checks both what comes back
// to the host and what reached the wire. A test that needs replies gives a BinaryPeer a handler
// before opening, since the handler decides how each packet is answered. Open connects to that
// peer and records the id, Command builds a request, and Send returns the one reply. Packets that
// answer no request surface through the event sink held in events_. TearDown frees the recorded
// connections, so a connection opened by any other route has to be added to opened_ by hand.
class BinaryConnections : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    events_ = &HostEvents::Install(mode());
  }
  void TearDown() override {
    // The peer is a local of the test body and is already destroyed here, so freeing must succeed
    // with the other end gone. It must also succeed for an id the test has closed.
    for (int32_t id : opened_) {
      dto::InterfaceEmptyRequest req;
      req.interfaceId = id;
      EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
    }
    QrnModeTest::TearDown();
  }

  int32_t Open(const BinaryPeer& peer, bool ids) {
    dto::OpenBinaryInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = peer.Port();
    req.useMessageIds = ids;
    auto r = CallFor<dto::OpenInterfaceResponse>("binary/interface/open", &req, mode());
    // EXPECT is used because ASSERT needs a function returning void. After a failed open the test
    // therefore goes on, with an id that is not recorded for freeing.
    EXPECT_TRUE(r.ok()) << r.message();
    if (r.ok()) opened_.push_back(r.record.interfaceId);
    return r.record.interfaceId;
  }

  // The timeout is in seconds. A negative one is expected to give the half-second default, as the
  // timeout test checks.
  static dto::GenericBinaryRequest Command(int32_t id, int32_t device, int32_t command, int32_t data,
                                           bool check = false, double timeout = 0) {
    dto::GenericBinaryRequest req;
    req.interfaceId = id;
    req.device = device;
    // The cast lets a test put in any number, including 276 and -1, which the range test needs.
    req.command = static_cast<dto::BinaryCommandCode>(command);
    req.data = data;
    req.checkErrors = check;
    req.timeout = timeout;
    return req;
  }
  // Taken by value so that callers can pass a temporary and the call still gets the address of a
  // live object.
  CallResult<dto::BinaryMessage> Send(dto::GenericBinaryRequest req) {
    return CallFor<dto::BinaryMessage>("binary/interface/generic_command", &req, mode());
  }

  HostEvents* events_ = nullptr;
  std::vector<int32_t> opened_;
};

// Answers each packet with the same command and data + 1, echoing the id.
BinaryPeer::Handler Echo(bool ids) {
  return [ids](const PeerPacket& p) {
    // With ids the data is read as 24 bits, without them as 32, so the flag must match the one the
    // connection was opened with. An id of -1 builds the reply without one.
    const int32_t data = ids ? p.data24() : p.data32();
    return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), p.command(), data + 1, ids ? p.id() : -1))};
  };
}

TEST_P(BinaryConnections, GenericCommandWithAndWithoutMessageIds) {
  for (bool ids : {false, true}) {
    SCOPED_TRACE(ids ? "with ids" : "without ids");
    auto peer = BinaryPeer::Tcp();
    peer->OnPacket(Echo(ids));
    const int32_t id = Open(*peer, ids);
    // The peer adds one to the data, so 41 goes out and 42 comes back. A reply of 42 shows that
    // the answer came from the peer and is not the request handed back.
    auto r = Send(Command(id, 3, 60, 41));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.record.deviceAddress, 3);
    EXPECT_EQ(r.record.command, 60);
    EXPECT_EQ(r.record.data, 42);
    // Stops the test before the index below could read an empty list.
    ASSERT_EQ(peer->Received().size(), 1u);
    const PeerPacket sent = peer->Received()[0];
    EXPECT_EQ(sent.device(), 3);
    EXPECT_EQ(sent.command(), 60);
    if (ids) {
      EXPECT_EQ(sent.data24(), 41);
      // Ids are expected to start at 1, so a packet carrying 0 fails here.
      EXPECT_GE(sent.id(), 1);
    } else {
      EXPECT_EQ(sent.data32(), 41);
    }
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    auto text = CallFor<dto::StringResponse>("interface/to_string", &req, mode());
    EXPECT_EQ(text.record.value, "Connection " + std::to_string(id) + " (Binary TCP: 127.0.0.1)");
    EXPECT_TRUE(CallFor<dto::BoolResponse>("interface/get_is_open", &req, mode()).record.value);
  }
}

TEST_P(BinaryConnections, ErrorRepliesFailOnlyWhenChecked) {
  auto peer = BinaryPeer::Tcp();
  peer->OnPacket([](const PeerPacket& p) {
    return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), 255, p.command()))};  // error code = command
  });
  const int32_t id = Open(*peer, false);
  // Without the check an error reply is an ordinary message: the call succeeds and the caller sees
  // command 255 with the error code as its data.
  auto plain = Send(Command(id, 1, 20, 5000));
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(plain.record.command, 255);
  EXPECT_EQ(plain.record.data, 20);

  dto::GenericBinaryRequest req = Command(id, 1, 20, 5000, true);
  // CallPath keeps the whole answer, from which both the error envelope and the exception record
  // are read.
  Answer a = CallPath("binary/interface/generic_command", &req, mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::BinaryCommandFailed);
  EXPECT_EQ(a.envelope.errorMessage, "Command 20 with data 5000 resulted in error code 20.");
  dto::ExceptionsBinaryCommandFailedExceptionData detail;
  a.Record(detail, mode());
  EXPECT_EQ(detail.responseData, 20);

  auto many = CallFor<dto::BinaryMessageCollection>("binary/interface/generic_command_multi_response",
                                                    &req, mode());
  // The request still has checkErrors set, so the collecting call must fail too and not return the
  // error reply as a collected message.
  EXPECT_EQ(many.error(), dto::Errors::BinaryCommandFailed);
}

TEST_P(BinaryConnections, CommandAndDeviceNumbersOutsideOneByteAreRefused) {
  auto peer = BinaryPeer::Tcp();
  peer->OnPacket(Echo(false));
  const int32_t id = Open(*peer, false);
  // 276 would go out as 20 (move absolute), device 257 as device 1.
  for (auto [device, command] : {std::pair{1, 276}, {1, -1}, {257, 20}, {-1, 20}}) {
    dto::GenericBinaryRequest req = Command(id, device, command, 1);
    // The range check has to hold on each sending path, including the one that waits for no reply.
    for (const char* path : {"binary/interface/generic_command",
                             "binary/interface/generic_command_no_response",
                             "binary/interface/generic_command_multi_response"}) {
      Answer a = CallPath(path, &req, mode());
      EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidArgument) << path << " " << device << "/" << command;
    }
  }
  // A packet sent by mistake could still be on its way, so the peer gets time to receive it before
  // its list is checked for emptiness.
  std::this_thread::sleep_for(kNotYet);
  EXPECT_TRUE(peer->Received().empty());
}

TEST_P(BinaryConnections, TimeoutsNoResponseAndCollection) {
  auto peer = BinaryPeer::Tcp();
  peer->OnPacket([](const PeerPacket& p) {
    if (p.command() == 54) return BinaryAnswers{};  // never answered
    if (p.device() == 0) {  // every device of the chain answers
      return BinaryAnswers{PeerAnswer(PacketBytes(1, p.command(), 11)),
                           PeerAnswer(PacketBytes(2, p.command(), 22), 20ms)};
    }
    return BinaryAnswers{};
  });
  const int32_t id = Open(*peer, false);

  auto start = std::chrono::steady_clock::now();
  // The timeout is 1.5 ms. The 300 ms bound leaves room for a slow machine and still lies clearly
  // below the default.
  EXPECT_EQ(Send(Command(id, 1, 54, 0, false, 0.0015)).error(), dto::Errors::RequestTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);  // not the 0.5 s default
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(Command(id, 1, 54, 0, false, -1)).error(), dto::Errors::RequestTimeout);
  // Allows 50 ms of slack below the 500 ms default.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);

  // The second device answers 20 ms late, so the call must go on collecting after the first reply.
  // The 0.2 s timeout leaves ample room for both.
  dto::GenericBinaryRequest all = Command(id, 0, 50, 0, false, 0.2);
  auto many = CallFor<dto::BinaryMessageCollection>("binary/interface/generic_command_multi_response",
                                                    &all, mode());
  ASSERT_TRUE(many.ok()) << many.message();
  ASSERT_EQ(many.record.messages.size(), 2u);
  EXPECT_EQ(many.record.messages[0]->deviceAddress, 1);
  EXPECT_EQ(many.record.messages[1]->data, 22);

  dto::GenericBinaryRequest quiet = Command(id, 4, 1, 0);
  // The peer has already recorded the three earlier requests, so the wait below is for a count one
  // higher, not for any packet.
  const size_t before = peer->Received().size();
  ASSERT_TRUE(CallPath("binary/interface/generic_command_no_response", &quiet, mode()).ok());
  ASSERT_TRUE(peer->WaitForPackets(before + 1));
  EXPECT_EQ(peer->Received().back().device(), 4);
}

// The answer of an asynchronous qrn_call, delivered on a library thread.
struct AsyncAnswer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // A copy built inside the callback, because the test decodes it later on its own thread.
  Bytes whole;
};
void StoreAnswer(void* buffer, long long tag) {
  // The tag is the address of the caller's AsyncAnswer, which must stay alive until the callback
  // has run.
  auto* a = reinterpret_cast<AsyncAnswer*>(tag);
  Parts p = Split(buffer);
  std::lock_guard lock(a->mu);
  a->whole = MakeBuffer(p.parts);
  a->done = true;
  // Notifying under the lock keeps the waiter from returning and destroying the condition variable
  // while this call still uses it.
  a->cv.notify_all();
}

TEST_P(BinaryConnections, AReplyToALaterMovementPreEmptsTheEarlierOne) {
  auto peer = BinaryPeer::Tcp();
  peer->OnPacket([](const PeerPacket& p) {
    if (p.command() == 20) return BinaryAnswers{};  // the first move never completes
    return BinaryAnswers{PeerAnswer(PacketBytes(p.device(), p.command(), 777))};
  });
  const int32_t id = Open(*peer, false);

  AsyncAnswer first;
  // Five seconds is far longer than the test needs, so the move ends by pre-emption and not by its
  // own timeout.
  dto::GenericBinaryRequest move = Command(id, 1, 20, 1000, false, 5);
  Bytes request = Request("binary/interface/generic_command", &move, mode());
  Qrn().call(request.data(), reinterpret_cast<long long>(&first), StoreAnswer, 1);
  // The move must be on the wire before the next command goes out, or there would be no earlier
  // command to pre-empt.
  ASSERT_TRUE(peer->WaitForPackets(1));

  auto second = Send(Command(id, 1, 21, 5));
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second.record.data, 777);

  std::unique_lock lock(first.mu);
  // The callback may already have run by now. The predicate then sees done and returns without
  // waiting for a notification.
  ASSERT_TRUE(first.cv.wait_for(lock, kEventually, [&] { return first.done; }));
  Answer a = Decode(first.whole.data(), mode());
  EXPECT_EQ(a.envelope.errorType, dto::Errors::CommandPreempted);
  EXPECT_EQ(a.envelope.errorMessage,
            "Command 20 was pre-empted by a subsequent command or interrupted by the device.");
}

TEST_P(BinaryConnections, ReplyOnlyAndUnclaimedPacketsBecomeEvents) {
  auto peer = BinaryPeer::Tcp();
  peer->OnPacket(Echo(false));
  const int32_t id = Open(*peer, false);
  // A full round trip proves the peer has its end of the connection before it sends unasked
  // packets.
  ASSERT_TRUE(Send(Command(id, 1, 60, 0)).ok());  // connected
  // The negative value checks that the sign survives the way into the event.
  peer->Send(PacketBytes(2, 10, -300));  // manual move tracking
  peer->Send(PacketBytes(3, 54, 99));    // a reply nobody waits for
  ASSERT_TRUE(events_->WaitForCount("binary/interface/reply_only", 1));
  ASSERT_TRUE(events_->WaitForCount("binary/interface/unknown_response", 1));
  auto only = events_->Get<dto::BinaryReplyOnlyEventWrapper>("binary/interface/reply_only");
  EXPECT_EQ(only.interfaceId, id);
  EXPECT_EQ(only.sessionId, 0);
  EXPECT_EQ(only.reply->deviceAddress, 2);
  EXPECT_EQ(only.reply->command, 10);
  EXPECT_EQ(only.reply->data, -300);
  auto unknown =
      events_->Get<dto::UnknownBinaryResponseEventWrapper>("binary/interface/unknown_response");
  EXPECT_EQ(unknown.interfaceId, id);
  EXPECT_EQ(unknown.unknownResponse->deviceAddress, 3);
  EXPECT_EQ(unknown.unknownResponse->command, 54);
  EXPECT_EQ(unknown.unknownResponse->data, 99);

  // Close ends it like an ASCII connection; binary connections do not reopen.
  dto::InterfaceEmptyRequest req;
  req.interfaceId = id;
  ASSERT_TRUE(CallPath("interface/close", &req, mode()).ok());
  // Counted without waiting, so the event must have been delivered by the time close returns, and
  // exactly once.
  EXPECT_EQ(events_->Count("interface/disconnected"), 1u);
  EXPECT_EQ(CallPath("interface/reopen", &req, mode()).envelope.errorMessage,
            "This type of connection cannot be reopened.");
}

TEST_P(BinaryConnections, ProtocolSpecificPathsRefuseTheOtherProtocol) {
  auto peer = BinaryPeer::Tcp();
  const int32_t id = Open(*peer, false);
  dto::InterfaceEmptyRequest req;
  req.interfaceId = id;
  // The request carries just an interface id, even for generic_command. The refusal has to come
  // from the kind of connection, not from the other fields.
  for (const char* path : {"interface/get_timeout", "interface/reset_ids",
                           "interface/get_checksum_enabled", "interface/generic_command"}) {
    EXPECT_EQ(CallPath(path, &req, mode()).envelope.errorType, dto::Errors::InvalidOperation) << path;
  }

  dto::OpenInterfaceRequest mock;
  mock.interfaceType = dto::InterfaceType::Mock;
  auto ascii = CallFor<dto::OpenInterfaceResponse>("interface/open", &mock, mode());
  ASSERT_TRUE(ascii.ok());
  // This connection did not go through Open, so it is recorded here for TearDown to free.
  opened_.push_back(ascii.record.interfaceId);
  dto::GenericBinaryRequest binary = Command(ascii.record.interfaceId, 1, 1, 0);
  EXPECT_EQ(Send(binary).error(), dto::Errors::InvalidOperation);
}

// Runs each test twice, with requests and replies encoded as BSON in mode 0 and as JSON in mode 1.
INSTANTIATE_TEST_SUITE_P(Modes, BinaryConnections, ::testing::Values(0, 1), ModeName);

}  // namespace binaryconnectionstest
