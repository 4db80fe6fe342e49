// A loopback HTTP server (tests/support/device_db_http.py on Python's
// standard http.server) that answers scripted routes and logs every request.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace testsupport {

class HttpPeer {
 public:
  // routes: {"/target?query": {"status": 200, "body": "..."} | {"stall": true}};
  // a route may add "location" (a redirect). With tls the server speaks
  // HTTPS with a certificate of its own for 127.0.0.1 (CaFile() to trust).
  // Fails the calling test (port 0) when the server does not start.
  explicit HttpPeer(const nlohmann::json& routes, bool tls = false);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int Port() const { return port_; }
  // The certificate a client must trust to reach a TLS peer.
  std::string CaFile() const { return dir_ + "/cert.pem"; }
  std::string Url(const std::string& path = "") const;
  // The requests received so far, oldest first: {"target":..., "headers":{...}}.
  nlohmann::json Requests() const;

 private:
  std::string dir_;
  PipedChild child_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace testsupport
