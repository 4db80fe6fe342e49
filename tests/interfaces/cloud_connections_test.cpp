// Cloud connections through the C boundary: the token exchange, MQTT over
// WebSocket to a loopback broker, and the router link over it to the
// simulated device chain.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <sstream>

#include "communication/routed_connection.h"
#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_tools.h"
#include "support/device_chain.h"
#include "support/host_calls.h"
#include "support/node_peer.h"

namespace cloudconnectionstest {
using namespace testsupport;

// A token with every character that means something in a query.
constexpr const char* kToken = "s3cr&t+t/k=n%41 #x?";

class CloudConnections : public QrnModeTest {
 protected:
  void SetUp() override {
    if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
    QrnModeTest::SetUp();
    chain_ = std::make_unique<DeviceChain>();
    router_ = std::make_unique<NodePeer>(
        "router.js", std::vector<std::string>{"--cloud", "cloud-7", "--token", kToken, "--realm", "lab",
                                              "--conn", "chain=" + std::to_string(chain_->Port())});
    api_ = router_->TokenService();
  }
  void TearDown() override {
    for (int32_t id : opened_) {
      dto::InterfaceEmptyRequest req;
      req.interfaceId = id;
      EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
    }
    ::unsetenv(communication::kCloudTimeoutEnv);
    router_.reset();
    chain_.reset();
    QrnModeTest::TearDown();
  }

  CallResult<dto::OpenInterfaceResponse> OpenCloud(const std::string& cloudId, const std::string& token,
                                                   std::optional<std::string> realm = std::nullopt) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Iot;
    req.cloudId = cloudId;
    req.token = token;
    req.api = api_;
    req.realm = std::move(realm);
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    if (r.ok()) opened_.push_back(r.record.interfaceId);
    return r;
  }

  std::unique_ptr<DeviceChain> chain_;
  std::unique_ptr<NodePeer> router_;
  std::string api_;
  std::vector<int32_t> opened_;
};

TEST_P(CloudConnections, OpensThroughTheBrokerAndKeepsTheTokenOutOfTheLog) {
  char logPath[] = "/tmp/qrn-cloud-log-XXXXXX";
  const int fd = ::mkstemp(logPath);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(LogToFile(logPath, mode()));

  auto open = OpenCloud("cloud-7", kToken);  // no realm: the service's default
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;
  for (int device : {1, 2}) {
    dto::GenericCommandRequest req;
    req.interfaceId = id;
    req.device = device;
    auto r = CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.record.deviceAddress, device);
  }
  dto::InterfaceEmptyRequest which;
  which.interfaceId = id;
  EXPECT_EQ(CallFor<dto::StringResponse>("interface/to_string", &which, mode()).record.value,
            "Connection " + std::to_string(id) + " (ASCII IoT: cloud-7)");
  // The token arrived whole: it was percent-encoded in the query.
  EXPECT_EQ(router_->Control("tokens"), std::string("OK [\"") + kToken + "\"]");

  const std::string logged = EndLogToFile(logPath, mode());
  EXPECT_NE(logged.find("Opening chain (message router)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("s3cr"), std::string::npos);
}

TEST_P(CloudConnections, FailuresOfTheOpening) {
  ::setenv(communication::kCloudTimeoutEnv, "500", 1);
  struct {
    const char* cloudId;
    const char* token;
    std::optional<std::string> realm;
    dto::Errors kind;
    const char* message;
  } const cases[] = {
      {"nobody-here", kToken, std::nullopt, dto::Errors::ConnectionFailed,
       "Establishing connection failed - check Cloud ID"},
      {"cloud-7", "wrong", std::nullopt, dto::Errors::ConnectionFailed,
       "Connecting to IoT failed: Could not obtain authentication token: Invalid status code: 403 - "
       "Check Internet connection"},
      {"cloud/#", kToken, std::nullopt, dto::Errors::InvalidArgument,
       "Cloud ID must not contain \"+\", \"#\", \"/\" or NUL"},
      {"cloud-7", kToken, std::string("+"), dto::Errors::InvalidArgument,
       "Realm must not contain \"+\", \"#\", \"/\" or NUL"},
  };
  for (const auto& c : cases) {
    auto r = OpenCloud(c.cloudId, c.token, c.realm);
    EXPECT_EQ(r.error(), c.kind) << c.cloudId;
    EXPECT_EQ(r.message(), c.message);
  }
}

// A broker that drops the link fails the request waiting on it and the
// connection's "interface/disconnected" follows within a second; a reopen
// makes a new link.
TEST_P(CloudConnections, ALostBrokerLinkIsReportedAtOnce) {
  HostEvents& events = HostEvents::Install(mode());
  auto open = OpenCloud("cloud-7", kToken);
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;
  dto::GenericCommandRequest req;
  req.interfaceId = id;
  req.device = 1;
  ASSERT_TRUE(CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode()).ok());
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(router_->Control("cut"), "OK");
  ASSERT_TRUE(events.WaitForCount("interface/disconnected", 1, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count(), 1.0);
  auto ev = events.Get<dto::DisconnectedEvent>("interface/disconnected");
  EXPECT_EQ(ev.interfaceId, id);
  EXPECT_EQ(ev.errorType, dto::Errors::ConnectionFailed);
  EXPECT_EQ(ev.errorMessage, "Connection failed: Connection Lost: the broker closed the connection");
  EXPECT_FALSE(CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode()).ok());
  dto::InterfaceEmptyRequest which;
  which.interfaceId = id;
  auto reopened = CallFor<dto::IntResponse>("interface/reopen", &which, mode());
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  auto again = CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
  EXPECT_TRUE(again.ok()) << again.message();
}

INSTANTIATE_TEST_SUITE_P(Modes, CloudConnections, ::testing::Values(0, 1), ModeName);

// The entries of a folder of /proc/self: its threads ("task") or its
// descriptors ("fd").
int CountOf(const char* what) {
  int n = 0;
  if (DIR* dir = ::opendir((std::string("/proc/self/") + what).c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// The process's threads and descriptors, once the short-lived workers of
// what came before have ended: the first count at or below the baseline
// within two seconds, else the last one.
std::pair<int, int> SettledCounts(std::pair<int, int> baseline) {
  std::pair<int, int> now{CountOf("task"), CountOf("fd")};
  for (int i = 0; i < 100 && (now.first > baseline.first || now.second > baseline.second); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = {CountOf("task"), CountOf("fd")};
  }
  return now;
}

class CloudConnectionResources : public CloudConnections {};

// After "interface/close", and once the broker dropped the link (neither
// closed nor freed by the host), a cloud connection holds no thread or
// descriptor of its own, as a TCP connection does: many such connections
// leave the process as it was. "interface/free" and a reopen still work
// after it.
TEST_P(CloudConnectionResources, ClosedAndLostLinksHoldNothing) {
  constexpr int kCycles = 50;
  HostEvents& events = HostEvents::Install(mode());
  size_t dropped = 0;
  const auto cycle = [&](bool drop) {
    auto open = OpenCloud("cloud-7", kToken);
    EXPECT_TRUE(open.ok()) << open.message();
    if (!open.ok()) return;
    dto::GenericCommandRequest req;
    req.interfaceId = open.record.interfaceId;
    req.device = 1;
    auto r = CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    if (drop) {
      EXPECT_EQ(router_->Control("cut"), "OK");
      EXPECT_TRUE(events.WaitForCount("interface/disconnected", ++dropped, std::chrono::seconds(5)));
    } else {
      dto::InterfaceEmptyRequest which;
      which.interfaceId = open.record.interfaceId;
      EXPECT_TRUE(CallPath("interface/close", &which, mode()).ok());
    }
  };
  // What the first cloud connection sets up once for the process.
  cycle(false);
  cycle(true);
  const auto before = SettledCounts({0, 0});
  for (int i = 0; i < kCycles && !HasFailure(); ++i) cycle(false);
  const auto afterClose = SettledCounts(before);
  for (int i = 0; i < kCycles && !HasFailure(); ++i) cycle(true);
  const auto afterLoss = SettledCounts(before);
  std::printf("threads, descriptors: %d, %d before; %d, %d after %d closed; %d, %d after %d lost\n", before.first,
              before.second, afterClose.first, afterClose.second, kCycles, afterLoss.first, afterLoss.second, kCycles);
  EXPECT_LE(afterClose.first, before.first);
  EXPECT_LE(afterClose.second, before.second);
  EXPECT_LE(afterLoss.first, before.first);
  EXPECT_LE(afterLoss.second, before.second);

  // A closed and a lost connection reopen and serve, one at a time; the
  // frees follow.
  ASSERT_EQ(opened_.size(), size_t{2 + 2 * kCycles});
  for (int32_t id : {opened_[1 + kCycles], opened_.back()}) {
    dto::InterfaceEmptyRequest which;
    which.interfaceId = id;
    auto reopened = CallFor<dto::IntResponse>("interface/reopen", &which, mode());
    ASSERT_TRUE(reopened.ok()) << reopened.message();
    dto::GenericCommandRequest req;
    req.interfaceId = which.interfaceId;
    req.device = 2;
    auto r = CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(CallPath("interface/close", &which, mode()).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Bson, CloudConnectionResources, ::testing::Values(0), ModeName);

}  // namespace cloudconnectionstest
