// Cloud connections through the C boundary: the token exchange, MQTT over
// WebSocket to a loopback broker, and the router link over it to the
// simulated device chain.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <sstream>

#include <bson/bson.h>
#include <nlohmann/json.hpp>

#include "communication/routed_connection.h"
#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_tools.h"
#include "message_router/cloud.h"
#include "support/bson_check.h"
#include "support/device_chain.h"
#include "support/host_calls.h"
#include "support/node_peer.h"
#include "support/process_counts.h"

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
    ::unsetenv(messagerouter::kBrokerTimeoutEnv);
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

// Realms and cloud ids that MQTT cannot carry, against the scripted broker
// (broker.js) and its token service. Every reply is checked by decoders
// that take nothing but UTF-8: Python's bson (BSON) and nlohmann's parser
// (JSON).
class CloudNames : public QrnModeTest {
 protected:
  void SetUp() override {
    if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
    QrnModeTest::SetUp();
    // A refusal comes at once; a link that tried would take this long.
    ::setenv(messagerouter::kBrokerTimeoutEnv, "2000", 1);
    ::setenv(communication::kCloudTimeoutEnv, "500", 1);
  }
  void TearDown() override {
    ::unsetenv(messagerouter::kBrokerTimeoutEnv);
    ::unsetenv(communication::kCloudTimeoutEnv);
    QrnModeTest::TearDown();
  }

  // Opens a cloud connection through the token service of broker; the
  // envelope's bytes are kept for the strict check.
  CallResult<dto::OpenInterfaceResponse> Open(NodePeer& broker, const std::string& cloudId,
                                              std::optional<std::string> realm) {
    return Open("http://127.0.0.1:" + broker.Ready().substr(0, broker.Ready().find(' ')), cloudId, std::move(realm));
  }
  CallResult<dto::OpenInterfaceResponse> Open(const std::string& api, const std::string& cloudId,
                                              std::optional<std::string> realm) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Iot;
    req.cloudId = cloudId;
    req.token = "t";
    req.api = api;
    req.realm = std::move(realm);
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    if (r.ok()) {
      dto::InterfaceEmptyRequest free;
      free.interfaceId = r.record.interfaceId;
      EXPECT_TRUE(CallPath("interface/free", &free, mode()).ok());
    }
    if (!r.answer.raw.parts.empty()) envelopes_.push_back(r.answer.raw.parts[0]);
    return r;
  }

  // Every envelope kept decodes strictly.
  void ExpectStrictlyDecodable() {
    if (mode() == 1) {
      for (const Bytes& e : envelopes_)
        EXPECT_FALSE(nlohmann::json::parse(e.begin(), e.end(), nullptr, false).is_discarded())
            << std::string(e.begin(), e.end());
      return;
    }
    // One document holding them all: one run of the checker.
    bson_t all;
    bson_init(&all);
    for (size_t i = 0; i < envelopes_.size(); ++i) {
      bson_t one;
      ASSERT_TRUE(bson_init_static(&one, envelopes_[i].data(), envelopes_[i].size()));
      const std::string key = std::to_string(i);
      ASSERT_TRUE(bson_append_document(&all, key.c_str(), -1, &one));
    }
    const Bytes bytes(bson_get_data(&all), bson_get_data(&all) + all.len);
    bson_destroy(&all);
    const std::string described = DescribeBson(bytes);
    EXPECT_EQ(described.rfind("ERROR", 0), std::string::npos) << described;
  }

  std::vector<Bytes> envelopes_;
};

const char* const kUnfitNames[][2] = {
    // value, what follows the value's name in the refusal
    {"r\xff", " is not valid UTF-8"},
    {"a\xc3", " is not valid UTF-8"},                // cut short
    {"\xc0\xaf", " is not valid UTF-8"},             // overlong "/"
    {"\xed\xa0\x80", " is not valid UTF-8"},         // a surrogate
    {"\xed\xbf\xbf", " is not valid UTF-8"},         // the last one
    {"\xf4\x90\x80\x80", " is not valid UTF-8"},     // past U+10FFFF
    {"+", " must not contain \"+\", \"#\", \"/\" or NUL"},
    {"a#", " must not contain \"+\", \"#\", \"/\" or NUL"},
    {"a/b", " must not contain \"+\", \"#\", \"/\" or NUL"},
    {"\x01", " must not contain the control character U+0001"},
    {"a\x1f", " must not contain the control character U+001F"},
    {"\x7f", " must not contain the control character U+007F"},
    {"\xc2\x85", " must not contain the control character U+0085"},
    {"\xc2\x9f", " must not contain the control character U+009F"},
    {"\xef\xb7\x90", " must not contain the non-character U+FDD0"},
    {"\xef\xb7\xaf", " must not contain the non-character U+FDEF"},
    {"\xef\xbf\xbe", " must not contain the non-character U+FFFE"},
    {"r\xef\xbf\xbf", " must not contain the non-character U+FFFF"},
    {"\xf0\x9f\xbf\xbf", " must not contain the non-character U+1FFFF"},
    {"\xf4\x8f\xbf\xbe", " must not contain the non-character U+10FFFE"},
};

std::string Refusal(const std::string& reason) {
  return "Connecting to IoT failed: " + reason + " - Check Internet connection";
}

// A name given in the request is refused before the token exchange: the
// token service and the broker see nothing, and the answer comes at once.
TEST_P(CloudNames, UnfitNamesAreRefusedBeforeAnythingGoesOut) {
  NodePeer broker("broker.js", {});
  struct Row {
    std::string cloudId;
    std::optional<std::string> realm;
    std::string reason;
  };
  std::vector<Row> rows;
  for (const auto& [value, rest] : kUnfitNames) {
    // JSON carries UTF-8 only: a host's encoder writes nothing else.
    if (mode() == 1 && std::string(rest) == " is not valid UTF-8") continue;
    rows.push_back({"cloud-7", std::string(value), std::string("Realm") + rest});
    rows.push_back({value, std::nullopt, std::string("Cloud ID") + rest});
  }
  const std::string nul("a\0b", 3);
  rows.push_back({"cloud-7", nul, "Realm must not contain \"+\", \"#\", \"/\" or NUL"});
  rows.push_back({nul, std::string("lab"), "Cloud ID must not contain \"+\", \"#\", \"/\" or NUL"});
  // The client id "<realm>-<UUID>" and the topics (the realm, the UUID, the
  // cloud id and 21 bytes more) must fit 65535 bytes.
  rows.push_back({"c", std::string(65499, 'r'), "Realm makes the client id longer than 65535 bytes"});
  rows.push_back({std::string(65479, 'c'), std::nullopt, "Cloud ID makes the topics longer than 65535 bytes"});
  rows.push_back({std::string(40000, 'c'), std::string(25479, 'r'),
                  "Realm and Cloud ID make the topics longer than 65535 bytes"});
  // Realms the client id takes but the topics do not, however short the
  // cloud id: two bytes over, one byte over (no cloud id at all), and the
  // longest realm the client id takes.
  for (const auto& [realm, cloudId] : {std::pair<size_t, const char*>{65479, "c"}, {65479, ""}, {65498, "c"}})
    rows.push_back({cloudId, std::string(realm, 'r'), "Realm and Cloud ID make the topics longer than 65535 bytes"});
  // Exactly 65535 bytes of topic: opens, through a router.
  rows.push_back({"c", std::string(65535 - 57 - 1, 'r'), ""});
  std::unique_ptr<NodePeer> router;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason + " (" + std::to_string(row.cloudId.size()) + " bytes of cloud id)");
    if (row.reason.empty()) {
      router = std::make_unique<NodePeer>("router.js", std::vector<std::string>{"--cloud", row.cloudId, "--token", "t",
                                                                                "--echo", "echo"});
      auto r = Open(router->TokenService(), row.cloudId, row.realm);
      EXPECT_TRUE(r.ok()) << r.message();
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = Open(broker, row.cloudId, row.realm);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    EXPECT_EQ(r.error(), dto::Errors::InvalidArgument);
    EXPECT_EQ(r.message(), row.reason);
  }
  EXPECT_EQ(broker.Control("tokens"), "OK 0");
  EXPECT_EQ(broker.Control("connections"), "OK 0");
  ExpectStrictlyDecodable();
}

// The token service's default realm is checked as soon as it is known:
// the broker never sees the link.
TEST_P(CloudNames, AnUnfitDefaultRealmIsRefusedBeforeTheBroker) {
  const std::pair<std::string, std::string> rows[] = {
      {R"("\u0001")", "must not contain the control character U+0001"},
      {R"("r\uffff")", "must not contain the non-character U+FFFF"},
      {R"("a\u0000")", "must not contain \"+\", \"#\", \"/\" or NUL"},
      {R"("+")", "must not contain \"+\", \"#\", \"/\" or NUL"},
      {"\"" + std::string(65476, 'r') + "\"", "and Cloud ID make the topics longer than 65535 bytes"},
  };
  for (const auto& [json, reason] : rows) {
    SCOPED_TRACE(reason);
    NodePeer broker("broker.js", {"--realm", json});
    const auto start = std::chrono::steady_clock::now();
    auto r = Open(broker, "cid", std::nullopt);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    EXPECT_EQ(r.error(), dto::Errors::ConnectionFailed);
    EXPECT_EQ(r.message(), Refusal("Could not obtain authentication token: the default realm " + reason));
    EXPECT_EQ(broker.Control("tokens"), "OK 1");
    EXPECT_EQ(broker.Control("connections"), "OK 0");
  }
  ExpectStrictlyDecodable();
}

INSTANTIATE_TEST_SUITE_P(Modes, CloudNames, ::testing::Values(0, 1), ModeName);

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
  const auto before = testsupport::SettledCounts({0, 0});
  for (int i = 0; i < kCycles && !HasFailure(); ++i) cycle(false);
  const auto afterClose = testsupport::SettledCounts(before);
  for (int i = 0; i < kCycles && !HasFailure(); ++i) cycle(true);
  const auto afterLoss = testsupport::SettledCounts(before);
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
