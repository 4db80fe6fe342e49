// One line lost on the way, as a serial link loses a line that fails its
// checksum: the request whose answer it belonged to fails, and never
// succeeds with part of its answer missing. Through the C boundary against
// the simulated chain behind a proxy that drops exactly one chosen line
// (checksums on); and at the request manager against a scripted device,
// over TCP and over a serial link, where the read loop alone reads: broken
// lines of a request's answer or of none, a continued message past its
// length bound, and a message still unfinished at a collection's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "communication/request_manager.h"
#include "dto/requests_connection.h"
#include "dto/requests_stream.h"
#include "errors/errors_detail.h"
#include "support/chain_fixture.h"
#include "support/device_link.h"
#include "support/line_proxy.h"
#include "utils/format.h"

namespace lostlinestest {
namespace {

using namespace std::chrono_literals;
using testsupport::LineProxy;
using Clock = std::chrono::steady_clock;

// The chain reached through a LineProxy: id_ is a connection to the proxy.
class LostLines : public testsupport::ChainTest {
 protected:
  LostLines() : ChainTest({.open = false}) {}

  void SetUp() override {
    ChainTest::SetUp();
    if (HasFatalFailure()) return;
    proxy_ = std::make_unique<LineProxy>(chain_.Port());
    id_ = Open(proxy_->Port());
    ASSERT_NE(id_, 0);
  }

  using Collection = testsupport::CallResult<dto::GenericCommandResponseCollection>;
  Collection Collect(int32_t device, const std::string& command, int32_t timeoutMs) {
    dto::GenericCommandRequest req;
    req.interfaceId = id_;
    req.device = device;
    req.command = command;
    req.timeout = timeoutMs;
    return testsupport::CallFor<dto::GenericCommandResponseCollection>(
        "interface/generic_command_multi_response", &req, mode());
  }

  std::unique_ptr<LineProxy> proxy_;
};

TEST_P(LostLines, ACollectionFromOneDeviceWhoseCommandWentUnansweredTimesOut) {
  struct Case {
    const char* name;
    LineProxy::From from;
    const char* pattern;  // the one line lost; none: every line passes
  };
  const Case cases[] = {
      {"every line passes", LineProxy::From::Host, nullptr},
      {"the command line lost", LineProxy::From::Host, "^/1 0 \\d\\d get deviceid"},
      {"the command's reply lost", LineProxy::From::Device, "^@01 0 \\d\\d OK IDLE -- 50001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t dropped = proxy_->Dropped().size();
    if (c.pattern) proxy_->Drop(c.from, c.pattern);
    const auto start = Clock::now();
    auto r = Collect(1, "get deviceid", 300);
    const auto took = Clock::now() - start;
    if (!c.pattern) {
      ASSERT_TRUE(r.ok()) << r.message();
      ASSERT_EQ(r.record.responses.size(), 1u);
      EXPECT_EQ(r.record.responses[0]->data, "50001");
      EXPECT_LT(took, 300ms);  // ended by the bare header's reply
      continue;
    }
    ASSERT_EQ(proxy_->Dropped().size(), dropped + 1);
    if (r.ok() && !r.record.responses.empty()) ADD_FAILURE() << "answered " << r.record.responses[0]->data;
    EXPECT_EQ(r.error(), dto::Errors::RequestTimeout);
    EXPECT_EQ(r.message(), "Device has not responded in given timeout");
    EXPECT_GE(took, 300ms);
    // The connection answers the next collection in full.
    auto next = Collect(1, "get deviceid", 1000);
    ASSERT_TRUE(next.ok()) << next.message();
    ASSERT_EQ(next.record.responses.size(), 1u);
    EXPECT_EQ(next.record.responses[0]->data, "50001");
  }
}

TEST_P(LostLines, ACollectionFromAllDevicesStillEndsByItsTimeLimit) {
  const auto start = Clock::now();
  auto r = Collect(0, "get deviceid", 300);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r.record.responses.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(r.record.responses[i]->deviceAddress, static_cast<int32_t>(i + 1));
    EXPECT_EQ(r.record.responses[i]->data, "50001");
  }
  EXPECT_GE(took, 300ms);
}

// A stored stream buffer of three lines, each too long for one line of the
// device, so each is printed as an info line continued by one "cont" line.
class LostBufferLines : public LostLines {
 protected:
  void SetUp() override {
    LostLines::SetUp();
    if (HasFatalFailure()) return;
    for (const std::string& line : kStored) {
      ASSERT_EQ(chain_.Control("stream 1 stream 3 store " + line), "OK");
    }
  }

  testsupport::CallResult<dto::StreamBufferGetContentResponse> Print() {
    dto::StreamBufferGetContentRequest req;
    req.interfaceId = id_;
    req.device = 1;
    req.bufferNumber = 3;
    return testsupport::CallFor<dto::StreamBufferGetContentResponse>("device/stream_buffer_get_content", &req,
                                                                     mode());
  }

  static std::string Long(const std::string& first) {
    std::string line = first;
    for (int i = 0; i < 12; i++) line += utils::Sprintf(" %08d", 11111111 * (i % 9 + 1));
    return line;
  }
  inline static const std::vector<std::string> kStored = {Long("a1"), Long("b1"), Long("c1")};
};

TEST_P(LostBufferLines, EveryLineArrivingGivesTheWholeBuffer) {
  auto r = Print();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.bufferLines, kStored);
  // Each stored line did come as two lines.
  int continued = 0;
  for (const std::string& line : proxy_->Passed(LineProxy::From::Device)) {
    continued += line.find(" cont ") != std::string::npos;
  }
  EXPECT_EQ(continued, 3);
}

TEST_P(LostBufferLines, APartOfAnInfoLostFailsTheRequest) {
  struct Case {
    const char* name;
    const char* pattern;
    int nth;
    const char* packet;  // the rendering of the broken message, from its data on
    const char* reason;  // the end of the failure's message
  };
  const Case cases[] = {
      {"the last line of the last info", "^#01 0 \\d\\d cont ", 3,
       "Data:c1 11111111 22222222 33333333 44444444 55555555 66666666 77777777 IsToBeContinued:true "
       "IsContinuation:false}\"",
       "The message was still unfinished when the answer ended.)"},
      {"the last line of a middle info", "^#01 0 \\d\\d cont ", 2,
       "Data:b1 11111111 22222222 33333333 44444444 55555555 66666666 77777777 IsToBeContinued:true "
       "IsContinuation:false}\"",
       "Incomplete message was replaced by a new incomplete message)"},
      {"the first line of a middle info", "^#01 0 \\d\\d b1 ", 1,
       "Data:88888888 99999999 11111111 22222222 33333333 IsToBeContinued:false IsContinuation:true}\"",
       "Received a continuation without a previous packet.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t dropped = proxy_->Dropped().size();
    proxy_->Drop(LineProxy::From::Device, c.pattern, c.nth);
    auto r = Print();
    ASSERT_EQ(proxy_->Dropped().size(), dropped + 1);
    if (r.ok()) {
      std::string answered;
      for (const std::string& line : r.record.bufferLines) answered += "\n  " + line;
      ADD_FAILURE() << "answered " << r.record.bufferLines.size() << " lines:" << answered;
    }
    EXPECT_EQ(r.error(), dto::Errors::InvalidPacket);
    const std::string message = r.message();
    EXPECT_EQ(message.rfind("Cannot parse incoming packet: \"&{Type:2 Device:1 Axis:0 ID:", 0), 0u) << message;
    EXPECT_NE(message.find(c.packet), std::string::npos) << message;
    EXPECT_NE(message.find("Part of the device's answer was lost: "), std::string::npos) << message;
    EXPECT_TRUE(message.size() > strlen(c.reason) &&
                message.compare(message.size() - strlen(c.reason), std::string::npos, c.reason) == 0)
        << message;
    // The connection answers the next print in full.
    auto next = Print();
    ASSERT_TRUE(next.ok()) << next.message();
    EXPECT_EQ(next.record.bufferLines, kStored);
  }
}

TEST_P(LostBufferLines, AnInfoUnfinishedWhenACollectionFromAllDevicesEndsFailsIt) {
  // Device 2 has no such buffer and refuses; device 1 prints it, and the end
  // of its last line is lost.
  auto whole = Collect(0, "stream buffer 3 print", 300);
  ASSERT_TRUE(whole.ok()) << whole.message();
  EXPECT_EQ(whole.record.responses.size(), 5u);  // two replies and three infos
  proxy_->Drop(LineProxy::From::Device, "^#01 0 \\d\\d cont ", 3);
  auto r = Collect(0, "stream buffer 3 print", 300);
  ASSERT_EQ(proxy_->Dropped().size(), 1u);
  if (r.ok()) ADD_FAILURE() << "answered " << r.record.responses.size() << " messages";
  EXPECT_EQ(r.error(), dto::Errors::InvalidPacket);
  const std::string start = "Cannot parse incoming packet: \"&{Type:2 Device:1 Axis:0 ID:";
  const std::string end =
      " ReplyFlag: Status: WarningFlag: Data:c1 11111111 22222222 33333333 44444444 55555555 66666666 "
      "77777777 IsToBeContinued:true IsContinuation:false}\" (Part of the device's answer was lost: The "
      "message was still unfinished when the answer ended.)";
  const std::string& message = r.message();
  EXPECT_TRUE(message.size() > start.size() + end.size() && message.rfind(start, 0) == 0 &&
              message.compare(message.size() - end.size(), end.size(), end) == 0)
      << message;
}

INSTANTIATE_TEST_SUITE_P(Modes, LostLines, ::testing::Values(0, 1), testsupport::ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, LostBufferLines, ::testing::Values(0, 1), testsupport::ModeName);

// A request manager with a scripted device, over TCP (a waiting caller
// reads the connection itself) and over a serial link on a pty (only the
// read loop reads it: the transport cannot give up a read at a deadline).
class BrokenAnswerLines : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    link_ = testsupport::DeviceLink::Open(GetParam());
    ASSERT_EQ(link_->io->ReadsUntil(), GetParam()) << "the callers must read on TCP only";
  }

  static communication::RequestOptions Collect(std::chrono::milliseconds timeout) {
    communication::RequestOptions collect;
    collect.CollectMultiple = true;
    collect.Timeout = timeout;
    return collect;
  }

  std::unique_ptr<testsupport::DeviceLink> link_;
};

INSTANTIATE_TEST_SUITE_P(TcpAndSerial, BrokenAnswerLines, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Serial"; });

// Broken lines that carry no id, or the id of another request, leave a
// request alone; the other request fails.
TEST_P(BrokenAnswerLines, FailOnlyTheRequestWhoseIdTheyCarry) {
  using testsupport::Ok;
  using testsupport::Info;
  using testsupport::Raw;
  using testsupport::Delay;
  auto& link = link_;
  link->peer->SetDevices({1, 2});
  // Device 2's answer comes slowly, while device 1's broken lines arrive.
  link->peer->On(2, "storage print", {Ok(), Info("set a 1"), Delay(300ms), Info("set b 2")});
  link->peer->On(2, "", {Delay(400ms), Ok()});
  std::promise<int32_t> otherId;
  link->peer->OnPrefix("broken", [&](const testsupport::PeerCommand& c) {
    testsupport::Steps steps{Ok(), Raw("#01 0 cont without an id", true)};
    if (c.text == "broken other") {
      steps.push_back(Raw(utils::Sprintf("#01 0 %02d cont of another request", c.id), true));
      otherId.set_value(c.id);
    }
    return steps;
  });
  const communication::RequestOptions collect = Collect(2000ms);
  auto slow = std::async(std::launch::async,
                         [&] { return link->requests->Request({2, 0, 0, "storage print"}, collect); });
  ASSERT_TRUE(link->peer->WaitForLines(2));
  // A line without an id: neither request is touched.
  auto [plain, plainErr] = link->requests->Request({1, 0, 0, "broken"}, collect);
  EXPECT_EQ(plainErr, nullptr) << plainErr->String();
  EXPECT_EQ(plain.size(), 1u);
  // A line with the id of this request: it fails, the other goes on.
  auto [other, otherErr] = link->requests->Request({1, 0, 0, "broken other"}, collect);
  ASSERT_NE(otherErr, nullptr);
  EXPECT_EQ(otherErr->Type(), dto::Errors::InvalidPacket);
  const int32_t id = otherId.get_future().get();
  EXPECT_EQ(otherErr->Message(),
            utils::Sprintf("Cannot parse incoming packet: \"&{Type:2 Device:1 Axis:0 ID:%d ReplyFlag: Status: "
                           "WarningFlag: Data:of another request IsToBeContinued:false IsContinuation:true}\" "
                           "(Part of the device's answer was lost: Received a continuation without a previous "
                           "packet.)",
                           id));
  auto [replies, err] = slow.get();
  ASSERT_EQ(err, nullptr) << err->String();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2].Data, "set b 2");
  // Every broken line still reached the owner as an invalid packet.
  EXPECT_TRUE(link->events->WaitFor([&] { return link->events->InvalidPackets().size() == 3; }));
}

// A device's continued reply to a collection from every device loses its
// first line: its continuation, the first of its lines to come, is the
// part of an answer that was lost (not an info of an earlier answer, as
// an info before the device's reply would be). The collection fails with
// it instead of completing without that device.
TEST_P(BrokenAnswerLines, AContinuedReplyWithoutItsFirstLineFailsACollectionFromEveryDevice) {
  auto& link = link_;
  link->peer->SetDevices({1, 2});
  std::promise<int32_t> sentOn;
  link->peer->OnPrefix("get x", [&](const testsupport::PeerCommand& c) {
    if (c.answeringDevice == 1) return testsupport::Steps{testsupport::Ok("x1")};
    sentOn.set_value(c.id);
    return testsupport::Steps{testsupport::Raw(utils::Sprintf("#02 0 %02d cont x2", c.id), true)};
  });
  auto [replies, err] = link->requests->Request({0, 0, 0, "get x"}, Collect(2000ms));
  ASSERT_NE(err, nullptr) << "answered " << replies.size() << " messages";
  EXPECT_EQ(err->Type(), dto::Errors::InvalidPacket);
  EXPECT_EQ(err->Message(),
            utils::Sprintf("Cannot parse incoming packet: \"&{Type:2 Device:2 Axis:0 ID:%d ReplyFlag: Status: "
                           "WarningFlag: Data:x2 IsToBeContinued:false IsContinuation:true}\" (Part of the "
                           "device's answer was lost: Received a continuation without a previous packet.)",
                           sentOn.get_future().get()));
}

// A request that timed out in the middle of a continued message leaves it
// unfinished; a later request does not take it for its own: it passes over
// the id while the message's end may still come.
TEST_P(BrokenAnswerLines, AMessageLeftUnfinishedOnAnIdIsNoPartOfItsNextRequest) {
  using testsupport::Ok;
  using testsupport::Raw;
  auto& link = link_;
  link->peer->On("first", {Ok(), Raw("#01 0 00 part\\", true)});
  link->peer->On(1, "", {testsupport::Delay(300ms), Ok()}, 1);
  link->peer->OnPrefix("second", [](const testsupport::PeerCommand& c) {
    return testsupport::Steps{Ok(), Raw(utils::Sprintf("#01 0 %02d x\\", c.id), true),
                              Raw(utils::Sprintf("#01 0 %02d cont y", c.id), true)};
  });
  link->requests->ResetIDs();
  auto [first, firstErr] = link->requests->Request({1, 0, 0, "first"}, Collect(100ms));
  ASSERT_NE(firstErr, nullptr);
  EXPECT_EQ(firstErr->Type(), dto::Errors::RequestTimeout);
  // The late reply to its bare header pays what id 0 was owed.
  ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == 1; }));
  link->requests->ResetIDs();
  auto [second, secondErr] = link->requests->Request({1, 0, 0, "second"}, Collect(1000ms));
  ASSERT_EQ(secondErr, nullptr) << secondErr->String();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].ID, 1);
  EXPECT_EQ(second[1].Data, "x y");
}

// A continued info of a collection's answer may grow to the joined length
// bound; one byte past it, the message is dropped as broken, and the
// collection fails with the part it lost instead of succeeding without it.
TEST_P(BrokenAnswerLines, AContinuedMessagePastItsLengthBoundFailsItsCollection) {
  using communication::ContinuationJoiner;
  constexpr size_t kFirst = ContinuationJoiner::kMaxJoinedLength / 2;
  struct Case {
    const char* name;
    size_t joined;  // the data of the joined info: both parts and the blank between
  };
  const Case cases[] = {
      {"at the bound", ContinuationJoiner::kMaxJoinedLength},
      {"one byte past it", ContinuationJoiner::kMaxJoinedLength + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first(kFirst, 'a');
    const std::string rest(c.joined - kFirst - 1, 'b');
    link_->peer->On("print", {testsupport::Ok(), testsupport::Info(first + "\\"), testsupport::Info("cont " + rest)});
    const size_t invalid = link_->events->InvalidPackets().size();
    auto [replies, err] = link_->requests->Request({1, 0, 0, "print"}, Collect(5000ms));
    if (c.joined <= ContinuationJoiner::kMaxJoinedLength) {
      ASSERT_EQ(err, nullptr) << err->String().substr(0, 300);
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(replies[1].Data.size(), c.joined);
      EXPECT_TRUE(replies[1].Data == first + " " + rest);
      continue;
    }
    ASSERT_NE(err, nullptr) << "answered " << replies.size() << " messages";
    EXPECT_EQ(err->Type(), dto::Errors::InvalidPacket);
    const std::string& message = err->Message();
    const std::string end = utils::Sprintf(
        "(Part of the device's answer was lost: Continued message is longer than %zu bytes; it is dropped.)",
        ContinuationJoiner::kMaxJoinedLength);
    EXPECT_EQ(message.rfind("Cannot parse incoming packet: \"&{Type:2 Device:1 Axis:0 ID:", 0), 0u)
        << message.substr(0, 300);
    EXPECT_TRUE(message.ends_with(end)) << message.substr(message.size() - std::min<size_t>(message.size(), 300));
    EXPECT_TRUE(link_->events->WaitFor([&] { return link_->events->InvalidPackets().size() == invalid + 1; }));
    // The connection serves the next collection.
    link_->peer->On("print", {testsupport::Ok(), testsupport::Info("a\\"), testsupport::Info("cont b")});
    auto [next, nextErr] = link_->requests->Request({1, 0, 0, "print"}, Collect(2000ms));
    ASSERT_EQ(nextErr, nullptr) << nextErr->String();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[1].Data, "a b");
  }
}

// The reply to a collection's bare header ends its answer: a message of it
// still unfinished then lost its end, even when the device goes on at once
// with the first line of its next continued message (which would replace
// the unfinished one). The collection fails with the part it lost; one
// whose messages were whole succeeds, untouched by the next message.
//
// On TCP another caller, waiting longer, holds the reading: it reads the
// bare header's reply and the line after it before the collection's caller
// wakes.
TEST_P(BrokenAnswerLines, WhatIsUnfinishedAtTheBareHeadersReplyFailsTheCollectionThoughANewMessageFollows) {
  struct Case {
    const char* name;
    std::vector<std::string> own;  // the lines of the collection's answer after its reply
    bool whole;
  };
  const Case cases[] = {
      {"its own info unfinished", {"#01 0 01 b1\\"}, false},
      {"its own info whole", {"#01 0 01 b1\\", "#01 0 01 cont b2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = testsupport::DeviceLink::Open(GetParam());
    link->peer->SetDevices({1, 2});
    link->peer->On("wait", {});   // answered below
    link->peer->On("print", {});  // answered below
    link->peer->On(1, "", {});    // the bare header's reply too
    link->requests->ResetIDs();
    auto reader = std::async(std::launch::async, [&] {
      return link->requests->Request({2, 0, 0, "wait"}, communication::RequestOptions{false, 5000ms});
    });
    ASSERT_TRUE(link->peer->WaitForLines(1));
    auto collection = std::async(std::launch::async,
                                 [&] { return link->requests->Request({1, 0, 0, "print"}, Collect(5000ms)); });
    ASSERT_TRUE(link->peer->WaitForLines(3));
    ASSERT_EQ(link->peer->Commands()[0].id, 0);
    ASSERT_EQ(link->peer->Commands()[1].id, 1);
    // An alert read by the read loop hands the reading to the caller that
    // has waited longest.
    std::this_thread::sleep_for(50ms);
    link->peer->Send("!02 0 IDLE --");
    ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Alerts().size() == 1; }));
    std::this_thread::sleep_for(50ms);
    link->peer->Send("@01 0 01 OK IDLE -- 0");
    for (const std::string& line : c.own) link->peer->Send(line);
    // The bare header's reply and the first line of the next message, in one
    // write.
    link->peer->SendBytes("@01 0 01 OK IDLE -- 0\n#01 0 02 next\\\n");
    auto [replies, err] = collection.get();
    if (c.whole) {
      ASSERT_EQ(err, nullptr) << err->String();
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(replies[1].Data, "b1 b2");
    } else if (err == nullptr) {
      ADD_FAILURE() << "answered " << replies.size() << " messages";
    } else {
      EXPECT_EQ(err->Type(), dto::Errors::InvalidPacket);
      EXPECT_EQ(err->Message(),
                "Cannot parse incoming packet: \"&{Type:2 Device:1 Axis:0 ID:1 ReplyFlag: Status: WarningFlag: "
                "Data:b1 IsToBeContinued:true IsContinuation:false}\" (Part of the device's answer was lost: The "
                "message was still unfinished when the answer ended.)");
    }
    link->peer->Send("@02 0 00 OK IDLE -- 0");
    auto [waited, waitErr] = reader.get();
    EXPECT_EQ(waitErr, nullptr) << waitErr->String();
    // The next message is whole once its end comes, and goes to the owner;
    // no message was replaced unfinished.
    link->peer->Send("#01 0 02 cont end");
    ASSERT_TRUE(link->events->WaitFor([&] { return link->events->Unknown().size() == 1; }));
    EXPECT_EQ(link->events->Unknown()[0].Data, "next end");
    EXPECT_TRUE(link->events->InvalidPackets().empty()) << link->events->InvalidPackets()[0]->String();
  }
}

}  // namespace
}  // namespace lostlinestest
