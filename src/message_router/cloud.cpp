#include "message_router/cloud.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "message_router/mqtt_codec.h"
#include "utils/utf8.h"

namespace messagerouter {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTokenTimeout = 30s;
constexpr size_t kMaxTokenAnswer = 64 * 1024;
constexpr size_t kReceivedPayloads = 10;
// What the received payloads may hold together (one payload alone always
// fits), and the largest payload taken at all: no JSON-RPC message is
// larger than the decoder accepts.
constexpr size_t kReceivedBytes = 32 << 20;
constexpr size_t kMaxPayload = 16 << 20;
// What one read of the socket takes at most.
constexpr size_t kReadChunk = 64 * 1024;
// How long a close gives the broker for the DISCONNECT and the WebSocket
// close before the socket is closed under them, and how long it waits for
// the link's thread after that before stopping it.
constexpr auto kGoodbyeLimit = 1s;
constexpr auto kStopLimit = 2s;
// What a write after (or cut short by) the close fails with.
constexpr const char* kClosedText = "connection is closed";
// The packet id of the one subscription.
constexpr uint16_t kSubscribeId = 1;

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxTokenAnswer) return 0;  // fails the transfer
  body->append(data, n);
  return n;
}

std::once_flag curlInit;

std::string Topic(const std::string& realm, const std::string& a, const std::string& b) {
  return realm + "/message-router/" + a + "/" + b + "/rpc";
}

// A duration from the environment within 1..max ms; the limit itself when
// unset or not such a number.
std::chrono::milliseconds EnvLimit(const char* name, std::chrono::milliseconds max) {
  const char* env = std::getenv(name);
  if (!env || !*env) return max;
  char* end = nullptr;
  const long long ms = std::strtoll(env, &end, 10);
  if (end && *end == '\0' && ms > 0 && ms <= max.count()) return std::chrono::milliseconds(ms);
  return max;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string Trim(const std::string& text) {
  const size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const size_t b = text.find_last_not_of(" \t");
  return text.substr(a, b - a + 1);
}

// "U+0085", "U+FFFF", "U+10FFFE".
std::string CodePointText(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
  return text;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A URL taken apart by libcurl; the handle is freed on every path.
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// Parses text as an absolute URL of any scheme, the path as given (no dot
// segments removed); null with the reason when curl refuses it.
UrlHandle ParseUrl(const std::string& text, unsigned flags, std::string* why) {
  UrlHandle url(curl_url());
  if (!url) {
    *why = "out of memory";
    return nullptr;
  }
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    *why = curl_url_strerror(rc);
    return nullptr;
  }
  return url;
}

// One part of a parsed URL; nullopt when the URL has none. A part that is
// there but cannot be given (a decoded control character, no memory)
// sets *bad.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags, bool* bad) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &raw, flags);
  std::unique_ptr<char, CurlFree> text(raw);
  if (rc == CURLUE_OK && text) return std::string(text.get());
  switch (rc) {
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_OPTIONS:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
    case CURLUE_NO_ZONEID:
      return std::nullopt;
    default:
      *bad = true;
      return std::nullopt;
  }
}

// Host and port of a parsed URL: the host without the brackets of an IPv6
// literal (with its zone, "fe80::1%eth0", where one is given), the port
// within 1..65535 or empty when not given. False when either is unusable.
bool UrlHostPort(CURLU* url, std::string* host, std::string* port) {
  bool bad = false;
  std::optional<std::string> name = UrlPart(url, CURLUPART_HOST, 0, &bad);
  const std::optional<std::string> zone = UrlPart(url, CURLUPART_ZONEID, 0, &bad);
  const std::optional<std::string> number = UrlPart(url, CURLUPART_PORT, 0, &bad);
  if (bad || !name || name->empty()) return false;
  if (name->size() > 2 && name->front() == '[' && name->back() == ']') *name = name->substr(1, name->size() - 2);
  *host = zone ? *name + "%" + *zone : *name;
  port->clear();
  if (number) {
    // curl has checked it for digits and 0..65535; 0 is no port to reach.
    if (number->empty() || *number == "0" || number->size() > 5) return false;
    *port = *number;
  }
  return true;
}

// The broker's address: ws://host[:port][/path][?query] or wss://...
struct BrokerAddress {
  bool tls = false;
  std::string host;    // without brackets
  std::string port;    // 80 or 443 when not given
  std::string target;  // path and query, "/" when empty
  std::string hostHeader;  // host, in brackets when IPv6, and the port when given
  std::string authority;   // the same with the port always: a CONNECT's target
  std::string tlsName;     // host without a trailing dot: the SNI and the certificate's name
  std::string connectUrl;  // "http://<host>:<port>/": what curl opens the connection to
};

std::optional<BrokerAddress> ParseBrokerUrl(const std::string& text, std::string* why) {
  std::string reason;
  const UrlHandle url = ParseUrl(text, 0, &reason);
  if (!url) {
    *why = "malformed broker address (" + reason + ")";
    return std::nullopt;
  }
  bool bad = false;
  const std::optional<std::string> scheme = UrlPart(url.get(), CURLUPART_SCHEME, 0, &bad);
  BrokerAddress a;
  if (scheme && *scheme == "wss") {
    a.tls = true;
  } else if (!scheme || *scheme != "ws") {
    *why = "unsupported broker address (not ws:// or wss://)";
    return std::nullopt;
  }
  // Credentials have no place in it: the broker learns who we are from the
  // MQTT CONNECT.
  const bool credentials = UrlPart(url.get(), CURLUPART_USER, 0, &bad) ||
                           UrlPart(url.get(), CURLUPART_PASSWORD, 0, &bad) ||
                           UrlPart(url.get(), CURLUPART_OPTIONS, 0, &bad);
  const std::optional<std::string> path = UrlPart(url.get(), CURLUPART_PATH, 0, &bad);
  const std::optional<std::string> query = UrlPart(url.get(), CURLUPART_QUERY, 0, &bad);
  if (credentials || bad || !UrlHostPort(url.get(), &a.host, &a.port)) {
    *why = "malformed broker address";
    return std::nullopt;
  }
  const bool defaultPort = a.port.empty();
  if (defaultPort) a.port = a.tls ? "443" : "80";
  a.target = path && !path->empty() ? *path : "/";
  if (query) a.target += "?" + *query;
  // The Host header names the address as given, without a zone.
  const std::string name = a.host.substr(0, a.host.find('%'));
  const std::string shown = name.find(':') != std::string::npos ? "[" + name + "]" : name;
  a.authority = shown + ":" + a.port;
  a.hostHeader = defaultPort ? shown : a.authority;
  // A fully qualified name's one trailing dot has no place in the SNI, and
  // the certificate names the host without it.
  a.tlsName = a.host.size() > 1 && a.host.back() == '.' ? a.host.substr(0, a.host.size() - 1) : a.host;
  // What curl connects to (through the proxy, when one applies): the same
  // host and port, as an http:// address.
  char* connect = nullptr;
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "http", CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, a.port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &connect, 0) != CURLUE_OK) {
    curl_free(connect);
    *why = "malformed broker address";
    return std::nullopt;
  }
  a.connectUrl = connect;
  curl_free(connect);
  return a;
}

// The proxy libcurl takes from the environment for the broker's scheme, as
// it does for the token exchange: https_proxy, then HTTPS_PROXY for
// wss://; http_proxy alone for ws:// (curl never reads HTTP_PROXY); then
// all_proxy, then ALL_PROXY. Whether no_proxy / NO_PROXY exempts the broker
// (names, domain suffixes, "*", addresses and CIDR ranges) is curl's
// decision when it connects, so that both make the same one.
struct ProxyChoice {
  std::string address;  // the variable's text, trimmed; empty: none
  std::string refusal;  // set: a proxy the broker cannot use, and why
};

ProxyChoice ProxyFromEnvironment(bool tls) {
  const auto get = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
  };
  const char* value = tls ? get("https_proxy") : get("http_proxy");
  if (!value && tls) value = get("HTTPS_PROXY");
  if (!value) value = get("all_proxy");
  if (!value) value = get("ALL_PROXY");
  if (!value) return {};
  ProxyChoice choice;
  choice.address = Trim(value);
  // As curl takes a proxy: "host:port" alone is an http:// one. The tunnel
  // is handed on as a plain socket, so no other kind will do.
  std::string reason;
  const UrlHandle url = ParseUrl(choice.address, CURLU_GUESS_SCHEME, &reason);
  if (!url) {
    choice.refusal = "malformed proxy address (" + reason + ")";
    return choice;
  }
  bool bad = false;
  const std::optional<std::string> scheme = UrlPart(url.get(), CURLUPART_SCHEME, 0, &bad);
  if (!scheme || Lower(*scheme) != "http") {
    choice.refusal = "unsupported proxy address (only http:// proxies are used)";
    return choice;
  }
  // User and password go to the proxy percent-decoded, as curl decodes
  // them: one that decodes to a control character (a NUL would cut it
  // short) is refused, while a "%" that starts no escape ("%zz") is no
  // escape and goes as it is written.
  UrlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE, &bad);
  UrlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, &bad);
  std::string host, port;
  if (bad || !UrlHostPort(url.get(), &host, &port)) choice.refusal = "malformed proxy address";
  return choice;
}

// Stands in for a proxy the broker cannot use, so that curl's own no_proxy
// decision still tells whether one applies: an address of the range kept
// for documentation, which no broker has, refused when curl opens it.
constexpr const char* kUnusableProxy = "http://192.0.2.1:9";
constexpr uint32_t kUnusableProxyAddress = 0xC0000201;  // 192.0.2.1
constexpr uint16_t kUnusableProxyPort = 9;

// What the TCP connection's callbacks learn while curl connects.
// The most of the proxy's status line that is kept.
constexpr size_t kConnectStatusBytes = 256;

struct DialState {
  bool unusableProxy = false;  // the stand-in would have been used
  std::string connectStatus;   // the proxy's answer to the CONNECT: "403 Forbidden"
  bool connectStatusCut = false;  // its line was longer than kConnectStatusBytes
};

curl_socket_t OpenDialSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* state = static_cast<DialState*>(user);
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    if (ntohl(in->sin_addr.s_addr) == kUnusableProxyAddress && ntohs(in->sin_port) == kUnusableProxyPort) {
      state->unusableProxy = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t TakeConnectHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<DialState*>(user);
  const size_t n = size * count;
  std::string line(data, std::min<size_t>(n, kConnectStatusBytes));
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const size_t space = line.find(' ');
    state->connectStatus = space == std::string::npos ? std::string() : line.substr(space + 1);
    size_t whole = n;
    while (whole > 0 && (data[whole - 1] == '\r' || data[whole - 1] == '\n')) --whole;
    state->connectStatusCut = whole > kConnectStatusBytes;
  }
  return n;
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How the one transfer of a multi handle ended.
struct TransferEnd {
  std::optional<CURLcode> result;  // curl finished it with this
  CURLMcode failed = CURLM_OK;     // the multi handle failed
  bool late = false;               // the deadline passed first
  bool stopped = false;            // stopped() said so first
};

// Drives the one transfer of multi until it ends, the deadline passes or
// stopped() is true. A wait on the transfer's sockets lasts at most a
// second, and curl_multi_wakeup(multi) ends it at once, so that a stop is
// seen as soon as it is made.
template <class Stopped>
TransferEnd Drive(CURLM* multi, Clock::time_point deadline, Stopped&& stopped) {
  TransferEnd end;
  for (;;) {
    int running = 0;
    if ((end.failed = curl_multi_perform(multi, &running)) != CURLM_OK) return end;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
      if (message->msg == CURLMSG_DONE) end.result = message->data.result;
    if (end.result || !running) return end;
    if ((end.stopped = stopped())) return end;
    const auto now = Clock::now();
    if ((end.late = now >= deadline)) return end;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait.count(), 1000)), nullptr);
  }
}
// Everything on the io_context's own executor type: the type-erased default
// executor costs much compile time and nothing is gained from it here.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

// The first buffers of a sequence, as many as one read or write of a socket
// takes (asio's own limit): a read or write of any buffer sequence reaches
// the socket or TLS with this one type.
template <class Buffer>
class BufferList {
 public:
  static constexpr size_t kMax = asio::detail::buffer_sequence_adapter_base::max_buffers;

  template <class Buffers>
  explicit BufferList(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
         it != end && count_ < kMax; ++it)
      items_[count_++] = Buffer(*it);
  }
  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, kMax> items_{};
  size_t count_ = 0;
};

// A read's or write's completion handler with its type erased. It keeps
// what asio asks of the handler it stands for: its executor and whether it
// continues an operation. The WebSocket's and HTTP's many operations (and
// their buffer types) then complete through one handler type, so that the
// TLS and socket operations under them are compiled once each instead of
// once for every one of them.
class IoDone {
 public:
  using executor_type = Executor;

  template <class Handler>
  IoDone(Handler&& handler, const Executor& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        continuation_(boost_asio_handler_cont_helpers::is_continuation(handler)),
        call_(std::make_unique<Call<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  executor_type get_executor() const noexcept { return executor_; }

  void operator()(boost::system::error_code ec, size_t n) {
    const std::unique_ptr<Base> call = std::move(call_);
    call->Run(ec, n);
  }

  friend bool asio_handler_is_continuation(IoDone* done) { return done->continuation_; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run(boost::system::error_code ec, size_t n) = 0;
  };
  template <class Handler>
  struct Call final : Base {
    explicit Call(Handler&& h) : handler(std::move(h)) {}
    explicit Call(const Handler& h) : handler(h) {}
    void Run(boost::system::error_code ec, size_t n) override { std::move(handler)(ec, n); }
    Handler handler;
  };

  Executor executor_;
  bool continuation_;
  std::unique_ptr<Base> call_;
};

// The byte stream under the WebSocket: the TCP socket, or TLS over it. One
// WebSocket type serves both, so that its code is compiled once.
class LinkStream {
 public:
  using executor_type = Executor;
  using Tls = ssl::stream<Socket>;

  explicit LinkStream(Executor executor) : plain_(std::in_place, executor) {}
  LinkStream(Executor executor, ssl::context& context) : tls_(std::in_place, executor, context) {}

  executor_type get_executor() { return Lowest().get_executor(); }
  Socket& Lowest() { return tls_ ? tls_->next_layer() : *plain_; }
  Tls* TlsLayer() { return tls_ ? &*tls_ : nullptr; }

  // While into is set, the first kTapped bytes read are kept there too:
  // what the broker answered to the upgrade, for a failure to name.
  static constexpr size_t kTapped = 128;
  void Tap(std::string* into) { tap_ = into; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    const BufferList<asio::mutable_buffer> list(buffers);
    IoDone done(std::forward<Handler>(handler), get_executor());
    if (tap_ && tap_->size() < kTapped) {
      done = IoDone(
          [into = tap_, list, inner = std::move(done)](boost::system::error_code ec, size_t n) mutable {
            size_t left = n;
            for (const auto& b : list) {
              const size_t take = std::min({left, b.size(), kTapped - std::min(kTapped, into->size())});
              into->append(static_cast<const char*>(b.data()), take);
              left -= std::min(left, b.size());
            }
            inner(ec, n);
          },
          get_executor());
    }
    Read(list, std::move(done));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    Write(BufferList<asio::const_buffer>(buffers), IoDone(std::forward<Handler>(handler), get_executor()));
  }

 private:
  void Read(const BufferList<asio::mutable_buffer>& buffers, IoDone done) {
    if (tls_) tls_->async_read_some(buffers, std::move(done));
    else plain_->async_read_some(buffers, std::move(done));
  }
  void Write(const BufferList<asio::const_buffer>& buffers, IoDone done) {
    if (tls_) tls_->async_write_some(buffers, std::move(done));
    else plain_->async_write_some(buffers, std::move(done));
  }

  std::optional<Socket> plain_;
  std::optional<Tls> tls_;
  std::string* tap_ = nullptr;
};

// The end of the WebSocket's connection (found by the WebSocket's close):
// TLS says close_notify, TCP shuts its sending side down.
template <class Handler>
void async_teardown(beast::role_type role, LinkStream& stream, Handler&& handler) {
  if (LinkStream::Tls* tls = stream.TlsLayer()) beast::async_teardown(role, *tls, std::forward<Handler>(handler));
  else websocket::async_teardown(role, stream.Lowest(), std::forward<Handler>(handler));
}

// Closes the socket under it (the WebSocket's own time-outs would).
void beast_close_socket(LinkStream& stream) {
  boost::system::error_code ignored;
  stream.Lowest().close(ignored);
}

// Without permessage-deflate (never offered: the MQTT packets are small),
// which leaves its compression code out of the build.
using Ws = websocket::stream<LinkStream, false>;

// The link. Everything on the network runs on its own thread, which runs
// its own io_context and nothing else; callers (the opener, the JSON-RPC
// reader and writers, a closer) meet it under lock_. What the network side
// holds (the io_context with its descriptors, the socket, TLS, timers and
// buffers) is made by the opening and given back by the thread as it ends:
// once the link is closed or lost, nothing of it is held.
class BrokerLink final : public MqttIoClient {
 public:
  BrokerLink()
      : brokerTimeout_(EnvLimit(kBrokerTimeoutEnv, 30s)),
        keepAlive_(EnvLimit(kKeepAliveEnv, 30s)),
        pingTimeout_(EnvLimit(kPingTimeoutEnv, 10s)) {}

  ~BrokerLink() override { Close(); }

  utils::PlainErr Connect(const CloudConfig& config, const std::string& url) override {
    // The limit runs from here through the TCP connection, the proxy, TLS,
    // the upgrade and the CONNACK.
    connectBy_ = Clock::now() + brokerTimeout_;
    std::string why;
    auto broker = ParseBrokerUrl(url, &why);
    if (!broker) return Failed(why);
    router_ = config.Router;
    clientId_ = config.Realm + "-" + config.ID;
    publishTopic_ = Topic(config.Realm, config.Router, config.ID);
    subscribeTopic_ = Topic(config.Realm, config.ID, config.Router);
    broker_ = *broker;
    std::unique_ptr<Net> net;
    try {
      net = std::make_unique<Net>();
      if (broker_.tls) {
        net->tls.emplace(ssl::context::tls_client);
        // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR apply),
        // TLS 1.2 or later, and never a peer that does not verify.
        net->tls->set_default_verify_paths();
        net->tls->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(net->tls->native_handle(), TLS1_2_VERSION);
        net->ws.emplace(net->ioc.get_executor(), *net->tls);
        SSL* handle = net->ws->next_layer().TlsLayer()->native_handle();
        boost::system::error_code ec;
        static_cast<void>(asio::ip::make_address(broker_.host, ec));
        // A name goes in the SNI and is what the certificate must name; an
        // address is checked against the certificate's, without a zone.
        if (ec) {
          if (!SSL_set_tlsext_host_name(handle, broker_.tlsName.c_str()) ||
              !SSL_set1_host(handle, broker_.tlsName.c_str()))
            return Failed("cannot set the TLS host name");
        } else if (const std::string address = broker_.host.substr(0, broker_.host.find('%'));
                   !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address.c_str())) {
          return Failed("cannot set the TLS host address");
        }
      } else {
        net->ws.emplace(net->ioc.get_executor());
      }
    } catch (const std::exception& e) {
      return Failed(e.what());
    }
    const int fd = Dial(&why);
    if (fd < 0) return Failed(why);
    boost::system::error_code ec;
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.ss_family == AF_INET6;
    Socket& socket = net->ws->next_layer().Lowest();
    socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Failed(ec.message());
    }
    socket.set_option(tcp::no_delay(true), ec);
    {
      std::lock_guard guard(lock_);
      if (closed_) return Failed(kClosedText);
      net_ = std::move(net);
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error& e) {
        net.swap(net_);
        return Failed(std::string("cannot start the link: ") + e.what());
      }
      asio::post(net_->ioc, [this] { Start(); });
    }
    // The link's own time limits end every stage; this one only bounds a
    // link whose thread stopped answering.
    std::unique_lock guard(lock_);
    const bool settled = wake_.wait_until(guard, connectBy_ + brokerTimeout_ + 5s, [this] {
      return ready_ || !openError_.empty() || closed_;
    });
    if (!openError_.empty()) return utils::NewPlainError(openError_);
    if (closed_ || !settled) return Failed(closed_ ? kClosedText : "the link did not answer");
    return nullptr;
  }

  long Read(uint8_t* buffer, size_t size, std::string* error) override {
    // Empty payloads carry nothing: the next one is taken, in a loop, as a
    // broker may deliver any number of them in a row.
    while (at_ >= current_.size()) {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return !rx_.empty() || closed_ || !lostError_.empty(); });
      if (rx_.empty()) {
        if (lostError_.empty()) return 0;
        *error = lostError_;
        return -1;
      }
      current_ = std::move(rx_.front());
      rx_.pop_front();
      rxBytes_ -= current_.size();
      at_ = 0;
      if (paused_ && !RxFull()) {
        paused_ = false;
        if (net_) asio::post(net_->ioc, [this] { Drain(); });
      }
    }
    const size_t n = std::min(size, current_.size() - at_);
    std::memcpy(buffer, current_.data() + at_, n);
    at_ += n;
    if (at_ >= current_.size()) {
      // The payload's memory goes with it.
      std::string().swap(current_);
      at_ = 0;
    }
    return static_cast<long>(n);
  }

  // Queues the publish for the link's thread and waits for it to be
  // written: at most 30 s and never past the caller's deadline. One that
  // never started by the deadline is taken back (nothing went out); the
  // close ends the wait at once.
  WriteResult Write(const std::string& data, Deadline deadline, std::string* error) override {
    const auto now = Clock::now();
    auto out = std::make_shared<Outgoing>();
    out->bytes = mqtt::EncodePublish(publishTopic_, data, error);
    if (out->bytes.empty()) return WriteResult::Failed;  // nothing goes out
    std::unique_lock guard(lock_);
    if (closed_ || !lostError_.empty() || !net_) {
      *error = lostError_.empty() ? kClosedText : lostError_;
      return WriteResult::Failed;
    }
    if (deadline <= now) return WriteResult::TimedOut;
    const auto end = now + std::min<Clock::duration>(deadline - now, brokerTimeout_);
    outgoing_.push_back(out);
    asio::post(net_->ioc, [this] { WriteNext(); });
    wake_.wait_until(guard, end, [&] { return out->done || closed_ || !lostError_.empty(); });
    if (out->done) return WriteResult::Done;
    if (closed_ || !lostError_.empty()) {
      *error = closed_ || lostError_.empty() ? kClosedText : lostError_;
      return WriteResult::Failed;
    }
    if (!out->started) {
      std::erase(outgoing_, out);
      if (Clock::now() >= deadline) return WriteResult::TimedOut;
    }
    *error = "Timeout";
    return WriteResult::Failed;
  }

  // Ends the link: waiting reads end with end of stream, waiting and later
  // writes fail as closed, an opening ends at once. The link's thread says
  // goodbye to the broker (DISCONNECT, WebSocket close) for at most
  // kGoodbyeLimit, closes the socket and ends; it is joined here.
  void Close() override {
    std::lock_guard closing(closeLock_);
    bool started;
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      started = thread_.joinable();
      if (dialing_) curl_multi_wakeup(dialing_);
      if (net_) asio::post(net_->ioc, [this] { Goodbye(); });
    }
    wake_.notify_all();
    if (!started) return;
    std::unique_lock guard(lock_);
    if (!wake_.wait_for(guard, kGoodbyeLimit + kStopLimit, [this] { return threadDone_; })) {
      logging::Printf("Cloud link: the link's thread did not end in time; it is stopped.");
      if (net_) net_->ioc.stop();
    }
    guard.unlock();
    thread_.join();
    {
      std::lock_guard guard2(lock_);
      rx_.clear();
      rxBytes_ = 0;
      outgoing_.clear();
    }
  }

 private:
  // A packet on its way to the broker.
  enum class Kind { Other, Ping, Goodbye };  // Goodbye: the DISCONNECT, the WebSocket close follows
  struct Outgoing {
    std::string bytes;
    bool started = false;  // under lock_
    bool done = false;
    Kind kind = Kind::Other;
  };

  enum class Stage { Connecting, Subscribing, Ready, Ended };

  // The network side. The io_context goes last.
  struct Net {
    Net()
        : work(asio::make_work_guard(ioc)),
          deadline(ioc.get_executor()),
          keepAliveTimer(ioc.get_executor()),
          pingTimer(ioc.get_executor()),
          goodbyeTimer(ioc.get_executor()),
          readBuffer(kReadChunk),
          decoder(kMaxPayload) {}

    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::optional<ssl::context> tls;
    std::optional<Ws> ws;
    Timer deadline;
    Timer keepAliveTimer;
    Timer pingTimer;
    Timer goodbyeTimer;
    websocket::response_type upgradeAnswer;
    std::string upgradeBytes;  // the first bytes of the answer to the upgrade
    std::vector<uint8_t> readBuffer;
    mqtt::Decoder decoder;
  };

  utils::PlainErr Failed(const std::string& why) {
    return utils::NewPlainError("Could not connect to broker: " + why);
  }

  // ---- the TCP connection ---------------------------------------------------------

  // Opens the TCP connection to the broker, or the tunnel to it through the
  // environment's proxy, with libcurl, as the token exchange does: the same
  // proxy decision, and a name lookup that does not hold the opening past
  // its limit (one still running when the opening ends is left to finish
  // on its own). The close ends it at once. The connected socket (a
  // descriptor of our own), or -1 with the reason.
  int Dial(std::string* why) {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const ProxyChoice proxy = ProxyFromEnvironment(broker_.tls);
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!multi || !easy) {
      *why = "cannot start the connection";
      return -1;
    }
    DialState state;
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connectBy_ - Clock::now());
    curl_easy_setopt(e, CURLOPT_URL, broker_.connectUrl.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // a lookup still running is not waited for
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TakeConnectHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenDialSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &state);
    // An explicit proxy ("" for none) keeps curl from choosing another; it
    // still applies no_proxy / NO_PROXY to it.
    curl_easy_setopt(e, CURLOPT_PROXY,
                     proxy.address.empty() ? "" : proxy.refusal.empty() ? proxy.address.c_str() : kUnusableProxy);
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      *why = "cannot start the connection";
      return -1;
    }
    {
      std::lock_guard guard(lock_);
      if (closed_) {
        curl_multi_remove_handle(multi.get(), e);
        *why = kClosedText;
        return -1;
      }
      dialing_ = multi.get();
    }
    const TransferEnd end = Drive(multi.get(), connectBy_, [this] {
      std::lock_guard guard(lock_);
      return closed_;
    });
    bool closed;
    {
      std::lock_guard guard(lock_);
      dialing_ = nullptr;
      closed = closed_;
    }
    const std::optional<CURLcode>& result = end.result;
    long connectCode = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    int fd = -1;
    if (result && *result == CURLE_OK && !closed) {
      curl_socket_t socket = CURL_SOCKET_BAD;
      if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD)
        fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) *why = "cannot take the connection";
    } else if (closed) {
      *why = kClosedText;
    } else if (state.unusableProxy) {
      *why = proxy.refusal;
    } else if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
      // The proxy's own words, with what could break a host's decoder or
      // drive its terminal escaped.
      *why = "the proxy refused the tunnel: " + (state.connectStatus.empty()
                                                     ? std::to_string(connectCode)
                                                     : utils::PeerText(state.connectStatus) +
                                                           (state.connectStatusCut ? std::string(utils::kPeerTextCut) : ""));
    } else if (end.failed != CURLM_OK) {
      *why = std::string("cannot connect: ") + curl_multi_strerror(end.failed);
    } else if (end.late || !result || *result == CURLE_OPERATION_TIMEDOUT) {
      *why = "no connection within " + DurationText(brokerTimeout_);
    } else {
      const std::string text = *errorText ? errorText : curl_easy_strerror(*result);
      if (*result == CURLE_COULDNT_RESOLVE_HOST) *why = "host not found: " + text;
      else if (*result == CURLE_COULDNT_RESOLVE_PROXY) *why = "proxy host not found: " + text;
      else *why = text;
    }
    curl_multi_remove_handle(multi.get(), e);
    return fd;
  }

  // ---- the link's thread ------------------------------------------------------

  // Runs the link until it ends (closed or lost), then gives back what the
  // network side holds.
  void Run() {
    try {
      net_->ioc.run();
    } catch (const std::exception& e) {
      logging::Printf("Cloud link: %s", e.what());
      Lose(std::string("internal failure: ") + e.what());
    }
    std::unique_ptr<Net> gone;
    {
      std::lock_guard guard(lock_);
      gone = std::move(net_);
    }
    gone.reset();
    {
      std::lock_guard guard(lock_);
      threadDone_ = true;
    }
    wake_.notify_all();
  }

  Socket& Tcp() { return net_->ws->next_layer().Lowest(); }

  template <class F>
  void WithWs(F&& f) {
    f(*net_->ws);
  }

  void Start() {
    if (Ended()) return;  // closed before it started
    net_->deadline.expires_at(connectBy_);
    net_->deadline.async_wait([this](boost::system::error_code ec) {
      if (ec || stage_ == Stage::Ready || stage_ == Stage::Ended) return;
      if (stage_ == Stage::Subscribing) Lose("Timeout when subscribing");
      else Lose("no connection within " + DurationText(brokerTimeout_));
    });
    StartTls();
  }

  void StartTls() {
    LinkStream::Tls* tls = net_->ws->next_layer().TlsLayer();
    if (!tls) return Upgrade();
    tls->async_handshake(ssl::stream_base::client, [this, tls](boost::system::error_code ec) {
      if (Ended()) return;
      if (ec) {
        const long verified = SSL_get_verify_result(tls->native_handle());
        if (verified != X509_V_OK)
          return Lose(std::string("TLS handshake failed: certificate verify failed: ") +
                      X509_verify_cert_error_string(verified));
        return Lose("TLS handshake failed: " + ec.message());
      }
      Upgrade();
    });
  }

  void Upgrade() {
    WithWs([this](auto& ws) {
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(http::field::sec_websocket_protocol, "mqtt");
        request.set(http::field::user_agent, "QuarnKit");
      }));
      // The MQTT decoder bounds what is held; frames are read in pieces.
      ws.read_message_max(0);
      ws.binary(true);
      // The answer's status stays 0 unless a whole answer was read: a
      // failure then names what came instead.
      net_->upgradeAnswer.result(http::status::unknown);
      net_->ws->next_layer().Tap(&net_->upgradeBytes);
      ws.async_handshake(net_->upgradeAnswer, broker_.hostHeader, broker_.target, [this](boost::system::error_code ec) {
        if (Ended()) return;
        net_->ws->next_layer().Tap(nullptr);
        if (ec) return Lose("WebSocket upgrade failed: " + ec.message() + UpgradeAnswerText());
        std::string().swap(net_->upgradeBytes);
        std::string why;
        std::string connect =
            mqtt::EncodeConnect(clientId_, static_cast<uint16_t>((keepAlive_.count() + 999) / 1000), &why);
        if (connect.empty()) return Lose("cannot send the CONNECT: " + why);
        Send(std::move(connect));
        ReadMore();
      });
    });
  }

  // What the broker answered to a failed upgrade: its status when the
  // answer was read whole, else its first line as received (quoted, with
  // control characters escaped), or that nothing came.
  std::string UpgradeAnswerText() const {
    const unsigned status = net_->upgradeAnswer.result_int();
    if (status == 101) return {};
    if (status != 0) return " (status " + std::to_string(status) + ")";
    const std::string& got = net_->upgradeBytes;
    if (got.empty()) return " (nothing received)";
    const size_t end = got.find_first_of("\r\n");
    const bool whole = end != std::string::npos || got.size() < LinkStream::kTapped;
    return " (received \"" + utils::PeerText(std::string_view(got).substr(0, end)) + (whole ? "\")" : "\"...)");
  }

  // ---- reading ------------------------------------------------------------------

  void ReadMore() {
    if (reading_ || Ended()) return;
    reading_ = true;
    WithWs([this](auto& ws) {
      ws.async_read_some(asio::buffer(net_->readBuffer), [this](boost::system::error_code ec, size_t n) {
        reading_ = false;
        if (Ended()) return;
        if (ec) {
          if (ec == websocket::error::closed || ec == asio::error::eof)
            return Lose("the broker closed the connection");
          return Lose(ec.message());
        }
        lastReceived_ = Clock::now();
        net_->decoder.Feed(net_->readBuffer.data(), n);
        Drain();
      });
    });
  }

  // Handles the packets the decoder holds, as long as rx has room; then
  // reads on, or, with rx full, leaves the socket unread until the reader
  // takes a payload.
  void Drain() {
    for (;;) {
      if (Ended()) return;
      {
        std::lock_guard guard(lock_);
        if (RxFull()) {
          paused_ = true;
          pausedSincePing_ = true;
          return;
        }
      }
      std::optional<mqtt::Packet> packet = net_->decoder.Next();
      if (!packet) break;
      std::visit([this](auto& p) { Handle(p); }, *packet);
    }
    if (!net_->decoder.Error().empty()) return Lose(net_->decoder.Error());
    ReadMore();
  }

  void Handle(mqtt::Connack& p) {
    if (stage_ != Stage::Connecting) return Lose("a CONNACK after the connection was made");
    if (p.returnCode != 0) return Lose(mqtt::ConnackRefusal(p.returnCode));
    stage_ = Stage::Subscribing;
    net_->deadline.expires_after(brokerTimeout_);
    net_->deadline.async_wait([this](boost::system::error_code ec) {
      if (!ec && stage_ == Stage::Subscribing) Lose("Timeout when subscribing");
    });
    std::string why;
    std::string subscribe = mqtt::EncodeSubscribe(kSubscribeId, subscribeTopic_, 0, &why);
    if (subscribe.empty()) return Lose("cannot send the SUBSCRIBE: " + why);
    Send(std::move(subscribe));
    ScheduleKeepAlive(std::min(lastSent_, lastReceived_) + keepAlive_);
  }

  void Handle(mqtt::Suback& p) {
    if (stage_ != Stage::Subscribing || p.packetId != kSubscribeId)
      return Lose("a SUBACK for no subscription (packet id " + std::to_string(p.packetId) + ")");
    if (p.returnCodes.size() != 1) return Lose("a SUBACK with " + std::to_string(p.returnCodes.size()) + " return codes");
    if (p.returnCodes[0] > 2)
      return Lose("the broker refused the subscription (return code " + std::to_string(p.returnCodes[0]) + ")");
    stage_ = Stage::Ready;
    net_->deadline.cancel();
    {
      std::lock_guard guard(lock_);
      ready_ = true;
    }
    wake_.notify_all();
  }

  void Handle(mqtt::Unsuback&) { Lose("an UNSUBACK for no unsubscription"); }

  void Handle(mqtt::Publish& p) {
    if (stage_ == Stage::Connecting) return Lose("a PUBLISH before the CONNACK");
    if (p.topic != subscribeTopic_) return Lose("a message on a topic not subscribed to");
    {
      std::lock_guard guard(lock_);
      rxBytes_ += p.payload.size();
      rx_.push_back(std::move(p.payload));
    }
    wake_.notify_all();
  }

  void Handle(mqtt::Pingresp&) {
    if (stage_ == Stage::Connecting) return Lose("a PINGRESP before the CONNACK");
    pingOutstanding_ = false;
    net_->pingTimer.cancel();
  }

  // Under lock_.
  bool RxFull() const { return rx_.size() >= kReceivedPayloads || rxBytes_ >= kReceivedBytes; }

  // ---- writing ------------------------------------------------------------------

  // A packet of the link's own (CONNECT, SUBSCRIBE, PINGREQ, DISCONNECT).
  void Send(std::string bytes, Kind kind = Kind::Other) {
    auto out = std::make_shared<Outgoing>();
    out->bytes = std::move(bytes);
    out->kind = kind;
    {
      std::lock_guard guard(lock_);
      outgoing_.push_back(std::move(out));
    }
    WriteNext();
  }

  void WriteNext() {
    if (writing_ || Ended()) return;
    std::shared_ptr<Outgoing> out;
    {
      std::lock_guard guard(lock_);
      if (outgoing_.empty()) return;
      out = outgoing_.front();
      outgoing_.pop_front();
      out->started = true;
    }
    writing_ = true;
    WithWs([this, out](auto& ws) {
      ws.async_write(asio::buffer(out->bytes), [this, out](boost::system::error_code ec, size_t) {
        writing_ = false;
        if (Ended()) return;
        if (ec) return Lose(ec.message());
        lastSent_ = Clock::now();
        if (out->kind == Kind::Ping) pingQueued_ = false;
        {
          std::lock_guard guard(lock_);
          out->done = true;
        }
        wake_.notify_all();
        if (out->kind == Kind::Goodbye) {
          writing_ = true;  // the WebSocket close is the last write
          return SayGoodbye();
        }
        WriteNext();
      });
    });
  }

  // ---- keep-alive ---------------------------------------------------------------

  // Pings when nothing was sent or nothing received for a keep-alive
  // period; a ping not answered within the ping time-out loses the link.
  // While rx is full the socket is not read, so the answer cannot be seen
  // then: a wait during which reading stopped at any time starts anew, as
  // the answer may still be queued behind what was left unread (pings
  // still go out, so the broker keeps the session).
  void ScheduleKeepAlive(Clock::time_point at) {
    net_->keepAliveTimer.expires_at(at);
    net_->keepAliveTimer.async_wait([this](boost::system::error_code ec) {
      if (ec || Ended()) return;
      const auto now = Clock::now();
      const bool idle = now - lastSent_ >= keepAlive_;
      if (idle || (!pingOutstanding_ && now - lastReceived_ >= keepAlive_)) {
        // One ping queued at a time: a write that does not get out holds no
        // growing queue of them.
        if (!pingQueued_) Send(mqtt::EncodePingreq(), Kind::Ping);
        pingQueued_ = true;
        lastSent_ = now;  // the next one a period from now, however the write goes
        if (!pingOutstanding_) {
          pingOutstanding_ = true;
          WaitForPong();
        }
        return ScheduleKeepAlive(now + keepAlive_);
      }
      auto next = lastSent_ + keepAlive_;
      if (!pingOutstanding_) next = std::min(next, lastReceived_ + keepAlive_);
      ScheduleKeepAlive(next);
    });
  }

  void WaitForPong() {
    {
      std::lock_guard guard(lock_);
      pausedSincePing_ = paused_;
    }
    net_->pingTimer.expires_after(pingTimeout_);
    net_->pingTimer.async_wait([this](boost::system::error_code ec) {
      if (ec || Ended() || !pingOutstanding_) return;
      bool paused;
      {
        std::lock_guard guard(lock_);
        paused = pausedSincePing_;
      }
      if (paused) return WaitForPong();
      Lose("the broker did not answer a ping within " + DurationText(pingTimeout_));
    });
  }

  // ---- the end ------------------------------------------------------------------

  bool Ended() const { return stage_ == Stage::Ended; }

  // The link fails: the opening with its text, or an open link with
  // "Connection Lost: ...". The socket closes and the thread ends.
  void Lose(const std::string& why) {
    if (Ended()) return;
    const Stage was = stage_;
    stage_ = Stage::Ended;
    Shut();
    {
      std::lock_guard guard(lock_);
      if (was == Stage::Ready) {
        if (!closed_) lostError_ = "Connection Lost: " + why;
      } else if (was == Stage::Subscribing) {
        openError_ = "Subscribing to " + router_ + " failed: " + why;
      } else {
        openError_ = "Could not connect to broker: " + why;
      }
    }
    wake_.notify_all();
  }

  // Closes the socket and stops the timers; what is pending ends with
  // "operation aborted" and finds the link ended. With nothing left to
  // run, the thread ends.
  void Shut() {
    boost::system::error_code ignored;
    net_->work.reset();
    net_->deadline.cancel();
    net_->keepAliveTimer.cancel();
    net_->pingTimer.cancel();
    net_->goodbyeTimer.cancel();
    Tcp().close(ignored);
  }

  // Close: an open link sends DISCONNECT (after a write in progress) and
  // closes the WebSocket, bounded by kGoodbyeLimit; then everything ends.
  void Goodbye() {
    net_->work.reset();
    if (stage_ != Stage::Ready) {
      if (!Ended()) {
        stage_ = Stage::Ended;
        {
          std::lock_guard guard(lock_);
          if (openError_.empty()) openError_ = std::string("Could not connect to broker: ") + kClosedText;
        }
        wake_.notify_all();
      }
      Shut();
      return;
    }
    net_->goodbyeTimer.expires_after(kGoodbyeLimit);
    net_->goodbyeTimer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      stage_ = Stage::Ended;
      Shut();
    });
    {
      std::lock_guard guard(lock_);
      outgoing_.clear();  // their writers have returned as closed
    }
    Send(mqtt::EncodeDisconnect(), Kind::Goodbye);
  }

  void SayGoodbye() {
    WithWs([this](auto& ws) {
      ws.async_close(websocket::close_code::normal, [this](boost::system::error_code) {
        stage_ = Stage::Ended;
        Shut();
      });
    });
  }

  const std::chrono::milliseconds brokerTimeout_;
  const std::chrono::milliseconds keepAlive_;
  const std::chrono::milliseconds pingTimeout_;

  // Set before the thread starts.
  std::string router_, clientId_, publishTopic_, subscribeTopic_;
  BrokerAddress broker_;
  Clock::time_point connectBy_;

  // Only the link's thread touches these once it runs.
  Stage stage_ = Stage::Connecting;
  bool reading_ = false;
  bool writing_ = false;
  bool pingOutstanding_ = false;  // sent, its answer not yet read
  bool pingQueued_ = false;       // not yet written
  Clock::time_point lastSent_ = Clock::now();
  Clock::time_point lastReceived_ = Clock::now();

  // Between the link's thread and its callers.
  std::mutex lock_;
  std::condition_variable wake_;
  // The network side: set by the opening, given back by the thread as it
  // ends; others post to it only under lock_ and while it is there.
  std::unique_ptr<Net> net_;
  CURLM* dialing_ = nullptr;  // the opening's connection under way, woken by Close
  bool closed_ = false;
  bool ready_ = false;
  bool threadDone_ = false;
  bool paused_ = false;           // rx was full: the socket is left unread
  bool pausedSincePing_ = false;  // ... at some time while a ping's answer was awaited
  std::string openError_;
  std::string lostError_;
  std::deque<std::string> rx_;
  size_t rxBytes_ = 0;
  std::deque<std::shared_ptr<Outgoing>> outgoing_;

  std::mutex closeLock_;
  std::thread thread_;

  // Only the JSON-RPC reader reads.
  std::string current_;
  size_t at_ = 0;
};

}  // namespace

std::unique_ptr<MqttIoClient> MqttIoClient::New() { return std::make_unique<BrokerLink>(); }

std::string CheckTopicPart(const std::string& what, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    uint32_t code = 0;
    const size_t n = utils::Utf8Sequence(text, at, &code);
    if (n == 0) return what + " is not valid UTF-8";
    at += n;
    if (code == '+' || code == '#' || code == '/' || code == 0)
      return what + " must not contain \"+\", \"#\", \"/\" or NUL";
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
      return what + " must not contain the control character " + CodePointText(code);
    if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
      return what + " must not contain the non-character " + CodePointText(code);
  }
  return {};
}

std::string CheckCloudNames(const std::string& realmWhat, const std::string& realm, const std::string& router) {
  if (auto bad = CheckTopicPart(realmWhat, realm); !bad.empty()) return bad;
  if (auto bad = CheckTopicPart("Cloud ID", router); !bad.empty()) return bad;
  // The client id "<realm>-<identity>" and the topics
  // "<realm>/message-router/<identity or cloud id>/<the other>/rpc" are
  // MQTT texts: 65535 bytes at most.
  constexpr size_t kMaxText = 0xFFFF;
  constexpr size_t kIdentity = 36;  // a UUID's text
  constexpr size_t kTopicRest = kIdentity + std::char_traits<char>::length("/message-router///rpc");
  // Sums of the lengths, never differences: a size_t below zero would wrap
  // and let any length through.
  if (realm.size() + 1 + kIdentity > kMaxText) return realmWhat + " makes the client id longer than 65535 bytes";
  if (router.size() + kTopicRest > kMaxText) return "Cloud ID makes the topics longer than 65535 bytes";
  if (realm.size() + router.size() + kTopicRest > kMaxText)
    return realmWhat + " and Cloud ID make the topics longer than 65535 bytes";
  return {};
}

std::pair<ApiConfig, utils::PlainErr> GetConfigFromToken(const std::string& api,
                                                         const std::string& token,
                                                         std::chrono::milliseconds timeout,
                                                         std::stop_token stop) {
  const auto start = Clock::now();
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!multi || !easy) return {{}, utils::NewPlainError("cannot start an HTTP request")};
  CURL* curl = easy.get();
  char* escaped = curl_easy_escape(curl, token.data(), static_cast<int>(token.size()));
  if (!escaped) return {{}, utils::NewPlainError("cannot encode the token")};
  std::string url = api + "/iot-token/websocket-url?token=" + escaped;
  curl_free(escaped);
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running at the time limit (or the stop) is left to
  // finish on its own instead of holding the opening.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The token service is trusted as the broker is: a private CA named for
  // OpenSSL applies here too.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
    std::fill(url.begin(), url.end(), '\0');
    return {{}, utils::NewPlainError("cannot start an HTTP request")};
  }
  // curl ends the transfer at the limit with its own text; the deadline
  // here only backs it up.
  std::atomic<bool> stopped{false};
  TransferEnd end;
  {
    std::stop_callback hook(stop, [&] {
      stopped = true;
      curl_multi_wakeup(multi.get());
    });
    end = Drive(multi.get(), start + timeout + 1s, [&] { return stopped.load(); });
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), curl);
  std::fill(url.begin(), url.end(), '\0');
  if (end.stopped) return {{}, utils::NewPlainError(std::string("Get token: ") + kClosedText)};
  if (end.failed != CURLM_OK)
    return {{}, utils::NewPlainError(std::string("Get token: ") + curl_multi_strerror(end.failed))};
  if (!end.result) return {{}, utils::NewPlainError("Get token: no answer within " + DurationText(timeout))};
  // The error texts of libcurl never contain the URL; the host only.
  if (*end.result != CURLE_OK)
    return {{}, utils::NewPlainError(std::string("Get token: ") +
                                     (*errorText ? errorText : curl_easy_strerror(*end.result)))};
  if (status != 200) return {{}, utils::NewPlainError("Invalid status code: " + std::to_string(status))};
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("url") || !json["url"].is_string())
    return {{}, utils::NewPlainError("invalid answer of the token service")};
  ApiConfig config;
  config.url = json["url"].get<std::string>();
  if (json.contains("defaultRealm") && json["defaultRealm"].is_string())
    config.defaultRealm = json["defaultRealm"].get<std::string>();
  return {config, nullptr};
}

std::pair<std::unique_ptr<ByteStream>, utils::PlainErr> NewMqttIoClient(CloudConfig* config,
                                                                       std::stop_token stop) {
  // Names that cannot be MQTT text are refused before anything goes out.
  if (auto bad = CheckCloudNames("Realm", config->Realm, config->Router); !bad.empty())
    return {nullptr, utils::NewPlainError(bad)};
  auto [api, err] = GetConfigFromToken(config->API, config->Token, kTokenTimeout, stop);
  if (err) return {nullptr, utils::NewPlainError("Could not obtain authentication token: " + err->Message())};
  if (config->Realm.empty()) {
    if (auto bad = CheckCloudNames("the default realm", api.defaultRealm, config->Router); !bad.empty())
      return {nullptr, utils::NewPlainError("Could not obtain authentication token: " + bad)};
    config->Realm = api.defaultRealm;
  }
  auto client = MqttIoClient::New();
  utils::PlainErr connectErr;
  {
    std::stop_callback hook(stop, [link = client.get()] { link->Close(); });
    connectErr = client->Connect(*config, api.url);
  }
  if (connectErr) return {nullptr, connectErr};
  return {std::move(client), nullptr};
}

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace messagerouter
