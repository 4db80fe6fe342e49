#include "communication/request_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "communication/binary_request_manager.h"
#include "communication/transports.h"
#include "logging/log.h"
#include "support/absent_device_holds.h"
#include "support/binary_peer.h"
#include "support/case_table.h"
#include "support/device_link.h"
#include "support/gate.h"
#include "support/idle_io.h"
#include "support/log_capture.h"
#include "support/refusing_resource.h"
#include "support/silent_peer.h"
#include "utils/format.h"

namespace {

using namespace std::chrono_literals;
using communication::Command;
using communication::RequestOptions;
using communication::Response;
using communication::ResponseType;
using testsupport::AsciiPeer;
using testsupport::DeviceLink;
using Clock = std::chrono::steady_clock;

using testsupport::Sum;

RequestOptions Options(bool collect, std::chrono::milliseconds timeout) {
  RequestOptions o;
  o.CollectMultiple = collect;
  o.Timeout = timeout;
  return o;
}

// How late a deadline may pass on a loaded machine and still count as on time.
constexpr auto kSlack = 400ms;

class RequestsOverTransports : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(TcpAndSerial, RequestsOverTransports, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Serial"; });

TEST_P(RequestsOverTransports, RequestGetsItsReplyWithIdsAndChecksums) {
  auto link = DeviceLink::Open(GetParam());
  link->peer->On("get pos", {testsupport::Ok("1234")});
  link->peer->On(2, "get pos", {testsupport::Ok("-5")});
  link->peer->SetDevices({1, 2});

  auto [replies, err] = link->requests->Request({1, 0, 0, "get pos"});
  ASSERT_EQ(err, nullptr) << err->String();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Render(),
            "&{Type:0 Device:1 Axis:0 ID:0 ReplyFlag:OK Status:IDLE WarningFlag:-- Data:1234 "
            "IsToBeContinued:false IsContinuation:false}");

  auto [second, err2] = link->requests->Request({2, 1, 55, "get pos"});
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(second[0].ID, 1);  // the caller's id is replaced
  EXPECT_EQ(second[0].Data, "-5");
  EXPECT_EQ(link->peer->Lines(),
            (std::vector<std::string>{Sum("/1 0 00 get pos"), Sum("/2 1 01 get pos")}));
}

// A device that drops the link mid-request: the end of the read loop ends
// the request at once with the loop's failure, long before its own time
// limit, and the loop reports the failure.
TEST_P(RequestsOverTransports, PeerDisconnectingMidRequestEndsItAtOnce) {
  auto link = DeviceLink::Open(GetParam());
  link->peer->On("get pos", {testsupport::Disconnect()});
  const auto start = Clock::now();
  auto [replies, err] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 5000ms));
  const auto took = Clock::now() - start;
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::ConnectionFailed);
  EXPECT_LT(took, kSlack);

  ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->Ended().empty(); }));
  EXPECT_EQ(link->events->Ended()[0]->Type(), dto::Errors::ConnectionFailed);
  EXPECT_EQ(link->events->Ended()[0]->Message(), err->Message());
  ASSERT_FALSE(link->events->Errors().empty());
  EXPECT_EQ(link->events->Errors()[0]->Type(), dto::Errors::ConnectionFailed);
  EXPECT_FALSE(link->requests->IsRunning());

  // Whatever the transport still takes, nothing reads the answer: a later
  // request ends at once too, with a failure.
  const auto later = Clock::now();
  auto [none, lerr] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 5000ms));
  ASSERT_NE(lerr, nullptr);
  EXPECT_LT(Clock::now() - later, kSlack);
}

TEST_P(RequestsOverTransports, ClosingWakesTheReadLoopAndLaterRequestsFailAtOnce) {
  auto link = DeviceLink::Open(GetParam());
  ASSERT_TRUE(link->requests->IsRunning());
  const auto start = Clock::now();
  ASSERT_EQ(link->io->Close(), nullptr);
  ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->Ended().empty(); }, 1s));
  EXPECT_LT(Clock::now() - start, kSlack);
  link->requests->WaitToStop();
  EXPECT_FALSE(link->requests->IsRunning());
  EXPECT_EQ(link->events->Ended()[0]->Type(), dto::Errors::ConnectionClosed);

  const auto sent = Clock::now();
  auto [replies, err] = link->requests->Request({1, 0, 0, "get pos"});
  EXPECT_LT(Clock::now() - sent, kSlack);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::ConnectionClosed);
  EXPECT_EQ(err->Message(), "Connection has been closed");
  // The failed send is reported to the owner too, on a worker.
  EXPECT_TRUE(link->events->WaitFor([&] { return link->events->Errors().size() >= 2; }));
}

// Callers that wait read the transport themselves once the read loop steps
// aside (it does after a read while a request waits; here after a reply
// nobody asked for). Whoever reads, every message reaches its own request,
// and alerts and unclaimed replies reach the owner in the order they came.
class CallersReading {
 public:
  explicit CallersReading(bool tcp) : link(DeviceLink::Open(tcp)) {
    link->peer->On("wait a", {});
    link->peer->On("wait b", {});
    link->peer->On("wait c", {});
  }
  // Starts a request that waits for an answer the test sends itself, once
  // its line has reached the device.
  std::future<std::pair<std::vector<Response>, errors::Err>> Start(const std::string& command,
                                                                    std::chrono::milliseconds limit) {
    const size_t lines = link->peer->Lines().size();
    auto pending = std::async(std::launch::async, [this, command, limit] {
      return link->requests->Request({1, 0, 0, command}, Options(false, limit));
    });
    EXPECT_TRUE(link->peer->WaitForLines(lines + 1));
    return pending;
  }
  // A reply nobody waits for: the loop reads it and steps aside.
  void StepAside() {
    const size_t unknown = link->events->Unknown().size();
    link->peer->SendWithChecksum("@01 0 42 OK IDLE -- x");
    EXPECT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() > unknown; }));
  }
  std::unique_ptr<DeviceLink> link;
};

TEST_P(RequestsOverTransports, WhoeverReadsEveryMessageReachesItsRequestOrTheOwner) {
  CallersReading t(GetParam());
  auto a = t.Start("wait a", 5000ms);  // id 0
  t.StepAside();
  auto b = t.Start("wait b", 5000ms);  // id 1
  const auto cStart = Clock::now();
  auto c = t.Start("wait c", 300ms);   // id 2: nothing answers it
  t.link->peer->SendWithChecksum("!01 1 IDLE --");
  t.link->peer->SendWithChecksum("@01 0 01 OK IDLE -- b");
  auto [bReplies, bErr] = b.get();
  ASSERT_EQ(bErr, nullptr) << bErr->String();
  EXPECT_EQ(bReplies[0].Data, "b");
  auto [cReplies, cErr] = c.get();
  ASSERT_NE(cErr, nullptr);
  EXPECT_EQ(cErr->Type(), dto::Errors::RequestTimeout);
  EXPECT_LT(Clock::now() - cStart, 300ms + kSlack);
  t.link->peer->SendWithChecksum("@01 0 00 OK IDLE -- a");
  auto [aReplies, aErr] = a.get();
  ASSERT_EQ(aErr, nullptr) << aErr->String();
  EXPECT_EQ(aReplies[0].Data, "a");

  // With nobody waiting, the loop reads again.
  t.link->peer->SendWithChecksum("!01 2 BUSY --");
  t.link->peer->SendWithChecksum("@01 0 07 OK IDLE -- late");
  ASSERT_TRUE(t.link->events->WaitFor(
      [&] { return t.link->events->Alerts().size() == 2 && t.link->events->Unknown().size() == 2; }));
  EXPECT_EQ(t.link->events->Alerts()[0].Axis, 1);
  EXPECT_EQ(t.link->events->Alerts()[1].Axis, 2);
  EXPECT_EQ(t.link->events->Unknown()[0].ID, 42);
  EXPECT_EQ(t.link->events->Unknown()[1].ID, 7);
  EXPECT_TRUE(t.link->events->InvalidPackets().empty());
  EXPECT_TRUE(t.link->requests->IsRunning());
}

// Replies that come together, in one write of the device, are read by the
// caller reading for itself, which wakes the others' callers once it has
// read them (more of them than it wakes in one go) and reads on for its own:
// each gets its own reply at once.
TEST_P(RequestsOverTransports, RepliesArrivingTogetherReachEachCallerAtOnce) {
  CallersReading t(GetParam());
  t.link->peer->OnPrefix("wait ", [](const testsupport::PeerCommand&) { return testsupport::Steps{}; });
  auto reader = t.Start("wait a", 5000ms);  // id 0
  t.StepAside();                            // the caller of id 0 reads
  constexpr int kOthers = 11;
  std::vector<std::future<std::pair<std::vector<Response>, errors::Err>>> others;
  for (int i = 1; i <= kOthers; i++) others.push_back(t.Start("wait " + std::to_string(i), 5000ms));
  std::string together;
  for (int i = kOthers; i >= 1; i--) together += Sum(utils::Sprintf("@01 0 %02d OK IDLE -- r%d", i, i)) + "\n";
  t.link->peer->SendBytes(together);
  for (int i = 1; i <= kOthers; i++) {
    ASSERT_EQ(others[i - 1].wait_for(kSlack), std::future_status::ready) << "id " << i;
    auto [replies, err] = others[i - 1].get();
    ASSERT_EQ(err, nullptr) << err->String();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Data, "r" + std::to_string(i));
  }
  EXPECT_EQ(reader.wait_for(testsupport::kNotYet), std::future_status::timeout);
  t.link->peer->SendWithChecksum("@01 0 00 OK IDLE -- a");
  auto [replies, err] = reader.get();
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(replies.at(0).Data, "a");
  EXPECT_EQ(t.link->events->Unknown().size(), 1u);  // the step aside's
}

// A request that does not collect ends at its first message, even when
// the caller reading for it takes more lines of the same write before it
// wakes that request's caller: the rest of an earlier answer on the id (an
// info of device 1), or another device's reply to the same request to
// every device, goes to the owner.
TEST_P(RequestsOverTransports, APlainRequestEndsAtItsFirstMessageWhatComesWithIt) {
  struct Row {
    const char* what;
    int32_t to;
    const char* first;  // its reply
    const char* with;   // in the same write, right after it
  };
  const Row rows[] = {
      {"to device 1, an info after its reply", 1, "@01 0 01 OK IDLE -- b", "#01 0 01 rest"},
      {"to every device, device 1's info after device 2's reply", 0, "@02 0 01 OK IDLE -- b", "#01 0 01 rest"},
      {"to every device, device 1's reply after device 2's", 0, "@02 0 01 OK IDLE -- b", "@01 0 01 OK IDLE -- b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CallersReading t(GetParam());
    auto reader = t.Start("wait a", 5000ms);  // id 0
    t.StepAside();                            // the caller of id 0 reads
    const size_t lines = t.link->peer->Lines().size();
    auto plain = std::async(std::launch::async, [&] {
      return t.link->requests->Request({row.to, 0, 0, "wait b"}, Options(false, 5000ms));
    });
    ASSERT_TRUE(t.link->peer->WaitForLines(lines + 1));
    t.link->peer->SendBytes(Sum(row.first) + "\n" + Sum(row.with) + "\n");
    ASSERT_EQ(plain.wait_for(kSlack), std::future_status::ready);
    auto [replies, err] = plain.get();
    ASSERT_EQ(err, nullptr) << err->String();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Type, ResponseType::Reply);
    EXPECT_EQ(replies[0].Device, row.to == 0 ? 2 : 1);
    EXPECT_EQ(replies[0].Data, "b");
    ASSERT_TRUE(t.link->events->WaitFor([&] { return t.link->events->Unknown().size() == 2; }));
    const std::vector<Response> unknown = t.link->events->Unknown();
    const Response& other = unknown.at(1);
    EXPECT_EQ(other.Device, 1);
    EXPECT_EQ(other.ID, 1);
    EXPECT_EQ(other.Type, row.with[0] == '#' ? ResponseType::Info : ResponseType::Reply);
    t.link->peer->SendWithChecksum("@01 0 00 OK IDLE -- a");
    EXPECT_EQ(reader.get().second, nullptr);
  }
}

TEST_P(RequestsOverTransports, ACallerReadingForItselfEndsAtItsTimeLimitAndHandsOnTheReading) {
  CallersReading t(GetParam());
  t.link->peer->On("get pos", {testsupport::Ok("7")});
  const auto start = Clock::now();
  auto a = t.Start("wait a", 300ms);
  t.StepAside();
  auto b = t.Start("wait b", 5000ms);
  auto [aReplies, aErr] = a.get();
  ASSERT_NE(aErr, nullptr);
  EXPECT_EQ(aErr->Type(), dto::Errors::RequestTimeout);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 300ms + kSlack);
  // The request still waiting gets its answer, and so do later ones.
  t.link->peer->SendWithChecksum("@01 0 01 OK IDLE -- b");
  auto [bReplies, bErr] = b.get();
  ASSERT_EQ(bErr, nullptr) << bErr->String();
  EXPECT_EQ(bReplies[0].Data, "b");
  auto [replies, err] = t.link->requests->Request({1, 0, 0, "get pos"});
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(replies[0].Data, "7");
}

TEST_P(RequestsOverTransports, ClosingWakesACallerReadingForItselfAtOnce) {
  CallersReading t(GetParam());
  auto a = t.Start("wait a", 5000ms);
  t.StepAside();
  auto b = t.Start("wait b", 5000ms);
  const auto start = Clock::now();
  ASSERT_EQ(t.link->io->Close(), nullptr);
  for (auto* pending : {&a, &b}) {
    auto [replies, err] = pending->get();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::ConnectionClosed);
  }
  EXPECT_LT(Clock::now() - start, kSlack);
  ASSERT_TRUE(t.link->events->WaitFor([&] { return !t.link->events->Ended().empty(); }, 1s));
  EXPECT_LT(Clock::now() - start, kSlack);
  t.link->requests->WaitToStop();
  EXPECT_FALSE(t.link->requests->IsRunning());
  EXPECT_EQ(t.link->events->Ended()[0]->Type(), dto::Errors::ConnectionClosed);
}

// Between the end of a read loop and its restart nothing reads the
// connection, even once its transport has been replaced: a request made
// then fails with the loop's failure and sends nothing (the device would
// act on a command its caller was told failed, and the answer would hold
// the request's id). After the restart requests are served again, the next
// one on id 0.
TEST(RequestManager, ReopenedTransportServesRequestsAgain) {
  auto link = DeviceLink::Tcp();
  link->peer->On("get pos", {testsupport::Ok("7")});
  link->io->Close();
  link->requests->WaitToStop();
  auto [conn, err] = communication::OpenTCP("127.0.0.1", link->peer->Port());
  ASSERT_EQ(err, nullptr);
  link->protocol->ReplacePort(conn);
  link->io = conn;

  link->requests->ResetIDs();
  auto [none, downErr] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 2000ms));
  ASSERT_NE(downErr, nullptr);
  EXPECT_EQ(downErr->Type(), dto::Errors::ConnectionClosed);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(link->peer->Lines().empty());

  ASSERT_EQ(link->requests->Restart(), nullptr);
  link->requests->ResetIDs();
  auto [replies, rerr] = link->requests->Request({1, 0, 0, "get pos"});
  ASSERT_EQ(rerr, nullptr) << rerr->String();
  EXPECT_EQ(replies[0].Data, "7");
  EXPECT_EQ(link->peer->Lines(), std::vector<std::string>{Sum("/1 0 00 get pos")});
}

// A send to a transport closed before it began went nowhere: its request
// owes nothing. A host calling on every id while the link is down leaves
// them free for when the link is open again, where the next request is
// served at once, on id 0.
TEST(RequestManager, SendsToAClosedTransportOweNothing) {
  auto link = DeviceLink::Tcp();
  link->peer->On("get pos", {testsupport::Ok("7")});
  link->io->Close();
  ASSERT_TRUE(link->requests->WaitToStop());
  for (int i = 0; i < communication::RequestManager::kIdCount; i++) {
    auto [none, err] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 500ms));
    ASSERT_NE(err, nullptr);
    ASSERT_EQ(err->Type(), dto::Errors::ConnectionClosed) << i << ": " << err->String();
  }
  auto [conn, err] = communication::OpenTCP("127.0.0.1", link->peer->Port());
  ASSERT_EQ(err, nullptr);
  link->protocol->ReplacePort(conn);
  link->io = conn;
  ASSERT_EQ(link->requests->Restart(), nullptr);
  link->requests->ResetIDs();
  auto [replies, rerr] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 1000ms));
  ASSERT_EQ(rerr, nullptr) << rerr->String();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Data, "7");
  EXPECT_EQ(replies[0].ID, 0);
}

TEST(RequestManager, CollectingFromOneDeviceEndsAtTheBareHeaderReply) {
  auto link = DeviceLink::Tcp();
  link->peer->On("storage print",
                 {testsupport::Ok(), testsupport::Info("set a 1"), testsupport::Info("set b 2")});
  link->requests->ResetIDs();
  for (int i = 0; i < 7; i++) link->requests->Request({1, 0, 0, ""});
  link->peer->WaitForLines(7);

  const auto start = Clock::now();
  auto [replies, err] = link->requests->Request({1, 0, 0, "storage print"}, Options(true, 2000ms));
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_LT(Clock::now() - start, 1000ms);  // ended by the reply, not by silence
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].Type, ResponseType::Reply);
  EXPECT_EQ(replies[1].Data, "set a 1");
  EXPECT_EQ(replies[2].Data, "set b 2");
  auto lines = link->peer->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], Sum("/1 0 07 storage print"));
  EXPECT_EQ(lines.back(), Sum("/1 0 07"));
  // The reply to the bare header was the end marker, not an unknown reply.
  EXPECT_FALSE(link->events->WaitFor([&] { return !link->events->Unknown().empty(); }, 100ms));
}

TEST(RequestManager, CollectingFromAllDevicesEndsAfterSilence) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2, 3});
  const auto start = Clock::now();
  auto [replies, err] = link->requests->Request({0, 0, 0, ""}, Options(true, 200ms));
  const auto took = Clock::now() - start;
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(replies[i].Device, i + 1);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 200ms + kSlack);
  // No bare header goes to device 0.
  EXPECT_EQ(link->peer->Lines(), std::vector<std::string>{Sum("/0 0 00")});

  link->peer->SetDevices({});
  auto [none, timeout] = link->requests->Request({0, 0, 0, ""}, Options(true, 100ms));
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->Type(), dto::Errors::RequestTimeout);
}

// A device that goes on answering one request: the request is abandoned at
// the first message past a bound, with InvalidData, rather than holding
// all of it; what follows goes to the owner as unknown, and the connection
// serves the next request as before.
TEST(RequestManager, AnswersPastTheirBoundAbandonTheRequest) {
  using communication::RequestManager;
  struct Case {
    const char* name;
    int32_t device;  // 0: a broadcast, collected until silence
    size_t infos;    // after the first reply
    size_t replies;  // in all
    size_t infoBytes;
  };
  const Case cases[] = {
      {"replies", 0, 0, RequestManager::kMostRepliesPerRequest + 3, 1},
      {"messages", 1, RequestManager::kMostMessagesPerRequest + 3, 1, 1},
      {"bytes", 1, RequestManager::kMostBytesPerRequest / 500000 + 3, 1, 500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = DeviceLink::Tcp();
    link->peer->OnPrefix("flood", [&c](const testsupport::PeerCommand&) {
      testsupport::Steps steps;
      for (size_t i = 0; i < c.replies; i++) steps.push_back(testsupport::Ok(std::to_string(i)));
      for (size_t i = 0; i < c.infos; i++) steps.push_back(testsupport::Info(std::string(c.infoBytes, 'x')));
      return steps;
    });
    link->peer->On("get pos", {testsupport::Ok("12")});
    auto [messages, err] = link->requests->Request({c.device, 0, 0, "flood"}, Options(true, 20s));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::InvalidData) << err->String();
    EXPECT_NE(err->Message().find(c.name), std::string::npos) << err->Message();
    EXPECT_TRUE(messages.empty());
    // Whatever the device still sends after the bound is nobody's.
    EXPECT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() >= 2; }, 20s));

    auto [pos, posErr] = link->requests->Request({1, 0, 0, "get pos"});
    ASSERT_EQ(posErr, nullptr) << posErr->String();
    EXPECT_EQ(pos[0].Data, "12");
    // Nor does a later request that ends at the reply to its bare header
    // end with the abandoned one's failure.
    auto [collected, collectErr] = link->requests->Request({1, 0, 0, "get pos"}, Options(true, 5s));
    ASSERT_EQ(collectErr, nullptr) << collectErr->String();
    ASSERT_EQ(collected.size(), 1u);
    EXPECT_EQ(collected[0].Data, "12");
  }
}

TEST(RequestManager, TimeoutsEndOnTime) {
  auto link = DeviceLink::Tcp();
  link->peer->On("get pos", {});  // silence
  link->peer->On("", {});         // even to the bare header that ends a collection
  link->requests->SetDefaultTimeout(150ms);
  struct Case {
    const char* name;
    std::optional<RequestOptions> options;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {"explicit", Options(false, 80ms), 80ms},
      {"zero means the manager's default", Options(false, 0ms), 150ms},
      {"no options", std::nullopt, 150ms},
      {"collecting with nothing arriving", Options(true, 120ms), 120ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto [replies, err] = link->requests->Request({1, 0, 0, "get pos"}, c.options);
    const auto took = Clock::now() - start;
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::RequestTimeout);
    EXPECT_GE(took, c.expected);
    EXPECT_LT(took, c.expected + kSlack);
  }
  link->requests->SetDefaultTimeout(-5ms);
  EXPECT_EQ(link->requests->GetDefaultTimeout(), std::chrono::seconds(1));
}

TEST(RequestManager, CollectingRestartsTheTimerOnEveryMessage) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2});
  link->peer->On(1, "", {testsupport::Delay(400ms), testsupport::Ok()});
  link->peer->On(2, "", {testsupport::Delay(800ms), testsupport::Ok()});
  // Each device answers within 600 ms of the previous message (with 200 ms
  // to spare on a loaded machine), though the last answer comes later than
  // one time limit after the request.
  auto [replies, err] = link->requests->Request({0, 0, 0, ""}, Options(true, 600ms));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(replies.size(), 2u);
}

TEST(RequestManager, LateReplyGoesToUnknownAndNeverToALaterRequest) {
  auto link = DeviceLink::Tcp();
  link->peer->On("slow", {testsupport::Delay(300ms), testsupport::Ok("late")});
  link->peer->On("quick", {testsupport::Delay(400ms), testsupport::Ok("quick")});
  auto [none, err] = link->requests->Request({1, 0, 0, "slow"}, Options(false, 100ms));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::RequestTimeout);

  // The next request would reuse id 0; it is still waiting when the late
  // reply for id 0 arrives.
  link->requests->ResetIDs();
  auto [replies, qerr] = link->requests->Request({1, 0, 0, "quick"}, Options(false, 2000ms));
  ASSERT_EQ(qerr, nullptr) << qerr->String();
  EXPECT_EQ(replies[0].Data, "quick");
  ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->Unknown().empty(); }));
  EXPECT_EQ(link->events->Unknown()[0].Data, "late");
  EXPECT_EQ(link->events->Unknown()[0].ID, 0);
}

// A request that got an info first (not a reply) holds its id back as well:
// the rest of its answer may still come.
TEST(RequestManager, IdIsHeldBackAfterAFirstMessageThatIsNoReply) {
  auto link = DeviceLink::Tcp();
  // The reply comes late enough that the request has surely ended on the
  // info, even on a loaded machine.
  link->peer->On("print", {testsupport::Info("a"), testsupport::Delay(500ms), testsupport::Ok("late")});
  auto [none, err] = link->requests->Request({1, 0, 0, "print"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidResponse);

  link->requests->ResetIDs();
  link->peer->On("quick", {testsupport::Delay(300ms), testsupport::Ok("quick")});
  auto [replies, qerr] = link->requests->Request({1, 0, 0, "quick"});
  ASSERT_EQ(qerr, nullptr) << qerr->String();
  EXPECT_EQ(replies[0].ID, 1);
  EXPECT_EQ(replies[0].Data, "quick");
  ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->Unknown().empty(); }));
  EXPECT_EQ(link->events->Unknown()[0].ID, 0);
  EXPECT_EQ(link->events->Unknown()[0].Data, "late");
}

// The held-ids text: fewer than 100 requests pending, every id owed.
constexpr const char* kIdsHeld =
    "No request id is free: the ids are held for replies the devices still owe to requests that ended; try "
    "again once they have answered or in a few seconds";

// Ids of requests to device 1 that ended before their answer came are owed
// the rest of it by device 1. After 100 such requests no id serves device 1:
// its next request waits for one within its time limit and is refused with
// the held-ids text, having sent nothing. Device 2 owes nothing and is
// served. A late reply frees its id at once, and a request waiting for an
// id then goes out on it and gets its own answer.
TEST(RequestManager, LostAnswersHoldIdsFromTheirDeviceOnly) {
  struct Case {
    const char* name;
    std::vector<testsupport::PeerStep> answer;
    dto::Errors expected;
    std::chrono::milliseconds timeout;  // long where the answer ends the request
  };
  // An info first ends the request at once; silence ends it at its time-out.
  const Case cases[] = {
      {"first message no reply", {testsupport::Info("a")}, dto::Errors::InvalidResponse, 5000ms},
      {"time-out", {}, dto::Errors::RequestTimeout, 10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = DeviceLink::Tcp();
    link->peer->SetDevices({1, 2});
    link->peer->On("lost", c.answer);
    link->peer->On("get pos", {testsupport::Ok("3")});
    for (int i = 0; i < communication::RequestManager::kIdCount; i++) {
      auto [none, err] = link->requests->Request({1, 0, 0, "lost"}, Options(false, c.timeout));
      ASSERT_NE(err, nullptr);
      ASSERT_EQ(err->Type(), c.expected) << err->Message();
      ASSERT_TRUE(link->peer->WaitForLines(static_cast<size_t>(i) + 1));
      ASSERT_EQ(link->peer->Commands().back().id, i);
    }
    const size_t sent = link->peer->Lines().size();

    const auto began = Clock::now();
    auto [refused, rerr] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 150ms));
    const auto waited = Clock::now() - began;
    ASSERT_NE(rerr, nullptr);
    EXPECT_EQ(rerr->Type(), dto::Errors::OutOfRequestIds);
    EXPECT_EQ(rerr->Message(), kIdsHeld);
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 150ms + kSlack);
    EXPECT_EQ(link->peer->Lines().size(), sent);

    auto [other, oerr] = link->requests->Request({2, 0, 0, "get pos"}, Options(false, 2000ms));
    ASSERT_EQ(oerr, nullptr) << oerr->String();
    EXPECT_EQ(other[0].Device, 2);
    EXPECT_EQ(other[0].ID, 0);

    auto waiting = std::async(std::launch::async, [&] {
      return link->requests->Request({1, 0, 0, "get pos"}, Options(false, 3000ms));
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link->peer->Lines().size(), sent + 1) << "sent without an id to take";
    link->peer->SendWithChecksum("@01 0 57 OK IDLE -- late");
    auto [served, serr] = waiting.get();
    ASSERT_EQ(serr, nullptr) << serr->String();
    EXPECT_EQ(served[0].ID, 57);
    EXPECT_EQ(served[0].Data, "3");
    ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->Unknown().empty(); }));
    EXPECT_EQ(link->events->Unknown()[0].Data, "late");
  }
}

// The device leaves every "echo old-i" unanswered (the test sends those
// replies itself, in order) and answers "echo new" after them, as a device
// answering in order.
void StallOnOldEchoes(AsciiPeer& peer) {
  peer.SetReplyChecksums(false);
  peer.OnPrefix("echo old", [](const testsupport::PeerCommand&) { return testsupport::Steps{}; });
  peer.On("echo new", {testsupport::Delay(300ms), testsupport::Ok("new")});
}

// A device stalls for its first 100 commands, all of which end by their
// time limits, and then answers every command it got, in order. A new
// request to it waits for an id instead of taking one still owed, and its
// answer is its own, never an old reply.
TEST(RequestManager, AStalledDeviceCatchingUpNeverAnswersANewRequestWithAnOldReply) {
  auto link = DeviceLink::Tcp();
  StallOnOldEchoes(*link->peer);
  constexpr int kIds = communication::RequestManager::kIdCount;
  for (int i = 0; i < kIds; i++) {
    auto [none, err] = link->requests->Request({1, 0, 0, "echo old-" + std::to_string(i)}, Options(false, 10ms));
    ASSERT_NE(err, nullptr);
    ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout);
  }
  ASSERT_TRUE(link->peer->WaitForLines(kIds));
  auto fresh = std::async(std::launch::async, [&] {
    return link->requests->Request({1, 0, 0, "echo new"}, Options(false, 3000ms));
  });
  std::this_thread::sleep_for(50ms);
  // The device catches up: every old reply, in order.
  for (int i = 0; i < kIds; i++) {
    char line[64];
    std::snprintf(line, sizeof line, "@01 0 %02d OK IDLE -- old-%d", i, i);
    link->peer->Send(line);
  }
  auto [replies, err] = fresh.get();
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(replies[0].Data, "new");
  ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == kIds; }));
  for (int i = 0; i < kIds; i++) EXPECT_EQ(link->events->Unknown()[i].Data, "old-" + std::to_string(i));
}

// A message on the id of a pending request is taken only when it comes from
// the device the request went to: a reply from another device goes to the
// owner, and a broken continuation from another device fails nothing.
TEST(RequestManager, AMessageFromAnotherDeviceNeverAnswersARequest) {
  struct Case {
    const char* name;
    const char* stray;  // %02d: the request's id
  };
  const Case cases[] = {
      {"reply", "@01 0 %02d OK IDLE -- stray"},
      {"continuation without its start", "#01 0 %02d cont stray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = DeviceLink::Tcp();
    link->peer->SetDevices({1, 2});
    link->peer->On("wait", {});
    auto pending = std::async(std::launch::async, [&] {
      return link->requests->Request({2, 0, 0, "wait"}, Options(false, 3000ms));
    });
    ASSERT_TRUE(link->peer->WaitForLines(1));
    const int32_t id = link->peer->Commands().back().id;
    char line[64];
    std::snprintf(line, sizeof line, c.stray, id);
    link->peer->SendWithChecksum(line);
    ASSERT_TRUE(link->events->WaitFor(
        [&] { return link->events->Unknown().size() + link->events->InvalidPackets().size() == 1; }));
    std::snprintf(line, sizeof line, "@02 0 %02d OK IDLE -- own", id);
    link->peer->SendWithChecksum(line);
    auto [replies, err] = pending.get();
    ASSERT_EQ(err, nullptr) << err->String();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Device, 2);
    EXPECT_EQ(replies[0].Data, "own");
  }
}

// A renumbering is answered from the device's new number; its request takes
// that reply.
TEST(RequestManager, ARenumberingTakesItsReplyFromTheNewNumber) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({5});
  link->peer->OnPrefix("renumber ", [](const testsupport::PeerCommand& c) {
    char line[64];
    std::snprintf(line, sizeof line, "@02 0 %02d OK IDLE -- 0", c.id);
    return testsupport::Steps{testsupport::Raw(line, true)};
  });
  auto [replies, err] = link->requests->Request({5, 0, 0, "renumber 2"}, Options(false, 2000ms));
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(replies[0].Device, 2);
}

// A collection from all devices owes nothing for the devices that answered
// it: after one that device 2 (heard before) left unanswered, the next
// collection passes over its id, requests to device 1 may take it, and
// requests to device 2 may not until device 2's late reply came, which goes
// to the owner.
TEST(RequestManager, ACollectionFromAllDevicesOwesOnlyWhatWasNotAnswered) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2});
  link->peer->On(1, "get x", {testsupport::Ok("b-1")});
  link->peer->On(2, "get x", {testsupport::Ok("b-2")});
  link->peer->On(2, "get x", {}, 1);
  link->peer->On("get pos", {testsupport::Ok("3")});
  // The ids of requests to the device one after another, from ResetIDs on.
  auto ids = [&](int32_t device, int count) {
    link->requests->ResetIDs();
    std::vector<int32_t> got;
    for (int i = 0; i < count; i++) {
      auto [replies, err] = link->requests->Request({device, 0, 0, "get pos"}, Options(false, 2000ms));
      EXPECT_EQ(err, nullptr) << err->String();
      got.push_back(err ? -1 : replies[0].ID);
    }
    return got;
  };
  EXPECT_EQ(ids(2, 1), std::vector<int32_t>{0});
  auto [first, ferr] = link->requests->Request({0, 0, 0, "get x"}, Options(true, 100ms));
  ASSERT_EQ(ferr, nullptr) << ferr->String();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Device, 1);
  EXPECT_EQ(first[0].ID, 1);

  EXPECT_EQ(ids(1, 1), std::vector<int32_t>{0});
  auto [second, serr] = link->requests->Request({0, 0, 0, "get x"}, Options(true, 100ms));
  ASSERT_EQ(serr, nullptr) << serr->String();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].ID, 2);

  EXPECT_EQ(ids(1, 2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(ids(2, 2), (std::vector<int32_t>{0, 2}));
  link->peer->SendWithChecksum("@02 0 01 OK IDLE -- b-late");
  ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == 1; }));
  EXPECT_EQ(link->events->Unknown()[0].Data, "b-late");
  // The rest of device 2's answer to the collection may follow its late
  // reply: the id stays held for device 2 until it has been silent there
  // for the collection's limit (100 ms).
  EXPECT_EQ(ids(2, 2), (std::vector<int32_t>{0, 2}));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ids(2, 2), (std::vector<int32_t>{0, 1}));
}

// 100 collections from all devices, each answered by both devices but the
// first, which device 2 left unanswered: the 101st collection passes over
// the first one's id, so device 2's late reply to the first, coming while
// the 101st collects, goes to the owner and not into the 101st's answer.
TEST(RequestManager, TheHundredAndFirstCollectionNeverTakesTheFirstOnesLateReply) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2});
  link->peer->On(1, "get x", {testsupport::Ok("b-1")});
  link->peer->On(2, "get x", {testsupport::Ok("b-2")});
  link->peer->On(2, "get x", {}, 1);
  // The 101st: device 2 answers late enough that device 2's reply to the
  // first comes while it collects.
  link->peer->On(1, "get y", {testsupport::Ok("y-1")});
  link->peer->On(2, "get y", {testsupport::Delay(300ms), testsupport::Ok("y-2")});
  // Short limits, so that the first one's id is still owed (for 10 s) when
  // the 101st wants one.
  constexpr int kIds = communication::RequestManager::kIdCount;
  for (int i = 0; i < kIds; i++) {
    auto [replies, err] = link->requests->Request({0, 0, 0, "get x"}, Options(true, i == 0 ? 200ms : 30ms));
    // On a loaded machine a reply may come after the short limit; that
    // collection owes it and the 101st passes over its id as well.
    if (i == 0) {
      ASSERT_EQ(err, nullptr) << err->String();
      ASSERT_EQ(replies.size(), 1u);
    }
  }
  auto last = std::async(std::launch::async, [&] {
    return link->requests->Request({0, 0, 0, "get y"}, Options(true, 1000ms));
  });
  ASSERT_TRUE(link->peer->WaitForLines(kIds + 1));
  EXPECT_NE(link->peer->Commands().back().id, 0);
  link->peer->SendWithChecksum("@02 0 00 OK IDLE -- b-0");
  auto [replies, err] = last.get();
  ASSERT_EQ(err, nullptr) << err->String();
  std::vector<std::string> data;
  for (const Response& r : replies) data.push_back(r.Data);
  EXPECT_EQ(data, (std::vector<std::string>{"y-1", "y-2"}));
  ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == 1; }));
  EXPECT_EQ(link->events->Unknown()[0].Data, "b-0");
}

// A collection from all devices that every device answered owes nothing.
// Such collections one after another, past the number of ids, are never
// refused, and a request to one device after them is served.
TEST(RequestManager, CollectionsFromAllDevicesOneAfterAnotherAreNeverRefused) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2});
  link->peer->On("get pos", {testsupport::Ok("3")});
  for (int i = 0; i <= communication::RequestManager::kIdCount; i++) {
    auto [replies, err] = link->requests->Request({0, 0, 0, ""}, Options(true, 30ms));
    // On a loaded machine the first reply may come after the short time
    // limit; that collection fails, and holds its id all the same.
    if (err) {
      ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout) << i << ": " << err->String();
    }
    ASSERT_TRUE(link->peer->WaitForLines(static_cast<size_t>(i) + 1));
    // Ids in turn, the first one again once all were used.
    EXPECT_EQ(link->peer->Commands().back().id, i % communication::RequestManager::kIdCount) << i;
  }
  auto [replies, err] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 2000ms));
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(replies[0].Data, "3");
  EXPECT_EQ(replies[0].ID, 1);
}

// What a request's answer carried: each message's device and data.
std::vector<std::pair<int32_t, std::string>> Carried(const std::vector<Response>& replies) {
  std::vector<std::pair<int32_t, std::string>> carried;
  for (const Response& r : replies) carried.emplace_back(r.Device, r.Data);
  return carried;
}

// The id a request to the device takes right after ResetIDs (it answers
// "get pos"), or -1 when it failed.
int32_t IdAfterReset(DeviceLink& link, int32_t device) {
  link.requests->ResetIDs();
  auto [replies, err] = link.requests->Request({device, 0, 0, "get pos"}, Options(false, 2000ms));
  EXPECT_EQ(err, nullptr) << err->String();
  return err ? -1 : replies[0].ID;
}

// Requests to device 9, absent from the chain, each holding the id it took.
struct AbsentDeviceHolds : testsupport::AbsentDeviceHolds<std::pair<std::vector<Response>, errors::Err>> {
  explicit AbsentDeviceHolds(DeviceLink& link)
      : testsupport::AbsentDeviceHolds<std::pair<std::vector<Response>, errors::Err>>(
            {[&link] { link.io->Close(); },
             [&link] { return link.requests->Request({9, 0, 0, "hang"}, Options(false, 20000ms)); },
             [&link] { return link.peer->Lines().size(); }, [&link](size_t n) { return link.peer->WaitForLines(n); },
             [&link] { return link.peer->Commands().back().id; }}) {}
};

// A late message on an id that an ended request left owed is never taken
// for the answer of a later request: every case sends its late messages
// while, or just before, a later request could take them, and checks that
// the later request got only its own answer and the late ones went to the
// owner. Device 1 answers "get pos" with "1", device 2 with "2", and so on.
TEST(RequestManager, LateMessagesOnOwedIdsNeverAnswerALaterRequest) {
  using Link = DeviceLink;
  using testsupport::Delay;
  using testsupport::Info;
  using testsupport::Ok;
  using testsupport::Steps;
  struct Case {
    const char* name;
    std::vector<int32_t> devices;
    std::function<void(Link&)> run;
    // Waits out a late-reply window: run beside the others.
    bool long_ = false;
  };
  auto pos = [](Link& link) {
    link.peer->OnPrefix("get pos", [](const testsupport::PeerCommand& c) {
      return testsupport::Steps{testsupport::Ok(std::to_string(c.answeringDevice))};
    });
  };
  auto unknownData = [](Link& link, size_t n) {
    EXPECT_TRUE(link.events->WaitFor([&] { return link.events->Unknown().size() >= n; }));
    std::vector<std::string> data;
    for (const Response& r : link.events->Unknown()) data.push_back(r.Data);
    return data;
  };
  // Request "a" to device 1 ends at its reply "A"; then collection "b"
  // from `device` (0: every device) takes the same id: its replies.
  auto collectAfterAReply = [](Link& link, int32_t device, std::vector<Response>* collected) {
    link.requests->ResetIDs();
    auto [a, aerr] = link.requests->Request({1, 0, 0, "a"}, Options(false, 1000ms));
    ASSERT_EQ(aerr, nullptr) << aerr->String();
    EXPECT_EQ(Carried(a), (std::vector<std::pair<int32_t, std::string>>{{1, "A"}}));
    link.requests->ResetIDs();
    auto [b, berr] = link.requests->Request({device, 0, 0, "b"}, Options(true, 400ms));
    ASSERT_EQ(berr, nullptr) << berr->String();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0].ID, a[0].ID);
    *collected = std::move(b);
  };
  // Device 1 answers "slow" on id 0 after its request timed out, with a
  // reply and an info whose continuation comes 800 ms later (or never):
  // true once the reply has come.
  auto lateUnfinished = [&](Link& link, bool ends) {
    link.peer->OnPrefix("slow", [ends](const testsupport::PeerCommand& c) {
      Steps steps{Delay(300ms), Ok("late"), testsupport::Raw(utils::Sprintf("#01 0 %02d part\\", c.id), true)};
      if (ends) {
        steps.push_back(Delay(800ms));
        steps.push_back(testsupport::Raw(utils::Sprintf("#01 0 %02d cont end", c.id), true));
      }
      return steps;
    });
    pos(link);
    EXPECT_EQ(IdAfterReset(link, 1), 0);
    link.requests->ResetIDs();
    auto [none, err] = link.requests->Request({1, 0, 0, "slow"}, Options(false, 100ms));
    EXPECT_NE(err, nullptr);
    return link.events->WaitFor([&] { return !link.events->Unknown().empty(); });
  };
  // Device 2 loses its reply to collection "lost" (L), and answers "late"
  // (A) late, and everything after it in order, behind that answer. Asked
  // meanwhile: device 2 answers a request within L's window, and A, opened
  // 1 s before L's window ends, 2.5 s late. Else it is asked nothing from L
  // until A, opened 250 ms before L's window ends and answered 600 ms late:
  // it has left at L's window's end, but A was opened before that.
  // Collection B, when A's reply is on its way, is answered by its own
  // replies alone.
  auto lostOneReply = [&](Link& link, bool askedMeanwhile) {
    const auto late = askedMeanwhile ? 2500ms : 600ms;
    auto lateDue = std::make_shared<std::atomic<Clock::rep>>(0);
    link.peer->On(1, "lost", {Ok("l1")});
    link.peer->On(2, "lost", {});
    link.peer->On(1, "hang", {});
    link.peer->OnPrefix("late", [lateDue, late](const testsupport::PeerCommand& c) {
      if (c.answeringDevice == 1) return Steps{Ok("a1")};
      lateDue->store((Clock::now() + late).time_since_epoch().count());
      return Steps{Delay(late), Ok("a2")};
    });
    link.peer->OnPrefix("then", [lateDue](const testsupport::PeerCommand& c) {
      if (c.answeringDevice == 1) return Steps{Ok("b1")};
      const auto behind = Clock::time_point(Clock::duration(lateDue->load())) + 100ms - Clock::now();
      return Steps{Delay(std::max<std::chrono::milliseconds>(
                       100ms, std::chrono::ceil<std::chrono::milliseconds>(behind))),
                   Ok("b2")};
    });
    pos(link);
    constexpr int kIds = communication::RequestManager::kIdCount;
    // Device 2 is known before L.
    if (!askedMeanwhile) {
      EXPECT_EQ(IdAfterReset(link, 2), 0);
    }
    link.requests->ResetIDs();
    const auto lost = Clock::now();
    auto [l, lerr] = link.requests->Request({0, 0, 0, "lost"}, Options(true, 50ms));
    ASSERT_EQ(lerr, nullptr) << lerr->String();
    ASSERT_EQ(l[0].ID, 0);
    int firstHung = 1;
    if (askedMeanwhile) {
      // Device 2 answers within the window of the reply it lost.
      auto [p, perr] = link.requests->Request({2, 0, 0, "get pos"}, Options(false, 2000ms));
      ASSERT_EQ(perr, nullptr) << perr->String();
      ASSERT_EQ(p[0].ID, 1);
      firstHung = 2;
    }
    // Every id but the last pending or owed, the last then owed device 2's
    // answer to "late", which is on its way when the lost reply's window
    // ends.
    std::vector<std::future<std::pair<std::vector<Response>, errors::Err>>> hanging;
    auto hang = [&](size_t lines) {
      hanging.push_back(std::async(std::launch::async, [&] {
        return link.requests->Request({1, 0, 0, "hang"}, Options(false, 20000ms));
      }));
      return link.peer->WaitForLines(lines);
    };
    size_t lines = link.peer->Lines().size();
    for (int id = firstHung; id < kIds - 1; id++) ASSERT_TRUE(hang(++lines));
    const auto window = communication::RequestManager::kLateReplyWindow;
    std::this_thread::sleep_until(lost + window - (askedMeanwhile ? 1000ms : 250ms));
    auto [a, aerr] = link.requests->Request({0, 0, 0, "late"}, Options(true, 50ms));
    ASSERT_EQ(aerr, nullptr) << aerr->String();
    EXPECT_EQ(Carried(a), (std::vector<std::pair<int32_t, std::string>>{{1, "a1"}}));
    ASSERT_EQ(a[0].ID, kIds - 1);
    lines = link.peer->Lines().size();
    // The ids L and the request to device 2 left.
    for (int id = 0; id < firstHung; id++) ASSERT_TRUE(hang(++lines));
    EXPECT_EQ(link.peer->Commands().back().id, firstHung - 1);
    std::this_thread::sleep_until(lost + window + (askedMeanwhile ? 800ms : 150ms));
    auto [b, berr] = link.requests->Request({0, 0, 0, "then"}, Options(true, 1500ms));
    ASSERT_EQ(berr, nullptr) << berr->String();
    EXPECT_EQ(Carried(b), (std::vector<std::pair<int32_t, std::string>>{{1, "b1"}, {2, "b2"}}));
    EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"a2"});
    link.io->Close();
    for (auto& f : hanging) f.get();
  };
  using Carries = std::vector<std::pair<int32_t, std::string>>;
  constexpr int kIds = communication::RequestManager::kIdCount;
  constexpr auto kWindow = communication::RequestManager::kLateReplyWindow;
  // How long from now a device answering in order takes to answer what came
  // after a reply it sends at `due`: 100 ms past it, 100 ms at least.
  auto behind = [](const std::atomic<Clock::rep>& due) {
    const auto left = Clock::time_point(Clock::duration(due.load())) + 100ms - Clock::now();
    return std::max<std::chrono::milliseconds>(100ms, std::chrono::ceil<std::chrono::milliseconds>(left));
  };
  // Device 2, heard, loses its reply to what opens a window on id 0, ended
  // at E: collection "lost" (L), or, renumbered, `renumber 5` to every
  // device, after which device 1 is 5 and device 2 is 6. Requests to an
  // absent device hold ids 1 to 98. At E + 9.8 s the request to every
  // device `w` (a collection, or `renumber 1`, which leaves the numbers as
  // they are) goes out on id 99 with a 400 ms limit: the first device
  // answers it at once, the second 600 ms late, after it ended. At
  // E + 10.1 s, while it is pending, the window on id 0 has ended, and the
  // request to the absent device that takes that id finds the second
  // device gone (L) or its number not known (renumbered). Collection
  // "then" (B), at E + 10.25 s, is answered by its own replies alone, the
  // second device's behind its late reply to `w`, which goes to the owner.
  auto pendingAtAWindowsEnd = [&](Link& link, bool renumbered, const std::string& w) {
    const int32_t first = renumbered ? 5 : 1;
    const int32_t second = first + 1;
    const std::string wData = communication::RenumberTarget(w) ? "0" : "W";
    auto lateDue = std::make_shared<std::atomic<Clock::rep>>(0);
    link.peer->On(1, "lost", {Ok("l1")});
    link.peer->On(2, "lost", {});
    link.peer->OnPrefix("renumber 5", [](const testsupport::PeerCommand& c) {
      if (c.answeringDevice != 1) return Steps{};
      return Steps{testsupport::Raw(utils::Sprintf("@05 0 %02d OK IDLE -- 0", c.id), true)};
    });
    link.peer->OnPrefix(w, [second, wData, lateDue](const testsupport::PeerCommand& c) {
      if (c.answeringDevice != second) return Steps{Ok(wData)};
      lateDue->store((Clock::now() + 600ms).time_since_epoch().count());
      return Steps{Delay(600ms), Ok(wData)};
    });
    link.peer->OnPrefix("then", [second, lateDue, behind](const testsupport::PeerCommand& c) {
      if (c.answeringDevice != second) return Steps{Ok("B")};
      return Steps{Delay(behind(*lateDue)), Ok("B")};
    });
    pos(link);
    EXPECT_EQ(IdAfterReset(link, 1), 0);
    EXPECT_EQ(IdAfterReset(link, 2), 0);
    link.requests->ResetIDs();
    auto [l, lerr] = link.requests->Request({0, 0, 0, renumbered ? "renumber 5" : "lost"},
                                            Options(true, renumbered ? 100ms : 50ms));
    ASSERT_EQ(lerr, nullptr) << lerr->String();
    ASSERT_EQ(Carried(l), (Carries{{first, renumbered ? "0" : "l1"}}));
    ASSERT_EQ(l[0].ID, 0);
    const auto ended = Clock::now();
    if (renumbered) link.peer->SetDevices({5, 6});
    AbsentDeviceHolds held(link);
    for (int id = 1; id < kIds - 1; id++) ASSERT_TRUE(held.Take());
    std::this_thread::sleep_until(ended + kWindow - 200ms);
    auto pending = std::async(std::launch::async, [&] {
      return link.requests->Request({0, 0, 0, w}, Options(true, 400ms));
    });
    std::this_thread::sleep_until(ended + kWindow + 100ms);
    ASSERT_TRUE(held.Take());
    EXPECT_EQ(held.LastId(), 0);
    auto [wr, werr] = pending.get();
    ASSERT_EQ(werr, nullptr) << werr->String();
    EXPECT_EQ(Carried(wr), (Carries{{first, wData}}));
    ASSERT_EQ(wr[0].ID, kIds - 1);
    std::this_thread::sleep_until(ended + kWindow + 250ms);
    auto [b, berr] = link.requests->Request({0, 0, 0, "then"}, Options(true, 1500ms));
    ASSERT_EQ(berr, nullptr) << berr->String();
    EXPECT_EQ(Carried(b), (Carries{{first, "B"}, {second, "B"}}));
    EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{wData});
  };
  // Device 2 answers "list" with a reply, which ends the request on id 0,
  // and then 5 infos 100 ms apart, the first 300 ms after it (or in its
  // place one the protocol drops: a continuation without its start).
  // Meanwhile `renumber <first>` to every device makes device 1 first and
  // device 2 first + 1; device 2 answers it behind its infos. Collection
  // "b" from `from` (0: every device) then takes id 0: renumbered device 1
  // answers it at once, device 2 behind its reply to the renumbering. Its
  // answer is its replies alone; the infos go to the owner.
  auto infosFromAnOldNumber = [&](Link& link, int32_t first, int32_t from, bool broken) {
    link.peer->OnPrefix("list", [broken](const testsupport::PeerCommand& c) {
      Steps steps{Ok("A"), Delay(300ms)};
      steps.push_back(broken ? testsupport::Raw(utils::Sprintf("#%02d 0 %02d cont A-1", c.answeringDevice, c.id), true)
                             : Info("A-1"));
      for (int i = 2; i <= 5; i++) {
        steps.push_back(Delay(100ms));
        steps.push_back(Info("A-" + std::to_string(i)));
      }
      return steps;
    });
    link.peer->OnPrefix("renumber ", [first](const testsupport::PeerCommand& c) {
      const int32_t to = first + c.answeringDevice - 1;
      Steps steps{testsupport::Raw(utils::Sprintf("@%02d 0 %02d OK IDLE -- 0", to, c.id), true)};
      if (c.answeringDevice == 2) steps.insert(steps.begin(), Delay(850ms));
      return steps;
    });
    pos(link);
    EXPECT_EQ(IdAfterReset(link, 1), 0);
    EXPECT_EQ(IdAfterReset(link, 2), 0);
    link.requests->ResetIDs();
    auto [a, aerr] = link.requests->Request({2, 0, 0, "list"}, Options(false, 1000ms));
    ASSERT_EQ(aerr, nullptr) << aerr->String();
    ASSERT_EQ(Carried(a), (Carries{{2, "A"}}));
    ASSERT_EQ(a[0].ID, 0);
    auto [r, rerr] =
        link.requests->Request({0, 0, 0, "renumber " + std::to_string(first)}, Options(true, 100ms));
    ASSERT_EQ(rerr, nullptr) << rerr->String();
    ASSERT_EQ(Carried(r), (Carries{{first, "0"}}));
    link.peer->SetDevices({first, first + 1});
    link.peer->On(first, "b", {Ok("B")});
    link.peer->On(first + 1, "b", {Delay(850ms), Ok("B")});
    // The bare header that ends a collection from one device, after the
    // infos.
    link.peer->On(first, "", {Delay(800ms), Ok("0")});
    link.requests->ResetIDs();
    auto [b, berr] = link.requests->Request({from, 0, 0, "b"}, Options(true, 1500ms));
    ASSERT_EQ(berr, nullptr) << berr->String();
    EXPECT_EQ(Carried(b), (from == 0 ? Carries{{first, "B"}, {first + 1, "B"}} : Carries{{first, "B"}}));
    std::vector<std::string> late;
    for (int i = broken ? 2 : 1; i <= 5; i++) late.push_back("A-" + std::to_string(i));
    late.push_back("0");
    EXPECT_EQ(unknownData(link, late.size()), late);
  };
  // Device 1 answers `renumber 5` to every device from 5; device 2's reply
  // is lost, and it is 6 from then on. Requests to an absent device hold
  // ids 1 to 98. Collection "w" (W), at E + 9.8 s with a 50 ms limit, goes
  // out on id 99 while 6 is not known: it is owed a reply by count, which
  // 6 sends 600 ms late, past the renumbering's window. Meanwhile a request
  // to the absent device takes id 0, and a request to `to` (0: every
  // device) waits for an id: the late reply pays W off, and the request
  // goes out on its id.
  auto paidByANumberNotKnown = [&](Link& link, int32_t to) {
    link.peer->OnPrefix("renumber 5", [](const testsupport::PeerCommand& c) {
      if (c.answeringDevice != 1) return Steps{};
      return Steps{testsupport::Raw(utils::Sprintf("@05 0 %02d OK IDLE -- 0", c.id), true)};
    });
    link.peer->On(5, "w", {Ok("w5")});
    link.peer->On(6, "w", {Delay(600ms), Ok("w6")});
    pos(link);
    EXPECT_EQ(IdAfterReset(link, 1), 0);
    EXPECT_EQ(IdAfterReset(link, 2), 0);
    link.requests->ResetIDs();
    auto [r, rerr] = link.requests->Request({0, 0, 0, "renumber 5"}, Options(true, 100ms));
    ASSERT_EQ(rerr, nullptr) << rerr->String();
    ASSERT_EQ(Carried(r), (Carries{{5, "0"}}));
    const auto renumbered = Clock::now();
    link.peer->SetDevices({5, 6});
    AbsentDeviceHolds held(link);
    for (int id = 1; id < kIds - 1; id++) ASSERT_TRUE(held.Take());
    std::this_thread::sleep_until(renumbered + kWindow - 200ms);
    const auto paying = Clock::now() + 600ms;
    auto [w, werr] = link.requests->Request({0, 0, 0, "w"}, Options(true, 50ms));
    ASSERT_EQ(werr, nullptr) << werr->String();
    EXPECT_EQ(Carried(w), (Carries{{5, "w5"}}));
    ASSERT_EQ(w[0].ID, kIds - 1);
    std::this_thread::sleep_until(renumbered + kWindow + 100ms);
    ASSERT_TRUE(held.Take());
    EXPECT_EQ(held.LastId(), 0);
    auto [p, perr] = link.requests->Request({to, 0, 0, "get pos"}, Options(false, 3000ms));
    const auto served = Clock::now();
    ASSERT_EQ(perr, nullptr) << perr->String();
    // A request to every device ends at its first reply, 5's.
    const int32_t first = to == 0 ? 5 : to;
    EXPECT_EQ(Carried(p).front(), (std::pair<int32_t, std::string>{first, std::to_string(first)}));
    EXPECT_EQ(p[0].ID, kIds - 1);
    EXPECT_LT(served, paying + 1s);
    // The late reply pays first. To every device, 6's own reply comes right
    // after 5's: the request takes it if it has not ended yet, and if it has,
    // it goes to the unknown-response event.
    std::vector<std::string> unknown = unknownData(link, 1);
    if (to == 0 && unknown.size() == 2 && unknown.back() == "6") unknown.pop_back();
    EXPECT_EQ(unknown, std::vector<std::string>{"w6"});
  };
  // Both devices answer `renumber <first>` to every device at once, from
  // first and first + 1. Requests to an absent device hold every other id:
  // a request to first then needs the renumbering's id, owed nothing.
  auto renumberedInTime = [&](Link& link, int32_t first) {
    link.peer->OnPrefix("renumber ", [first](const testsupport::PeerCommand& c) {
      return Steps{testsupport::Raw(
          utils::Sprintf("@%02d 0 %02d OK IDLE -- 0", first + c.answeringDevice - 1, c.id), true)};
    });
    pos(link);
    EXPECT_EQ(IdAfterReset(link, 1), 0);
    EXPECT_EQ(IdAfterReset(link, 2), 0);
    link.requests->ResetIDs();
    auto [r, rerr] =
        link.requests->Request({0, 0, 0, "renumber " + std::to_string(first)}, Options(true, 100ms));
    ASSERT_EQ(rerr, nullptr) << rerr->String();
    ASSERT_EQ(Carried(r), (Carries{{first, "0"}, {first + 1, "0"}}));
    ASSERT_EQ(r[0].ID, 0);
    link.peer->SetDevices({first, first + 1});
    AbsentDeviceHolds held(link);
    for (int id = 1; id < kIds; id++) ASSERT_TRUE(held.Take());
    const auto began = Clock::now();
    auto [p, perr] = link.requests->Request({first, 0, 0, "get pos"}, Options(false, 2000ms));
    const auto waited = Clock::now() - began;
    ASSERT_EQ(perr, nullptr) << perr->String();
    EXPECT_EQ(Carried(p), (Carries{{first, std::to_string(first)}}));
    EXPECT_LT(waited, kSlack);
  };
  // The data of the messages the owner got, sorted.
  auto sortedUnknown = [&](Link& link, size_t n) {
    std::vector<std::string> data = unknownData(link, n);
    std::sort(data.begin(), data.end());
    return data;
  };
  // How a collection from every device meets a device learned while two
  // are not known (see countedOnce).
  struct Learned {
    std::chrono::milliseconds wAt;     // W goes out at E + wAt
    std::chrono::milliseconds wLimit;  // with this limit
    bool sevenAtOnce;                  // 7 answers W at once
    std::optional<std::chrono::milliseconds> sixRenumbered;  // 6's late reply to the renumbering, at E + it
    std::vector<std::pair<int32_t, std::chrono::milliseconds>> late;  // late replies to W, at E + each
  };
  // Devices 1, 2 and 3, heard, are renumbered by `renumber 5` to every
  // device (on id 0, ended at E): device 1 answers from 5, device 3's reply
  // (from 7) is lost, and device 2's (from 6) is lost or comes late. 6 and
  // 7 are then two devices not known. Requests to an absent device hold ids
  // 1 to 98. Collection "w" (W) goes out to every device on id 99 near the
  // renumbering's window's end; 5 answers it at once, and the late replies
  // are sent when due. At E + 10.1 s a request to the absent device takes
  // id 0. Collection "then" (B), at E + 10.25 s, needs W's id: it is
  // answered by its own replies alone, and the late ones go to the owner.
  auto countedOnce = [&](Link& link, const Learned& l) {
    link.peer->OnPrefix("renumber 5", [](const testsupport::PeerCommand& c) {
      if (c.answeringDevice != 1) return Steps{};
      return Steps{testsupport::Raw(utils::Sprintf("@05 0 %02d OK IDLE -- 0", c.id), true)};
    });
    pos(link);
    for (const int32_t device : {1, 2, 3}) EXPECT_EQ(IdAfterReset(link, device), 0);
    link.requests->ResetIDs();
    auto [r, rerr] = link.requests->Request({0, 0, 0, "renumber 5"}, Options(true, 100ms));
    ASSERT_EQ(rerr, nullptr) << rerr->String();
    ASSERT_EQ(Carried(r), (Carries{{5, "0"}}));
    ASSERT_EQ(r[0].ID, 0);
    const auto e = Clock::now();
    link.peer->SetDevices({5, 6, 7});
    link.peer->On(5, "w", {Ok("W")});
    link.peer->On(6, "w", {});
    link.peer->On(7, "w", l.sevenAtOnce ? Steps{Ok("W")} : Steps{});
    link.peer->OnPrefix("then", [](const testsupport::PeerCommand&) { return Steps{Ok("B")}; });
    AbsentDeviceHolds held(link);
    for (int id = 1; id < kIds - 1; id++) ASSERT_TRUE(held.Take());
    std::this_thread::sleep_until(e + l.wAt);
    auto w = std::async(std::launch::async, [&] {
      return link.requests->Request({0, 0, 0, "w"}, Options(true, l.wLimit));
    });
    // The late replies, in order, each at its time.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> sends;
    if (l.sixRenumbered) sends.emplace_back(*l.sixRenumbered, "@06 0 00 OK IDLE -- 0");
    for (const auto& [device, at] : l.late) sends.emplace_back(at, utils::Sprintf("@%02d 0 99 OK IDLE -- W", device));
    std::sort(sends.begin(), sends.end());
    auto late = std::async(std::launch::async, [&] {
      for (const auto& [at, line] : sends) {
        std::this_thread::sleep_until(e + at);
        link.peer->SendWithChecksum(line);
      }
    });
    std::this_thread::sleep_until(e + kWindow + 100ms);
    ASSERT_TRUE(held.Take());
    EXPECT_EQ(held.LastId(), 0);
    auto [wr, werr] = w.get();
    ASSERT_EQ(werr, nullptr) << werr->String();
    ASSERT_EQ(wr[0].ID, kIds - 1);
    EXPECT_EQ(Carried(wr), (l.sevenAtOnce ? Carries{{5, "W"}, {7, "W"}} : Carries{{5, "W"}}));
    std::this_thread::sleep_until(e + kWindow + 250ms);
    auto [b, berr] = link.requests->Request({0, 0, 0, "then"}, Options(true, 1500ms));
    late.get();
    ASSERT_EQ(berr, nullptr) << berr->String();
    Carries got = Carried(b);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Carries{{5, "B"}, {6, "B"}, {7, "B"}}));
    std::vector<std::string> unknown(l.late.size(), "W");
    if (l.sixRenumbered) unknown.insert(unknown.begin(), "0");
    EXPECT_EQ(sortedUnknown(link, unknown.size()), unknown);
  };
  // Devices 1 and 2, heard. `renumber 5` (R1) goes out to every device on
  // id 0 with a 100 ms limit, and `renumber 1` (R2) on id 1 `gap` after
  // it: device 1 answers each at once, from 5 and then from 1; device 2
  // answers neither in time, and its late replies (from 6 to R1, from 2 to
  // R2) come 2.5 s after R1 went out. Requests to an absent device hold ids
  // 2 to 99. Collection "then" (B), once both have ended, needs R1's or
  // R2's id. R2 went out while R1 waited, or once R1 had ended with device
  // 2's reply missing: which device has which number is unsure, and both
  // ids are held until their windows end, so B waits its whole time limit
  // and is refused; the late replies go to the owner.
  auto twoRenumberings = [&](Link& link, std::chrono::milliseconds gap) {
    auto lateDue = std::make_shared<std::atomic<Clock::rep>>(0);
    link.peer->OnPrefix("renumber ", [](const testsupport::PeerCommand& c) {
      if (c.answeringDevice != 1) return Steps{};
      const int32_t to = c.text == "renumber 5" ? 5 : 1;
      return Steps{testsupport::Raw(utils::Sprintf("@%02d 0 %02d OK IDLE -- 0", to, c.id), true)};
    });
    link.peer->OnPrefix("then", [lateDue, behind](const testsupport::PeerCommand& c) {
      if (c.answeringDevice != 2) return Steps{Ok("B")};
      return Steps{Delay(behind(*lateDue)), Ok("B")};
    });
    pos(link);
    EXPECT_EQ(IdAfterReset(link, 1), 0);
    EXPECT_EQ(IdAfterReset(link, 2), 0);
    link.requests->ResetIDs();
    const auto sent = Clock::now();
    lateDue->store((sent + 2500ms).time_since_epoch().count());
    auto r1 = std::async(std::launch::async, [&] {
      return link.requests->Request({0, 0, 0, "renumber 5"}, Options(true, 100ms));
    });
    std::this_thread::sleep_until(sent + gap);
    auto [r2, r2err] = link.requests->Request({0, 0, 0, "renumber 1"}, Options(true, 100ms));
    auto [r1r, r1err] = r1.get();
    ASSERT_EQ(r1err, nullptr) << r1err->String();
    ASSERT_EQ(r2err, nullptr) << r2err->String();
    ASSERT_EQ(Carried(r1r), (Carries{{5, "0"}}));
    ASSERT_EQ(r1r[0].ID, 0);
    ASSERT_EQ(Carried(r2), (Carries{{1, "0"}}));
    ASSERT_EQ(r2[0].ID, 1);
    auto late = std::async(std::launch::async, [&] {
      std::this_thread::sleep_until(sent + 2500ms);
      link.peer->SendWithChecksum("@06 0 00 OK IDLE -- 0");
      link.peer->SendWithChecksum("@02 0 01 OK IDLE -- 0");
    });
    AbsentDeviceHolds held(link);
    for (int id = 2; id < kIds; id++) ASSERT_TRUE(held.Take());
    const auto asked = Clock::now();
    auto [b, berr] = link.requests->Request({0, 0, 0, "then"}, Options(true, 3000ms));
    late.get();
    ASSERT_NE(berr, nullptr) << ::testing::PrintToString(Carried(b));
    EXPECT_EQ(berr->Type(), dto::Errors::OutOfRequestIds) << berr->String();
    EXPECT_GE(Clock::now() - asked, 2900ms);
    EXPECT_EQ(unknownData(link, 2), (std::vector<std::string>{"0", "0"}));
  };
  // Plain request A to device 1 ("list") ends at its reply; device 1 then
  // sends an info 300 ms later. Plain request B to device 1, on A's id,
  // goes out at once or, one step later, once the info has come: the
  // device answers it behind the info, and B takes its reply alone.
  auto plainAfterAPlainAnswer = [&](Link& link, bool afterTheInfo) {
    link.peer->On(1, "list", {Ok("A"), Delay(300ms), Info("A-1")});
    link.peer->On(1, "echo b", {Delay(afterTheInfo ? 0ms : 400ms), Ok("B")});
    link.requests->ResetIDs();
    auto [a, aerr] = link.requests->Request({1, 0, 0, "list"}, Options(false, 1000ms));
    ASSERT_EQ(aerr, nullptr) << aerr->String();
    ASSERT_EQ(Carried(a), (Carries{{1, "A"}}));
    if (afterTheInfo) {
      EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"A-1"});
    }
    link.requests->ResetIDs();
    auto [b, berr] = link.requests->Request({1, 0, 0, "echo b"}, Options(false, 1000ms));
    ASSERT_EQ(berr, nullptr) << berr->String();
    EXPECT_EQ(Carried(b), (Carries{{1, "B"}}));
    EXPECT_EQ(b[0].ID, a[0].ID);
    EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"A-1"});
  };
  const Case cases[] = {
      {"a device not yet heard answers a collection from all late: a request to it passes over the id",
       {1, 2},
       [&](Link& link) {
         link.peer->On(1, "b", {testsupport::Ok("first")});
         link.peer->On(2, "b", {testsupport::Delay(600ms), testsupport::Ok("first")});
         link.peer->On(2, "echo second", {testsupport::Delay(800ms), testsupport::Ok("second")});
         auto [b, berr] = link.requests->Request({0, 0, 0, "b"}, Options(true, 100ms));
         ASSERT_EQ(berr, nullptr) << berr->String();
         EXPECT_EQ(Carried(b), (std::vector<std::pair<int32_t, std::string>>{{1, "first"}}));
         link.requests->ResetIDs();
         auto [r, err] = link.requests->Request({2, 0, 0, "echo second"}, Options(false, 2000ms));
         ASSERT_EQ(err, nullptr) << err->String();
         EXPECT_EQ(Carried(r), (std::vector<std::pair<int32_t, std::string>>{{2, "second"}}));
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"first"});
       }},
      {"a device not yet heard answers a collection from all late: the next collection passes over the id",
       {1, 2},
       [&](Link& link) {
         link.peer->On(1, "b", {testsupport::Ok("first")});
         link.peer->On(2, "b", {testsupport::Delay(600ms), testsupport::Ok("first")});
         link.peer->On(1, "c", {testsupport::Ok("second")});
         link.peer->On(2, "c", {testsupport::Delay(2000ms), testsupport::Ok("second")});
         auto [b, berr] = link.requests->Request({0, 0, 0, "b"}, Options(true, 100ms));
         ASSERT_EQ(berr, nullptr) << berr->String();
         link.requests->ResetIDs();
         // Collects for 900 ms past device 1's reply: device 2's late reply
         // to "b" comes meanwhile.
         auto [c, cerr] = link.requests->Request({0, 0, 0, "c"}, Options(true, 900ms));
         ASSERT_EQ(cerr, nullptr) << cerr->String();
         EXPECT_EQ(Carried(c), (std::vector<std::pair<int32_t, std::string>>{{1, "second"}}));
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"first"});
       }},
      {"devices 100 and 101 are told apart",
       {100, 101},
       [&](Link& link) {
         pos(link);
         link.peer->On(100, "b", {testsupport::Ok("first")});
         link.peer->On(101, "b", {testsupport::Delay(600ms), testsupport::Ok("first")});
         link.peer->On(101, "echo second", {testsupport::Delay(800ms), testsupport::Ok("second")});
         // Both heard first.
         auto [all, aerr] = link.requests->Request({0, 0, 0, "get pos"}, Options(true, 300ms));
         ASSERT_EQ(aerr, nullptr) << aerr->String();
         ASSERT_EQ(all.size(), 2u);
         auto [b, berr] = link.requests->Request({0, 0, 0, "b"}, Options(true, 100ms));
         ASSERT_EQ(berr, nullptr) << berr->String();
         EXPECT_EQ(Carried(b), (std::vector<std::pair<int32_t, std::string>>{{100, "first"}}));
         ASSERT_EQ(b[0].ID, 1);
         // Device 100 takes id 0, and device 101 would take the collection's
         // next.
         EXPECT_EQ(IdAfterReset(link, 100), 0);
         auto [r, err] = link.requests->Request({101, 0, 0, "echo second"}, Options(false, 2000ms));
         ASSERT_EQ(err, nullptr) << err->String();
         EXPECT_EQ(Carried(r), (std::vector<std::pair<int32_t, std::string>>{{101, "second"}}));
         EXPECT_NE(r[0].ID, 1);
       }},
      {"an info after a lost reply pays nothing off",
       {1},
       [&](Link& link) {
         pos(link);
         link.peer->On("lost", {});
         auto [none, lerr] = link.requests->Request({1, 0, 0, "lost"}, Options(false, 10ms));
         ASSERT_NE(lerr, nullptr);
         link.peer->SendWithChecksum("#01 0 00 an info");
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"an info"});
         EXPECT_EQ(IdAfterReset(link, 1), 1);
         link.peer->SendWithChecksum("@01 0 00 OK IDLE -- late");
         EXPECT_EQ(unknownData(link, 2), (std::vector<std::string>{"an info", "late"}));
         EXPECT_EQ(IdAfterReset(link, 1), 0);
       }},
      {"a renumbering that timed out holds its id for the old and the new number",
       {5},
       [&](Link& link) {
         pos(link);
         link.peer->On("renumber 2", {});
         auto [none, rerr] = link.requests->Request({5, 0, 0, "renumber 2"}, Options(false, 10ms));
         ASSERT_NE(rerr, nullptr);
         link.peer->SetDevices({2, 5});
         EXPECT_EQ(IdAfterReset(link, 2), 1);
         EXPECT_EQ(IdAfterReset(link, 5), 1);
         link.peer->SendWithChecksum("@02 0 00 OK IDLE -- renumbered");
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"renumbered"});
         EXPECT_EQ(IdAfterReset(link, 2), 0);
       }},
      {"a collection from all passes over an id one device owes",
       {1, 2},
       [&](Link& link) {
         pos(link);
         link.peer->On("lost", {});
         auto [none, lerr] = link.requests->Request({2, 0, 0, "lost"}, Options(false, 10ms));
         ASSERT_NE(lerr, nullptr);
         link.requests->ResetIDs();
         auto all = std::async(std::launch::async, [&] {
           return link.requests->Request({0, 0, 0, "get pos"}, Options(true, 500ms));
         });
         ASSERT_TRUE(link.peer->WaitForLines(2));
         EXPECT_EQ(link.peer->Commands().back().id, 1);
         link.peer->SendWithChecksum("@02 0 00 OK IDLE -- late");
         auto [replies, err] = all.get();
         ASSERT_EQ(err, nullptr) << err->String();
         EXPECT_EQ(Carried(replies), (std::vector<std::pair<int32_t, std::string>>{{1, "1"}, {2, "2"}}));
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"late"});
       }},
      {"a request to all ended by its first reply owes the others' replies",
       {1, 2},
       [&](Link& link) {
         link.peer->On(1, "get x", {testsupport::Ok("x1")});
         link.peer->On(2, "get x", {testsupport::Delay(300ms), testsupport::Ok("x2")});
         link.peer->On(2, "echo y", {testsupport::Delay(500ms), testsupport::Ok("y")});
         // Device 2 heard before.
         pos(link);
         EXPECT_EQ(IdAfterReset(link, 2), 0);
         link.requests->ResetIDs();
         auto [x, xerr] = link.requests->Request({0, 0, 0, "get x"}, Options(false, 1000ms));
         ASSERT_EQ(xerr, nullptr) << xerr->String();
         ASSERT_EQ(x[0].ID, 0);
         link.requests->ResetIDs();
         auto [y, yerr] = link.requests->Request({2, 0, 0, "echo y"}, Options(false, 2000ms));
         ASSERT_EQ(yerr, nullptr) << yerr->String();
         EXPECT_EQ(Carried(y), (std::vector<std::pair<int32_t, std::string>>{{2, "y"}}));
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"x2"});
       }},
      {"a late collection reply holds its id for its device until the rest of its answer came",
       {1, 2},
       [&](Link& link) {
         link.peer->On(1, "list", {testsupport::Ok("l1"), testsupport::Info("a1")});
         link.peer->On(2, "list", {});
         link.peer->On(2, "echo z", {testsupport::Delay(150ms), testsupport::Ok("z")});
         pos(link);
         EXPECT_EQ(IdAfterReset(link, 2), 0);
         link.requests->ResetIDs();
         auto [l, lerr] = link.requests->Request({0, 0, 0, "list"}, Options(true, 100ms));
         ASSERT_EQ(lerr, nullptr) << lerr->String();
         ASSERT_EQ(l[0].ID, 0);
         link.peer->SendWithChecksum("@02 0 00 OK IDLE -- l2");
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"l2"});
         link.requests->ResetIDs();
         auto z = std::async(std::launch::async, [&] {
           return link.requests->Request({2, 0, 0, "echo z"}, Options(false, 2000ms));
         });
         ASSERT_TRUE(link.peer->WaitForLines(3));
         link.peer->SendWithChecksum("#02 0 00 a2");
         link.peer->SendWithChecksum("#02 0 00 b2");
         auto [replies, err] = z.get();
         ASSERT_EQ(err, nullptr) << err->String();
         EXPECT_EQ(Carried(replies), (std::vector<std::pair<int32_t, std::string>>{{2, "z"}}));
         EXPECT_EQ(unknownData(link, 3), (std::vector<std::string>{"l2", "a2", "b2"}));
         // Silent on it for the collection's limit: free again.
         std::this_thread::sleep_for(200ms);
         EXPECT_EQ(IdAfterReset(link, 2), 0);
       }},
      {"an unfinished message of another device on the id is no part of the answer",
       {1, 2},
       [&](Link& link) {
         link.peer->On(1, "stat", {testsupport::Ok("s1")});
         link.peer->On(1, "", {testsupport::Delay(150ms), testsupport::Ok("0")});
         auto collected = std::async(std::launch::async, [&] {
           return link.requests->Request({1, 0, 0, "stat"}, Options(true, 2000ms));
         });
         ASSERT_TRUE(link.peer->WaitForLines(2));
         // Device 2 starts a continued message on the id and never ends it.
         link.peer->SendWithChecksum("@02 0 00 OK IDLE -- part\\");
         auto [replies, err] = collected.get();
         ASSERT_EQ(err, nullptr) << err->String();
         ASSERT_FALSE(replies.empty());
         EXPECT_EQ(replies[0].Data, "s1");
       }},
      {"the infos of a request that ended at its reply are no part of a collection from all on its id",
       {1, 2},
       [&](Link& link) {
         // "a" ends at device 1's reply, its id free at once; the infos
         // that follow it come while a collection from all has that id.
         // Device 1 then answers the collection behind them, reply first.
         link.peer->On(1, "a", {Ok("A"), Delay(100ms), Info("A-1"), Info("A-2"), Info("A-3")});
         link.peer->On(1, "b", {Delay(250ms), Ok("B"), Info("B-1")});
         link.peer->On(2, "b", {Ok("B")});
         std::vector<Response> b;
         collectAfterAReply(link, 0, &b);
         EXPECT_EQ(Carried(b), (std::vector<std::pair<int32_t, std::string>>{{2, "B"}, {1, "B"}, {1, "B-1"}}));
         EXPECT_EQ(unknownData(link, 3), (std::vector<std::string>{"A-1", "A-2", "A-3"}));
       }},
      {"a broken info of a request that ended at its reply fails no collection from all on its id",
       {1, 2},
       [&](Link& link) {
         // After "a"'s reply, device 1 begins an info, begins another in
         // its place (the first is dropped as broken) and ends that one,
         // all before its reply to the collection that took the id.
         link.peer->OnPrefix("a", [](const testsupport::PeerCommand& c) {
           if (c.answeringDevice != 1) return Steps{};
           return Steps{Ok("A"), Delay(100ms), testsupport::Raw(utils::Sprintf("#01 0 %02d A-1\\", c.id)),
                        testsupport::Raw(utils::Sprintf("#01 0 %02d A-2\\", c.id)),
                        testsupport::Raw(utils::Sprintf("#01 0 %02d cont end", c.id))};
         });
         link.peer->On(1, "b", {Delay(250ms), Ok("B")});
         link.peer->On(2, "b", {Ok("B")});
         std::vector<Response> b;
         collectAfterAReply(link, 0, &b);
         EXPECT_EQ(Carried(b), (std::vector<std::pair<int32_t, std::string>>{{2, "B"}, {1, "B"}}));
       }},
      {"the infos of a request that ended at its reply are no part of a collection from that device on its id",
       {1, 2},
       [&](Link& link) {
         // The device answers in order: the bare header that ends the
         // collection after "b".
         link.peer->On(1, "a", {Ok("A"), Delay(100ms), Info("A-1"), Info("A-2")});
         link.peer->On(1, "b", {Delay(250ms), Ok("B"), Info("B-1")});
         link.peer->On(1, "", {Delay(300ms), Ok("0")});
         std::vector<Response> b;
         collectAfterAReply(link, 1, &b);
         EXPECT_EQ(Carried(b), (std::vector<std::pair<int32_t, std::string>>{{1, "B"}, {1, "B-1"}}));
         EXPECT_EQ(unknownData(link, 2), (std::vector<std::string>{"A-1", "A-2"}));
       }},
      {"a live device that lost one reply keeps the ids it still owes once that reply's window ended",
       {1, 2},
       [&](Link& link) { lostOneReply(link, true); },
       true},
      {"a device judged gone keeps the ids of windows opened before it was",
       {1, 2},
       [&](Link& link) { lostOneReply(link, false); },
       true},
      {"a window opened before a renumbering's window ended keeps its count of numbers not known",
       {1, 2},
       [&](Link& link) {
         // Device 1 answers "renumber 5" from 5; device 2 takes 6 and its
         // reply is lost. Device 6 answers "w" 600 ms late, and "then"
         // behind that.
         auto lateDue = std::make_shared<std::atomic<Clock::rep>>(0);
         link.peer->OnPrefix("renumber 5", [](const testsupport::PeerCommand& c) {
           if (c.answeringDevice != 1) return Steps{};
           return Steps{testsupport::Raw(utils::Sprintf("@05 0 %02d OK IDLE -- 0", c.id), true)};
         });
         link.peer->OnPrefix("w", [lateDue](const testsupport::PeerCommand& c) {
           if (c.answeringDevice == 5) return Steps{Ok("w5")};
           lateDue->store((Clock::now() + 600ms).time_since_epoch().count());
           return Steps{Delay(600ms), Ok("w6")};
         });
         link.peer->OnPrefix("then", [lateDue](const testsupport::PeerCommand& c) {
           if (c.answeringDevice == 5) return Steps{Ok("b5")};
           const auto behind = Clock::time_point(Clock::duration(lateDue->load())) + 100ms - Clock::now();
           return Steps{Delay(std::max<std::chrono::milliseconds>(
                            100ms, std::chrono::ceil<std::chrono::milliseconds>(behind))),
                        Ok("b6")};
         });
         link.peer->On(5, "hang", {});
         pos(link);
         EXPECT_EQ(IdAfterReset(link, 1), 0);
         EXPECT_EQ(IdAfterReset(link, 2), 0);
         link.requests->ResetIDs();
         auto [r, rerr] = link.requests->Request({0, 0, 0, "renumber 5"}, Options(true, 100ms));
         ASSERT_EQ(rerr, nullptr) << rerr->String();
         ASSERT_EQ(Carried(r), (std::vector<std::pair<int32_t, std::string>>{{5, "0"}}));
         const auto renumbered = Clock::now();
         link.peer->SetDevices({5, 6});
         constexpr int kIds = communication::RequestManager::kIdCount;
         std::vector<std::future<std::pair<std::vector<Response>, errors::Err>>> hanging;
         auto hang = [&] {
           hanging.push_back(std::async(std::launch::async, [&] {
             return link.requests->Request({5, 0, 0, "hang"}, Options(false, 20000ms));
           }));
         };
         size_t lines = link.peer->Lines().size();
         for (int id = 1; id < kIds - 1; id++) {
           hang();
           ASSERT_TRUE(link.peer->WaitForLines(++lines));
         }
         std::this_thread::sleep_until(renumbered + communication::RequestManager::kLateReplyWindow - 300ms);
         auto [w, werr] = link.requests->Request({0, 0, 0, "w"}, Options(true, 50ms));
         ASSERT_EQ(werr, nullptr) << werr->String();
         EXPECT_EQ(Carried(w), (std::vector<std::pair<int32_t, std::string>>{{5, "w5"}}));
         ASSERT_EQ(w[0].ID, kIds - 1);
         // Takes the renumbering's id once its window ends.
         lines = link.peer->Lines().size();
         hang();
         ASSERT_TRUE(link.peer->WaitForLines(++lines));
         EXPECT_EQ(link.peer->Commands().back().id, 0);
         std::this_thread::sleep_until(renumbered + communication::RequestManager::kLateReplyWindow + 100ms);
         auto [b, berr] = link.requests->Request({0, 0, 0, "then"}, Options(true, 1500ms));
         // Device 6's reply to "w" is on its way: refused, or answered by its
         // own replies alone.
         if (berr) {
           EXPECT_EQ(berr->Type(), dto::Errors::OutOfRequestIds) << berr->String();
         } else {
           EXPECT_EQ(Carried(b), (std::vector<std::pair<int32_t, std::string>>{{5, "b5"}, {6, "b6"}}));
         }
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"w6"});
         link.io->Close();
         for (auto& f : hanging) f.get();
       },
       true},
      {"a collection cut short holds its id for the devices still sending their answer",
       {1, 2},
       [&](Link& link) {
         // Device 1's answer loses a line; device 2 goes on with infos for
         // 400 ms after its reply.
         link.peer->OnPrefix("list", [](const testsupport::PeerCommand& c) {
           if (c.answeringDevice == 1) {
             return Steps{Ok("l1"), Delay(50ms),
                          testsupport::Raw(utils::Sprintf("#01 0 %02d cont lost", c.id), true)};
           }
           Steps steps{Ok("l2")};
           for (int i = 0; i < 20; i++) {
             steps.push_back(Delay(20ms));
             steps.push_back(Info("i" + std::to_string(i)));
           }
           return steps;
         });
         link.peer->On(2, "echo z", {Delay(100ms), Ok("z")});
         pos(link);
         EXPECT_EQ(IdAfterReset(link, 2), 0);
         link.requests->ResetIDs();
         auto [l, lerr] = link.requests->Request({0, 0, 0, "list"}, Options(true, 300ms));
         ASSERT_NE(lerr, nullptr);
         ASSERT_EQ(lerr->Type(), dto::Errors::InvalidPacket) << lerr->String();
         link.requests->ResetIDs();
         auto [z, zerr] = link.requests->Request({2, 0, 0, "echo z"}, Options(false, 2000ms));
         ASSERT_EQ(zerr, nullptr) << zerr->String();
         EXPECT_EQ(Carried(z), (std::vector<std::pair<int32_t, std::string>>{{2, "z"}}));
         EXPECT_NE(z[0].ID, 0);
         // Free again once device 2 has been silent on it for the limit.
         ASSERT_TRUE(link.events->WaitFor([&] {
           const auto unknown = link.events->Unknown();
           return !unknown.empty() && unknown.back().Data == "i19";
         }));
         std::this_thread::sleep_for(400ms);
         EXPECT_EQ(IdAfterReset(link, 2), 0);
       }},
      {"a late message still waiting for its continuation holds its id",
       {1},
       [&](Link& link) {
         ASSERT_TRUE(lateUnfinished(link, true));
         std::this_thread::sleep_for(50ms);
         // The reply paid what the id was owed; its info is not finished.
         EXPECT_EQ(IdAfterReset(link, 1), 1);
         EXPECT_EQ(unknownData(link, 2), (std::vector<std::string>{"late", "part end"}));
       }},
      {"a late message whose continuation never comes holds its id for a window, not longer",
       {1},
       [&](Link& link) {
         ASSERT_TRUE(lateUnfinished(link, false));
         const auto began = Clock::now();
         std::this_thread::sleep_until(began + communication::RequestManager::kLateReplyWindow - 500ms);
         EXPECT_EQ(IdAfterReset(link, 1), 1);
         std::this_thread::sleep_until(began + communication::RequestManager::kLateReplyWindow + 500ms);
         EXPECT_EQ(IdAfterReset(link, 1), 0);
       },
       true},
      {"a renumbering of every device keeps the old numbers that owed a window",
       {5, 1},
       [&](Link& link) {
         // X (1) answers "w" late; Y (5) becomes 1 at the renumbering and
         // X, answering it late as well, 2.
         link.peer->On(5, "w", {Ok("w5")});
         link.peer->On(1, "w", {});
         link.peer->OnPrefix("renumber 1", [](const testsupport::PeerCommand& c) {
           if (c.answeringDevice != 5) return Steps{};
           return Steps{testsupport::Raw(utils::Sprintf("@01 0 %02d OK IDLE -- 0", c.id), true)};
         });
         pos(link);
         EXPECT_EQ(IdAfterReset(link, 5), 0);
         EXPECT_EQ(IdAfterReset(link, 1), 0);
         link.requests->ResetIDs();
         auto [w, werr] = link.requests->Request({0, 0, 0, "w"}, Options(true, 100ms));
         ASSERT_EQ(werr, nullptr) << werr->String();
         ASSERT_EQ(Carried(w), (std::vector<std::pair<int32_t, std::string>>{{5, "w5"}}));
         ASSERT_EQ(w[0].ID, 0);
         auto [r, rerr] = link.requests->Request({0, 0, 0, "renumber 1"}, Options(true, 100ms));
         ASSERT_EQ(rerr, nullptr) << rerr->String();
         ASSERT_EQ(r.size(), 1u);
         link.peer->SetDevices({1, 2});
         link.peer->On(1, "echo y", {Delay(300ms), Ok("y")});
         link.requests->ResetIDs();
         const size_t sent = link.peer->Lines().size();
         auto y = std::async(std::launch::async, [&] {
           return link.requests->Request({1, 0, 0, "echo y"}, Options(false, 2000ms));
         });
         ASSERT_TRUE(link.peer->WaitForLines(sent + 1));
         link.peer->SendWithChecksum("@01 0 00 OK IDLE -- late w");
         link.peer->SendWithChecksum("@02 0 01 OK IDLE -- 0");
         auto [replies, err] = y.get();
         ASSERT_EQ(err, nullptr) << err->String();
         EXPECT_EQ(Carried(replies), (std::vector<std::pair<int32_t, std::string>>{{1, "y"}}));
         EXPECT_EQ(unknownData(link, 2), (std::vector<std::string>{"late w", "0"}));
       }},
      {"a device heard only through an alert holds the ids it owes from collections",
       {1, 2},
       [&](Link& link) {
         link.peer->On(1, "b", {Ok("b1")});
         link.peer->On(2, "b", {});
         link.peer->SendWithChecksum("!02 0 IDLE --");
         ASSERT_TRUE(link.events->WaitFor([&] { return link.events->Alerts().size() == 1; }));
         constexpr int kIds = communication::RequestManager::kIdCount;
         for (int i = 0; i < kIds; i++) {
           auto [replies, err] = link.requests->Request({0, 0, 0, "b"}, Options(true, 30ms));
           if (err) {
             ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout) << i << ": " << err->String();
           }
         }
         auto next = std::async(std::launch::async, [&] {
           return link.requests->Request({0, 0, 0, "b"}, Options(true, 3000ms));
         });
         EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout) << "went out while device 2 owed every id";
         link.peer->SendWithChecksum("@02 0 07 OK IDLE -- late");
         auto [replies, err] = next.get();
         ASSERT_EQ(err, nullptr) << err->String();
         EXPECT_EQ(Carried(replies), (std::vector<std::pair<int32_t, std::string>>{{1, "b1"}}));
         EXPECT_EQ(replies[0].ID, 7);
         // (Under a slow build a reply "b1" can come after its collection's
         // 30 ms limit: it goes to the owner as well.)
         auto others = [&] {
           std::vector<std::string> data;
           for (const Response& r : link.events->Unknown()) {
             if (r.Data != "b1") data.push_back(r.Data);
           }
           return data;
         };
         EXPECT_TRUE(link.events->WaitFor([&] { return !others().empty(); }));
         EXPECT_EQ(others(), std::vector<std::string>{"late"});
       }},
      {"a renumbering of every device that a device refused leaves the windows as they were",
       {1},
       [&](Link& link) {
         // Device 3, not heard yet, owes the collection "w" (on id 0).
         link.peer->On(1, "w", {Ok("w1")});
         link.peer->OnPrefix("renumber ", [](const testsupport::PeerCommand& c) {
           return Steps{testsupport::Raw(utils::Sprintf("@01 0 %02d RJ IDLE -- BADDATA", c.id), true)};
         });
         auto [w, werr] = link.requests->Request({0, 0, 0, "w"}, Options(true, 100ms));
         ASSERT_EQ(werr, nullptr) << werr->String();
         ASSERT_EQ(w[0].ID, 0);
         auto [r, rerr] = link.requests->Request({0, 0, 0, "renumber 5"}, Options(true, 100ms));
         ASSERT_EQ(rerr, nullptr) << rerr->String();
         ASSERT_EQ(r[0].ReplyFlag, "RJ");
         link.peer->SetDevices({1, 3});
         link.peer->On(3, "echo y", {Delay(300ms), Ok("y")});
         link.requests->ResetIDs();
         const size_t sent = link.peer->Lines().size();
         auto y = std::async(std::launch::async, [&] {
           return link.requests->Request({3, 0, 0, "echo y"}, Options(false, 2000ms));
         });
         ASSERT_TRUE(link.peer->WaitForLines(sent + 1));
         link.peer->SendWithChecksum("@03 0 00 OK IDLE -- late w");
         auto [replies, err] = y.get();
         ASSERT_EQ(err, nullptr) << err->String();
         EXPECT_EQ(Carried(replies), (std::vector<std::pair<int32_t, std::string>>{{3, "y"}}));
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"late w"});
       }},
      {"a device that joins while collections poll is served within a window of its first message",
       {1, 2},
       [&](Link& link) {
         pos(link);
         const auto window = communication::RequestManager::kLateReplyWindow;
         std::atomic<bool> stop{false};
         std::atomic<int> polls{0};
         std::atomic<Clock::rep> settled{Clock::time_point::max().time_since_epoch().count()};
         std::atomic<int> refusedSettled{0};
         // Five callers poll, each as fast as it can; device 3, once it has
         // joined, answers the polls 200 ms late.
         link.peer->On(3, "", {Delay(200ms), Ok()});
         std::vector<std::future<void>> pollers;
         for (int i = 0; i < 5; i++) {
           pollers.push_back(std::async(std::launch::async, [&] {
             while (!stop) {
               const auto began = Clock::now().time_since_epoch().count();
               auto [replies, err] = link.requests->Request({0, 0, 0, ""}, Options(true, 100ms));
               polls++;
               if (err && err->Type() == dto::Errors::OutOfRequestIds && began >= settled) refusedSettled++;
             }
           }));
         }
         // Every id polled a few times before device 3 joins.
         while (polls < 5 * communication::RequestManager::kIdCount) std::this_thread::sleep_for(10ms);
         link.peer->SetDevices({1, 2, 3});
         link.peer->SendWithChecksum("!03 0 IDLE --");
         const auto joined = Clock::now();
         // Whatever device 3 may still owe from before it joined has ended
         // by then.
         settled = (joined + window + 1s).time_since_epoch().count();
         std::optional<Clock::time_point> served;
         int missed = 0;
         while (Clock::now() < joined + window + 2500ms) {
           const auto began = Clock::now();
           auto [r, err] = link.requests->Request({3, 0, 0, "get pos"}, Options(false, 1000ms));
           if (!err) {
             if (!served) served = Clock::now();
             EXPECT_EQ(Carried(r), (std::vector<std::pair<int32_t, std::string>>{{3, "3"}}));
           } else if (err->Type() != dto::Errors::RequestTimeout) {
             // Device 3 answers behind its late polls, so on a loaded
             // machine its answer may come past the time-out; a refusal is
             // what this row is about.
             EXPECT_EQ(err->Type(), dto::Errors::OutOfRequestIds) << err->String();
             if (served) missed++;
           }
           if (began >= joined + window + 1s) std::this_thread::sleep_for(50ms);
         }
         const int pollsAtEnd = polls;
         stop = true;
         for (auto& f : pollers) f.get();
         ASSERT_TRUE(served) << "device 3 not served " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                    window + 2500ms).count() << " ms after it joined";
         EXPECT_LT(*served - joined, window + 500ms);
         EXPECT_EQ(missed, 0) << "refused after it was served";
         EXPECT_EQ(refusedSettled.load(), 0);
         EXPECT_GT(pollsAtEnd, 5 * communication::RequestManager::kIdCount + 50);
       },
       true},
      {"a renumbering to a number no device answered from is served while collections hold every id",
       {1, 2},
       [&](Link& link) {
         pos(link);
         link.peer->OnPrefix("renumber ", [](const testsupport::PeerCommand& c) {
           return Steps{testsupport::Raw(utils::Sprintf("@07 0 %02d OK IDLE -- 0", c.id), true)};
         });
         // Every id has a window of a collection both devices answered.
         for (int i = 0; i < communication::RequestManager::kIdCount; i++) {
           auto [replies, err] = link.requests->Request({0, 0, 0, ""}, Options(true, 30ms));
           if (err) {
             ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout) << i << ": " << err->String();
           }
         }
         auto [r, rerr] = link.requests->Request({2, 0, 0, "renumber 7"}, Options(false, 1000ms));
         ASSERT_EQ(rerr, nullptr) << rerr->String();
         EXPECT_EQ(Carried(r), (std::vector<std::pair<int32_t, std::string>>{{7, "0"}}));
       }},
      {"a renumbering of one device forgets its old number: collections every device answers go on",
       {1, 2},
       [&](Link& link) {
         pos(link);
         link.peer->OnPrefix("renumber ", [](const testsupport::PeerCommand& c) {
           return Steps{testsupport::Raw(utils::Sprintf("@05 0 %02d OK IDLE -- 0", c.id), true)};
         });
         // Every id has a window of a collection both devices answered.
         for (int i = 0; i < communication::RequestManager::kIdCount; i++) {
           auto [replies, err] = link.requests->Request({0, 0, 0, ""}, Options(true, 30ms));
           if (err) {
             ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout) << i << ": " << err->String();
           }
         }
         auto [r, rerr] = link.requests->Request({2, 0, 0, "renumber 5"}, Options(false, 1000ms));
         ASSERT_EQ(rerr, nullptr) << rerr->String();
         link.peer->SetDevices({1, 5});
         const size_t before = link.peer->Lines().size();
         constexpr int kCollections = 20;
         for (int i = 0; i < kCollections; i++) {
           auto [replies, err] = link.requests->Request({0, 0, 0, ""}, Options(true, 30ms));
           if (err) {
             ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout) << i << ": " << err->String();
           }
         }
         EXPECT_EQ(link.peer->Lines().size(), before + kCollections);
       }},
      {"a collection from all pending when a device is judged gone is still owed that device's reply",
       {1, 2},
       [&](Link& link) { pendingAtAWindowsEnd(link, false, "w"); },
       true},
      {"a collection from all pending when a renumbering's window ends is still owed the number not known",
       {1, 2},
       [&](Link& link) { pendingAtAWindowsEnd(link, true, "w"); },
       true},
      {"a renumbering of every device pending when a device is judged gone is still owed that device's reply",
       {1, 2},
       [&](Link& link) { pendingAtAWindowsEnd(link, false, "renumber 1"); },
       true},
      {"infos from a number a renumbering of every device gave another device are no part of a collection from all",
       {1, 2},
       [&](Link& link) { infosFromAnOldNumber(link, 2, 0, false); }},
      {"infos from a number a renumbering of every device gave another device are no part of a collection from it",
       {1, 2},
       [&](Link& link) { infosFromAnOldNumber(link, 2, 2, false); }},
      {"a broken info from a number a renumbering of every device gave another device fails no collection",
       {1, 2},
       [&](Link& link) { infosFromAnOldNumber(link, 2, 0, true); }},
      {"infos from a number a renumbering of every device gave nobody are no part of a collection from all",
       {1, 2},
       [&](Link& link) { infosFromAnOldNumber(link, 5, 0, false); }},
      {"a late reply from a number not known pays a window's count: a request to all waiting for its id is served",
       {1, 2},
       [&](Link& link) { paidByANumberNotKnown(link, 0); },
       true},
      {"a late reply from a number not known pays a window's count: a request to that number is served",
       {1, 2},
       [&](Link& link) { paidByANumberNotKnown(link, 6); },
       true},
      {"a renumbering of every device that all answered in time owes nothing once their numbers moved",
       {1, 2},
       [&](Link& link) { renumberedInTime(link, 5); }},
      {"a renumbering of every device that all answered in time owes nothing when their numbers stayed",
       {1, 2},
       [&](Link& link) { renumberedInTime(link, 1); }},
      {"a device learned from a collection still waiting at a renumbering's window's end is counted out once",
       {1, 2, 3},
       [&](Link& link) { countedOnce(link, {9800ms, 400ms, true, std::nullopt, {{6, 10400ms}}}); },
       true},
      {"a device learned from a collection that ended before a renumbering's window did is counted out once",
       {1, 2, 3},
       [&](Link& link) { countedOnce(link, {9500ms, 400ms, true, std::nullopt, {{6, 10400ms}}}); },
       true},
      {"a device that answered a renumbering late pays a collection's count once, its late reply after the end",
       {1, 2, 3},
       [&](Link& link) { countedOnce(link, {9600ms, 50ms, false, 9800ms, {{6, 10350ms}, {7, 10450ms}}}); },
       true},
      {"a device that answered a renumbering late pays a collection's count once, its late reply before the end",
       {1, 2, 3},
       [&](Link& link) { countedOnce(link, {9600ms, 50ms, false, 9750ms, {{6, 9900ms}, {7, 10450ms}}}); },
       true},
      {"two renumberings of every device at once count a device answering both once",
       {1, 2},
       [&](Link& link) { twoRenumberings(link, 50ms); },
       true},
      {"a renumbering of every device sent after another has ended counts each device once",
       {1, 2},
       [&](Link& link) { twoRenumberings(link, 200ms); },
       true},
      {"the infos of a plain answer are no part of a plain request on its id",
       {1},
       [&](Link& link) { plainAfterAPlainAnswer(link, false); }},
      {"a plain request on the id of a plain answer whose info has come takes its reply",
       {1},
       [&](Link& link) { plainAfterAPlainAnswer(link, true); }},
      {"an info that fails a plain request makes no number heard at a renumbering of every device",
       {1},
       [&](Link& link) {
         // A (limit 100 ms) ends at its reply, its info comes 400 ms later;
         // the renumbering, written meanwhile, is answered behind it.
         link.peer->On(1, "list", {Ok("A"), Delay(400ms), Info("A-1")});
         link.peer->On(1, "echo b", {});
         link.peer->OnPrefix("renumber 5", [](const testsupport::PeerCommand& c) {
           return Steps{Delay(300ms), testsupport::Raw(utils::Sprintf("@05 0 %02d OK IDLE -- 0", c.id), true)};
         });
         link.requests->ResetIDs();
         auto [a, aerr] = link.requests->Request({1, 0, 0, "list"}, Options(false, 100ms));
         ASSERT_EQ(aerr, nullptr) << aerr->String();
         ASSERT_EQ(a[0].ID, 0);
         const auto replied = Clock::now();
         std::this_thread::sleep_until(replied + 150ms);
         auto r = std::async(std::launch::async, [&] {
           return link.requests->Request({0, 0, 0, "renumber 5"}, Options(true, 500ms));
         });
         std::this_thread::sleep_until(replied + 200ms);
         // B, written after the renumbering, fails on A's info, as the
         // protocol has it.
         link.requests->ResetIDs();
         auto [b, berr] = link.requests->Request({1, 0, 0, "echo b"}, Options(false, 1000ms));
         ASSERT_NE(berr, nullptr);
         EXPECT_EQ(berr->Type(), dto::Errors::InvalidResponse) << berr->String();
         auto [rr, rerr] = r.get();
         ASSERT_EQ(rerr, nullptr) << rerr->String();
         ASSERT_EQ(Carried(rr), (Carries{{5, "0"}}));
         ASSERT_EQ(rr[0].ID, 1);
         link.peer->SetDevices({5});
         pos(link);
         // Ids 2 to 99 held, 0 owed B's reply: a request to every device
         // needs the renumbering's id, which the only device answered.
         AbsentDeviceHolds held(link);
         for (int id = 2; id < kIds; id++) ASSERT_TRUE(held.Take());
         const auto began = Clock::now();
         auto [p, perr] = link.requests->Request({0, 0, 0, "get pos"}, Options(false, 2000ms));
         const auto waited = Clock::now() - began;
         ASSERT_EQ(perr, nullptr) << perr->String();
         EXPECT_EQ(Carried(p), (Carries{{5, "5"}}));
         EXPECT_EQ(p[0].ID, 1);
         EXPECT_LT(waited, kSlack);
       }},
      {"a plain request to every device that ends at its first reply owes the other devices' replies",
       {1, 2},
       [&](Link& link) {
         link.peer->On(1, "a", {Ok("a1")});
         link.peer->On(2, "a", {Delay(600ms), Ok("a2")});
         link.peer->On(1, "b", {Ok("B")});
         link.peer->On(2, "b", {Ok("B")});
         pos(link);
         EXPECT_EQ(IdAfterReset(link, 1), 0);
         EXPECT_EQ(IdAfterReset(link, 2), 0);
         link.requests->ResetIDs();
         auto [a, aerr] = link.requests->Request({0, 0, 0, "a"}, Options(false, 1000ms));
         ASSERT_EQ(aerr, nullptr) << aerr->String();
         ASSERT_EQ(Carried(a), (Carries{{1, "a1"}}));
         ASSERT_EQ(a[0].ID, 0);
         AbsentDeviceHolds held(link);
         for (int id = 1; id < kIds; id++) ASSERT_TRUE(held.Take());
         // Only A's id is left: B waits for device 2's reply to A.
         auto [b, berr] = link.requests->Request({0, 0, 0, "b"}, Options(true, 1500ms));
         ASSERT_EQ(berr, nullptr) << berr->String();
         EXPECT_EQ(Carried(b), (Carries{{1, "B"}, {2, "B"}}));
         EXPECT_EQ(b[0].ID, 0);
         EXPECT_EQ(unknownData(link, 1), std::vector<std::string>{"a2"});
       }},
  };
  auto run = [](const Case& c) {
    SCOPED_TRACE(c.name);
    auto link = DeviceLink::Tcp();
    link->peer->SetDevices(c.devices);
    c.run(*link);
  };
  testsupport::RunCaseTable(cases, run);
}

// Device 2, not heard yet, answers collections from all late. 100 of them
// open windows on every id (device 1 answers each), and the 101st goes out
// on id 0 again: device 2 then owes two replies there. Its first late
// reply pays off one; a collection made then waits until the second came
// and was followed by silence, and is answered only by its own replies.
TEST(RequestManager, EveryCollectionADeviceMissedOnAnIdIsOwedThere) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2});
  link->peer->On(1, "b", {testsupport::Ok("b1")});
  link->peer->On(2, "b", {});
  link->peer->On("c", {testsupport::Ok("third")});
  constexpr int kIds = communication::RequestManager::kIdCount;
  for (int i = 0; i <= kIds; i++) {
    auto [replies, err] = link->requests->Request({0, 0, 0, "b"}, Options(true, 50ms));
    // On a loaded machine device 1 may answer after the short limit: its
    // late reply then pays that off at once.
    if (err) {
      ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout) << i << ": " << err->String();
    }
  }
  ASSERT_TRUE(link->peer->WaitForLines(kIds + 1));
  ASSERT_EQ(link->peer->Commands().back().id, 0);
  link->peer->SendWithChecksum("@02 0 00 OK IDLE -- b0");
  ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == 1; }));
  std::this_thread::sleep_for(60ms);
  auto third = std::async(std::launch::async, [&] {
    return link->requests->Request({0, 0, 0, "c"}, Options(true, 1500ms));
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(link->peer->Lines().size(), static_cast<size_t>(kIds + 1)) << "went out while device 2 owed every id";
  link->peer->SendWithChecksum("@02 0 00 OK IDLE -- b100");
  auto [replies, err] = third.get();
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(Carried(replies), (std::vector<std::pair<int32_t, std::string>>{{1, "third"}, {2, "third"}}));
  EXPECT_EQ(replies[0].ID, 0);
  ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == 2; }));
  EXPECT_EQ(link->events->Unknown()[1].Data, "b100");
}

// After every device of a chain of three was renumbered (they answer from
// 11, 12 and 13 from then on), the numbers heard before are forgotten:
// collections from all that every device answers go on, past the number of
// ids, without a refusal.
TEST(RequestManager, ARenumberingOfEveryDeviceForgetsTheNumbersHeardBefore) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2, 3});
  link->peer->OnPrefix("renumber 11", [&](const testsupport::PeerCommand& c) {
    return testsupport::Steps{testsupport::Raw(
        utils::Sprintf("@%02d 0 %02d OK IDLE -- 0", c.answeringDevice + 10, c.id), true)};
  });
  link->peer->On("", {testsupport::Ok()});
  auto [all, aerr] = link->requests->Request({0, 0, 0, ""}, Options(true, 100ms));
  ASSERT_EQ(aerr, nullptr) << aerr->String();
  ASSERT_EQ(all.size(), 3u);
  auto [renumbered, rerr] = link->requests->Request({0, 0, 0, "renumber 11"}, Options(true, 100ms));
  ASSERT_EQ(rerr, nullptr) << rerr->String();
  ASSERT_EQ(renumbered.size(), 3u);
  link->peer->SetDevices({11, 12, 13});
  for (int i = 0; i < 120; i++) {
    auto [replies, err] = link->requests->Request({0, 0, 0, ""}, Options(true, 30ms));
    if (err) {
      ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout) << i << ": " << err->String();
    }
  }
  EXPECT_EQ(link->peer->Lines().size(), 122u);
}

// Device 2 was heard and then left the chain. Once a window of a collection
// from all that it did not answer has ended, collections from all no
// longer count on it: after the first such window, they go on at full
// rate, past the number of ids.
void CollectionsGoOnOnceADeviceThatLeftTheChainLetAWindowPass() {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2});
  link->peer->On(1, "", {testsupport::Ok()});
  // Device 2 answers the first only (the later rule is looked at first).
  link->peer->On(2, "", {});
  link->peer->On(2, "", {testsupport::Ok()}, 1);
  constexpr int kIds = communication::RequestManager::kIdCount;
  auto [first, ferr] = link->requests->Request({0, 0, 0, ""}, Options(true, 100ms));
  ASSERT_EQ(ferr, nullptr) << ferr->String();
  ASSERT_EQ(first.size(), 2u);
  for (int i = 0; i < kIds; i++) link->requests->Request({0, 0, 0, ""}, Options(true, 10ms));
  const auto began = Clock::now();
  // Refused while device 2 owes on every id, until the oldest window it
  // owes has ended. The windows then end one after another: a request that
  // waited for an id may get one too late in its wait for the answer, and
  // is then sent and times out.
  errors::Err werr;
  size_t sent = 0;
  do {
    werr = link->requests->Request({0, 0, 0, ""}, Options(true, 300ms)).second;
    if (werr && werr->Type() != dto::Errors::RequestTimeout) {
      ASSERT_EQ(werr->Type(), dto::Errors::OutOfRequestIds) << werr->String();
    } else {
      sent++;
    }
  } while (werr && Clock::now() - began < 12s);
  ASSERT_EQ(werr, nullptr) << werr->String();
  EXPECT_GT(Clock::now() - began, 5s);
  const auto after = Clock::now();
  for (int i = 0; i < kIds + 10; i++) {
    auto [replies, err] = link->requests->Request({0, 0, 0, ""}, Options(true, 10ms));
    if (err) {
      ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout) << i << ": " << err->String();
    }
  }
  EXPECT_LT(Clock::now() - after, 8s);
  EXPECT_EQ(link->peer->Lines().size(), static_cast<size_t>(1 + kIds + sent + kIds + 10));
}

// A collection from all that gets more replies than a request keeps fails,
// and the replies that come after that, before its caller has ended it,
// count as answers all the same: its id owes none of those devices a reply.
// Another caller reads the connection meanwhile, so those replies reach the
// request while it is ending.
TEST(RequestManager, RepliesThatComeWhileACollectionEndsCountAsAnswered) {
  // How many of those replies come before the request is ended depends on
  // the threads' timing: a few rounds make it all but sure some do.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto link = DeviceLink::Tcp();
    std::vector<int32_t> devices;
    constexpr int32_t kDevices =
        static_cast<int32_t>(communication::RequestManager::kMostRepliesPerRequest) + 40;
    for (int32_t d = 1; d <= kDevices; d++) devices.push_back(d);
    link->peer->SetDevices(devices);
    link->peer->On(1, "wait", {testsupport::Delay(10000ms), testsupport::Ok("w")});
    link->peer->On("get pos", {testsupport::Ok("p")});
    auto reader = std::async(std::launch::async, [&] {
      return link->requests->Request({1, 0, 0, "wait"}, Options(false, 15000ms));
    });
    ASSERT_TRUE(link->peer->WaitForLines(1));
    // A message nobody waits for hands the reading to the waiting caller.
    link->peer->SendWithChecksum("!01 0 IDLE --");
    ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->Alerts().empty(); }));
    std::this_thread::sleep_for(50ms);
    auto [all, err] = link->requests->Request({0, 0, 0, ""}, Options(true, 300ms));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::InvalidData) << err->String();
    ASSERT_TRUE(link->peer->WaitForLines(2));
    const int32_t id = link->peer->Commands().back().id;
    // Past the silence a late answer is given for the rest of it.
    std::this_thread::sleep_for(400ms);
    for (int32_t d = kDevices - 40; d <= kDevices; d++) {
      // Id 0 is the other caller's, still pending.
      link->requests->ResetIDs();
      auto [replies, perr] = link->requests->Request({d, 0, 0, "get pos"}, Options(false, 2000ms));
      ASSERT_EQ(perr, nullptr) << perr->String();
      EXPECT_EQ(replies[0].ID, id) << "device " << d;
    }
    // The other caller's request ends with the connection.
    link->io->Close();
    reader.get();
  }
}

// The thread's own processor time.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A request waiting for an id is woken when what held the only id it could
// take ends: here a late message on id 0 still waiting for its
// continuation, every other id pending. The request goes out as soon as
// the message ends (its continuation comes, it is replaced and dropped, or
// it turns a window old), not at its time limit.
TEST(RequestManager, ARequestWaitingForAnIdIsServedOnceAnUnfinishedMessageOnItEnds) {
  struct Case {
    const char* name;
    const char* ending;  // the line that ends the message on id 0; none: its age
    bool long_ = false;
  };
  const Case cases[] = {
      {"its continuation comes", "#01 0 00 cont end"},
      {"a new unfinished message replaces it", "#01 0 part again\\"},
      {"it turns a window old", nullptr, true},
  };
  auto run = [](const Case& c) {
    SCOPED_TRACE(c.name);
    auto link = DeviceLink::Tcp();
    link->peer->SetDevices({1});
    link->peer->OnPrefix("get pos", [](const testsupport::PeerCommand&) {
      return testsupport::Steps{testsupport::Ok("1")};
    });
    link->peer->OnPrefix("slow", [](const testsupport::PeerCommand& cmd) {
      return testsupport::Steps{testsupport::Delay(200ms), testsupport::Ok("late"),
                                testsupport::Raw(utils::Sprintf("#01 0 %02d part\\", cmd.id), true)};
    });
    link->peer->On("hang", {});
    link->requests->ResetIDs();
    auto [none, serr] = link->requests->Request({1, 0, 0, "slow"}, Options(false, 50ms));
    ASSERT_NE(serr, nullptr);
    ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->Unknown().empty(); }));
    // The unfinished message began no earlier.
    const auto began = Clock::now();
    const auto window = communication::RequestManager::kLateReplyWindow;
    constexpr int kIds = communication::RequestManager::kIdCount;
    std::vector<std::future<std::pair<std::vector<Response>, errors::Err>>> hanging;
    for (int i = 1; i < kIds; i++) {
      hanging.push_back(std::async(std::launch::async, [&] {
        return link->requests->Request({1, 0, 0, "hang"}, Options(false, window + 6000ms));
      }));
    }
    ASSERT_TRUE(link->peer->WaitForLines(kIds));
    if (!c.ending) std::this_thread::sleep_until(began + window - 1000ms);
    auto waiting = std::async(std::launch::async, [&] {
      auto result = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 3000ms));
      return std::make_pair(result, Clock::now());
    });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "went out while id 0 was held";
    auto ended = began + window;
    if (c.ending) {
      ended = Clock::now();
      link->peer->SendWithChecksum(c.ending);
    }
    auto [result, done] = waiting.get();
    ASSERT_EQ(result.second, nullptr) << result.second->String();
    EXPECT_EQ(Carried(result.first), (std::vector<std::pair<int32_t, std::string>>{{1, "1"}}));
    EXPECT_EQ(result.first[0].ID, 0);
    EXPECT_LT(done - ended, kSlack);
    link->io->Close();
    for (auto& f : hanging) f.get();
  };
  testsupport::RunCaseTable(cases, run);
}

// A request waiting for an id sleeps until one may be free: here every id
// is pending while the window an ended request left on id 0 has passed.
void ARequestWaitingForAnIdSleeps() {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2, 3});
  link->peer->On("lost", {});
  link->peer->On("hang", {});
  auto [none, lerr] = link->requests->Request({2, 0, 0, "lost"}, Options(false, 10ms));
  ASSERT_NE(lerr, nullptr);
  link->requests->ResetIDs();
  constexpr int kIds = communication::RequestManager::kIdCount;
  std::vector<std::future<std::pair<std::vector<Response>, errors::Err>>> pending;
  for (int i = 0; i < kIds; i++) {
    pending.push_back(std::async(std::launch::async, [&] {
      return link->requests->Request({1, 0, 0, "hang"}, Options(false, 13000ms));
    }));
  }
  ASSERT_TRUE(link->peer->WaitForLines(kIds + 1));
  std::this_thread::sleep_for(communication::RequestManager::kLateReplyWindow);
  auto [cpu, werr] = std::async(std::launch::async, [&] {
                       const auto before = ThreadCpuTime();
                       auto [r, err] = link->requests->Request({3, 0, 0, "get pos"}, Options(false, 1000ms));
                       return std::make_pair(ThreadCpuTime() - before, err);
                     }).get();
  ASSERT_NE(werr, nullptr);
  EXPECT_EQ(werr->Type(), dto::Errors::OutOfRequestIds);
  EXPECT_LT(cpu, 200ms);
  link->io->Close();
  for (auto& f : pending) f.get();
}

// What happens once a window has ended: each takes one window (about 10 s),
// so they wait for it side by side, each on a connection of its own.
TEST(RequestManager, AfterALateReplyWindowEnds) {
  auto departed = std::async(std::launch::async, CollectionsGoOnOnceADeviceThatLeftTheChainLetAWindowPass);
  auto sleeping = std::async(std::launch::async, ARequestWaitingForAnIdSleeps);
  departed.get();
  sleeping.get();
}

// A request waiting for an id fails as soon as the connection is closed.
TEST(RequestManager, ARequestWaitingForAnIdFailsAtTheClose) {
  auto link = DeviceLink::Tcp();
  link->peer->On("lost", {});
  constexpr int kIds = communication::RequestManager::kIdCount;
  for (int i = 0; i < kIds; i++) {
    auto [none, err] = link->requests->Request({1, 0, 0, "lost"}, Options(false, 10ms));
    ASSERT_NE(err, nullptr);
  }
  auto waiting = std::async(std::launch::async, [&] {
    const auto began = Clock::now();
    auto [r, err] = link->requests->Request({1, 0, 0, "lost"}, Options(false, 5000ms));
    return std::make_pair(Clock::now() - began, err);
  });
  std::this_thread::sleep_for(200ms);
  link->io->Close();
  auto [took, err] = waiting.get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::ConnectionClosed) << err->String();
  EXPECT_LT(took, 200ms + kSlack);
}

// A held id is freed only by a reply from the device its request went to;
// a reply with that id from another device goes to the owner and leaves it
// held. A collection from all devices that both answered holds nothing.
TEST(RequestManager, HeldIdsAreFreedOnlyByTheirOwnDevice) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2});
  link->peer->On("lost", {});
  link->peer->On("get pos", {testsupport::Ok("3")});
  auto nextId = [&] {
    link->requests->ResetIDs();
    auto [got, err] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 2000ms));
    EXPECT_EQ(err, nullptr) << err->String();
    return err ? -1 : got[0].ID;
  };
  auto [none, err] = link->requests->Request({1, 0, 0, "lost"}, Options(false, 10ms));
  ASSERT_NE(err, nullptr);
  ASSERT_EQ(err->Type(), dto::Errors::RequestTimeout);
  link->peer->SendWithChecksum("@02 0 00 OK IDLE -- 0");
  ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == 1; }));
  EXPECT_EQ(nextId(), 1);
  link->peer->SendWithChecksum("@01 0 00 OK IDLE -- 0");
  ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == 2; }));
  EXPECT_EQ(nextId(), 0);

  link->requests->ResetIDs();
  auto [replies, berr] = link->requests->Request({0, 0, 0, ""}, Options(true, 50ms));
  ASSERT_EQ(berr, nullptr) << berr->String();
  EXPECT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].ID, 0);
  EXPECT_EQ(nextId(), 0);
  EXPECT_EQ(link->events->Unknown().size(), 2u);
}

// A held id is free again as soon as every reply still due on it has come,
// and not before: a collection from one device waits for the reply to its
// command and the reply to the bare header after it.
TEST(RequestManager, AHeldIdIsFreeOnceTheRepliesDueOnItHaveCome) {
  struct Case {
    const char* name;
    bool collect;
    testsupport::Steps command;  // the answer to "late"
    testsupport::Steps bare;     // the answer to the bare header of a collection
    std::optional<dto::Errors> expected;  // the request's failure; none: success
    size_t late;                 // the replies that come after the request ended
  };
  const Case cases[] = {
      {"reply late", false, {testsupport::Delay(500ms), testsupport::Ok("late")}, {}, dto::Errors::RequestTimeout, 1},
      {"collection, both replies late",
       true,
       {testsupport::Delay(500ms), testsupport::Ok("late")},
       {testsupport::Delay(1000ms), testsupport::Ok()},
       dto::Errors::RequestTimeout,
       2},
      {"collection, the bare header's reply late",
       true,
       {testsupport::Ok("a"), testsupport::Info("b")},
       {testsupport::Delay(500ms), testsupport::Ok()},
       dto::Errors::RequestTimeout,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = DeviceLink::Tcp();
    link->peer->On("late", c.command);
    link->peer->On(1, "", c.bare);
    link->peer->On("get pos", {testsupport::Ok("3")});
    auto [replies, err] = link->requests->Request({1, 0, 0, "late"}, Options(c.collect, 200ms));
    if (!c.expected) {
      ASSERT_EQ(err, nullptr) << err->String();
      EXPECT_EQ(replies.size(), 2u);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Type(), *c.expected);
    }
    // The id a request after ResetIDs gets: 0 once id 0 is free.
    auto nextId = [&] {
      link->requests->ResetIDs();
      auto [got, gerr] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 2000ms));
      EXPECT_EQ(gerr, nullptr) << gerr->String();
      return gerr ? -1 : got[0].ID;
    };
    for (size_t came = 0; came < c.late; came++) {
      EXPECT_NE(nextId(), 0) << came << " of the late replies came";
      ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == came + 1; }));
      EXPECT_EQ(link->events->Unknown()[came].ID, 0);
    }
    EXPECT_EQ(nextId(), 0);
    EXPECT_EQ(link->events->Unknown().size(), c.late);
  }
}

// A device falls silent while many threads call with short time-outs, and
// then answers every command it got meanwhile at once. The ids of the
// requests that timed out are owed their late replies until every id is
// owed; later requests wait for an id and are refused with the held-ids
// text (only 16 are pending), never given an owed id. Each id is free
// again the moment its late reply has come, so once the device answers,
// every request started after they came is served with its own answer.
TEST(RequestManager, ASilentDeviceLeavesNoIdsHeldOnceItsLateRepliesCame) {
  auto link = DeviceLink::Tcp();
  link->peer->SetReplyChecksums(false);
  const auto start = Clock::now();
  const auto answersAgain = start + 2000ms;
  link->peer->OnPrefix("echo ", [answersAgain](const testsupport::PeerCommand& c) {
    testsupport::Steps steps;
    const auto now = Clock::now();
    if (now < answersAgain) {
      steps.push_back(testsupport::Delay(std::chrono::ceil<std::chrono::milliseconds>(answersAgain - now)));
    }
    steps.push_back(testsupport::Ok(c.text.substr(5)));
    return steps;
  });
  constexpr auto kTimeout = 100ms;
  // Requests started this long after the device answers again must all be
  // answered: the late replies have come by then, with room for a loaded
  // machine.
  const auto servedFrom = answersAgain + kTimeout + kSlack;
  const auto end = servedFrom + 1000ms;
  constexpr int kThreads = 16;
  std::atomic<int> refused{0}, refusedAsFull{0}, timedOut{0}, servedLate{0}, notServed{0}, foreign{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; Clock::now() < end; i++) {
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        const auto began = Clock::now();
        auto [replies, err] = link->requests->Request({1, 0, 0, "echo " + token}, Options(false, kTimeout));
        if (err && err->Type() == dto::Errors::OutOfRequestIds) {
          refused++;
          if (err->Message() != kIdsHeld) refusedAsFull++;
        }
        if (err && err->Type() == dto::Errors::RequestTimeout) timedOut++;
        if (began < servedFrom) continue;
        if (!err && replies[0].Data != token) foreign++;
        (err ? notServed : servedLate)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(refused.load(), 0) << "the silence did not hold every id";
  EXPECT_EQ(refusedAsFull.load(), 0);
  EXPECT_GE(timedOut.load(), communication::RequestManager::kIdCount);
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(notServed.load(), 0);
  EXPECT_GT(servedLate.load(), kThreads);
}

// A success whose data is not the caller's own token, or that comes from
// another device than the one asked: a reply that answered the wrong request.
struct WrongAnswers {
  std::atomic<int> wrong{0};
  void Check(const std::vector<Response>& replies, int32_t device, const std::string& token) {
    for (const Response& r : replies) {
      const bool own = device == 0 ? r.Data.size() > token.size() && r.Data.ends_with(":" + token)
                                   : r.Device == device && r.Data == token;
      if (!own) wrong++;
    }
  }
};

// A late delay from the token, the same on every run: from `least` to
// `least + spread`.
std::chrono::milliseconds LateBy(const std::string& token, int least, int spread) {
  return std::chrono::milliseconds(least + static_cast<int>(std::hash<std::string>{}(token) % spread));
}

// Both devices answer every command 200 to 500 ms late, far past the
// requests' 20 ms limits: no request is ever answered with another's reply,
// from its own device or the other.
TEST(RequestManager, DevicesAnsweringLateNeverAnswerAnotherRequest) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2});
  link->peer->SetReplyChecksums(false);
  link->peer->OnPrefix("echo ", [](const testsupport::PeerCommand& c) {
    const std::string token = c.text.substr(5);
    return testsupport::Steps{testsupport::Delay(LateBy(token, 200, 300)), testsupport::Ok(token)};
  });
  const auto end = Clock::now() + 2000ms;
  WrongAnswers answers;
  std::atomic<int> timedOut{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; Clock::now() < end; i++) {
        const int32_t device = 1 + (t + i) % 2;
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        auto [replies, err] = link->requests->Request({device, 0, 0, "echo " + token}, Options(false, 20ms));
        if (!err) answers.Check(replies, device, token);
        if (err && err->Type() == dto::Errors::RequestTimeout) timedOut++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answers.wrong.load(), 0);
  EXPECT_GE(timedOut.load(), communication::RequestManager::kIdCount) << "the late answers did not hold every id";
}

// A tenth of the requests are collections from all devices with 30 ms
// limits; device 2 answers them 100 to 1500 ms late, device 1 at once, and
// device 1 echoes at once. No collection takes another one's late reply, no
// echo takes a collection's, and device 1, which owes nothing, is served.
TEST(RequestManager, ADeviceAnsweringCollectionsLateNeitherMisleadsNorStopsTheOthers) {
  auto link = DeviceLink::Tcp();
  link->peer->SetDevices({1, 2});
  link->peer->SetReplyChecksums(false);
  link->peer->OnPrefix("echo ", [](const testsupport::PeerCommand& c) {
    return testsupport::Steps{testsupport::Ok(c.text.substr(5))};
  });
  link->peer->OnPrefix("all ", [](const testsupport::PeerCommand& c) {
    const std::string token = c.text.substr(4);
    const std::string data = std::to_string(c.answeringDevice) + ":" + token;
    if (c.answeringDevice == 1) return testsupport::Steps{testsupport::Ok(data)};
    return testsupport::Steps{testsupport::Delay(LateBy(token, 100, 1400)), testsupport::Ok(data)};
  });
  const auto end = Clock::now() + 2000ms;
  WrongAnswers answers;
  std::atomic<int> echoes{0}, echoesServed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; Clock::now() < end; i++) {
        const bool all = (t + i) % 10 == 0;
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        if (all) {
          auto [replies, err] = link->requests->Request({0, 0, 0, "all " + token}, Options(true, 30ms));
          if (!err) answers.Check(replies, 0, token);
          continue;
        }
        echoes++;
        auto [replies, err] = link->requests->Request({1, 0, 0, "echo " + token}, Options(false, 1000ms));
        if (!err) {
          echoesServed++;
          answers.Check(replies, 1, token);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answers.wrong.load(), 0);
  EXPECT_GE(echoesServed.load() * 10, echoes.load() * 9) << echoesServed.load() << " of " << echoes.load();
}

// Closes the link's serial port, waits for its read loop and, `closed`
// later, opens the link again in its place, as the owner's reopening does.
// With `dropMeanwhile`, what the device sent while the port was closed is
// dropped, as a serial line loses it. False when a step failed.
bool ReopenSerial(DeviceLink& link, std::chrono::milliseconds closed, bool dropMeanwhile) {
  link.io->Close();
  if (!link.requests->WaitToStop()) return false;
  std::this_thread::sleep_for(closed);
  if (dropMeanwhile) {
    const int fd = ::open(link.peer->Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::tcflush(fd, TCIFLUSH);
    ::close(fd);
  }
  auto [port, err] = communication::OpenSerial(link.peer->Path(), 115200);
  if (err) return false;
  link.protocol->ReplacePort(port);
  link.io = port;
  return link.requests->Restart() == nullptr;
}

// Every id is pending on a serial link when it is closed: each request ends
// with the close, owing its answer. After the reopening the device answers
// those old commands, in order; a request made then waits for an id they
// free and is answered with its own reply, never an old one.
TEST(RequestManager, AnswersToCommandsSentBeforeAReopeningNeverAnswerALaterRequest) {
  auto link = DeviceLink::Pty();
  StallOnOldEchoes(*link->peer);
  constexpr int kIds = communication::RequestManager::kIdCount;
  std::vector<std::future<std::pair<std::vector<Response>, errors::Err>>> old;
  for (int i = 0; i < kIds; i++) {
    old.push_back(std::async(std::launch::async, [&, i] {
      return link->requests->Request({1, 0, 0, "echo old-" + std::to_string(i)}, Options(false, 5000ms));
    }));
  }
  ASSERT_TRUE(link->peer->WaitForLines(kIds));
  const bool reopened = ReopenSerial(*link, 0ms, false);
  for (auto& f : old) {
    auto [replies, err] = f.get();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::ConnectionClosed);
  }
  ASSERT_TRUE(reopened);
  auto fresh = std::async(std::launch::async, [&] {
    return link->requests->Request({1, 0, 0, "echo new"}, Options(false, 3000ms));
  });
  std::this_thread::sleep_for(50ms);
  const std::vector<testsupport::PeerCommand> commands = link->peer->Commands();
  for (int i = 0; i < kIds; i++) {
    link->peer->Send(utils::Sprintf("@01 0 %02d OK IDLE -- %s", commands[i].id, commands[i].text.substr(5).c_str()));
  }
  auto [replies, err] = fresh.get();
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(replies[0].Data, "new");
  // Every old reply went to the owner.
  std::vector<std::string> expected, unknown;
  for (int i = 0; i < kIds; i++) expected.push_back(commands[i].text.substr(5));
  EXPECT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() >= kIds; }));
  for (const Response& r : link->events->Unknown()) unknown.push_back(r.Data);
  EXPECT_EQ(unknown, expected);
}

// The connection to a device on a serial link is closed and opened again
// several times while 16 callers ask it; it answers every command 100 to
// 400 ms late, past many of the 300 ms limits. What it sends while the port
// is closed is lost, as on a serial line; what it sends after the reopening
// reaches the new port, answers to commands sent before included. The ids
// of the requests that ended with the old port stay owed those answers (or
// are refused with the held-ids text): no request is ever answered with
// another's reply.
TEST(RequestManager, ReopeningASerialLinkNeverAnswersARequestWithAnEarlierOne) {
  auto link = DeviceLink::Pty();
  link->peer->SetReplyChecksums(false);
  link->peer->OnPrefix("echo ", [](const testsupport::PeerCommand& c) {
    const std::string token = c.text.substr(5);
    return testsupport::Steps{testsupport::Delay(LateBy(token, 100, 300)), testsupport::Ok(token)};
  });
  constexpr int kReopenings = 4;
  constexpr auto kOpen = 400ms;
  std::atomic<bool> done{false};
  WrongAnswers answers;
  std::atomic<int> served{0}, refusedAsFull{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done; i++) {
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        auto [replies, err] = link->requests->Request({1, 0, 0, "echo " + token}, Options(false, 300ms));
        if (!err) {
          answers.Check(replies, 1, token);
          served++;
        } else if (err->Type() == dto::Errors::OutOfRequestIds) {
          if (err->Message() != kIdsHeld) refusedAsFull++;
        } else if (err->Type() != dto::Errors::RequestTimeout) {
          // The connection is closed, or not read yet: try again shortly.
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }
  for (int r = 0; r < kReopenings; r++) {
    std::this_thread::sleep_for(kOpen);
    if (!ReopenSerial(*link, 100ms, true)) {
      ADD_FAILURE() << "reopening " << r + 1 << " failed";
      break;
    }
  }
  std::this_thread::sleep_for(kOpen);
  done = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(answers.wrong.load(), 0) << "wrong answers among " << served.load() << " successes";
  EXPECT_EQ(refusedAsFull.load(), 0);
  EXPECT_GT(served.load(), 0);
}

TEST(RequestManager, UnclaimedMessagesAlertsAndGarbageGoToTheOwner) {
  auto link = DeviceLink::Tcp();
  link->peer->On("hold", {testsupport::Delay(300ms), testsupport::Ok("held")});
  auto pending = std::async(std::launch::async,
                            [&] { return link->requests->Request({1, 0, 0, "hold"}, Options(false, 2000ms)); });
  ASSERT_TRUE(link->peer->WaitForLines(1));

  link->peer->Send("@01 0 OK IDLE -- 5");  // a reply without id while a request waits
  link->peer->Send("@01 0 42 OK IDLE -- 6");
  link->peer->SendWithChecksum("!01 1 IDLE --");
  link->peer->Send("!01 0 key 2 1");
  link->peer->Send("garbage");
  link->peer->Send(Sum("@01 0 00 OK IDLE -- 0").substr(0, 21) + ":00");  // bad checksum

  auto [replies, err] = pending.get();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(replies[0].Data, "held");

  ASSERT_TRUE(link->events->WaitFor([&] {
    return link->events->Unknown().size() == 2 && link->events->Alerts().size() == 2 &&
           link->events->InvalidPackets().size() == 2;
  }));
  EXPECT_EQ(link->events->Unknown()[0].ID, -1);
  EXPECT_EQ(link->events->Unknown()[1].ID, 42);
  EXPECT_EQ(link->events->Alerts()[0].Status, "IDLE");
  EXPECT_EQ(link->events->Alerts()[1].Data, "key 2 1");
  EXPECT_EQ(link->events->InvalidPackets()[0]->Message(),
            "Cannot parse incoming packet: \"garbage\" (unknown packet format)");
  EXPECT_NE(link->events->InvalidPackets()[1]->Message().find("(invalid checksum)"), std::string::npos);
  EXPECT_TRUE(link->requests->IsRunning());
  EXPECT_TRUE(link->events->Errors().empty());
}

TEST(RequestManager, FirstMessageMustBeAReply) {
  auto link = DeviceLink::Tcp();
  link->peer->On("print", {testsupport::Info("a"), testsupport::Ok()});
  auto [replies, err] = link->requests->Request({1, 0, 0, "print"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::InvalidResponse);
  EXPECT_EQ(err->Message(), "Received a different message type (Info) when expecting a reply.");
}

TEST(RequestManager, RepliesSplitByTheDeviceAreJoined) {
  auto link = DeviceLink::Pty();
  link->peer->On("get all", {testsupport::ContinuedOk({"1 2 3", "4 5", "6"})});
  auto [replies, err] = link->requests->Request({1, 0, 0, "get all"});
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(replies[0].Data, "1 2 3 4 5 6");
}

TEST(RequestManager, LongCommandsGoOutInPacketsWithinTheDeviceLimits) {
  auto link = DeviceLink::Tcp();
  link->protocol->SetPacketSize(33);
  link->protocol->SetDeviceProtocolInfo(1, {3, 20, 0});
  link->peer->On("stream 1 line abs 1000 2000", {testsupport::Ok()});
  auto [replies, err] = link->requests->Request({1, 0, 0, "stream 1 line abs 1000 2000"});
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(link->peer->Lines(), (std::vector<std::string>{Sum("/1 0 00 stream 1 line abs\\"),
                                                           Sum("/1 0 00 cont 1 1000 2000")}));

  link->protocol->SetTxChecksumEnabled(false);
  auto [more, err2] = link->requests->Request({1, 0, 0, "get pos"});
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(more[0].ReplyFlag, "RJ");  // a rejection is still the reply
  EXPECT_EQ(link->peer->Lines().back(), "/1 0 01 get pos");

  // Too long for the device: nothing is sent, nothing is reported as a
  // transport failure.
  const size_t before = link->peer->Lines().size();
  std::string words = "w";
  for (int i = 0; i < 60; i++) words += " w";
  auto [none, tooLong] = link->requests->Request({1, 0, 0, words});
  ASSERT_NE(tooLong, nullptr);
  EXPECT_EQ(tooLong->Type(), dto::Errors::CommandTooLong);
  std::this_thread::sleep_for(testsupport::kNotYet);
  EXPECT_EQ(link->peer->Lines().size(), before);
  EXPECT_TRUE(link->events->Errors().empty());
}

// A send that fails inside the library before anything went out (here:
// memory for a long command's packets is refused, so the call throws)
// leaves no request behind: after as many such sends as there are ids, the
// next request gets an id and its answer.
TEST(RequestManager, ASendThatThrowsBeforeWritingLeavesNoRequestBehind) {
  auto link = DeviceLink::Tcp();
  link->peer->On("get pos", {testsupport::Ok("7")});
  // Longer than the room the packets are framed in on the stack.
  std::string words = "get";
  for (int i = 0; i < 100; i++) words += " w";
  {
    const auto installed = testsupport::RefusingResource::Install();
    testsupport::RefusingResource::Instance().Refuse(true);
    for (int i = 0; i < communication::RequestManager::kIdCount; i++) {
      EXPECT_THROW(link->requests->Request({1, 0, 0, words}), std::bad_alloc);
    }
    EXPECT_GE(testsupport::RefusingResource::Instance().Refused(), communication::RequestManager::kIdCount);
  }
  EXPECT_TRUE(link->peer->Lines().empty());
  auto [replies, err] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 2000ms));
  ASSERT_EQ(err, nullptr) << err->String();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Data, "7");
}

// A send that fails inside the library once its write has begun may have
// sent its command, so its id stays held for the answer. Here the peer
// stops reading, a long command fills the line and requests queue behind
// it; when the peer reads on, the long command goes out whole and its
// writer takes the queued writes, but memory for their list is refused, so
// its call throws (and the queued ones fail with the closed connection).
// Over a new connection, the next request takes none of their ids.
TEST(RequestManager, ASendThatThrowsAfterItsWriteBeganKeepsItsIdHeld) {
  testsupport::Gate stalled, resume;
  auto link = DeviceLink::Tcp();
  link->peer->OnPrefix("stall", [&](const testsupport::PeerCommand&) {
    stalled.Open();
    resume.WaitFor();
    return testsupport::Steps{};
  });
  link->peer->OnPrefix("quiet", [](const testsupport::PeerCommand&) { return testsupport::Steps{}; });
  link->peer->On("get pos", {testsupport::Ok("7")});
  // The peer takes one connection at a time: the next, whose buffers to the
  // peer are small, once this one is closed.
  auto reconnect = [&](std::shared_ptr<communication::IO> conn) {
    link->io->Close();
    ASSERT_TRUE(link->requests->WaitToStop());
    ASSERT_TRUE(conn);
    link->protocol->ReplacePort(conn);
    link->io = conn;
    ASSERT_EQ(link->requests->Restart(), nullptr);
  };
  const int fd = testsupport::ConnectWithSmallSendBuffer(link->peer->Port());
  ASSERT_GE(fd, 0);
  ASSERT_NO_FATAL_FAILURE(reconnect(std::make_shared<communication::TCPConnection>(fd)));
  auto* stream = dynamic_cast<communication::StreamTransport*>(link->io.get());
  ASSERT_NE(stream, nullptr);

  ASSERT_EQ(link->requests->RequestNoResponse({1, 0, -1, "stall"}), nullptr);
  ASSERT_TRUE(stalled.WaitFor());
  // The transport's writers keep their lists of queued writes in a room on
  // their stack and take memory from the default resource only beyond it.
  testsupport::RefusingResource& refusing = testsupport::RefusingResource::Instance();
  const auto installed = testsupport::RefusingResource::Install();
  std::string flood = "quiet";
  const std::string word(1000, 'x');
  while (flood.size() < 4 * testsupport::kMoreThanTheBuffersHold) flood += " " + word;
  link->protocol->SetPacketSize(1 << 26);
  auto thrown = std::async(std::launch::async, [&] {
    try {
      return link->requests->Request({1, 0, 0, flood}, Options(false, 20000ms)).second
                 ? std::string("failed")
                 : std::string("answered");
    } catch (const std::bad_alloc&) {
      return std::string("bad_alloc");
    }
  });
  ASSERT_TRUE(testsupport::WaitUntilTheTurnIsTaken(*link->io));
  constexpr size_t kQueued = 40;
  std::vector<std::future<errors::Err>> queued;
  for (size_t i = 0; i < kQueued; i++) {
    queued.push_back(std::async(std::launch::async, [&] {
      return link->requests->Request({1, 0, 0, "quiet"}, Options(false, 20000ms)).second;
    }));
    const auto until = Clock::now() + testsupport::kEventually;
    while (stream->QueuedWrites() < i + 1 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(stream->QueuedWrites(), i + 1);
  }
  refusing.Refuse(true);
  resume.Open();
  ASSERT_EQ(thrown.wait_for(testsupport::kEventually), std::future_status::ready);
  EXPECT_EQ(thrown.get(), "bad_alloc");
  for (auto& request : queued) {
    ASSERT_EQ(request.wait_for(testsupport::kEventually), std::future_status::ready);
    const errors::Err err = request.get();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::ConnectionFailed);
  }
  refusing.Refuse(false);
  EXPECT_GT(refusing.Refused(), 0);

  auto [conn, cerr] = communication::OpenTCP("127.0.0.1", link->peer->Port());
  ASSERT_EQ(cerr, nullptr) << cerr->Error();
  ASSERT_NO_FATAL_FAILURE(reconnect(conn));
  link->requests->ResetIDs();
  auto [replies, err] = link->requests->Request({1, 0, 0, "get pos"}, Options(false, 2000ms));
  ASSERT_EQ(err, nullptr) << err->String();
  EXPECT_EQ(replies[0].Data, "7");
  // Id 0 went to the command that threw, 1 to 40 to the queued ones.
  EXPECT_EQ(replies[0].ID, static_cast<int32_t>(kQueued) + 1);
}

// A transport that takes lines one by one (as a routed or host-made one
// does) and keeps each write's lines; reads wait for the close.
class LineRecorder final : public testsupport::IdleIO {
 public:
  communication::CommErr WriteLines(const std::vector<std::string>& lines) override {
    std::lock_guard lock(mu_);
    writes_.push_back(lines);
    return nullptr;
  }
  std::vector<std::vector<std::string>> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::vector<std::vector<std::string>> writes_;
};

// The packets of one command reach a transport that takes lines as the
// lines they were framed as, together, whether the command takes one
// packet or several.
TEST(RequestManager, ATransportTakingLinesGetsEachCommandsPacketsInOneWrite) {
  auto io = std::make_shared<LineRecorder>();
  auto protocol = std::make_shared<communication::ProtocolCommunication>(io);
  protocol->SetPacketSize(33);
  protocol->SetDeviceProtocolInfo(1, {3, 20, 0});
  communication::RequestManager requests(protocol, {});
  const Command commands[] = {{1, 0, -1, "stream 1 line abs 1000 2000"}, {2, 1, -1, "get pos"}};
  for (const Command& command : commands) ASSERT_EQ(requests.RequestNoResponse(command), nullptr);
  const auto writes = io->Writes();
  ASSERT_EQ(writes.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    auto [packets, err] = communication::FramePackets(
        commands[i], protocol->GetDeviceLimits(commands[i].Device).first, 33, true);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(writes[i], packets);
  }
  EXPECT_EQ(writes[0].size(), 2u);
  EXPECT_EQ(writes[1], (std::vector<std::string>{Sum("/2 1 get pos")}));
  io->Close();
  EXPECT_TRUE(requests.WaitToStop());
}

TEST(RequestManager, RefusedArgumentsSendNothingAndTakeNoId) {
  auto link = DeviceLink::Tcp();
  struct Case {
    Command command;
    const char* message;  // empty: only the kind is checked
  };
  const std::string reserved =
      "Command argument contains ASCII protocol reserved characters /:@!#. Please note that the "
      "library constructs the ASCII command for you.";
  const Case cases[] = {
      {{-1, 0, 0, "get pos"}, "Command must be designated to Device and Axis."},
      {{1, -1, 0, "get pos"}, "Command must be designated to Device and Axis."},
      {{1, 0, 0, "get pos:1"}, reserved.c_str()},
      {{1, 0, 0, "set a/b 1"}, reserved.c_str()},
      {{1, 0, 0, "x@"}, reserved.c_str()},
      {{1, 0, 0, "x!"}, reserved.c_str()},
      {{1, 0, 0, "#"}, reserved.c_str()},
      {{1, 0, 0, "set name x\nsystem reset"}, ""},
      {{1, 0, 0, "get pos\r"}, ""},
      {{1, 0, 0, "get\x7fpos"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.Command);
    auto [replies, err] = link->requests->Request(c.command);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::InvalidArgument);
    if (*c.message) {
      EXPECT_EQ(err->Message(), c.message);
    }
    if (c.command.Device >= 0 && c.command.Axis >= 0) {
      EXPECT_EQ(link->requests->RequestNoResponse(c.command)->Type(), dto::Errors::InvalidArgument);
    }
  }
  // Nothing went out, and the first real request still takes id 0.
  auto [replies, err] = link->requests->Request({1, 0, 0, ""});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(link->peer->Lines(), std::vector<std::string>{Sum("/1 0 00")});
  EXPECT_TRUE(link->events->Errors().empty());
}

TEST(RequestManager, RequestWithoutResponseCarriesNoId) {
  auto link = DeviceLink::Tcp();
  ASSERT_EQ(link->requests->RequestNoResponse({1, 0, 33, "stop"}), nullptr);
  ASSERT_EQ(link->requests->RequestNoResponse({-1, -1, 0, "stop"}), nullptr);
  ASSERT_TRUE(link->peer->WaitForLines(2));
  EXPECT_EQ(link->peer->Lines(), (std::vector<std::string>{Sum("/1 0 stop"), Sum("/stop")}));
}

TEST(RequestManager, IdsCountToNinetyNineThenWrapAndResetStartsAgain) {
  auto link = DeviceLink::Tcp();
  for (int i = 0; i < 101; i++) {
    auto [replies, err] = link->requests->Request({1, 0, 0, ""});
    ASSERT_EQ(err, nullptr) << i;
    ASSERT_EQ(replies[0].ID, i % 100) << i;
  }
  link->requests->ResetIDs();
  auto [replies, err] = link->requests->Request({1, 0, 0, ""});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(replies[0].ID, 0);
}

// Only pending requests count towards the 100: 100 pending requests refuse
// the next one, also when one of them went out on an id held for a lost
// answer (99 pending and one held let one more go out).
// 100 requests pending take every id, one of them an id owed only by
// another device; the 101st waits for an id for its time limit and is
// refused with the text of 100 pending requests. Once the request on id 99,
// the last in turn, is answered, the next request goes out on that id.
TEST(RequestManager, HundredAndFirstSimultaneousRequestIsRefused) {
  for (const bool heldFirst : {false, true}) {
    SCOPED_TRACE(heldFirst ? "one id owed by device 2 first" : "no id held");
    auto link = DeviceLink::Tcp();
    link->peer->SetDevices({1, 2});
    link->peer->On("lost", {});
    link->peer->On("hold", {});  // answered below, once all 100 wait
    size_t lines = 0;
    if (heldFirst) {
      auto [none, lost] = link->requests->Request({2, 0, 0, "lost"}, Options(false, 10ms));
      ASSERT_NE(lost, nullptr);
      ASSERT_EQ(lost->Type(), dto::Errors::RequestTimeout);
      ASSERT_TRUE(link->peer->WaitForLines(++lines));
    }
    std::vector<std::future<std::pair<std::vector<Response>, errors::Err>>> pending;
    for (int i = 0; i < 100; i++) {
      pending.push_back(std::async(std::launch::async, [&] {
        return link->requests->Request({1, 0, 0, "hold"}, Options(false, 5000ms));
      }));
    }
    ASSERT_TRUE(link->peer->WaitForLines(lines + 100));
    auto [none, err] = link->requests->Request({1, 0, 0, ""}, Options(false, 100ms));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::OutOfRequestIds);
    EXPECT_EQ(err->Message(), "Maximum number of simultaneous requests was reached");

    // Only the last id in turn is answered, and so freed: the next request
    // goes out on it (the scan for a free id reaches every id).
    link->peer->SendWithChecksum("@01 0 99 OK IDLE -- 0");
    auto [last, lerr] = link->requests->Request({1, 0, 0, ""}, Options(false, 2000ms));
    EXPECT_EQ(lerr, nullptr) << lerr->String();
    if (!lerr) {
      EXPECT_EQ(last[0].ID, 99);
    }

    for (int id = 0; id < 99; id++) {
      char line[32];
      std::snprintf(line, sizeof line, "@01 0 %02d OK IDLE -- 0", id);
      link->peer->SendWithChecksum(line);
    }
    std::vector<bool> seen(100, false);
    for (auto& f : pending) {
      auto [replies, rerr] = f.get();
      ASSERT_EQ(rerr, nullptr) << rerr->String();
      seen[replies[0].ID] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 100);
    auto [after, aerr] = link->requests->Request({1, 0, 0, ""});
    EXPECT_EQ(aerr, nullptr);
  }
}

// 16 threads share one connection; every reply reaches the thread that sent
// the command it answers.
TEST(RequestManager, ConcurrentSendersEachGetTheirOwnReplies) {
  auto link = DeviceLink::Tcp();
  link->peer->OnPrefix("echo ", [](const testsupport::PeerCommand& c) {
    return testsupport::Steps{testsupport::Ok(c.text.substr(5))};
  });
  constexpr int kThreads = 16;
  constexpr int kEach = 150;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        auto [replies, err] =
            link->requests->Request({1, t % 3, 0, "echo " + token}, Options(false, 5000ms));
        if (!err && replies.size() == 1 && replies[0].Data == token && replies[0].Axis == t % 3)
          good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_TRUE(link->events->Unknown().empty());
  EXPECT_EQ(link->peer->BadChecksums(), 0);
}

// --- Writes within the time-out ------------------------------------------------

// A request manager over a transport to a silent peer (TCP, or a serial
// port on its pty); requests is null when the transport could not be made.
struct SilentRequests {
  // adjust may change the recorded callbacks before the manager takes them.
  explicit SilentRequests(bool tcp,
                          const std::function<void(communication::RequestManagerEvents&)>& adjust = {})
      : link(testsupport::OpenSilentLink(tcp)) {
    if (link.io) {
      communication::RequestManagerEvents callbacks = events->Callbacks();
      if (adjust) adjust(callbacks);
      requests = std::make_unique<communication::RequestManager>(
          std::make_shared<communication::ProtocolCommunication>(link.io), std::move(callbacks));
    }
  }
  // A command that fills the buffers to the peer many times over, in one
  // packet; long words keep the framing quick.
  std::string Flood() {
    const std::string word(1000, 'x');
    std::string flood = word;
    while (flood.size() < testsupport::kMoreThanTheBuffersHold) flood += " " + word;
    requests->Protocol()->SetPacketSize(1 << 26);
    return flood;
  }
  testsupport::SilentLink link;
  std::shared_ptr<testsupport::RecordedEvents> events = std::make_shared<testsupport::RecordedEvents>();
  std::unique_ptr<communication::RequestManager> requests;
};

class RequestsToASilentPeer : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(TcpAndSerial, RequestsToASilentPeer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Serial"; });

// The peer accepts but never reads. No request waits past its own time
// limit, neither on the wire nor for its turn to write; the one whose write
// is cut off closes the connection, and the reason reaches every request
// still waiting.
TEST_P(RequestsToASilentPeer, NoRequestWaitsPastItsTimeLimit) {
  SilentRequests link(GetParam());
  ASSERT_TRUE(link.requests);
  auto& io = link.link.io;
  auto& events = link.events;
  auto& requests = link.requests;

  using Result = std::pair<std::vector<Response>, errors::Err>;
  // Sent at once, then waiting for a reply that cannot come.
  auto waiting = std::async(std::launch::async, [&] {
    return requests->Request({1, 0, 0, "get pos"}, Options(false, 10000ms));
  });
  std::this_thread::sleep_for(testsupport::kNotYet);

  const std::string flood = link.Flood();
  const auto start = Clock::now();
  auto blocked = std::async(std::launch::async, [&] {
    return requests->Request({1, 0, 0, flood}, Options(false, 600ms));
  });
  ASSERT_TRUE(testsupport::WaitUntilTheTurnIsTaken(*io));
  // A second caller waits for its turn to write, within its own limit.
  const auto second = Clock::now();
  Result queued = requests->Request({1, 0, 0, "get pos"}, Options(false, 100ms));
  const auto secondTook = Clock::now() - second;
  ASSERT_NE(queued.second, nullptr);
  EXPECT_EQ(queued.second->Type(), dto::Errors::RequestTimeout);
  EXPECT_GE(secondTook, 100ms);
  EXPECT_LT(secondTook, 100ms + kSlack);

  Result cutOff = blocked.get();
  const auto took = Clock::now() - start;
  ASSERT_NE(cutOff.second, nullptr);
  EXPECT_EQ(cutOff.second->Type(), dto::Errors::ConnectionFailed);
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 600ms + kSlack);

  ASSERT_EQ(waiting.wait_for(kSlack), std::future_status::ready);
  Result broken = waiting.get();
  ASSERT_NE(broken.second, nullptr);
  EXPECT_EQ(broken.second->Type(), dto::Errors::ConnectionFailed);
  EXPECT_NE(broken.second->Message().find("did not finish within its time-out"), std::string::npos)
      << broken.second->Message();

  EXPECT_EQ(cutOff.second->Message(), broken.second->Message());

  // The read loop ends with the same reason; a later request fails at once.
  ASSERT_TRUE(events->WaitFor([&] { return !events->Ended().empty(); }));
  EXPECT_EQ(events->Ended()[0]->Message(), broken.second->Message());
  Result after = requests->Request({1, 0, 0, "get pos"}, Options(false, 5000ms));
  ASSERT_NE(after.second, nullptr);
  EXPECT_EQ(after.second->Message(), broken.second->Message());
  io->Close();
  requests->WaitToStop();
}

// A write is cut off while the read loop is held up in the host's alert
// handler, so nothing reads the transport: the request already sent and
// waiting fails at once with the reason all the same, not once the handler
// returns nor at its own time limit.
TEST_P(RequestsToASilentPeer, ACutOffWriteFailsTheWaitingRequestsWhileNothingReads) {
  testsupport::Gate release;
  std::atomic<bool> inHandler{false};
  SilentRequests link(GetParam(), [&](communication::RequestManagerEvents& callbacks) {
    callbacks.Alert = [&](const Response&) {
      inHandler = true;
      release.WaitFor();
    };
  });
  ASSERT_TRUE(link.requests);
  auto& requests = link.requests;

  using Result = std::pair<std::vector<Response>, errors::Err>;
  auto waiting = std::async(std::launch::async, [&] {
    return requests->Request({1, 0, 0, "get pos"}, Options(false, 10000ms));
  });
  // The handler lets go however the test ends (before the wait for that
  // request's end).
  struct Release {
    testsupport::Gate& gate;
    ~Release() { gate.Open(); }
  } releaseAtEnd{release};
  std::this_thread::sleep_for(testsupport::kNotYet);
  ASSERT_TRUE(link.link.peer->Send("!01 0 IDLE --\n"));
  const auto inHandlerBy = Clock::now() + testsupport::kEventually;
  while (!inHandler && Clock::now() < inHandlerBy) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(inHandler);

  const std::string flood = link.Flood();
  Result cutOff = requests->Request({1, 0, 0, flood}, Options(false, 300ms));
  ASSERT_NE(cutOff.second, nullptr);
  EXPECT_EQ(cutOff.second->Type(), dto::Errors::ConnectionFailed) << cutOff.second->String();
  // Failed with the cut-off itself: well before the handler's gate would
  // let the reading go on.
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready)
      << "the waiting request was not failed when the write was cut off";
  Result broken = waiting.get();
  ASSERT_NE(broken.second, nullptr);
  EXPECT_EQ(broken.second->Type(), dto::Errors::ConnectionFailed);
  EXPECT_NE(broken.second->Message().find("did not finish within its time-out"), std::string::npos)
      << broken.second->Message();
  EXPECT_EQ(broken.second->Message(), cutOff.second->Message());
  release.Open();
  link.link.io->Close();
  requests->WaitToStop();
}

// The caller whose write is cut off part way learns what the callers queued
// behind it learn: the connection was closed under the write, with the
// reason. So does a command sent without waiting for an answer.
TEST_P(RequestsToASilentPeer, TheCallerWhoseWriteIsCutOffLearnsTheConnectionClosed) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "Request" : "RequestNoResponse");
    SilentRequests link(GetParam());
    ASSERT_TRUE(link.requests);
    auto& requests = link.requests;
    const std::string flood = link.Flood();
    errors::Err err;
    if (answered) {
      err = requests->Request({1, 0, 0, flood}, Options(false, 300ms)).second;
    } else {
      requests->SetDefaultTimeout(300ms);
      err = requests->RequestNoResponse({1, 0, -1, flood});
    }
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Type(), dto::Errors::ConnectionFailed) << err->String();
    EXPECT_NE(err->Message().find("a write did not finish within its time-out ("), std::string::npos)
        << err->Message();
    EXPECT_NE(err->Message().find("the connection was closed"), std::string::npos) << err->Message();
    // The text every later caller gets.
    const errors::Err later = requests->Request({1, 0, 0, "get pos"}, Options(false, 5000ms)).second;
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->Type(), dto::Errors::ConnectionFailed);
    EXPECT_EQ(err->Message(), later->Message());
    link.link.io->Close();
    requests->WaitToStop();
  }
}

// A write that a close cuts off part way may have sent the command whole:
// its request owes the reply. Once the connection is open again (here to a
// device that answers), its id is held for that device until the reply
// came, which goes to the owner.
TEST_P(RequestsToASilentPeer, ASendCutOffByACloseOwesItsReply) {
  SilentRequests link(GetParam());
  ASSERT_TRUE(link.requests);
  const std::string flood = link.Flood();
  auto cut = std::async(std::launch::async, [&] {
    return link.requests->Request({1, 0, 0, flood}, Options(false, 5000ms));
  });
  std::this_thread::sleep_for(300ms);
  link.link.io->Close();
  auto [none, err] = cut.get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type(), dto::Errors::ConnectionClosed) << err->String();
  ASSERT_TRUE(link.requests->WaitToStop());

  auto device = AsciiPeer::Tcp();
  device->On("get pos", {testsupport::Ok("3")});
  auto [conn, cerr] = communication::OpenTCP("127.0.0.1", device->Port());
  ASSERT_EQ(cerr, nullptr);
  link.requests->Protocol()->ReplacePort(conn);
  ASSERT_EQ(link.requests->Restart(), nullptr);
  auto idAfterReset = [&] {
    link.requests->ResetIDs();
    auto [replies, rerr] = link.requests->Request({1, 0, 0, "get pos"}, Options(false, 2000ms));
    EXPECT_EQ(rerr, nullptr) << rerr->String();
    return rerr ? -1 : replies[0].ID;
  };
  EXPECT_EQ(idAfterReset(), 1);
  device->SendWithChecksum("@01 0 00 OK IDLE -- cut");
  ASSERT_TRUE(link.events->WaitFor([&] { return !link.events->Unknown().empty(); }));
  EXPECT_EQ(link.events->Unknown()[0].Data, "cut");
  EXPECT_EQ(idAfterReset(), 0);
  conn->Close();
  link.requests->WaitToStop();
}

// Requests queued behind a write that the silent peer never takes go out
// together once it ends, in one caller's batch; when that write is cut off
// the connection closes, and every queued caller learns it at once rather
// than at its own time limit, the one whose write would have gone out in
// another's batch included.
class ConcurrentRequestsToASilentPeer : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(TcpAndSerial, ConcurrentRequestsToASilentPeer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Serial"; });

TEST_P(ConcurrentRequestsToASilentPeer, QueuedRequestsLearnOfACutOffWriteAtOnce) {
  SilentRequests link(GetParam());
  ASSERT_TRUE(link.requests);
  auto& io = link.link.io;
  auto& requests = link.requests;

  using Result = std::pair<std::vector<Response>, errors::Err>;
  const std::string flood = link.Flood();
  const auto start = Clock::now();
  auto blocked = std::async(std::launch::async, [&] {
    return requests->Request({1, 0, 0, flood}, Options(false, 600ms));
  });
  ASSERT_TRUE(testsupport::WaitUntilTheTurnIsTaken(*io));
  auto* stream = dynamic_cast<communication::StreamTransport*>(io.get());
  ASSERT_NE(stream, nullptr);
  constexpr size_t kQueued = 3;
  std::vector<std::future<Result>> queued;
  for (size_t i = 0; i < kQueued; i++) {
    queued.push_back(std::async(std::launch::async, [&] {
      return requests->Request({1, 0, 0, "get pos"}, Options(false, 10000ms));
    }));
    const auto until = Clock::now() + testsupport::kEventually;
    while (stream->QueuedWrites() < i + 1 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(stream->QueuedWrites(), i + 1);
  }

  Result cutOff = blocked.get();
  ASSERT_NE(cutOff.second, nullptr);
  EXPECT_EQ(cutOff.second->Type(), dto::Errors::ConnectionFailed);
  for (auto& request : queued) {
    ASSERT_EQ(request.wait_for(600ms + kSlack - (Clock::now() - start)), std::future_status::ready);
    Result failed = request.get();
    ASSERT_NE(failed.second, nullptr);
    EXPECT_EQ(failed.second->Type(), dto::Errors::ConnectionFailed);
    EXPECT_NE(failed.second->Message().find("did not finish within its time-out"), std::string::npos)
        << failed.second->Message();
    EXPECT_EQ(failed.second->Message(), cutOff.second->Message());
  }
  io->Close();
  requests->WaitToStop();
}

// --- Shutdown ------------------------------------------------------------------

// An owner of the kind the connection layer is: it holds the manager, its
// callbacks refer to it, and it goes away the documented way (close the
// transport, WaitToStop, drop the manager) right after a failed send.
class OwnerOverAFailingConnection {
 public:
  explicit OwnerOverAFailingConnection(std::shared_ptr<std::atomic<int>> lateCalls)
      : lateCalls_(std::move(lateCalls)) {
    communication::RequestManagerEvents events;
    // The owner itself, not something that keeps it alive.
    events.Error = [this, over = over_](const errors::Err& err, const std::shared_ptr<communication::IO>&) {
      if (over->load()) lateCalls_->fetch_add(1);
      std::lock_guard guard(lock_);
      errors_.push_back(err);
    };
    requests_ = std::make_unique<communication::RequestManager>(
        std::make_shared<communication::ProtocolCommunication>(io_), std::move(events));
  }

  void SendThenLeave() {
    requests_->Request({1, 0, 0, "get pos"});  // the mock transport refuses every write
    io_->Close();
    requests_->WaitToStop();
    over_->store(true);
    delete this;
  }

 private:
  std::shared_ptr<std::atomic<int>> lateCalls_;
  std::shared_ptr<std::atomic<bool>> over_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex lock_;
  std::vector<errors::Err> errors_;
  std::shared_ptr<communication::MockConnection> io_ =
      std::make_shared<communication::MockConnection>();
  std::unique_ptr<communication::RequestManager> requests_;
};

TEST(RequestManagerShutdown, NoCallbackReachesAnOwnerAfterWaitToStop) {
  auto lateCalls = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 300; round++) {
    (new OwnerOverAFailingConnection(lateCalls))->SendThenLeave();
  }
  std::this_thread::sleep_for(100ms);  // room for a straggler to show itself
  EXPECT_EQ(lateCalls->load(), 0);
}

// The destructor lets go of the owner: it waits for a callback in progress,
// and no callback starts afterwards, even while the read loop still runs.
TEST(RequestManagerShutdown, DestructorWaitsForACallbackInProgressAndStopsTheRest) {
  auto peer = AsciiPeer::Tcp();
  auto io = communication::OpenTCP("127.0.0.1", peer->Port()).first;
  ASSERT_TRUE(io);
  testsupport::Gate entered, release;
  std::atomic<int> alerts{0};
  communication::RequestManagerEvents events;
  events.Alert = [&](const Response&) {
    alerts++;
    entered.Open();
    release.WaitFor();
  };
  auto requests = std::make_unique<communication::RequestManager>(
      std::make_shared<communication::ProtocolCommunication>(io), events);
  peer->Send("!01 0 IDLE --");
  ASSERT_TRUE(entered.WaitFor());

  auto dropped = std::async(std::launch::async, [&] { requests.reset(); });
  EXPECT_EQ(dropped.wait_for(testsupport::kNotYet), std::future_status::timeout);
  release.Open();
  ASSERT_EQ(dropped.wait_for(testsupport::kEventually), std::future_status::ready);

  // The read loop goes on until the transport closes, but calls no one.
  peer->Send("!01 0 IDLE --");
  std::this_thread::sleep_for(testsupport::kNotYet);
  EXPECT_EQ(alerts.load(), 1);
  io->Close();
}

// A callback held up past the shutdown limit (a host's handler that does not
// return): WaitToStop and the destructor each give up at the limit, no
// callback starts after the destructor, and the held one finishes later
// with the manager gone, its read loop holding all that it touches (under
// ASan a touch of the destroyed manager fails the test).
TEST(RequestManagerShutdown, ACallbackHeldPastTheLimitIsLeftToFinishOnItsOwn) {
  constexpr auto kLimit = 200ms;
  // Well below the held call's own give-up time, so that an unbounded wait shows.
  constexpr auto kLate = kLimit + 1500ms;
  auto peer = AsciiPeer::Tcp();
  auto io = communication::OpenTCP("127.0.0.1", peer->Port()).first;
  ASSERT_TRUE(io);
  auto held = std::make_shared<testsupport::HeldCall>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  communication::RequestManagerEvents events;
  events.Alert = [held](const Response&) { held->Hold(); };
  events.Ended = [held, ended](const errors::Err&) { ++*ended; };
  auto requests = std::make_unique<communication::RequestManager>(
      std::make_shared<communication::ProtocolCommunication>(io), std::move(events), kLimit);
  peer->Send("!01 0 IDLE --");
  ASSERT_TRUE(held->entered.WaitFor());
  io->Close();

  bool stopped = true, waitReturned = false, dropReturned = false;
  const auto start = Clock::now();
  const std::string logged = testsupport::Logged("held_callback", [&] {
    waitReturned = testsupport::ReturnsWithin(kLate, held->release,
                                              [&] { stopped = requests->WaitToStop(); });
    if (!waitReturned) return;
    EXPECT_GE(Clock::now() - start, kLimit);
    EXPECT_TRUE(requests->IsRunning());
    dropReturned = testsupport::ReturnsWithin(kLate, held->release, [&] { requests.reset(); });
  });
  ASSERT_TRUE(waitReturned) << "WaitToStop waited past its limit";
  EXPECT_FALSE(stopped);
  ASSERT_TRUE(dropReturned) << "the destructor waited past its limit";
  EXPECT_NE(logged.find("Read loop still running at the shutdown limit"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Owner callbacks still running at the shutdown limit: 1;"), std::string::npos)
      << logged;

  held->release.Open();
  EXPECT_TRUE(testsupport::WaitUntilSoleOwner(held));  // the read loop has let go
  EXPECT_EQ(held->finished.load(), 1);
  EXPECT_EQ(ended->load(), 0);  // the loop ended after the owner let go
}

// The connection layer's handling of a transport failure closes the
// transport and waits for the manager from inside Error; the report of the
// failed sends and the end of the read loop doing so at once must not wait
// for each other.
TEST(RequestManagerShutdown, ErrorCallbacksMayCloseAndWaitToStop) {
  auto io = std::make_shared<communication::MockConnection>();
  std::unique_ptr<communication::RequestManager> requests;
  std::atomic<int> handled{0};
  communication::RequestManagerEvents events;
  events.Error = [&](const errors::Err&, const std::shared_ptr<communication::IO>&) {
    io->Close();
    requests->WaitToStop();
    handled++;
  };
  requests = std::make_unique<communication::RequestManager>(
      std::make_shared<communication::ProtocolCommunication>(io), events);
  auto a = std::async(std::launch::async, [&] { return requests->RequestNoResponse({1, 0, 0, "a"}); });
  auto b = std::async(std::launch::async, [&] { return requests->RequestNoResponse({1, 0, 0, "b"}); });
  EXPECT_NE(a.get(), nullptr);
  EXPECT_NE(b.get(), nullptr);
  requests->WaitToStop();
  // The two failed sends (one failure of one transport: one report) and the
  // end of the read loop were handled.
  EXPECT_EQ(handled.load(), 2);
  requests.reset();
}

// --- Reports of failed sends ---------------------------------------------------

using Transport = std::shared_ptr<communication::IO>;

// An owner's Error callback that records each report, with the transport it
// names, and how many ran at once. Each call stays a while, as the
// connection layer's does when it waits for its lock; while hold is set, a
// call waits for release first (an owner held up).
struct SlowErrorOwner {
  std::mutex lock;
  int running = 0;
  int mostAtOnce = 0;
  std::vector<std::pair<errors::Err, Transport>> reports;
  std::atomic<bool> hold{false};
  testsupport::Gate entered, release;

  communication::TransportErrorFunc Callback() {
    return [this](const errors::Err& err, const Transport& transport) {
      {
        std::lock_guard guard(lock);
        mostAtOnce = std::max(mostAtOnce, ++running);
        reports.emplace_back(err, transport);
      }
      if (hold.exchange(false)) {
        entered.Open();
        release.WaitFor();
      }
      std::this_thread::sleep_for(2ms);
      std::lock_guard guard(lock);
      running--;
    };
  }
  std::vector<std::pair<errors::Err, Transport>> Reports() {
    std::lock_guard guard(lock);
    return reports;
  }
};

// A report held up in the owner until the manager has moved to a new
// transport still names the transport the send failed on: the owner (the
// connection layer) must not take it for the new one.
TEST(RequestManagerFailureReports, AReportHandledAfterTheTransportWasReplacedNamesTheOldOne) {
  auto peer = AsciiPeer::Tcp();
  peer->On("get pos", {testsupport::Ok("7")});
  const Transport first = communication::OpenTCP("127.0.0.1", peer->Port()).first;
  ASSERT_TRUE(first);
  SlowErrorOwner owner;
  communication::RequestManagerEvents events;
  events.Error = owner.Callback();
  auto protocol = std::make_shared<communication::ProtocolCommunication>(first);
  communication::RequestManager requests(protocol, events);
  first->Close();
  ASSERT_TRUE(requests.WaitToStop());
  ASSERT_EQ(owner.Reports().size(), 1u);  // the read loop's end

  owner.hold = true;
  const errors::Err failed = requests.Request({1, 0, 0, "get pos"}).second;
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Type(), dto::Errors::ConnectionClosed);
  ASSERT_TRUE(owner.entered.WaitFor());
  const Transport second = communication::OpenTCP("127.0.0.1", peer->Port()).first;
  ASSERT_TRUE(second);
  protocol->ReplacePort(second);
  ASSERT_EQ(requests.Restart(), nullptr);
  owner.release.Open();
  auto [replies, err] = requests.Request({1, 0, 0, "get pos"});
  ASSERT_EQ(err, nullptr) << err->String();

  const auto reports = owner.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first->Type(), dto::Errors::ConnectionClosed);
  EXPECT_EQ(reports[1].second, first);
  second->Close();
  requests.WaitToStop();
}

// A manager of either kind over loopback TCP to a peer that answers every
// request.
struct AnsweringLink {
  std::unique_ptr<AsciiPeer> asciiPeer;
  std::unique_ptr<testsupport::BinaryPeer> binaryPeer;
  Transport io;
  std::unique_ptr<communication::RequestManager> ascii;
  std::unique_ptr<communication::BinaryRequestManager> binary;

  AnsweringLink(bool isAscii, const communication::TransportErrorFunc& onError) {
    if (isAscii) {
      asciiPeer = AsciiPeer::Tcp();
      asciiPeer->On("get pos", {testsupport::Ok("7")});
      io = communication::OpenTCP("127.0.0.1", asciiPeer->Port()).first;
      communication::RequestManagerEvents events;
      events.Error = onError;
      ascii = std::make_unique<communication::RequestManager>(
          std::make_shared<communication::ProtocolCommunication>(io), events);
    } else {
      binaryPeer = testsupport::BinaryPeer::Tcp();
      binaryPeer->OnPacket([](const testsupport::PeerPacket& p) {
        return testsupport::BinaryAnswers{testsupport::PeerAnswer(
            testsupport::PacketBytes(p.device(), p.command(), 7, p.id()))};
      });
      io = communication::OpenTCP("127.0.0.1", binaryPeer->Port()).first;
      communication::BinaryRequestManagerEvents events;
      events.Error = onError;
      binary = communication::NewBinaryRequestManager(
          std::make_shared<communication::BinaryProtocolCommunication>(
              io, communication::BinaryProtocolOptions{true}),
          events);
    }
  }
  errors::Err Request() {
    if (ascii) return ascii->Request({1, 0, 0, "get pos"}, Options(false, 5000ms)).second;
    communication::BinaryMessage command{1, static_cast<dto::BinaryCommandCode>(60), 0, 0};
    return binary->Request(command, Options(false, 5000ms)).second;
  }
  bool WaitToStop() { return ascii ? ascii->WaitToStop() : binary->WaitToStop(); }
};

class RequestManagerFailureReportsByKind : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(AsciiAndBinary, RequestManagerFailureReportsByKind,
                         ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ascii" : "Binary"; });

// Callers keep sending while the transport closes: every request ends, with
// its answer or ConnectionClosed, and the sends that fail after the close
// make one report for the owner, on one worker, not a thread each.
TEST_P(RequestManagerFailureReportsByKind, ACloseUnderAFloodOfRequestsMakesOneReportOnOneWorker) {
  SlowErrorOwner owner;
  AnsweringLink link(GetParam(), owner.Callback());
  ASSERT_TRUE(link.io);
  std::atomic<bool> stop{false}, closed{false};
  std::atomic<int> answered{0}, failedAfterClose{0}, unexpected{0};
  std::mutex firstUnexpectedLock;
  std::string firstUnexpected;
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; t++) {
    callers.emplace_back([&] {
      while (!stop) {
        const bool wasClosed = closed.load();
        const errors::Err err = link.Request();
        if (!err) {
          answered++;
        } else if (err->Type() == dto::Errors::ConnectionClosed) {
          failedAfterClose += wasClosed;
        } else {
          unexpected++;
          std::lock_guard guard(firstUnexpectedLock);
          if (firstUnexpected.empty()) firstUnexpected = err->String();
        }
      }
    });
  }
  auto joinCallers = [&] {
    stop = true;
    for (auto& c : callers) {
      if (c.joinable()) c.join();
    }
  };
  struct JoinAtExit {
    std::function<void()> join;
    ~JoinAtExit() { join(); }
  } joinAtExit{joinCallers};
  auto waitUntil = [](const std::function<bool()>& done) {
    const auto until = Clock::now() + testsupport::kEventually;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(waitUntil([&] { return answered >= 50; }));
  link.io->Close();
  closed = true;
  ASSERT_TRUE(waitUntil([&] { return failedAfterClose >= 500; }));
  joinCallers();

  EXPECT_TRUE(link.WaitToStop());
  EXPECT_EQ(unexpected.load(), 0) << "first: " << firstUnexpected;
  const auto reports = owner.Reports();
  // The read loop's end and one report for all the failed sends.
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& [err, transport] : reports) {
    EXPECT_EQ(err->Type(), dto::Errors::ConnectionClosed);
    EXPECT_EQ(transport, link.io);
  }
  std::lock_guard guard(owner.lock);
  EXPECT_LE(owner.mostAtOnce, 2);
}

TEST(RequestManager, LogsEveryLineAndWhatGoesAstray) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("qrn-rm-log-" + std::to_string(::getpid()) + ".txt"))
                               .string();
  std::filesystem::remove(path);
  ASSERT_EQ(logging::SetOutput(dto::LogOutputMode::File, path), nullptr);
  {
    auto link = DeviceLink::Tcp();
    link->peer->On("get pos", {testsupport::Ok("12")});
    link->peer->On("quiet", {});
    link->requests->Request({1, 0, 0, "get pos"});
    link->requests->Request({1, 0, 0, "quiet"}, Options(false, 50ms));
    link->peer->Send("@01 0 77 OK IDLE -- 9");
    link->peer->Send("nonsense");
    ASSERT_TRUE(link->events->WaitFor([&] { return !link->events->InvalidPackets().empty(); }));
  }
  logging::SetOutput(dto::LogOutputMode::Off, "");
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  std::filesystem::remove(path);
  const std::string log = text.str();
  for (const std::string& expected :
       {std::string("Opening 127.0.0.1:"), std::string("Read loop started"),
        "TX Line: " + Sum("/1 0 00 get pos"), "RX Line: " + Sum("@01 0 00 OK IDLE -- 12"),
        std::string("Request timeout (id: 1)."),
        std::string("Unknown response: &{0 1 0 77 OK IDLE -- 9 false false}"),
        std::string("Invalid packet: InvalidPacket: Cannot parse incoming packet: \"nonsense\" "
                    "(unknown packet format)"),
        std::string("Read loop exited")}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n--- log:\n" << log;
  }
  // A closed connection is no news worth a line.
  EXPECT_EQ(log.find("Connection error:"), std::string::npos);
}

// A device that goes on answering one collecting request: its lines stop
// a little before the request's overall deadline, too close to it for a
// whole time limit, and the answer's end comes just after the deadline. The
// request ends at its overall deadline with Timeout, never with success
// after it.
TEST(RequestManager, ATricklingCollectionEndsWithTimeoutAtItsOverallDeadline) {
  // The proportions of the trickling-answer test through the boundary: a
  // line every 10 ms against a time limit of 100 ms.
  constexpr auto kLimit = 100ms, kGap = 10ms;
  const auto overall = kLimit * communication::RequestManager::kOverallTimeouts;  // 6 s
  constexpr int kAttempts = 3;
  for (int attempt = 1;; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    auto link = DeviceLink::Tcp();
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<int32_t, Clock::time_point>> asked;  // the request's id, when it came
    link->peer->OnPrefix("storage print", [&](const testsupport::PeerCommand& c) {
      {
        std::lock_guard lock(mu);
        asked.emplace(c.id, Clock::now());
      }
      cv.notify_all();
      return testsupport::Steps{testsupport::Ok()};
    });
    link->peer->On("", {});  // the end of the answer is sent below
    std::atomic<bool> stop{false};
    std::thread device([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 5s, [&] { return asked.has_value(); })) return;
      const auto [id, t0] = *asked;
      lock.unlock();
      for (auto at = t0 + kGap; at < t0 + overall - 40ms && !stop; at += kGap) {
        std::this_thread::sleep_until(at);
        link->peer->SendWithChecksum(utils::Sprintf("#01 0 %02d line", id));
      }
      std::this_thread::sleep_until(t0 + overall + 40ms);
      if (!stop) link->peer->SendWithChecksum(utils::Sprintf("@01 0 %02d OK IDLE -- 0", id));
    });
    const auto start = Clock::now();
    auto [messages, err] = link->requests->Request({1, 0, 0, "storage print"}, Options(true, kLimit));
    const auto took = Clock::now() - start;
    stop = true;
    device.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // A stall of a time limit ended the answer early (a time-out, as the
    // answer's end never came): that proves nothing here, and is made again.
    const bool endedByTheLimit = !err || err->Type() == dto::Errors::RequestTimeout;
    if (endedByTheLimit && took < overall - 60ms && attempt < kAttempts) continue;
    ASSERT_NE(err, nullptr) << messages.size() << " messages, a success after " << ms << " ms";
    EXPECT_EQ(err->Type(), dto::Errors::Timeout) << err->String();
    EXPECT_EQ(err->Message(),
              "The device's answer did not end within 60 times the request's time limit; the request was "
              "abandoned.");
    EXPECT_GE(took, overall);
    EXPECT_LT(took, overall + kSlack) << ms << " ms";
    break;
  }
}

}  // namespace
