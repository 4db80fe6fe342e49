// The web client: asks the public device-database web service (or another
// address) with one GET request per lookup and decodes the JSON answer. It
// keeps no cache and no mutable state; lookups may run in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbservice/api/api.h"

namespace dbservice::client {

inline constexpr const char* kApiVersion = "2.2";

// An outgoing request as the hook sees it.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sets a header, replacing any earlier value.
  void SetHeader(const std::string& name, const std::string& value);
};

using BeforeRequest = std::function<void(Request&)>;

// Limits of every request: a stalled or slow server fails the lookup
// instead of holding it (and the front's lock) for ever.
struct Limits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
  size_t maxBody = 64u << 20;
  // Certificates to trust in place of the system's (empty: the system's).
  std::string caFile;
};

class Client : public api::BaseServiceBasic {};

// Fails (source 1) when the base URL does not parse.
std::pair<std::unique_ptr<Client>, errors::Err> NewClient(const std::string& baseURL, BeforeRequest hook,
                                                          Limits limits = {});

}  // namespace dbservice::client
