#include "support/http_peer.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

HttpPeer::HttpPeer(const nlohmann::json& routes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qrn-http-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return;
  dir_ = pattern;
  std::ofstream(dir_ + "/routes.json") << routes.dump();
  std::ofstream(dir_ + "/log.jsonl").flush();
  const std::string script = std::string(QRN_TEST_SOURCE_DIR) + "/support/device_db_http.py";
  try {
    child_.Start({"python3", script, dir_ + "/routes.json", dir_ + "/log.jsonl"});
  } catch (const std::exception&) {
    return;
  }
  std::string line;
  child_.ReadLine(line, std::chrono::steady_clock::now() + std::chrono::seconds(15));
  child_.CloseStdout();
  port_ = std::atoi(line.c_str());
}

HttpPeer::~HttpPeer() {
  child_.Stop();  // before its files go
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string HttpPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

nlohmann::json HttpPeer::Requests() const {
  nlohmann::json out = nlohmann::json::array();
  std::ifstream in(dir_ + "/log.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace testsupport
