#include "support/http_peer.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

HttpPeer::HttpPeer(const nlohmann::json& routes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qrn-http-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return;
  dir_ = pattern;
  std::ofstream(dir_ + "/routes.json") << routes.dump();
  std::ofstream(dir_ + "/log.jsonl").flush();
  int fds[2];
  if (pipe(fds) != 0) return;
  const std::string script = std::string(QRN_TEST_SOURCE_DIR) + "/support/device_db_http.py";
  const std::string routesPath = dir_ + "/routes.json", logPath = dir_ + "/log.jsonl";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execlp("python3", "python3", script.c_str(), routesPath.c_str(), logPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  port_ = std::atoi(line.c_str());
}

HttpPeer::~HttpPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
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
