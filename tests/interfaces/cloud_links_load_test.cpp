// Several cloud links in one process under load, through the C boundary as
// a host uses them: each link to its own connection of one cloud router,
// several host threads sending requests on every link at once, and every
// message of the router followed by several KB of white space, so that each
// MQTT message is several KB. Every link has an MQTT client of its own: a
// message of one link never reaches another, and none is lost, garbled or
// ends its link under load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "support/ascii_peer.h"
#include "support/host_calls.h"
#include "support/node_peer.h"

namespace cloudlinksloadtest {
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLinks = 4;
constexpr int kThreadsPerLink = 2;
// White space after each message of the router (its replies, the replies
// of the devices it forwards).
constexpr int kPadding = 6000;
constexpr int kMode = 0;

// How long the requests go on: 4 s, or QRN_CLOUD_LOAD_SECONDS (1 to 3600)
// for a longer run by hand.
std::chrono::milliseconds LoadTime() {
  if (const char* env = std::getenv("QRN_CLOUD_LOAD_SECONDS"); env && *env) {
    char* end = nullptr;
    const long seconds = std::strtol(env, &end, 10);
    if (*end == '\0' && seconds >= 1 && seconds <= 3600) return std::chrono::seconds(seconds);
    ADD_FAILURE() << "QRN_CLOUD_LOAD_SECONDS must be a whole number of seconds, 1 to 3600: " << env;
  }
  return 4s;
}

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class CloudLinksUnderLoad : public QrnTest {
 protected:
  void SetUp() override {
    if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
    QrnTest::SetUp();
    Qrn().set_serialization_mode(kMode);
    events_ = &HostEvents::Install(kMode);
    std::vector<std::string> args{"--cloud", "cloud-9", "--token", "t", "--pad", std::to_string(kPadding)};
    for (int l = 0; l < kLinks; ++l) {
      // Two devices on each link, answering "echo <words>" with the words.
      devices_.push_back(AsciiPeer::Tcp());
      devices_.back()->SetDevices({1, 2});
      devices_.back()->OnPrefix("echo ", [](const PeerCommand& c) { return Steps{Ok(c.text.substr(5))}; });
      args.insert(args.end(), {"--conn", LinkName(l) + "=" + std::to_string(devices_.back()->Port())});
    }
    router_ = std::make_unique<NodePeer>("router.js", args);
    api_ = router_->TokenService();
  }
  void TearDown() override {
    for (int32_t id : opened_) {
      dto::InterfaceEmptyRequest req;
      req.interfaceId = id;
      EXPECT_TRUE(CallPath("interface/free", &req, kMode).ok());
    }
    router_.reset();
    devices_.clear();
    QrnTest::TearDown();
  }

  static std::string LinkName(int link) { return "link" + std::to_string(link); }

  CallResult<dto::OpenInterfaceResponse> OpenLink(int link) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Iot;
    req.cloudId = "cloud-9";
    req.connectionName = LinkName(link);
    req.token = "t";
    req.api = api_;
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, kMode);
    if (r.ok()) opened_.push_back(r.record.interfaceId);
    return r;
  }

  static CallResult<dto::AsciiResponse> Echo(int32_t id, int32_t device, const std::string& words) {
    dto::GenericCommandRequest req;
    req.interfaceId = id;
    req.device = device;
    req.command = "echo " + words;
    req.timeout = 5000;
    return CallFor<dto::AsciiResponse>("interface/generic_command", &req, kMode);
  }

  HostEvents* events_ = nullptr;
  std::vector<std::unique_ptr<AsciiPeer>> devices_;
  std::unique_ptr<NodePeer> router_;
  std::string api_;
  std::vector<int32_t> opened_;
};

// What the host threads of one link saw.
struct LinkOutcome {
  std::atomic<size_t> answered{0}, wrong{0};
  std::atomic<size_t> failed{0};  // threads that ended on a failed request
  std::mutex lock;
  std::string firstWrong, firstFailure;  // with the time since the start
};

TEST_F(CloudLinksUnderLoad, FourLinksAnswerConcurrentHostThreadsEachWithItsOwnReply) {
  std::vector<int32_t> ids;
  for (int l = 0; l < kLinks; ++l) {
    auto open = OpenLink(l);
    ASSERT_TRUE(open.ok()) << LinkName(l) << ": " << open.message();
    ids.push_back(open.record.interfaceId);
  }
  std::vector<LinkOutcome> outcomes(kLinks);
  const auto start = Clock::now();
  const auto end = start + LoadTime();
  auto note = [&](std::string& first, LinkOutcome& o, const std::string& what) {
    std::lock_guard lock(o.lock);
    if (first.empty())
      first = "after " + std::to_string(SecondsBetween(start, Clock::now())) + " s: " + what;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  for (int l = 0; l < kLinks; ++l) {
    for (int t = 0; t < kThreadsPerLink; ++t) {
      hosts.emplace_back([&, l, t] {
        LinkOutcome& o = outcomes[l];
        const int32_t device = 1 + t % 2;
        // Words that name the link, the thread and the request: a reply
        // meant for any other request differs from them.
        const std::string mine = "l" + std::to_string(l) + " t" + std::to_string(t) + " n";
        for (size_t n = 0; !stop && Clock::now() < end; ++n) {
          const std::string words = mine + std::to_string(n);
          auto r = Echo(ids[l], device, words);
          if (!r.ok()) {
            // A link that failed once fails every request after at once:
            // one is enough to tell.
            o.failed++;
            note(o.firstFailure, o, r.message());
            return;
          } else if (r.record.data != words || r.record.deviceAddress != device) {
            o.wrong++;
            note(o.firstWrong, o,
                 "\"" + words + "\" to device " + std::to_string(device) + " answered \"" + r.record.data +
                     "\" from device " + std::to_string(r.record.deviceAddress));
          } else {
            o.answered++;
          }
        }
      });
    }
  }
  // Joined however the test ends: a thread left running would end the
  // whole process.
  struct JoinAtExit {
    std::function<void()> join;
    ~JoinAtExit() { join(); }
  } joinAtExit{[&] {
    stop = true;
    for (auto& h : hosts)
      if (h.joinable()) h.join();
  }};
  for (auto& h : hosts) h.join();
  const double seconds = SecondsBetween(start, Clock::now());

  size_t answered = 0, wrong = 0, failed = 0;
  for (int l = 0; l < kLinks; ++l) {
    LinkOutcome& o = outcomes[l];
    answered += o.answered;
    wrong += o.wrong;
    failed += o.failed;
    EXPECT_EQ(o.wrong.load(), 0u) << LinkName(l) << " first wrong answer " << o.firstWrong;
    EXPECT_EQ(o.failed.load(), 0u) << LinkName(l) << " first failure " << o.firstFailure;
    EXPECT_GT(o.answered.load(), 0u) << LinkName(l);
  }
  std::printf("%d cloud links, %d host threads, %.1f s: %zu requests answered, %zu wrong, %zu threads ended by a failure\n",
              kLinks, kLinks * kThreadsPerLink, seconds, answered, wrong, failed);

  // No link was lost: each still answers, and none was reported as
  // disconnected.
  for (int l = 0; l < kLinks; ++l) {
    auto r = Echo(ids[l], 1, "still here");
    EXPECT_TRUE(r.ok() && r.record.data == "still here")
        << LinkName(l) << " after the load: " << (r.ok() ? "\"" + r.record.data + "\"" : r.message());
  }
  // A reply that reached no request (one of another link, or garbled).
  EXPECT_EQ(events_->Count("interface/unknown_response"), 0u);
  const size_t disconnected = events_->Count("interface/disconnected");
  EXPECT_EQ(disconnected, 0u);
  for (size_t i = 0; i < disconnected; ++i) {
    const auto d = events_->Get<dto::DisconnectedEvent>("interface/disconnected", i);
    ADD_FAILURE() << "interface " << d.interfaceId << " disconnected: " << d.errorMessage;
  }
}

}  // namespace cloudlinksloadtest
