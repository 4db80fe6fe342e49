// Every place where a peer's own text reaches an error text a host is given,
// each driven by a real peer: the text arrives escaped (control characters,
// DEL, C1 and bytes that are not UTF-8 as "\xNN") and cut, so that no error
// built from a peer passes a few kilobytes whatever the peer sent.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "dbservice/client/client.h"
#include "dbservice/device_db/device_db.h"
#include "dto/events_connection.h"
#include "dto/requests_connection.h"
#include "dto/requests_generic.h"
#include "message_router/cloud.h"
#include "support/ascii_peer.h"
#include "support/device_chain.h"
#include "support/device_db_env.h"
#include "support/host_calls.h"
#include "support/http_peer.h"
#include "support/node_peer.h"
#include "utils/utf8.h"

namespace peertextstest {
using namespace testsupport;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;
// What an error holds besides the peer's part: its own words and a marker.
constexpr size_t kOwnWords = 400;

// A hostile text: a terminal's escape sequence, BEL, DEL, a C1 control and,
// where the peer's transport carries them, bytes that are not UTF-8.
std::string Hostile(bool invalidUtf8) {
  return std::string("h\x1b[2J\x07\x7f\xc2\x9b") + (invalidUtf8 ? "\xff\xc3" : "") + "end";
}
std::string HostileShown(bool invalidUtf8) {
  return std::string("h\\x1b[2J\\x07\\x7f\\xc2\\x9b") + (invalidUtf8 ? "\\xff\\xc3" : "") + "end";
}

// Whether every character of the text is well-formed UTF-8 and printable.
bool Printable(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    uint32_t code = 0;
    const size_t n = utils::Utf8Sequence(text, at, &code);
    if (n == 0 || code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) return false;
    at += n;
  }
  return true;
}

// The text as the router peer's control lines spell it: ["text", count].
std::string Spell(const std::string& text, size_t times = 1) {
  return nlohmann::json::array({text, times}).dump();
}

// The bytes as a JSON text of the characters U+0000-U+00FF of the same
// numbers: what proxy.js sends back byte for byte.
std::string Latin1Json(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
  }
  return out + "\"";
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A "broker" that answers the WebSocket upgrade with the given bytes and a
// blank line, then closes.
std::string UpgradeAnsweredWith(const std::string& answer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no listener";
    if (listener >= 0) ::close(listener);
    return {};
  }
  std::thread peer([listener, answer] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const std::string bytes = answer + "\r\n\r\n";
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  });
  messagerouter::CloudConfig config;
  config.API = "unused";
  config.Token = "t";
  config.ID = messagerouter::NewUuid();
  config.Router = "cid";
  config.Realm = "realm";
  auto err = messagerouter::MqttIoClient::New()->Connect(
      config, "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mqtt");
  peer.join();
  ::close(listener);
  return err ? err->Message() : "(no error)";
}

class PeerTexts : public QrnTest {
 protected:
  static constexpr int kMode = 1;  // JSON

  void SetUp() override {
    if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why;
    QrnTest::SetUp();
    Qrn().set_serialization_mode(kMode);
    events_ = &HostEvents::Install(kMode);
  }
  void TearDown() override {
    for (int32_t id : opened_) {
      dto::InterfaceEmptyRequest req;
      req.interfaceId = id;
      (void)CallPath("interface/free", &req, kMode);
    }
    QrnTest::TearDown();
  }

  // The failure of interface/open (or "(opened)").
  std::string OpenFails(dto::OpenInterfaceRequest req) {
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, kMode);
    if (r.ok()) {
      opened_.push_back(r.record.interfaceId);
      return "(opened)";
    }
    return r.message();
  }
  CallResult<dto::OpenInterfaceResponse> Open(dto::OpenInterfaceRequest req) {
    auto r = CallFor<dto::OpenInterfaceResponse>("interface/open", &req, kMode);
    if (r.ok()) opened_.push_back(r.record.interfaceId);
    return r;
  }
  static dto::OpenInterfaceRequest Share(int port, std::string name) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::NetworkShare;
    req.hostName = "127.0.0.1";
    req.port = port;
    req.connectionName = std::move(name);
    return req;
  }
  static dto::OpenInterfaceRequest Cloud(const std::string& api) {
    dto::OpenInterfaceRequest req;
    req.interfaceType = dto::InterfaceType::Iot;
    req.cloudId = "cloud-7";
    req.token = "tok";
    req.api = api;
    return req;
  }
  // The failure of a command checked for errors (or "(no error)").
  std::string CommandFails(int32_t id, const std::string& text) {
    dto::GenericCommandRequest command;
    command.interfaceId = id;
    command.device = 1;
    command.command = text;
    command.checkErrors = true;
    auto r = CallFor<dto::AsciiResponse>("interface/generic_command", &command, kMode);
    return r.ok() ? "(no error)" : r.message();
  }
  void Free(int32_t id) {
    dto::InterfaceEmptyRequest req;
    req.interfaceId = id;
    EXPECT_TRUE(CallPath("interface/free", &req, kMode).ok());
    opened_.erase(std::remove(opened_.begin(), opened_.end(), id), opened_.end());
  }
  // The error message of the next "interface/disconnected" event.
  std::string NextDisconnection() {
    const size_t seen = events_->Count("interface/disconnected");
    if (!events_->WaitForCount("interface/disconnected", seen + 1)) return "(no disconnection)";
    return events_->Get<dto::DisconnectedEvent>("interface/disconnected", seen).errorMessage;
  }

  HostEvents* events_ = nullptr;
  std::vector<int32_t> opened_;
};

TEST_F(PeerTexts, EveryPeersTextInAnErrorIsEscapedAndCut) {
  NodePeer router("router.js", {"--tcp", "--echo", "echo"});
  const int routerPort = std::stoi(router.Ready());
  DeviceChain chain;
  NodePeer cloud("router.js", {"--cloud", "cloud-7", "--token", "tok", "--realm", "lab", "--conn",
                               "chain=" + std::to_string(chain.Port())});
  auto device = AsciiPeer::Tcp();

  struct Row {
    const char* place;
    bool invalidUtf8;    // its transport carries bytes that are not UTF-8
    size_t longest;      // the longest text its transport carries
    const char* cut;     // what marks the text as cut (bounds of their own)
    std::function<std::string(const std::string&)> errorFor;  // the error text for the peer's text
    // A hostile text of its own, and how it shows, where the peer's own
    // reader stops at the first control character.
    std::string hostile = {}, shown = {};
  };
  const std::string kCut(utils::kPeerTextCut);
  const Row rows[] = {
      {"a network share's router: status_getApiVersion", false, kMiB, kCut.c_str(),
       [&](const std::string& text) {
         EXPECT_EQ(router.Control("answer status_getApiVersion " + Spell(text)), "OK");
         return OpenFails(Share(routerPort, "echo"));
       }},
      {"a cloud connection's router: status_getApiVersion", false, kMiB, kCut.c_str(),
       [&](const std::string& text) {
         EXPECT_EQ(cloud.Control("answer status_getApiVersion " + Spell(text)), "OK");
         return OpenFails(Cloud(cloud.TokenService()));
       }},
      {"a router call's error (routing_warmup)", false, kMiB, kCut.c_str(),
       [&](const std::string& text) {
         EXPECT_EQ(router.Control("refuse routing_warmup " + Spell(text)), "OK");
         return OpenFails(Share(routerPort, "echo"));
       }},
      {"the router's connection names (Choose one of [...])", false, kMiB, kCut.c_str(),
       [&](const std::string& text) {
         EXPECT_EQ(router.Control("name " + Spell(text)), "OK");
         return OpenFails(Share(routerPort, "absent"));
       }},
      {"a router's error of a connection (routing_error)", false, kMiB, kCut.c_str(),
       [&](const std::string& text) -> std::string {
         auto open = Open(Share(routerPort, "echo"));
         if (!open.ok()) return "(not opened: " + open.message() + ")";
         EXPECT_EQ(router.Control("errorof echo " + Spell(text)), "OK");
         const std::string failure = NextDisconnection();
         Free(open.record.interfaceId);
         return failure;
       }},
      // curl takes a CONNECT answer of at most 16 KiB.
      {"a proxy's reason phrase", true, 8 << 10, kCut.c_str(),
       [&](const std::string& text) {
         NodePeer proxy("proxy.js", {"--refuse", Latin1Json("407 " + text)});
         ScopedEnv via("http_proxy", "http://127.0.0.1:" + proxy.Ready());
         return OpenFails(Cloud(cloud.TokenService()));
       }},
      // The first line of the answer, at most 128 bytes of it, is quoted.
      {"a broker's upgrade answer", true, kMiB, "\"...)",
       [&](const std::string& text) { return UpgradeAnsweredWith(text); }},
      // An ASCII line takes at most 1 MiB, its frame included.
      {"a device's rejection (CommandFailed)", true, kMiB - 64, kCut.c_str(),
       [&](const std::string& text) -> std::string {
         device->On("refuse me", {Reject(text)});
         dto::OpenInterfaceRequest req;
         req.interfaceType = dto::InterfaceType::Tcp;
         req.hostName = "127.0.0.1";
         req.port = device->Port();
         auto open = Open(req);
         if (!open.ok()) return "(not opened: " + open.message() + ")";
         const std::string failure = CommandFails(open.record.interfaceId, "refuse me");
         Free(open.record.interfaceId);
         return failure;
       }},
      // The service's answer is quoted to 200 bytes, its length said.
      {"the device database service's answer", false, kMiB, "... (",
       [&](const std::string& text) -> std::string {
         HttpPeer service(nlohmann::json{{"/device/1", {{"status", 503}, {"body", text}}}});
         auto [client, err] = dbservice::client::NewClient(
             service.Url(), [](dbservice::client::Request& r) { r.SetHeader("User-Agent", "QuarnKit v9 tester"); });
         if (err) return "(no client: " + err->Text() + ")";
         auto [info, failed] = client->GetDeviceInfo({1, std::nullopt, false, {}});
         return failed ? failed->Text() : "(no error)";
       }},
      {"a custom connection's closing text", false, kMiB, kCut.c_str(),
       [&](const std::string& text) -> std::string {
         dto::EmptyRequest none;
         auto transport = CallFor<dto::CustomInterfaceOpenResponse>("custom/interface/open", &none, kMode);
         if (!transport.ok()) return "(no transport: " + transport.message() + ")";
         dto::OpenInterfaceRequest req;
         req.interfaceType = dto::InterfaceType::Custom;
         req.transport = transport.record.transportId;
         auto open = Open(req);
         if (!open.ok()) return "(not opened: " + open.message() + ")";
         dto::CustomInterfaceCloseRequest close;
         close.transportId = transport.record.transportId;
         close.errorMessage = text;
         EXPECT_TRUE(CallPath("custom/interface/close", &close, kMode).ok());
         const std::string failure = CommandFails(open.record.interfaceId, "");
         Free(open.record.interfaceId);
         return failure;
       }},
      // The JSON parser's error quotes the text it read, up to the control
      // character it stopped at (which it writes as <U+001B>).
      {"the device database file's texts (servo tuning guidance)", true, kMiB, kCut.c_str(),
       [&](const std::string& text) -> std::string {
         TempDir dir;
         const std::string path = dir.File("db.sqlite");
         std::filesystem::copy_file(DeviceDbFixturePath(), path);
         std::string hex;
         for (unsigned char c : "\"" + text) {
           static constexpr char kHex[] = "0123456789abcdef";
           hex += kHex[c >> 4];
           hex += kHex[c & 0xF];
         }
         const std::string why =
             BuildSqlite(path, "UPDATE Data_ServoTunings SET TunerGuidanceData = CAST(X'" + hex + "' AS TEXT);");
         if (!why.empty()) return "(no database: " + why + ")";
         auto [info, err] = dbservice::device_db::NewDeviceDB(path)->GetServoTuningInfo({50001, std::nullopt, 70001});
         return err ? err->Text() : "(no error)";
       },
       "h\x7f\xc2\x9b\xff\x1b", "h\\x7f\\xc2\\x9b\\xff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.place);
    const std::string hostile = row.errorFor(row.hostile.empty() ? Hostile(row.invalidUtf8) : row.hostile);
    const std::string shown = row.shown.empty() ? HostileShown(row.invalidUtf8) : row.shown;
    EXPECT_NE(hostile.find(shown), std::string::npos) << hostile;
    EXPECT_TRUE(Printable(hostile)) << hostile;
    const auto start = std::chrono::steady_clock::now();
    const std::string longest = row.errorFor(std::string(row.longest, 'x'));
    EXPECT_LE(longest.size(), utils::kPeerTextLimit + kOwnWords) << longest.substr(0, 200);
    EXPECT_NE(longest.find(std::string(64, 'x')), std::string::npos) << longest.substr(0, 200);
    EXPECT_NE(longest.find(row.cut), std::string::npos) << longest;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    (void)router.Control("plain");
    (void)cloud.Control("plain");
  }
}

}  // namespace peertextstest
