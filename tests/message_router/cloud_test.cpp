// The cloud link's own MQTT client against real peers: the Node router with
// its aedes broker over ws:// and wss://, a scripted broker (broker.js) for
// the faults a broker can show, and an HTTP proxy (proxy.js). The TLS tests
// trust a test CA made at test time, through SSL_CERT_FILE.
#include "message_router/cloud.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "communication/routed_connection.h"
#include "support/name_lookup.h"
#include "support/node_peer.h"
#include "support/process_counts.h"
#include "support/sanitizers.h"
#include "support/test_pki.h"

namespace cloudlinktest {

using namespace std::chrono_literals;
using messagerouter::ByteStream;
using testsupport::NodePeer;
using Clock = std::chrono::steady_clock;

#define SKIP_WITHOUT_NODE_PEERS()                                          \
  do {                                                                     \
    if (auto why = NodePeer::Missing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// A loopback listener that takes connections and never answers: its
// descriptor in *listener (the caller closes it) and its address.
void MuteListener(int* listener, sockaddr_in* address) {
  *listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(*listener, 0);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(*listener, reinterpret_cast<sockaddr*>(address), sizeof *address), 0);
  ASSERT_EQ(::listen(*listener, 4), 0);
  socklen_t size = sizeof *address;
  ASSERT_EQ(::getsockname(*listener, reinterpret_cast<sockaddr*>(address), &size), 0);
}

// Answers the first connection to the listener with answer once the
// request has come whole (its blank line), then closes it (close) or leaves
// it open in *kept (the caller closes it). Gives up after five seconds.
std::thread AnswerOnce(int listener, std::string answer, bool close, int* kept) {
  return std::thread([=] {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return;
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    std::string request;
    char buffer[1024];
    pollfd reading{conn, POLLIN, 0};
    while (request.find("\r\n\r\n") == std::string::npos && ::poll(&reading, 1, 5000) == 1) {
      const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (!answer.empty()) static_cast<void>(::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL));
    if (close) ::close(conn);
    else *kept = conn;
  });
}

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The proxy variables of the environment, cleared for one test.
struct NoProxyEnv {
  ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt}, c{"https_proxy", std::nullopt},
      d{"HTTPS_PROXY", std::nullopt}, e{"no_proxy", std::nullopt}, f{"NO_PROXY", std::nullopt},
      g{"all_proxy", std::nullopt}, h{"ALL_PROXY", std::nullopt};
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The n-th number of a peer's ready line ("READY 0 41234 41235").
std::string ReadyField(const NodePeer& peer, int n) {
  std::string rest = peer.Ready();
  for (int i = 0; i < n; ++i) rest = rest.substr(rest.find(' ') + 1);
  return rest.substr(0, rest.find(' '));
}

messagerouter::CloudConfig ConfigFor(const std::string& api) {
  messagerouter::CloudConfig config;
  config.API = api;
  config.Token = "t";
  config.ID = messagerouter::NewUuid();
  config.Router = "cid";
  return config;
}

// The stream of a link to broker.js (token service at its first port).
std::pair<std::unique_ptr<ByteStream>, utils::PlainErr> OpenToBroker(const NodePeer& broker) {
  auto config = ConfigFor("http://127.0.0.1:" + ReadyField(broker, 0));
  return messagerouter::NewMqttIoClient(&config);
}

// The opening's whole failure text, or "opened".
std::string OpenText(const NodePeer& broker) {
  auto [stream, err] = OpenToBroker(broker);
  return err ? err->Message() : "opened";
}

// Reads until the stream ends: "" at end of stream, else the error.
std::string ReadToEnd(ByteStream& stream, std::string* got = nullptr) {
  uint8_t buffer[4096];
  for (;;) {
    std::string error;
    const long n = stream.Read(buffer, sizeof buffer, &error);
    if (n == 0) return "";
    if (n < 0) return error;
    if (got) got->append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
}

// ReadToEnd, bounded: a stream that has not ended within limit is closed,
// and the answer says so instead of the test hanging.
std::string ReadToEndWithin(ByteStream& stream, std::chrono::milliseconds limit) {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  bool late = false;
  std::thread watch([&] {
    std::unique_lock guard(lock);
    if (!ended.wait_for(guard, limit, [&] { return done; })) {
      late = true;
      guard.unlock();
      stream.Close();
    }
  });
  std::string text = ReadToEnd(stream);
  {
    std::lock_guard guard(lock);
    done = true;
  }
  ended.notify_all();
  watch.join();
  if (late) return "the stream did not end within " + std::to_string(limit.count()) + " ms";
  return text;
}

bool HasIPv6Loopback() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) ::close(probe);
  return v6;
}

std::string Publish(ByteStream& stream, const std::string& data) {
  std::string error;
  switch (stream.Write(data, Clock::now() + 5s, &error)) {
    case ByteStream::WriteResult::Done:
      return "";
    case ByteStream::WriteResult::TimedOut:
      return "timed out";
    case ByteStream::WriteResult::Failed:
      return error;
  }
  return "?";
}

// A line through a routed connection to the router's echo connection.
std::string EchoThrough(communication::RoutedConnection& conn, const std::string& line) {
  if (auto err = conn.WriteLines({line})) return "ERR " + err->Error();
  std::string back;
  if (auto err = conn.ReadLine(&back)) return "ERR " + err->Error();
  return back;
}

class CloudLink : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NODE_PEERS();
    if (!pki_.Error().empty()) GTEST_SKIP() << pki_.Error();
  }

  NoProxyEnv noProxy_;
  testsupport::TestPki pki_;
  ScopedEnv trust_{"SSL_CERT_FILE", pki_.CaFile()};
};

// wss:// to the router's broker: the link opens and carries the router link,
// with the token service reached over plain HTTP and over HTTPS (trusting
// the same CA).
TEST_F(CloudLink, WssOpensAndServes) {
  NodePeer router("router.js", {"--cloud", "cid", "--token", "t", "--echo", "echo", "--tls",
                                pki_.Cert("localhost"), pki_.Key("localhost")});
  const std::string http = "http://127.0.0.1:" + ReadyField(router, 1);
  const std::string https = "https://localhost:" + ReadyField(router, 2);
  for (const std::string& api : {http + "/wss", https + "/wss", http}) {
    SCOPED_TRACE(api);
    auto [conn, err] = communication::OpenIoTConnection("cid", "", "", "t", api);
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(EchoThrough(*conn, "over tls"), "over tls");
    EXPECT_EQ(EchoThrough(*conn, std::string(100000, 'x')), std::string(100000, 'x'));
    EXPECT_EQ(conn->Close(), nullptr);
  }
}

// A broker certificate that does not verify fails the opening with the
// reason, never with a connection: one from a CA nobody trusts, one for
// another host name, and a good one when the test CA is not trusted.
TEST_F(CloudLink, CertificatesThatDoNotVerifyFailTheOpening) {
  struct {
    const char* cert;
    bool trustTestCa;
    const char* reason;
  } const cases[] = {
      {"rogue", true, "unable to get local issuer certificate"},
      {"other", true, "hostname mismatch"},
      {"localhost", false, "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    NodePeer broker("broker.js", {"--tls", pki_.Cert(c.cert), pki_.Key(c.cert), "--host", "localhost"});
    std::optional<ScopedEnv> systemStore;
    if (!c.trustTestCa) systemStore.emplace("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(OpenText(broker),
              std::string("Could not connect to broker: TLS handshake failed: certificate verify failed: ") + c.reason);
    ASSERT_EQ(broker.Control("connections"), "OK 0");  // no WebSocket ever opened
  }
  // The whole text at the open request.
  NodePeer broker("broker.js", {"--tls", pki_.Cert("other"), pki_.Key("other"), "--host", "localhost"});
  auto [conn, err] = communication::OpenIoTConnection("cid", "", "", "t", "http://127.0.0.1:" + ReadyField(broker, 0));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(),
            "Connecting to IoT failed: Could not connect to broker: TLS handshake failed: certificate verify failed: "
            "hostname mismatch - Check Internet connection");
}

// The environment's proxy carries the broker connection through a CONNECT
// tunnel (https_proxy for wss://, http_proxy for ws://), not for a host
// no_proxy names; a proxy that refuses the tunnel fails the opening.
TEST_F(CloudLink, BrokerThroughTheEnvironmentsProxy) {
  NodePeer router("router.js", {"--cloud", "cid", "--token", "t", "--echo", "echo", "--tls",
                                pki_.Cert("localhost"), pki_.Key("localhost")});
  NodePeer proxy("proxy.js", {});
  const std::string proxyUrl = "http://127.0.0.1:" + proxy.Ready();
  const std::string http = "http://127.0.0.1:" + ReadyField(router, 1);
  const std::string wssTarget = "localhost:" + ReadyField(router, 2);
  const std::string wsTarget = "127.0.0.1:" + ReadyField(router, 1);
  struct {
    const char* variable;
    const char* noProxy;
    std::string api;
    std::string tunnels;   // the proxy's tunnels after the opening
    const char* forwards;  // the token requests it forwarded
  } const cases[] = {
      {"https_proxy", nullptr, http + "/wss", "[\"" + wssTarget + "\"]", "0"},
      {"HTTPS_PROXY", nullptr, http + "/wss", "[\"" + wssTarget + "\",\"" + wssTarget + "\"]", "0"},
      {"https_proxy", "example.org, .localhost", http + "/wss", "[\"" + wssTarget + "\",\"" + wssTarget + "\"]", "0"},
      {"http_proxy", nullptr, http, "[\"" + wssTarget + "\",\"" + wssTarget + "\",\"" + wsTarget + "\"]", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + (c.noProxy ? c.noProxy : ""));
    ScopedEnv variable(c.variable, proxyUrl);
    ScopedEnv exceptions("no_proxy", c.noProxy ? std::optional<std::string>(c.noProxy) : std::nullopt);
    auto [conn, err] = communication::OpenIoTConnection("cid", "", "", "t", c.api);
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(EchoThrough(*conn, "via proxy"), "via proxy");
    EXPECT_EQ(conn->Close(), nullptr);
    EXPECT_EQ(proxy.Control("tunnels"), "OK " + c.tunnels);
    EXPECT_EQ(proxy.Control("forwards"), std::string("OK ") + c.forwards);
  }
  // The refusal's reason phrase is quoted with what is not plain text
  // escaped: control characters (a NUL, a terminal's escape sequences) and
  // bytes that are not UTF-8.
  struct {
    std::vector<std::string> args;
    const char* reason;
  } const refusals[] = {
      {{"--refuse"}, "403 Forbidden"},
      {{"--refuse", R"("407 esc \u001b[31mred\u001b[0m nul\u0000 end\u00ff")"},
       "407 esc \\x1b[31mred\\x1b[0m nul\\x00 end\\xff"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.reason);
    NodePeer refusing("proxy.js", r.args);
    ScopedEnv variable("https_proxy", "http://127.0.0.1:" + refusing.Ready());
    auto [conn, err] = communication::OpenIoTConnection("cid", "", "", "t", http + "/wss");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), std::string("Connecting to IoT failed: Could not connect to broker: the proxy refused the "
                                          "tunnel: ") +
                                  r.reason + " - Check Internet connection");
  }

  // A proxy that takes the connection and never answers the CONNECT: the
  // opening fails at the connect limit (shortened).
  int listener = -1;
  sockaddr_in address{};
  ASSERT_NO_FATAL_FAILURE(MuteListener(&listener, &address));
  ScopedEnv mute("https_proxy", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  ScopedEnv shortLimit(messagerouter::kBrokerTimeoutEnv, "300");
  auto config = ConfigFor(http + "/wss");
  const auto start = Clock::now();
  auto [stream, muteErr] = messagerouter::NewMqttIoClient(&config);
  const double took = SecondsSince(start);
  ::close(listener);
  ASSERT_NE(muteErr, nullptr);
  EXPECT_EQ(muteErr->Message(), "Could not connect to broker: no connection within 300 ms");
  EXPECT_GT(took, 0.25);
  EXPECT_LT(took, 1.0);
}

// What a broker refuses, and what it leaves unanswered within the time
// limit (shortened), fails the opening with its text.
TEST_F(CloudLink, RefusalsAndSilencesOfTheBroker) {
  ScopedEnv shortLimit(messagerouter::kBrokerTimeoutEnv, "400");
  struct {
    std::vector<std::string> mode;
    const char* text;
  } const cases[] = {
      {{"refuse", "5"}, "Could not connect to broker: Connection Refused: not authorized"},
      {{"refuse", "2"}, "Could not connect to broker: Connection Refused: identifier rejected"},
      {{"subfail"}, "Subscribing to cid failed: the broker refused the subscription (return code 128)"},
      {{"silent"}, "Could not connect to broker: no connection within 400 ms"},
      {{"nosuback"}, "Subscribing to cid failed: Timeout when subscribing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode[0]);
    std::vector<std::string> args{"--mode"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    NodePeer broker("broker.js", args);
    const auto start = Clock::now();
    EXPECT_EQ(OpenText(broker), c.text);
    EXPECT_LT(SecondsSince(start), 3.0);
  }
}

// A broker that stops answering pings loses the link within keep-alive plus
// the ping time-out (both shortened); one that answers keeps it.
TEST_F(CloudLink, UnansweredPingsLoseTheLink) {
  ScopedEnv keepAlive(messagerouter::kKeepAliveEnv, "400");
  ScopedEnv pingTimeout(messagerouter::kPingTimeoutEnv, "300");
  {
    NodePeer broker("broker.js", {"--mode", "nopong"});
    auto [stream, err] = OpenToBroker(broker);
    ASSERT_EQ(err, nullptr) << err->Message();
    const auto opened = Clock::now();
    EXPECT_EQ(ReadToEndWithin(*stream, 3s), "Connection Lost: the broker did not answer a ping within 300 ms");
    const double took = SecondsSince(opened);
    EXPECT_GT(took, 0.6);
    EXPECT_LT(took, 0.7 + 0.5);
    EXPECT_EQ(broker.Control("pings"), "OK 1");
    EXPECT_EQ(Publish(*stream, "late"), "Connection Lost: the broker did not answer a ping within 300 ms");
  }
  NodePeer broker("broker.js", {});
  auto opened = OpenToBroker(broker);
  ASSERT_EQ(opened.second, nullptr) << opened.second->Message();
  ByteStream* stream = opened.first.get();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Publish(*stream, "still here"), "");
  std::string got;
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    stream->Close();
  });
  EXPECT_EQ(ReadToEnd(*stream, &got), "");
  closer.join();
  EXPECT_EQ(got, "still here");
  const std::string pings = broker.Control("pings");
  EXPECT_GE(std::stoi(pings.substr(3)), 4) << pings;
  // The close said goodbye with a DISCONNECT.
  for (int i = 0; i < 50 && broker.Control("disconnects") != "OK 1"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(broker.Control("disconnects"), "OK 1");
}

// The broker's address reaches it whole: path and query as the token
// service gave them, dot segments and an empty query included, without the
// fragment, and the Host header with the port (the upgrade offers the
// subprotocol "mqtt", and the packets go in binary frames, or the broker
// would refuse them).
TEST_F(CloudLink, TheBrokersPathAndQueryAreKept) {
  struct {
    const char* path;  // after "ws://127.0.0.1:<port>"
    const char* sent;
  } const cases[] = {
      {"/mqtt/v1?sig=a%2Fb&x=1", "/mqtt/v1?sig=a%2Fb&x=1"},
      {"/a/../b/./c?q=%20&r=/x#part", "/a/../b/./c?q=%20&r=/x"},
      {"/p?", "/p?"},
      {"?only=query", "/?only=query"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    NodePeer broker("broker.js", {"--path", c.path});
    auto [stream, err] = OpenToBroker(broker);
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(Publish(*stream, "x"), "");
    uint8_t byte = 0;
    std::string error;
    EXPECT_EQ(stream->Read(&byte, 1, &error), 1) << error;
    EXPECT_EQ(broker.Control("paths"), std::string("OK [\"") + c.sent + "\"]");
    EXPECT_EQ(broker.Control("hosts"), "OK [\"127.0.0.1:" + ReadyField(broker, 1) + "\"]");
  }
}

// A broker address that is not one fails the opening at once with what is
// wrong with it, before any connection.
TEST_F(CloudLink, MalformedBrokerAddressesFailTheOpening) {
  const std::string malformed = "Could not connect to broker: malformed broker address";
  struct {
    const char* url;
    std::string text;
  } const cases[] = {
      {"ws://127.0.0.1:99999/mqtt",
       malformed + " (Port number was not a decimal number between 0 and 65535)"},
      {"ws://127.0.0.1:0/mqtt", malformed},
      {"ws://user:secret@127.0.0.1:1/mqtt", malformed},
      {"wss://[::1/mqtt", malformed + " (Bad IPv6 address)"},
      {"ws://127.0.0.1:1/a b", malformed + " (Bad path)"},
      {"ws://", malformed + " (No host part in the URL)"},
      {"127.0.0.1:1883", malformed + " (Unsupported number of slashes following scheme)"},
      {"tcp://127.0.0.1:1883", "Could not connect to broker: unsupported broker address (not ws:// or wss://)"},
      {"https://127.0.0.1/mqtt", "Could not connect to broker: unsupported broker address (not ws:// or wss://)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    NodePeer broker("broker.js", {"--url", c.url});
    const auto start = Clock::now();
    EXPECT_EQ(OpenText(broker), c.text);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(broker.Control("connections"), "OK 0");
  }
}

// The proxy's address is read as curl reads it: "host:port" alone is an
// http:// proxy, user and password are percent-decoded before they go in
// the Proxy-Authorization (a "%" that starts no escape goes as it is, one
// that decodes to a control character fails the opening), a path is
// ignored; another scheme or a bad port fails the opening. (A wss:// broker with https_proxy, so that the token
// exchange over http:// goes direct.)
TEST_F(CloudLink, ProxyAddressesAsCurlReadsThem) {
  NodePeer broker("broker.js", {"--tls", pki_.Cert("localhost"), pki_.Key("localhost"), "--host", "localhost"});
  NodePeer proxy("proxy.js", {});
  const std::string at = "127.0.0.1:" + proxy.Ready();
  const std::string target = "\"localhost:" + ReadyField(broker, 1) + "\"";
  struct {
    std::string proxy;
    std::string text;           // of the opening
    const char* authorization;  // what the tunnel carried, when opened
  } const cases[] = {
      {at, "opened", ""},
      {"HTTP://" + at + "/some/path", "opened", ""},
      {"http://us%40er:p%3As%20s@" + at, "opened", "Basic dXNAZXI6cDpzIHM="},  // "us@er:p:s s"
      {"http://user@" + at, "opened", "Basic dXNlcjo="},                      // "user:"
      {"http://u%zz:p%4@" + at, "opened", "Basic dSV6ejpwJTQ="},              // "u%zz:p%4": no escapes
      {"https://" + at, "Could not connect to broker: unsupported proxy address (only http:// proxies are used)", ""},
      {"socks5://" + at, "Could not connect to broker: unsupported proxy address (only http:// proxies are used)", ""},
      {"http://127.0.0.1:99999",
       "Could not connect to broker: malformed proxy address (Port number was not a decimal number between 0 and "
       "65535)",
       ""},
      {"http://127.0.0.1:0", "Could not connect to broker: malformed proxy address", ""},
      {"http://us%00er@" + at, "Could not connect to broker: malformed proxy address", ""},
  };
  std::string tunnels, auths;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    ScopedEnv variable("https_proxy", c.proxy);
    EXPECT_EQ(OpenText(broker), c.text);
    if (c.text == "opened") {
      tunnels += (tunnels.empty() ? "" : ",") + target;
      auths += (auths.empty() ? "\"" : ",\"") + std::string(c.authorization) + "\"";
    }
    EXPECT_EQ(proxy.Control("tunnels"), "OK [" + tunnels + "]");
    EXPECT_EQ(proxy.Control("auths"), "OK [" + auths + "]");
  }
}

// An IPv6 literal: the socket goes to it, the Host header and the CONNECT
// target name it in brackets, and no_proxy names it without them (as curl
// reads no_proxy: "[::1]" there names no host).
TEST_F(CloudLink, AnIPv6BrokerLiteral) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  NodePeer broker("broker.js", {"--listen", "::1", "--host", "[::1]"});
  NodePeer proxy("proxy.js", {});
  const std::string authority = "[::1]:" + ReadyField(broker, 1);
  struct {
    const char* proxy;
    const char* noProxy;
    std::string tunnels;  // after the opening
  } const cases[] = {
      {nullptr, nullptr, "[]"},
      {"proxy", nullptr, "[\"" + authority + "\"]"},
      {"proxy", "::1", "[\"" + authority + "\"]"},
      {"proxy", "example.org,[::1]", "[\"" + authority + "\",\"" + authority + "\"]"},
  };
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxy ? "proxy " : "direct ") + (c.noProxy ? c.noProxy : ""));
    ScopedEnv variable("http_proxy",
                       c.proxy ? std::optional<std::string>("http://127.0.0.1:" + proxy.Ready()) : std::nullopt);
    ScopedEnv exceptions("no_proxy", c.noProxy ? std::optional<std::string>(c.noProxy) : std::nullopt);
    auto [stream, err] = OpenToBroker(broker);
    ASSERT_EQ(err, nullptr) << err->Message();
    ++opened;
    EXPECT_EQ(Publish(*stream, "v6"), "");
    std::string got(2, '\0');
    std::string error;
    EXPECT_EQ(stream->Read(reinterpret_cast<uint8_t*>(got.data()), 2, &error), 2) << error;
    EXPECT_EQ(got, "v6");
    EXPECT_EQ(proxy.Control("tunnels"), "OK " + c.tunnels);
  }
  std::string hosts;
  for (int i = 0; i < opened; ++i) hosts += (i ? ",\"" : "\"") + authority + "\"";
  EXPECT_EQ(broker.Control("hosts"), "OK [" + hosts + "]");
}

// Packets a broker must not send end the link with "Connection Lost: " and
// what was wrong, after what came before them was read.
TEST_F(CloudLink, MalformedPacketsEndTheLink) {
  struct {
    const char* hex;
    const char* what;  // the text after "Connection Lost: "
  } const cases[] = {
      // A remaining length of five bytes.
      {"30ffffffff01", "a remaining length of more than 4 bytes"},
      // PUBREL: no packet of quality of service 0.
      {"62020001", "a PUBREL packet, which belongs to a quality of service the link does not use"},
      // PUBLISH at quality of service 1.
      {"3206000174000178", "a PUBLISH at quality of service 1, which the link does not use"},
      // A topic length past the packet.
      {"3003000561", "a PUBLISH whose topic of 5 bytes runs past its packet (remaining length 3)"},
      // A second CONNACK.
      {"20020000", "a CONNACK after the connection was made"},
      // A PUBLISH on a topic not subscribed to.
      {"300400017478", "a message on a topic not subscribed to"},
      // An UNSUBACK though nothing was unsubscribed.
      {"b0020001", "an UNSUBACK for no unsubscription"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    NodePeer broker("broker.js", {"--mode", "garbage", c.hex});
    auto [stream, err] = OpenToBroker(broker);
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(ReadToEnd(*stream), std::string("Connection Lost: ") + c.what);
  }
}

// Close is prompt while the opening waits for the broker (the upgrade
// unanswered, the CONNACK unanswered) or for a proxy's answer to the
// CONNECT, while a read waits (it ends with end
// of stream) and while writes wait on a broker that stopped reading (they
// fail as closed); writes after it fail as closed.
TEST_F(CloudLink, CloseIsPromptWhateverTheLinkWaitsFor) {
  // A listener that never answers the WebSocket upgrade.
  int listener = -1;
  sockaddr_in address{};
  ASSERT_NO_FATAL_FAILURE(MuteListener(&listener, &address));
  const std::string mute = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mqtt";
  NodePeer silent("broker.js", {"--mode", "silent"});
  const std::string silentUrl = "ws://127.0.0.1:" + ReadyField(silent, 1) + "/mqtt";
  struct {
    const char* what;
    std::string url;
    std::optional<std::string> proxy;
  } const waits[] = {
      {"the upgrade", mute, std::nullopt},
      {"the CONNACK", silentUrl, std::nullopt},
      // libcurl waits on the proxy's socket for the answer to the CONNECT.
      {"the proxy's answer", silentUrl, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.what);
    ScopedEnv proxy("http_proxy", w.proxy);
    const std::string& url = w.url;
    auto link = messagerouter::MqttIoClient::New();
    auto config = ConfigFor("unused");
    config.Realm = "realm";
    std::string text;
    std::thread opener([&] {
      auto err = link->Connect(config, url);
      text = err ? err->Message() : "opened";
    });
    std::this_thread::sleep_for(300ms);
    const auto closing = Clock::now();
    link->Close();
    opener.join();
    EXPECT_LT(SecondsSince(closing), 0.5);
    EXPECT_EQ(text, "Could not connect to broker: connection is closed");
  }
  ::close(listener);

  NodePeer broker("broker.js", {"--mode", "deaf"});
  auto opened = OpenToBroker(broker);
  ASSERT_EQ(opened.second, nullptr) << opened.second->Message();
  ByteStream* stream = opened.first.get();
  std::string readEnd = "running";
  std::thread reader([&] { readEnd = ReadToEnd(*stream); });
  constexpr int kWriters = 3;
  std::vector<std::string> writeEnds(kWriters);
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string block(1 << 20, 'w');
      for (;;) {
        std::string error;
        const auto result = stream->Write(block, Clock::now() + 20s, &error);
        if (result != ByteStream::WriteResult::Done) {
          writeEnds[w] = result == ByteStream::WriteResult::TimedOut ? "timed out" : error;
          return;
        }
        written++;
      }
    });
  }
  std::this_thread::sleep_for(1500ms);  // the socket's buffers fill: the writes wait
  const int before = written.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(written.load(), before);  // none completes any more
  const auto closing = Clock::now();
  stream->Close();
  for (auto& t : writers) t.join();
  reader.join();
  const double took = SecondsSince(closing);
  EXPECT_LT(took, 2.0);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(writeEnds[w], "connection is closed") << "writer " << w;
  EXPECT_EQ(readEnd, "");
  EXPECT_EQ(Publish(*stream, "after"), "connection is closed");
  stream->Close();  // again: nothing more
}

// Payloads are read in arrival order, also after the link stopped reading
// its socket while rx was full, and a payload larger than the reader's
// buffer is handed out over several reads. Meanwhile another link of the
// process works on as if alone.
TEST_F(CloudLink, PayloadsInArrivalOrderAcrossAFullQueue) {
  NodePeer broker("broker.js", {});
  auto opened = OpenToBroker(broker);
  ASSERT_EQ(opened.second, nullptr) << opened.second->Message();
  ByteStream* stream = opened.first.get();
  auto [other, otherErr] = OpenToBroker(broker);
  ASSERT_EQ(otherErr, nullptr) << otherErr->Message();
  std::string sent;
  for (int i = 0; i < 60; ++i) {
    const std::string payload = "<" + std::to_string(i) + std::string(static_cast<size_t>(i) * 300, '.') + ">";
    ASSERT_EQ(Publish(*stream, payload), "");
    sent += payload;
  }
  std::this_thread::sleep_for(300ms);  // the echoes pile up: rx fills and reading stops
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const std::string payload = "other " + std::to_string(i);
    ASSERT_EQ(Publish(*other, payload), "");
    std::string back(payload.size(), '\0');
    std::string error;
    ASSERT_EQ(other->Read(reinterpret_cast<uint8_t*>(back.data()), back.size(), &error),
              static_cast<long>(payload.size())) << error;
    EXPECT_EQ(back, payload);
    EXPECT_LT(SecondsSince(start), 1.0);
  }
  std::string got;
  uint8_t buffer[1000];
  while (got.size() < sent.size()) {
    std::string error;
    const long n = stream->Read(buffer, sizeof buffer, &error);
    ASSERT_GT(n, 0) << error;
    got.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, sent);
}

// A packet the codec refuses is never sent, not even as an empty frame: the
// operation ends with the codec's reason. The names come straight to the
// link here; the opening (NewMqttIoClient) refuses them before.
TEST_F(CloudLink, PacketsThatCannotBeEncodedAreNeverSent) {
  ScopedEnv shortLimit(messagerouter::kBrokerTimeoutEnv, "1000");
  NodePeer broker("broker.js", {});
  const std::string url = "ws://127.0.0.1:" + ReadyField(broker, 1) + "/mqtt";
  auto config = ConfigFor("unused");
  config.Realm = "r\xff";
  const auto start = Clock::now();
  utils::PlainErr err = messagerouter::MqttIoClient::New()->Connect(config, url);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Could not connect to broker: cannot send the CONNECT: the client id is not UTF-8 without NUL");
  EXPECT_LT(SecondsSince(start), 0.8);
  EXPECT_EQ(broker.Control("connections"), "OK 1");
  EXPECT_EQ(broker.Control("frames"), "OK []");

  config.Realm = "realm";
  config.Router = "c\xc0\xaf";
  err = messagerouter::MqttIoClient::New()->Connect(config, url);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(),
            "Subscribing to c\xc0\xaf failed: cannot send the SUBSCRIBE: the topic is not UTF-8 without NUL");
  EXPECT_EQ(broker.Control("frames"), "OK [1]");  // the CONNECT alone

  // "+" is a subscription's wildcard but has no place in a message's topic.
  config.Router = "+";
  auto link = messagerouter::MqttIoClient::New();
  err = link->Connect(config, url);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(Publish(*link, "x"), "a wildcard (\"+\" or \"#\") in the topic of a message");
  EXPECT_EQ(broker.Control("frames"), "OK [1,1,8]");  // no PUBLISH
}

// What lies just inside the names' rules opens: the characters next to the
// refused ranges, and a realm that makes the topics exactly 65535 bytes
// long; one byte more is refused before the token exchange.
TEST_F(CloudLink, NamesAtTheEdgesOfTheRulesOpen) {
  NodePeer broker("broker.js", {});
  const std::string edges =
      " ~\xc2\xa0\xc3\xa9\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\xbf\xbd\xf4\x8f\xbf\xbd";  // U+0020 U+007E
  // U+00A0 U+00E9 U+FDCF U+FDF0 U+FFFD U+1FFFD U+10FFFD
  auto config = ConfigFor("http://127.0.0.1:" + ReadyField(broker, 0));
  config.Realm = "r" + edges;
  config.Router = "c" + edges;
  auto [stream, err] = messagerouter::NewMqttIoClient(&config);
  ASSERT_EQ(err, nullptr) << err->Message();
  EXPECT_EQ(Publish(*stream, "edges"), "");
  std::string back(5, '\0');
  std::string error;
  ASSERT_EQ(stream->Read(reinterpret_cast<uint8_t*>(back.data()), back.size(), &error), 5) << error;
  EXPECT_EQ(back, "edges");

  config = ConfigFor("http://127.0.0.1:" + ReadyField(broker, 0));  // cloud id "cid"
  config.Realm = std::string(65535 - 57 - 3, 'r');
  auto [longest, longestErr] = messagerouter::NewMqttIoClient(&config);
  ASSERT_EQ(longestErr, nullptr) << longestErr->Message();
  EXPECT_EQ(broker.Control("tokens"), "OK 2");
  config.Realm += "r";
  auto [tooLong, tooLongErr] = messagerouter::NewMqttIoClient(&config);
  ASSERT_NE(tooLongErr, nullptr);
  EXPECT_EQ(tooLongErr->Message(), "Realm and Cloud ID make the topics longer than 65535 bytes");
  EXPECT_EQ(broker.Control("tokens"), "OK 2");
}

// The broker's name goes in the SNI, and the certificate must name it: the
// test broker serves its certificate only to a client that sends the name.
// A fully qualified name's trailing dot is dropped for both.
TEST_F(CloudLink, TheSniAndTheCertificateNameTheBrokerWithoutATrailingDot) {
  struct {
    const char* host;  // of the broker's address (its lookups find 127.0.0.1)
    const char* cert;
    std::string text;
  } const cases[] = {
      {"broker.other.test", "other", "opened"},
      {"broker.other.test.", "other", "opened"},
      {"localhost", "localhost", "opened"},
      {"broker.other.test.", "localhost",
       "Could not connect to broker: TLS handshake failed: certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    NodePeer broker("broker.js", {"--tls", pki_.Cert(c.cert), pki_.Key(c.cert), "--host", c.host});
    EXPECT_EQ(OpenText(broker), c.text);
  }
}

// A name lookup slower than the time limit (a name the test program's own
// lookup holds for SlowLookupDelay()) fails the opening at the limit, for
// the broker and for the token exchange alike, and a close ends it at once;
// the lookup ends apart, and what it held is given back then.
TEST_F(CloudLink, ASlowNameLookupDoesNotStretchTheLimit) {
  ScopedEnv shortLimit(messagerouter::kBrokerTimeoutEnv, "300");
  const int threadsBefore = testsupport::ThreadCount();
  NodePeer broker("broker.js", {"--url", "ws://broker.slow-lookup.test:1/mqtt"});
  const int descriptorsBefore = testsupport::DescriptorCount();
  auto start = Clock::now();
  EXPECT_EQ(OpenText(broker), "Could not connect to broker: no connection within 300 ms");
  const double brokerTook = SecondsSince(start);
  EXPECT_LT(brokerTook, 0.8);

  start = Clock::now();
  auto [answer, err] = messagerouter::GetConfigFromToken("http://api.slow-lookup.test:1", "t", 300ms);
  const double took = SecondsSince(start);
  std::printf("a lookup of %.1f s against a limit of 0.3 s: the broker's opening ended after %.2f s, the token "
              "exchange after %.2f s\n",
              std::chrono::duration<double>(testsupport::SlowLookupDelay()).count(), brokerTook, took);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("Resolving timed out"), std::string::npos) << err->Message();
  EXPECT_LT(took, 0.8);

  // A close ends such an opening at once, also under the full limit.
  {
    ScopedEnv fullLimit(messagerouter::kBrokerTimeoutEnv, std::nullopt);
    auto link = messagerouter::MqttIoClient::New();
    auto config = ConfigFor("unused");
    config.Realm = "realm";
    std::thread closer([&] {
      std::this_thread::sleep_for(200ms);
      link->Close();
    });
    start = Clock::now();
    auto closedErr = link->Connect(config, "ws://broker.slow-lookup.test:1/mqtt");
    closer.join();
    ASSERT_NE(closedErr, nullptr);
    EXPECT_EQ(closedErr->Message(), "Could not connect to broker: connection is closed");
    EXPECT_LT(SecondsSince(start), 0.7);
  }
  EXPECT_EQ(testsupport::SlowLookupsRunning(), 3);
  // Each lookup left running holds its thread and one descriptor.
  EXPECT_EQ(testsupport::DescriptorCount(), descriptorsBefore + 3);

  ASSERT_TRUE(testsupport::WaitForSlowLookups(testsupport::SlowLookupDelay() + 2s));
  // The lookups' threads and descriptors end with them.
  for (int i = 0; i < 100 && (testsupport::ThreadCount() > threadsBefore ||
                              testsupport::DescriptorCount() > descriptorsBefore);
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(testsupport::ThreadCount(), threadsBefore);
  EXPECT_LE(testsupport::DescriptorCount(), descriptorsBefore);
}

// The connect limit runs from the opening's start through the whole
// connection: a name lookup that takes most of it and then finds a broker
// that never answers leaves the rest of the limit, not the limit anew.
TEST_F(CloudLink, ALateLookupLeavesOnlyTheRestOfTheLimit) {
  ScopedEnv limit(messagerouter::kBrokerTimeoutEnv, "2000");
  NodePeer broker("broker.js", {"--host", "broker.slow-found.test", "--mode", "silent"});
  const auto start = Clock::now();
  EXPECT_EQ(OpenText(broker), "Could not connect to broker: no connection within 2 s");
  const double took = SecondsSince(start);
  EXPECT_GT(took, 1.9);
  EXPECT_LT(took, 2.5) << "after a lookup of "
                       << std::chrono::duration<double>(testsupport::SlowLookupDelay()).count() << " s";
  EXPECT_EQ(broker.Control("connections"), "OK 1");  // the lookup found it
}

// A failed WebSocket upgrade names what the broker sent: the status of an
// answer read whole, else the first line as it came (with what is not
// plain text escaped), or that nothing came; never a status nobody sent.
TEST_F(CloudLink, AFailedUpgradeNamesWhatTheBrokerSent) {
  ScopedEnv limit(messagerouter::kBrokerTimeoutEnv, "2000");
  const std::string upgradeFailed = "Could not connect to broker: WebSocket upgrade failed: ";
  struct {
    std::string answer;
    bool close;  // after the answer
    std::string text;
  } const cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", false, "bad version (received \"SSH-2.0-OpenSSH_9.2p1 Debian-2\")"},
      {std::string("\x1b]0;owned\x07\x1b[2J\0\xff\r\n", 16), false,
       "bad version (received \"\\x1b]0;owned\\x07\\x1b[2J\\x00\\xff\")"},
      {"", true, "end of stream (nothing received)"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", true,
       "partial message (received \"HTTP/1.1 101 Switching Protocols\")"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "The WebSocket handshake was declined by the remote peer (status 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int listener = -1, kept = -1;
    sockaddr_in address{};
    ASSERT_NO_FATAL_FAILURE(MuteListener(&listener, &address));
    std::thread peer = AnswerOnce(listener, c.answer, c.close, &kept);
    auto config = ConfigFor("unused");
    config.Realm = "realm";
    auto err = messagerouter::MqttIoClient::New()->Connect(
        config, "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mqtt");
    peer.join();
    if (kept >= 0) ::close(kept);
    ::close(listener);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), upgradeFailed + c.text);
  }
}

// A closed link holds none of what it had, though the object is still
// there: not the payloads the reader had not taken (up to the reader's
// bound, some 30 MB here). Resident memory tells.
TEST_F(CloudLink, AClosedLinkKeepsNoUnreadPayloads) {
  if (testsupport::kSanitizedAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed for a while";
  constexpr long long kMiB = 1 << 20;
  const auto residentGrowth = [](long long before, long long atLeast) {
    long long grown = testsupport::ResidentBytes() - before;
    for (int i = 0; i < 250 && grown < atLeast; ++i) {
      std::this_thread::sleep_for(20ms);
      grown = testsupport::ResidentBytes() - before;
    }
    return grown;
  };
  NodePeer broker("broker.js", {"--mode", "flood", "12", std::to_string(3 * kMiB)});
  const long long before = testsupport::ResidentBytes();
  auto [stream, err] = OpenToBroker(broker);
  ASSERT_EQ(err, nullptr) << err->Message();
  // The payloads fill rx, and reading stops there: nothing is read.
  const long long held = residentGrowth(before, 28 * kMiB);
  ASSERT_GE(held, 28 * kMiB) << "the payloads did not arrive";
  stream->Close();
  const long long left = testsupport::ResidentBytes() - before;
  std::printf("unread payloads: %lld MiB held, %lld MiB left after the close\n", held / kMiB, left / kMiB);
  EXPECT_LT(left, 8 * kMiB);
  // Writes after the close fail as closed and hold nothing either.
  std::string error;
  EXPECT_EQ(stream->Write(std::string(kMiB, 'w'), Clock::now() + 1s, &error), ByteStream::WriteResult::Failed);
  EXPECT_EQ(error, "connection is closed");
}

// The broker goes through the environment's proxy exactly when the token
// exchange (libcurl, to the same host) does: the same variables, in the
// same order and case, and the same exceptions of no_proxy / NO_PROXY
// (names, domain suffixes, "*", CIDR ranges of IPv4 and IPv6). A ws://
// broker and an http:// token service: the proxy counts the broker's
// CONNECT tunnels and the token requests it forwarded.
TEST_F(CloudLink, TheBrokerTakesTheProxyTheTokenExchangeTakes) {
  NodePeer proxy("proxy.js", {});
  const std::string at = "http://127.0.0.1:" + proxy.Ready();
  struct Row {
    const char* host;  // of the token service and the broker
    std::vector<std::pair<const char*, std::string>> env;
    std::optional<bool> proxied;  // nullopt: as curl's version decides (the same for both)
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", {{"http_proxy", at}}, true},
      {"127.0.0.1", {{"HTTP_PROXY", at}}, false},  // never read by curl
      {"127.0.0.1", {{"https_proxy", at}}, false},
      {"127.0.0.1", {{"all_proxy", at}}, true},
      {"127.0.0.1", {{"ALL_PROXY", at}}, true},
      {"127.0.0.1", {{"http_proxy", at}, {"all_proxy", "http://127.0.0.1:9"}}, true},
      {"127.0.0.1", {{"http_proxy", at}, {"no_proxy", "127.0.0.0/8"}}, false},
      {"127.0.0.1", {{"http_proxy", at}, {"NO_PROXY", "10.0.0.0/8, 127.0.0.1/32"}}, false},
      {"127.0.0.1", {{"http_proxy", at}, {"no_proxy", "10.0.0.0/8"}}, true},
      {"127.0.0.1", {{"http_proxy", at}, {"no_proxy", "127.0.0.2"}}, true},
      {"127.0.0.1", {{"http_proxy", at}, {"no_proxy", "*"}}, false},
      // A proxy the broker cannot use does not matter where none applies.
      {"127.0.0.1", {{"http_proxy", "socks5://127.0.0.1:9"}, {"no_proxy", "127.0.0.0/8"}}, false},
      {"broker.loopback.test", {{"http_proxy", at}, {"no_proxy", "loopback.test"}}, false},
      {"broker.loopback.test", {{"ALL_PROXY", at}, {"NO_PROXY", ".LOOPBACK.test"}}, false},
      {"broker.loopback.test", {{"http_proxy", at}, {"no_proxy", "ker.loopback.test"}}, true},
      {"broker.loopback.test", {{"http_proxy", at}, {"no_proxy", "other.test,broker.loopback.test"}}, false},
      {"broker.loopback.test", {{"http_proxy", at}, {"no_proxy", "127.0.0.0/8"}}, true},
      // libcurl 7.88 (Debian 12's) compares an IPv6 host with no_proxy's
      // entries as text, without its brackets: "::1" exempts [::1], another
      // spelling of the address or a range does not; later versions
      // compare addresses and take ranges.
      {"[::1]", {{"http_proxy", at}, {"no_proxy", "::1"}}, false},
      {"[::1]", {{"http_proxy", at}, {"no_proxy", "0::1"}}, std::nullopt},
      {"[::1]", {{"http_proxy", at}, {"no_proxy", "::1/128"}}, std::nullopt},
      {"[::1]", {{"http_proxy", at}, {"no_proxy", "::/0"}}, std::nullopt},
      {"[::1]", {{"http_proxy", at}, {"no_proxy", "fe80::/10"}}, true},
      {"[::1]", {{"http_proxy", at}, {"no_proxy", "*"}}, false},
  };
  std::map<std::string, std::unique_ptr<NodePeer>> brokers;  // one for each host
  int tunnels = 0, forwards = 0;
  for (const Row& row : rows) {
    std::string trace = row.host;
    for (const auto& [name, value] : row.env) trace += std::string(" ") + name + "=" + value;
    SCOPED_TRACE(trace);
    const bool v6 = row.host[0] == '[';
    if (v6 && !HasIPv6Loopback()) continue;
    std::unique_ptr<NodePeer>& peer = brokers[row.host];
    if (!peer) {
      peer = std::make_unique<NodePeer>(
          "broker.js", std::vector<std::string>{"--host", row.host, "--listen", v6 ? "::1" : "127.0.0.1",
                                                "--api-listen", v6 ? "::1" : "127.0.0.1"});
    }
    const NodePeer& broker = *peer;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : row.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto config = ConfigFor(std::string("http://") + row.host + ":" + ReadyField(broker, 0));
    auto [stream, err] = messagerouter::NewMqttIoClient(&config);
    ASSERT_EQ(err, nullptr) << err->Message();
    EXPECT_EQ(Publish(*stream, "x"), "");
    const std::string tunnelList = proxy.Control("tunnels");
    const int tunnelsNow = static_cast<int>(std::count(tunnelList.begin(), tunnelList.end(), '"') / 2);
    const std::string forwardsNow = proxy.Control("forwards");
    ASSERT_EQ(forwardsNow.rfind("OK ", 0), 0u) << forwardsNow;
    const bool brokerProxied = tunnelsNow > tunnels, tokenProxied = std::stoi(forwardsNow.substr(3)) > forwards;
    EXPECT_EQ(brokerProxied, tokenProxied);
    if (row.proxied) {
      EXPECT_EQ(brokerProxied, *row.proxied);
    }
    tunnels += brokerProxied;
    forwards += tokenProxied;
    EXPECT_EQ(tunnelsNow, tunnels) << tunnelList;
    EXPECT_EQ(forwardsNow, "OK " + std::to_string(forwards));
  }
}

// A healthy broker whose answers to pings queue behind data the reader has
// not taken keeps the link: the reader first leaves rx full (and so the
// socket unread) for several keep-alive periods and ping time-outs
// (shortened), then takes the payloads slowly; every payload arrives in
// order. The reader runs apart, so that a link that stops answering fails
// the test with a reason instead of holding it.
TEST_F(CloudLink, PingAnswersQueuedBehindUnreadDataKeepTheLink) {
  ScopedEnv keepAlive(messagerouter::kKeepAliveEnv, "100");
  ScopedEnv pingTimeout(messagerouter::kPingTimeoutEnv, "50");
  constexpr int kPayloads = 400;
  constexpr size_t kSize = 20000;
  NodePeer broker("broker.js", {"--mode", "flood", std::to_string(kPayloads), std::to_string(kSize)});
  auto [stream, err] = OpenToBroker(broker);
  ASSERT_EQ(err, nullptr) << err->Message();
  struct Outcome {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::string text;  // empty: every payload in order
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread reader([link = stream.get(), outcome] {
    std::string text;
    std::vector<uint8_t> buffer(kSize);
    for (int i = 0; i < kPayloads && text.empty(); ++i) {
      std::string got;
      while (got.size() < kSize && text.empty()) {
        std::string error;
        const long n = link->Read(buffer.data(), kSize - got.size(), &error);
        if (n <= 0) text = "payload " + std::to_string(i) + ": " + (n == 0 ? "end of stream" : error);
        else got.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
      }
      if (text.empty() && got.substr(0, got.find(':')) != std::to_string(i))
        text = "payload " + std::to_string(i) + " came as " + got.substr(0, got.find(':'));
      std::this_thread::sleep_for(i == 0 ? 500ms : i % 4 == 0 ? 5ms : 0ms);
    }
    std::lock_guard guard(outcome->lock);
    outcome->done = true;
    outcome->text = text;
    outcome->ended.notify_all();
  });
  std::unique_lock guard(outcome->lock);
  if (!outcome->ended.wait_for(guard, 20s, [&] { return outcome->done; })) {
    // The reader is stuck in the link: both are left as they are.
    reader.detach();
    static_cast<void>(stream.release());
    FAIL() << "the link stopped answering: its payloads were not read within 20 s";
  }
  guard.unlock();
  reader.join();
  EXPECT_EQ(outcome->text, "");
  const std::string pings = broker.Control("pings");
  EXPECT_GE(std::stoi(pings.substr(3)), 3) << pings;
  EXPECT_EQ(Publish(*stream, "still here"), "");
}

}  // namespace cloudlinktest
