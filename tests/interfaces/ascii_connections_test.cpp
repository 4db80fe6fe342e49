// ASCII connections through the C boundary, in both encodings, against a
// scripted device over loopback TCP and over a pty: opening, generic
// commands with their checks, the per-connection settings, the three
// connection events, and close, reopen and free.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "communication/pipe_name.h"
#include "communication/routed_connection.h"
#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "dto/requests_tools.h"
#include "interfaces/workers.h"
#include "support/ascii_peer.h"
#include "support/host_calls.h"
#include "support/silent_peer.h"

namespace asciiconnectionstest {
using namespace testsupport;
using namespace std::chrono_literals;

class AsciiConnections : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    events_ = &HostEvents::Install(mode());
  }
  void TearDown() override {
    for (int32_t id : opened_) Free(id);
    QrnModeTest::TearDown();
  }

  int32_t OpenTcp(const AsciiPeer& peer) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Tcp;
    req.hostName = "127.0.0.1";
    req.port = peer.Port();
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    EXPECT_TRUE(r.ok()) << r.message();
    if (r.ok()) opened_.push_back(r.record.interfaceId);
    return r.record.interfaceId;
  }

  CallResult<dto::OpenInterfaceResponse> OpenSerial(const std::string& path, bool testPort = false) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::SerialPort;
    req.portName = path;
    req.baudRate = 115200;
    req.testPort = testPort;
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
    if (r.ok()) opened_.push_back(r.record.interfaceId);
    return r;
  }

  CallResult<dto::AsciiResponse> Generic(int32_t id, int32_t device, int32_t axis,
                                         const std::string& text, bool check = false,
                                         int32_t timeoutMs = 0) {
    dto::GenericCommandRequest req;
    req.interfaceId = id;
    req.device = device;
    req.axis = axis;
    req.command = text;
    req.checkErrors = check;
    req.timeout = timeoutMs;
    return CallFor<dto::AsciiResponse>("interface/generic_command", &req, mode());
  }

  Answer OnId(const std::string& path, int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    return CallPath(path, &req, mode());
  }
  template <class R>
  CallResult<R> OnIdFor(const std::string& path, int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    return CallFor<R>(path, &req, mode());
  }
  void Free(int32_t id) { EXPECT_TRUE(OnId("interface/free", id).ok()); }
  bool IsOpen(int32_t id) { return OnIdFor<dto::BoolResponse>("interface/get_is_open", id).record.value; }
  std::string Describe(int32_t id) {
    return OnIdFor<dto::StringResponse>("interface/to_string", id).record.value;
  }

  HostEvents* events_ = nullptr;
  std::vector<int32_t> opened_;
};

TEST_P(AsciiConnections, GenericCommandOverTcpSendsAFramedLineAndAnswersTheReply) {
  auto peer = AsciiPeer::Tcp();
  peer->On("get pos", {Reply("OK", "BUSY", "WR", "1234")});
  const int32_t id = OpenTcp(*peer);
  EXPECT_GT(id, 0);
  EXPECT_TRUE(IsOpen(id));
  EXPECT_EQ(Describe(id), "Connection " + std::to_string(id) + " (ASCII TCP: 127.0.0.1:" +
                              std::to_string(peer->Port()) + ")");

  auto r = Generic(id, 1, 0, "get pos");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.deviceAddress, 1);
  EXPECT_EQ(r.record.axisNumber, 0);
  EXPECT_EQ(r.record.replyFlag, "OK");
  EXPECT_EQ(r.record.status, "BUSY");
  EXPECT_EQ(r.record.warningFlag, "WR");
  EXPECT_EQ(r.record.data, "1234");
  EXPECT_EQ(r.record.messageType, dto::AsciiMessageType::Reply);
  // Address, message id and checksum are the library's; the device checks the sum.
  ASSERT_FALSE(peer->Lines().empty());
  EXPECT_EQ(peer->Lines().back(), Sum("/1 0 00 get pos"));
  EXPECT_EQ(peer->BadChecksums(), 0);
}

TEST_P(AsciiConnections, MultiResponseCollectsInfosAndNoResponseSendsWithoutId) {
  auto peer = AsciiPeer::Tcp();
  peer->On("storage print", {Ok(), Info("set a 1"), Info("set b 2")});
  peer->On("stop", {});  // a device answers without an id; that is not the point here
  const int32_t id = OpenTcp(*peer);

  dto::GenericCommandRequest req;
  req.interfaceId = id;
  req.device = 1;
  req.command = "storage print";
  auto all = CallFor<dto::GenericCommandResponseCollection>(
      "interface/generic_command_multi_response", &req, mode());
  ASSERT_TRUE(all.ok()) << all.message();
  ASSERT_EQ(all.record.responses.size(), 3u);
  EXPECT_EQ(all.record.responses[0]->messageType, dto::AsciiMessageType::Reply);
  EXPECT_EQ(all.record.responses[1]->messageType, dto::AsciiMessageType::Info);
  EXPECT_EQ(all.record.responses[1]->data, "set a 1");
  EXPECT_EQ(all.record.responses[2]->data, "set b 2");

  req.command = "stop";
  req.axis = 2;
  const size_t before = peer->Lines().size();
  ASSERT_TRUE(CallPath("interface/generic_command_no_response", &req, mode()).ok());
  ASSERT_TRUE(peer->WaitForLines(before + 1));
  EXPECT_EQ(peer->Lines()[before], Sum("/1 2 stop"));
}

TEST_P(AsciiConnections, CheckErrorsTurnsRejectionsMismatchesAndFaultsIntoErrors) {
  auto peer = AsciiPeer::Tcp();
  peer->SetDevices({1, 2});
  peer->On("move abs 5", {Reject("BADDATA")});
  peer->On("move abs 0", {Reply("OK", "IDLE", "FF", "0")});
  peer->OnPrefix("home", [](const PeerCommand& c) {
    char line[64];
    // The right device, the wrong axis.
    std::snprintf(line, sizeof line, "@02 1 %02d OK IDLE -- 0", c.id);
    return Steps{Raw(line, true)};
  });
  const int32_t id = OpenTcp(*peer);

  // Without the check a rejection is an ordinary answer.
  auto plain = Generic(id, 1, 0, "move abs 5");
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(plain.record.replyFlag, "RJ");
  EXPECT_EQ(plain.record.data, "BADDATA");

  auto rejected = Generic(id, 1, 0, "move abs 5", true);
  EXPECT_EQ(rejected.error(), dto::Errors::BadData);
  EXPECT_EQ(rejected.message(),
            "Command \"move abs 5\" rejected: BADDATA: The command's data was incorrect or out of "
            "range.");
  auto fault = Generic(id, 1, 0, "move abs 0", true);
  EXPECT_EQ(fault.error(), dto::Errors::DeviceFailed);

  auto other = Generic(id, 2, 0, "home", true);
  EXPECT_EQ(other.error(), dto::Errors::InvalidData);
  EXPECT_EQ(other.message(), "Response device or axis does not match: 2 != 2 || 1 != 0");
}

TEST_P(AsciiConnections, CommandTextWithControlCharactersIsRefusedBeforeAnythingIsSent) {
  auto peer = AsciiPeer::Tcp();
  const int32_t id = OpenTcp(*peer);
  ASSERT_TRUE(Generic(id, 1, 0, "").ok());
  const size_t before = peer->Lines().size();
  for (const char* text : {"get pos\r/1 system reset", "get pos\n", "get\x7Fpos", "a\tb"}) {
    auto r = Generic(id, 1, 0, text);
    EXPECT_EQ(r.error(), dto::Errors::InvalidArgument) << text;
    dto::GenericCommandRequest req;
    req.interfaceId = id;
    req.device = 1;
    req.command = text;
    Answer a = CallPath("interface/generic_command_no_response", &req, mode());
    EXPECT_EQ(a.envelope.errorType, dto::Errors::InvalidArgument) << text;
  }
  std::this_thread::sleep_for(kNotYet);
  EXPECT_EQ(peer->Lines().size(), before);
}

TEST_P(AsciiConnections, TimeoutAndChecksumSettingsBelongToOneConnection) {
  auto peer = AsciiPeer::Tcp();
  peer->On("get maxspeed", {});  // never answered
  const int32_t id = OpenTcp(*peer);
  EXPECT_EQ(OnIdFor<dto::IntResponse>("interface/get_timeout", id).record.value, 1000);

  dto::SetInterfaceTimeoutRequest t;
  t.interfaceId = id;
  t.timeout = 0;
  Answer refused = CallPath("interface/set_timeout", &t, mode());
  EXPECT_EQ(refused.envelope.errorType, dto::Errors::InvalidArgument);
  EXPECT_EQ(refused.envelope.errorMessage, "The timeout must be greater than 0 (provided 0).");
  t.timeout = 150;
  ASSERT_TRUE(CallPath("interface/set_timeout", &t, mode()).ok());
  EXPECT_EQ(OnIdFor<dto::IntResponse>("interface/get_timeout", id).record.value, 150);

  // The connection's default, and a request's own limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Generic(id, 1, 0, "get maxspeed").error(), dto::Errors::RequestTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Generic(id, 1, 0, "get maxspeed", false, 20).error(), dto::Errors::RequestTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 140ms);

  EXPECT_TRUE(OnIdFor<dto::BoolResponse>("interface/get_checksum_enabled", id).record.value);
  dto::SetInterfaceChecksumEnabledRequest c;
  c.interfaceId = id;
  c.isEnabled = false;
  ASSERT_TRUE(CallPath("interface/set_checksum_enabled", &c, mode()).ok());
  EXPECT_FALSE(OnIdFor<dto::BoolResponse>("interface/get_checksum_enabled", id).record.value);
  ASSERT_TRUE(Generic(id, 1, 0, "").ok());
  EXPECT_EQ(peer->Lines().back(), "/1 0 02");  // ids 0 and 1 went to the timed-out requests

  // Without the reset the next id would be 03; 00 and 01 still wait out
  // their late-reply window, so the reset leads to 02.
  ASSERT_TRUE(OnId("interface/reset_ids", id).ok());
  ASSERT_TRUE(Generic(id, 1, 0, "").ok());
  EXPECT_EQ(peer->Lines().back(), "/1 0 02");

  // A later connection starts with its own defaults.
  auto second = AsciiPeer::Tcp();
  const int32_t other = OpenTcp(*second);
  EXPECT_TRUE(OnIdFor<dto::BoolResponse>("interface/get_checksum_enabled", other).record.value);
  EXPECT_EQ(OnIdFor<dto::IntResponse>("interface/get_timeout", other).record.value, 1000);
}

TEST_P(AsciiConnections, AlertAndUnknownRepliesBecomeEventsWithIdAndSession) {
  auto peer = AsciiPeer::Tcp();
  const int32_t id = OpenTcp(*peer);
  ASSERT_TRUE(Generic(id, 1, 0, "").ok());  // connected
  peer->SendWithChecksum("!01 2 IDLE WR 15");
  peer->SendWithChecksum("@01 0 77 OK IDLE -- 5");
  peer->SendWithChecksum("#01 0 78 hello");
  ASSERT_TRUE(events_->WaitForCount("interface/alert", 1));
  ASSERT_TRUE(events_->WaitForCount("interface/unknown_response", 2));

  auto alert = events_->Get<dto::AlertEventWrapper>("interface/alert");
  EXPECT_EQ(alert.interfaceId, id);
  EXPECT_EQ(alert.sessionId, 0);
  EXPECT_EQ(alert.alert->deviceAddress, 1);
  EXPECT_EQ(alert.alert->axisNumber, 2);
  EXPECT_EQ(alert.alert->status, "IDLE");
  EXPECT_EQ(alert.alert->warningFlag, "WR");
  EXPECT_EQ(alert.alert->data, "15");

  // One worker delivers them in the order they arrived.
  auto reply = events_->Get<dto::UnknownResponseEventWrapper>("interface/unknown_response", 0);
  EXPECT_EQ(reply.interfaceId, id);
  EXPECT_EQ(reply.unknownResponse->messageType, dto::AsciiMessageType::Reply);
  EXPECT_EQ(reply.unknownResponse->replyFlag, "OK");
  EXPECT_EQ(reply.unknownResponse->data, "5");
  auto info = events_->Get<dto::UnknownResponseEventWrapper>("interface/unknown_response", 1);
  EXPECT_EQ(info.unknownResponse->messageType, dto::AsciiMessageType::Info);
  EXPECT_EQ(info.unknownResponse->data, "hello");
  EXPECT_EQ(events_->Count("interface/disconnected"), 0u);
}

// A host's handler that cannot keep up with a flood of alerts loses the
// oldest of those waiting for it, never the newest, which carry the present
// state: at the bound nothing is lost, past it the last alerts all arrive in
// order, and the log tells how many were dropped. The handler holds the
// first alert until the whole flood has been read, so exactly the bound
// waits behind it.
TEST_P(AsciiConnections, AlertsPastTheBoundOfASlowHandlerDropTheOldestAndLogHowMany) {
  constexpr size_t kBound = interfaces::EventWorker::kMaxQueued;
  auto peer = AsciiPeer::Tcp();
  const int32_t id = OpenTcp(*peer);
  ASSERT_TRUE(Generic(id, 1, 0, "").ok());  // connected
  const std::string logPath = ::testing::TempDir() + "alert_flood_log_" + std::to_string(getpid());
  const std::regex droppedLine(R"((\d+) of the oldest waiting events dropped)");

  for (size_t dropped : {size_t{0}, size_t{1}, size_t{300}}) {
    SCOPED_TRACE("dropped " + std::to_string(dropped));
    HostEvents& events = HostEvents::Install(mode());
    auto held = std::make_shared<HeldCall>();  // a late event may still reach it
    events.SetHook([held](const HostEvents::Event& e) {
      if (e.name == "interface/alert" && held->calls == 0) held->Hold();
    });
    ASSERT_TRUE(LogToFile(logPath, mode()));

    peer->SendWithChecksum("!01 1 IDLE -- 0");
    ASSERT_TRUE(held->entered.WaitFor());
    std::string flood;
    for (size_t i = 1; i <= kBound + dropped; i++) flood += Sum("!01 1 IDLE -- " + std::to_string(i)) + "\n";
    peer->SendBytes(flood);
    ASSERT_TRUE(Generic(id, 1, 0, "").ok());  // its reply follows the flood: every alert has been read
    held->release.Open();
    ASSERT_TRUE(events.WaitForCount("interface/alert", 1 + kBound, 4 * kEventually));
    std::this_thread::sleep_for(kNotYet);

    const auto alerts = events.Named("interface/alert");
    ASSERT_EQ(alerts.size(), 1 + kBound);
    for (size_t n = 0; n < alerts.size(); n++) {
      dto::AlertEventWrapper alert;
      const auto& bytes = alerts[n].data;
      ASSERT_TRUE((mode() == 0 ? alert.FromBytes(bytes) : alert.FromBytesJson(bytes.data(), bytes.size())).ok());
      ASSERT_EQ(alert.alert->data, std::to_string(n == 0 ? 0 : dropped + n)) << "alert #" << n;
    }

    const std::string logged = EndLogToFile(logPath, mode());
    size_t reported = 0;  // told at once, and the rest once the handler has caught up
    for (std::sregex_iterator it(logged.begin(), logged.end(), droppedLine), end; it != end; ++it) {
      reported += std::stoul((*it)[1].str());
    }
    EXPECT_EQ(reported, dropped) << logged;
  }
}

TEST_P(AsciiConnections, PeerDropEndsTheConnectionWithADisconnectedEvent) {
  auto peer = AsciiPeer::Tcp();
  const int32_t id = OpenTcp(*peer);
  ASSERT_TRUE(Generic(id, 1, 0, "").ok());
  peer->DropConnection();
  ASSERT_TRUE(events_->WaitForCount("interface/disconnected", 1));
  auto ev = events_->Get<dto::DisconnectedEvent>("interface/disconnected");
  EXPECT_EQ(ev.interfaceId, id);
  EXPECT_EQ(ev.sessionId, 0);
  EXPECT_EQ(ev.errorType, dto::Errors::ConnectionFailed);
  EXPECT_NE(ev.errorMessage.find("EOF"), std::string::npos) << ev.errorMessage;
  EXPECT_FALSE(IsOpen(id));
  EXPECT_EQ(Generic(id, 1, 0, "").error(), dto::Errors::ConnectionClosed);

  // The record stays: it reopens on a new session and works again.
  auto reopened = OnIdFor<dto::IntResponse>("interface/reopen", id);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  EXPECT_EQ(reopened.record.value, 1);
  EXPECT_TRUE(Generic(id, 1, 0, "").ok());
  EXPECT_EQ(peer->Connections(), 2);
}

TEST_P(AsciiConnections, CloseReopenAndFreeFollowTheConnectionLifecycle) {
  auto peer = AsciiPeer::Tcp();
  const int32_t id = OpenTcp(*peer);
  const std::string described = Describe(id);

  Answer stillOpen = OnId("interface/reopen", id);
  EXPECT_EQ(stillOpen.envelope.errorType, dto::Errors::InvalidOperation);
  EXPECT_EQ(stillOpen.envelope.errorMessage, "The connection is still open.");

  for (int session = 1; session <= 2; session++) {
    ASSERT_TRUE(OnId("interface/close", id).ok());
    // Emitted on the ending reader before close returned.
    ASSERT_EQ(events_->Count("interface/disconnected"), static_cast<size_t>(session));
    auto ev = events_->Get<dto::DisconnectedEvent>("interface/disconnected", session - 1);
    EXPECT_EQ(ev.errorType, dto::Errors::ConnectionClosed);
    EXPECT_EQ(ev.errorMessage, "Connection has been closed");
    EXPECT_EQ(ev.sessionId, session - 1);
    EXPECT_FALSE(IsOpen(id));
    EXPECT_EQ(Describe(id), described);
    ASSERT_TRUE(OnId("interface/close", id).ok());  // again: nothing more happens

    auto reopened = OnIdFor<dto::IntResponse>("interface/reopen", id);
    ASSERT_TRUE(reopened.ok()) << reopened.message();
    EXPECT_EQ(reopened.record.value, session);
    EXPECT_TRUE(IsOpen(id));
  }
  EXPECT_EQ(events_->Count("interface/disconnected"), 2u);

  ASSERT_TRUE(Generic(id, 1, 0, "").ok());  // the device has taken the new link
  peer->SendWithChecksum("!01 1 IDLE --");
  ASSERT_TRUE(events_->WaitForCount("interface/alert", 1));
  EXPECT_EQ(events_->Get<dto::AlertEventWrapper>("interface/alert").sessionId, 2);

  Free(id);
  std::this_thread::sleep_for(kNotYet);
  EXPECT_EQ(events_->Count("interface/disconnected"), 2u);  // none for a freed connection
  EXPECT_FALSE(IsOpen(id));
  EXPECT_EQ(Describe(id), "Connection " + std::to_string(id) + " (Closed)");
  Answer gone = OnId("interface/reopen", id);
  EXPECT_EQ(gone.envelope.errorType, dto::Errors::InvalidOperation);
  EXPECT_EQ(gone.envelope.errorMessage, "The connection has been freed already.");
  EXPECT_EQ(Generic(id, 1, 0, "").error(), dto::Errors::ConnectionClosed);
}

TEST_P(AsciiConnections, UnknownIdsAnswerConnectionClosedExceptTheLenientPaths) {
  const int32_t never = 987654;
  for (const char* path : {"interface/reset_ids", "interface/get_timeout",
                           "interface/get_checksum_enabled", "interface/generic_command",
                           "interface/generic_command_no_response",
                           "interface/generic_command_multi_response",
                           "binary/interface/generic_command"}) {
    Answer a = OnId(path, never);
    EXPECT_EQ(a.envelope.errorType, dto::Errors::ConnectionClosed) << path;
    EXPECT_EQ(a.envelope.errorMessage, "Connection has been closed") << path;
  }
  EXPECT_TRUE(OnId("interface/close", never).ok());
  EXPECT_TRUE(OnId("interface/free", never).ok());
  EXPECT_FALSE(IsOpen(never));
  EXPECT_EQ(Describe(never), "Connection 987654 (Closed)");
  EXPECT_EQ(OnId("interface/reopen", never).envelope.errorMessage,
            "The connection has been freed already.");
}

TEST_P(AsciiConnections, SerialPortOverPtyOpensOnceAndRefusesASecondOpen) {
  auto peer = AsciiPeer::Pty();
  peer->On("get pos", {Ok("7")});
  auto first = OpenSerial(peer->Path(), true);
  ASSERT_TRUE(first.ok()) << first.message();
  const int32_t id = first.record.interfaceId;
  EXPECT_EQ(Describe(id), "Connection " + std::to_string(id) + " (ASCII Serial port: " + peer->Path() + ")");
  // The port test wrote one empty line.
  ASSERT_TRUE(peer->WaitForLines(1));
  EXPECT_EQ(peer->Lines().front(), "");

  auto r = Generic(id, 1, 0, "get pos");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.record.data, "7");

  auto second = OpenSerial(peer->Path());
  EXPECT_EQ(second.error(), dto::Errors::SerialPortBusy) << second.message();

  // Closing releases the port; reopening takes it again.
  ASSERT_TRUE(OnId("interface/close", id).ok());
  EXPECT_EQ(OnIdFor<dto::IntResponse>("interface/reopen", id).record.value, 1);
  EXPECT_EQ(Generic(id, 1, 0, "get pos").record.data, "7");
}

TEST_P(AsciiConnections, KindsWithoutATransportHereFailClearly) {
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Iot;
  req.cloudId = "abc";
  Answer iot = CallPath("interface/open", &req, mode());  // no token service given
  EXPECT_EQ(iot.envelope.errorType, dto::Errors::ConnectionFailed);
  req.interfaceType = dto::InterfaceType::NetworkShare;
  req.hostName = "127.0.0.1";
  req.port = 1;  // no router listens there
  Answer share = CallPath("interface/open", &req, mode());
  EXPECT_EQ(share.envelope.errorType, dto::Errors::ConnectionFailed);
  EXPECT_EQ(share.envelope.errorMessage.rfind("Cannot establish TCP connection: ", 0), 0u)
      << share.envelope.errorMessage;

  req.interfaceType = dto::InterfaceType::Tcp;
  req.hostName = "127.0.0.1";
  req.port = 1;  // nothing listens there
  Answer refused = CallPath("interface/open", &req, mode());
  EXPECT_EQ(refused.envelope.errorType, dto::Errors::ConnectionFailed);

  req.interfaceType = dto::InterfaceType::SerialPort;
  req.portName = "/dev/quarnkit-no-such-port";
  EXPECT_EQ(CallPath("interface/open", &req, mode()).envelope.errorType,
            dto::Errors::ConnectionFailed);
}

TEST_P(AsciiConnections, MockConnectionOpensWithoutDevicesOnTheWireAndReopens) {
  dto::OpenInterfaceRequest req;
  req.interfaceType = dto::InterfaceType::Mock;
  auto open = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, mode());
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;
  opened_.push_back(id);
  EXPECT_EQ(Describe(id), "Connection " + std::to_string(id) + " (ASCII Mock Connection)");
  EXPECT_TRUE(IsOpen(id));
  ASSERT_TRUE(OnId("interface/close", id).ok());
  EXPECT_EQ(OnIdFor<dto::IntResponse>("interface/reopen", id).record.value, 1);
  EXPECT_TRUE(IsOpen(id));
}

// A local message router that takes connections and never answers: a
// serial port open first asks it, waits out the router time-out and then
// opens the port directly. The library's environment points at it while it
// lives.
class StalledRouter {
 public:
  StalledRouter() {
    char tmpl[] = "/tmp/qrn-stalled-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    const std::string path = dir_ + "/router.sock";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ready_ = !dir_.empty() && listenFd_ >= 0 &&
             ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listenFd_, 16) == 0;
    ::setenv(communication::kMessageRouterPipeEnv, path.c_str(), 1);
    ::setenv(communication::kRouterTimeoutEnv, "300", 1);
  }
  ~StalledRouter() {
    ::unsetenv(communication::kMessageRouterPipeEnv);
    ::unsetenv(communication::kRouterTimeoutEnv);
    for (int fd : taken_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Ready() const { return ready_; }
  // Waits for the next client and keeps its connection open (silent, so it
  // waits for its answer until its time-out); false when none came in time.
  bool TakeNextClient(std::chrono::milliseconds timeout = kEventually) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    taken_.push_back(fd);
    return true;
  }
  // Drops the clients that have come and gone meanwhile.
  void ForgetEarlierClients() {
    for (int fd; (fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
  }

 private:
  std::string dir_;
  int listenFd_ = -1;
  bool ready_ = false;
  std::vector<int> taken_;
};

// The failure of a send on a broken transport is reported to the connection
// layer off the sender's thread. Here it comes while a reopen (held up by a
// silent local router) is replacing that transport, so it is handled only
// after the new one is in place: it must not close the new session.
TEST_P(AsciiConnections, ALateFailureOfTheReplacedTransportLeavesTheReopenedOneOpen) {
  StalledRouter router;
  ASSERT_TRUE(router.Ready());
  auto peer = SilentPeer::Pty();
  auto open = OpenSerial(peer->Path());
  ASSERT_TRUE(open.ok()) << open.message();
  const int32_t id = open.record.interfaceId;

  // A command far longer than the line holds: its write is cut off at its
  // time limit, which closes the transport with the reason. Every later
  // write to it fails with that (not with "closed"), and its reader ends.
  std::string words;
  for (size_t i = 0; words.size() < 2 * kMoreThanTheBuffersHold; i++) {
    words += "word" + std::to_string(i % 1000) + " ";
  }
  words.pop_back();
  const auto cutOff = Generic(id, 1, 0, words, false, 300);
  ASSERT_EQ(cutOff.error(), dto::Errors::ConnectionFailed) << cutOff.message();
  ASSERT_TRUE(events_->WaitForCount("interface/disconnected", 1));
  EXPECT_FALSE(IsOpen(id));

  router.ForgetEarlierClients();
  auto reopen = std::async(std::launch::async,
                           [&] { return OnIdFor<dto::IntResponse>("interface/reopen", id); });
  // The reopen asks the router first: the transport is not replaced yet.
  ASSERT_TRUE(router.TakeNextClient());
  const auto late = Generic(id, 1, 0, "get pos");
  EXPECT_EQ(late.error(), dto::Errors::ConnectionFailed) << late.message();
  EXPECT_NE(late.message().find("did not finish within its time-out"), std::string::npos)
      << late.message();
  auto reopened = reopen.get();
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  EXPECT_EQ(reopened.record.value, 1);

  // The report of the old transport's failure has been handled by now (it
  // waited only for the reopen); the new session goes on.
  EXPECT_FALSE(events_->WaitForCount("interface/disconnected", 2, 300ms));
  EXPECT_TRUE(IsOpen(id));
}

INSTANTIATE_TEST_SUITE_P(Modes, AsciiConnections, ::testing::Values(0, 1), ModeName);

}  // namespace asciiconnectionstest
