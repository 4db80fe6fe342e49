// Connections under concurrent use through the C boundary: many host
// threads on one connection, a close racing with requests in flight, and a
// host event handler that closes, reopens or frees the connection whose
// "interface/disconnected" event it is handling (on that connection's
// reader thread).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "support/ascii_peer.h"
#include "support/host_calls.h"

namespace connectionconcurrencytest {
using namespace testsupport;
using namespace std::chrono_literals;

class ConnectionConcurrency : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    events_ = &HostEvents::Install(mode());
  }

 public:
  int32_t OpenTcp(const AsciiPeer& peer) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = peer.Port();
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.record.interfaceId;
  }
  CallResult<dto::AsciiResponse> Generic(int32_t id, const std::string& text, int32_t timeoutMs = 0) {
    dto::GenericCommandRequest req;
    req.interfaceId = id;
    req.device = 1;
    req.command = text;
    req.timeout = timeoutMs;
    return CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
  }
  Answer OnId(const std::string& path, int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    return CallPath(path, &req, mode());
  }

  HostEvents* events_ = nullptr;
};

void EchoWords(AsciiPeer& peer, std::chrono::milliseconds delay = 0ms) {
  peer.OnPrefix("echo ", [delay](const PeerCommand& c) {
    if (delay.count() == 0) return Steps{Ok(c.text.substr(5))};
    return Steps{Delay(delay), Ok(c.text.substr(5))};
  });
}

TEST_P(ConnectionConcurrency, SixtyFourHostThreadsEachGetTheirOwnReplies) {
  auto peer = AsciiPeer::Tcp();
  EchoWords(*peer);
  const int32_t id = OpenTcp(*peer);
  constexpr int kThreads = 64;
  constexpr int kRounds = 20;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; t++) {
    hosts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        const std::string words = "t" + std::to_string(t) + " " + std::to_string(i);
        auto r = Generic(id, "echo " + words, 5000);
        if (!r.ok()) {
          failed++;
        } else if (r.record.data != words) {
          wrong++;
        }
      }
    });
  }
  for (auto& h : hosts) h.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(events_->Count("interface/unknown_response"), 0u);
  EXPECT_TRUE(OnId("interface/free", id).ok());
}

TEST_P(ConnectionConcurrency, CloseRacingWithRequestsInFlightEndsEveryRequest) {
  auto peer = AsciiPeer::Tcp();
  EchoWords(*peer, 5ms);
  const int32_t id = OpenTcp(*peer);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, ended{0}, unexpected{0};
  std::mutex firstUnexpectedLock;
  std::string firstUnexpected;  // what the first unexpected outcome was
  auto noteUnexpected = [&](const std::string& what) {
    unexpected++;
    std::lock_guard lock(firstUnexpectedLock);
    if (firstUnexpected.empty()) firstUnexpected = what;
  };
  std::vector<std::thread> hosts;
  for (int t = 0; t < 16; t++) {
    hosts.emplace_back([&, t] {
      while (!stop) {
        // A limit no answer of the peer (5 ms) comes near even on a slow
        // machine: the requests end by the closes, not by time-outs, whose
        // ids would be held for their late answers until none is free.
        auto r = Generic(id, "echo " + std::to_string(t), 3000);
        if (r.ok()) {
          answered++;
          if (r.record.data != std::to_string(t)) noteUnexpected("reply \"" + r.record.data + "\"");
        } else if (r.error() == dto::Errors::ConnectionClosed ||
                   r.error() == dto::Errors::ConnectionFailed ||
                   r.error() == dto::Errors::RequestTimeout) {
          ended++;
        } else {
          noteUnexpected("error " + std::to_string(static_cast<int>(r.error())) + ": " + r.message());
        }
      }
    });
  }
  // Joined however the test ends: a failed assertion below returns at once,
  // and a thread left running would end the whole process.
  auto joinHosts = [&] {
    stop = true;
    for (auto& h : hosts)
      if (h.joinable()) h.join();
  };
  struct JoinAtExit {
    std::function<void()> join;
    ~JoinAtExit() { join(); }
  } joinAtExit{joinHosts};
  for (int round = 0; round < 5; round++) {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(OnId("interface/close", id).ok());
    std::this_thread::sleep_for(10ms);
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    auto reopened = CallFor<dto::IntResponse>("interface/reopen", &req, mode());
    ASSERT_TRUE(reopened.ok()) << reopened.message();
    EXPECT_EQ(reopened.record.value, round + 1);
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(OnId("interface/free", id).ok());  // frees while requests are in flight
  std::this_thread::sleep_for(30ms);
  joinHosts();
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(ended.load(), 0);
  EXPECT_EQ(unexpected.load(), 0) << "first: " << firstUnexpected;
  EXPECT_EQ(events_->Count("interface/disconnected"), 5u);
}

// Runs fn on a thread and waits for it with a time limit: a deadlock fails
// the test instead of hanging it.
bool FinishesInTime(std::function<void()> fn, std::chrono::milliseconds limit = kEventually) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  return future.wait_for(limit) == std::future_status::ready;
}

TEST_P(ConnectionConcurrency, EventHandlerReopensAfterAPeerDropOnTheReaderThread) {
  auto peer = AsciiPeer::Tcp();
  const int32_t id = OpenTcp(*peer);
  ASSERT_TRUE(Generic(id, "").ok());
  std::atomic<int32_t> session{-1};
  std::atomic<bool> closedOk{false};
  events_->SetHook([&](const HostEvents::Event& e) {
    if (e.name != "interface/disconnected" || session >= 0) return;
    closedOk = OnId("interface/close", id).ok();
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    session = CallFor<dto::IntResponse>("interface/reopen", &req, mode()).record.value;
  });
  peer->DropConnection();
  ASSERT_TRUE(events_->WaitForCount("interface/disconnected", 1));
  EXPECT_TRUE(closedOk.load());
  EXPECT_EQ(session.load(), 1);
  EXPECT_TRUE(Generic(id, "").ok());
  EXPECT_TRUE(OnId("interface/free", id).ok());
}

TEST_P(ConnectionConcurrency, EventHandlerClosingReopeningAndFreeingDuringACloseDoesNotDeadlock) {
  auto peer = AsciiPeer::Tcp();
  const int32_t id = OpenTcp(*peer);
  std::atomic<bool> closeOk{false};
  std::string reopenMessage;
  events_->SetHook([&](const HostEvents::Event& e) {
    if (e.name != "interface/disconnected") return;
    // The close below holds the connection while it waits for this reader.
    closeOk = OnId("interface/close", id).ok();
    reopenMessage = OnId("interface/reopen", id).envelope.errorMessage;
    OnId("interface/free", id);
  });
  ASSERT_TRUE(FinishesInTime([&] { EXPECT_TRUE(OnId("interface/close", id).ok()); }));
  EXPECT_TRUE(closeOk.load());
  EXPECT_EQ(reopenMessage, "The connection is still open.");
  EXPECT_EQ(events_->Count("interface/disconnected"), 1u);
  EXPECT_FALSE(OnId("interface/to_string", id).raw.parts.empty());
  dto::InterfaceEmptyRequest req;
  req.interfaceId = id;
  EXPECT_FALSE(CallFor<dto::BoolResponse>("interface/get_is_open", &req, mode()).record.value);
  EXPECT_EQ(Generic(id, "").error(), dto::Errors::ConnectionClosed);  // freed
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectionConcurrency, ::testing::Values(0, 1), ModeName);

}  // namespace connectionconcurrencytest
