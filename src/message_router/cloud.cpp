#include "message_router/cloud.h"

#include <MQTTClient.h>
#include <curl/curl.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "utils/message_ordering.h"

namespace messagerouter {
namespace {

using namespace std::chrono_literals;

constexpr auto kTokenTimeout = 30s;
constexpr auto kBrokerTimeout = 30s;
constexpr size_t kMaxTokenAnswer = 64 * 1024;
constexpr size_t kReceivedPayloads = 10;
// What the received payloads may hold together (one payload alone always
// fits), and the largest payload taken at all: no JSON-RPC message is
// larger than the decoder accepts.
constexpr size_t kReceivedBytes = 32 << 20;
constexpr size_t kMaxPayload = 16 << 20;
constexpr int kKeepAliveSeconds = 30;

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

std::string PahoError(int rc) {
  const char* text = MQTTClient_strerror(rc);
  return text ? text : "error " + std::to_string(rc);
}

// The threads inside something (a link's callbacks, its writes), and a
// bounded wait until none is.
struct Inside {
  void Enter() {
    std::lock_guard guard(lock);
    ++count;
  }
  // Enters unless shut is set; checked under the count's lock, so a Shut
  // of the same flag sees every thread that got in before it.
  bool EnterUnless(const std::atomic<bool>& shut) {
    std::lock_guard guard(lock);
    if (shut) return false;
    ++count;
    return true;
  }
  void Shut(std::atomic<bool>& flag) {
    std::lock_guard guard(lock);
    flag = true;
  }
  void Leave() {
    std::lock_guard guard(lock);
    --count;
    done.notify_all();
  }
  // Whether nobody is inside by the deadline.
  bool WaitNone(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock);
    return done.wait_until(guard, deadline, [this] { return count == 0; });
  }

  std::mutex lock;
  std::condition_variable done;
  int count = 0;
};

// What a link shares with the MQTT client's callbacks. The client library
// runs one thread that delivers for every client of the process and calls
// the callbacks without holding anything that would keep a closing link
// alive, so a callback may start, or still be running, while the link is
// torn down. The callbacks therefore get a number as their context, look the
// state up in the table below and hold it while they run; once the link
// leaves the table no callback reaches it any more.
struct LinkState {
  LinkState()
      : rx(kReceivedPayloads, kReceivedBytes, [](const std::string& payload) { return payload.size(); }) {}

  // Ends the stream with the reason, unless it is closed already.
  void Fail(const std::string& reason) {
    {
      std::lock_guard guard(lock);
      if (!closed) lostError = reason;
    }
    closed = true;
    rx.Wake();
  }

  utils::BoundedQueue<std::string> rx;
  std::atomic<bool> closed{false};
  std::mutex lock;
  std::string lostError;
  // Callbacks in progress.
  Inside callbacks;
  // Writes in progress; closed is set under its lock by a close.
  Inside writes;
};

class LinkTable {
 public:
  uint64_t Add(std::shared_ptr<LinkState> state) {
    std::lock_guard guard(lock_);
    const uint64_t id = next_++;  // never reused
    links_.emplace(id, std::move(state));
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard guard(lock_);
    links_.erase(id);
  }

  // The link, counted as having a callback inside; null once it is gone.
  // Counting under the table's lock lets the owner, after Remove, wait for
  // exactly the callbacks that found it.
  std::shared_ptr<LinkState> Enter(uint64_t id) {
    std::lock_guard guard(lock_);
    auto it = links_.find(id);
    if (it == links_.end()) return nullptr;
    it->second->callbacks.Enter();
    return it->second;
  }

 private:
  std::mutex lock_;
  std::unordered_map<uint64_t, std::shared_ptr<LinkState>> links_;
  uint64_t next_ = 1;
};

// Never destroyed: the client thread may deliver while the process exits.
LinkTable& Links() {
  static auto* table = new LinkTable;
  return *table;
}

void* ContextOf(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

// One callback's hold on its link.
class CallbackScope {
 public:
  explicit CallbackScope(void* context)
      : state_(Links().Enter(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)))) {}
  ~CallbackScope() {
    if (state_) state_->callbacks.Leave();
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  const std::shared_ptr<LinkState>& State() const { return state_; }

 private:
  std::shared_ptr<LinkState> state_;
};

// How long a closing link waits for callbacks and for a write in progress.
// Once the link is closed they return at once (a write waits for the
// publish's completion in short steps and looks at the close between them);
// this bounds a callback stuck elsewhere, or a publish stuck in the client.
constexpr auto kCallbackLimit = 5s;
// The step of a write's wait for the completion of its publish.
constexpr auto kCompletionStep = 20ms;
// What a write after (or cut short by) the close fails with.
constexpr const char* kClosedText = "connection is closed";

// The life cycle of the client handles. The client thread picks a message
// for a client under the library's lock, releases it and only then calls
// the callback, which gets a message still held by that client; after the
// callback it takes the lock again and drops the message from the client's
// queue. Freeing the client in that gap frees the message under the thread.
// The gap is outside our reach, so a closed link's handle is kept
// (disconnected, so no new delivery starts for it) until no link is
// connected or connecting: the disconnect of the last connected client stops
// the client thread, and no delivery is then in flight (a client whose
// connection was lost gets no delivery after its loss: the thread reports
// the loss itself). The disconnect of a clean session empties the client's
// queue in the same way, so it must not run while a delivery for the client
// is in that gap: see MqttIoClient::Close. Disconnects and frees are
// serialized here, as the library wants its calls serialized.
class ClientHandles {
 public:
  // Before the connect; Disconnect undoes it, also when the connect failed.
  void Connecting() {
    std::lock_guard guard(lock_);
    ++connected_;
  }

  void Disconnect(MQTTClient client, bool connected) {
    std::lock_guard guard(lock_);
    if (connected) MQTTClient_disconnect(client, 0);
    --connected_;
  }

  // Takes a disconnected client that no callback of ours is inside.
  void Release(MQTTClient client) {
    std::lock_guard guard(lock_);
    parked_.push_back(client);
    if (connected_ > 0) return;
    for (MQTTClient& parked : parked_) MQTTClient_destroy(&parked);
    parked_.clear();
  }

 private:
  std::mutex lock_;
  int connected_ = 0;
  std::vector<MQTTClient> parked_;
};

// Never destroyed, as the link table.
ClientHandles& Handles() {
  static auto* handles = new ClientHandles;
  return *handles;
}

class MqttIoClient final : public ByteStream {
 public:
  MqttIoClient() : state_(std::make_shared<LinkState>()), id_(Links().Add(state_)) {}

  // Disconnects before the handle is freed, and hands it over only once no
  // callback of this link is inside: the client thread goes back into the
  // handle when a callback returns. The destructor never runs on that
  // thread (the callbacks reach nothing but the link state).
  // A write still inside the client (whoever wrote keeps the stream, so
  // none should be) keeps the handle allocated in the same way.
  ~MqttIoClient() override {
    Links().Remove(id_);  // callbacks starting from now on find nothing
    Close();
    if (!client_) return;
    const auto deadline = std::chrono::steady_clock::now() + kCallbackLimit;
    if (!state_->callbacks.WaitNone(deadline)) {
      logging::Printf("MQTT callback still running at the shutdown limit; its client is left allocated.");
      return;
    }
    if (!state_->writes.WaitNone(deadline)) {
      logging::Printf("MQTT publish still running at the shutdown limit; its client is left allocated.");
      return;
    }
    Handles().Release(client_);
  }

  utils::PlainErr Connect(const CloudConfig& config, const std::string& url) {
    publishTopic_ = Topic(config.Realm, config.Router, config.ID);
    const std::string clientId = config.Realm + "-" + config.ID;
    MQTTClient_createOptions create = MQTTClient_createOptions_initializer;
    create.MQTTVersion = MQTTVERSION_3_1_1;
    int rc = MQTTClient_createWithOptions(&client_, url.c_str(), clientId.c_str(),
                                          MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
    if (rc != MQTTCLIENT_SUCCESS) {
      client_ = nullptr;
      return utils::NewPlainError("Could not connect to broker: " + PahoError(rc));
    }
    rc = MQTTClient_setCallbacks(client_, ContextOf(id_), &MqttIoClient::OnLost, &MqttIoClient::OnMessage,
                                 nullptr);
    if (rc != MQTTCLIENT_SUCCESS)
      return utils::NewPlainError("Could not connect to broker: " + PahoError(rc));
    {
      std::lock_guard guard(connectionLock_);
      counted_ = true;
      Handles().Connecting();
    }
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer_ws;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.cleansession = 1;
    opts.keepAliveInterval = kKeepAliveSeconds;
    opts.connectTimeout = static_cast<int>(kBrokerTimeout.count());
    opts.reliable = 0;
    rc = MQTTClient_connect(client_, &opts);
    if (rc != MQTTCLIENT_SUCCESS)
      return utils::NewPlainError("Could not connect to broker: " + PahoError(rc));
    std::lock_guard guard(connectionLock_);
    connected_ = true;
    return nullptr;
  }

  utils::PlainErr Subscribe(const CloudConfig& config) {
    subscribeTopic_ = Topic(config.Realm, config.ID, config.Router);
    int rc = MQTTClient_subscribe(client_, subscribeTopic_.c_str(), 0);
    if (rc == MQTTCLIENT_SUCCESS) return nullptr;
    return utils::NewPlainError(rc == MQTTCLIENT_FAILURE ? "Timeout when subscribing" : PahoError(rc));
  }

  long Read(uint8_t* buffer, size_t size, std::string* error) override {
    // Empty payloads carry nothing: the next one is taken, in a loop, as a
    // broker may deliver any number of them in a row.
    while (at_ >= current_.size()) {
      auto next = state_->rx.Pop([this] { return state_->closed.load(); });
      if (!next) {
        std::lock_guard guard(state_->lock);
        if (state_->lostError.empty()) return 0;
        *error = state_->lostError;
        return -1;
      }
      current_ = std::move(*next);
      at_ = 0;
    }
    const size_t n = std::min(size, current_.size() - at_);
    std::memcpy(buffer, current_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }

  // Serialized with Close: a write that got in before the close is waited
  // for (at most kCallbackLimit) before the client is disconnected, and one
  // after it fails with kClosedText without touching the client.
  WriteResult Write(const std::string& data, Deadline deadline, std::string* error) override {
    if (state_->closed) {
      *error = kClosedText;
      return WriteResult::Failed;
    }
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return WriteResult::TimedOut;
    if (!state_->writes.EnterUnless(state_->closed)) {
      *error = kClosedText;
      return WriteResult::Failed;
    }
    struct Scope {
      LinkState& state;
      ~Scope() { state.writes.Leave(); }
    } scope{*state_};
    // The publish waits for completion at most 30 s, and never past the
    // caller's deadline; a close cuts the wait short.
    const auto end = now + std::min<std::chrono::steady_clock::duration>(deadline - now, kBrokerTimeout);
    MQTTClient_deliveryToken token = 0;
    int rc = MQTTClient_publish(client_, publishTopic_.c_str(), static_cast<int>(data.size()),
                                data.data(), 0, 0, &token);
    if (rc != MQTTCLIENT_SUCCESS) {
      *error = state_->closed ? kClosedText : PahoError(rc);
      return WriteResult::Failed;
    }
    for (;;) {
      const auto left = end - std::chrono::steady_clock::now();
      const auto step = std::clamp<std::chrono::steady_clock::duration>(left, 1ms, kCompletionStep);
      rc = MQTTClient_waitForCompletion(
          client_, token, static_cast<unsigned long>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
      if (rc == MQTTCLIENT_SUCCESS) return WriteResult::Done;
      if (state_->closed) {
        *error = kClosedText;
        return WriteResult::Failed;
      }
      if (rc == MQTTCLIENT_DISCONNECTED || std::chrono::steady_clock::now() >= end) {
        *error = "Timeout";
        return WriteResult::Failed;
      }
    }
  }

  // Ends the stream, also after the link failed on its own: a client that
  // is still connected is disconnected here, once, from outside the
  // callbacks. The callbacks in progress return at once (a delivery waiting
  // for room wakes on the close) and are waited for first, as the
  // disconnect of the last client stops the client thread; so is a write in
  // progress, which the close cuts short, so that no publish runs beside the
  // disconnect. Both waits are bounded: a callback or a publish stuck in
  // the client at the limit is logged, and the close goes ahead.
  //
  // The disconnect (a clean session) frees the messages still queued for
  // the client, also the one the client thread is delivering: it has left
  // the library's lock and is about to call OnMessage, or has returned from
  // it and not yet dropped the message. So the subscription is ended first.
  // The client thread reads one packet of a connection at a time and, in
  // the same turn, delivers one queued message of that client (OnMessage
  // always takes it), so the queue is empty at the end of every turn; it
  // reports the broker's acknowledgement of the unsubscribe at the end of
  // the turn that read it, after that turn's delivery. The broker stops
  // taking messages for the subscription before it acknowledges, and writes
  // a connection's packets in order, so the messages it sent come before
  // the acknowledgement: once the unsubscribe returns no delivery for this
  // client is queued or in flight, and the disconnect frees none.
  // The unsubscribe waits at most the library's command timeout (10 s);
  // when it fails the library has closed the connection itself, or the
  // connection was lost before (the client thread then emptied the queue).
  void Close() override {
    state_->writes.Shut(state_->closed);
    state_->rx.Wake();
    std::lock_guard guard(connectionLock_);
    if (!counted_) return;
    counted_ = false;
    const auto deadline = std::chrono::steady_clock::now() + kCallbackLimit;
    if (!state_->callbacks.WaitNone(deadline))
      logging::Printf("MQTT callback still running at the shutdown limit; disconnecting anyway.");
    if (!state_->writes.WaitNone(deadline))
      logging::Printf("MQTT publish still running at the shutdown limit; disconnecting anyway.");
    if (connected_ && !subscribeTopic_.empty()) MQTTClient_unsubscribe(client_, subscribeTopic_.c_str());
    Handles().Disconnect(client_, connected_);
    connected_ = false;
  }

 private:
  static void OnLost(void* context, char* cause) {
    CallbackScope scope(context);
    if (scope.State())
      scope.State()->Fail(std::string("Connection Lost: ") + (cause ? cause : "connection lost"));
  }

  // Takes every message (returns 1): one left in the queue would be handed
  // to the disconnect of Close while the thread delivers it again.
  static int OnMessage(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    (void)topicLen;
    CallbackScope scope(context);
    const size_t length = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    LinkState* state = scope.State().get();
    if (!state || state->closed || length > kMaxPayload) {
      MQTTClient_freeMessage(&message);
      MQTTClient_free(topicName);
      // Not a message of the router link: the stream ends with the reason.
      if (state && length > kMaxPayload)
        state->Fail("Connection Lost: a message of " + std::to_string(length) +
                    " bytes is larger than the link accepts");
      return 1;
    }
    std::string payload(static_cast<const char*>(message->payload), length);
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    // Waits while 10 payloads are unread; a close ends the wait.
    state->rx.Push(std::move(payload), [state] { return state->closed.load(); });
    return 1;
  }

  const std::shared_ptr<LinkState> state_;
  const uint64_t id_;
  MQTTClient client_ = nullptr;
  std::mutex connectionLock_;
  bool counted_ = false;  // among the clients connected or connecting
  bool connected_ = false;
  std::string publishTopic_;
  std::string subscribeTopic_;
  // Only the JSON-RPC reader reads.
  std::string current_;
  size_t at_ = 0;
};

}  // namespace

std::string CheckTopicPart(const std::string& what, const std::string& text) {
  for (char c : text) {
    if (c == '+' || c == '#' || c == '/' || c == '\0')
      return what + " must not contain \"+\", \"#\", \"/\" or NUL";
  }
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
  auto [api, err] = GetConfigFromToken(config->API, config->Token, kTokenTimeout);
  if (err) return {nullptr, utils::NewPlainError("Could not obtain authentication token: " + err->Message())};
  if (config->Realm.empty()) {
    if (auto bad = CheckTopicPart("the default realm", api.defaultRealm); !bad.empty())
      return {nullptr, utils::NewPlainError("Could not obtain authentication token: " + bad)};
    config->Realm = api.defaultRealm;
  }
  auto client = std::make_unique<MqttIoClient>();
  if (auto connectErr = client->Connect(*config, api.url)) return {nullptr, connectErr};
  if (auto subErr = client->Subscribe(*config)) {
    client->Close();
    return {nullptr, utils::NewPlainError("Subscribing to " + config->Router + " failed: " + subErr->Message())};
  }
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
