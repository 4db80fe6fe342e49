// The cloud link: a token exchanged at the token service for a broker's
// WebSocket address, an MQTT 3.1.1 client of that broker, and the byte
// stream over it that carries the message-router link. Every stream write is
// one MQTT message on the router's topic; every message received on ours is
// read back as bytes in arrival order.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "message_router/rpc_client.h"
#include "utils/error.h"

namespace messagerouter {

struct CloudConfig {
  std::string API;    // base address of the token service
  std::string Token;  // kept in memory only, never logged
  std::string Realm;  // empty: the token service's default realm
  std::string ID;     // this opening's identity (random UUID)
  std::string Router; // the router's cloud id
};

// The answer of the token service.
struct ApiConfig {
  std::string url;
  std::string defaultRealm;
};

// A realm or cloud id goes into MQTT topic levels (the realm into the client
// id too): it must be UTF-8 without NUL, as MQTT text is; without "+", "#"
// and "/", which would turn a subscription into a wildcard; and without
// other control characters (U+0001-U+001F, U+007F-U+009F) and
// non-characters, for which a broker may drop the connection. Empty when
// the text is fit, else the reason, which starts with what.
std::string CheckTopicPart(const std::string& what, const std::string& text);

// Both names checked, and the client id and topics they make held to
// MQTT's 65535 bytes; realmWhat names the realm in the reason ("Realm").
// An empty realm is fit: the token service's default comes in its place,
// and is checked when it is known.
std::string CheckCloudNames(const std::string& realmWhat, const std::string& realm, const std::string& router);

// GET "<api>/iot-token/websocket-url?token=<token, percent-encoded>" within
// timeout, a name lookup included (one still running then is left to
// finish on its own); a status other than 200 fails with "Invalid status
// code: %d". A stop (when given) ends it at once: "Get token: connection is
// closed".
std::pair<ApiConfig, utils::PlainErr> GetConfigFromToken(const std::string& api,
                                                         const std::string& token,
                                                         std::chrono::milliseconds timeout,
                                                         std::stop_token stop = {});

// The broker's time limits, which tests may shorten through the environment
// (1 ms up to the limit itself): connecting (from the opening's start
// through the name lookup, TCP, proxy, TLS, WebSocket upgrade and CONNACK,
// whatever the lookup does), subscribing and a publish's completion (30 s); the
// MQTT keep-alive (30 s) and the wait for the answer to a ping (10 s).
inline constexpr const char* kBrokerTimeoutEnv = "QUARN_INTERNAL_CLOUD_BROKER_TIMEOUT_MS";
inline constexpr const char* kKeepAliveEnv = "QUARN_INTERNAL_CLOUD_KEEPALIVE_MS";
inline constexpr const char* kPingTimeoutEnv = "QUARN_INTERNAL_CLOUD_PING_TIMEOUT_MS";

// One cloud link's MQTT 3.1.1 client over WebSocket (ws:// or wss://), with
// its own connection, buffers, timers and I/O thread: nothing is shared with
// another link, and once the link is closed or lost none of them is held.
// Close may come from any thread at any time, also while Connect runs,
// which then fails at once.
class MqttIoClient : public ByteStream {
 public:
  static std::unique_ptr<MqttIoClient> New();

  // Connects to the broker at url (through the environment's proxy when
  // libcurl would take one for the token exchange to the same host: only an
  // http:// proxy is used, another fails) and subscribes to this identity's topic. The error is the
  // whole text: "Could not connect to broker: ..." or "Subscribing to
  // <router> failed: ...".
  virtual utils::PlainErr Connect(const CloudConfig& config, const std::string& url) = 0;
};

// Exchanges the token, connects to the broker and subscribes; the stream is
// then ready for the JSON-RPC client. *config gets the realm actually used.
// Names CheckCloudNames refuses fail at once, before the token exchange (a
// default realm as soon as the token service has answered). A stop (when
// given) ends the exchange or the connection at once, whatever it waits
// for; nothing of the link is held then.
std::pair<std::unique_ptr<ByteStream>, utils::PlainErr> NewMqttIoClient(CloudConfig* config,
                                                                       std::stop_token stop = {});

// A random version-4 UUID in canonical lower-case form; empty on failure.
std::string NewUuid();

}  // namespace messagerouter
