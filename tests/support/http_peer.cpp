/*
 * Runs a Python server as a child process and talks to it through a temporary directory: the
 * routes go in as one file and the requests come back as a log. The port arrives on the child's
 * standard output.
 */
#include "support/http_peer.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

HttpPeer::HttpPeer(const nlohmann::json& routes, bool tls) : tls_(tls) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qrn-http-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (!mkdtemp(pattern.data())) return;
  dir_ = pattern;
  // Both temporary streams close at the end of their statement, so the files are complete before
  // the child starts.
  std::ofstream(dir_ + "/routes.json") << routes.dump();
  std::ofstream(dir_ + "/log.jsonl").flush();
  const std::string script = std::string(QRN_TEST_SOURCE_DIR) + "/support/device_db_http.py";
  std::vector<std::string> command = {"python3", script, dir_ + "/routes.json", dir_ + "/log.jsonl"};
  if (tls) {
    // The key has no passphrase, so the server can load it unattended. The address is in
    // subjectAltName because clients check an IP host against that.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout '" + dir_ + "/key.pem' -out '" +
                             dir_ + "/cert.pem' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    command.push_back(dir_ + "/cert.pem");
    command.push_back(dir_ + "/key.pem");
  }
  try {
    child_.Start(command);
  } catch (const std::exception&) {
    return;
  }
  std::string line;
  child_.ReadLine(line, std::chrono::steady_clock::now() + std::chrono::seconds(15));
  child_.CloseStdout();
  // If no line came within 15 seconds, the text is empty and the port 0.
  port_ = std::atoi(line.c_str());
}

HttpPeer::~HttpPeer() {
  child_.Stop();  // before its files go
  if (!dir_.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string HttpPeer::Url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// Reads the whole log again on each call, one JSON object per line.
nlohmann::json HttpPeer::Requests() const {
  nlohmann::json out = nlohmann::json::array();
  std::ifstream in(dir_ + "/log.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace testsupport
