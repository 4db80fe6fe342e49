// Connections through message routers, through the C boundary: a serial port
// shared by the local router, a network share, the fall-back to the serial
// port itself and the faults that end a routed connection (a close or free
// that ends a reopen: reopen_ends_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "communication/pipe_name.h"
#include "communication/routed_connection.h"
#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "support/device_chain.h"
#include "support/host_calls.h"
#include "support/node_peer.h"
#include "support/process_counts.h"

namespace routedconnectionstest {
using namespace testsupport;
using namespace std::chrono_literals;

class RoutedConnections : public QrnModeTest {
 protected:
  void SetUp() override {
    if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
    QrnModeTest::SetUp();
    events_ = &HostEvents::Install(mode());
    char tmpl[] = "/tmp/qrn-routed-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/router.sock";
    ::setenv(communication::kMessageRouterPipeEnv, socket_.c_str(), 1);
  }
  void TearDown() override {
    for (int32_t id : opened_) Free(id);
    ::unsetenv(communication::kMessageRouterPipeEnv);
    ::unsetenv(communication::kGapTimeoutEnv);
    ::unsetenv(communication::kRouterTimeoutEnv);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    QrnModeTest::TearDown();
  }

  CallResult<dto::OpenInterfaceResponse> Open(dto::OpenInterfaceRequest req) {
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    if (r.ok()) opened_.push_back(r.record.interfaceId);
    return r;
  }
  CallResult<dto::OpenInterfaceResponse> OpenSerial(const std::string& port, bool reject = false) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::SerialPort;
    req.portName = port;
    req.baudRate = 115200;
    req.rejectRoutedConnection = reject;
    return Open(req);
  }
  CallResult<dto::OpenInterfaceResponse> OpenShare(int port, std::optional<std::string> name) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::NetworkShare;
    req.hostName = "127.0.0.1";
    req.port = port;
    req.connectionName = std::move(name);
    return Open(req);
  }
  CallResult<dto::AsciiResponse> Generic(int32_t id, int32_t device, const std::string& text) {
    dto::GenericCommandRequest req;
    req.interfaceId = id;
    req.device = device;
    req.command = text;
    return CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
  }
  template <class R>
  CallResult<R> OnId(const std::string& path, int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    return CallFor<R>(path, &req, mode());
  }
  bool Close(int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    return CallPath("interface/close", &req, mode()).ok();
  }
  void Free(int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    EXPECT_TRUE(CallPath("interface/free", &req, mode()).ok());
  }
  // Commands to both simulated devices come back with their own replies.
  void ExpectCommandsWork(int32_t id) {
    for (int device : {1, 2, 1}) {
      auto r = Generic(id, device, "");
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r.record.deviceAddress, device);
      EXPECT_EQ(r.record.replyFlag, "OK");
    }
  }

  HostEvents* events_ = nullptr;
  std::vector<int32_t> opened_;
  std::string dir_, socket_;
};

TEST_P(RoutedConnections, SerialPortThroughTheLocalRouterAndAMissingBatch) {
  DeviceChain chain;
  NodePeer router("router.js", {"--unix", socket_, "--version", "1.3", "--conn",
                                "/dev/ttyRouted0=" + std::to_string(chain.Port())});
  auto open = OpenSerial("/dev/ttyRouted0");
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;
  EXPECT_EQ(OnId<dto::StringResponse>("interface/to_string", id).record.value,
            "Connection " + std::to_string(id) + " (ASCII Serial port (message router): /dev/ttyRouted0)");
  ExpectCommandsWork(id);

  // A batch that never comes ends the connection after the gap time-out.
  ASSERT_TRUE(Close(id));
  ::setenv(communication::kGapTimeoutEnv, "300", 1);
  auto reopened = OnId<dto::IntResponse>("interface/reopen", id);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  EXPECT_EQ(reopened.record.value, 1);
  ExpectCommandsWork(id);
  const size_t before = events_->Count("interface/disconnected");
  ASSERT_EQ(router.Control("drop"), "OK");
  (void)Generic(id, 1, "");   // its reply is lost
  (void)Generic(id, 2, "");   // this one waits behind the gap
  ASSERT_TRUE(events_->WaitForCount("interface/disconnected", before + 1));
  auto ev = events_->Get<dto::DisconnectedEvent>("interface/disconnected", before);
  EXPECT_EQ(ev.interfaceId, id);
  EXPECT_EQ(ev.sessionId, 1);
  EXPECT_EQ(ev.errorType, dto::Errors::ConnectionFailed);
  EXPECT_EQ(ev.errorMessage, "Missing packet caused connection interruption");

  // Reopening builds a new routed connection numbered from 0 again.
  auto again = OnId<dto::IntResponse>("interface/reopen", id);
  ASSERT_TRUE(again.ok()) << again.message();
  ExpectCommandsWork(id);
}

// With rejectRoutedConnection, or when the router's socket belongs to another
// user, the port is opened directly.
TEST_P(RoutedConnections, SerialPortFallsBackToTheDevice) {
  DeviceChainOptions pty;
  pty.pty = true;
  DeviceChain chain(pty);
  {
    NodePeer router("router.js", {"--unix", socket_, "--echo", chain.Path()});
    auto rejected = OpenSerial(chain.Path(), /*reject=*/true);
    ASSERT_TRUE(rejected.ok()) << rejected.message();
    const int32_t id = rejected.record.interfaceId;
    EXPECT_EQ(OnId<dto::StringResponse>("interface/to_string", id).record.value,
              "Connection " + std::to_string(id) + " (ASCII Serial port: " + chain.Path() + ")");
    ExpectCommandsWork(id);
    Free(id);
    opened_.clear();
  }
  if (auto why = NodePeer::MissingAs(65534); !why.empty()) GTEST_SKIP() << why;
  ::chmod(dir_.c_str(), 0777);
  NodePeer foreign("router.js", {"--unix", socket_, "--echo", chain.Path()}, {}, 65534);
  auto open = OpenSerial(chain.Path());
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;
  EXPECT_EQ(OnId<dto::StringResponse>("interface/to_string", id).record.value,
            "Connection " + std::to_string(id) + " (ASCII Serial port: " + chain.Path() + ")");
  ExpectCommandsWork(id);
  auto calls = foreign.Control("calls");
  EXPECT_EQ(calls, "OK []");
}

TEST_P(RoutedConnections, NetworkShare) {
  DeviceChain chain;
  NodePeer router("router.js", {"--tcp", "--version", "1.2", "--conn",
                                "share=" + std::to_string(chain.Port())});
  const int port = std::stoi(router.Ready());
  auto open = OpenShare(port, std::nullopt);  // the only connection
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;
  EXPECT_EQ(OnId<dto::StringResponse>("interface/to_string", id).record.value,
            "Connection " + std::to_string(id) + " (ASCII Network Share: 127.0.0.1:" +
                std::to_string(port) + ")");
  ExpectCommandsWork(id);

  auto wrong = OpenShare(port, "other");
  EXPECT_EQ(wrong.error(), dto::Errors::ConnectionFailed);
  EXPECT_EQ(wrong.message(), "Connection other not available. Choose one of [share]");

  // The router going away ends the connection with a disconnected event;
  // a reopen needs the router again.
  ASSERT_EQ(router.Control("kill"), "OK");
  ASSERT_TRUE(events_->WaitForCount("interface/disconnected", 1));
  auto ev = events_->Get<dto::DisconnectedEvent>("interface/disconnected");
  EXPECT_EQ(ev.errorType, dto::Errors::ConnectionFailed);
  EXPECT_EQ(ev.errorMessage, "Connection closed by the remote host");
  auto reopened = OnId<dto::IntResponse>("interface/reopen", id);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  ExpectCommandsWork(id);

  ASSERT_EQ(router.Control("version 2.0"), "OK");
  auto refused = OpenShare(port, "share");
  EXPECT_EQ(refused.error(), dto::Errors::ConnectionFailed);
  EXPECT_EQ(refused.message(), "message router API not compatible: 2.0 (required ^1.0)");
}

// A router that stops reading holds no request past its time-out, and
// close and free still return (they used to block in the write for ever).
TEST_P(RoutedConnections, RouterThatStopsReadingHoldsNoCallPastItsTime) {
  NodePeer router("router.js", {"--unix", socket_, "--echo", "/dev/ttyDeaf0"});
  ::setenv(communication::kRouterTimeoutEnv, "500", 1);
  auto open = OpenSerial("/dev/ttyDeaf0");
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;
  ASSERT_EQ(router.Control("deaf"), "OK");
  auto seconds = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Requests that expect no answer fill what the socket holds; each returns.
  bool failed = false;
  for (int i = 0; i < 20000 && !failed; ++i) {
    dto::GenericCommandRequest req;
    req.interfaceId = id;
    req.device = 1;
    req.command = "get pos";
    const auto start = std::chrono::steady_clock::now();
    failed = !CallPath("interface/generic_command_no_response", &req, mode()).ok();
    ASSERT_LT(seconds(start), 10.0) << "request " << i;
  }
  EXPECT_TRUE(failed);
  dto::GenericCommandRequest req;
  req.interfaceId = id;
  req.device = 1;
  req.command = "get pos";
  req.timeout = 1000;
  const auto start = std::chrono::steady_clock::now();
  auto r = CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
  EXPECT_FALSE(r.ok());
  EXPECT_LT(seconds(start), 10.0);
  const auto closing = std::chrono::steady_clock::now();
  (void)Close(id);
  EXPECT_LT(seconds(closing), 10.0);
  const auto freeing = std::chrono::steady_clock::now();
  Free(id);
  opened_.clear();
  EXPECT_LT(seconds(freeing), 10.0);
}

// After "interface/close", and once the router dropped the connection
// (neither closed nor freed by the host), a connection through the local
// router or a network share holds no thread or descriptor of its own, as a
// TCP connection does: many such connections leave the process as it was.
// A reopen and a free still work after it.
class RoutedConnectionResources : public RoutedConnections {};

TEST_P(RoutedConnectionResources, ClosedAndLostConnectionsHoldNothing) {
  constexpr int kCycles = 10;
  DeviceChain chain;
  NodePeer local("router.js", {"--unix", socket_, "--conn", "/dev/ttyRouted0=" + std::to_string(chain.Port())});
  NodePeer share("router.js", {"--tcp", "--conn", "share=" + std::to_string(chain.Port())});
  const int port = std::stoi(share.Ready());
  const std::pair<const char*, std::function<CallResult<dto::OpenInterfaceResponse>()>> kinds[] = {
      {"local router", [&] { return OpenSerial("/dev/ttyRouted0"); }},
      {"network share", [&] { return OpenShare(port, "share"); }},
  };
  size_t dropped = 0;
  for (const auto& entry : kinds) {
    const char* const kind = entry.first;
    const auto& open = entry.second;
    SCOPED_TRACE(kind);
    NodePeer& router = std::string(kind) == "network share" ? share : local;
    std::vector<int32_t> ids;
    const auto cycle = [&](bool drop) {
      auto opened = open();
      ASSERT_TRUE(opened.ok()) << opened.message();
      ids.push_back(opened.record.interfaceId);
      auto r = Generic(opened.record.interfaceId, 1, "");
      EXPECT_TRUE(r.ok()) << r.message();
      if (drop) {
        ASSERT_EQ(router.Control("kill"), "OK");
        ASSERT_TRUE(events_->WaitForCount("interface/disconnected", ++dropped, 5s));
      } else {
        EXPECT_TRUE(Close(opened.record.interfaceId));
      }
    };
    // What the first connection of its kind sets up once for the process.
    cycle(false);
    cycle(true);
    ASSERT_FALSE(HasFatalFailure());
    const auto before = SteadyCounts();
    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i) cycle(false);
    const auto afterClose = SettledCounts(before);
    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i) cycle(true);
    const auto afterLoss = SettledCounts(before);
    std::printf("%s: threads, descriptors: %d, %d before; %d, %d after %d closed; %d, %d after %d lost\n", kind,
                before.first, before.second, afterClose.first, afterClose.second, kCycles, afterLoss.first,
                afterLoss.second, kCycles);
    EXPECT_LE(afterClose.first, before.first);
    EXPECT_LE(afterClose.second, before.second);
    EXPECT_LE(afterLoss.first, before.first);
    EXPECT_LE(afterLoss.second, before.second);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ids.size(), size_t{2 + 2 * kCycles});
    // A closed and a lost connection reopen and serve; the frees follow.
    for (int32_t id : {ids[1 + kCycles], ids.back()}) {
      auto reopened = OnId<dto::IntResponse>("interface/reopen", id);
      ASSERT_TRUE(reopened.ok()) << reopened.message();
      ExpectCommandsWork(id);
      EXPECT_TRUE(Close(id));
    }
    for (int32_t id : ids) Free(id);
    opened_.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RoutedConnections, ::testing::Values(0, 1), ModeName);
INSTANTIATE_TEST_SUITE_P(Bson, RoutedConnectionResources, ::testing::Values(0), ModeName);

}  // namespace routedconnectionstest
