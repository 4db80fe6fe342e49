// The calls the library makes on a message router and the callbacks it
// serves for it, over one RpcClient. Every call is bounded by the API's time
// limit T (10 s for local routers and network shares, 20 s for cloud links);
// the version exchange has 2 x T for both of its calls together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "message_router/rpc_client.h"
#include "utils/error.h"
#include "utils/version.h"

namespace messagerouter {

struct ExchangeVersionsResult {
  utils::Version Server;  // the router's API
  utils::Version Client;  // the API the library speaks with it
};

// What the router calls for one connection: a batch of lines read from the
// device, or an error that ends the connection.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void Reply(const std::string& connectionName, std::vector<std::string> batch,
                     uint32_t batchNo) = 0;
  virtual void Error(const std::string& connectionName, const std::string& message) = 0;
};

// The display name of a host language code ("py" -> "Python"); unknown codes
// unchanged.
std::string HostLanguageDisplayName(const std::string& code);

class RouterAPI {
 public:
  RouterAPI(RpcClient& rpc, std::chrono::milliseconds timeout) : rpc_(rpc), timeout_(timeout) {}

  std::chrono::milliseconds Timeout() const { return timeout_; }

  std::pair<ExchangeVersionsResult, utils::PlainErr> ExchangeVersions();
  std::pair<std::string, utils::PlainErr> ResolveConnectionName(const std::string& name);
  utils::PlainErr Warmup(const std::string& name);
  utils::PlainErr Cooldown(const std::string& name);
  // Sent as a notification; its write gives up at the deadline (*timedOut:
  // nothing went out, the link is still usable).
  utils::PlainErr WriteLine(const std::string& name, const std::string& line, uint32_t messageNo,
                            messagerouter::Deadline deadline, bool* timedOut);
  utils::PlainErr CheckConnection();

  // Serves "routing_reply" and "routing_error" for receiver; with client API
  // 1.0 a reply carries one line instead of a list.
  void RegisterReceiver(std::shared_ptr<Receiver> receiver, utils::Version clientApi);

 private:
  std::pair<nlohmann::json, utils::PlainErr> Call(const std::string& method, nlohmann::json params,
                                                  std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point Deadline() const {
    return std::chrono::steady_clock::now() + timeout_;
  }

  RpcClient& rpc_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace messagerouter
