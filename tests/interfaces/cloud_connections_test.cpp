// Cloud connections through the C boundary: the token exchange, MQTT over
// WebSocket to a loopback broker, and the router link over it to the
// simulated device chain.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

}  // namespace cloudconnectionstest
