#include "message_router/cloud.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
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
  return a;
}

// An HTTP proxy from the environment: https_proxy / HTTPS_PROXY for
// wss://, http_proxy / HTTP_PROXY for ws://, none for the hosts no_proxy /
// NO_PROXY names ("*" for all, a name for itself and its subdomains).
struct Proxy {
  std::string host, port;
  std::string authorization;  // "Basic ..." for user:password in its address
};

bool NoProxyFor(const std::string& host) {
  const char* list = std::getenv("no_proxy");
  if (!list || !*list) list = std::getenv("NO_PROXY");
  if (!list || !*list) return false;
  const std::string target = Lower(host);
  std::string all = list;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string entry = Lower(Trim(all.substr(start, end - start)));
    start = end + 1;
    if (entry == "*") return true;
    if (!entry.empty() && entry[0] == '[') {
      const size_t close = entry.find(']');
      entry = close == std::string::npos ? std::string() : entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));  // "host:port": the host counts
    }
    while (!entry.empty() && (entry[0] == '.' || entry[0] == '*'))
      entry.erase(0, 1);
    if (entry.empty()) continue;
    if (target == entry) return true;
    if (target.size() > entry.size() && target.compare(target.size() - entry.size(), entry.size(), entry) == 0 &&
        target[target.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<Proxy> ProxyFor(const BrokerAddress& broker, std::string* why) {
  const char* lower = std::getenv(broker.tls ? "https_proxy" : "http_proxy");
  const char* upper = std::getenv(broker.tls ? "HTTPS_PROXY" : "HTTP_PROXY");
  const char* value = lower && *lower ? lower : upper;
  if (!value || !*value || NoProxyFor(broker.host.substr(0, broker.host.find('%')))) return std::nullopt;
  // As curl takes a proxy: "host:port" alone is an http:// one.
  std::string reason;
  const UrlHandle url = ParseUrl(Trim(value), CURLU_GUESS_SCHEME, &reason);
  if (!url) {
    *why = "malformed proxy address (" + reason + ")";
    return Proxy{};
  }
  bool bad = false;
  const std::optional<std::string> scheme = UrlPart(url.get(), CURLUPART_SCHEME, 0, &bad);
  if (!scheme || *scheme != "http") {
    *why = "unsupported proxy address (only http:// proxies are used)";
    return Proxy{};
  }
  // User and password as curl sends them to a proxy: percent-decoded.
  const std::optional<std::string> user = UrlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE, &bad);
  const std::optional<std::string> password = UrlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, &bad);
  Proxy proxy;
  if (bad || !UrlHostPort(url.get(), &proxy.host, &proxy.port)) {
    *why = "malformed proxy address";
    return Proxy{};
  }
  if (user || password) {
    const std::string credentials = user.value_or("") + ":" + password.value_or("");
    if (credentials.size() > static_cast<size_t>(INT_MAX / 2)) {
      *why = "malformed proxy address (credentials too long)";
      return Proxy{};
    }
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(credentials.data()),
                                  static_cast<int>(credentials.size()));
    encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
    proxy.authorization = "Basic " + encoded;
  }
  if (proxy.port.empty()) proxy.port = "1080";
  return proxy;
}

// Everything on the io_context's own executor type: the type-erased default
// executor costs much compile time and nothing is gained from it here.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;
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

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    Read(BufferList<asio::mutable_buffer>(buffers), IoDone(std::forward<Handler>(handler), get_executor()));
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
// reader and writers, a closer) meet it under lock_.
class BrokerLink final : public MqttIoClient {
 public:
  BrokerLink()
      : brokerTimeout_(EnvLimit(kBrokerTimeoutEnv, 30s)),
        keepAlive_(EnvLimit(kKeepAliveEnv, 30s)),
        pingTimeout_(EnvLimit(kPingTimeoutEnv, 10s)),
        work_(asio::make_work_guard(ioc_)),
        resolver_(ioc_.get_executor()),
        deadline_(ioc_.get_executor()),
        keepAliveTimer_(ioc_.get_executor()),
        pingTimer_(ioc_.get_executor()),
        goodbyeTimer_(ioc_.get_executor()),
        decoder_(kMaxPayload) {}

  ~BrokerLink() override { Close(); }

  utils::PlainErr Connect(const CloudConfig& config, const std::string& url) override {
    std::string why;
    auto broker = ParseBrokerUrl(url, &why);
    if (!broker) return utils::NewPlainError("Could not connect to broker: " + why);
    std::optional<Proxy> proxy = ProxyFor(*broker, &why);
    if (!why.empty()) return utils::NewPlainError("Could not connect to broker: " + why);
    router_ = config.Router;
    clientId_ = config.Realm + "-" + config.ID;
    publishTopic_ = Topic(config.Realm, config.Router, config.ID);
    subscribeTopic_ = Topic(config.Realm, config.ID, config.Router);
    broker_ = *broker;
    proxy_ = proxy;
    try {
      if (broker_.tls) {
        tls_.emplace(ssl::context::tls_client);
        // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR apply),
        // TLS 1.2 or later, and never a peer that does not verify.
        tls_->set_default_verify_paths();
        tls_->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
        ws_.emplace(ioc_.get_executor(), *tls_);
        SSL* handle = ws_->next_layer().TlsLayer()->native_handle();
        boost::system::error_code ec;
        static_cast<void>(asio::ip::make_address(broker_.host, ec));
        // A name goes in the SNI and is what the certificate must name; an
        // address is checked against the certificate's, without a zone.
        if (ec) {
          if (!SSL_set_tlsext_host_name(handle, broker_.host.c_str()) || !SSL_set1_host(handle, broker_.host.c_str()))
            return utils::NewPlainError("Could not connect to broker: cannot set the TLS host name");
        } else if (const std::string address = broker_.host.substr(0, broker_.host.find('%'));
                   !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address.c_str())) {
          return utils::NewPlainError("Could not connect to broker: cannot set the TLS host address");
        }
      } else {
        ws_.emplace(ioc_.get_executor());
      }
    } catch (const std::exception& e) {
      return utils::NewPlainError(std::string("Could not connect to broker: ") + e.what());
    }
    {
      std::lock_guard guard(lock_);
      if (closed_) return utils::NewPlainError(std::string("Could not connect to broker: ") + kClosedText);
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error& e) {
        return utils::NewPlainError(std::string("Could not connect to broker: cannot start the link: ") + e.what());
      }
    }
    asio::post(ioc_, [this] { Start(); });
    // The link's own time limits end every stage; this one only bounds a
    // link whose thread stopped answering.
    std::unique_lock guard(lock_);
    const bool settled = wake_.wait_until(guard, Clock::now() + 2 * brokerTimeout_ + 5s, [this] {
      return ready_ || !openError_.empty() || closed_;
    });
    if (!openError_.empty()) return utils::NewPlainError(openError_);
    if (closed_ || !settled) {
      return utils::NewPlainError(std::string("Could not connect to broker: ") +
                                  (closed_ ? kClosedText : "the link did not answer"));
    }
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
        asio::post(ioc_, [this] { Drain(); });
      }
    }
    const size_t n = std::min(size, current_.size() - at_);
    std::memcpy(buffer, current_.data() + at_, n);
    at_ += n;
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
    if (closed_ || !lostError_.empty()) {
      *error = lostError_.empty() ? kClosedText : lostError_;
      return WriteResult::Failed;
    }
    if (deadline <= now) return WriteResult::TimedOut;
    const auto end = now + std::min<Clock::duration>(deadline - now, brokerTimeout_);
    outgoing_.push_back(out);
    asio::post(ioc_, [this] { WriteNext(); });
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
  // writes fail as closed. The link's thread says goodbye to the broker
  // (DISCONNECT, WebSocket close) for at most kGoodbyeLimit, closes the
  // socket and ends; it is joined here.
  void Close() override {
    std::lock_guard closing(closeLock_);
    bool started;
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      started = thread_.joinable();
    }
    wake_.notify_all();
    if (!started) return;
    asio::post(ioc_, [this] { Goodbye(); });
    std::unique_lock guard(lock_);
    if (!wake_.wait_for(guard, kGoodbyeLimit + kStopLimit, [this] { return threadDone_; })) {
      guard.unlock();
      logging::Printf("Cloud link: the link's thread did not end in time; it is stopped.");
      ioc_.stop();
    } else {
      guard.unlock();
    }
    thread_.join();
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

  // ---- the link's thread ------------------------------------------------------

  void Run() {
    try {
      ioc_.run();
    } catch (const std::exception& e) {
      logging::Printf("Cloud link: %s", e.what());
      Lose(std::string("internal failure: ") + e.what());
    }
    {
      std::lock_guard guard(lock_);
      threadDone_ = true;
    }
    wake_.notify_all();
  }

  Socket& Tcp() { return ws_->next_layer().Lowest(); }

  template <class F>
  void WithWs(F&& f) {
    f(*ws_);
  }

  void Start() {
    if (Ended()) return;  // closed before it started
    deadline_.expires_after(brokerTimeout_);
    deadline_.async_wait([this](boost::system::error_code ec) {
      if (ec || stage_ == Stage::Ready || stage_ == Stage::Ended) return;
      if (stage_ == Stage::Subscribing) Lose("Timeout when subscribing");
      else Lose("no connection within " + DurationText(brokerTimeout_));
    });
    const std::string host = proxy_ ? proxy_->host : broker_.host;
    const std::string port = proxy_ ? proxy_->port : broker_.port;
    resolver_.async_resolve(host, port, [this](boost::system::error_code ec, tcp::resolver::results_type found) {
      if (Ended()) return;
      if (ec) return Lose((proxy_ ? "proxy " : "") + std::string("host not found: ") + ec.message());
      asio::async_connect(Tcp(), found, [this](boost::system::error_code ec, const tcp::endpoint&) {
        if (Ended()) return;
        if (ec) return Lose((proxy_ ? "proxy: " : "") + ec.message());
        Tcp().set_option(tcp::no_delay(true), ec);
        if (proxy_) OpenTunnel();
        else StartTls();
      });
    });
  }

  // An HTTP CONNECT tunnel through the proxy; its answer is read with a
  // bounded header and nothing may follow it before the tunnel is used.
  void OpenTunnel() {
    const std::string& target = broker_.authority;
    tunnelRequest_.method(http::verb::connect);
    tunnelRequest_.target(target);
    tunnelRequest_.version(11);
    tunnelRequest_.set(http::field::host, target);
    if (!proxy_->authorization.empty()) tunnelRequest_.set(http::field::proxy_authorization, proxy_->authorization);
    http::async_write(Tcp(), tunnelRequest_, [this](boost::system::error_code ec, size_t) {
      if (Ended()) return;
      if (ec) return Lose("proxy: " + ec.message());
      tunnelAnswer_.emplace();
      tunnelAnswer_->header_limit(16 * 1024);
      http::async_read_header(Tcp(), tunnelBuffer_, *tunnelAnswer_, [this](boost::system::error_code ec, size_t) {
        if (Ended()) return;
        if (ec) return Lose("proxy: " + ec.message());
        const auto& answer = tunnelAnswer_->get();
        if (answer.result_int() < 200 || answer.result_int() > 299) {
          return Lose("the proxy refused the tunnel: " + std::to_string(answer.result_int()) + " " +
                      std::string(answer.reason()));
        }
        if (tunnelBuffer_.size() != 0) return Lose("the proxy sent data before the tunnel was open");
        StartTls();
      });
    });
  }

  void StartTls() {
    LinkStream::Tls* tls = ws_->next_layer().TlsLayer();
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
      ws.async_handshake(upgradeAnswer_, broker_.hostHeader, broker_.target, [this](boost::system::error_code ec) {
        if (Ended()) return;
        if (ec) {
          std::string text = "WebSocket upgrade failed: " + ec.message();
          if (upgradeAnswer_.result_int() != 0 && upgradeAnswer_.result_int() != 101)
            text += " (status " + std::to_string(upgradeAnswer_.result_int()) + ")";
          return Lose(text);
        }
        std::string why;
        std::string connect =
            mqtt::EncodeConnect(clientId_, static_cast<uint16_t>((keepAlive_.count() + 999) / 1000), &why);
        if (connect.empty()) return Lose("cannot send the CONNECT: " + why);
        Send(std::move(connect));
        ReadMore();
      });
    });
  }

  // ---- reading ------------------------------------------------------------------

  void ReadMore() {
    if (reading_ || Ended()) return;
    reading_ = true;
    WithWs([this](auto& ws) {
      ws.async_read_some(asio::buffer(readBuffer_), [this](boost::system::error_code ec, size_t n) {
        reading_ = false;
        if (Ended()) return;
        if (ec) {
          if (ec == websocket::error::closed || ec == asio::error::eof)
            return Lose("the broker closed the connection");
          return Lose(ec.message());
        }
        lastReceived_ = Clock::now();
        decoder_.Feed(readBuffer_.data(), n);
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
          return;
        }
      }
      std::optional<mqtt::Packet> packet = decoder_.Next();
      if (!packet) break;
      std::visit([this](auto& p) { Handle(p); }, *packet);
    }
    if (!decoder_.Error().empty()) return Lose(decoder_.Error());
    ReadMore();
  }

  void Handle(mqtt::Connack& p) {
    if (stage_ != Stage::Connecting) return Lose("a CONNACK after the connection was made");
    if (p.returnCode != 0) return Lose(mqtt::ConnackRefusal(p.returnCode));
    stage_ = Stage::Subscribing;
    deadline_.expires_after(brokerTimeout_);
    deadline_.async_wait([this](boost::system::error_code ec) {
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
    deadline_.cancel();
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
    pingTimer_.cancel();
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
  // then: the wait for it starts anew (pings still go out, so the broker
  // keeps the session).
  void ScheduleKeepAlive(Clock::time_point at) {
    keepAliveTimer_.expires_at(at);
    keepAliveTimer_.async_wait([this](boost::system::error_code ec) {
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
    pingTimer_.expires_after(pingTimeout_);
    pingTimer_.async_wait([this](boost::system::error_code ec) {
      if (ec || Ended() || !pingOutstanding_) return;
      {
        std::lock_guard guard(lock_);
        if (paused_) return WaitForPong();
      }
      Lose("the broker did not answer a ping within " + DurationText(pingTimeout_));
    });
  }

  // ---- the end ------------------------------------------------------------------

  bool Ended() const { return stage_ == Stage::Ended; }

  // The link fails: the opening with its text, or an open link with
  // "Connection Lost: ...". The socket closes; the thread waits for Close.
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
  // "operation aborted" and finds the link ended.
  void Shut() {
    boost::system::error_code ignored;
    resolver_.cancel();
    deadline_.cancel();
    keepAliveTimer_.cancel();
    pingTimer_.cancel();
    goodbyeTimer_.cancel();
    if (ws_) Tcp().close(ignored);
  }

  // Close: an open link sends DISCONNECT (after a write in progress) and
  // closes the WebSocket, bounded by kGoodbyeLimit; then everything ends.
  void Goodbye() {
    work_.reset();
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
    goodbyeTimer_.expires_after(kGoodbyeLimit);
    goodbyeTimer_.async_wait([this](boost::system::error_code ec) {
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
  std::optional<Proxy> proxy_;

  // The network side: only the link's thread touches it once it runs. The
  // io_context goes last.
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<ssl::context> tls_;
  Resolver resolver_;
  std::optional<Ws> ws_;
  Timer deadline_;
  Timer keepAliveTimer_;
  Timer pingTimer_;
  Timer goodbyeTimer_;
  http::request<http::empty_body> tunnelRequest_;
  std::optional<http::response_parser<http::empty_body>> tunnelAnswer_;
  beast::flat_buffer tunnelBuffer_;
  websocket::response_type upgradeAnswer_;
  std::array<uint8_t, kReadChunk> readBuffer_{};
  mqtt::Decoder decoder_;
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
  bool closed_ = false;
  bool ready_ = false;
  bool threadDone_ = false;
  bool paused_ = false;  // rx was full: the socket is left unread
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
  if (realm.size() > kMaxText - 1 - kIdentity) return realmWhat + " makes the client id longer than 65535 bytes";
  if (router.size() > kMaxText - kTopicRest) return "Cloud ID makes the topics longer than 65535 bytes";
  if (router.size() > kMaxText - kTopicRest - realm.size())
    return realmWhat + " and Cloud ID make the topics longer than 65535 bytes";
  return {};
}

std::pair<ApiConfig, utils::PlainErr> GetConfigFromToken(const std::string& api,
                                                         const std::string& token,
                                                         std::chrono::milliseconds timeout) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return {{}, utils::NewPlainError("cannot start an HTTP request")};
  char* escaped = curl_easy_escape(curl, token.data(), static_cast<int>(token.size()));
  if (!escaped) {
    curl_easy_cleanup(curl);
    return {{}, utils::NewPlainError("cannot encode the token")};
  }
  std::string url = api + "/iot-token/websocket-url?token=" + escaped;
  curl_free(escaped);
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The token service is trusted as the broker is: a private CA named for
  // OpenSSL applies here too.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  std::fill(url.begin(), url.end(), '\0');
  // The error texts of libcurl never contain the URL; the host only.
  if (rc != CURLE_OK)
    return {{}, utils::NewPlainError(std::string("Get token: ") + (*errorText ? errorText : curl_easy_strerror(rc)))};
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

std::pair<std::unique_ptr<ByteStream>, utils::PlainErr> NewMqttIoClient(CloudConfig* config) {
  // Names that cannot be MQTT text are refused before anything goes out.
  if (auto bad = CheckCloudNames("Realm", config->Realm, config->Router); !bad.empty())
    return {nullptr, utils::NewPlainError(bad)};
  auto [api, err] = GetConfigFromToken(config->API, config->Token, kTokenTimeout);
  if (err) return {nullptr, utils::NewPlainError("Could not obtain authentication token: " + err->Message())};
  if (config->Realm.empty()) {
    if (auto bad = CheckCloudNames("the default realm", api.defaultRealm, config->Router); !bad.empty())
      return {nullptr, utils::NewPlainError("Could not obtain authentication token: " + bad)};
    config->Realm = api.defaultRealm;
  }
  auto client = MqttIoClient::New();
  if (auto connectErr = client->Connect(*config, api.url)) return {nullptr, connectErr};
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
