#include "message_router/cloud.h"

#include <MQTTClient.h>
#include <curl/curl.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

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

class MqttIoClient final : public ByteStream {
 public:
  MqttIoClient()
      : rx_(kReceivedPayloads, kReceivedBytes, [](const std::string& payload) { return payload.size(); }) {}
  ~MqttIoClient() override {
    Close();
    if (client_) MQTTClient_destroy(&client_);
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
    MQTTClient_setCallbacks(client_, this, &MqttIoClient::OnLost, &MqttIoClient::OnMessage, nullptr);
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer_ws;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.cleansession = 1;
    opts.keepAliveInterval = kKeepAliveSeconds;
    opts.connectTimeout = static_cast<int>(kBrokerTimeout.count());
    opts.reliable = 0;
    rc = MQTTClient_connect(client_, &opts);
    if (rc != MQTTCLIENT_SUCCESS)
      return utils::NewPlainError("Could not connect to broker: " + PahoError(rc));
    connected_ = true;
    return nullptr;
  }

  utils::PlainErr Subscribe(const CloudConfig& config) {
    const std::string topic = Topic(config.Realm, config.ID, config.Router);
    int rc = MQTTClient_subscribe(client_, topic.c_str(), 0);
    if (rc == MQTTCLIENT_SUCCESS) return nullptr;
    return utils::NewPlainError(rc == MQTTCLIENT_FAILURE ? "Timeout when subscribing" : PahoError(rc));
  }

  long Read(uint8_t* buffer, size_t size, std::string* error) override {
    // Empty payloads carry nothing: the next one is taken, in a loop, as a
    // broker may deliver any number of them in a row.
    while (at_ >= current_.size()) {
      auto next = rx_.Pop([this] { return closed_.load(); });
      if (!next) {
        std::lock_guard lock(lock_);
        if (lostError_.empty()) return 0;
        *error = lostError_;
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

  WriteResult Write(const std::string& data, Deadline deadline, std::string* error) override {
    if (closed_) {
      *error = "connection is closed";
      return WriteResult::Failed;
    }
    // The publish waits for completion at most 30 s, and never past the
    // caller's deadline.
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return WriteResult::TimedOut;
    const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, kBrokerTimeout);
    MQTTClient_deliveryToken token = 0;
    int rc = MQTTClient_publish(client_, publishTopic_.c_str(), static_cast<int>(data.size()),
                                data.data(), 0, 0, &token);
    if (rc != MQTTCLIENT_SUCCESS) {
      *error = PahoError(rc);
      return WriteResult::Failed;
    }
    rc = MQTTClient_waitForCompletion(
        client_, token,
        static_cast<unsigned long>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (rc != MQTTCLIENT_SUCCESS) {
      *error = "Timeout";
      return WriteResult::Failed;
    }
    return WriteResult::Done;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    rx_.Wake();
    if (client_ && connected_) MQTTClient_disconnect(client_, 0);
  }

 private:
  static void OnLost(void* context, char* cause) {
    static_cast<MqttIoClient*>(context)->Fail(std::string("Connection Lost: ") +
                                              (cause ? cause : "connection lost"));
  }

  // Ends the stream with the reason, unless it is closed already.
  void Fail(const std::string& reason) {
    {
      std::lock_guard lock(lock_);
      if (!closed_) lostError_ = reason;
    }
    closed_ = true;
    rx_.Wake();
  }

  static int OnMessage(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    (void)topicLen;
    auto* self = static_cast<MqttIoClient*>(context);
    const size_t length = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    if (length > kMaxPayload) {
      // Not a message of the router link: the stream ends with the reason.
      MQTTClient_freeMessage(&message);
      MQTTClient_free(topicName);
      self->Fail("Connection Lost: a message of " + std::to_string(length) +
                 " bytes is larger than the link accepts");
      return 1;
    }
    std::string payload(static_cast<const char*>(message->payload), length);
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    // Waits while 10 payloads are unread; a close ends the wait.
    self->rx_.Push(std::move(payload), [self] { return self->closed_.load(); });
    return 1;
  }

  MQTTClient client_ = nullptr;
  bool connected_ = false;
  std::string publishTopic_;
  utils::BoundedQueue<std::string> rx_;
  std::atomic<bool> closed_{false};
  std::mutex lock_;
  std::string lostError_;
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
